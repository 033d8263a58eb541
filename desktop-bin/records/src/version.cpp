#include "tarnwick_records/version.hpp"

#include "tarnwick_records/build_info.hpp"
#include "tarnwick_records/records.hpp"

namespace tarnwick_records {

std::string long_version() {
    return std::string("\nVersion: ") + kVersion + "\nBuild Timestamp: " TARNWICK_BUILD_TIMESTAMP
                                                    "\nCommit SHA: " TARNWICK_COMMIT_SHA
                                                    "\nCommit Date: " TARNWICK_COMMIT_DATE "\n";
}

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
