#include "tarnwick_daemon/entry.hpp"

#include "dir/dir.hpp"
#include "tarnwick_identity/utf8.hpp"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <ostream>
#include <vector>

namespace tarnwick_daemon {
namespace {

using tarnwick::error::SourceError;

// Thrown from the version flags' callbacks: the text to print, then exit 0.
struct Printed {
    std::string text;
};

std::string io_text(int err) {
    return tarnwick::error::io_error_text(std::error_code(err, std::system_category()));
}

// `text` with its later lines indented by `indent` blanks.
std::string indented(const std::string& text, std::size_t indent) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '\n')
            out.append(indent, ' ');
    }
    return out;
}

std::string octal(mode_t mode) {
    return fmt::format("{:o}", static_cast<unsigned>(mode & 07777));
}

// What was read of the configuration file: its text, or why not.
struct ReadFailure {
    std::error_code error;  // EILSEQ stands for text that is not UTF-8
    std::string unsafe;     // set when the file is refused: the reason
};

// Why another account could put a file of its own at `path`, or empty: a
// folder on the way to it that such an account owns or may write (sticky
// folders excepted). Every folder the path names counts, with a link taken
// as the folder it leads to (so the folder holding a link is one of them),
// and so do the folders the file really lies in.
std::string loose_folder(const std::filesystem::path& path, uid_t own_uid) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::vector<std::filesystem::path> folders;
    std::filesystem::path prefix;
    for (auto it = absolute.begin(); it != absolute.end() && std::next(it) != absolute.end(); ++it) {
        prefix /= *it;
        folders.push_back(prefix);
    }
    if (const auto real = std::filesystem::canonical(path, ec); !ec)
        folders.push_back(real.parent_path());
    for (const auto& folder : folders)
        if (auto safe = dir::check_holding(folder, own_uid); !safe)
            return tarnwick_identity::utf8::escape_invalid(safe.error().reason);
    return {};
}

// The whole file as text. The checks look at the opened descriptor, so that
// swapping the file or a link to it between the check and the read changes
// nothing; non-blocking, so that a FIFO there cannot hang the start. A file
// that another account owns, or that group or others may write, is refused:
// its URL and key drive the daemon's own login. So is one in a folder that
// another account could change, since it could put its own file there.
std::expected<std::string, ReadFailure> read_text(const std::filesystem::path& path, uid_t own_uid) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(ReadFailure{std::error_code(errno, std::system_category()), {}});
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(ReadFailure{std::error_code(err, std::system_category()), {}});
    }
    const std::string shown = tarnwick_identity::utf8::escape_invalid(path.native());
    std::string unsafe;
    if (st.st_uid != 0 && st.st_uid != own_uid)
        unsafe = fmt::format("{} is owned by uid {}", shown, st.st_uid);
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        unsafe = fmt::format("{} is writable by others (mode {})", shown, octal(st.st_mode));
    else
        unsafe = loose_folder(path, own_uid);
    if (!unsafe.empty()) {
        ::close(fd);
        return std::unexpected(ReadFailure{{}, std::move(unsafe)});
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(ReadFailure{std::error_code(err, std::system_category()), {}});
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!tarnwick_identity::utf8::valid(text))
        return std::unexpected(ReadFailure{std::error_code(EILSEQ, std::system_category()), {}});
    return text;
}

}  // namespace

std::variant<DaemonArgs, int> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CLI::App app{"", "tarnwick"};
    auto formatter = std::make_shared<CLI::Formatter>();
    app.formatter(formatter);
    app.set_help_flag("-h,--help", "Print help");
    std::string config;
    CLI::Option* config_opt = app.add_option("-c,--config", config)->type_name("CONFIG");
    config_opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    const std::string long_version = tarnwick::long_version();
    app.add_flag_callback("-V", [] { throw Printed{std::string("tarnwick ") + tarnwick_records::kVersion + "\n"}; },
                          "Print version")
        ->trigger_on_parse();
    app.add_flag_callback("--version", [&long_version] { throw Printed{"tarnwick " + long_version + "\n"}; },
                          "Print version")
        ->trigger_on_parse();

    const std::string program =
        args.empty() ? std::string("tarnwick-daemon") : std::filesystem::path(args.front()).filename().string();
    const auto usage = [&] { return formatter->make_usage(&app, program); };
    try {
        // CLI11 takes the arguments last first, without the program path.
        std::vector<std::string> rest(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
        app.parse(rest);
    } catch (const Printed& p) {
        out << p.text;
        return 0;
    } catch (const CLI::CallForHelp&) {
        out << formatter->make_help(&app, program, CLI::AppFormatMode::Normal);
        return 0;
    } catch (const CLI::ParseError& e) {
        err << "error: " << tarnwick_identity::utf8::escape_invalid(e.what()) << "\n\n"
            << usage() << "\nFor more information try --help\n";
        return 2;
    }
    DaemonArgs parsed;
    if (config_opt->count() > 0)
        parsed.config = std::filesystem::path(config);
    return parsed;
}

std::string report(const SourceError& error) {
    std::string out = "Error: " + indented(error.to_string(), 0) + "\n";
    const std::vector<std::string> causes = error.causes();
    if (causes.empty())
        return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1)
        return out + "    " + indented(causes.front(), 4) + "\n";
    for (std::size_t i = 0; i < causes.size(); ++i)
        out += fmt::format("{:>5}: {}\n", i, indented(causes[i], 7));
    return out;
}

SourceError failure(const tarnwick::DaemonError& error) {
    using Kind = tarnwick::DaemonError::Kind;
    const std::optional<SourceError> source = error.source();
    if (!source)
        return SourceError(error.to_string());
    if (error.kind() == Kind::Other || error.kind() == Kind::Netfilter)
        return *source;  // the same text: its causes follow directly
    return SourceError(error.to_string(), *source);
}

std::expected<tarnwick::config::StartConfig, SourceError> load_config(const std::filesystem::path& path) {
    return load_config(path, ::geteuid());
}

std::expected<tarnwick::config::StartConfig, SourceError> load_config(const std::filesystem::path& path,
                                                                      uid_t own_uid) {
    auto text = read_text(path, own_uid);
    if (!text) {
        const std::error_code error = text.error().error;
        if (!text.error().unsafe.empty())
            return std::unexpected(SourceError(
                fmt::format("unsafe config file {}", tarnwick_identity::utf8::escape_invalid(path.native())),
                SourceError(text.error().unsafe)));
        if (error == std::errc::no_such_file_or_directory)
            return tarnwick::config::StartConfig::default_config();
        const std::string cause =
            error.value() == EILSEQ ? std::string("stream did not contain valid UTF-8") : io_text(error.value());
        return std::unexpected(SourceError(fmt::format("read config error: {}", tarnwick_identity::utf8::escape_invalid(path.native())), SourceError(cause)));
    }
    auto parsed = tarnwick::config::StartConfig::parse(*text);
    if (!parsed)
        return std::unexpected(SourceError(fmt::format("parse config error: {}", tarnwick_identity::utf8::escape_invalid(path.native())),
                                           SourceError(parsed.error().to_string())));
    return *parsed;
}

}  // namespace tarnwick_daemon
