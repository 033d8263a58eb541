#pragma once
// What an IO shares: the TAP descriptor and the eventfd that stop() signals.

#include <atomic>

#include "sys.hpp"

namespace unitap::detail {

struct Device {
    sys::Fd tap;
    sys::Fd stop_event;
    std::atomic<bool> stopped{false};
};

}  // namespace unitap::detail
