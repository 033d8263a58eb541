#include "dir/dir.hpp"

#include <sys/stat.h>

#include <cerrno>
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

}  // namespace

Dir::Dir() : Dir("/var/lib/tarnwick", "/var/log/tarnwick", "/var/cache/tarnwick") {}

Dir::Dir(std::filesystem::path data, std::filesystem::path log, std::filesystem::path cache)
    : data_(std::move(data)), log_(std::move(log)), cache_(std::move(cache)) {}

void Dir::try_create() const {
    create_all(cache_);
    create_all(log_);
    create_all(data_);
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
