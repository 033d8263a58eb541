/*
 * Compiles the seal queue template for one buffer type.
 */
#include "tarnwick_core/network/seal_queue.hpp"

namespace tarnwick_core::network {

// Instantiates only members whose definitions are visible at this point.
template class BasicSealQueue<tarnwick_protocol::ProcessBuffVec>;

}  // namespace tarnwick_core::network
