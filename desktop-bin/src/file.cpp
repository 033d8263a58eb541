/*
 * Replaces, sets aside and reads whole files, and makes private directories. A replacement is
 * written to a temporary beside its target, synced and renamed over it, so the target name holds
 * the old content or the new, not a part of it. temp_name() and is_temp_file_name() must agree on
 * the shape of such names, as remove_temp_files() can be given the latter to find leftovers.
 */
#include "tarnwick/util/file.hpp"

#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "tarnwick/error.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <utility>

namespace tarnwick::util {
namespace {

std::error_code err(int e) {
    return std::error_code(e, std::system_category());
}

class Fd {
public:
    Fd(os::Syscalls& sys, int fd) : sys_(sys), fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            (void)sys_.close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // The member is cleared before the result is known, so a failed close is not repeated by the
    // destructor, which could hit a descriptor number already in use again.
    os::SysResult close() { return sys_.close(std::exchange(fd_, -1)); }

private:
    os::Syscalls& sys_;
    int fd_;
};

std::string temp_name(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The mask keeps 40 random bits, at most ten hex digits, the limit is_temp_file_name() checks;
    // the counter helps keep names in one process apart. For a.json this may give
    // .a.json.tmp-3f-0.
    return fmt::format(".{}.tmp-{:x}-{}", path.filename().string(), rng() & 0xffffffffffu, counter++);
}

// A write may take only part: if 4 of 10 bytes go out, the view shrinks to the last 6 and the loop
// goes on.
std::expected<void, std::error_code> write_all(os::Syscalls& sys, int fd, std::string_view content) {
    while (!content.empty()) {
        const os::SysResult w = sys.write(fd, content.data(), content.size());
        if (!w.ok()) {
            if (w.err == EINTR)
                continue;
            return std::unexpected(err(w.err));
        }
        if (w.rc == 0)
            return std::unexpected(err(EIO));
        content.remove_prefix(static_cast<std::size_t>(w.rc));
    }
    return {};
}

}  // namespace

std::expected<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view content,
                                                  mode_t mode, os::Syscalls& sys) {
    // Same directory as the target, because rename() does not work across file systems.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::filesystem::path temp = dir / temp_name(path);
    const os::SysResult opened =
        sys.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!opened.ok())
        return std::unexpected(err(opened.err));
    Fd fd(sys, static_cast<int>(opened.rc));
    auto fail = [&](int e) -> std::unexpected<std::error_code> {
        if (fd.get() >= 0)
            (void)fd.close();
        (void)sys.unlink(temp.c_str());
        return std::unexpected(err(e));
    };
    // The umask may have taken bits away; the mode asked for is exact.
    if (const os::SysResult r = sys.fchmod(fd.get(), mode); !r.ok())
        return fail(r.err);
    if (auto w = write_all(sys, fd.get(), content); !w)
        return fail(w.error().value());
    // Synced before the rename: after a crash the name could otherwise lead to a file whose
    // content never reached the disk.
    if (const os::SysResult r = sys.fsync(fd.get()); !r.ok())
        return fail(r.err);
    if (const os::SysResult r = fd.close(); !r.ok())
        return fail(r.err);
    if (const os::SysResult r = sys.rename(temp.c_str(), path.c_str()); !r.ok())
        return fail(r.err);
    // The rename itself reaches the disk with the directory.
    const os::SysResult d = sys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new content is already in place, so a failed directory sync is not reported.
    if (d.ok()) {
        Fd dfd(sys, static_cast<int>(d.rc));
        (void)sys.fsync(dfd.get());
    }
    return {};
}

// Gives the file a temporary name, so a later clean-up by is_temp_file_name() finds it; nullopt
// means there was nothing to move.
std::expected<std::optional<std::filesystem::path>, std::error_code> set_aside(const std::filesystem::path& path,
                                                                            os::Syscalls& sys) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::filesystem::path aside = dir / temp_name(path);
    if (const os::SysResult r = sys.rename(path.c_str(), aside.c_str()); !r.ok()) {
        // A read-only file system refuses the rename before it looks for the
        // file: one that is not there is no failure all the same.
        struct stat st{};
        if (r.err == ENOENT || sys.stat(path.c_str(), &st).err == ENOENT)
            return std::nullopt;
        return std::unexpected(err(r.err));
    }
    return aside;
}

bool is_temp_file_name(std::string_view name, std::string_view target_name) {
    // The shape temp_name() gives it: "." target ".tmp-" hex "-" decimal.
    const std::string head = fmt::format(".{}.tmp-", target_name);
    if (!name.starts_with(head))
        return false;
    const std::string_view rest = name.substr(head.size());
    const auto dash = rest.find('-');
    // One to ten hex digits must come before the dash and something after it: 3f-0 has its dash at
    // 2 and passes, -0 and 3f- do not.
    if (dash == 0 || dash == std::string_view::npos || dash > 10 || dash + 1 == rest.size())
        return false;
    for (char c : rest.substr(0, dash))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    for (char c : rest.substr(dash + 1))
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Run it while no replace_file() is at work there: a temporary still being written has the same
// name shape, and its rename would fail once it is gone.
std::size_t remove_temp_files(const std::filesystem::path& dir,
                              const std::function<bool(std::string_view name)>& is_temp) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_temp(name))
            continue;
        struct stat st{};
        // lstat() does not follow links, so a link or directory with a matching name stays.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlink(it->path().c_str()) == 0)
            ++removed;
        else
            kLog.warn("remove temporary file failed", logger::field("path", it->path().string()),
                      logger::field("error", error::io_error_text(err(errno))));
    }
    return removed;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, os::Syscalls& sys) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type check below then
    // refuses it.
    const os::SysResult opened = sys.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!opened.ok())
        return std::unexpected(err(opened.err));
    Fd fd(sys, static_cast<int>(opened.rc));
    struct stat st{};
    if (const os::SysResult r = sys.fstat(fd.get(), &st); !r.ok())
        return std::unexpected(err(r.err));
    if (S_ISDIR(st.st_mode))
        return std::unexpected(err(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(err(EINVAL));
    std::string out;
    char buf[8192];
    // Reads to the end instead of relying on st_size, which is 0 for many files under /proc.
    for (;;) {
        const os::SysResult r = sys.read(fd.get(), buf, sizeof buf);
        if (!r.ok()) {
            if (r.err == EINTR)
                continue;
            return std::unexpected(err(r.err));
        }
        if (r.rc == 0)
            return out;
        out.append(buf, static_cast<std::size_t>(r.rc));
    }
}

std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& base,
                                                         const std::filesystem::path& dir, os::Syscalls& sys) {
    // Purely textual: base /a and dir /a/b/c give b/c, so b and then c are made; a dir outside
    // base starts with .. and is refused.
    const std::filesystem::path below = dir.lexically_relative(base);
    if (below.empty() || *below.begin() == "..")
        return std::unexpected(err(EINVAL));
    std::filesystem::path level = base;
    for (const auto& part : below) {
        level /= part;
        if (const os::SysResult made = sys.mkdir(level.c_str(), S_IRWXU); !made.ok()) {
            // A level that exists keeps its mode; only the ones made here are set to 0700.
            if (made.err == EEXIST)
                continue;
            return std::unexpected(err(made.err));
        }
        // The umask may have taken bits of the new level: set them through a
        // descriptor, so that nothing put in its place is changed instead.
        const os::SysResult opened = sys.open(level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (!opened.ok())
            return std::unexpected(err(opened.err));
        Fd fd(sys, static_cast<int>(opened.rc));
        if (const os::SysResult r = sys.fchmod(fd.get(), S_IRWXU); !r.ok())
            return std::unexpected(err(r.err));
    }
    return {};
}

}  // namespace tarnwick::util
