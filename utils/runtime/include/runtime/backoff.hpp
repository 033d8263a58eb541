#pragma once
// The pause of a retry that backs off: drawn from [base/2, base], so that many
// devices that failed together do not call a recovering server in step.

#include "runtime/clock.hpp"

#include <cstdint>

namespace runtime {

// `random` is any value of the caller's generator.
inline Duration jittered_pause(Duration base, std::uint64_t random) {
    const Duration half = base / 2;
    return half + Duration(static_cast<Duration::rep>(random % static_cast<std::uint64_t>(half.count() + 1)));
}

}  // namespace runtime
