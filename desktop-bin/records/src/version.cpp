#include "tarnwick_records/version.hpp"

#include "tarnwick_records/build_info.hpp"
#include "tarnwick_records/records.hpp"

namespace tarnwick_records {

// GCC 12 at -O2 reports -Warray-bounds and -Wstringop-* for appending string
// literals to a std::string temporary (the small buffer's bound against the
// literal's length): false positives of the compiler's inlining, silenced for
// this one function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
std::string long_version() {
    return std::string("\nVersion: ") + kVersion + "\nBuild Timestamp: " TARNWICK_BUILD_TIMESTAMP
                                                    "\nCommit SHA: " TARNWICK_COMMIT_SHA
                                                    "\nCommit Date: " TARNWICK_COMMIT_DATE "\n";
}
#pragma GCC diagnostic pop

std::string build_timestamp() {
    return TARNWICK_BUILD_TIMESTAMP;
}

std::string commit_sha() {
    return TARNWICK_COMMIT_SHA;
}

api::Version api::Version::current() {
    return Version{kVersion, commit_sha(), build_timestamp()};
}

}  // namespace tarnwick_records
