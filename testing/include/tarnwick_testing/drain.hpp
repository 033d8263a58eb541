#pragma once
// drain: what one in-memory endpoint received so far. A marker datagram from a
// probe endpoint tells where "everything sent so far" ends, so checking that
// nothing was sent needs no timeout. Datagrams behind the marker in the same
// batch are kept too: a test that drains while traffic still flows loses none.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/task.hpp"
#include "tarnwick_core/transport/memory.hpp"
#include "tarnwick_protocol/buff.hpp"

namespace tarnwick_testing {

struct Datagram {
    tarnwick_core::SocketAddr from;
    std::vector<std::uint8_t> bytes;
};

inline runtime::Task<std::vector<Datagram>> drain(tarnwick_core::MemoryTransport rx,
                                                  tarnwick_core::MemoryTransport probe) {
    const std::vector<std::uint8_t> marker{0xde, 0xad};
    co_await probe.send(marker, rx.local_address());
    std::vector<Datagram> out;
    for (;;) {
        std::vector<tarnwick_protocol::Buff> buffs;
        for (std::size_t i = 0; i < tarnwick_core::kRecvBatch; ++i)
            buffs.push_back(tarnwick_protocol::Buff::with_capacity(2048));
        std::vector<std::size_t> lens(tarnwick_core::kRecvBatch);
        std::vector<tarnwick_core::SocketAddr> sources;
        auto got = co_await rx.recv_many(buffs, lens, sources);
        if (!got)
            co_return out;
        bool seen_marker = false;
        for (std::size_t i = 0; i < *got; ++i) {
            if (sources[i] == probe.local_address())
                seen_marker = true;
            else
                out.push_back(Datagram{sources[i], {buffs[i].bytes().begin(), buffs[i].bytes().end()}});
        }
        if (seen_marker)
            co_return out;
    }
}

}  // namespace tarnwick_testing
