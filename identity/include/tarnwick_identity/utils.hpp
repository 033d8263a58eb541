#pragma once
// Loading (or creating) the device identity from the identity file
// `identity.secret`: compact JSON {"id":"<10 hex>","sign":"<base64>","derive":"<base64>"}.
//
// load() narrows every existing candidate file to mode 0600, reads the first one
// and returns its identity. A candidate that exists but cannot be read or parsed
// is an error (IO / Json) and is never replaced; only an extra candidate (one
// of `paths`) that cannot be prepared or read (a directory, a symbolic link,
// a read error) is skipped with a warning. Only when no candidate exists is
// a new identity generated and written to `fallback`: through a 0600 temporary
// file in the same directory, fsync'ed and renamed into place (never over an
// existing file), with missing parent directories created 0700. Symbolic links
// are never followed for the identity file itself.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/syscalls.hpp"
#include "tarnwick_identity/error.hpp"
#include "tarnwick_identity/identity.hpp"

namespace tarnwick_identity::utils {

struct LoadConfig {
    std::vector<std::filesystem::path> paths;  // tried in order
    std::filesystem::path fallback;            // tried last; where a new identity is written

    LoadConfig with_fallback(std::filesystem::path path) const {
        LoadConfig copy = *this;
        copy.fallback = std::move(path);
        return copy;
    }
};

[[nodiscard]] std::expected<Identity, error::Error> load(const LoadConfig& config);
// Same through the given system calls (tests script their failures).
[[nodiscard]] std::expected<Identity, error::Error> load(const LoadConfig& config, os::Syscalls& sys);

// The file's exact bytes for an identity (compact, keys id, sign, derive, no newline).
std::string to_identity_json(const Identity& identity);
// Reads the file's JSON: the object form (keys in any order, others ignored,
// missing/duplicate fields refused) or the array form [id, sign, derive].
// The error is the reader's text, e.g. "missing field `sign`".
[[nodiscard]] std::expected<Identity, std::string> from_identity_json(std::string_view text);

// True for the name of a temporary file that writing a new identity file
// `target_name` makes beside it (".<target_name>.<12 hex digits>.tmp"); a
// process killed before the rename leaves it behind.
[[nodiscard]] bool is_temp_file_name(std::string_view name, std::string_view target_name);

}  // namespace tarnwick_identity::utils

namespace tarnwick_identity {
using utils::LoadConfig;
}  // namespace tarnwick_identity
