#include "tarnwick_cli/install.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#include "tarnwick_cli/terminal.hpp"
#include "tarnwick_identity/utf8.hpp"

namespace tarnwick_cli::install {

namespace {

Error os_error(int err) {
    return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

// Characters that systemd reads literally in an unquoted ExecStart word.
bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("/._-+,:=@~", c) != nullptr || static_cast<unsigned char>(c) >= 0x80;
}

// The daemon path as one ExecStart word: as it is when every character is
// plain, else in double quotes with systemd's escapes (\\ and \" for the
// quoting, %% for its specifiers, $$ for its variable expansion).
std::string exec_word(std::string_view path) {
    bool quote = false;
    for (char c : path)
        quote = quote || !plain(c);
    std::string out;
    for (char c : path) {
        if (c == '%')
            out += "%%";
        else if (c == '$')
            out += "$$";
        else if (c == '\\' || c == '"')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return quote ? "\"" + out + "\"" : out;
}

Error refused(std::string_view path, std::string_view why) {
    return Error(fmt::format("cannot use {} as the daemon path", escape_control(path)), {std::string(why)});
}

// The unit runs the daemon as root, so whoever can change the file, or any
// directory above it, would choose what root runs. Every component of the
// canonical `path`, from "/" down, must belong to root (or to the account that
// runs this, which is root when the unit can be written at all) and be
// writable by no other account. A sticky directory such as /tmp may be
// writable by all: others can add entries there but not replace ours.
Result<> check_owners(const std::string& path) {
    const uid_t self = ::geteuid();
    std::vector<std::string> components{"/"};
    for (std::size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/')
            components.push_back(path.substr(0, i));
    components.push_back(path);
    for (const auto& shown : components) {
        struct stat st {};
        if (::lstat(shown.c_str(), &st) != 0)
            return std::unexpected(refused(path, os_error(errno).message()));
        if (st.st_uid != 0 && st.st_uid != self)
            return std::unexpected(
                refused(path, fmt::format("{} belongs to uid {}, not root", escape_control(shown), st.st_uid)));
        const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_dir)
            return std::unexpected(refused(path, fmt::format("{} is writable by other accounts (mode {:o})",
                                                             escape_control(shown), st.st_mode & 07777)));
    }
    return {};
}

// A name for the temporary unit beside `unit`.
std::string temporary_name(const std::filesystem::path& unit) {
    unsigned char r[8] = {};
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        std::memset(r, 0, sizeof r);
    std::string suffix;
    for (unsigned char b : r)
        suffix += fmt::format("{:02x}", b);
    return unit.string() + ".tmp-" + suffix;
}

// Writes `text` into a new 0644 file and renames it over `unit`; 0 or the
// first errno.
int publish(const std::filesystem::path& unit, const std::string& text) {
    const std::string tmp = temporary_name(unit);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int err = 0;
    if (::fchmod(fd, 0644) != 0)
        err = errno;
    std::size_t done = 0;
    while (err == 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        else
            done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(tmp.c_str(), unit.c_str()) != 0)
        err = errno;
    if (err != 0)
        ::unlink(tmp.c_str());
    return err;
}

}  // namespace

Result<std::string> unit_text(std::string_view daemon_path) {
    for (char c : daemon_path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return std::unexpected(refused(daemon_path, "the path holds a control character"));
    }
    if (!tarnwick_identity::utf8::valid(daemon_path))
        return std::unexpected(refused(daemon_path, "the path is not UTF-8"));
    return "[Unit]\n"
           "Description=Tarnwick Service\n"
           "After=network-online.target\n"
           "\n"
           "[Service]\n"
           "StateDirectory=tarnwick\n"
           "LogsDirectory=tarnwick\n"
           "CacheDirectory=tarnwick\n"
           "RuntimeDirectory=tarnwick\n"
           "ExecStart=" +
           exec_word(daemon_path) +
           "\n"
           "Restart=on-failure\n"
           "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

Result<> install_service(const std::filesystem::path& target, const std::filesystem::path& unit_path,
                         std::ostream& out, std::ostream& err) {
    char resolved[PATH_MAX];
    // The cause names the path: "No such file or directory" alone does not say which.
    auto unresolved = [&target](int error) {
        return Error("canonicalize target path failed",
                     {fmt::format("{}: {}", target.string(), os_error(error).message())});
    };
    if (::realpath(target.c_str(), resolved) == nullptr)
        return std::unexpected(unresolved(errno));
    const std::string path = resolved;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(unresolved(errno));
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return std::unexpected(refused(path, "it is not a regular executable file"));
    if (auto owners = check_owners(path); !owners)
        return owners;
    auto text = unit_text(path);
    if (!text)
        return std::unexpected(std::move(text.error()));

    struct stat existing {};
    const bool overwrite = ::lstat(unit_path.c_str(), &existing) == 0;
    if (overwrite) {
        err << "overwrite " << escape_control(unit_path.string()) << "\n";
        err.flush();
    }
    if (const int error = publish(unit_path, *text); error != 0)
        return std::unexpected(os_error(error));
    out << "start with: systemctl start tarnwick\n"
        << "optionally, enable with: systemctl enable tarnwick\n";
    out.flush();
    return {};
}

}  // namespace tarnwick_cli::install
