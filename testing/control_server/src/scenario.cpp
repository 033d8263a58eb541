/*
 * Simulates the control plane for the networks, relays and credentials of a JSON text: it
 * registers devices, numbers them in each network and serves their configuration. A device
 * prepares, registers for a token and then calls the other methods with it; Sync is a long poll
 * that is stored while there is no news. Changes to members or networks go through changed(),
 * which raises version_, stamps the networks and turns waiting polls into answers. Nothing is sent
 * or locked here: the caller must serialise the calls and carry out the Effects afterwards.
 */
#include "scenario.hpp"
#include "signature.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "api/client/auth.pb.h"
#include "api/client/client.pb.h"
#include "api/client/network.pb.h"
#include "api/client/orb.pb.h"

namespace tarnwick_testing::scenario {

namespace {

namespace auth = api::client::auth;
namespace net = api::client::network;
namespace cl = api::client::client;
namespace orb = api::client::orb;
using json = nlohmann::json;

// gRPC's status codes as plain numbers, the form that Reply::status() takes.
constexpr int kInvalidArgument = 3;
constexpr int kNotFound = 5;
constexpr int kResourceExhausted = 8;
constexpr int kUnauthenticated = 16;

// Requests are matched by the full path as a string, so these must equal what clients send; a path
// that answer() does not know gets an empty reply.
constexpr std::string_view kGetNetworks = "/api.client.network.NetworkApi/GetNetworks";
constexpr std::string_view kGetNetwork = "/api.client.network.NetworkApi/GetNetwork";
constexpr std::string_view kGetPeers = "/api.client.network.NetworkApi/GetPeers";
constexpr std::string_view kUpdateEndpoints = "/api.client.client.ClientApi/UpdateEndpoints";
constexpr std::string_view kUpdateCapabilities = "/api.client.client.ClientApi/UpdateCapabilities";
constexpr std::string_view kRotate = "/api.client.client.ClientApi/RotateEncryptionKey";
constexpr std::string_view kGetOrbGroups = "/api.client.orb.OrbApi/GetOrbGroups";

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
    return out;
}

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

// Takes digits of either case and gives nullopt for an odd length or any other character. Each
// pair becomes one byte: for "c6", 12 is shifted to 192 and 6 added, giving 198. Empty text
// decodes to an empty string, so callers check the size.
std::optional<std::string> unhex(const std::string& text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (char c : text.substr(i, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// An absent key and an empty value look the same to the caller.
std::string first_value(const RecordedRequest& request, std::string_view key) {
    auto values = request.values(key);
    return values.empty() ? std::string() : values.front();
}

std::string ipv4_text(std::uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The address of host number `host` in `n` ("198.18.0.2").
std::string host_address(const Network& n, std::uint32_t host) {
    return ipv4_text(n.base + host);
}

// A bad id or subnet is returned as an error. A JSON value of the wrong type throws instead and is
// caught in Scenario::parse().
std::expected<Network, std::string> parse_network(const json& j) {
    Network n;
    auto id = unhex(j.value("id", std::string()));
    if (!id || id->size() != 4)
        return std::unexpected("network id must be 8 hex digits");
    n.id = *id;
    n.name = j.value("name", std::string());
    const std::string subnet = j.value("subnet", std::string());
    const auto slash = subnet.find('/');
    in_addr a{};
    if (slash == std::string::npos || ::inet_pton(AF_INET, subnet.substr(0, slash).c_str(), &a) != 1)
        return std::unexpected("network subnet must be an IPv4 prefix such as 198.18.0.0/16: " + subnet);
    try {
        n.prefix = std::stoi(subnet.substr(slash + 1));
    } catch (const std::exception&) {
        // Turns an unreadable length into one that the range check refuses, so both cases get the
        // same message.
        n.prefix = -1;
    }
    // The range also keeps the shift below between 2 and 24 bits; a length of 0 would shift a
    // 32-bit value by 32, which is undefined.
    if (n.prefix < 8 || n.prefix > 30)
        return std::unexpected("network subnet prefix length must be 8 to 30: " + subnet);
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - n.prefix);
    n.base = ntohl(a.s_addr) & mask;
    for (const auto& d : j.value("dns", json::array()))
        n.dns.push_back(d.get<std::string>());
    net::NetworkAcl acl;
    for (const auto& r : j.value("acl", json::array())) {
        auto* rule = acl.add_acl();
        rule->set_source(r.value("source", std::string()));
        rule->set_destination(r.value("destination", std::string()));
        rule->set_protocol(r.value("protocol", 0u));
        for (const auto& p : r.value("source_ports", json::array()))
            rule->add_source_ports(p.get<std::uint32_t>());
        // Each range is a pair such as [80, 443]. A shorter array makes at() throw, which fails
        // the whole parse.
        for (const auto& p : r.value("destination_ports", json::array())) {
            auto* range = rule->add_destination_ports();
            range->set_start(p.at(0).get<std::uint32_t>());
            range->set_end(p.at(1).get<std::uint32_t>());
        }
        rule->set_action(r.value("action", false));
    }
    // Kept as bytes so that reload() can detect a changed ACL by comparing strings.
    n.acl = acl.SerializeAsString();
    return n;
}

}  // namespace

// Fills a local object, so a failure returns only the error and no half-read scenario. Fields read
// with at() are required; those read with value() have a default.
std::expected<Scenario, std::string> Scenario::parse(std::string_view text) {
    Scenario s;
    try {
        const json j = json::parse(text);
        for (const auto& n : j.value("networks", json::array())) {
            auto network = parse_network(n);
            if (!network)
                return std::unexpected(network.error());
            s.networks_.push_back(std::move(*network));
        }
        orb::OrbGroupsReply groups;
        for (const auto& g : j.value("relay_groups", json::array())) {
            auto* group = groups.add_groups();
            group->set_id(g.at("id").get<std::uint32_t>());
            group->set_name(g.value("name", std::string()));
            for (const auto& r : g.value("relays", json::array())) {
                auto* relay = group->add_orbs();
                relay->set_id(r.at("id").get<std::uint32_t>());
                for (const auto& e : r.value("endpoints", json::array()))
                    relay->add_endpoints()->set_endpoint(e.get<std::string>());
            }
        }
        // Serialised once, as GetOrbGroups gives the same bytes to each device.
        s.relay_groups_ = groups.SerializeAsString();
        for (const auto& c : j.value("credentials", json::array())) {
            const std::string user = c.at("user").get<std::string>();
            // `c` is const, and operator[] on a const object needs an existing key, hence the
            // contains() checks. One entry may carry both kinds of credential.
            if (c.contains("config_key"))
                s.credentials_[{"x-config-key", c["config_key"].get<std::string>()}] = user;
            if (c.contains("user_token"))
                s.credentials_[{"x-user-token", c["user_token"].get<std::string>()}] = user;
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string("scenario: ") + e.what());
    }
    return s;
}

// Takes the configuration from `next` but keeps members, tokens and challenges, so registered
// devices go on without a new registration. Networks are matched by id.
void Scenario::reload(Scenario next, Effects& effects) {
    std::vector<std::size_t> acl_changed;
    for (std::size_t i = 0; i < next.networks_.size(); ++i) {
        Network& fresh = next.networks_[i];
        auto old = std::find_if(networks_.begin(), networks_.end(), [&](const Network& n) { return n.id == fresh.id; });
        if (old != networks_.end()) {
            // Host numbers stay with their devices, and next_host moves along so that a number in
            // use is not given out again. The versions must carry over because devices' `known`
            // values are compared with them.
            fresh.hosts = old->hosts;
            fresh.next_host = old->next_host;
            fresh.peers_version = old->peers_version;
            fresh.acl_version = old->acl_version;
            if (old->acl != fresh.acl || old->dns != fresh.dns)
                acl_changed.push_back(i);
        } else {
            // Every member joins a new network too.
            for (const auto& [device, member] : members_)
                fresh.hosts[device] = fresh.next_host++;
            acl_changed.push_back(i);
        }
    }
    // A network that is absent from the new list is gone, together with its host numbers.
    networks_ = std::move(next.networks_);
    relay_groups_ = std::move(next.relay_groups_);
    credentials_ = std::move(next.credentials_);
    // Must follow the moves: acl_changed holds positions in the new list, and changed() builds its
    // replies from networks_.
    changed(acl_changed, false, true, effects);
}

std::optional<std::string> Scenario::device_of(const RecordedRequest& request) const {
    auto it = tokens_.find(first_value(request, "x-client-token"));
    if (it == tokens_.end())
        return std::nullopt;
    return it->second;
}

Reply Scenario::prepare(const RecordedRequest& request) {
    auto req = request.as<auth::PrepareRequest>();
    if (!req)
        return Reply::status(kInvalidArgument, "undecodable request");
    auth::PrepareReply reply;
    reply.set_challenge(random_bytes(16));
    // Replaces the device's earlier challenge, so only the latest one can be used to register.
    challenges_[req->device_id()] = reply.challenge();
    return Reply::of(reply);
}

// Checks credential, challenge and signature before it changes anything, then joins the device to
// the networks it is not yet in. A known device may register again: it keeps its host numbers and
// gets a further token.
Reply Scenario::register_device(const RecordedRequest& request, Effects& effects) {
    bool accepted = false;
    // One known credential among the values of either header is enough.
    for (const char* key : {"x-config-key", "x-user-token"})
        for (const auto& value : request.values(key))
            accepted = accepted || credentials_.contains({key, value});
    if (!accepted)
        return Reply::status(kUnauthenticated, "invalid credential");
    auto req = request.as<auth::RegisterRequest>();
    if (!req)
        return Reply::status(kInvalidArgument, "undecodable request");
    if (req->device_id().size() != 5)
        return Reply::status(kInvalidArgument, "device id must be 5 bytes");
    auto issued = challenges_.find(req->device_id());
    if (issued == challenges_.end() || issued->second != req->challenge())
        return Reply::status(kUnauthenticated, "unknown challenge");
    if (!detail::ed25519_verify(req->public_key(), req->device_id() + req->public_key() + req->challenge(), req->signature()))
        return Reply::status(kUnauthenticated, "bad signature");
    // A challenge serves one registration. It is erased only after the signature check, so a bad
    // signature does not use it up.
    challenges_.erase(issued);
    const std::string& device = req->device_id();
    std::vector<std::size_t> joined;
    // This pass only checks, so that a device joins all networks or none. A /30 has four
    // addresses, which makes the limit 3: host 2 is the last one given out.
    for (std::size_t i = 0; i < networks_.size(); ++i) {
        Network& n = networks_[i];
        if (n.hosts.contains(device))
            continue;
        // The subnet's last address is its broadcast address.
        if (n.next_host >= (std::uint32_t{1} << (32 - n.prefix)) - 1)
            return Reply::status(kResourceExhausted, "subnet full");
    }
    for (std::size_t i = 0; i < networks_.size(); ++i) {
        Network& n = networks_[i];
        if (!n.hosts.contains(device)) {
            n.hosts[device] = n.next_host++;
            joined.push_back(i);
        }
    }
    Member& member = members_[device];
    // Peers must learn a new key in each network, so networks the device was already in are added
    // to the list, without listing one twice.
    if (member.public_key != req->public_key()) {
        member.public_key = req->public_key();
        for (std::size_t i = 0; i < networks_.size(); ++i)
            if (std::find(joined.begin(), joined.end(), i) == joined.end())
                joined.push_back(i);
    }
    const std::string token = "device-token-" + hex(random_bytes(16));
    tokens_[token] = device;
    auth::RegisterReply reply;
    reply.set_token(token);
    reply.set_expire(86400);
    // Joining leaves the ACLs as they are, so only peers are marked. A repeated registration with
    // the same key and no new network gives an empty list and wakes nobody.
    changed(joined, true, false, effects);
    return Reply::of(reply);
}

// Prepare and Register come before the token check because they are how a device gets its token.
// `handle` matters only for a Sync that is held: it is the name under which a later answer finds
// the call.
Reply Scenario::answer(const RecordedRequest& request, std::uint64_t handle, Effects& effects) {
    if (request.method == control_methods::kPrepare)
        return prepare(request);
    if (request.method == control_methods::kRegister)
        return register_device(request, effects);
    auto device = device_of(request);
    if (!device)
        return Reply::status(kUnauthenticated, "unknown device token");
    // A token is stored only after its member exists, so this finds the member and adds none.
    Member& me = members_[*device];
    auto all = [&] {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < networks_.size(); ++i)
            out.push_back(i);
        return out;
    };
    // hosts.at() throws for a device outside the network, so callers check membership first.
    auto network_message = [&](const Network& n) {
        net::Network m;
        m.set_id(n.id);
        m.add_address(fmt::format("{}/{}", host_address(n, n.hosts.at(*device)), n.prefix));
        net::NetworkAcl acl;
        acl.ParseFromString(n.acl);
        *m.mutable_acl() = acl.acl();
        for (const auto& d : n.dns)
            m.add_dns(d);
        return m;
    };
    // A network that the device has not joined is treated like an unknown one.
    auto find = [&](const std::string& id) -> const Network* {
        for (const auto& n : networks_)
            if (n.id == id && n.hosts.contains(*device))
                return &n;
        return nullptr;
    };

    if (request.method == control_methods::kSync)
        return sync(request, *device, handle);
    if (request.method == kGetNetworks) {
        net::NetworksReply reply;
        for (const auto& n : networks_)
            if (n.hosts.contains(*device))
                *reply.add_networks() = network_message(n);
        return Reply::of(reply);
    }
    if (request.method == kGetNetwork || request.method == kGetPeers) {
        auto req = request.as<net::GetNetworkRequest>();
        const Network* n = req ? find(req->network_id()) : nullptr;
        if (n == nullptr)
            return Reply::status(kNotFound, "no such network");
        if (request.method == kGetNetwork)
            return Reply::of(network_message(*n));
        net::NetworkPeers peers;
        for (const auto& [id, host] : n->hosts) {
            if (id == *device)
                continue;
            const Member& m = members_.at(id);
            auto* p = peers.add_peers();
            p->set_id(id);
            p->set_public_key(m.public_key);
            p->set_encryption_key(m.encryption_key);
            p->set_expire(m.expire);
            // The member keeps its whole last update request as bytes, so it is decoded here to
            // get at the candidate list.
            cl::UpdateEndpointRequest candidates;
            candidates.ParseFromString(m.candidates);
            *p->mutable_candidates() = candidates.candidates();
            p->add_address(host_address(*n, host));
        }
        return Reply::of(peers);
    }
    if (request.method == kUpdateEndpoints) {
        auto req = request.as<cl::UpdateEndpointRequest>();
        if (!req)
            return Reply::status(kInvalidArgument, "undecodable request");
        me.candidates = req->SerializeAsString();
        cl::UpdateEndpointReply reply;
        for (const auto& c : req->candidates()) {
            // The bare address: "[v6]:port" or "v4:port".
            std::string address = c.address();
            // In the bracketed form the address starts at position 1, so with ']' at position 12
            // the count is 11. Otherwise the last colon and the port after it are cut off.
            if (!address.empty() && address.front() == '[')
                address = address.substr(1, address.find(']') - 1);
            else if (auto colon = address.rfind(':'); colon != std::string::npos)
                address.resize(colon);
            reply.add_endpoints()->set_address(address);
        }
        // Candidates belong to the member, not to one network, so all networks are marked.
        changed(all(), true, false, effects);
        return Reply::of(reply);
    }
    if (request.method == kUpdateCapabilities) {
        auto req = request.as<cl::ClientCapabilities>();
        if (!req)
            return Reply::status(kInvalidArgument, "undecodable request");
        // Replaces the earlier routes; an empty list withdraws them.
        me.routes.assign(req->routes().begin(), req->routes().end());
        changed(all(), true, false, effects);
        return Reply::bytes({});
    }
    if (request.method == kRotate) {
        auto req = request.as<cl::RotateRequest>();
        if (!req)
            return Reply::status(kInvalidArgument, "undecodable request");
        me.encryption_key = req->encryption_key();
        me.expire = req->expire();
        changed(all(), true, false, effects);
        return Reply::bytes({});
    }
    if (request.method == kGetOrbGroups)
        return Reply::bytes(relay_groups_);
    return Reply::bytes({});
}

// Answers a long poll at once if there is news, otherwise stores it and returns a held reply;
// changed() then answers it later.
Reply Scenario::sync(const RecordedRequest& request, const std::string& device, std::uint64_t handle) {
    auto req = request.as<net::SyncRequest>();
    if (!req)
        return Reply::status(kInvalidArgument, "undecodable request");
    Member& me = members_[device];
    // A newer poll of a device replaces its older ones, which its client has given up.
    std::erase_if(waiting_, [&](const Waiting& w) { return w.device == device; });
    Waiting w{handle, device, {req->network_ids().begin(), req->network_ids().end()}};
    // A poll that starts from nothing, or that missed a reply, gets everything at
    // once; one that is up to date waits for the next change.
    const bool full = req->seq() == 0 || req->seq() != me.replies;
    // Restarts the count. If the last reply was 4 and the client reports 3, it gets the full state
    // as reply 1 and should report 1 next.
    if (full) {
        me.replies = 0;
        me.known = 0;
    }
    // A poll that is up to date by its count is still answered at once if something changed since
    // the last reply.
    if (auto reply = sync_reply(w, full))
        return Reply::bytes(*reply);
    waiting_.push_back(std::move(w));
    return Reply::held();
}

// For a call that ended while held. It does nothing if the poll was already answered or replaced.
void Scenario::forget(std::uint64_t handle) {
    std::erase_if(waiting_, [&](const Waiting& w) { return w.handle == handle; });
}

// Gives nullopt when the poll is not full and nothing it names has changed. Building a reply also
// counts it as delivered, so the caller must send it.
std::optional<std::string> Scenario::sync_reply(const Waiting& w, bool full) {
    Member& me = members_[w.device];
    net::SyncReply reply;
    for (const auto& id : w.ids) {
        auto n = std::find_if(networks_.begin(), networks_.end(), [&](const Network& x) { return x.id == id; });
        if (n == networks_.end() || !n->hosts.contains(w.device))
            continue;
        // With known at 5, peers_version 6 and acl_version 4, the reply carries the peers but no
        // ACL.
        const bool peers = full || n->peers_version > me.known;
        const bool acl = full || n->acl_version > me.known;
        if (!peers && !acl)
            continue;
        auto* change = reply.add_config();
        change->set_network_id(n->id);
        if (full) {
            change->mutable_address()->add_address(
                fmt::format("{}/{}", host_address(*n, n->hosts.at(w.device)), n->prefix));
            for (const auto& d : n->dns)
                change->mutable_dns()->add_dns(d);
        }
        if (acl)
            change->mutable_acl()->ParseFromString(n->acl);
        if (peers) {
            // Both lists are complete, not differences. The mutable_ calls create them even if
            // they stay empty, so a client can tell "no peers left" from "peers unchanged".
            auto* list = change->mutable_peers();
            auto* routes = change->mutable_routes();
            for (const auto& [id2, host] : n->hosts) {
                const Member& m = members_.at(id2);
                for (const auto& r : m.routes) {
                    auto* e = r.find(':') == std::string::npos ? routes->add_v4() : routes->add_v6();
                    // The entry is already added when the sizes are read, so ids run from 1 across
                    // both families: two v4 routes and then a v6 one get 1, 2 and 3.
                    e->set_id(static_cast<std::uint64_t>(routes->v4_size() + routes->v6_size()));
                    e->set_destination(r);
                    e->set_next_hop(host_address(*n, host));
                }
                // Comes after the routes because a device's own routes are listed too, while it is
                // not its own peer.
                if (id2 == w.device)
                    continue;
                auto* p = list->add_peers();
                p->set_id(id2);
                p->set_public_key(m.public_key);
                p->set_encryption_key(m.encryption_key);
                p->set_expire(m.expire);
                cl::UpdateEndpointRequest candidates;
                candidates.ParseFromString(m.candidates);
                *p->mutable_candidates() = candidates.candidates();
                p->add_address(host_address(*n, host));
            }
        }
    }
    if (!full && reply.config_size() == 0)
        return std::nullopt;
    me.replies += 1;
    // From here on, only changes stamped later count as news for this device.
    me.known = version_;
    reply.set_seq(me.replies);
    return reply.SerializeAsString();
}

// `networks` holds positions in networks_. An empty list means no change and leaves version_ and
// the polls alone.
void Scenario::changed(const std::vector<std::size_t>& networks, bool peers, bool acl, Effects& effects) {
    if (networks.empty())
        return;
    // Raised before stamping, so that the stamps exceed what any device has been given so far.
    ++version_;
    for (auto i : networks) {
        if (peers)
            networks_[i].peers_version = version_;
        if (acl)
            networks_[i].acl_version = version_;
    }
    // Polls without news are kept in their order; answered ones leave the list, so each gets at
    // most one answer. The polls of the device that caused the change are looked at as well.
    std::vector<Waiting> still;
    for (auto& w : waiting_) {
        if (auto reply = sync_reply(w, false))
            effects.answers.emplace_back(w.handle, std::move(*reply));
        else
            still.push_back(std::move(w));
    }
    waiting_ = std::move(still);
}

// Joins the last report of each other member into one message, or gives nullopt if none has
// reported.
std::optional<std::string> Scenario::orb_snapshot(const std::string& device) const {
    cl::SyncOrbReply reply;
    for (const auto& [id, m] : members_) {
        if (id == device || !m.orb_status)
            continue;
        cl::SyncOrbRequest report;
        report.ParseFromString(*m.orb_status);
        auto* entry = reply.add_status();
        entry->set_id(id);
        *entry->mutable_status() = report.status();
    }
    if (reply.status_size() == 0)
        return std::nullopt;
    return reply.SerializeAsString();
}

// An undecodable report is ignored and the earlier one stays in place.
void Scenario::orb_report(const std::string& device, const std::string& body, Effects& effects) {
    cl::SyncOrbRequest report;
    if (!report.ParseFromString(body))
        return;
    // Kept for orb_snapshot(), which serves streams that open later; only the latest report
    // counts.
    members_[device].orb_status = body;
    cl::SyncOrbReply reply;
    auto* entry = reply.add_status();
    entry->set_id(device);
    *entry->mutable_status() = report.status();
    const std::string bytes = reply.SerializeAsString();
    // Every device sharing a network with the reporter hears of it.
    std::set<std::string> others;
    // Collected in a set, so a device that shares two networks with the reporter hears of it once.
    for (const auto& n : networks_)
        if (n.hosts.contains(device))
            for (const auto& [id, host] : n.hosts)
                if (id != device)
                    others.insert(id);
    for (const auto& id : others)
        effects.pushes.emplace_back(id, bytes);
}

}  // namespace tarnwick_testing::scenario
