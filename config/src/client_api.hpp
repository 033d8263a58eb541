#pragma once
// The conversions of the client state service, between the core's records and
// the wire messages.

#include <string>
#include <vector>

#include "api/client/client.pb.h"
#include "tarnwick_core/config/client.hpp"

namespace tarnwick_config::detail {

// "1.2.3.4:5", "[2001:db8::1]:5", "[fe80::1%3]:5" (scope id only when not 0; no flow information).
std::string candidate_address(const tarnwick_core::config::SocketAddr& address);
// The candidates in order, without their locations.
api::client::client::UpdateEndpointRequest endpoint_request(
    const std::vector<tarnwick_core::config::client::Candidate>& candidates);
std::vector<tarnwick_core::config::client::EndpointStatus> endpoint_statuses(
    const api::client::client::UpdateEndpointReply& reply);
// Super-layer modes NAT and router both go as 1.
api::client::client::ClientCapabilities capabilities_message(
    const tarnwick_core::config::client::ClientCapabilities& capabilities);

}  // namespace tarnwick_config::detail
