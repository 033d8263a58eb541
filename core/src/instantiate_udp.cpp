// The core's templates, instantiated for the UdpTransport. Every member definition
// lives in one of the *_impl.hpp headers below; this unit and its twin are the
// only places that include them.

#include "tarnwick_core/transport/udp.hpp"

#include "network_impl.hpp"
#include "tarnwick_impl.hpp"
#include "topology_impl.hpp"

// Peer synchronisation (Topology::batch_add, sync_network, sync_peer).
#if __has_include("peer_sync_impl.hpp")
#include "peer_sync_impl.hpp"
#endif
// The send path (send_data_buff, broadcast, process_buff_vec, ...).
#if __has_include("network_send_impl.hpp")
#include "network_send_impl.hpp"
#endif
// The full network lifecycle and watchers replace the minimal one.
#if __has_include("network_lifecycle_impl.hpp")
#include "network_lifecycle_impl.hpp"
#else
#include "network_lifecycle_minimal_impl.hpp"
#endif
#if __has_include("network_watch_impl.hpp")
#include "network_watch_impl.hpp"
#endif

namespace tarnwick_core {
template class topology::Topology<UdpTransport>;
template struct topology::Inner<UdpTransport>;
template class network::Network<UdpTransport>;
template struct network::Inner<UdpTransport>;
template struct network::Configuration<UdpTransport>;
template class tarnwick::Tarnwick<UdpTransport>;
template class tarnwick::Inner<UdpTransport>;
}  // namespace tarnwick_core
