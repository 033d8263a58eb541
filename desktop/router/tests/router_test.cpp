// The backends' errors and checks with fake programs, the backend choice, the
// reverse-path values and running an operation off the runtime's threads.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_programs.hpp"
#include "logger/logger.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_desktop/router/iptables.hpp"
#include "tarnwick_desktop/router/netfilter.hpp"
#include "tarnwick_desktop/router/nft.hpp"
#include "tarnwick_desktop/router/program.hpp"
#include "tarnwick_desktop/router/rp_filter.hpp"
#include "tarnwick_testing/eventually.hpp"

namespace router = tarnwick_desktop::router;
using router_test::FakeDir;

namespace {

std::string error_text(const std::expected<void, router::NetfilterError>& r) {
    return r ? std::string("success") : r.error().to_string();
}

TEST(NetfilterError, TextsAndDebugForms) {
    using router::NetfilterError;
    namespace nft = router::nft;
    namespace ipt = router::iptables;
    struct Case {
        NetfilterError e;
        std::string text, debug;
    };
    const std::vector<Case> cases = {
        {NetfilterError::BackendNotsupported(), "netfilter not supported, maybe missing nft or iptables",
         "BackendNotsupported"},
        {NetfilterError::Nft({nft::Error::Kind::Execute, "No such file or directory"}),
         "nft: unable to execute \"nft\": No such file or directory", "Nft(Execute(\"No such file or directory\"))"},
        {NetfilterError::Nft({nft::Error::Kind::Unsuccessful, std::string(nft::kGettingRuleset)}),
         "nft: \"nft\" did not return successfully while getting the current ruleset",
         "Nft(Unsuccessful(\"getting the current ruleset\"))"},
        {NetfilterError::Iptables({ipt::Error::Kind::Exist, {}, 0}), "iptables error: exist", "Iptables(Exist)"},
        {NetfilterError::Iptables({ipt::Error::Kind::Status, {}, 2}), "iptables error: exited with status 2",
         "Iptables(Status(2))"},
        {NetfilterError::Iptables({ipt::Error::Kind::InvalidDevice, {}, 0}), "iptables error: invalid device name",
         "Iptables(InvalidDevice)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.to_string(), c.text);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
}

// Names that could widen an nft match ("*"), read as an option ("-..."), or are
// simply not a network id never reach a program.
TEST(DeviceName, OnlyANetworkIdIsAcceptedAndNothingRunsForOtherNames) {
    const std::vector<std::string> bad = {"",          "0a1b2c3", "0a1b2c3d4", "0A1B2C3D",  "0a1b2c3*", "0a1b2c3+",
                                          "-j ACCEPT", "--help",  "0a1b 2c3",  "0a1b2c3\n", "0a1b2c3g", "eth0"};
    EXPECT_TRUE(router::is_device_name("0a1b2c3d"));
    FakeDir dir;
    const std::string nft_path = dir.program("nft", "exit 0");
    const std::string ipt_path = dir.program("iptables", "exit 0");
    router::Nft nft(nft_path);
    router::Iptables ipt(ipt_path);
    for (const auto& name : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(router::is_device_name(name));
        EXPECT_EQ(error_text(nft.setup(name)), "nft: invalid device name");
        EXPECT_EQ(error_text(nft.use_exit_node(name)), "nft: invalid device name");
        EXPECT_EQ(error_text(ipt.setup(name)), "iptables error: invalid device name");
        EXPECT_EQ(error_text(ipt.use_exit_node(name)), "iptables error: invalid device name");
    }
    EXPECT_TRUE(dir.runs("nft").empty());
    EXPECT_TRUE(dir.runs("iptables").empty());
}

TEST(NftErrors, EachFailureOfTheProgramHasItsText) {
    FakeDir dir;
    struct Case {
        const char* label;
        std::string body;  // empty: the program does not exist
        std::string text;  // of setup(), which reads the ruleset first
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {"missing", "", "nft: unable to execute \"nft\": No such file or directory"},
        {"list fails", "exit 1", "nft: \"nft\" did not return successfully while getting the current ruleset"},
        {"killed", "kill -9 $$", "nft: \"nft\" did not return successfully while getting the current ruleset"},
        {"not utf8", "printf '{\"nftables\": [\"\\377\"]}'",
         "nft: \"nft\"'s output contained invalid utf8: invalid utf-8 sequence at byte 15"},
        {"not json", "echo 'table ip filter'", "nft: got invalid json: ", true},
        {"wrong shape", "echo '{\"tables\": []}'",
         "nft: got invalid json: expected an object with an \"nftables\" list"},
        {"rule without family",
         "echo '{\"nftables\": [{\"rule\": {\"table\": \"tarnwick\", \"chain\": \"forward\"}}]}'",
         "nft: got invalid json: a rule without family, table or chain"},
        {"batch refused", "case \"$*\" in *list*) echo '{\"nftables\": []}';; *) cat >/dev/null; exit 1;; esac",
         "nft: \"nft\" did not return successfully while applying ruleset"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "nft" + std::to_string(n++);
        router::Nft nft(c.body.empty() ? dir.missing(name) : dir.program(name, c.body));
        const std::string text = error_text(nft.setup("0a1b2c3d"));
        if (c.prefix)
            EXPECT_TRUE(text.starts_with(c.text)) << text;
        else
            EXPECT_EQ(text, c.text);
    }
    // A batch is one run of `nft -j -f -` with the document on standard input.
    router::Nft refusing(dir.program("nft-init", "cat > '" + dir.path() + "/batch.json'; exit 1"));
    EXPECT_EQ(error_text(refusing.init()), "nft: \"nft\" did not return successfully while applying ruleset");
    EXPECT_EQ(dir.runs("nft-init"), std::vector<std::string>{"-j -f -"});
    std::ifstream batch(dir.path() + "/batch.json");
    std::string doc((std::istreambuf_iterator<char>(batch)), {});
    EXPECT_TRUE(doc.starts_with("{\"nftables\":[{\"add\":{\"table\":")) << doc;
}

// Operations asked from several threads at once (a logout putting the host
// back beside a login's set-up) run one after another: no run of the program
// overlaps another, so no listing goes stale before the change made from it.
TEST(Backends, OperationsFromSeveralThreadsRunOneAtATime) {
    FakeDir dir;
    // Each run holds a directory for a moment; a run that finds it taken
    // overlaps another and says so in a file of its own.
    const std::string busy = dir.path() + "/busy";
    const std::string overlaps = dir.path() + "/overlaps";
    const std::string body = "if mkdir '" + busy + "' 2>/dev/null; then sleep 0.05; rmdir '" + busy +
                             "'; else echo overlap >> '" + overlaps +
                             "'; fi\n"
                             "case \"$*\" in *-f*) cat >/dev/null;; esac\n"
                             "case \"$*\" in *list*) echo '{\"nftables\": []}';; *-C*) exit 1;; esac\n"
                             "exit 0";
    struct Case {
        const char* label;
        std::unique_ptr<router::Netfilter> backend;
    };
    std::vector<Case> cases;
    cases.push_back({"nftables", std::make_unique<router::Nft>(dir.program("nft", body))});
    cases.push_back({"iptables", std::make_unique<router::Iptables>(dir.program("iptables", body))});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(overlaps);
        router::Netfilter& nf = *c.backend;
        std::vector<std::string> errors;
        std::mutex errors_mutex;
        auto run = [&](bool forwarding) {
            for (int i = 0; i < 3; ++i) {
                auto r = forwarding ? nf.disable_forwarding() : nf.use_exit_node("0a1b2c3d");
                if (!r) {
                    const std::lock_guard lock(errors_mutex);
                    errors.push_back(r.error().to_string());
                }
            }
        };
        std::thread a(run, true);
        std::thread b(run, false);
        a.join();
        b.join();
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_FALSE(std::filesystem::exists(overlaps));
    }
}

// iptables runs with -w; "-C" exiting 1 means absent, any other failure of a
// check, an insert or a delete is an error, never a silent success.
TEST(IptablesErrors, ExitStatusesAreRead) {
    FakeDir dir;
    struct Case {
        const char* label;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"missing", "", "iptables error: IO error: No such file or directory"},
        {"check fails", "exit 2", "iptables error: exited with status 2"},
        {"killed", "kill -9 $$", "iptables error: IO error: terminated by signal 9"},
        {"insert refused", "case \"$4\" in -C) exit 1;; *) exit 4;; esac", "iptables error: exited with status 4"},
        {"present", "exit 0", "success"},
        {"inserted", "case \"$4\" in -C) exit 1;; *) exit 0;; esac", "success"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "ipt" + std::to_string(n++);
        router::Iptables ipt(c.body.empty() ? dir.missing(name) : dir.program(name, c.body));
        EXPECT_EQ(error_text(ipt.setup("0a1b2c3d")), c.text);
    }
    // The chains and jumps first (a reload of FORWARD may have taken them),
    // then the mark; an earlier version's drop at the top goes; NAT mode is
    // off (no masquerade), so no drop; the acceptance chain is there, so the
    // device is accepted in it, before any drop.
    EXPECT_EQ(dir.runs("ipt5"),
              (std::vector<std::string>{
                  "-w10 -t filter -N tw-forward",
                  "-w10 -t filter -C FORWARD -j tw-forward",
                  "-w10 -t filter -I FORWARD -j tw-forward",
                  "-w10 -t nat -N tw-prerouting",
                  "-w10 -t nat -N tw-postrouting",
                  "-w10 -t filter -C tw-forward -i 0a1b2c3d -j MARK --set-mark 0xA9223374",
                  "-w10 -t filter -I tw-forward -i 0a1b2c3d -j MARK --set-mark 0xA9223374",
                  "-w10 -t filter -C tw-forward -o 0a1b2c3d -m mark ! --mark 0xA9223374 -m conntrack --ctstate NEW -j "
                  "DROP",
                  "-w10 -t nat -C tw-postrouting -m mark --mark 0xA9223374 -j MASQUERADE",
                  "-w10 -t filter -S tw-forward-accept",
                  "-w10 -t filter -C tw-forward-accept -i 0a1b2c3d -j ACCEPT",
                  "-w10 -t filter -I tw-forward-accept -i 0a1b2c3d -j ACCEPT",
                  "-w10 -t filter -C tw-forward-accept -o 0a1b2c3d -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
                  "-w10 -t filter -I tw-forward-accept -o 0a1b2c3d -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
                  "-w10 -t filter -C tw-forward-accept -o 0a1b2c3d -j DROP",
              }));

    // A delete that iptables refuses is an error as well.
    router::Iptables del(dir.program("ipt-del", "case \"$4\" in -C) exit 0;; *) exit 1;; esac"));
    EXPECT_EQ(error_text(del.disable_forwarding()), "iptables error: exited with status 1");
}

// init ignores a failing chain creation ("exist"), and logs a chain of table
// nat that could not be made at all, going on. It accepts nothing: with no
// offer the host's own FORWARD policy decides.
TEST(IptablesErrors, InitToleratesExistingChainsAndWarnsOnBrokenOnes) {
    FakeDir dir;
    router::Iptables ipt(dir.program("iptables",
                                     "case \"$4 $3\" in\n"
                                     "  '-N filter') exit 1;;\n"
                                     "  '-N nat') kill -9 $$;;\n"
                                     "  *) exit 0;;\n"
                                     "esac"));
    logger::Capture capture(logger::Level::Warn);
    EXPECT_EQ(error_text(ipt.init()), "success");
    EXPECT_TRUE(capture.contains("failed add chain, some function may not working"));
    EXPECT_TRUE(capture.contains("tw-postrouting"));
    EXPECT_EQ(dir.runs("iptables"), (std::vector<std::string>{
                                        "-w10 -t filter -N tw-forward",
                                        "-w10 -t filter -C FORWARD -j tw-forward",
                                        "-w10 -t nat -N tw-prerouting",
                                        "-w10 -t nat -N tw-postrouting",
                                    }));
}

// The host's own iptables FORWARD (here a stand-in iptables-nft beside the
// backend's program, whose table filter nft lists) gets our acceptance while
// forwarding is on; one it refuses fails the offer instead of leaving it
// answered success with the traffic dropped. Either backend.
TEST(HostForward, TheHostsFirewallRefusingOurAcceptanceFailsTheOffer) {
    struct Case {
        const char* name;
        bool nft;
    };
    for (const Case c : {Case{"nftables", true}, Case{"iptables", false}}) {
        SCOPED_TRACE(c.name);
        FakeDir dir;
        const std::string nft = dir.program("nft",
                                            "case \"$*\" in\n"
                                            "  '-j list ruleset') echo '{\"nftables\": []}';;\n"
                                            "esac\n"
                                            "exit 0");
        const std::string iptables = dir.program("iptables", "exit 0");
        dir.program("iptables-nft",
                    "case \"$4 $5\" in\n"
                    "  '-C '*) exit 1;;\n"
                    "  '-A FORWARD') exit 4;;\n"
                    "esac\n"
                    "exit 0");
        std::unique_ptr<router::Netfilter> nf;
        if (c.nft)
            nf = std::make_unique<router::Nft>(nft);
        else
            nf = std::make_unique<router::Iptables>(iptables);
        EXPECT_EQ(error_text(nf->enable_forwarding()), "iptables error: exited with status 4");
        // The jump goes at the end of FORWARD, after the host's own rules.
        // Beside the iptables backend's own variant, FORWARD is read first
        // for where the drops go.
        std::vector<std::string> expected{
            "-w10 -t filter -N tw-forward-accept",
            "-w10 -t filter -S tw-forward-accept",
            "-w10 -t filter -S FORWARD",
            "-w10 -t filter -A FORWARD -j tw-forward-accept",
        };
        if (!c.nft)
            expected.insert(expected.begin(), "-w10 -t filter -S FORWARD");
        EXPECT_EQ(dir.runs("iptables-nft"), expected);
    }
}

// Where nft cannot tell (not on the host), iptables-nft's own listing says
// whether its FORWARD is in use: one that drops by policy gets our acceptance
// too, at its end; one that filters nothing is left alone.
TEST(HostForward, IptablesNftInUseIsFoundWithoutNft) {
    struct Case {
        const char* name;
        const char* forward;  // what `iptables-nft -S FORWARD` prints
        bool opened;
    };
    for (const Case c : {Case{"policy drop", "-P FORWARD DROP", true}, Case{"empty", "-P FORWARD ACCEPT", false}}) {
        SCOPED_TRACE(c.name);
        FakeDir dir;
        const std::string iptables = dir.program("iptables", "case \"$4\" in -C) exit 1;; esac\nexit 0");
        dir.program("iptables-nft", std::string("case \"$4 $5\" in\n"
                                                "  '-S FORWARD') echo '") +
                                        c.forward +
                                        "';;\n"
                                        "  '-C '*) exit 1;;\n"
                                        "esac\n"
                                        "exit 0");
        router::Iptables ipt(iptables);
        EXPECT_EQ(error_text(ipt.enable_forwarding()), "success");
        const auto runs = dir.runs("iptables-nft");
        const bool opened = std::find(runs.begin(), runs.end(), "-w10 -t filter -A FORWARD -j tw-forward-accept") !=
                            runs.end();
        EXPECT_EQ(opened, c.opened);
    }
}

TEST(IptablesPortForwarding, AnswersWithoutRunningAnything) {
    FakeDir dir;
    router::Iptables ipt(dir.missing("iptables"));
    EXPECT_TRUE(ipt.enable_port_forwarding());
    EXPECT_TRUE(ipt.set_port_forwarding(router::Protocol::Tcp, 80, {}));
    EXPECT_TRUE(ipt.remove_port_forwarding(router::Protocol::Udp, 53));
    for (auto p : {router::Protocol::Tcp, router::Protocol::Udp}) {
        auto ports = ipt.list_port_forwarding(p);
        ASSERT_TRUE(ports);
        EXPECT_TRUE(ports->empty());
    }
}

// Programs get an argument array, a minimal environment and no descriptor of
// the daemon beyond the standard three.
TEST(Programs, RunWithMinimalEnvironmentAndNoInheritedDescriptors) {
    FakeDir dir;
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    ::setenv("TARNWICK_ROUTER_TEST_SECRET", "x", 1);
    const std::string out = dir.path() + "/seen";
    router::Iptables ipt(dir.program("iptables", "env | sort > '" + out + "'; [ -e /proc/$$/fd/" +
                                                     std::to_string(leaked) + " ] && echo LEAKED >> '" + out +
                                                     "'; exit 0"));
    EXPECT_TRUE(ipt.setup("0a1b2c3d"));
    ::close(leaked);
    ::unsetenv("TARNWICK_ROUTER_TEST_SECRET");
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("PWD=") && !line.starts_with("OLDPWD="))  // set by the shell itself
            lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
}

// The limit of every program run for one test.
class ProgramLimit {
public:
    explicit ProgramLimit(std::chrono::milliseconds limit) : previous_(router::set_program_limit(limit)) {}
    ~ProgramLimit() { router::set_program_limit(previous_); }
    ProgramLimit(const ProgramLimit&) = delete;
    ProgramLimit& operator=(const ProgramLimit&) = delete;

private:
    std::chrono::milliseconds previous_;
};

// Gone, or a zombie that only its new parent can reap.
bool process_gone(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const auto paren = line.rfind(')');
    return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// A program that does not end within the limit (iptables waiting for another
// program's xtables lock, say) is killed with what it started and reaped, and
// the run fails at once naming it; one that reads and writes far more than a
// pipe holds, on all three streams, still completes.
TEST(Programs, ARunPastTheLimitIsKilledAndFailsNamingTheProgram) {
    FakeDir dir;
    // Writes its own pid and a child's, then waits for the child.
    const auto stuck = [&](const std::string& name) {
        const std::string pids = dir.path() + "/" + name + ".pids";
        return dir.program(name, "echo $$ > '" + pids + "'; sleep 20 & echo $! >> '" + pids + "'; wait");
    };
    const std::string big(1 << 20, 'i');
    struct Case {
        const char* label;
        std::string program;
        std::string input;
        std::chrono::milliseconds limit;
        std::string error;  // empty: completes
    };
    using std::chrono::milliseconds;
    const std::vector<Case> cases = {
        {"stuck", stuck("iptables"), "", milliseconds(300), "iptables did not finish within 300 ms"},
        {"stuck, input never read", stuck("nft"), big, milliseconds(300), "nft did not finish within 300 ms"},
        {"large output on both streams", dir.program("echo-big", "cat; head -c 1048576 /dev/zero | tr '\\0' e >&2"),
         big, router::kProgramLimit, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProgramLimit limit(c.limit);
        const auto started = std::chrono::steady_clock::now();
        auto run = router::run_program(c.program, {}, c.input);
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + std::chrono::seconds(5));
        if (c.error.empty()) {
            ASSERT_TRUE(run.has_value()) << run.error().message();
            EXPECT_TRUE(run->success());
            EXPECT_EQ(run->out, c.input);
            EXPECT_EQ(run->err, std::string(1 << 20, 'e'));
            continue;
        }
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error().message(), c.error);
        EXPECT_EQ(run.error().code, router::program_timed_out());
        std::ifstream in(c.program + ".pids");
        std::vector<std::string> pids;
        for (std::string pid; std::getline(in, pid);)
            pids.push_back(pid);
        ASSERT_EQ(pids.size(), 2u);
        EXPECT_TRUE(process_gone(pids[0])) << "the program itself is reaped";
        EXPECT_TRUE(tarnwick_testing::eventually([&] { return process_gone(pids[1]); })) << "and what it started";
    }

    // The backends keep their error kinds; the text names the program.
    ProgramLimit limit(milliseconds(300));
    router::Iptables ipt(stuck("iptables-b"));
    EXPECT_EQ(error_text(ipt.setup("0a1b2c3d")), "iptables error: IO error: iptables-b did not finish within 300 ms");
    router::Nft nft(stuck("nft-b"));
    EXPECT_EQ(error_text(nft.setup("0a1b2c3d")), "nft: unable to execute \"nft\": nft-b did not finish within 300 ms");
}

TEST(BackendChoice, ProbesNftWithARealOperationThenIptables) {
    FakeDir dir;
    const std::string ok_nft = dir.program("nft", "exit 0");
    const std::string ok_ipt = dir.program("iptables", "exit 0");
    // `nft --version` works here, listing does not: a kernel without nf_tables.
    const std::string no_kernel_nft = dir.program("nft-nokernel", "[ \"$1\" = --version ] && exit 0; exit 1");
    const std::string bad_ipt = dir.program("iptables-bad", "exit 3");
    enum class Want { Nft, Iptables, None };
    struct Case {
        const char* label;
        std::uint8_t selector;
        std::string nft, iptables;
        Want want;
    };
    const std::vector<Case> cases = {
        {"both", 2, ok_nft, ok_ipt, Want::Nft},
        {"only iptables", 2, dir.missing("nft"), ok_ipt, Want::Iptables},
        {"failing nft", 2, no_kernel_nft, ok_ipt, Want::Iptables},
        {"neither", 2, dir.missing("nft"), dir.missing("iptables"), Want::None},
        {"failing both", 2, no_kernel_nft, bad_ipt, Want::None},
        {"nftables chosen", 0, dir.missing("nft"), dir.missing("iptables"), Want::Nft},
        {"iptables chosen", 1, dir.missing("nft"), dir.missing("iptables"), Want::Iptables},
        {"other value", 7, dir.missing("nft"), dir.missing("iptables"), Want::Iptables},
        {"largest value", 255, dir.missing("nft"), dir.missing("iptables"), Want::Iptables},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto chosen = router::new_netfilter(c.selector, {c.nft, c.iptables});
        if (c.want == Want::None) {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error().to_string(), "netfilter not supported, maybe missing nft or iptables");
            continue;
        }
        ASSERT_TRUE(chosen) << chosen.error().to_string();
        if (c.want == Want::Nft)
            EXPECT_NE(dynamic_cast<router::Nft*>(chosen->get()), nullptr);
        else
            EXPECT_NE(dynamic_cast<router::Iptables*>(chosen->get()), nullptr);
    }
    EXPECT_EQ(dir.runs("nft"), std::vector<std::string>{"list tables"});
    EXPECT_EQ(dir.runs("iptables"), (std::vector<std::string>{"--version", "--version"}));
    EXPECT_EQ(dir.runs("nft-nokernel"), (std::vector<std::string>{"list tables", "list tables"}));
}

// A fake sysctl keeping values in files named by key ("/" stored as "%").
std::string fake_sysctl(const FakeDir& dir, const std::string& name, const std::string& extra = "") {
    const std::string store = dir.path() + "/" + name + ".d";
    std::filesystem::create_directories(store);
    return dir.program(name, extra +
                                 "\n"
                                 "case \"$1\" in\n"
                                 "  -n) k=$(echo \"$2\" | tr / %); cat '" +
                                 store +
                                 "'/\"$k\" || exit 255;;\n"
                                 "  -q) k=$(echo \"${3%%=*}\" | tr / %); v=${3#*=}; echo \"$v\" > '" +
                                 store +
                                 "'/\"$k\";;\n"
                                 "esac");
}

std::string file_of(std::string key) {
    std::replace(key.begin(), key.end(), '/', '%');
    return key;
}

std::string stored(const FakeDir& dir, const std::string& name, const std::string& key) {
    std::ifstream in(dir.path() + "/" + name + ".d/" + file_of(key));
    std::string v;
    std::getline(in, v);
    return v;
}

void store(const FakeDir& dir, const std::string& name, const std::string& key, const std::string& v) {
    std::ofstream(dir.path() + "/" + name + ".d/" + file_of(key)) << v << "\n";
}

TEST(RpFilter, LoosensOnlyTheGivenInterfacesAndRestoresTheirValues) {
    FakeDir dir;
    const std::string sysctl = fake_sysctl(dir, "sysctl");
    store(dir, "sysctl", "net.ipv4.conf.0a1b2c3d.rp_filter", "0");
    store(dir, "sysctl", "net.ipv4.conf.eth0/100.rp_filter", "1");
    store(dir, "sysctl", "net.ipv4.conf.7e7e7e7e.rp_filter", "1");
    router::RpFilter rp(sysctl);
    const std::vector<std::string> first = {"0a1b2c3d", "eth0.100"};
    ASSERT_TRUE(rp.loosen(first));
    EXPECT_EQ(stored(dir, "sysctl", "net.ipv4.conf.0a1b2c3d.rp_filter"), "2");
    EXPECT_EQ(stored(dir, "sysctl", "net.ipv4.conf.eth0/100.rp_filter"), "2");
    // A second exit network: the uplink's original value is kept, not the 2.
    const std::vector<std::string> second = {"7e7e7e7e", "eth0.100"};
    ASSERT_TRUE(rp.loosen(second));
    EXPECT_EQ(stored(dir, "sysctl", "net.ipv4.conf.7e7e7e7e.rp_filter"), "2");
    ASSERT_TRUE(rp.restore());
    EXPECT_EQ(stored(dir, "sysctl", "net.ipv4.conf.0a1b2c3d.rp_filter"), "0");
    EXPECT_EQ(stored(dir, "sysctl", "net.ipv4.conf.eth0/100.rp_filter"), "1");
    EXPECT_EQ(stored(dir, "sysctl", "net.ipv4.conf.7e7e7e7e.rp_filter"), "1");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/sysctl.d/net.ipv4.conf.all.rp_filter"));
    const auto runs = dir.runs("sysctl").size();
    ASSERT_TRUE(rp.restore());  // nothing left to restore
    EXPECT_EQ(dir.runs("sysctl").size(), runs);
}

// What the filter remembers is handed to `keep` before a value is first
// written over and again once values are back; a filter of a later process
// that adopts what was kept puts those values back.
TEST(RpFilter, KeepsWhatItRemembersForALaterProcess) {
    using Remembered = router::RpFilter::Remembered;
    FakeDir dir;
    const std::string sysctl = fake_sysctl(dir, "sysctl");
    const std::string key = "net.ipv4.conf.up0.rp_filter";
    store(dir, "sysctl", key, "1");
    std::vector<std::pair<Remembered, std::string>> told;  // with the value on the host then
    auto keep = [&](const Remembered& r) -> std::expected<void, std::string> {
        told.emplace_back(r, stored(dir, "sysctl", key));
        return {};
    };

    router::RpFilter killed(sysctl, keep);
    const std::vector<std::string> up = {"up0"};
    ASSERT_TRUE(killed.loosen(up));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_pair(Remembered{{"up0", "1"}}, std::string("1")));
    EXPECT_EQ(stored(dir, "sysctl", key), "2");
    ASSERT_TRUE(killed.loosen(up));  // remembered already: nothing new to keep
    EXPECT_EQ(told.size(), 1u);

    // The process ends without restoring; the next one adopts what was kept.
    const Remembered left = told.back().first;
    told.clear();
    router::RpFilter next(sysctl, keep);
    next.adopt(left);
    ASSERT_TRUE(next.restore());
    EXPECT_EQ(stored(dir, "sysctl", key), "1");
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().first, Remembered{});
}

// A value that could not be written is not remembered (nothing was changed
// to put back), and restore_except puts back all but what is still needed.
TEST(RpFilter, ForgetsWhatItCouldNotChangeAndRestoresAllButWhatIsKept) {
    using Remembered = router::RpFilter::Remembered;
    FakeDir dir;
    Remembered last{{"none", "0"}};
    const auto remember = [&last](const Remembered& r) -> std::expected<void, std::string> {
        last = r;
        return {};
    };
    router::RpFilter read_only(dir.program("sysctl-ro", "case \"$*\" in *=*) exit 255;; esac; echo 1"), remember);
    const std::vector<std::string> one = {"0a1b2c3d"};
    EXPECT_FALSE(read_only.loosen(one));
    EXPECT_EQ(last, Remembered{});
    // Read-only but loose already: loosened, and nothing to put back, so the
    // restore writes nothing that would fail.
    router::RpFilter loose(dir.program("sysctl-ro-loose", "case \"$*\" in *=*) exit 255;; esac; echo 2"), remember);
    EXPECT_TRUE(loose.loosen(one));
    EXPECT_EQ(last, Remembered{});
    EXPECT_TRUE(loose.restore());
    // A value remembered (by an earlier loosening or process) whose switch is
    // read-only by now: one that holds the value already is back as it was
    // and forgotten; any other stays loose and remembered for a later try.
    const struct {
        const char* had;
        bool back;
    } kept[] = {{"2", true}, {"1", false}};
    for (const auto& k : kept) {
        SCOPED_TRACE(k.had);
        loose.adopt({{"all", k.had}});
        EXPECT_EQ(loose.restore().has_value(), k.back);
        EXPECT_EQ(last, (k.back ? Remembered{} : Remembered{{"all", k.had}}));
    }

    const std::string sysctl = fake_sysctl(dir, "sysctl");
    store(dir, "sysctl", "net.ipv4.conf.0a1b2c3d.rp_filter", "0");
    store(dir, "sysctl", "net.ipv4.conf.up0.rp_filter", "1");
    router::RpFilter rp(sysctl);
    const std::vector<std::string> both = {"0a1b2c3d", "up0"};
    ASSERT_TRUE(rp.loosen(both));
    const std::vector<std::string> keep = {"up0"};
    ASSERT_TRUE(rp.restore_except(keep));
    EXPECT_EQ(stored(dir, "sysctl", "net.ipv4.conf.0a1b2c3d.rp_filter"), "0");
    EXPECT_EQ(stored(dir, "sysctl", "net.ipv4.conf.up0.rp_filter"), "2");
    ASSERT_TRUE(rp.restore());
    EXPECT_EQ(stored(dir, "sysctl", "net.ipv4.conf.up0.rp_filter"), "1");
}

// A value whose record cannot be kept is not written over (a kill would leave
// it changed with nothing to put it back), unless it needs no write.
TEST(RpFilter, AValueThatCannotBeKeptIsNotChanged) {
    using Remembered = router::RpFilter::Remembered;
    const struct {
        const char* had;
        bool loosened;
    } cases[] = {{"1", false}, {"0", false}, {"2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.had);
        FakeDir dir;
        const std::string sysctl = fake_sysctl(dir, "sysctl");
        const std::string key = "net.ipv4.conf.all.rp_filter";
        store(dir, "sysctl", key, c.had);
        std::vector<Remembered> told;
        router::RpFilter rp(sysctl, [&](const Remembered& r) -> std::expected<void, std::string> {
            told.push_back(r);
            if (!r.empty())
                return std::unexpected(std::string("Read-only file system (os error 30)"));
            return {};
        });
        const std::vector<std::string> all = {"all"};
        const auto loosened = rp.loosen(all);
        ASSERT_EQ(loosened.has_value(), c.loosened);
        if (!c.loosened) {
            EXPECT_EQ(loosened.error().to_string(), "keep host values failed: Read-only file system (os error 30)");
        }
        EXPECT_EQ(stored(dir, "sysctl", key), c.loosened ? "2" : c.had);
        EXPECT_EQ(told.back(), Remembered{}) << "the record holds nothing it could not keep";
        const auto runs = dir.runs("sysctl").size();
        ASSERT_TRUE(rp.restore());  // nothing remembered, nothing written
        EXPECT_EQ(dir.runs("sysctl").size(), runs);
    }
}

// A value goes back only while it holds the one the filter wrote: one that
// another program set meanwhile stays, and ours is forgotten.
TEST(RpFilter, AValueAnotherProgramSetMeanwhileStays) {
    using Remembered = router::RpFilter::Remembered;
    FakeDir dir;
    const std::string sysctl = fake_sysctl(dir, "sysctl");
    const std::string key = "net.ipv4.conf.all.rp_filter";
    store(dir, "sysctl", key, "1");
    Remembered last;
    router::RpFilter rp(sysctl, [&last](const Remembered& r) -> std::expected<void, std::string> {
        last = r;
        return {};
    });
    const std::vector<std::string> all = {"all"};
    ASSERT_TRUE(rp.loosen(all));
    store(dir, "sysctl", key, "0");
    ASSERT_TRUE(rp.restore());
    EXPECT_EQ(stored(dir, "sysctl", key), "0");
    EXPECT_EQ(last, Remembered{});
    // Adopted from an earlier process: the same.
    rp.adopt({{"all", "1"}});
    ASSERT_TRUE(rp.restore());
    EXPECT_EQ(stored(dir, "sysctl", key), "0");
    EXPECT_EQ(last, Remembered{});
    // Still ours: back to the value it had.
    store(dir, "sysctl", key, "1");
    ASSERT_TRUE(rp.loosen(all));
    ASSERT_TRUE(rp.restore());
    EXPECT_EQ(stored(dir, "sysctl", key), "1");
}

TEST(RpFilter, RefusesBadNamesAndReportsProgramFailures) {
    FakeDir dir;
    router::RpFilter refuse(fake_sysctl(dir, "sysctl"));
    for (std::string bad : {"", "-w", "a=b", "a/b", "all rp", ".", "..", "0123456789abcdef", "eth0\n"}) {
        SCOPED_TRACE(bad);
        const std::vector<std::string> names = {"0a1b2c3d", bad};
        auto r = refuse.loosen(names);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "invalid interface name");
    }
    EXPECT_TRUE(dir.runs("sysctl").empty());

    const std::vector<std::string> one = {"0a1b2c3d"};
    router::RpFilter missing(dir.missing("sysctl"));
    EXPECT_EQ(missing.loosen(one).error().to_string(), "unable to execute \"sysctl\": No such file or directory");
    router::RpFilter failing(dir.program("sysctl-fail", "exit 255"));
    EXPECT_EQ(failing.loosen(one).error().to_string(), "\"sysctl\" did not return successfully");
    router::RpFilter odd(dir.program("sysctl-odd", "echo 'x; y'"));
    EXPECT_EQ(odd.loosen(one).error().to_string(), "unexpected rp_filter value: x; y");
}

TEST(OffRuntime, RunsOnAnotherThreadAndCarriesResultsAndExceptions) {
    runtime::Runtime rt(1);
    auto [caller, worker, value] =
        rt.block_on([]() -> runtime::Task<std::tuple<std::thread::id, std::thread::id, int>> {
            const auto here = std::this_thread::get_id();
            auto there = co_await router::off_runtime([] { return std::this_thread::get_id(); });
            auto v = co_await router::off_runtime([] { return std::expected<int, router::NetfilterError>(7); });
            co_return std::tuple{here, there, *v};
        }());
    EXPECT_NE(caller, worker);
    EXPECT_EQ(value, 7);
    EXPECT_THROW(rt.block_on(router::off_runtime([]() -> int { throw std::runtime_error("boom"); })),
                 std::runtime_error);
}

// The runtime goes as soon as the waiter has its result, while the worker
// thread may still be finishing its hand-over: it must touch nothing of the
// runtime by then (under AddressSanitizer a use after free aborts the program).
TEST(OffRuntime, TheRuntimeMayGoRightAfterTheResult) {
    for (int i = 0; i < 200; ++i) {
        runtime::Runtime rt(2);
        EXPECT_EQ(rt.block_on(router::off_runtime([i] { return i; })), i);
    }
}

// The host's own reverse-path check, read from nftables at the exit node's
// use (by both backends): one that leaves the packet mark out of its lookup or
// runs at or before the exit-node marks (-150) is named in a WARN with its
// table and the base chain that reaches it; the use still succeeds.
TEST(ExitNodeUse, TheHostsReversePathChecksThatTheMarksCannotSatisfyAreNamed) {
    const auto chain = [](const std::string& family, const std::string& table, const std::string& name,
                          const std::string& hook, int prio) {
        std::string c = R"({"chain":{"family":")" + family + R"(","table":")" + table + R"(","name":")" + name + '"';
        if (!hook.empty())
            c +=
                R"(,"type":"filter","hook":")" + hook + R"(","prio":)" + std::to_string(prio) + R"(,"policy":"accept")";
        return c + "}}";
    };
    const auto rule = [](const std::string& family, const std::string& table, const std::string& chain,
                         const std::string& expr) {
        return R"({"rule":{"family":")" + family + R"(","table":")" + table + R"(","chain":")" + chain +
               R"(","handle":9,"expr":[)" + expr + "]}}";
    };
    const auto check = [](const std::string& flags) {
        return R"({"match":{"op":"==","left":{"fib":{"result":"oif","flags":[)" + flags +
               R"(]}},"right":false}},{"drop":null})";
    };
    const std::string with_mark = check(R"("saddr","mark","iif")");
    const std::string without_mark = check(R"("saddr","iif")");
    struct Case {
        const char* label;
        std::vector<std::string> items;
        const char* named;  // "table chain" of the WARN, or nullptr for none
    };
    const Case cases[] = {
        {"the usual form: with the mark, at mangle + 10",
         {chain("inet", "fw", "pre", "prerouting", -140), rule("inet", "fw", "pre", with_mark)},
         nullptr},
        {"without the mark",
         {chain("inet", "fw", "pre", "prerouting", -140), rule("inet", "fw", "pre", without_mark)},
         "inet fw pre"},
        {"at raw priority, before connection tracking",
         {chain("ip", "early", "raw", "prerouting", -300), rule("ip", "early", "raw", with_mark)},
         "ip early raw"},
        {"at the marks' own priority",
         {chain("inet", "fw", "mangle", "prerouting", -150), rule("inet", "fw", "mangle", with_mark)},
         "inet fw mangle"},
        {"in a chain that the base chain jumps to",
         {chain("inet", "firewalld", "filter_PREROUTING", "prerouting", 10),
          chain("inet", "firewalld", "rpfilter", "", 0),
          rule("inet", "firewalld", "filter_PREROUTING", R"({"jump":{"target":"rpfilter"}})"),
          rule("inet", "firewalld", "rpfilter", without_mark)},
         "inet firewalld filter_PREROUTING"},
        {"a lookup of the destination",
         {chain("inet", "fw", "raw", "prerouting", -300),
          rule(
              "inet", "fw", "raw",
              R"({"match":{"op":"==","left":{"fib":{"result":"type","flags":["daddr"]}},"right":"local"}},{"accept":null})")},
         nullptr},
        {"an IPv6 table's check",
         {chain("ip6", "fw", "pre", "prerouting", -140), rule("ip6", "fw", "pre", without_mark)},
         nullptr},
        {"an inet table's check of IPv6 packets only",
         {chain("inet", "fw", "pre", "prerouting", -140),
          rule("inet", "fw", "pre",
               R"({"match":{"op":"==","left":{"meta":{"key":"nfproto"}},"right":"ipv6"}},)" + without_mark)},
         nullptr},
    };
    FakeDir dir;
    const std::string ruleset = dir.path() + "/ruleset.json";
    const std::string nft =
        dir.program("nft", "case \"$*\" in *list*) cat '" + ruleset + "';; *) cat >/dev/null;; esac");
    const std::string iptables = dir.program("iptables", "exit 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string text = R"({"nftables":[{"metainfo":{"json_schema_version":1}})";
        for (const std::string& item : c.items)
            text += "," + item;
        text += "]}";
        std::ofstream(ruleset) << text;
        router::Nft by_nft(nft);
        router::Iptables by_iptables(iptables);
        for (router::Netfilter* backend :
             {static_cast<router::Netfilter*>(&by_nft), static_cast<router::Netfilter*>(&by_iptables)}) {
            const logger::Capture capture(logger::Level::Warn);
            EXPECT_EQ(error_text(backend->use_exit_node("0a1b2c3d")), "success");
            const auto lines = capture.lines();
            if (!c.named) {
                EXPECT_TRUE(lines.empty()) << lines.front();
                continue;
            }
            ASSERT_EQ(lines.size(), 1u);
            const std::string named = c.named;
            const auto space = named.rfind(' ');
            EXPECT_NE(lines[0].find("reverse-path check"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("table=\"" + named.substr(0, space) + '"'), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("chain=\"" + named.substr(space + 1) + '"'), std::string::npos) << lines[0];
        }
    }
}

}  // namespace
