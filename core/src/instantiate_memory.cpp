// The core's templates, instantiated for the in-process MemoryTransport (tests).
#include "tarnwick_core/transport/memory.hpp"

#include "instantiate.hpp"

TARNWICK_INSTANTIATE_CORE(MemoryTransport)
