#pragma once
// Conversions from the network service's messages into the core's records, and
// the merge of one long-poll change set into the configuration a device holds.
// All of them are pure. A bad list entry is left out and the rest keep their
// order; only a change set whose network id is not 4 bytes is refused whole.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api/client/client.pb.h"
#include "api/client/network.pb.h"
#include "tarnwick_config/error.hpp"
#include "tarnwick_core/config/network.hpp"

namespace tarnwick_config::network {

namespace core = tarnwick_core::config;
namespace wire = api::client::network;

// Strict text forms: an address with nothing around it (no zone), a prefix with
// its length (host bits kept), a socket address "a.b.c.d:port" or "[v6]:port".
std::optional<core::IpAddr> parse_ip(std::string_view text);
std::optional<core::IpNetwork> parse_prefix(std::string_view text);
std::optional<core::SocketAddr> parse_socket_addr(std::string_view text);

std::vector<core::IpNetwork> map_prefixes(const google::protobuf::RepeatedPtrField<std::string>& texts);
std::vector<core::IpAddr> map_addresses(const google::protobuf::RepeatedPtrField<std::string>& texts);

std::optional<core::client::Candidate> map_candidate(const api::client::client::Candidate& candidate);

// A peer whose id is not 5 bytes is InvalidID. Key lengths are checked by the
// list conversion, which also keeps only the last entry of a repeated id.
[[nodiscard]] std::expected<core::network::PeerInfo, Error> map_peer(const wire::PeerInfo& peer);
std::vector<core::network::PeerInfo> map_peers(const google::protobuf::RepeatedPtrField<wire::PeerInfo>& peers);

// The rule list as a whole: nullopt (with a WARN) when any port range is outside
// 0..65535 or runs backwards, so that no rule is ever widened or narrowed.
std::optional<std::vector<core::network::AclEntry>> map_acl(
    const google::protobuf::RepeatedPtrField<wire::AclRuleItem>& rules);

core::network::RouteTable map_routes(const wire::RoutesReply& routes);

[[nodiscard]] std::expected<core::network::OverridePath, Error> map_path(const wire::NetworkPath& path);
std::vector<core::network::OverridePath> map_paths(const google::protobuf::RepeatedPtrField<wire::NetworkPath>& paths);

// Applies one change set on top of `previous` (read, never changed): a present
// part replaces that part whole, an absent one keeps the previous value.
[[nodiscard]] std::expected<core::network::NetworkConfig, Error> merge_and_map_config(
    const wire::NetworkMap& change, const core::network::NetworkConfig* previous);

// The base configuration of GetNetwork: id, addresses and DNS servers only.
[[nodiscard]] std::expected<core::network::NetworkConfig, Error> map_single_config(const wire::Network& network);

}  // namespace tarnwick_config::network
