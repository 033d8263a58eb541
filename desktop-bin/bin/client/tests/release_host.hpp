#pragma once
// A local HTTPS release host for the update tests: answers each path with a
// scripted reply over TLS, with a certificate of a test CA made when the
// host starts (its file is ca_file()). Records the paths asked for.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick_cli::testing {

struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // a Location header when not empty
    std::string raw;       // when not empty: written as the whole response instead
    bool hang = false;     // after `raw` (may be empty), silence until the client leaves
};

class ReleaseHost {
public:
    // Starts on 127.0.0.1 with an ephemeral port; throws on failure.
    explicit ReleaseHost(const std::filesystem::path& dir);
    ~ReleaseHost();

    std::string url(const std::string& path) const;  // "https://127.0.0.1:PORT" + path
    std::string ca_file() const;
    void answer(const std::string& path, Reply reply);
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A gzip-compressed tar archive made in memory.
struct Entry {
    enum class Kind { File, Symlink, Directory, Hardlink } kind = Kind::File;
    std::string name;
    std::string content;  // file content, or the link target
};
std::string tar_gz(const std::vector<Entry>& entries);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& data);

}  // namespace tarnwick_cli::testing
