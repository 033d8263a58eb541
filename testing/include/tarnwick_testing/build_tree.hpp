#pragma once
// The build's own programs, for tests that start them. The build hands their
// paths to the tests relative to the build tree's root, so that a compiled test
// does not depend on the folder the checkout is in (a compiler cache then hits
// from any checkout); the root is found from the running test program.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick_testing {

// `relative` (a path below the build tree's root) made absolute: the root is
// the nearest directory above this program that holds CMakeCache.txt. Without
// one, `relative` as given.
inline std::string build_file(std::string_view relative) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (std::filesystem::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
            if (std::filesystem::exists(dir / "CMakeCache.txt", ec))
                return (dir / relative).string();
            if (dir == dir.root_path())
                break;
        }
    }
    return std::string(relative);
}

}  // namespace tarnwick_testing
