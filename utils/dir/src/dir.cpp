#include "dir/dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace dir {
namespace {

constexpr mode_t kDirMode = 0755;

// Creates `path` and its missing parents. Each directory made here gets mode
// 0755 exactly (whatever the umask); existing ones are not touched.
void create_all(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0)
            break;
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), kDirMode) != 0) {
            if (errno == EEXIST)
                continue;  // made meanwhile by someone else: leave it as it is
            return;
        }
        (void)::chmod(it->c_str(), kDirMode);
    }
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why `p` (a directory of the resolved path) lets another account in, or
// empty. `excused` tells whether the sticky bit excuses others' write bit.
std::string loose(const std::filesystem::path& p, uid_t own_uid, bool excused) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0)
        return p.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return p.string() + " is not a directory";
    if (st.st_uid != 0 && st.st_uid != own_uid)
        return p.string() + " is owned by uid " + std::to_string(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (!excused || (st.st_mode & S_ISVTX) == 0))
        return p.string() + " is writable by others (mode " + octal(st.st_mode) + ")";
    return {};
}

// `path` and every directory above it, after links are resolved; the sticky
// bit excuses a directory above it, and `path` itself when `sticky_top`.
std::expected<void, Unsafe> check_chain(const std::filesystem::path& path, uid_t own_uid, bool sticky_top) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec)
        return std::unexpected(Unsafe{path, ec.message()});
    bool top = true;
    for (std::filesystem::path p = real;; p = p.parent_path()) {
        if (std::string why = loose(p, own_uid, !top || sticky_top); !why.empty())
            return std::unexpected(Unsafe{path, std::move(why)});
        top = false;
        if (p == p.parent_path())
            break;
    }
    return {};
}

}  // namespace

std::expected<void, Unsafe> check_private(const std::filesystem::path& path, uid_t own_uid) {
    return check_chain(path, own_uid, false);
}

std::expected<void, Unsafe> check_holding(const std::filesystem::path& path, uid_t own_uid) {
    return check_chain(path, own_uid, true);
}

Dir::Dir() : Dir("/var/lib/tarnwick", "/var/log/tarnwick", "/var/cache/tarnwick") {}

Dir::Dir(std::filesystem::path data, std::filesystem::path log, std::filesystem::path cache)
    : data_(std::move(data)), log_(std::move(log)), cache_(std::move(cache)) {}

void Dir::try_create() const {
    create_all(cache_);
    create_all(log_);
    create_all(data_);
}

std::expected<void, Unsafe> Dir::check_private() const {
    for (const std::filesystem::path* p : {&data_, &log_, &cache_})
        if (auto ok = dir::check_private(*p, ::geteuid()); !ok)
            return ok;
    return {};
}

namespace linux {

std::expected<Dir, Error> get(const Dir& dirs, std::once_flag& once) {
    std::call_once(once, [&dirs] { dirs.try_create(); });
    return dirs;
}

std::expected<Dir, Error> get() {
    static std::once_flag once;
    return get(Dir(), once);
}

}  // namespace linux
}  // namespace dir
