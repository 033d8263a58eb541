// Loading and creating the identity file. Every open of the file uses
// O_NOFOLLOW and mode changes go through the open descriptor, so a symbolic
// link planted in place of the file is refused instead of followed. A new
// identity is written to a temporary file and renamed into place without
// replacing anything, so a crash or a concurrent writer never leaves a
// half-written or overwritten identity.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "logger/logger.hpp"
#include "os/syscalls.hpp"
#include "tarnwick_identity/hex.hpp"
#include "tarnwick_identity/utils.hpp"
#include "identity_log.hpp"

namespace tarnwick_identity::utils {

namespace fs = std::filesystem;

namespace {

using error::Error;

class Fd {
public:
    Fd(os::Syscalls& sys, int fd) : sys_(sys), fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            (void)sys_.close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and gives the close's own result.
    os::SysResult close() { return sys_.close(std::exchange(fd_, -1)); }

private:
    os::Syscalls& sys_;
    int fd_;
};

std::unexpected<Error> io_error(const fs::path& path, int err) {
    return std::unexpected(Error::IO(fmt::format("{}: {}", path.string(), std::strerror(err))));
}

std::unexpected<Error> io_error(const fs::path& path, std::string_view what) {
    return std::unexpected(Error::IO(fmt::format("{}: {}", path.string(), what)));
}

// Opens an existing candidate for reading without following a symbolic link.
// nullopt when there is nothing at the path.
std::expected<std::optional<int>, Error> open_existing(os::Syscalls& sys, const fs::path& path) {
    if (path.empty())
        return std::nullopt;
    const os::SysResult opened = sys.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!opened.ok()) {
        if (opened.err == ENOENT)
            return std::nullopt;
        if (opened.err == ELOOP)
            return io_error(path, "is a symbolic link; refusing to follow it");
        return io_error(path, opened.err);
    }
    const int fd = static_cast<int>(opened.rc);
    Fd guard(sys, fd);
    struct stat st {};
    if (auto r = sys.fstat(fd, &st); !r.ok())
        return io_error(path, r.err);
    if (!S_ISREG(st.st_mode))
        return io_error(path, "not a regular file");
    // Clear O_NONBLOCK (only there so that opening a FIFO cannot hang).
    const os::SysResult flags = sys.fcntl(fd, F_GETFL);
    if (!flags.ok())
        return io_error(path, flags.err);
    if (auto r = sys.fcntl(fd, F_SETFL, static_cast<int>(flags.rc) & ~O_NONBLOCK); !r.ok())
        return io_error(path, r.err);
    return guard.release();
}

// Sets an existing candidate to mode 0600; nothing to do when it is absent.
std::expected<void, Error> restrict_mode(os::Syscalls& sys, const fs::path& path) {
    auto opened = open_existing(sys, path);
    if (!opened)
        return std::unexpected(opened.error());
    if (!*opened)
        return {};
    Fd fd(sys, **opened);
    if (auto r = sys.fchmod(fd.get(), S_IRUSR | S_IWUSR); !r.ok())
        return io_error(path, r.err);
    return {};
}

// The whole file, or nullopt when it is absent.
std::expected<std::optional<std::string>, Error> read_existing(os::Syscalls& sys, const fs::path& path) {
    auto opened = open_existing(sys, path);
    if (!opened)
        return std::unexpected(opened.error());
    if (!*opened)
        return std::nullopt;
    Fd fd(sys, **opened);
    std::string content;
    char buf[4096];
    for (;;) {
        const os::SysResult r = sys.read(fd.get(), buf, sizeof buf);
        const long n = r.rc;
        if (n < 0 && r.err == EINTR)
            continue;
        if (n < 0) {
            int err = r.err;
            OPENSSL_cleanse(buf, sizeof buf);
            if (!content.empty())
                OPENSSL_cleanse(content.data(), content.size());
            return io_error(path, err);
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return content;
}

std::expected<Identity, Error> parse_file(std::string& content) {
    auto identity = from_identity_json(content);
    if (!content.empty())
        OPENSSL_cleanse(content.data(), content.size());
    if (!identity)
        return std::unexpected(Error::Json(identity.error()));
    return std::move(*identity);
}

// Creates `dir` and its missing ancestors with mode 0700.
std::expected<void, Error> create_dirs(os::Syscalls& sys, const fs::path& dir) {
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (auto r = sys.mkdir(prefix.c_str(), S_IRWXU); !r.ok() && r.err != EEXIST)
            return io_error(prefix, r.err);
    }
    struct stat st {};
    if (auto r = sys.stat(dir.c_str(), &st); !r.ok())
        return io_error(dir, r.err);
    if (!S_ISDIR(st.st_mode))
        return io_error(dir, "not a directory");
    return {};
}

std::expected<void, Error> write_all(os::Syscalls& sys, int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const os::SysResult r = sys.write(fd, data.data(), data.size());
        const long n = r.rc;
        if (n < 0 && r.err == EINTR)
            continue;
        if (n < 0)
            return io_error(path, r.err);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string temp_suffix() {
    std::random_device rd;
    std::array<std::uint8_t, 6> r{};
    for (auto& b : r)
        b = static_cast<std::uint8_t>(rd());
    return hex::encode(r);
}

}  // namespace

bool is_temp_file_name(std::string_view name, std::string_view target_name) {
    // The shape write_new() gives it: "." target "." 12 hex digits ".tmp".
    constexpr std::size_t kSuffix = 12;
    const std::size_t head = 1 + target_name.size() + 1;
    if (name.size() != head + kSuffix + 4 || !name.starts_with(".") || !name.substr(1).starts_with(target_name) ||
        name[head - 1] != '.' || !name.ends_with(".tmp"))
        return false;
    for (char c : name.substr(head, kSuffix))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

namespace {

enum class Publish { Written, AlreadyThere };

// Moves `tmp` to `target` only if nothing is at `target`.
std::expected<Publish, Error> publish(os::Syscalls& sys, const fs::path& tmp, const fs::path& target) {
    const os::SysResult renamed = sys.renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (renamed.ok())
        return Publish::Written;
    int err = renamed.err;
    if (err == EINVAL || err == ENOSYS) {
        // File systems without RENAME_NOREPLACE: a hard link also never replaces.
        const os::SysResult linked = sys.link(tmp.c_str(), target.c_str());
        if (linked.ok()) {
            (void)sys.unlink(tmp.c_str());
            return Publish::Written;
        }
        err = linked.err;
    }
    (void)sys.unlink(tmp.c_str());
    if (err == EEXIST)
        return Publish::AlreadyThere;
    return io_error(target, err);
}

std::expected<Publish, Error> write_new(os::Syscalls& sys, const fs::path& target, const Identity& identity) {
    if (target.empty())
        return io_error(target, "no identity file path");
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    if (auto made = create_dirs(sys, dir); !made)
        return std::unexpected(made.error());

    fs::path tmp = dir / fmt::format(".{}.{}.tmp", target.filename().string(), temp_suffix());
    const os::SysResult raw =
        sys.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (!raw.ok())
        return io_error(tmp, raw.err);
    Fd fd(sys, static_cast<int>(raw.rc));
    std::string json = to_identity_json(identity);
    auto written = [&]() -> std::expected<void, Error> {
        if (auto r = sys.fchmod(fd.get(), S_IRUSR | S_IWUSR); !r.ok())
            return io_error(tmp, r.err);
        if (auto w = write_all(sys, fd.get(), json, tmp); !w)
            return w;
        if (auto r = sys.fsync(fd.get()); !r.ok())
            return io_error(tmp, r.err);
        if (auto r = fd.close(); !r.ok())
            return io_error(tmp, r.err);
        return {};
    }();
    OPENSSL_cleanse(json.data(), json.size());
    if (!written) {
        (void)sys.unlink(tmp.c_str());
        return std::unexpected(written.error());
    }
    auto published = publish(sys, tmp, target);
    if (!published || *published == Publish::AlreadyThere)
        return published;
    // Make the new directory entry itself durable.
    if (const os::SysResult dfd = sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd.ok()) {
        (void)sys.fsync(static_cast<int>(dfd.rc));
        (void)sys.close(static_cast<int>(dfd.rc));
    }
    return Publish::Written;
}

struct Candidate {
    fs::path path;
    // An extra candidate (from `paths`) that cannot be prepared or read is
    // skipped with a warning; the main file (`fallback`) failing ends the load,
    // so that an identity that exists is never replaced by a new one.
    bool extra = false;
};

void warn_skipped(const fs::path& path, const Error& error) {
    kLog.warn("skipping unreadable identity candidate", {{"path", path.string()}, {"error", error.to_string()}});
}

// The first existing candidate's identity; nullopt when none exists.
std::expected<std::optional<Identity>, Error> read_first(os::Syscalls& sys, const std::vector<Candidate>& candidates) {
    std::vector<const Candidate*> readable;
    for (const auto& c : candidates) {
        if (auto r = restrict_mode(sys, c.path); !r) {
            if (!c.extra)
                return std::unexpected(r.error());
            warn_skipped(c.path, r.error());
            continue;
        }
        readable.push_back(&c);
    }
    for (const Candidate* c : readable) {
        auto content = read_existing(sys, c->path);
        if (!content) {
            if (!c->extra)
                return std::unexpected(content.error());
            warn_skipped(c->path, content.error());
            continue;
        }
        if (!*content)
            continue;
        auto identity = parse_file(**content);
        if (!identity)
            return std::unexpected(identity.error());
        return std::optional<Identity>(std::move(*identity));
    }
    return std::optional<Identity>();
}

}  // namespace

std::expected<Identity, error::Error> load(const LoadConfig& config) {
    return load(config, os::syscalls());
}

std::expected<Identity, error::Error> load(const LoadConfig& config, os::Syscalls& sys) {
    std::vector<Candidate> candidates;
    for (const auto& path : config.paths)
        candidates.push_back({path, true});
    candidates.push_back({config.fallback, false});

    auto found = read_first(sys, candidates);
    if (!found)
        return std::unexpected(found.error());
    if (*found)
        return std::move(**found);

    auto identity = Identity::generate();
    if (!identity)
        return std::unexpected(identity.error());
    auto written = write_new(sys, config.fallback, *identity);
    if (!written)
        return std::unexpected(written.error());
    if (*written == Publish::Written)
        return std::move(*identity);

    // Another process created the file meanwhile: its identity is the one kept.
    auto theirs = read_first(sys, {{config.fallback, false}});
    if (!theirs)
        return std::unexpected(theirs.error());
    if (!*theirs)
        return io_error(config.fallback, "identity file vanished while it was created");
    return std::move(**theirs);
}

}  // namespace tarnwick_identity::utils
