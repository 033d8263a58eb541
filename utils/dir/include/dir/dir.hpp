// The daemon's three service directories: persistent data, logs and cache.
//
//   auto dirs = dir::linux::get();   // creates the missing ones, once per process
//   dirs->data_dir()                 // "/var/lib/tarnwick"
//
// The paths are built in; nothing at run time changes them. The first get()
// of a process creates whichever directory is missing (cache, log, data, with
// their parents, mode 0755); an existing directory keeps its mode; a creation
// that fails is dropped silently and shows up later as the failure of
// whatever writes there. Later calls touch nothing. Usable from any thread:
// concurrent first calls wait for the one that creates.
//
// check_private() is what the daemon asks before it trusts what it finds
// there: another account that can write a directory, or one above it, could
// plant an identity, a login record or a log file.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace dir {

// The module's error. get() never fails on Linux, but callers handle it.
enum class Error { NoDirectory };

constexpr std::string_view to_string(Error) {
    return "no directory";
}

// A directory that another account could change.
struct Unsafe {
    std::filesystem::path path;  // the directory checked, as given
    std::string reason;          // e.g. "/var/lib is writable by others (mode 777)"
    // "unsafe directory /var/lib/tarnwick: <reason>"
    std::string to_string() const { return "unsafe directory " + path.string() + ": " + reason; }
};

// Refuses `path` unless it and every directory above it (after links are
// resolved) is a directory owned by root or `own_uid` that neither its group
// nor others may write. A directory above it that others may write passes
// when it has the sticky bit (as /tmp): others cannot rename or remove an
// entry they do not own there. A missing directory is refused too.
[[nodiscard]] std::expected<void, Unsafe> check_private(const std::filesystem::path& path, uid_t own_uid);

// check_private() for a directory that only holds a file the daemon reads
// (the file is judged on its own): `path` itself passes with the sticky bit
// too, as the directories above it do, since others who may write there can
// add entries but not rename or remove one they do not own.
[[nodiscard]] std::expected<void, Unsafe> check_holding(const std::filesystem::path& path, uid_t own_uid);

class Dir {
public:
    // The built-in paths.
    Dir();
    // Other paths (tests, or a root other than "/").
    Dir(std::filesystem::path data, std::filesystem::path log, std::filesystem::path cache);

    std::filesystem::path data_dir() const { return data_; }
    std::filesystem::path log_dir() const { return log_; }
    std::filesystem::path cache_dir() const { return cache_; }

    // Creates the cache, log and data directories, in that order, with their
    // missing parents; new ones get mode 0755, existing ones are left alone;
    // failures are ignored.
    void try_create() const;

    // check_private() of the data, log and cache directories, in that order,
    // for this process's effective user.
    [[nodiscard]] std::expected<void, Unsafe> check_private() const;

    bool operator==(const Dir&) const = default;

private:
    std::filesystem::path data_;
    std::filesystem::path log_;
    std::filesystem::path cache_;
};

namespace linux {

// The built-in directories; the first call of the process creates them.
[[nodiscard]] std::expected<Dir, Error> get();

// get() over the given directories and once-flag (tests).
[[nodiscard]] std::expected<Dir, Error> get(const Dir& dirs, std::once_flag& once);

}  // namespace linux
}  // namespace dir
