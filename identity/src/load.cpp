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

#include "tarnwick_identity/hex.hpp"
#include "tarnwick_identity/utils.hpp"

namespace tarnwick_identity::utils {

namespace fs = std::filesystem;

namespace {

using error::Error;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports the close's own failure.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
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
std::expected<std::optional<int>, Error> open_existing(const fs::path& path) {
    if (path.empty())
        return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT)
            return std::nullopt;
        if (err == ELOOP)
            return io_error(path, "is a symbolic link; refusing to follow it");
        return io_error(path, err);
    }
    Fd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return io_error(path, errno);
    if (!S_ISREG(st.st_mode))
        return io_error(path, "not a regular file");
    // Clear O_NONBLOCK (only there so that opening a FIFO cannot hang).
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return io_error(path, errno);
    return guard.release();
}

// Sets an existing candidate to mode 0600; nothing to do when it is absent.
std::expected<void, Error> restrict_mode(const fs::path& path) {
    auto opened = open_existing(path);
    if (!opened)
        return std::unexpected(opened.error());
    if (!*opened)
        return {};
    Fd fd(**opened);
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
        return io_error(path, errno);
    return {};
}

// The whole file, or nullopt when it is absent.
std::expected<std::optional<std::string>, Error> read_existing(const fs::path& path) {
    auto opened = open_existing(path);
    if (!opened)
        return std::unexpected(opened.error());
    if (!*opened)
        return std::nullopt;
    Fd fd(**opened);
    std::string content;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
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
std::expected<void, Error> create_dirs(const fs::path& dir) {
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), S_IRWXU) != 0 && errno != EEXIST)
            return io_error(prefix, errno);
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return io_error(dir, errno);
    if (!S_ISDIR(st.st_mode))
        return io_error(dir, "not a directory");
    return {};
}

std::expected<void, Error> write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return io_error(path, errno);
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

enum class Publish { Written, AlreadyThere };

// Moves `tmp` to `target` only if nothing is at `target`.
std::expected<Publish, Error> publish(const fs::path& tmp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return Publish::Written;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // File systems without RENAME_NOREPLACE: a hard link also never replaces.
        if (::link(tmp.c_str(), target.c_str()) == 0) {
            ::unlink(tmp.c_str());
            return Publish::Written;
        }
        err = errno;
    }
    ::unlink(tmp.c_str());
    if (err == EEXIST)
        return Publish::AlreadyThere;
    return io_error(target, err);
}

std::expected<Publish, Error> write_new(const fs::path& target, const Identity& identity) {
    if (target.empty())
        return io_error(target, "no identity file path");
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    if (auto made = create_dirs(dir); !made)
        return std::unexpected(made.error());

    fs::path tmp = dir / fmt::format(".{}.{}.tmp", target.filename().string(), temp_suffix());
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (raw < 0)
        return io_error(tmp, errno);
    Fd fd(raw);
    std::string json = to_identity_json(identity);
    auto written = [&]() -> std::expected<void, Error> {
        if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
            return io_error(tmp, errno);
        if (auto w = write_all(fd.get(), json, tmp); !w)
            return w;
        if (::fsync(fd.get()) != 0)
            return io_error(tmp, errno);
        if (!fd.close())
            return io_error(tmp, errno);
        return {};
    }();
    OPENSSL_cleanse(json.data(), json.size());
    if (!written) {
        ::unlink(tmp.c_str());
        return std::unexpected(written.error());
    }
    auto published = publish(tmp, target);
    if (!published || *published == Publish::AlreadyThere)
        return published;
    // Make the new directory entry itself durable.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return Publish::Written;
}

// The first existing candidate's identity; nullopt when none exists.
std::expected<std::optional<Identity>, Error> read_first(const std::vector<fs::path>& candidates) {
    for (const auto& path : candidates) {
        if (auto r = restrict_mode(path); !r)
            return std::unexpected(r.error());
    }
    for (const auto& path : candidates) {
        auto content = read_existing(path);
        if (!content)
            return std::unexpected(content.error());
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
    std::vector<fs::path> candidates = config.paths;
    candidates.push_back(config.fallback);

    auto found = read_first(candidates);
    if (!found)
        return std::unexpected(found.error());
    if (*found)
        return std::move(**found);

    auto identity = Identity::generate();
    if (!identity)
        return std::unexpected(identity.error());
    auto written = write_new(config.fallback, *identity);
    if (!written)
        return std::unexpected(written.error());
    if (*written == Publish::Written)
        return std::move(*identity);

    // Another process created the file meanwhile: its identity is the one kept.
    auto theirs = read_first({config.fallback});
    if (!theirs)
        return std::unexpected(theirs.error());
    if (!*theirs)
        return io_error(config.fallback, "identity file vanished while it was created");
    return std::move(**theirs);
}

}  // namespace tarnwick_identity::utils
