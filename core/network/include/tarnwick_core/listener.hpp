#pragma once
// DataListener (tarnwick_core::tarnwick): how the core hands a network's received
// frames to the host side. One call per source peer and received batch; the list
// holds that peer's decrypted Ethernet frames in arrival order, and the listener
// owns and releases them. DefaultListener drops everything; every network starts
// with it until the host side subscribes its own (Network::subscribe).

#include <expected>
#include <vector>

#include "runtime/task.hpp"
#include "tarnwick_core/error.hpp"
#include "tarnwick_identity/id.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_core::tarnwick {

class DataListener {
public:
    virtual ~DataListener() = default;
    [[nodiscard]] virtual runtime::Task<std::expected<void, error::Error>> on_data(
        tarnwick_identity::id::DeviceID peer, std::vector<tarnwick_protocol::Buff> frames) = 0;
};

class DefaultListener final : public DataListener {
public:
    [[nodiscard]] runtime::Task<std::expected<void, error::Error>> on_data(
        tarnwick_identity::id::DeviceID, std::vector<tarnwick_protocol::Buff>) override {
        co_return std::expected<void, error::Error>{};
    }
};

}  // namespace tarnwick_core::tarnwick
