// overlay-node: one overlay device per process, for end-to-end tests, the demo
// and throughput measurements. It runs the real core (UDP transport, receive
// pipeline, peer synchronisation, ACL watcher) with the in-memory control plane
// fed from a JSON file, direct paths given by hand, and the host side's packet
// pipeline (tarnwick_desktop::network::linux) fed from standard input, from the
// flood generator, or from the network's TAP device (TAP mode).
//
//   overlay-node --identity FILE --print-id
//       prints {"id","public_key","encryption_key"} (keys in base64) and exits;
//       the identity file is created when absent.
//   overlay-node --identity FILE --listen ADDR:PORT --config FILE
//       sends one Ethernet frame per line of hex on standard input (sorted as
//       the TAP reader sorts them: unicast to an unknown MAC is dropped); prints one
//       line per received frame on standard output: "<source id> <hex>"; ends
//       at the end of standard input (status 0) or after --max-seconds (status 3).
//   ... --flood N [--frame-size S] [--flood-batch B]
//       sends N frames of S bytes to the peers (batches of B, round robin) as
//       fast as the send path allows, then prints a JSON report.
//   ... --sink [--expect N]
//       counts received frames instead of printing them; ends after N frames,
//       after --idle-ms without a frame once frames flowed, or --max-seconds;
//       prints {"frames","bytes","seconds","gbits","pps"}.
//   ... --tap-address ADDR/LEN
//       TAP mode: the host's application object (tarnwick_desktop::app::App, as
//       the daemon runs it) brings the network up on its TAP device with that
//       overlay address; serves until SIGTERM, the end of standard input or
//       --max-seconds (tap_mode.hpp).
//   overlay-node --plain-udp-to ADDR:PORT --flood N [--frame-size S]
//   overlay-node --plain-udp-sink --listen ADDR:PORT [--expect N]
//       the comparison: plain UDP datagrams of the same wire size as a data
//       packet, one sendto per datagram, counted the same way.
//
// Configuration file:
//   {"network": "0a0b0c0d",
//    "peers": [{"public_key": "<base64>", "encryption_key": "<base64>",
//               "endpoint": "198.18.0.2:41641"}],   (and "candidates", see p2p.hpp)
//    "acl": [{"source": "*", "destination": "*", "protocol": 6,
//             "destination_ports": [{"start": 80, "end": 80}], "action": "Allow"}],
//    "routes": [{"destination": "198.19.5.0/24", "next_hop": "10.77.0.2"}]}
// "routes" (IPv4) are the network's configured routes; in TAP mode the route
// follower puts them in the overlay routing table.
// Without "acl" the node admits everything (one allow-all rule); an empty list
// admits nothing the filter checks, as for a configured network. A peer's
// "endpoint" is a fixed direct link and may be left out; relays, the peers'
// relay status, overrides and the "paths" command: relays.hpp.
// Log lines go to standard error; "overlay node ready" means the peers are in
// the tables and frames may flow.

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include <boost/asio/ip/address.hpp>

#include "udp_offload.hpp"
#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "p2p.hpp"
#include "output.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/acl.hpp"
#include "tarnwick_core/config/network.hpp"
#include "tarnwick_core/listener.hpp"
#include "tarnwick_core/network.hpp"
#include "tarnwick_core/tarnwick.hpp"
#include "tarnwick_core/transport/udp.hpp"
#include "tarnwick_identity/base64.hpp"
#include "tarnwick_identity/hex.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_identity/utils.hpp"
#include "tarnwick_protocol/buff.hpp"
#include "tarnwick_protocol/net_id.hpp"
#include "tarnwick_testing/core_access.hpp"
#include "tarnwick_testing/frames.hpp"
#include "tarnwick_testing/providers.hpp"
#include "relays.hpp"
#include "endpoint.hpp"
#include "tarnwick_desktop/app.hpp"
#include "tarnwick_desktop/network/linux.hpp"
#include "tap_mode.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick_core::SocketAddr;
using tarnwick_core::UdpTransport;
namespace access = tarnwick_testing::core_access;
using tarnwick_identity::id::DeviceID;
using tarnwick_protocol::Buff;
using tarnwick_protocol::NetId;
using Bytes = std::vector<std::uint8_t>;
namespace netcfg = tarnwick_core::config::network;
using overlay_node::parse_endpoint;

// Bytes a data packet adds to a frame: 35-byte prefix and the 16-byte tag.
constexpr std::size_t kDataOverhead = 35 + 16;
constexpr int kUsageError = 2;

// --- small codecs ------------------------------------------------------------------

std::optional<Bytes> unhex(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    Bytes out(text.size() / 2);
    if (!tarnwick_identity::hex::decode_exact(text, out))
        return std::nullopt;
    return out;
}

// --- configuration ---------------------------------------------------------------------

struct PeerEntry {
    netcfg::PeerInfo info;
    DeviceID id;                         // computed from the signing key, as the core files it
    std::optional<SocketAddr> endpoint;  // a fixed direct link (relays.hpp)
};

struct NodeConfig {
    NetId network;
    std::vector<PeerEntry> peers;
    std::vector<netcfg::AclEntry> acl;
    netcfg::RouteTable routes;
};

netcfg::AclEntry allow_all() {
    netcfg::AclEntry e;
    e.source = "*";
    e.destination = "*";
    e.action = netcfg::AclAction::Allow;
    return e;
}

std::expected<NodeConfig, std::string> read_config(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in)
        return std::unexpected("cannot open " + path.string());
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
        NodeConfig cfg;
        auto net = NetId::parse(j.at("network").get<std::string>());
        if (!net)
            return std::unexpected("network: " + net.error());
        cfg.network = *net;
        for (const auto& p : j.at("peers")) {
            auto sign = tarnwick_identity::base64::decode(p.at("public_key").get<std::string>());
            auto derive = tarnwick_identity::base64::decode(p.at("encryption_key").get<std::string>());
            if (!sign || !derive)
                return std::unexpected("peer keys must be canonical base64");
            auto pub = tarnwick_identity::PublicIdentity::create(*sign, *derive);
            if (!pub)
                return std::unexpected("peer keys do not form a public identity");
            std::optional<SocketAddr> endpoint;
            if (p.contains("endpoint")) {
                endpoint = parse_endpoint(p.at("endpoint").get<std::string>());
                if (!endpoint)
                    return std::unexpected("peer endpoint must be ADDR:PORT");
            }
            PeerEntry entry{{}, pub->id(), endpoint};
            entry.info.id = pub->id();
            entry.info.public_key = *sign;
            entry.info.encryption_key = *derive;
            auto candidates = overlay_node::peer_candidates(p);
            if (!candidates)
                return std::unexpected(candidates.error());
            entry.info.candidates = std::move(*candidates);
            cfg.peers.push_back(std::move(entry));
        }
        if (!j.contains("acl")) {
            cfg.acl.push_back(allow_all());
        } else {
            for (const auto& a : j.at("acl")) {
                netcfg::AclEntry e;
                e.source = a.value("source", "*");
                e.destination = a.value("destination", "*");
                e.protocol = a.value("protocol", 0u);
                for (const auto& r : a.value("destination_ports", nlohmann::json::array())) {
                    e.destination_ports.push_back(
                        netcfg::PortRange{r.at("start").get<std::uint16_t>(), r.at("end").get<std::uint16_t>()});
                }
                const std::string action = a.value("action", "Allow");
                if (action != "Allow" && action != "Deny")
                    return std::unexpected("acl action must be Allow or Deny");
                e.action = action == "Allow" ? netcfg::AclAction::Allow : netcfg::AclAction::Deny;
                cfg.acl.push_back(std::move(e));
            }
        }
        for (const auto& r : j.value("routes", nlohmann::json::array())) {
            auto destination = overlay_node::parse_tap_address(r.at("destination").get<std::string>());
            boost::system::error_code ec;
            const auto next_hop = boost::asio::ip::make_address(r.at("next_hop").get<std::string>(), ec);
            if (!destination || ec)
                return std::unexpected("a route is {\"destination\": \"ADDR/LEN\", \"next_hop\": \"ADDR\"}");
            cfg.routes.ipv4.push_back(netcfg::RouteEntry{cfg.routes.ipv4.size() + 1, *destination, next_hop});
        }
        return cfg;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string("config: ") + e.what());
    }
}

// --- received frames -----------------------------------------------------------------

// Writes "<source id> <hex>" per frame to standard output, flushed per call.
class PrintListener final : public tarnwick_core::tarnwick::DataListener {
public:
    runtime::Task<std::expected<void, tarnwick_core::error::Error>> on_data(DeviceID peer,
                                                                            std::vector<Buff> frames) override {
        std::string out;
        const std::string id = peer.to_string();
        for (const Buff& f : frames) {
            out += id;
            out += ' ';
            out += tarnwick_identity::hex::encode(f.bytes());
            out += '\n';
        }
        {
            std::lock_guard lock(mutex_);
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        }
        co_return std::expected<void, tarnwick_core::error::Error>{};
    }

private:
    std::mutex mutex_;
};

// Counts frames and bytes, with the times of the first and the last frame.
struct Counter {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::int64_t> first_ns{0};
    std::atomic<std::int64_t> last_ns{0};

    void add(std::uint64_t n, std::uint64_t b) {
        const std::int64_t now = Clock::now().time_since_epoch().count();
        std::int64_t zero = 0;
        first_ns.compare_exchange_strong(zero, now);
        last_ns.store(now);
        bytes.fetch_add(b);
        frames.fetch_add(n);
    }

    nlohmann::ordered_json report() const {
        const double seconds = static_cast<double>(last_ns.load() - first_ns.load()) / 1e9;
        const auto f = frames.load();
        const auto b = bytes.load();
        nlohmann::ordered_json j;
        j["frames"] = f;
        j["bytes"] = b;
        j["seconds"] = seconds;
        j["gbits"] = seconds > 0 ? static_cast<double>(b) * 8 / seconds / 1e9 : 0.0;
        j["pps"] = seconds > 0 ? static_cast<double>(f) / seconds : 0.0;
        return j;
    }
};

class CountListener final : public tarnwick_core::tarnwick::DataListener {
public:
    explicit CountListener(std::shared_ptr<Counter> counter) : counter_(std::move(counter)) {}
    runtime::Task<std::expected<void, tarnwick_core::error::Error>> on_data(DeviceID,
                                                                            std::vector<Buff> frames) override {
        std::uint64_t bytes = 0;
        for (const Buff& f : frames)
            bytes += f.len();
        counter_->add(frames.size(), bytes);
        co_return std::expected<void, tarnwick_core::error::Error>{};
    }

private:
    std::shared_ptr<Counter> counter_;
};

// Waits until `expect` frames were counted, until `idle` passed without a frame
// once frames flowed, or until `deadline`.
void wait_counted(const Counter& counter, std::uint64_t expect, std::chrono::milliseconds idle,
                  Clock::time_point deadline) {
    std::uint64_t seen = 0;
    auto last_change = Clock::now();
    while (Clock::now() < deadline) {
        const std::uint64_t now_frames = counter.frames.load();
        if (expect && now_frames >= expect)
            return;
        if (now_frames != seen) {
            seen = now_frames;
            last_change = Clock::now();
        } else if (seen > 0 && Clock::now() - last_change > idle) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Clock::time_point deadline_in(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void print_json(const nlohmann::ordered_json& j) {
    overlay_node::print_line(j.dump());
}

// --- plain UDP comparison -------------------------------------------------------------

struct Options {
    std::string identity;
    bool print_id = false;
    std::string listen;
    std::string config;
    std::uint64_t flood = 0;
    std::size_t frame_size = 1400;
    std::size_t flood_batch = 1;
    bool sink = false;
    std::uint64_t expect = 0;
    unsigned idle_ms = 2000;
    double max_seconds = 60;
    std::size_t runtime_threads = 0;  // 0: one per CPU
    bool receive_on_pool = false;     // the socket and receive loop on the pool, not the lane
    std::string plain_udp_to;
    bool plain_udp_sink = false;
    overlay_node::P2POptions p2p;
    std::string tap_address;
};

int plain_udp_send(const Options& o) {
    auto dst = parse_endpoint(o.plain_udp_to);
    if (!dst || !dst->address().is_v4()) {
        std::cerr << "--plain-udp-to must be IPv4 ADDR:PORT\n";
        return kUsageError;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 1;
    const Bytes datagram(o.frame_size + kDataOverhead, 0x5a);
    const Clock::time_point deadline = deadline_in(o.max_seconds);
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    for (; sent < o.flood; ++sent) {
        // One system call per datagram, waiting while the socket buffer is full.
        if (::sendto(fd, datagram.data(), datagram.size(), 0, dst->data(), dst->size()) < 0 && errno != ENOBUFS)
            break;
        if ((sent & 1023) == 0 && Clock::now() > deadline)
            break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    nlohmann::ordered_json j;
    j["sent_frames"] = sent;
    j["seconds"] = seconds;
    j["gbits"] = seconds > 0 ? static_cast<double>(sent * o.frame_size) * 8 / seconds / 1e9 : 0.0;
    j["pps"] = seconds > 0 ? static_cast<double>(sent) / seconds : 0.0;
    print_json(j);
    return 0;
}

int plain_udp_sink(const Options& o, const SocketAddr& listen) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ::bind(fd, listen.data(), listen.size()) != 0) {
        std::cerr << "cannot bind " << o.listen << "\n";
        return 1;
    }
    tarnwick_core::UdpTransport::configure_io(fd);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    logger::info("overlay node ready", logger::field("mode", "plain-udp-sink"));
    Counter counter;
    constexpr std::size_t kBatch = 32;
    std::vector<Bytes> buffers(kBatch, Bytes(2048));
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {buffers[i].data(), buffers[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const Clock::time_point deadline = deadline_in(o.max_seconds);
    auto last = Clock::now();
    while (Clock::now() < deadline) {
        const int n = ::recvmmsg(fd, msgs.data(), kBatch, 0, nullptr);
        if (n > 0) {
            std::uint64_t bytes = 0;
            // Counted as the frames they stand for, like the overlay sink.
            for (int i = 0; i < n; ++i)
                bytes += msgs[i].msg_len > kDataOverhead ? msgs[i].msg_len - kDataOverhead : 0;
            counter.add(static_cast<std::uint64_t>(n), bytes);
            last = Clock::now();
            if (o.expect && counter.frames.load() >= o.expect)
                break;
        } else if (counter.frames.load() > 0 && Clock::now() - last > std::chrono::milliseconds(o.idle_ms)) {
            break;
        }
    }
    ::close(fd);
    print_json(counter.report());
    return 0;
}

// --- the overlay device -------------------------------------------------------------

std::vector<Buff> flood_batch(const Bytes& frame, std::size_t count) {
    std::vector<Buff> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(Buff::copy_from_slice_with_headroom(frame));
    return out;
}

int run_device(const Options& o, tarnwick_identity::Identity identity, const SocketAddr& listen) {
    auto cfg = read_config(o.config);
    if (!cfg) {
        std::cerr << "read config error: " << cfg.error() << "\n";
        return 1;
    }
    auto relays = overlay_node::read_relay_settings(o.config);
    if (!relays) {
        std::cerr << "read config error: " << relays.error() << "\n";
        return 1;
    }
    const Clock::time_point deadline = deadline_in(o.max_seconds);

    std::optional<tarnwick_core::config::IpNetwork> tap_address;
    if (!o.tap_address.empty()) {
        tap_address = overlay_node::parse_tap_address(o.tap_address);
        if (!tap_address) {
            std::cerr << "--tap-address must be IPv4 ADDR/LEN\n";
            return kUsageError;
        }
    }

    runtime::Runtime rt(o.runtime_threads);
    const runtime::Executor receive_executor = o.receive_on_pool ? rt.executor() : rt.lane_executor();
    auto configr = std::make_shared<tarnwick_testing::FakeConfigr>();
    const std::string own_id = identity.id().to_string();
    auto shared_identity = std::move(identity).share();
    tarnwick_core::tarnwick::CoreOptions core_options;
    std::unordered_map<DeviceID, SocketAddr> links;
    for (const auto& p : cfg->peers)
        if (p.endpoint)
            links.emplace(p.id, *p.endpoint);
    // Fixed direct links stand in for the agents; otherwise the real P2P manager runs.
    if (!links.empty()) {
        core_options.p2p_manager = overlay_node::fixed_links(std::move(links));
    } else if (auto p2p = overlay_node::p2p_settings(o.p2p); p2p) {
        core_options.p2p = std::move(*p2p);
    } else {
        std::cerr << p2p.error() << "\n";
        return kUsageError;
    }
    // TAP mode runs the application object that the daemon runs: it binds the
    // socket (on 0.0.0.0 and the --listen port), builds the core and brings the
    // network up on its TAP device. The other modes build the core by hand.
    std::shared_ptr<tarnwick_desktop::app::App> app;
    std::shared_ptr<tarnwick_desktop::network::DesktopNetwork> desktop;
    std::optional<tarnwick_core::tarnwick::Tarnwick> core_holder;
    runtime::ScopedTask receiving;
    runtime::ScopedTask route_follower;
    std::optional<tarnwick_core::network::Network> joined;
    if (tap_address) {
        tarnwick_desktop::app::Options app_options;
        app_options.build_pause = runtime::Duration::zero();
        app_options.port = listen.port();
        app_options.transport = overlay_node::udp_offload_options();
        app_options.receive_executor = receive_executor;
        app_options.core_options = [&rt, &shared_identity, &relays, &core_options](
                                       const std::shared_ptr<tarnwick_core::transport::DatagramSocket>& socket) {
            tarnwick_core::tarnwick::CoreOptions options = std::move(core_options);
            options.topology.orb = overlay_node::make_relay(rt.executor(), shared_identity, socket, *relays);
            return options;
        };
        auto made = rt.block_on(
            tarnwick_desktop::app::App::with_config(rt.executor(), shared_identity, configr, std::move(app_options)));
        if (!made) {
            std::cerr << made.error().to_string() << "\n";
            return 1;
        }
        app = *made;
        auto up = rt.block_on(app->create_network(cfg->network, {*tap_address}));
        if (!up) {
            std::cerr << up.error().to_string() << "\n";
            app->stop();
            return 1;
        }
        desktop = *up;
        joined = desktop->network();
        // As the daemon does after a connect.
        route_follower = crash_report::spawn_with_hub(desktop->network().executor(), desktop->route_task());
    } else {
        auto transport = UdpTransport::create(receive_executor, listen, overlay_node::udp_offload_options());
        if (!transport) {
            std::cerr << "bind " << o.listen << ": " << transport.error().message() << "\n";
            return 1;
        }
        auto socket = tarnwick_core::transport::share(*transport);
        core_options.topology.orb = overlay_node::make_relay(rt.executor(), shared_identity, socket, *relays);
        auto [made, receive_loop] = tarnwick_core::tarnwick::Tarnwick::auto_(rt.executor(), shared_identity, socket,
                                                                             configr, std::move(core_options));
        core_holder.emplace(std::move(made));
        receiving = runtime::spawn(receive_executor, std::move(receive_loop));
        auto connected = core_holder->connect(cfg->network);
        if (!connected) {
            std::cerr << "connect: " << connected.error().to_string() << "\n";
            return 1;
        }
        joined = *connected;
    }
    const tarnwick_core::tarnwick::Tarnwick& core = app ? app->core() : *core_holder;
    const auto net = *joined;

    auto counter = std::make_shared<Counter>();
    if (desktop) {
        // TAP mode: the network's listener writes to its device.
    } else if (o.sink)
        net.subscribe(std::make_shared<CountListener>(counter));
    else
        net.subscribe(std::make_shared<PrintListener>());

    // The control plane's view of the network: peer synchronisation fills the
    // peer tables and the ACL watcher installs the rules from it.
    netcfg::NetworkConfig network;
    network.id = cfg->network;
    for (const auto& p : cfg->peers)
        network.peers.push_back(p.info);
    network.acl = cfg->acl;
    network.routes = cfg->routes;
    configr->set_config(network);

    std::vector<DeviceID> peer_ids;
    for (const auto& p : cfg->peers)
        peer_ids.push_back(p.id);
    overlay_node::start_relays(core, net, *relays, peer_ids);

    const auto wanted_rules = tarnwick_core::acl::Filters::try_from(cfg->acl);
    if (!wanted_rules) {
        std::cerr << "acl: " << tarnwick_core::acl::to_string(wanted_rules.error()) << "\n";
        return 1;
    }
    const auto settle_until = std::min(deadline, Clock::now() + std::chrono::seconds(10));
    for (;;) {
        const auto members = net.members();
        const auto paths = net.paths();
        // Peers with a fixed direct link also need their first path.
        const bool peers_in = std::all_of(cfg->peers.begin(), cfg->peers.end(), [&](const PeerEntry& p) {
            return members->contains(p.id) && (!p.endpoint || (paths.contains(p.id) && paths.at(p.id).endpoint));
        });
        if (peers_in && *access::acl(net).rules() == *wanted_rules)
            break;
        if (Clock::now() > settle_until) {
            std::cerr << "the configuration did not reach the peer table and the filter\n";
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    logger::info("overlay node ready", logger::field("id", own_id), logger::field("port", listen.port()));
    runtime::ScopedTask p2p_status = overlay_node::start_p2p_status(o.p2p, core.topology());

    int status = 0;
    if (desktop) {
        status = overlay_node::run_tap_mode(rt, *app, desktop, deadline);
    } else {
        using tarnwick_desktop::network::linux::Pipeline;
        const auto threads = tarnwick_desktop::network::linux::threads_from_env();
        const auto started = threads ? Pipeline::start(net, *threads)
                                     : std::expected<Pipeline, tarnwick_desktop::network::linux::SpawnError>(
                                           std::unexpected(threads.error()));
        if (!started) {
            std::cerr << started.error().to_string() << "\n";
            return 1;
        }
        const Pipeline& pipeline = *started;
        if (o.flood > 0) {
            if (cfg->peers.empty() || o.frame_size < 64 || o.flood_batch == 0) {
                std::cerr << "--flood needs a peer, --frame-size >= 64 and --flood-batch >= 1\n";
                return kUsageError;
            }
            tarnwick_testing::frames::Ipv4Frame ip;
            ip.src = {198, 19, 0, 1};
            ip.dst = {198, 19, 0, 2};
            const Bytes payload(o.frame_size - 42, 0x5a);
            const Bytes frame = tarnwick_testing::frames::udp(ip, 40000, 5001, payload);
            const auto start = Clock::now();
            std::uint64_t submitted = 0;
            std::size_t next_peer = 0;
            while (submitted < o.flood && Clock::now() < deadline) {
                const std::size_t n = std::min<std::uint64_t>(o.flood_batch, o.flood - submitted);
                const DeviceID peer = cfg->peers[next_peer++ % cfg->peers.size()].id;
                if (!pipeline.submit_to(peer, flood_batch(frame, n)))
                    break;
                submitted += n;
            }
            const bool finished = pipeline.finish(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - Clock::now(), Clock::duration(std::chrono::seconds(1)))));
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const auto sealed = pipeline.stats().frames_sent.load();
            nlohmann::ordered_json j;
            j["sent_frames"] = sealed;
            j["seconds"] = seconds;
            j["gbits"] = seconds > 0 ? static_cast<double>(sealed * o.frame_size) * 8 / seconds / 1e9 : 0.0;
            j["pps"] = seconds > 0 ? static_cast<double>(sealed) / seconds : 0.0;
            print_json(j);
            if (!finished)
                status = 1;
        } else if (o.sink) {
            wait_counted(*counter, o.expect, std::chrono::milliseconds(o.idle_ms), deadline);
            print_json(counter->report());
        } else {
            // Standard input is read on its own thread so that --max-seconds holds
            // even while no line comes.
            std::atomic<bool> input_done{false};
            std::thread reader([&] {
                std::string line;
                while (std::getline(std::cin, line)) {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (line.empty() || overlay_node::handle_command(line, net) ||
                        overlay_node::handle_p2p_command(line, *configr, core.topology()))
                        continue;
                    auto bytes = unhex(line);
                    if (!bytes) {
                        logger::warn("not a hex frame", logger::field("line", line));
                        continue;
                    }
                    std::vector<Buff> frame;
                    frame.push_back(Buff::copy_from_slice_with_headroom(*bytes));
                    if (!pipeline.submit(std::move(frame)))
                        break;
                }
                input_done.store(true);
            });
            while (!input_done.load() && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!input_done.load()) {
                // Out of time while the reader may still be blocked on input:
                // end the process here rather than tear down under it.
                logger::warn("time limit reached");
                std::fflush(stdout);
                std::_Exit(3);
            }
            reader.join();
            (void)pipeline.finish(std::chrono::seconds(5));
        }
    }
    if (app) {
        app->stop();
        route_follower = runtime::ScopedTask();
    } else {
        net.stop();
        receiving = runtime::ScopedTask();
        core.topology().stop();
    }
    rt.stop();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"overlay-node: one overlay device, for tests and demos"};
    app.add_option("--identity", o.identity, "identity file (created when absent)");
    app.add_flag("--print-id", o.print_id, "print the device id and public keys as JSON, then exit");
    app.add_option("--listen", o.listen, "UDP address to bind, ADDR:PORT");
    app.add_option("--config", o.config, "network configuration (JSON)");
    app.add_option("--flood", o.flood, "send this many frames as fast as possible, then report");
    app.add_option("--frame-size", o.frame_size, "bytes per flood frame (default 1400)");
    app.add_option("--flood-batch", o.flood_batch, "frames per flood batch (default 1)");
    app.add_flag("--sink", o.sink, "count received frames instead of printing them, then report");
    app.add_option("--expect", o.expect, "sinks: stop after this many frames");
    app.add_option("--idle-ms", o.idle_ms, "sinks: stop after this long without a frame (default 2000)");
    app.add_option("--max-seconds", o.max_seconds, "upper bound on the run time (default 60)");
    app.add_option("--runtime-threads", o.runtime_threads, "threads of the async runtime (default: one per CPU)");
    app.add_flag("--receive-on-pool", o.receive_on_pool,
                 "comparison: the socket and the receive loop on the runtime's pool instead of its lane");
    app.add_option("--plain-udp-to", o.plain_udp_to, "comparison: plain UDP datagrams to ADDR:PORT");
    overlay_node::add_udp_offload_option(app);
    app.add_flag("--plain-udp-sink", o.plain_udp_sink, "comparison: count plain UDP datagrams on --listen");
    overlay_node::add_p2p_options(app, o.p2p);
    app.add_option("--tap-address", o.tap_address, "TAP mode: the network's TAP device with this ADDR/LEN");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kUsageError;
    }

    // Every frame lives in its own heap block, allocated on one thread and freed
    // on another; keep freed memory in the process instead of handing it back
    // to the system (and faulting it in again) thousands of times a second.
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ::mallopt(M_TOP_PAD, 64 << 20);

    // Standard output carries frames and reports; the log goes to standard error.
    logger::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});

    if (!o.plain_udp_to.empty())
        return plain_udp_send(o);

    std::optional<SocketAddr> listen;
    if (!o.listen.empty()) {
        listen = parse_endpoint(o.listen);
        if (!listen) {
            std::cerr << "--listen must be ADDR:PORT\n";
            return kUsageError;
        }
    }
    if (o.plain_udp_sink) {
        if (!listen) {
            std::cerr << "--plain-udp-sink needs --listen\n";
            return kUsageError;
        }
        return plain_udp_sink(o, *listen);
    }

    if (o.identity.empty()) {
        std::cerr << "--identity is required\n";
        return kUsageError;
    }
    tarnwick_identity::LoadConfig load;
    load.fallback = o.identity;
    auto identity = tarnwick_identity::utils::load(load);
    if (!identity) {
        std::cerr << "identity: " << identity.error().to_string() << "\n";
        return 1;
    }
    if (o.print_id) {
        auto pub = identity->public_identity();
        if (!pub)
            return 1;
        nlohmann::ordered_json j;
        j["id"] = identity->id().to_string();
        j["public_key"] = tarnwick_identity::base64::encode(pub->sign_raw());
        j["encryption_key"] = tarnwick_identity::base64::encode(pub->derive_raw());
        print_json(j);
        return 0;
    }
    if (!listen || o.config.empty()) {
        std::cerr << "--listen and --config are required\n";
        return kUsageError;
    }
    return run_device(o, std::move(*identity), *listen);
}
