// The client state service: endpoint, capability and key uploads. Each call
// carries the device token through the AuthInterceptor; a failed call becomes
// ConfigError::Other wrapping Rpc with the call's status.

#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "api/client/client.pb.h"
#include "call.hpp"
#include "client_api.hpp"
#include "providers.hpp"
#include "runtime/channel.hpp"
#include "tarnwick_config/utils.hpp"

namespace tarnwick_config::detail {

namespace config = tarnwick_core::config;
namespace pb = api::client::client;

namespace {

// These are full gRPC method paths of the form /package.Service/Method. The path and the reply
// type are given separately to call(), so the compiler does not check that they belong together;
// change them as a pair.
constexpr const char* kUpdateEndpoints = "/api.client.client.ClientApi/UpdateEndpoints";
constexpr const char* kUpdateCapabilities = "/api.client.client.ClientApi/UpdateCapabilities";
constexpr const char* kRotateEncryptionKey = "/api.client.client.ClientApi/RotateEncryptionKey";

// Both ways a call can fail, a refusal by the interceptor and a failed status from the RPC, pass
// through here, so callers see one error shape.
config::ConfigError rpc_error(const error::RpcStatus& status) {
    return config::ConfigError::Other(Error::Rpc(status));
}

// Implements the provider interface over one channel and one token interceptor. The unary methods
// convert their argument to a wire message, await call() and convert the reply or pass its error
// on unchanged; only orb_status takes another path, because it streams.
class ClientApi final : public config::ClientConfigProvider {
public:
    ClientApi(Channel channel, std::string token) : channel_(std::move(channel)), auth_(std::move(token)) {}

    runtime::Task<config::Result<std::vector<config::client::EndpointStatus>>> update_endpoints(
        std::vector<config::client::Candidate> endpoints) override {
        // The request is a temporary that call() takes by reference. It lives until the end of
        // this full expression, and so through the whole co_await; storing the task and awaiting
        // it in a later statement would leave the reference dangling.
        auto reply = co_await call<pb::UpdateEndpointReply>(kUpdateEndpoints, endpoint_request(endpoints));
        if (!reply)
            co_return std::unexpected(reply.error());
        co_return endpoint_statuses(*reply);
    }

    runtime::Task<config::Result<void>> rotate_encryption_key(std::vector<std::uint8_t> key,
                                                              std::uint32_t number) override {
        pb::RotateRequest request;
        // Built from the iterator pair, so the length comes from the vector and zero bytes inside
        // the key are kept.
        request.set_encryption_key(std::string(key.begin(), key.end()));
        request.set_expire(number);
        auto reply = co_await call<pb::RotateReply>(kRotateEncryptionKey, request);
        if (!reply)
            co_return std::unexpected(reply.error());
        // The reply's content is not used: a call that succeeded is the whole result.
        co_return config::Result<void>{};
    }

    runtime::Task<config::Result<void>> update_capabilities(config::client::ClientCapabilities capabilities) override {
        auto reply = co_await call<google::protobuf::Empty>(kUpdateCapabilities, capabilities_message(capabilities));
        if (!reply)
            co_return std::unexpected(reply.error());
        co_return config::Result<void>{};
    }

    // Goes round call(), which handles one request and one reply. The interceptor is handed on as
    // it is, so putting the token on this call is left to open_orb_status, and `outgoing` is moved
    // because the stream takes over reading it.
    runtime::Task<runtime::Receiver<config::ClientOrbStatusItem>> orb_status(
        runtime::Receiver<config::OwnOrbStatus> outgoing) override {
        co_return co_await open_orb_status(channel_, auth_, std::move(outgoing));
    }

private:
    // The common path of the unary calls: fill the metadata, send, and turn a failure into a
    // ConfigError. The reply type cannot be deduced and is named by the caller; the request type
    // is deduced from the argument.
    template <class Reply, class Request>
    runtime::Task<config::Result<Reply>> call(const char* path, const Request& request) const {
        // Metadata starts empty for each call, so nothing carries over from an earlier one. If the
        // interceptor fails, the method returns before anything is sent.
        utils::Metadata metadata;
        if (auto ok = auth_.intercept(metadata); !ok)
            co_return std::unexpected(rpc_error(ok.error()));
        auto reply = co_await unary_call<Reply>(channel_, path, request, metadata);
        if (!reply)
            co_return std::unexpected(rpc_error(to_rpc_status(reply.error())));
        co_return std::move(*reply);
    }

    Channel channel_;
    utils::AuthInterceptor auth_;
};

}  // namespace

// Writes the address in the form used for upload. The IPv6 brackets keep the port apart from the
// colons of the address; IPv4 needs none.
std::string candidate_address(const config::SocketAddr& address) {
    const auto ip = address.address();
    if (ip.is_v4())
        return ip.to_string() + ":" + std::to_string(address.port());
    auto v6 = ip.to_v6();
    const auto scope = v6.scope_id();
    // Asio's to_string() appends a non-zero scope itself, and for link-local addresses it may
    // write the interface's name instead of its number. Clearing the scope first and adding the
    // saved number by hand gives one form: fe80::1 with scope 3 and port 5 becomes
    // "[fe80::1%3]:5".
    v6.scope_id(0);
    std::string text = "[" + v6.to_string();
    if (scope != 0)
        text += "%" + std::to_string(scope);
    return text + "]:" + std::to_string(address.port());
}

// The add_ call returns a pointer into the request, which owns the new entry, so each candidate is
// filled in place.
pb::UpdateEndpointRequest endpoint_request(const std::vector<config::client::Candidate>& candidates) {
    pb::UpdateEndpointRequest request;
    for (const auto& c : candidates) {
        auto* out = request.add_candidates();
        out->set_id(c.id);
        // The type travels as the enumerator's number, so renumbering the core enum changes what
        // is sent.
        out->set_typ(static_cast<std::int32_t>(c.typ));
        out->set_priority(c.priority);
        out->set_address(candidate_address(c.address));
        // The location is the server's to tell, never the device's to upload.
    }
    return request;
}

std::vector<config::client::EndpointStatus> endpoint_statuses(const pb::UpdateEndpointReply& reply) {
    std::vector<config::client::EndpointStatus> out;
    out.reserve(static_cast<std::size_t>(reply.endpoints_size()));
    for (const auto& e : reply.endpoints()) {
        config::client::EndpointStatus status{e.address(), std::nullopt};
        // Presence is tested first because an unset message reads as default values: without the
        // test, a missing location would turn into empty names at latitude 0, longitude 0.
        if (e.has_location()) {
            const auto& l = e.location();
            status.location = config::client::EndpointLocation{l.continent(), l.country(), l.city(), l.lat(), l.lon()};
        }
        out.push_back(std::move(status));
    }
    return out;
}

pb::ClientCapabilities capabilities_message(const config::client::ClientCapabilities& capabilities) {
    pb::ClientCapabilities out;
    out.set_exit_node(capabilities.exit_node);
    // The wire knows only off and on: both router and NAT modes are "on".
    out.set_super_layer(capabilities.super_layer == config::client::SuperLayerMode::Off ? 0 : 1);
    for (const auto& r : capabilities.routes)
        out.add_routes(r);
    return out;
}

// Mirrors the two levels of the list, groups and the orbs in them. A group without orbs still gets
// its entry, and an empty list gives a request with no groups.
pb::SyncOrbRequest sync_orb_request(const std::vector<config::orb::OrbGroupStatus>& own) {
    pb::SyncOrbRequest request;
    for (const auto& group : own) {
        auto* g = request.add_status();
        g->set_id(group.id);
        for (const auto& orb : group.status) {
            auto* o = g->add_orbs();
            o->set_id(orb.id);
            o->set_connected(orb.connected);
            o->set_latency(orb.latency);
        }
    }
    return request;
}

// A peer with an unusable id is skipped without failing the others, so the result can be shorter
// than the reply and positions in the two need not match.
std::vector<config::client::ClientOrbStatus> client_orb_statuses(const pb::SyncOrbReply& reply) {
    std::vector<config::client::ClientOrbStatus> out;
    out.reserve(static_cast<std::size_t>(reply.status_size()));
    for (const auto& peer : reply.status()) {
        // The id arrives as raw bytes in a string. The span only views them inside `peer`, which
        // outlives the conversion.
        auto id = tarnwick_identity::id::DeviceID::try_from(
            std::span(reinterpret_cast<const std::uint8_t*>(peer.id().data()), peer.id().size()));
        if (!id)
            continue;
        config::client::ClientOrbStatus report;
        report.id = *id;
        report.status.reserve(static_cast<std::size_t>(peer.status_size()));
        for (const auto& group : peer.status()) {
            config::orb::OrbGroupStatus g;
            g.id = group.id();
            g.latency = 0;  // a group's latency never travels
            g.status.reserve(static_cast<std::size_t>(group.orbs_size()));
            for (const auto& orb : group.orbs())
                g.status.push_back(config::orb::OrbStatus{orb.id(), orb.latency(), orb.connected()});
            report.status.push_back(std::move(g));
        }
        out.push_back(std::move(report));
    }
    return out;
}

// The concrete class is local to this source, so callers get it through the interface and own it.
std::unique_ptr<config::ClientConfigProvider> make_client_api(Channel channel, std::string token) {
    return std::make_unique<ClientApi>(std::move(channel), std::move(token));
}

}  // namespace tarnwick_config::detail
