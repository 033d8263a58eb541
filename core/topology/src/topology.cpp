#include "tarnwick_core/topology.hpp"

namespace tarnwick_core::topology {

runtime::Task<void> drop_control_packets(runtime::Receiver<ControlPacket> rx) {
    for (;;) {
        auto item = co_await rx.recv();
        if (!item)
            co_return;
    }
}

}  // namespace tarnwick_core::topology
