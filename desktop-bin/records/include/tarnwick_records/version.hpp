#pragma once
// The build's version texts, the same in tarnwick-daemon and tarnwick-cli.

#include <string>

namespace tarnwick_records {

inline constexpr const char* kVersion = "0.5.0-dev";

// "\nVersion: 0.5.0-dev\nBuild Timestamp: <RFC 3339 UTC>\nCommit SHA: <id>\nCommit Date: <date>\n";
// without repository information the two commit lines say "unknown".
std::string long_version();

// The build time (RFC 3339, UTC, nanoseconds) and the source commit ("unknown"
// when the build had no repository information).
std::string build_timestamp();
std::string commit_sha();

}  // namespace tarnwick_records
