// The core's templates, instantiated for the UdpTransport (the daemon's).
#include "tarnwick_core/transport/udp.hpp"

#include "instantiate.hpp"

TARNWICK_INSTANTIATE_CORE(UdpTransport)
