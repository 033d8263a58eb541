// A logged-in Daemon in a private network namespace, against the stand-in
// control server over TLS with a test authority, with directories of its own.
//
// The whole test process enters a fresh network namespace in SetUp, before it
// starts any thread (CTest runs each case as a process of its own), so the
// runtime, gRPC's threads, the TAP devices, netfilter tables, routes and the
// per-namespace sysctl values (ip_forward, rp_filter, tcp_congestion_control)
// all stay there. net.core.default_qdisc is host-wide even in a namespace: the
// host-settings seam records it instead of running sysctl for it.
#pragma once

#include "api/client/network.pb.h"
#include "logger/logger.hpp"
#include "runtime/task.hpp"
#include "tarnwick/daemon.hpp"
#include "tarnwick/daemon/host_settings.hpp"
#include "tarnwick_desktop/router/iptables.hpp"
#include "tarnwick_desktop/router/nft.hpp"
#include "tarnwick_identity/identity.hpp"
#include "tarnwick_testing/control_server.hpp"
#include "tarnwick_testing/eventually.hpp"
#include "tarnwick_testing/netns.hpp"
#include "tarnwick_testing/quiet_core.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::ops_test {

namespace fs = std::filesystem;
namespace router = tarnwick_desktop::router;
using namespace std::chrono_literals;
using tarnwick_testing::Reply;

inline constexpr std::string_view kGetNetwork = "/api.client.network.NetworkApi/GetNetwork";
inline constexpr std::string_view kGetPeers = "/api.client.network.NetworkApi/GetPeers";
inline constexpr std::string_view kSync = "/api.client.network.NetworkApi/Sync";
inline constexpr std::string_view kUpdateCapabilities = "/api.client.client.ClientApi/UpdateCapabilities";

inline NetId net(std::string_view text) {
    return *NetId::parse(text);
}
inline DeviceID device(std::string_view text) {
    return *DeviceID::parse(text);
}

// Runs sysctl for real, except for the host-wide queueing discipline, which
// it records; writes of IPv4 forwarding fail (status 255, the value stays)
// while refuse_ip_forward is set, as where /proc/sys is read-only.
class NamespaceHost final : public daemon::HostSettings {
public:
    std::atomic<bool> refuse_ip_forward{false};
    // How many runs have turned IPv4 forwarding on.
    std::atomic<int> forwarding_turned_on{0};

    std::expected<daemon::SysctlRun, std::error_code> sysctl(const std::vector<std::string>& args) override {
        bool turns_on = false;
        for (const auto& a : args) {
            if (refuse_ip_forward && a.starts_with("net.ipv4.ip_forward="))
                return daemon::SysctlRun{false, 255, ""};
            if (a.starts_with("net.core.default_qdisc")) {
                std::lock_guard lock(mutex_);
                qdisc_.push_back(a);
                return daemon::SysctlRun{};
            }
            turns_on = turns_on || a == "net.ipv4.ip_forward=1";
        }
        auto ran = real_.sysctl(args);
        if (turns_on)
            ++forwarding_turned_on;
        return ran;
    }
    std::vector<std::string> qdisc() const {
        std::lock_guard lock(mutex_);
        return qdisc_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> qdisc_;
    daemon::SysctlProgram real_;
};

// The text a command prints inside the namespace (this process's children
// inherit it); "" when it fails.
inline std::string shell(const std::vector<std::string>& argv) {
    const auto r = tarnwick_testing::run_command(argv);
    return r.status == 0 ? r.output : std::string();
}

inline std::string sysctl_value(const std::string& key) {
    std::string v = shell({"sysctl", "-n", key});
    while (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// nftables, with use_exit_node, setup, enable_forwarding, release or the
// removals failing on demand.
class FlakyNft final : public router::Netfilter {
public:
    std::atomic<bool> fail_exit_node{false};
    std::atomic<bool> fail_setup{false};
    std::atomic<bool> fail_forwarding{false};  // enable_forwarding
    std::atomic<bool> fail_removals{false};    // disable_forwarding, disable_exit_node
    std::atomic<bool> fail_release{false};
    // Run (once, then cleared) before the next disable_forwarding does anything.
    std::function<void()> before_disable_forwarding;
    // Run (once, then cleared) once the next enable_forwarding has done its
    // work, before it returns (a slow nft).
    std::function<void()> after_enable_forwarding;

    std::expected<void, router::NetfilterError> init() override { return nft_.init(); }
    std::expected<void, router::NetfilterError> setup(std::string_view dev) override {
        if (fail_setup)
            return failure();
        return nft_.setup(dev);
    }
    std::expected<void, router::NetfilterError> release(std::string_view dev) override {
        if (fail_release)
            return failure();
        return nft_.release(dev);
    }
    std::expected<void, router::NetfilterError> enable_forwarding() override {
        if (fail_forwarding)
            return failure();
        auto enabled = nft_.enable_forwarding();
        if (auto hook = std::exchange(after_enable_forwarding, nullptr))
            hook();
        return enabled;
    }
    std::expected<void, router::NetfilterError> enable_routing() override { return nft_.enable_routing(); }
    std::expected<void, router::NetfilterError> disable_forwarding() override {
        if (auto hook = std::exchange(before_disable_forwarding, nullptr))
            hook();
        if (fail_removals)
            return failure();
        return nft_.disable_forwarding();
    }
    std::expected<void, router::NetfilterError> use_exit_node(std::string_view dev) override {
        if (fail_exit_node)
            return failure();
        return nft_.use_exit_node(dev);
    }
    std::expected<void, router::NetfilterError> disable_exit_node() override {
        if (fail_removals)
            return failure();
        return nft_.disable_exit_node();
    }
    std::expected<void, router::NetfilterError> remove_all() override { return nft_.remove_all(); }
    std::expected<void, router::NetfilterError> enable_port_forwarding() override {
        return nft_.enable_port_forwarding();
    }
    std::expected<void, router::NetfilterError> set_port_forwarding(router::Protocol p, std::uint16_t port,
                                                                    std::span<const router::SocketAddr> t) override {
        return nft_.set_port_forwarding(p, port, t);
    }
    std::expected<std::vector<std::uint16_t>, router::NetfilterError> list_port_forwarding(
        router::Protocol p) override {
        return nft_.list_port_forwarding(p);
    }
    std::expected<void, router::NetfilterError> remove_port_forwarding(router::Protocol p,
                                                                       std::uint16_t port) override {
        return nft_.remove_port_forwarding(p, port);
    }

private:
    static std::unexpected<router::NetfilterError> failure() {
        return std::unexpected(router::NetfilterError::Nft(
            {router::nft::Error::Kind::Unsuccessful, std::string(router::nft::kApplyingRuleset)}));
    }
    router::Nft nft_;
};

class OpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for a private network namespace";
        auto entered = tarnwick_testing::enter_private_netns();
        ASSERT_TRUE(entered.has_value()) << entered.error();

        char tmpl[] = "/tmp/tarnwick-ops-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        auto server = tarnwick_testing::ControlServer::start_trusted(root_ / "pki");
        ASSERT_TRUE(server.has_value()) << server.error();
        server_ = std::move(*server);
        // The configuration long poll waits; nothing in these tests changes a
        // network's configuration behind the daemon's back.
        server_->set_default(std::string(kSync), Reply::held());

        dirs_ = dir::Dir(root_ / "data", root_ / "log", root_ / "cache");
        fs::create_directories(dirs_.data_dir());
        rt_ = std::make_unique<runtime::Runtime>(2);
        host_ = std::make_shared<NamespaceHost>();
        auto made = Daemon::new_(dirs_, options());
        ASSERT_TRUE(made.has_value()) << made.error().to_string();
        daemon_ = std::move(*made);
    }

    void TearDown() override {
        if (daemon_ && rt_)
            (void)rt_->block_on(daemon_->logout());
        daemon_.reset();
        // The server goes first: its end finishes the client's held long poll
        // while the runtime that call reports to still exists.
        if (server_)
            server_->stop();
        rt_.reset();
        server_.reset();
        if (!root_.empty())
            fs::remove_all(root_);
    }

    DaemonOptions options() {
        DaemonOptions o;
        o.host_settings = host_;
        // The bring-up's pause is the App's; the pause test sets its own.
        o.app.build_pause = 0s;
        // Nothing may leave the namespace anyway; this keeps the core from trying.
        o.app.core_options = [](const auto&) {
            return tarnwick_testing::quiet_core();
        };
        if (!sysctl_program_.empty())
            o.sysctl = sysctl_program_.string();
        return o;
    }

    // A sysctl in place of the real one for what runs it by path (the
    // reverse-path filter): every write of `setting_suffix` fails with
    // status 255 while the returned file exists. Set before the daemon is made.
    fs::path refusing_sysctl(const std::string& setting_suffix) {
        sysctl_program_ = root_ / "sysctl";
        const fs::path flag = root_ / "refuse-sysctl";
        std::ofstream(sysctl_program_) << "#!/bin/sh\nif [ -e '" << flag.string()
                                       << "' ]; then for a in \"$@\"; do case \"$a\" in *" << setting_suffix
                                       << ") exit 255;; esac; done; fi\nexec /usr/sbin/sysctl \"$@\"\n";
        fs::permissions(sysctl_program_, fs::perms::owner_all);
        return flag;
    }

    // Replaces the daemon SetUp made with one over `o` (before any login).
    void remake(DaemonOptions o) {
        auto made = Daemon::new_(dirs_, std::move(o));
        ASSERT_TRUE(made.has_value()) << made.error().to_string();
        daemon_ = std::move(*made);
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

    // Puts a daemon over nftables that fails on demand in place of the one
    // SetUp made (before any login).
    FlakyNft* use_flaky_nft(std::optional<DaemonOptions> opts = std::nullopt) {
        auto nft = std::make_unique<FlakyNft>();
        EXPECT_TRUE(nft->init().has_value());
        FlakyNft* raw = nft.get();
        daemon_ = Daemon::with_netfilter(dirs_, std::move(nft), opts ? std::move(*opts) : options());
        return raw;
    }

    // Logs in with a saved device token: nothing is asked of the server.
    void login() {
        auto identity = std::move(*tarnwick_identity::Identity::generate()).share();
        auto in = rt_->block_on(daemon_->login_with_identity(
            identity, daemon::Token{daemon::Token::Device{7, "device-token-ops"}}, url(), false));
        ASSERT_TRUE(in.has_value()) << in.error().to_string();
    }

    // login(), then an exit-node offer, its masquerade rule in place.
    void login_offering_exit_node() {
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_TRUE(run(daemon_->set_capabilities(true, std::nullopt)).has_value());
        ASSERT_TRUE(masquerading());
    }

    // The next GetNetwork answers with this network and these addresses.
    void serve_network(NetId id, std::vector<std::string> addresses) {
        api::client::network::Network n;
        n.set_id(std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
        for (auto& a : addresses)
            n.add_address(a);
        server_->script(std::string(kGetNetwork), Reply::of(n));
    }

    // A configuration long poll's answer that gives network `id` one peer,
    // `peer` at overlay address `address` (peers reach a daemon only so).
    static api::client::network::SyncReply sync_with_peer(NetId id, const tarnwick_identity::PublicIdentity& peer,
                                                         const std::string& address) {
        api::client::network::SyncReply reply;
        auto* change = reply.add_config();
        change->set_network_id(std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
        auto* p = change->mutable_peers()->add_peers();
        p->set_id(std::string(reinterpret_cast<const char*>(peer.id().bytes.data()), peer.id().bytes.size()));
        p->set_public_key(std::string(peer.sign_raw().begin(), peer.sign_raw().end()));
        p->set_encryption_key(std::string(peer.derive_raw().begin(), peer.derive_raw().end()));
        p->add_address(address);
        return reply;
    }

    // The next GetPeers answers with these peers (id, addresses).
    void serve_peers(std::vector<std::pair<DeviceID, std::vector<std::string>>> peers) {
        api::client::network::NetworkPeers reply;
        for (auto& [id, addresses] : peers) {
            auto* p = reply.add_peers();
            p->set_id(std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
            // Keys of the right length, or the client leaves the peer out.
            p->set_public_key(std::string(32, '\x01'));
            p->set_encryption_key(std::string(32, '\x02'));
            for (auto& a : addresses)
                p->add_address(a);
        }
        server_->script(std::string(kGetPeers), Reply::of(reply));
    }

    Result<void> connect(NetId id, std::vector<std::string> addresses) {
        serve_network(id, std::move(addresses));
        return rt_->block_on(daemon_->connect(id));
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return rt_->block_on(std::move(task));
    }

    std::optional<daemon::Settings> saved_settings() const {
        auto parsed = daemon::Settings::parse(slurp(dirs_.data_dir() / "settings.json"));
        if (!parsed)
            return std::nullopt;
        return *parsed;
    }

    bool link_exists(const std::string& name) const {
        return tarnwick_testing::run_command({"ip", "link", "show", "dev", name}).status == 0;
    }
    // The IPv4 default route of the overlay table ("" when none).
    std::string overlay_default() const { return shell({"ip", "-4", "route", "show", "table", "95", "default"}); }
    std::string nft_chain(const std::string& chain) const {
        return shell({"nft", "list", "chain", "ip", "tarnwick", chain});
    }
    bool masquerading() const { return nft_chain("postrouting").find("masquerade") != std::string::npos; }

    fs::path root_;
    fs::path sysctl_program_;  // none: the real one
    dir::Dir dirs_;
    std::unique_ptr<tarnwick_testing::ControlServer> server_;
    std::unique_ptr<runtime::Runtime> rt_;
    std::shared_ptr<NamespaceHost> host_;
    std::shared_ptr<Daemon> daemon_;
};

}  // namespace tarnwick::ops_test
