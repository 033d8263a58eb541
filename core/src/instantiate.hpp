#pragma once
// Every member definition of the core's transport templates, and the one macro that
// instantiates them for a transport. Only the instantiation units include this.

#include "network_impl.hpp"
#include "network_lifecycle_impl.hpp"
#include "network_send_impl.hpp"
#include "network_watch_impl.hpp"
#include "peer_sync_impl.hpp"
#include "tarnwick_impl.hpp"
#include "topology_impl.hpp"

#define TARNWICK_INSTANTIATE_CORE(T)           \
    namespace tarnwick_core {                  \
    template class topology::Topology<T>;      \
    template struct topology::Inner<T>;        \
    template class network::Network<T>;        \
    template struct network::Inner<T>;         \
    template struct network::Configuration<T>; \
    template class tarnwick::Tarnwick<T>;      \
    template class tarnwick::Inner<T>;         \
    }
