#pragma once
// The scenario mode of the stand-in control server: a small control server with
// state. It knows the networks, relay groups and accepted credentials of a JSON
// file, makes every registered device a member of every network, answers the
// network, client and relay-directory calls from that membership and holds the
// long poll until something changes.
//
// Pure logic without gRPC: the server's call plumbing asks it for answers and
// carries out the effects it returns (held long polls to answer, relay-status
// messages to push to open streams). Not thread-safe: the server calls it under
// its own lock.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick_testing/control_server.hpp"

namespace tarnwick_testing::scenario {

// What a change asks the server to do once its lock is released.
struct Effects {
    std::vector<std::pair<std::uint64_t, std::string>> answers;  // held Sync handle -> SyncReply bytes
    std::vector<std::pair<std::string, std::string>> pushes;     // device id bytes -> SyncOrbReply bytes
};

// One network of the file, with its members' overlay addresses.
struct Network {
    std::string id;  // 4 bytes
    std::string name;
    std::uint32_t base = 0;  // the subnet's first address, host order
    int prefix = 0;
    std::vector<std::string> dns;
    std::string acl;                             // NetworkAcl bytes
    std::map<std::string, std::uint32_t> hosts;  // device id bytes -> host number in the subnet
    std::uint32_t next_host = 1;
    std::uint64_t peers_version = 0;  // when the member list or a member's report last changed
    std::uint64_t acl_version = 0;    // when the ACL last changed
};

// A registered device and what it reported.
struct Member {
    std::string public_key;
    std::string encryption_key;
    std::uint64_t expire = 0;
    std::string candidates;  // UpdateEndpointRequest bytes
    std::vector<std::string> routes;
    std::optional<std::string> orb_status;  // the last SyncOrbRequest bytes
    // The long poll: replies given since the device's poll last started from
    // nothing, and the change version the last of them told.
    std::uint64_t replies = 0;
    std::uint64_t known = 0;
};

// A held long poll.
struct Waiting {
    std::uint64_t handle = 0;
    std::string device;
    std::vector<std::string> ids;
};

class Scenario {
public:
    // Reads a scenario file's text; the error names what is wrong.
    [[nodiscard]] static std::expected<Scenario, std::string> parse(std::string_view json);

    // Takes the networks, relay groups and credentials of `next`, keeping the
    // members and everything they reported; networks whose ACL changed (and new
    // networks) count as changed, so held long polls are answered.
    void reload(Scenario next, Effects& effects);

    // The answer to a unary call. A Sync that has nothing to tell yet is held:
    // the answer has hold set and the call's `handle` waits for a change.
    Reply answer(const RecordedRequest& request, std::uint64_t handle, Effects& effects);
    // A held Sync call went away.
    void forget(std::uint64_t handle);

    // The device behind a call's "x-client-token", or nullopt.
    std::optional<std::string> device_of(const RecordedRequest& request) const;
    // What a newly opened relay-status stream of `device` gets first: the other
    // members' last reports (nullopt when none has reported).
    std::optional<std::string> orb_snapshot(const std::string& device) const;
    // A relay-status report of `device` (SyncOrbRequest bytes), passed on to the others.
    void orb_report(const std::string& device, const std::string& body, Effects& effects);

private:
    Reply prepare(const RecordedRequest& request);
    Reply register_device(const RecordedRequest& request, Effects& effects);
    Reply sync(const RecordedRequest& request, const std::string& device, std::uint64_t handle);
    // Raises the version of `peers` or `acl` of the given networks and answers held polls.
    void changed(const std::vector<std::size_t>& networks, bool peers, bool acl, Effects& effects);
    std::optional<std::string> sync_reply(const Waiting& waiting, bool full);

    std::vector<Network> networks_;
    std::string relay_groups_;                                                // OrbGroupsReply bytes
    std::map<std::pair<std::string, std::string>, std::string> credentials_;  // (metadata key, text) -> user
    std::map<std::string, Member> members_;                                   // device id bytes -> member, in id order
    std::map<std::string, std::string> tokens_;                               // device token -> device id bytes
    std::map<std::string, std::string> challenges_;                           // device id bytes -> last challenge
    std::vector<Waiting> waiting_;
    std::uint64_t version_ = 0;  // raised by every change
};

}  // namespace tarnwick_testing::scenario
