/*
 * Turns the daemon's answers into the text of the status commands. show_status and dump_status
 * fetch from the client, pick a dump function and print its string; the dump functions do no input
 * or output, so their text depends on their arguments alone. Addresses and routes that come as
 * free strings go through escape_control before they are shown. Cells are padded after painting,
 * since pad_visible skips colour codes when it counts.
 */
#include "tarnwick_cli/status_view.hpp"

#include <algorithm>
#include <variant>

#include "tarnwick_cli/terminal.hpp"

namespace tarnwick_cli {

using tarnwick_records::PathMeta;
using tarnwick_records::SuperLayerMode;

namespace {

// Widths in visible columns. A longer cell is not cut, it just pushes the rest of its line to the
// right.
constexpr std::size_t kLatencyColumns = 5;
constexpr std::size_t kStateColumns = 12;
constexpr std::size_t kPathColumns = 16;

std::string joined_addresses(const std::vector<std::string>& addresses) {
    std::string out;
    for (const auto& a : addresses)
        out += (out.empty() ? "" : ",") + escape_control(a);
    return out;
}

// The cell for a latency the view could not find (a relay group missing from
// the relay list, a peer without direct-link status).
std::string unknown_latency() {
    return pad_visible("-", kLatencyColumns);
}

// Orb with first 7 gives Relay(7), MultiOrb with 7 and 9 gives Relay(7,9). The word and brackets
// are coloured, the numbers keep the terminal's own colour.
std::string path_kind(const PathMeta& meta, bool colour) {
    switch (meta.kind) {
        case PathMeta::Kind::Orb:
            return paint(colour, {"96"}, "Relay(") + std::to_string(meta.first) + paint(colour, {"96"}, ")");
        case PathMeta::Kind::MultiOrb:
            return paint(colour, {"94"}, "Relay(") + std::to_string(meta.first) + "," + std::to_string(meta.second) +
                   paint(colour, {"94"}, ")");
        case PathMeta::Kind::Direct:
            return paint(colour, {"92"}, "Direct");
        case PathMeta::Kind::Auto:
            break;
    }
    return paint(colour, {"31"}, "Auto");
}

}  // namespace

// Up to 50 is green, 51 to 100 yellow, 101 and more magenta. The padding comes last, so 50 becomes
// a green 50 followed by three spaces.
std::string style_lat(std::uint32_t latency, bool colour) {
    const std::string_view code = latency < 51 ? "32" : (latency <= 100 ? "33" : "35");
    return pad_visible(paint(colour, {code}, std::to_string(latency)), kLatencyColumns);
}

// Without a login the answer is the single line NotLogin and the rest of the status is not looked
// at. Otherwise the super layer and the networks add their lines only when present.
std::string dump_bare_status(const DaemonStatus& st, bool colour) {
    if (!st.login)
        return paint(colour, {"33"}, "NotLogin") + "\n";
    std::string out = paint(colour, {"32"}, "Running") + " " +
                      (st.client ? st.client->id.to_string() : paint(colour, {"93"}, "Unknown")) + "\n";
    if (st.super_layer) {
        std::string word = paint(colour, {"91"}, "off");
        if (st.super_layer->mode == SuperLayerMode::L3Router)
            word = paint(colour, {"92"}, "l3-router");
        else if (st.super_layer->mode == SuperLayerMode::Nat)
            word = paint(colour, {"92"}, "nat");
        out += "Super Layer: " + word + "\n";
        for (const auto& route : st.super_layer->routes)
            out += "- " + escape_control(route) + "\n";
    }
    if (!st.networks.empty()) {
        out += "Connected to: \n";
        for (const auto& n : st.networks)
            out += "  " + paint(colour, {"96"}, n.id.to_string()) + " " +
                   paint(colour, {"95"}, joined_addresses(n.address)) + "\n";
    }
    return out;
}

std::string dump_orb_status(const std::vector<OrbGroupStatus>& groups, bool colour) {
    // Sorting pointers leaves the caller's vector in its order and copies no group; the stable
    // sort keeps groups with equal ids in the order they came.
    std::vector<const OrbGroupStatus*> sorted;
    for (const auto& g : groups)
        sorted.push_back(&g);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
    std::string out;
    for (const auto* g : sorted) {
        out += paint(colour, {"34", "1", "4"}, std::to_string(g->id)) + ":  latency " + style_lat(g->latency, colour) +
               "\n";
        for (const auto& relay : g->status) {
            out += "  " + paint(colour, {"36", "1"}, std::to_string(relay.id));
            if (relay.connected)
                out += ":  latency " + style_lat(relay.latency, colour) + "\n";
            else
                out += ": " + paint(colour, {"31"}, "failed") + "\n";
        }
    }
    return out;
}

std::string dump_p2p_status(const DaemonStatus&, const std::map<DeviceID, P2PInfo>& peers, bool detail, bool colour) {
    // The map is ordered by the ids' bytes, which is the order of their hex text.
    std::string out;
    for (const auto& [id, info] : peers) {
        std::string word;
        switch (info.state) {
            case 1:
                word = paint(colour, {"91"}, "Failed");
                break;
            case 2:
                word = paint(colour, {"92"}, "Connected");
                break;
            case 3:
                word = paint(colour, {"93", "5"}, "Run");
                break;
            default:
                word = "Unknown";
                break;
        }
        // Padded so that what follows the state lines up: Run, painted with two codes, still
        // counts as 3 columns and gets 9 spaces.
        out += paint(colour, {"94"}, id.to_string()) + ": " + pad_visible(word, kStateColumns);
        // A latency is shown for state 2 alone, while the endpoint below is shown in whatever
        // state has one.
        if (info.state == 2)
            out += "latency " + style_lat(info.latency, colour) + " ";
        if (info.endpoint)
            out += "via " + paint(colour, {"96"}, info.endpoint->to_string());
        out += "\n";
        if (!detail)
            continue;
        for (const auto& c : info.candidates) {
            out += "    " + c.address.to_string() + "  " + (c.connected ? "true" : "false");
            if (c.connected)
                out += "  latency " + style_lat(c.latency, colour);
            out += "\n";
        }
    }
    return out;
}

std::string dump_network_status(const DaemonStatus& status, const std::vector<OrbGroupStatus>& groups,
                                const std::map<DeviceID, P2PInfo>& peers, bool colour) {
    // Returns a padded cell whether or not the group is found, so a missing group does not shift
    // the line.
    auto group_latency = [&](std::uint32_t id) {
        for (const auto& g : groups) {
            if (g.id == id)
                return style_lat(g.latency, colour);
        }
        return unknown_latency();
    };
    std::string out;
    for (const auto& network : status.networks) {
        out += paint(colour, {"96"}, network.id.to_string()) + " " +
               paint(colour, {"95"}, joined_addresses(network.address)) + "\n";
        for (const auto& [peer, path] : network.paths) {
            out += "    " + peer.to_string() + "  " + pad_visible(path_kind(path.meta, colour), kPathColumns);
            switch (path.meta.kind) {
                case PathMeta::Kind::Orb:
                case PathMeta::Kind::MultiOrb:
                    // For MultiOrb this is the latency of the first group only, although path_kind
                    // shows both numbers.
                    out += "  latency " + group_latency(path.meta.first);
                    break;
                case PathMeta::Kind::Direct: {
                    // The latency of a direct path is in the peer status, which comes from a
                    // separate call, so the peer may be missing there.
                    const auto it = peers.find(peer);
                    out += "  latency " +
                           (it == peers.end() ? unknown_latency() : style_lat(it->second.latency, colour)) + " ";
                    if (path.endpoint)
                        out += "via " + paint(colour, {"97"}, path.endpoint->to_string());
                    break;
                }
                case PathMeta::Kind::Auto:
                    break;
            }
            out += "\n";
        }
    }
    return out;
}

// A daemon that is not listening is a normal answer here, printed as Stopped; other errors go to
// the caller.
Result<> show_status(TarnwickClient& client) {
    const bool colour = stdout_colours();
    auto st = client.get_status();
    if (!st) {
        if (st.error().kind() == Error::Kind::NotListening)
            return print(paint(colour, {"31"}, "Stopped") + "\n");
        return std::unexpected(std::move(st.error()));
    }
    return print(dump_bare_status(*st, colour));
}

Result<> dump_status(TarnwickClient& client, const StatusCommand& command) {
    const bool colour = stdout_colours();
    auto st = client.get_status();
    // Unlike in show_status, a daemon that is not listening is an error here, whichever form was
    // asked for, because the status is fetched before the command is examined.
    if (!st)
        return std::unexpected(std::move(st.error()));
    if (std::holds_alternative<status_command::Orb>(command)) {
        auto groups = client.get_orb_status();
        if (!groups)
            return std::unexpected(std::move(groups.error()));
        return print(dump_orb_status(*groups, colour));
    }
    if (const auto* p2p = std::get_if<status_command::P2P>(&command)) {
        auto peers = client.get_p2p_status();
        if (!peers)
            return std::unexpected(std::move(peers.error()));
        return print(dump_p2p_status(*st, *peers, p2p->detail, colour));
    }
    // Neither Orb nor P2P was asked for. The network view needs relay groups and peers together,
    // and an error in either call ends the command before anything is printed.
    auto groups = client.get_orb_status();
    if (!groups)
        return std::unexpected(std::move(groups.error()));
    auto peers = client.get_p2p_status();
    if (!peers)
        return std::unexpected(std::move(peers.error()));
    return print(dump_network_status(*st, *groups, *peers, colour));
}

}  // namespace tarnwick_cli
