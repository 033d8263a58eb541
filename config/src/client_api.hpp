#pragma once
// The conversions of the client state service, between the core's records and
// the wire messages.

#include <string>
#include <vector>

#include "api/client/client.pb.h"
#include "channel.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "tarnwick_config/utils.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_core/config/provider.hpp"

namespace tarnwick_config::detail {

// "1.2.3.4:5", "[2001:db8::1]:5", "[fe80::1%3]:5" (scope id only when not 0; no flow information).
std::string candidate_address(const tarnwick_core::config::SocketAddr& address);
// The candidates in order, without their locations.
api::client::client::UpdateEndpointRequest endpoint_request(
    const std::vector<tarnwick_core::config::client::Candidate>& candidates);
std::vector<tarnwick_core::config::client::EndpointStatus> endpoint_statuses(
    const api::client::client::UpdateEndpointReply& reply);
// One request per list, the groups in order without their latency.
api::client::client::SyncOrbRequest sync_orb_request(const std::vector<tarnwick_core::config::orb::OrbGroupStatus>& own);
// The peers' reports in order: entries whose id is not 5 bytes are left out;
// every group has latency 0.
std::vector<tarnwick_core::config::client::ClientOrbStatus> client_orb_statuses(
    const api::client::client::SyncOrbReply& reply);
// Super-layer modes NAT and router both go as 1.
api::client::client::ClientCapabilities capabilities_message(
    const tarnwick_core::config::client::ClientCapabilities& capabilities);

// Opens the bidirectional relay-status call. Never fails itself: a failure to
// open is the returned stream's only item.
runtime::Task<runtime::Receiver<tarnwick_core::config::ClientOrbStatusItem>> open_orb_status(
    const Channel& channel, const utils::AuthInterceptor& auth,
    runtime::Receiver<tarnwick_core::config::OwnOrbStatus> outgoing);

}  // namespace tarnwick_config::detail
