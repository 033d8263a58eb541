// Process-wide event buses.
//
// A Bus<T> is a broadcast queue of 16 slots (runtime/broadcast.hpp) that keeps
// only its sending side: send() delivers a copy to every current subscriber
// and fails (NoReceivers) only when there is none — callers ignore that;
// subscribe() gives a receiver of the values sent from then on. A subscriber
// that fell more than 16 values behind loses the oldest and is told how many
// (RecvError{Lagged, n}). Usable from any thread.
//
// A named process-wide bus is declared where it belongs, as an accessor that
// creates it on first use and never destroys it:
//
//   struct OrbChangedTag;
//   inline events::Bus<events::Unit>& ORB_CHANGED() {
//     return events::Bus<events::Unit>::global<OrbChangedTag>();
//   }
#pragma once

#include "runtime/broadcast.hpp"

#include <cstddef>
#include <expected>
#include <utility>
#include <variant>

namespace events {

// Payload of buses that carry only a notice.
using Unit = std::monostate;

inline constexpr std::size_t kBusCapacity = 16;

template <class T>
class Bus {
public:
    explicit Bus(std::size_t capacity = kBusCapacity) : tx_(runtime::broadcast<T>(capacity).first) {}

    std::expected<std::size_t, runtime::NoReceivers> send(T value) const { return tx_.send(std::move(value)); }
    runtime::BroadcastReceiver<T> subscribe() const { return tx_.subscribe(); }
    std::size_t receiver_count() const { return tx_.receiver_count(); }

    // The process-wide bus named by `Tag`: created with 16 slots on first use
    // (thread-safe), never destroyed.
    template <class Tag>
    static Bus& global() {
        static Bus* const bus = new Bus(kBusCapacity);
        return *bus;
    }

private:
    runtime::BroadcastSender<T> tx_;
};

}  // namespace events
