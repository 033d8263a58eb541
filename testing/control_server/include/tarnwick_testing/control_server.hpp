#pragma once
// A stand-in control server for tests: it speaks gRPC over TLS on every method
// of the four control-plane services, records each request with its metadata,
// and answers either by default or as a test scripts it.
//
// Default answers: Prepare gives a fresh 16-byte challenge; Register checks the
// Ed25519 signature over device id, public key and the challenge last given to
// that device (Unauthenticated "bad signature" otherwise) and gives the token
// "device-token-<device id in hex>" with expire 3600; the long poll Sync is held
// (as a server with no change to tell holds it) until released, stopped or
// cancelled; every other method gives an empty message (bidirectional calls end
// once the client closes its side).
//
// Scenario mode (load_scenario, right after start) makes it a small
// control server with state; calls without a scripted or default reply are
// answered from it:
// - the scenario (JSON) lists networks, relay groups and accepted credentials:
//     {"networks": [{"id": "0a000001", "name": "lab", "subnet": "198.18.0.0/16",
//                    "dns": ["198.18.0.53"],
//                    "acl": [{"source": "*", "destination": "*", "protocol": 0,
//                             "source_ports": [], "destination_ports": [[1, 65535]],
//                             "action": true}]}],
//      "relay_groups": [{"id": 1, "name": "g", "relays": [{"id": 11, "endpoints": ["198.18.0.1:7000"]}]}],
//      "credentials": [{"config_key": "key-1", "user": "alice"}, {"user_token": "tok", "user": "bob"}]}
// - Register with an accepted "x-config-key" / "x-user-token" (Unauthenticated
//   otherwise) gives a random device token; the device joins every network and
//   gets the subnet's next address (host 1, 2, ...);
// - GetNetworks, GetNetwork, GetPeers answer from the members (peers: the other
//   members with their keys, addresses and last uploaded candidates); the
//   members' advertised routes go out as routes via their overlay address;
// - Sync answers at once when the device's poll starts from nothing (seq 0) or
//   missed a reply (seq not the count of replies given since), with everything;
//   otherwise it is held until a member, its endpoints, keys or routes, or the
//   ACL change, and then tells only the changed parts;
// - GetOrbGroups gives the relay groups; SyncOrbStatus passes each device's
//   report on to the other members' open streams (a new stream first gets the
//   others' last reports);
// - calls with an unknown device token get Unauthenticated.
//
// Usable in-process (ControlServer::start) and as the program control-server
// for runs in network namespaces.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "tarnwick_testing/test_pki.hpp"

namespace tarnwick_testing {

// One recorded request message.
struct RecordedRequest {
    std::string method;                                         // "/api.client.auth.AuthApi/Prepare"
    std::vector<std::pair<std::string, std::string>> metadata;  // as received, gRPC's own keys included
    std::string body;                                           // the message bytes

    // The values of metadata `key`, in order.
    std::vector<std::string> values(std::string_view key) const;
    // The body decoded as `Message` (nullopt when it does not decode).
    template <class Message>
    std::optional<Message> as() const {
        Message m;
        if (!m.ParseFromString(body))
            return std::nullopt;
        return m;
    }
};

// A scripted answer to one call.
struct Reply {
    int code = 0;         // grpc::StatusCode; 0 is OK
    std::string message;  // status message
    // The reply bytes: a message's encoding or anything at all; nullopt sends no
    // message (with status OK: a reply without a message).
    std::optional<std::string> body = std::string();
    std::chrono::milliseconds delay{0};  // before answering
    bool hold = false;                   // never answer (until release_held or stop)

    static Reply status(int code, std::string message) { return Reply{code, std::move(message), std::nullopt}; }
    static Reply bytes(std::string body) { return Reply{0, {}, std::move(body)}; }
    static Reply of(const google::protobuf::MessageLite& m) { return Reply{0, {}, m.SerializeAsString()}; }
    static Reply missing() { return Reply{0, {}, std::nullopt}; }
    static Reply held() {
        Reply r;
        r.hold = true;
        return r;
    }
};

// A scripted bidirectional call (SyncOrbStatus): the reply messages are sent
// as soon as the call opens, in order; then the call ends with `end` (status
// code and message of a Reply; nullopt keeps it open until the client closes its
// side, which ends it with OK). No replies and an error end: a refusal before any
// message.
struct StreamScript {
    std::vector<std::string> replies;  // message bytes
    std::optional<Reply> end;

    static StreamScript refused(int code, std::string message) {
        return StreamScript{{}, Reply::status(code, std::move(message))};
    }
};

struct ControlServerOptions {
    std::string listen = "127.0.0.1:0";  // address:port; port 0 picks one
    std::string cert_pem;                // server certificate chain
    std::string key_pem;                 // its private key
};

class ControlServer {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<ControlServer>, std::string> start(ControlServerOptions options);
    // A server on `listen` with a new test PKI written into `dir` (made when
    // missing), whose authority this process trusts from now on: TARNWICK_CA_FILE
    // names dir/ca.pem (the caller unsets it when done).
    [[nodiscard]] static std::expected<std::unique_ptr<ControlServer>, std::string> start_trusted(
        const std::filesystem::path& dir, std::string listen = "127.0.0.1:0");
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    std::uint16_t port() const;

    // The next call of `method` gets `reply` (replies queue up per method, in order).
    void script(std::string method, Reply reply);
    // Every later call of `method` that finds no scripted reply gets `reply`.
    void set_default(std::string method, Reply reply);
    // Every later call of `method` is answered `by` late at least, whatever
    // answers it (a script, a default or the scenario): a slow server.
    void delay(std::string method, std::chrono::milliseconds by);
    // The next bidirectional call of `method` runs `script` (scripts queue up per method).
    void script_stream(std::string method, StreamScript script);

    // Every request so far, in arrival order, or those of one method.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view method) const;
    // Calls that have started and not finished (held and delayed ones included).
    std::size_t open_calls() const;
    // Answers the held calls with status OK and an empty message.
    void release_held();
    // Loads a scenario (JSON text) or, when one runs, takes the new file's
    // networks, relay groups and credentials, keeping the members; an ACL change
    // answers the held long polls. Errors name what is wrong with the text.
    [[nodiscard]] std::expected<void, std::string> load_scenario(std::string_view json);
    // Stops listening and cancels every open call. Idempotent.
    void stop();

    struct State;

private:
    ControlServer() = default;
    std::shared_ptr<State> state_;
    struct Server;
    std::unique_ptr<Server> server_;
};

// Method paths.
namespace control_methods {
inline constexpr std::string_view kPrepare = "/api.client.auth.AuthApi/Prepare";
inline constexpr std::string_view kRegister = "/api.client.auth.AuthApi/Register";
inline constexpr std::string_view kSync = "/api.client.network.NetworkApi/Sync";
inline constexpr std::string_view kSyncOrbStatus = "/api.client.client.ClientApi/SyncOrbStatus";
}  // namespace control_methods

}  // namespace tarnwick_testing
