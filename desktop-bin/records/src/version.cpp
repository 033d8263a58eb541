#include "tarnwick_records/version.hpp"

namespace tarnwick_records {

std::string long_version() {
    return std::string("\nVersion: ") + kVersion + "\nBuild Timestamp: " TARNWICK_BUILD_TIMESTAMP
                                                    "\nCommit SHA: " TARNWICK_COMMIT_SHA
                                                    "\nCommit Date: " TARNWICK_COMMIT_DATE "\n";
}

}  // namespace tarnwick_records
