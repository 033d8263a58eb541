// A gRPC socket mutator that hands every new client socket of a channel to the
// Connector's configure_socket, so that the daemon's TCP options (no-delay,
// keep-alive) are set on the control channel's connections.
#pragma once

#include <memory>

#include <grpcpp/support/channel_arguments.h>

#include "tarnwick_config/config.hpp"

namespace tarnwick_config::detail {

// Adds the mutator for `connector` to `args` (which then owns it).
void add_socket_mutator(grpc::ChannelArguments& args, std::shared_ptr<Connector> connector);

}  // namespace tarnwick_config::detail
