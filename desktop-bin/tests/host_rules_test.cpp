// Advertised-route text, the exit node's gateway choice and the host settings
// seam (sysctl through a recording fake; a missing program for real).
#include "logger/logger.hpp"
#include "tarnwick/daemon/exit_node.hpp"
#include "tarnwick/daemon/host_settings.hpp"
#include "tarnwick/util/cidr.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

namespace tarnwick::daemon {
namespace {

using tarnwick_core::config::network::PeerInfo;
using tarnwick_identity::id::DeviceID;

// The table covers both outcomes of parse_cidr: an accepted text must come out masked to its
// prefix, and a refused one must give the same error text whatever is wrong with it. The label
// goes into the failure messages because the loop itself doesn't show which row failed.
TEST(Cidr, StrictTextAndCanonicalForm) {
    struct Row {
        const char* label;
        std::string_view text;
        const char* canonical;  // null: refused
    };
    // Masking works on bits, not on whole octets or groups. With /25 the last octet keeps only its
    // top bit, so 130 (128 + 2) becomes 128. With /17 the second IPv6 group keeps only its top
    // bit, so ffff becomes 8000. A text without a slash gets the full length, /32 or /128.
    const Row rows[] = {
        {"ipv4 network", "10.1.0.0/16", "10.1.0.0/16"},
        {"host bits cleared", "10.1.2.3/16", "10.1.0.0/16"},
        {"odd prefix", "192.168.7.130/25", "192.168.7.128/25"},
        {"bare ipv4 is a host", "192.168.7.1", "192.168.7.1/32"},
        {"ipv4 /0", "0.0.0.0/0", "0.0.0.0/0"},
        {"ipv4 /32", "10.0.0.1/32", "10.0.0.1/32"},
        {"ipv6 network", "fd00::/64", "fd00::/64"},
        {"ipv6 upper case and zeros", "FD00:0:0::1/64", "fd00::/64"},
        {"ipv6 odd prefix", "fd00:ffff::/17", "fd00:8000::/17"},
        {"bare ipv6 is a host", "fd00::1", "fd00::1/128"},
        {"ipv6 /128", "::1/128", "::1/128"},
        {"ipv4-mapped ipv6", "::ffff:10.0.0.1/128", "::ffff:10.0.0.1/128"},
        {"ipv4 prefix too long", "10.2.0.0/99", nullptr},
        {"ipv4 prefix 33", "10.0.0.0/33", nullptr},
        {"ipv6 prefix 129", "fd00::/129", nullptr},
        {"prefix not a number", "10.0.0.0/abc", nullptr},
        {"empty prefix", "10.0.0.0/", nullptr},
        {"signed prefix", "10.0.0.0/+8", nullptr},
        {"leading zero prefix", "10.0.0.0/08", nullptr},
        {"four digit prefix", "10.0.0.0/0008", nullptr},
        {"two slashes", "10.0.0.0/8/9", nullptr},
        {"three octets", "10.0.0/8", nullptr},
        {"octet with leading zero", "10.01.0.0/16", nullptr},
        {"octet above 255", "10.256.0.0/16", nullptr},
        {"no address", "/24", nullptr},
        {"empty", "", nullptr},
        {"blank before", " 10.0.0.0/8", nullptr},
        {"blank after", "10.0.0.0/8 ", nullptr},
        {"ipv6 zone", "fe80::1%eth0/64", nullptr},
        {"zero byte", std::string_view("10.0.0.1\0x/8", 12), nullptr},
        {"host name", "localhost/8", nullptr},
    };
    for (const Row& row : rows) {
        const auto parsed = util::parse_cidr(row.text);
        if (row.canonical) {
            // Must be an ASSERT: the next lines dereference the result, which is undefined when it
            // holds an error. It ends the whole test, so rows after a failing one are not checked.
            ASSERT_TRUE(parsed.has_value()) << row.label;
            EXPECT_EQ(parsed->to_string(), row.canonical) << row.label;
            // The canonical form reads back as itself.
            EXPECT_EQ(util::parse_cidr(parsed->to_string()), parsed) << row.label;
        } else {
            ASSERT_FALSE(parsed.has_value()) << row.label;
            EXPECT_EQ(parsed.error(), "invalid ip address") << row.label;
        }
    }
}

DeviceID device(std::string_view text) {
    // The parse result is dereferenced without a check, so pass only texts that are valid device
    // ids.
    return *DeviceID::parse(text);
}

// Keeps the addresses in the order given, which the gateway rows depend on. make_address throws on
// text that is not an IP address, so a typo here ends the test with an exception.
PeerInfo peer(std::string_view id, std::vector<const char*> addresses) {
    PeerInfo p;
    p.id = device(id);
    for (const char* a : addresses)
        p.address.push_back(boost::asio::ip::make_address(a));
    return p;
}

TEST(ExitNodeGateway, FirstIpv4OfTheLastRecord) {
    const DeviceID exit = device("00112233aa");
    struct Row {
        const char* label;
        std::vector<PeerInfo> peers;
        const char* gateway;  // null: the error below
        // The default lets rows with a gateway leave the field out; it is read only when gateway
        // is null.
        DaemonError::Kind error = DaemonError::Kind::ExitNodeNotFound;
    };
    const Row rows[] = {
        {"only ipv4", {peer("00112233aa", {"10.8.0.7"})}, "10.8.0.7"},
        {"ipv6 first, then two ipv4", {peer("00112233aa", {"fd00::7", "10.8.0.7", "10.8.0.8"})}, "10.8.0.7"},
        {"listed twice: the later record",
         {peer("00112233aa", {"10.8.0.1"}), peer("0011223344", {"10.8.0.2"}), peer("00112233AA", {"10.8.0.3"})},
         "10.8.0.3"},
        {"not listed", {peer("0011223344", {"10.8.0.2"})}, nullptr, DaemonError::Kind::ExitNodeNotFound},
        {"empty list", {}, nullptr, DaemonError::Kind::ExitNodeNotFound},
        {"ipv6 only", {peer("00112233aa", {"fd00::7"})}, nullptr, DaemonError::Kind::ExitNodeNoIP},
        {"no address", {peer("00112233aa", {})}, nullptr, DaemonError::Kind::ExitNodeNoIP},
        {"later record without ipv4",
         {peer("00112233aa", {"10.8.0.1"}), peer("00112233aa", {"fd00::1"})},
         nullptr,
         DaemonError::Kind::ExitNodeNoIP},
    };
    for (const Row& row : rows) {
        const auto got = exit_node_gateway(row.peers, exit);
        if (row.gateway) {
            ASSERT_TRUE(got.has_value()) << row.label;
            EXPECT_EQ(got->to_string(), row.gateway) << row.label;
        } else {
            ASSERT_FALSE(got.has_value()) << row.label;
            EXPECT_EQ(got.error().kind(), row.error) << row.label;
            // Both kinds of failure have to carry the id that was asked for, even when no record
            // matched it.
            EXPECT_EQ(got.error().device_id(), exit) << row.label;
        }
    }
    EXPECT_EQ(exit_node_gateway({}, exit).error().to_string(), "exit node 00112233aa not found");
}

// Records every run; answers from a script per first argument, else success
// with an empty output. Keeps ip_forward's value like the kernel would.
class FakeHost final : public HostSettings {
public:
    // The order matters: the run is recorded first, so failed runs count too, and a scripted
    // answer returns before ip_forward is touched, so a scripted failure leaves the switch as it
    // was. The args must not be empty, as front() is used unchecked.
    std::expected<SysctlRun, std::error_code> sysctl(const std::vector<std::string>& args) override {
        runs.push_back(args);
        // Each scripted answer is used up once; when the queue is empty the same argument gets the
        // simulated behaviour again. The key is the first argument alone, so a read would be
        // scripted under "-n", not under the setting's name.
        if (auto it = script.find(args.front()); it != script.end() && !it->second.empty()) {
            auto answer = it->second.front();
            it->second.pop_front();
            return answer;
        }
        // The value is followed by a newline, so the tests that expect a remembered "0" also prove
        // that the caller strips it.
        if (args == std::vector<std::string>{"-n", "net.ipv4.ip_forward"})
            return SysctlRun{false, 0, ip_forward + "\n"};
        if (args.front().starts_with("net.ipv4.ip_forward="))
            ip_forward = args.front().substr(std::string_view("net.ipv4.ip_forward=").size());
        return SysctlRun{};
    }

    std::vector<std::vector<std::string>> runs;
    // An entry is either a run that ended, with its signal flag, its status or signal number and
    // its output, or an error code for a program that could not be run.
    std::map<std::string, std::deque<std::expected<SysctlRun, std::error_code>>> script;
    std::string ip_forward = "0";
};

using Args = std::vector<std::string>;

TEST(HostSettings, ConnectTuningLogsEveryFailureAtWarn) {
    auto host = std::make_shared<FakeHost>();
    logger::Capture logs;
    tune_for_overlay(*host);
    EXPECT_EQ(host->runs, (std::vector<Args>{{"net.core.default_qdisc=fq"}, {"net.ipv4.tcp_congestion_control=bbr"}}));
    EXPECT_TRUE(logs.lines().empty());

    // Cleared so that the count below covers the second call only.
    host->runs.clear();
    host->script["net.core.default_qdisc=fq"].push_back(SysctlRun{false, 255, ""});
    host->script["net.ipv4.tcp_congestion_control=bbr"].push_back(
        std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)));
    tune_for_overlay(*host);
    // The second runs after the first failed.
    EXPECT_EQ(host->runs.size(), 2u);
    // WARN, not ERROR: no crash report for an optional tuning.
    EXPECT_TRUE(logs.contains(
        "WARN tarnwick::daemon: sysctl failed setting=\"net.core.default_qdisc=fq\" error=\"exited with status 255\""));
    EXPECT_TRUE(logs.contains("WARN tarnwick::daemon: sysctl failed setting=\"net.ipv4.tcp_congestion_control=bbr\" "
                              "error=\"No such file or directory (os error 2)\""));
}

// Follows the remembered value through its life: empty at first, filled by the first enable,
// unchanged by the second, and emptied again by a successful restore.
TEST(HostSettings, ForwardingRemembersTheValueBeforeTheFirstEnable) {
    auto host = std::make_shared<FakeHost>();
    IpForwarding forwarding(host);
    EXPECT_EQ(forwarding.remembered(), std::nullopt);
    ASSERT_TRUE(forwarding.restore().has_value());  // nothing remembered: nothing runs
    EXPECT_TRUE(host->runs.empty());

    ASSERT_TRUE(forwarding.enable().has_value());
    EXPECT_EQ(host->ip_forward, "1");
    EXPECT_EQ(forwarding.remembered(), "0");
    ASSERT_TRUE(forwarding.enable().has_value());  // a second enable keeps the first value
    EXPECT_EQ(forwarding.remembered(), "0");
    // One read but two writes: the second enable writes again without reading. If it did read, it
    // would find the "1" it had set itself, and the original "0" would be lost.
    EXPECT_EQ(host->runs, (std::vector<Args>{{"-n", "net.ipv4.ip_forward"},
                                             {"net.ipv4.ip_forward=1"},
                                             {"net.ipv4.ip_forward=1"}}));
    ASSERT_TRUE(forwarding.restore().has_value());
    EXPECT_EQ(host->ip_forward, "0");
    EXPECT_EQ(forwarding.remembered(), std::nullopt);

    // Forwarding that was on before stays on.
    host->ip_forward = "1";
    // The earlier restore emptied the remembered value, so this enable reads afresh and finds "1",
    // which the restore then writes back.
    ASSERT_TRUE(forwarding.enable().has_value());
    ASSERT_TRUE(forwarding.restore().has_value());
    EXPECT_EQ(host->ip_forward, "1");
}

TEST(HostSettings, ForwardingFailures) {
    auto host = std::make_shared<FakeHost>();
    IpForwarding forwarding(host);
    logger::Capture logs;

    // A failing write: ERROR with the exit code, and a failure that says how
    // it ended; the value read for it is not kept (nothing was changed).
    host->script["net.ipv4.ip_forward=1"].push_back(SysctlRun{false, 1, ""});
    auto failed = forwarding.enable();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "setup ip_forward failed: sysctl net.ipv4.ip_forward=1 exited with status 1");
    EXPECT_TRUE(logs.contains("ERROR tarnwick::daemon: setup ip_forward failed code=1"));
    EXPECT_EQ(forwarding.remembered(), std::nullopt);
    EXPECT_EQ(host->ip_forward, "0");
    // With the flag set, the number is a signal and not an exit status, so the error says "killed
    // by signal 9" and the log has no code to give.
    host->script["net.ipv4.ip_forward=1"].push_back(SysctlRun{true, 9, ""});
    failed = forwarding.enable();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "setup ip_forward failed: sysctl net.ipv4.ip_forward=1 killed by signal 9");
    EXPECT_TRUE(logs.contains("ERROR tarnwick::daemon: setup ip_forward failed code=\"none\""));
    // A switch that cannot be written but is on already forwards all the
    // same, and nothing is put back: the restore runs no write that would
    // fail the same way.
    host->ip_forward = "1";
    host->script["net.ipv4.ip_forward=1"].push_back(SysctlRun{false, 1, ""});
    EXPECT_TRUE(forwarding.enable().has_value());
    EXPECT_EQ(forwarding.remembered(), std::nullopt);
    // Counted after the enable, so that any run made by the restore would show.
    const auto runs = host->runs.size();
    ASSERT_TRUE(forwarding.restore().has_value());
    EXPECT_EQ(host->runs.size(), runs);

    // A failed restore fails, and keeps the value for the next one.
    host->ip_forward = "1";
    host->script["net.ipv4.ip_forward=1"].clear();
    host->ip_forward = "0";
    ASSERT_TRUE(forwarding.enable().has_value());
    // The enable above remembered "0", so the restore writes "net.ipv4.ip_forward=0". The switch
    // still holds "1" when that write fails, so the failure is real, unlike the adopted case
    // further down.
    host->script["net.ipv4.ip_forward=0"].push_back(SysctlRun{false, 1, ""});
    const auto kept = forwarding.restore();
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error().to_string(), "restore ip_forward failed: sysctl net.ipv4.ip_forward=0 exited with status 1");
    EXPECT_TRUE(logs.contains("ERROR tarnwick::daemon: restore ip_forward failed error=\"exited with status 1\""));
    EXPECT_EQ(forwarding.remembered(), "0");
    // The one scripted failure is used up, so the same restore now goes through with the kept
    // value.
    ASSERT_TRUE(forwarding.restore().has_value());
    EXPECT_EQ(host->ip_forward, "0");

    // A remembered value that cannot be written back but is there already (a
    // switch read-only since) is back as it was: forgotten, without an error.
    host->ip_forward = "1";
    // Sets the remembered value directly, without an enable and its read.
    forwarding.adopt("1");
    host->script["net.ipv4.ip_forward=1"].push_back(SysctlRun{false, 1, ""});
    // Earlier steps have already logged errors, so the check compares counts instead of expecting
    // an empty log.
    const auto errors = logs.lines().size();
    EXPECT_TRUE(forwarding.restore().has_value());
    EXPECT_EQ(forwarding.remembered(), std::nullopt);
    EXPECT_EQ(logs.lines().size(), errors);
}

// A program that cannot be started is reported differently from one that ran and failed: the
// message stays at "setup ip_forward", and the system's reason is found in the error's source.
TEST(HostSettings, MissingSysctlProgram) {
    IpForwarding forwarding(std::make_shared<SysctlProgram>("/nonexistent/sysctl"));
    const auto enabled = forwarding.enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error().kind(), DaemonError::Kind::Other);
    EXPECT_EQ(enabled.error().to_string(), "setup ip_forward");
    ASSERT_TRUE(enabled.error().source().has_value());
    EXPECT_EQ(enabled.error().source()->causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

    // Created after the enable, so that only the tuning's lines are counted: one warning for each
    // of the two settings.
    logger::Capture logs;
    SysctlProgram missing("/nonexistent/sysctl");
    tune_for_overlay(missing);
    EXPECT_EQ(logs.lines().size(), 2u);
}

// The record names the boot it was written in; the boot id is read from the
// kernel's file (any file in tests) and checked like the record's.
TEST(HostSettings, HostValuesRecordNamesItsBoot) {
    const HostValues values{"0", {{"up0", "1"}}, "5a3c1d7e-0b1f-4e6a-9c2d-3f4e5a6b7c8d"};
    const std::string text = host_values_json(values);
    // The text is compared exactly, so the key order and the absence of blanks are part of what is
    // tested.
    EXPECT_EQ(text, R"({"boot_id":"5a3c1d7e-0b1f-4e6a-9c2d-3f4e5a6b7c8d","ip_forward":"0","rp_filter":{"up0":"1"}})");
    EXPECT_EQ(parse_host_values(text), values);
    struct Row {
        const char* label;
        // Owns its text, because the "too long" row is put together at run time and a view of it
        // would dangle.
        std::string text;
        bool read;
    };
    const Row rows[] = {
        {"an older daemon's record names no boot", R"({"ip_forward":"0"})", true},
        {"upper case", R"({"boot_id":"5A3C","ip_forward":"0"})", false},
        {"a path", R"({"boot_id":"../x","ip_forward":"0"})", false},
        {"empty", R"({"boot_id":"","ip_forward":"0"})", false},
        {"too long", R"({"boot_id":")" + std::string(65, 'a') + R"(","ip_forward":"0"})", false},
        {"not a string", R"({"boot_id":7,"ip_forward":"0"})", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(parse_host_values(row.text).has_value(), row.read) << row.label;

    // A writable array, since mkdtemp replaces the X characters in place; the path is taken from
    // it afterwards.
    char tmpl[] = "/tmp/tw-boot-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(dir / "id") << "5a3c1d7e-0b1f\n";
    std::ofstream(dir / "empty").close();
    std::ofstream(dir / "odd") << "5a3c 1d7e\n";
    EXPECT_EQ(read_boot_id(dir / "id"), "5a3c1d7e-0b1f");
    EXPECT_FALSE(read_boot_id(dir / "empty").has_value());
    EXPECT_FALSE(read_boot_id(dir / "odd").has_value());
    // A missing file keeps the system's error number, so a caller can tell it from other failures.
    EXPECT_EQ(read_boot_id(dir / "absent").error().value(), ENOENT);
    std::filesystem::remove_all(dir);
    // The kernel's own.
    const auto kernel = read_boot_id(std::string(kBootIdFile));
    ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
    // A UUID in text form: 32 hex digits and 4 dashes make 36 characters, with the file's newline
    // already removed.
    EXPECT_EQ(kernel->size(), 36u);
}

}  // namespace
}  // namespace tarnwick::daemon
