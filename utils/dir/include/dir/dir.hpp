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
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace dir {

// The module's error. get() never fails on Linux, but callers handle it.
enum class Error { NoDirectory };

constexpr std::string_view to_string(Error) {
    return "no directory";
}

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
