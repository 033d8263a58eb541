// Disconnect, disconnect-all and logout when the state folder cannot be
// written (read-only, or full), and logout when the host's forwarding rules
// cannot be taken away: the answer, the daemon's own view, the files and what
// the next start brings back agree.
#include "ops_fixture.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>

namespace tarnwick::ops_test {
namespace {

enum class Fault : std::uint8_t { ReadOnly, Full };

// The fixture's daemon with the test process in a private mount namespace
// too (entered before any thread starts), so that the state folder can be
// made read-only (bound onto itself and remounted so) or full (a small tmpfs
// over it, filled) without touching the host's mounts.
class StateFolder : public OpsTest {
protected:
    void SetUp() override {
        if (!tarnwick_testing::is_root())
            GTEST_SKIP() << "needs root for private namespaces";
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        OpsTest::SetUp();
    }

    std::string data() const { return dirs_.data_dir().string(); }

    // The folder can no longer be written: read-only, or full with the files
    // it held.
    void spoil(Fault fault) {
        if (fault == Fault::ReadOnly) {
            ASSERT_EQ(::mount(data().c_str(), data().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
            ASSERT_EQ(::mount(nullptr, data().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
            return;
        }
        const fs::path copy = root_ / "data-copy";
        fs::copy(dirs_.data_dir(), copy, fs::copy_options::recursive);
        ASSERT_EQ(::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
        fs::copy(copy, dirs_.data_dir(), fs::copy_options::recursive);
        fs::remove_all(copy);
        std::ofstream filler(dirs_.data_dir() / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 256 && filler.write(block.data(), static_cast<std::streamsize>(block.size())); ++i)
            filler.flush();
    }
    // The folder can be written again and keeps what it holds now.
    void mend(Fault fault) {
        if (fault == Fault::ReadOnly)
            ASSERT_EQ(::mount(nullptr, data().c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0)
                << std::strerror(errno);
        else
            fs::remove(dirs_.data_dir() / "filler");
    }
    // The folder as it was before spoil(), emptied of the login's files.
    void unspoil() {
        ASSERT_EQ(::umount2(data().c_str(), MNT_DETACH), 0) << std::strerror(errno);
        fs::remove(dirs_.data_dir() / "auth.token");
        fs::remove(dirs_.data_dir() / "settings.json");
    }

    // What the next start brings back: the program's orderly stop (which
    // keeps the files), a new daemon over the same folder, and its automatic
    // login and connects when the saved settings say auto connect.
    void restart() {
        ASSERT_TRUE(run(daemon_->stop_for_exit()).has_value());
        remake(options());
        if (daemon::Settings::load(dirs_).auto_connect)
            (void)run(daemon_->auto_start(AutoStart{}));
    }

    // Logged in and connected to `network`, the list saved with auto connect on.
    void connected(NetId network) {
        login();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(run(daemon_->connect(network)).has_value());
        ASSERT_TRUE(run(daemon_->set_auto_connect(true)).has_value());
    }

    // Whether the daemon is logged in with `network` up, in its own view and on the host.
    bool up(NetId network) {
        const daemon::DaemonStatus status = run(daemon_->healthz());
        return status.login && status.networks.size() == 1 && status.networks[0].id == network &&
               link_exists(network.to_string());
    }
    bool files_kept() const {
        return fs::exists(dirs_.data_dir() / "auth.token") && saved_settings().has_value();
    }
};

// A disconnect, disconnect-all or logout whose settings or login record
// cannot be written or removed changes nothing and says so: the network stays
// up and listed, in memory and in the file, the login stands, and the next
// start brings back what the answer left. A full folder still lets a logout
// remove the files: it succeeds, and nothing comes back.
TEST_F(StateFolder, AnOperationThatCannotWriteItsFilesAnswersWhatHolds) {
    const NetId a = net("0a0b0c0d");
    {
        api::client::network::Network n;
        n.set_id(std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()));
        n.add_address("10.8.0.5/24");
        server_->set_default(std::string(kGetNetwork), Reply::of(n));
    }
    struct Row {
        const char* label;
        std::function<Result<void>()> op;
        Fault fault;
        bool logs_out;  // succeeds, logged out and nothing saved; else SaveSettings and nothing changed
    };
    const std::function<Result<void>()> disconnect = [&] { return run(daemon_->disconnect(a)); };
    const std::function<Result<void>()> disconnect_all = [&] { return run(daemon_->disconnect_all()); };
    const std::function<Result<void>()> logout = [&] { return run(daemon_->logout()); };
    const Row rows[] = {
        {"disconnect, read-only", disconnect, Fault::ReadOnly, false},
        {"disconnect, full", disconnect, Fault::Full, false},
        {"disconnect-all, read-only", disconnect_all, Fault::ReadOnly, false},
        {"disconnect-all, full", disconnect_all, Fault::Full, false},
        {"logout, read-only", logout, Fault::ReadOnly, false},
        {"logout, full", logout, Fault::Full, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        connected(a);
        if (HasFatalFailure())
            return;
        spoil(row.fault);
        if (HasFatalFailure())
            return;
        const auto answer = row.op();
        if (row.logs_out) {
            EXPECT_TRUE(answer.has_value()) << answer.error().to_string();
            EXPECT_FALSE(run(daemon_->healthz()).login);
            EXPECT_FALSE(link_exists(a.to_string()));
            EXPECT_FALSE(fs::exists(dirs_.data_dir() / "auth.token"));
            EXPECT_FALSE(fs::exists(dirs_.data_dir() / "settings.json"));
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().kind(), DaemonError::Kind::SaveSettings) << answer.error().to_string();
            EXPECT_TRUE(up(a));
            EXPECT_EQ(run(daemon_->healthz()).settings->networks, std::vector<NetId>{a});
            EXPECT_TRUE(files_kept());
            EXPECT_EQ(saved_settings()->networks, std::vector<NetId>{a});
        }
        mend(row.fault);
        restart();
        if (HasFatalFailure())
            return;
        if (row.logs_out) {
            EXPECT_FALSE(run(daemon_->healthz()).login);
            EXPECT_FALSE(link_exists(a.to_string()));
        } else {
            EXPECT_TRUE(up(a));
        }
        ASSERT_TRUE(run(daemon_->logout()).has_value());
        unspoil();
        if (HasFatalFailure())
            return;
    }
}

// A logout with nothing to remove (no login standing or saved) succeeds on a
// read-only state folder too, whose rename refuses before it looks for the
// file; one that stands there fails and keeps its record.
TEST_F(StateFolder, ALogoutWithNothingSavedNeedsNoWritableFolder) {
    spoil(Fault::ReadOnly);
    if (HasFatalFailure())
        return;
    const auto nothing = run(daemon_->logout());
    EXPECT_TRUE(nothing.has_value()) << nothing.error().to_string();
    unspoil();

    login();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(fs::exists(dirs_.data_dir() / "auth.token"));
    spoil(Fault::ReadOnly);
    const auto standing = run(daemon_->logout());
    ASSERT_FALSE(standing.has_value());
    EXPECT_EQ(standing.error().kind(), DaemonError::Kind::SaveSettings) << standing.error().to_string();
    EXPECT_TRUE(run(daemon_->healthz()).login);
    EXPECT_TRUE(fs::exists(dirs_.data_dir() / "auth.token"));
    mend(Fault::ReadOnly);
    ASSERT_TRUE(run(daemon_->logout()).has_value());
    unspoil();
}

// A host value that the daemon changes is recorded first, so that the start
// after a kill puts it back: a record that cannot be written (its folder
// read-only) stops the change, the value unwritten and nothing else changed,
// and the answer says why.
TEST_F(StateFolder, AHostValueThatCannotBeRecordedIsNotChanged) {
    // The record in a folder of its own, so that the settings stay writable.
    const fs::path records = root_ / "records";
    fs::create_directories(records);
    const fs::path record = records / "host-values.json";
    DaemonOptions o = options();
    o.host_values = record;
    use_flaky_nft(std::move(o));
    const NetId a = net("0a000001");
    const DeviceID exit = device("00000000a1");
    ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=1"}).status, 0);
    ASSERT_EQ(tarnwick_testing::run_command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}).status, 0);
    login();
    ASSERT_TRUE(connect(a, {"10.8.0.5/24"}).has_value());

    // What the host and the daemon show of the two uses.
    const auto seen = [&] {
        const daemon::DaemonStatus status = run(daemon_->healthz());
        return std::vector<std::string>{sysctl_value("net.ipv4.conf.all.rp_filter"),
                                        sysctl_value("net.ipv4.ip_forward"),
                                        overlay_default(),
                                        nft_chain("mangle-prerouting"),
                                        nft_chain("postrouting"),
                                        status.exit_node ? status.exit_node->to_string() : "none",
                                        saved_settings() && saved_settings()->exit_node ? "offer" : "no offer",
                                        fs::exists(record) ? slurp(record) : "no record"};
    };
    const struct {
        const char* label;
        std::function<Result<void>()> change;
        std::string answer;
    } cases[] = {
        {"exit node use",
         [&] {
             serve_peers({{exit, {"10.8.0.1"}}});
             return run(daemon_->set_exit_node(a, exit));
         },
         "set rp_filter failed: keep host values failed: Read-only file system"},
        {"exit-node offer", [&] { return run(daemon_->set_capabilities(true, std::nullopt)); },
         "setup ip_forward failed: keep host values failed: Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<std::string> before = seen();
        ASSERT_EQ(::mount(records.c_str(), records.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, records.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        const auto refused = c.change();
        ASSERT_EQ(::umount2(records.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().to_string().find(c.answer), std::string::npos) << refused.error().to_string();
        EXPECT_EQ(seen(), before);

        // Writable again: the change is made, and recorded.
        const auto made = c.change();
        ASSERT_TRUE(made.has_value()) << made.error().to_string();
        EXPECT_NE(seen(), before);
        EXPECT_TRUE(fs::exists(record));
    }
}

// A logout whose netfilter backend cannot take the exit-node offer's
// forwarding and masquerade rules away still ends the login and its files,
// but answers that the host was not put back, naming the step; nothing logs
// in again at the next start.
TEST_F(OpsTest, ALogoutThatCannotTakeTheForwardingRulesAwaySaysSo) {
    FlakyNft* nft = use_flaky_nft();
    ASSERT_NO_FATAL_FAILURE(login_offering_exit_node());
    ASSERT_TRUE(run(daemon_->set_auto_connect(true)).has_value());

    nft->fail_removals = true;
    const auto answer = run(daemon_->logout());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), DaemonError::Kind::Other);
    EXPECT_TRUE(answer.error().to_string().starts_with("logged out, but the host was not put back: "
                                                       "disable forwarding failed: "))
        << answer.error().to_string();
    EXPECT_TRUE(masquerading());
    EXPECT_FALSE(run(daemon_->healthz()).login);
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "auth.token"));
    EXPECT_FALSE(fs::exists(dirs_.data_dir() / "settings.json"));

    // The program's stop takes every rule of ours away.
    nft->fail_removals = false;
    ASSERT_TRUE(run(daemon_->stop_for_exit()).has_value());
    EXPECT_FALSE(masquerading());
}

// A login that stands while a logout is still putting the host back keeps
// what its own settings ask of the host: the logout's put-back, reaching the
// backend after that login's offer, does not take its forwarding away.
TEST_F(OpsTest, ALoginThatStandsDuringALogoutsPutBackKeepsItsOffer) {
    FlakyNft* nft = use_flaky_nft();
    ASSERT_NO_FATAL_FAILURE(login_offering_exit_node());

    // The logout's put-back is held at the backend while the next login
    // and its offer are made (let go once they are, or after a bound when
    // the login waits for the put-back).
    std::promise<void> reached;
    std::promise<void> go;
    nft->before_disable_forwarding = [&reached, released = go.get_future().share()] {
        reached.set_value();
        released.wait();
    };
    auto logout = std::async(std::launch::async, [this] { return rt_->block_on(daemon_->logout()); });
    ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
    auto offered = std::async(std::launch::async, [this] {
        login();
        return run(daemon_->set_capabilities(true, std::nullopt));
    });
    (void)offered.wait_for(3s);
    go.set_value();
    const auto ended = logout.get();
    EXPECT_TRUE(ended.has_value()) << ended.error().to_string();
    const auto offer = offered.get();
    ASSERT_TRUE(offer.has_value()) << offer.error().to_string();

    EXPECT_TRUE(run(daemon_->healthz()).login);
    ASSERT_TRUE(saved_settings().has_value());
    EXPECT_TRUE(saved_settings()->exit_node);
    EXPECT_TRUE(masquerading());
    EXPECT_EQ(sysctl_value("net.ipv4.ip_forward"), "1");
}

// A disconnect of the exit node's network, or of all networks, whose
// netfilter backend cannot take the exit node's rules away still takes the
// network down and saves the list, but answers that the host was not put back.
TEST_F(OpsTest, ADisconnectThatCannotEndTheExitNodeSaysSo) {
    FlakyNft* nft = use_flaky_nft();
    login();
    const NetId a = net("0a000001");
    const DeviceID exit = device("00000000a1");
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "disconnect-all" : "disconnect");
        ASSERT_TRUE(connect(a, {"10.8.0.5/24"}).has_value());
        serve_peers({{exit, {"10.8.0.1"}}});
        ASSERT_TRUE(run(daemon_->set_exit_node(a, exit)).has_value());
        ASSERT_NE(nft_chain("mangle-prerouting").find("\"0a000001\""), std::string::npos);
        nft->fail_removals = true;
        const auto answer = run(all ? daemon_->disconnect_all() : daemon_->disconnect(a));
        nft->fail_removals = false;
        ASSERT_FALSE(answer.has_value());
        EXPECT_TRUE(answer.error().to_string().starts_with(
            "disconnected, but the host was not put back: end exit node failed: "))
            << answer.error().to_string();
        EXPECT_FALSE(link_exists("0a000001"));
        EXPECT_TRUE(saved_settings()->networks.empty());
        EXPECT_EQ(run(daemon_->healthz()).exit_node, std::nullopt);
        EXPECT_NE(nft_chain("mangle-prerouting").find("\"0a000001\""), std::string::npos);
    }
}

// A disconnect while the host offers an exit node takes that network's
// forwarding rules (its mark, its drop of new connections) away and leaves the
// other network's; one whose rules cannot be released says so.
TEST_F(OpsTest, ADisconnectReleasesItsNetworksForwardingRules) {
    FlakyNft* nft = use_flaky_nft();
    ASSERT_NO_FATAL_FAILURE(login_offering_exit_node());
    const NetId a = net("0a000001"), b = net("0a000002");
    ASSERT_TRUE(connect(a, {"10.8.0.5/24"}).has_value());
    ASSERT_TRUE(connect(b, {"10.9.0.5/24"}).has_value());
    ASSERT_NE(nft_chain("forward").find("oifname \"0a000001\""), std::string::npos) << nft_chain("forward");
    ASSERT_TRUE(run(daemon_->disconnect(a)).has_value());
    EXPECT_EQ(nft_chain("forward").find("0a000001"), std::string::npos) << nft_chain("forward");
    EXPECT_NE(nft_chain("forward").find("iifname \"0a000002\""), std::string::npos) << nft_chain("forward");
    EXPECT_NE(nft_chain("forward").find("oifname \"0a000002\""), std::string::npos) << nft_chain("forward");

    nft->fail_release = true;
    const auto answer = run(daemon_->disconnect_all());
    nft->fail_release = false;
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().to_string().starts_with(
        "disconnected, but the host was not put back: release forwarding rules failed: "))
        << answer.error().to_string();
    EXPECT_FALSE(link_exists("0a000002"));
    EXPECT_TRUE(saved_settings()->networks.empty());
}

}  // namespace
}  // namespace tarnwick::ops_test
