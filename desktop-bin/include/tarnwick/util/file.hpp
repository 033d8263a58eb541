// Reading and replacing the daemon's small files.
//
// replace_file writes the new content to a temporary file beside the target
// (mode as given, O_NOFOLLOW|O_CLOEXEC, created exclusively), syncs it and
// renames it over the target, then syncs the directory: a crash or a full
// disk leaves either the old file or the new one, never a truncated one.
// read_file reads a whole regular file without following a final symlink.
// create_private_dirs makes a directory below an existing one, each new
// level with mode 0700 whatever the umask.
#pragma once

#include "os/syscalls.hpp"

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::util {

[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                                std::string_view content, mode_t mode,
                                                                os::Syscalls& sys = os::syscalls());

// True for the name of a temporary file that replace_file makes for a
// target named `target_name` (".<target_name>.tmp-<hex>-<decimal>").
[[nodiscard]] bool is_temp_file_name(std::string_view name, std::string_view target_name);

// Removes the regular files directly in `dir` whose name `is_temp(name)`
// accepts (a writer killed between its temporary file and the rename leaves
// one for good); links, directories and every other name stay. Failures are
// logged at WARN "remove temporary file failed". The number removed.
std::size_t remove_temp_files(const std::filesystem::path& dir,
                              const std::function<bool(std::string_view name)>& is_temp);

// Moves `path` out of the way under a temporary name beside it (the shape
// replace_file uses, which the daemon's start removes when one is left), so
// that the file counts as gone while it can still be put back. The new path,
// or none when there was no file (a read-only file system included); any other failure leaves the file where it
// was. Unlike a deletion, a full file system takes it too.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::error_code> set_aside(
    const std::filesystem::path& path, os::Syscalls& sys = os::syscalls());

// The whole content, or the error (a directory gives EISDIR).
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                                   os::Syscalls& sys = os::syscalls());

// Creates `dir` and whichever of its parents below `base` are missing (`base`
// itself is not created), each new one with mode 0700 whatever the umask; an
// existing one is left as it is. `dir` must lie below `base` (EINVAL).
[[nodiscard]] std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& base,
                                                                       const std::filesystem::path& dir,
                                                                       os::Syscalls& sys = os::syscalls());

}  // namespace tarnwick::util
