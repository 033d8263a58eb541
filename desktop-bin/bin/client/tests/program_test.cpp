// tarnwick-cli as a program, in a private network namespace of this test
// process (so that 127.0.0.1:7141 is the fake daemon's and nobody else's).

#include "tarnwick_testing/build_tree.hpp"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "account_fixture.hpp"
#include "fake_daemon.hpp"
#include "tmux_session.hpp"

using tarnwick_cli::testing::AccountAnswer;
using tarnwick_cli::testing::AccountFixture;
using tarnwick_cli::testing::Answer;
using tarnwick_cli::testing::FakeDaemon;
using tarnwick_cli::testing::Tmux;

// Answers are written naming only what differs from the default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Runs the command-line program as a child process against a FakeDaemon and compares its exit
// status, its output and the requests the daemon recorded. The Program fixture gives each test a
// fresh network namespace, a daemon on port 7141 and a scratch directory. Tests set the daemon's
// answers first, then start the program, then read the recorded requests. Runs without interaction
// go through run_cli, which forks, executes and collects output with drain. The prompts need a
// real terminal, so those tests type into a Tmux session and poll the pane text and exit-status
// files with eventually.
const std::string kCli = tarnwick_testing::build_file(TARNWICK_CLI_PATH);

// A new network namespace starts with its loopback interface down, and until it is up nothing can
// connect to 127.0.0.1. Returns false when the socket or either ioctl fails, with errno left for
// the caller only as far as close does not change it.
bool bring_lo_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The structure is zeroed and the copy stops one byte short of IFNAMSIZ, so the interface name
    // always ends in a null byte.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first so that IFF_UP is added to them rather than replacing them.
    // If the read fails, the short circuit on ok keeps the set call from running with flags that
    // were never filled in.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

// Waits at most `limit` for `pred`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The steady clock keeps the limit right even if the system time is changed while a test
    // waits.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and a limit of zero still tests the condition once.
    return pred();
}

// A file that cannot be opened reads as an empty string, the same as an empty file. A caller that
// must tell the two apart has to check for existence itself.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Says where the child's standard error goes. Pipe and Pty both end up in ProgramRun::err, but
// only Pty looks like a terminal to the program. File sends it to a path and leaves err empty.
// ClosedOut keeps standard error on a pipe and instead takes away the reader of standard output.
enum class ErrTo { Pipe, Pty, File, ClosedOut };

struct ProgramRun {
    // Stays -1 unless the program exits by itself, so death by a signal can never be mistaken for
    // one of the expected statuses 0, 1 or 2.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads fds until all reach the end (or the bound passes).
void drain(std::vector<std::pair<int, std::string*>> fds) {
    // The bound covers the whole call, not each read. drain takes over the descriptors it is given
    // and closes each one when it reaches its end, so callers must not close them again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fds.empty() && std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> p;
        for (auto& [fd, _] : fds)
            p.push_back({fd, POLLIN, 0});
        // The 200 ms timeout brings the loop back to check the deadline even when the child writes
        // nothing. A poll that times out or is interrupted simply goes round again.
        if (::poll(p.data(), p.size(), 200) <= 0)
            continue;
        // Goes from the last entry to the first because the body may erase entry i. Erasing shifts
        // only later entries, which are already handled, so p[i] and fds[i] keep naming the same
        // descriptor.
        for (std::size_t i = p.size(); i-- > 0;) {
            // POLLHUP and POLLERR count as readable too: once the writer is gone they may be the
            // only events, and the read below is what finds the end.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].first, buf, sizeof buf);
            // Zero and a negative result both mean the end. A pipe whose writers are gone gives 0,
            // while on Linux a pty master whose slave side is closed fails with EIO.
            if (n > 0) {
                fds[i].second->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].first);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
    }
}

// Runs the program once to its end. The child gets /dev/null as standard input, a pipe as standard
// output and err_to's choice as standard error; the parent drains what it captures and then reaps
// the child. err_file is used only with ErrTo::File.
ProgramRun run_cli(const std::vector<std::string>& args, ErrTo err_to = ErrTo::Pipe,
                   const std::filesystem::path& err_file = {}) {
    int out_pipe[2];
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe's own descriptors out of the program. The copies dup2 makes on
    // 0, 1 and 2 do not carry the flag, so those survive the exec.
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    int pty_master = -1;
    int pty_slave = -1;
    // A pty makes standard error a terminal for the program. Its default line discipline turns
    // each newline into a carriage return and newline, which is why tests using Pty expect \r\n.
    if (err_to == ErrTo::Pty) {
        EXPECT_EQ(::openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr), 0);
    } else if (err_to != ErrTo::File) {
        EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    }
    // Closing the read end before the fork means neither process holds one, so the program's first
    // write to standard output meets a broken pipe.
    if (err_to == ErrTo::ClosedOut)
        ::close(out_pipe[0]);
    // The command line and environment are made before the fork: the test
    // process runs the fake daemon's threads, and an allocation in the child
    // could wait forever on a lock one of them held at the fork.
    std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execve finds the end of both argv and envp by a null pointer.
    argv.push_back(nullptr);
    // Takes effect when the program is built with AddressSanitizer. A finding then aborts, and
    // death by signal is reported as status -1, which no test expects. The string must outlive the
    // fork because envp points into it.
    std::string asan_options = "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1";
    std::vector<char*> envp;
    // Copies the environment without any inherited ASAN_OPTIONS, so the setting above is the only
    // one. The prefix compared is 13 characters long, including the equals sign.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).substr(0, 13) != "ASAN_OPTIONS=")
            envp.push_back(*e);
    envp.push_back(asan_options.data());
    envp.push_back(nullptr);
    // From here to the exec the child makes only plain system calls on memory prepared earlier. If
    // the exec fails it leaves with _exit(127), which skips the exit handlers and buffers copied
    // from the test process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out_pipe[1], 1);
        if (err_to == ErrTo::Pty)
            ::dup2(pty_slave, 2);
        else if (err_to == ErrTo::File)
            ::dup2(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        else
            ::dup2(err_pipe[1], 2);
        ::execve(kCli.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ProgramRun r;
    // The parent must close its own copies of the write ends and of the pty slave before draining.
    // While one stays open here, the matching read end never reports its end, even after the
    // program has exited.
    std::vector<std::pair<int, std::string*>> fds;
    if (err_to != ErrTo::ClosedOut)
        fds.emplace_back(out_pipe[0], &r.out);
    if (err_to == ErrTo::Pty) {
        ::close(pty_slave);
        fds.emplace_back(pty_master, &r.err);
    } else if (err_to != ErrTo::File) {
        ::close(err_pipe[1]);
        fds.emplace_back(err_pipe[0], &r.err);
    }
    // Draining comes before waitpid: a program that writes more than a pipe holds would block on
    // the write, and waiting for it first would never return.
    drain(fds);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Flattens each recorded request into one string, in the order of d.requests(), so that a test can
// compare a whole exchange at once. The body follows after a space only if there is one: a logout
// becomes "POST /logout".
std::vector<std::string> bodies(const FakeDaemon& d) {
    std::vector<std::string> out;
    for (const auto& r : d.requests())
        out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    return out;
}

// Gives each test its own namespace, fake daemon and directory. Because the namespace is new each
// time, port 7141 is free at the start whatever an earlier test bound.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating a network namespace needs privilege. A skip here also keeps the test body from
        // running, so no test has to check that daemon exists.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a private network namespace";
        // unshare moves only the calling thread. It has to come before the daemon is built, so
        // that threads and processes started from here on inherit the new namespace.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_TRUE(bring_lo_up());
        daemon = std::make_unique<FakeDaemon>("127.0.0.1", 7141);
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory.
        dir = std::filesystem::temp_directory_path() / ("tarnwick-cli-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    // Runs after a skipped or failed SetUp as well. dir is then still empty, and the check keeps
    // remove_all from being called without a real path.
    void TearDown() override {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    std::unique_ptr<FakeDaemon> daemon;
    std::filesystem::path dir;
};

}  // namespace

TEST_F(Program, ConnectTwoIdsShowsLinesOnATerminal) {
    auto r = run_cli({"connect", "01010101", "02020202"}, ErrTo::Pty);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Each search starts where the previous hit began, so a line found only before its predecessor
    // does not count. Other text may stand in between.
    std::size_t at = 0;
    for (const char* line : {"connect to 01010101\r\n", "01010101 connected\r\n", "connect to 02020202\r\n",
                             "02020202 connected\r\n", "connected\r\n"}) {
        const auto found = r.err.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in " << r.err;
        at = found;
    }
    // Each id goes in a request of its own, in the order of the arguments.
    EXPECT_EQ(bodies(*daemon), (std::vector<std::string>{R"(POST /connect {"network":"01010101"})",
                                                         R"(POST /connect {"network":"02020202"})"}));
}

TEST_F(Program, RefusedFirstIdEndsWithTheReport) {
    // This answer stands for the path, not for one id, so a second connect would fail just the
    // same. The request count below is what shows that the program stopped after the first.
    daemon->answer("POST /connect", Answer{.status = 500, .body = ""});
    auto r = run_cli({"connect", "01010101", "02020202"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: connect to 01010101 failed\n\nCaused by:\n    HTTP status server error (500 Internal Server "
              "Error) for url (http://127.0.0.1:7141/connect)\n");
    EXPECT_EQ(daemon->requests().size(), 1u) << "the second id is never sent";

    // A refusal in the envelope is a failure too, not "connected".
    daemon->answer("POST /connect",
                   Answer{.body = R"({"code":4294967295,"message":"the network id: 01010101 is not exist","data":null})"});
    // Runs on a terminal because the progress lines appear only there; on a pipe the missing
    // "connected" line would prove nothing. The report's newlines arrive as \r\n for the same
    // reason.
    auto refused = run_cli({"connect", "01010101"}, ErrTo::Pty);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.find("01010101 connected"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Error: connect to 01010101 failed\r\n\r\nCaused by:\r\n    the network id: 01010101 "
                               "is not exist\r\n"),
              std::string::npos)
        << refused.err;
}

// A change that failed inside the daemon, and one refused with its own text,
// end with the error report alone on standard error; a usage error sends
// nothing.
TEST_F(Program, AFailedChangeEndsWithTheReportAlone) {
    // Here the failure is carried by the JSON envelope, whose message becomes the cause in the
    // report. The logout below fails by HTTP status with a plain-text body instead.
    daemon->answer("POST /login",
                   Answer{.body = R"({"code":4294967295,"message":"error: platform config error","data":null})"});
    auto failed = run_cli({"login", "--token", "tok", "--skip-connect"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "Error: login failed\n\nCaused by:\n    error: platform config error\n");

    daemon->answer("POST /logout", Answer{.status = 403,
                                          .content_type = "text/plain; charset=utf-8",
                                          .body = "Forbidden: only root or the local account that made the current "
                                                  "login may change the daemon"});
    auto refused = run_cli({"logout"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: logout failed\n")) << refused.err;
    EXPECT_EQ(refused.err.find("hint:"), std::string::npos) << refused.err;

    // The malformed id is caught while the arguments are parsed, which gives status 2 instead of
    // the 1 of a command that ran and failed. The final count of 2 is the login and the logout
    // above.
    auto usage = run_cli({"connect", "not-an-id"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err.find("hint:"), std::string::npos) << usage.err;
    EXPECT_EQ(daemon->requests().size(), 2u) << "a usage error sends nothing";
}

TEST_F(Program, DaemonAbsentAndUnreadable) {
    daemon->answer("GET /healthz", Answer{.body = "<html>"});
    auto garbled = run_cli({"status"});
    EXPECT_EQ(garbled.status, 1) << "only a daemon that does not listen is Stopped";
    EXPECT_EQ(garbled.out, "");
    EXPECT_EQ(garbled.err,
              "Error: error decoding response body\n\nCaused by:\n    expected value at line 1 column 1\n");

    // With nothing listening, status treats the refused connection as an answer and exits 0.
    // logout needed the daemon to do something, so the same condition is a failure there.
    daemon->stop();
    auto status = run_cli({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "Stopped\n");
    EXPECT_EQ(status.err, "");
    auto logout = run_cli({"logout"});
    EXPECT_EQ(logout.status, 1);
    EXPECT_TRUE(logout.err.starts_with(
        "Error: error sending request for url (http://127.0.0.1:7141/logout)\n\nCaused by:\n    "))
        << logout.err;
    // The send error alone: no hint follows it.
    EXPECT_EQ(logout.err.find("hint:"), std::string::npos) << logout.err;
    EXPECT_EQ(garbled.err.find("hint:"), std::string::npos);
}

// With the daemon down, another account takes the port: the login token is
// not sent to it, and the command says why.
TEST_F(Program, ASquatterOnThePortGetsNothing) {
    // Stopping the daemon frees the port for the other process to bind.
    daemon->stop();
    // ready tells the parent that the child is listening; got carries back the number of bytes the
    // child received, as decimal text.
    int ready[2];
    int got[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(got, O_CLOEXEC), 0);
    const pid_t squatter = ::fork();
    // The group is changed before the user, since a process that has given up root may no longer
    // change its group.
    if (squatter == 0) {
        // nobody: listens on the port, takes one connection, counts what arrives on it.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        // Created after the change of user, so the kernel records the socket as belonging to
        // 65534, the account named in the expected error.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(7141);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0)
            ::_exit(3);
        (void)::write(ready[1], "r", 1);
        // The ready byte is written only after listen has succeeded, so login cannot run against a
        // port that is still closed. The polls are bounded so that the child ends even if nobody
        // connects.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1)
            ::_exit(4);
        const int conn = ::accept(fd, nullptr, nullptr);
        // Counts until the peer closes, an error occurs or nothing arrives for 30 seconds. A
        // program that connects and hangs up without writing leaves the total at 0.
        std::size_t total = 0;
        char buf[4096];
        for (;;) {
            pollfd q{conn, POLLIN, 0};
            if (::poll(&q, 1, 30000) != 1)
                break;
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0)
                break;
            total += static_cast<std::size_t>(n);
        }
        const std::string count = std::to_string(total);
        (void)::write(got[1], count.data(), count.size());
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(got[1]);
    // The parent has closed its write ends, so if the child dies before it is ready this read
    // returns 0 and the assertion fails, instead of waiting forever.
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    auto r = run_cli({"login", "--token", "secret-session-token"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: refusing to talk to 127.0.0.1:7141: it is served by local account 65534, not by root or this "
              "account\n\nCaused by:\n    another program may be posing as the daemon; nothing was sent to it\n")
        << r.err;
    // "0" says more than an empty string would: the child writes a count only after poll reported
    // a connection. Had none come, it would have exited silently and received would be "".
    std::string received;
    drain({{got[0], &received}});
    EXPECT_EQ(received, "0") << "bytes the squatter received";
    int status = 0;
    ::waitpid(squatter, &status, 0);
    ::close(ready[0]);
}

// Another account may listen on [::]:7141 IPv6-only beside the daemon: it
// takes no IPv4 connection, so commands to 127.0.0.1:7141 go on working.
TEST_F(Program, AnIpv6OnlyListenerOfAnotherAccountStopsNobody) {
    // The kernel names a socket's account by the file-system uid of its maker.
    const auto previous = static_cast<uid_t>(::setfsuid(65534));
    // Only the creation of the socket needs the other uid. It is put back at once, so that binding
    // and the later runs of the program happen under the test's own account.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::setfsuid(previous);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one), 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(7141);
    at.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 4), 0);

    daemon->answer(
        "GET /healthz",
        Answer{.body = R"({"login":false,"version":{"version":"v","commit":"c","build_date":"d"},"networks":[]})"});
    auto status = run_cli({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "NotLogin\n");
    EXPECT_EQ(status.err, "");
    auto logout = run_cli({"logout"});
    EXPECT_EQ(logout.status, 0) << logout.err;
    // Both commands reached the daemon, so the foreign listener on the same port number neither
    // received them nor caused a refusal.
    EXPECT_EQ(bodies(*daemon), (std::vector<std::string>{"GET /healthz", "POST /logout"}));
    ::close(fd);
}

TEST_F(Program, BareStatusView) {
    const std::string version = R"("version":{"version":"0.5.0-dev","commit":"c","build_date":"d"})";
    struct Case {
        std::string body;
        std::string out;
    };
    const std::vector<Case> cases{
        {R"({"login":false,)" + version + R"(,"networks":[]})", "NotLogin\n"},
        {R"({"login":true,)" + version + R"(,"client":{"id":"1a2b3c4d05"},"networks":[{"id":"0a1b2c3d","address":["10.20.0.5/16"],"paths":{},"override_paths":{}}],"super_layer":{"mode":1,"routes":["192.168.10.0/24"]}})",
         "Running 1a2b3c4d05\nSuper Layer: nat\n- 192.168.10.0/24\nConnected to: \n  0a1b2c3d 10.20.0.5/16\n"},
        {R"({"login":true,)" + version + R"(,"networks":[],"super_layer":{"mode":0,"routes":["\u001b[2J"]}})",
         "Running Unknown\nSuper Layer: off\n- \\u{1b}[2J\n"},
    };
    for (const auto& c : cases) {
        daemon->answer("GET /healthz", Answer{.body = c.body});
        auto r = run_cli({"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Program, QuietWithoutATerminal) {
    // Standard error redirected to a file: the connects run, nothing is shown.
    const auto err_file = dir / "err";
    // With ErrTo::File nothing is captured in r.err, so the file itself is read. The request count
    // shows that the silence does not come from the connects being skipped.
    auto r = run_cli({"connect", "01010101", "02020202"}, ErrTo::File, err_file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(err_file), "");
    EXPECT_EQ(daemon->requests().size(), 2u);

    // A closed standard output ends quietly.
    daemon->answer("GET /healthz",
                   Answer{.body = R"({"login":false,"version":{"version":"v","commit":"c","build_date":"d"},"networks":[]})"});
    // The write of "NotLogin" hits a pipe without a reader. Death by SIGPIPE would give status -1,
    // and a reported write error would appear in err; neither is accepted.
    auto closed = run_cli({"status"}, ErrTo::ClosedOut);
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.err, "");

    // "connect" alone without a terminal fetches the list, then the picker
    // refuses, and the report says what to do instead.
    daemon->answer("GET /available-network", Answer{.body = R"({"networks":[{"id":"0a0a0a0a"}]})"});
    // run_cli gives the program /dev/null and pipes, so there is no terminal to draw on. That the
    // last recorded request is the list shows no connect followed.
    auto picker = run_cli({"connect"});
    EXPECT_EQ(picker.status, 1);
    EXPECT_TRUE(
        picker.err.starts_with("Error: no terminal to choose networks on; pass the network ids instead: "
                               "tarnwick-cli connect <NETWORK_ID>...\n\nCaused by:\n    0: IO error: not a "
                               "terminal\n"))
        << picker.err;
    EXPECT_EQ(daemon->requests().back().target, "/available-network");
}

TEST_F(Program, EverySetCommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::string request;
    };
    // Pairs each command line with the exact request it must cause. Ids typed in capitals are sent
    // in lower case, options left out become null, "direct" drops the numbers after it, and "cap"
    // works like "capabilities". Mode names travel as numbers, "nat" as 1 and "l3-router" as 2.
    // --unset sends an empty list, and quotes within a route are escaped as JSON.
    const std::vector<Case> cases{
        {{"set", "use-exit-node"}, R"(POST /set-exit-node {"network":null,"exit_node":null})"},
        {{"set", "use-exit-node", "0A0B0C0D", "0102030405"},
         R"(POST /set-exit-node {"network":"0a0b0c0d","exit_node":"0102030405"})"},
        {{"set", "path", "0a0b0c0d", "0102030405", "multi", "3", "4"},
         R"(POST /set-override-paths {"network":"0a0b0c0d","paths":{"0102030405":{"MultiOrb":[3,4]}}})"},
        {{"set", "path", "0a0b0c0d", "0102030405", "orb", "3"},
         R"(POST /set-override-paths {"network":"0a0b0c0d","paths":{"0102030405":{"Orb":3}}})"},
        {{"set", "path", "0a0b0c0d", "0102030405", "direct", "3", "4"},
         R"(POST /set-override-paths {"network":"0a0b0c0d","paths":{"0102030405":"Direct"}})"},
        {{"set", "cap", "--exit-node", "true"}, R"(POST /setting/capabilities {"exit_node":true,"super_layer":null})"},
        {{"set", "capabilities", "--super-layer", "l3-router", "--exit-node", "false"},
         R"(POST /setting/capabilities {"exit_node":false,"super_layer":2})"},
        {{"set", "super-layer", "mode", "nat"}, R"(POST /setting/capabilities {"exit_node":null,"super_layer":1})"},
        {{"set", "super-layer", "routes", "10.0.0.0/8", "\"q\""},
         R"(POST /super-layer/routes {"routes":["10.0.0.0/8","\"q\""]})"},
        {{"set", "super-layer", "routes", "--unset"}, R"(POST /super-layer/routes {"routes":[]})"},
        {{"set", "accept-routes"}, R"(POST /set-route-permission {"permission":null,"network_id":null})"},
        {{"set", "accept-routes", "-p", "false", "-n", "0a0b0c0d"},
         R"(POST /set-route-permission {"permission":false,"network_id":"0a0b0c0d"})"},
        {{"logout"}, "POST /logout"},
        {{"disconnect"}, "POST /disconnect-all"},
        {{"login", "--token", "tok", "--skip-connect"}, R"(POST /login {"url":null,"token":"tok","force":false})"},
    };
    for (const auto& c : cases) {
        // The daemon keeps its record across all the cases, so each one is judged by growth:
        // exactly one request more than before, and that one the last. The count is asserted first
        // because back() needs a non-empty vector.
        const std::size_t before = daemon->requests().size();
        auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 0) << c.request << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.request;
        auto all = bodies(*daemon);
        ASSERT_EQ(all.size(), before + 1) << c.request;
        EXPECT_EQ(all.back(), c.request);
    }
    // A usage error sends nothing.
    const std::size_t before = daemon->requests().size();
    // The option takes true or false, so "yes" is rejected while parsing, with status 2.
    EXPECT_EQ(run_cli({"set", "cap", "--exit-node", "yes"}).status, 2);
    EXPECT_EQ(daemon->requests().size(), before);
}

// The picker, once, in a terminal that tmux provides.
TEST_F(Program, PickerUnderTmux) {
    if (!Tmux::installed())
        GTEST_SKIP() << "tmux is not installed";
    daemon->answer("GET /available-network",
                   Answer{.body = R"({"networks":[{"id":"0a0a0a0a"},{"id":"0b0b0b0b"},{"id":"0c0c0c0c"}]})"});
    Tmux tmux(dir);
    auto pane = [&](const std::string& name) { return tmux.pane(name); };
    // Runs the program in a session called name, then saves its exit status and the terminal
    // settings it left behind. The final sleep keeps the pane alive so that its text can still be
    // read. Returns 0 for success, as keys does.
    auto start = [&](const std::string& name) {
        const std::string script = kCli + " connect; echo $? > " + (dir / name).string() +
                                   ".exit; stty -a > " + (dir / name).string() + ".stty; sleep 30";
        return tmux.start(name, script) ? 0 : 1;
    };
    auto keys = [&](const std::string& name, const std::string& k) { return tmux.keys(name, k) ? 0 : 1; };
    // The shell writes the exit status before it opens the .stty file, so once both exist the
    // .exit file is complete.
    auto finished = [&](const std::string& name) { return std::filesystem::exists(dir / (name + ".exit")) &&
                                                           std::filesystem::exists(dir / (name + ".stty")); };

    // Choose the second and third after an empty confirmation.
    ASSERT_EQ(start("pick"), 0);
    // Waits for the last item, which means the whole list has been drawn before any key is sent.
    ASSERT_TRUE(eventually([&] { return pane("pick").find("[ ] 0c0c0c0c") != std::string::npos; })) << pane("pick");
    ASSERT_EQ(keys("pick", "Enter"), 0);
    // The prompt comes back unchanged; nothing is connected.
    ASSERT_TRUE(eventually([&] { return pane("pick").find("> [ ] 0a0a0a0a") != std::string::npos; })) << pane("pick");
    // The cursor starts on the first item, so each Down and Space pair checks the next one:
    // 0b0b0b0b, then 0c0c0c0c. The text waited for below shows the cursor and the check mark on
    // the third together.
    ASSERT_EQ(keys("pick", "Down Space Down Space"), 0);
    ASSERT_TRUE(eventually([&] { return pane("pick").find("> [x] 0c0c0c0c") != std::string::npos; })) << pane("pick");
    ASSERT_EQ(keys("pick", "Enter"), 0);
    ASSERT_TRUE(eventually([&] { return finished("pick"); })) << pane("pick");
    EXPECT_EQ(read_file(dir / "pick.exit"), "0\n") << pane("pick");
    EXPECT_NE(pane("pick").find("0b0b0b0b, 0c0c0c0c"), std::string::npos) << pane("pick");
    // The list is asked once; the repeated prompt reuses it.
    EXPECT_EQ(bodies(*daemon), (std::vector<std::string>{"GET /available-network",
                                                         R"(POST /connect {"network":"0b0b0b0b"})",
                                                         R"(POST /connect {"network":"0c0c0c0c"})"}));

    // Leaving with Esc, and interrupting with Ctrl-C: an error, the terminal restored.
    for (const std::string& key : {std::string("Escape"), std::string("q"), std::string("C-c")}) {
        // Each key gets its own session and file names; otherwise the files of an earlier run
        // would make finished true at once.
        const std::string name = key == "C-c" ? "interrupt" : (key == "q" ? "quit" : "escape");
        const std::size_t before = daemon->requests().size();
        ASSERT_EQ(start(name), 0);
        ASSERT_TRUE(eventually([&] { return pane(name).find("[ ] 0c0c0c0c") != std::string::npos; })) << pane(name);
        ASSERT_EQ(keys(name, key), 0);
        ASSERT_TRUE(eventually([&] { return finished(name); })) << pane(name);
        EXPECT_EQ(read_file(dir / (name + ".exit")), "1\n") << pane(name);
        EXPECT_NE(pane(name).find("Error: "), std::string::npos) << pane(name);
        const std::string stty = read_file(dir / (name + ".stty"));
        // stty -a prints a setting that is on by its bare name and one that is off with a minus in
        // front. The leading space keeps "-icanon" from matching here. The space after "-echo"
        // below keeps out longer names such as "-echonl", which are normally off.
        EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
        EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
        EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
        EXPECT_EQ(stty.find("-isig"), std::string::npos) << stty;
        // Fetching the list again is expected in each run, so only the requests added by this run
        // are checked, and only for connects.
        for (std::size_t i = before; i < daemon->requests().size(); ++i)
            EXPECT_NE(daemon->requests()[i].target, "/connect");
    }

    // An empty list of networks is refused by the picker.
    daemon->answer("GET /available-network", Answer{.body = R"({"networks":[]})"});
    // There is nothing to choose, so the program ends by itself and no key is sent.
    ASSERT_EQ(start("empty"), 0);
    ASSERT_TRUE(eventually([&] { return finished("empty"); })) << pane("empty");
    EXPECT_EQ(read_file(dir / "empty.exit"), "1\n");
    EXPECT_NE(pane("empty").find("Error: Empty list of items"), std::string::npos) << pane("empty");
}

TEST_F(Program, StatusSubcommands) {
    const std::string version = R"("version":{"version":"0.5.0-dev","commit":"c","build_date":"d"})";
    // Not logged in: the debug routes answer "not login" with null data, so
    // the views print nothing and succeed.
    daemon->answer("GET /healthz", Answer{.body = R"({"login":false,)" + version + R"(,"networks":[]})"});
    daemon->answer("GET /debug/orb", Answer{.body = R"({"code":1,"message":"not login","data":null})"});
    daemon->answer("GET /debug/p2p", Answer{.body = R"({"code":1,"message":"not login","data":null})"});
    for (const auto& args : std::vector<std::vector<std::string>>{{"status", "orb"}, {"status", "p2p", "-d"},
                                                                  {"status", "networks"}}) {
        auto r = run_cli(args);
        EXPECT_EQ(r.status, 0) << args[1] << r.err;
        EXPECT_EQ(r.out, "") << args[1];
    }

    // Logged in: each view's text, colours off on a pipe.
    daemon->answer("GET /healthz",
                   Answer{.body = R"({"login":true,)" + version +
                                  R"(,"client":{"id":"1a2b3c4d05"},"networks":[{"id":"0a1b2c3d","address":["10.20.0.5/16"],"override_paths":{},"paths":{"1a2b3c4d06":{"target":"1a2b3c4d06","meta":{"Orb":1},"endpoint":null},"1a2b3c4d07":{"target":"1a2b3c4d07","meta":"Direct","endpoint":"203.0.113.7:50000"}}}]})"});
    // Relay 1 has an overall latency of 35 and two entries under it: 11 is connected and shows its
    // latency of 33, while 12 is not connected and must appear as "failed" instead of "latency 0".
    daemon->answer("GET /debug/orb",
                   Answer{.body = R"({"code":0,"message":null,"data":[{"id":1,"status":[{"id":11,"latency":33,"connected":true},{"id":12,"latency":0,"connected":false}],"latency":35}]})"});
    daemon->answer("GET /debug/p2p",
                   Answer{.body = R"({"code":0,"message":null,"data":{"1a2b3c4d07":{"state":2,"latency":12,"candidates":[{"address":"203.0.113.7:50000","connected":true,"latency":12,"state":"Succeed"}],"endpoint":"203.0.113.7:50000"}}})"});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The networks view combines all three answers. The path with meta {"Orb":1} prints as
    // "Relay(1)" and takes latency 35 from entry 1 of /debug/orb; the direct path takes its
    // latency of 12 from /debug/p2p. With --detail, p2p adds a line for each candidate address.
    const std::vector<Case> cases{
        {{"status", "orb"}, "1:  latency 35   \n  11:  latency 33   \n  12: failed\n"},
        {{"status", "p2p"}, "1a2b3c4d07: Connected   latency 12    via 203.0.113.7:50000\n"},
        {{"status", "p2p", "--detail"},
         "1a2b3c4d07: Connected   latency 12    via 203.0.113.7:50000\n    203.0.113.7:50000  true  latency 12   \n"},
        {{"status", "networks"},
         "0a1b2c3d 10.20.0.5/16\n    1a2b3c4d06  Relay(1)          latency 35   \n"
         "    1a2b3c4d07  Direct            latency 12    via 203.0.113.7:50000\n"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }

    // No daemon: bare status is "Stopped" (status 0), each subcommand fails.
    daemon->stop();
    // The expected error names /healthz for each subcommand: that is the request which fails
    // first, before any debug route is asked.
    for (const auto& sub : {"orb", "p2p", "networks"}) {
        auto r = run_cli({"status", sub});
        EXPECT_EQ(r.status, 1) << sub;
        EXPECT_EQ(r.out, "") << sub;
        EXPECT_TRUE(r.err.starts_with("Error: error sending request for url (http://127.0.0.1:7141/healthz)\n"))
            << r.err;
    }
}

// The device-code login end to end under tmux: the program built for tests
// reaches the HTTPS account fixture (trusted through its test CA) and the
// fake daemon; the user picks the second tenant and two networks.
TEST_F(Program, DeviceCodeLoginUnderTmux) {
    if (!Tmux::installed())
        GTEST_SKIP() << "tmux is not installed";
    // The daemon reports no login, so the program goes through the device-code steps.
    daemon->answer("GET /healthz",
                   Answer{.body = R"({"login":false,"version":{"version":"v","commit":"c","build_date":"d"},"networks":[]})"});
    AccountFixture account(dir / "pki");
    account.answer("POST /api/auth0/device/code",
                   {{200, R"({"data":{"device_code":"dc","user_code":"WDJB-MJHT","verification_uri":"https://login.example/device","expires_in":120,"interval":1}})"}});
    // The two answers are given in turn: the first poll is told to wait and the second receives
    // the tokens. The interval of 1 in the device-code answer keeps that wait short.
    account.answer("POST /api/auth0/device/token",
                   {{400, R"({"data":{"error":"authorization_pending","error_description":""}})"},
                    {200, R"({"data":{"access_token":"a","id_token":"idt"}})"}});
    account.answer("GET /api/api/auth/choose_tenant",
                   {{200, R"({"code":0,"data":{"tenants":[{"id":1,"name":"home"},{"id":2,"name":"work"}]},"message":""})"}});
    // The session id arrives in a response header, not in the body. It must then serve both as the
    // bearer value for the network list and as the token sent to the daemon.
    account.answer("POST /api/api/auth/choose_tenant", {{200, "{}", {{"x-session-id", "session-42"}}}});
    account.answer("GET /api/api/network",
                   {{200, R"({"data":{"networks":[{"id":"0a0a0a0a","name":"office","ip":{"ipv4":{"subnet":"10.1.0.0/16"}}},{"id":"0b0b0b0b","name":"a rather long network name","ip":{"ipv4":{"subnet":"10.2.0.0/16"}}},{"id":"0c0c0c0c","name":"lab","ip":{"ipv4":{"subnet":"10.3.0.0/16"}}}]}})"}});

    Tmux tmux(dir);
    auto pane = [&] { return tmux.pane("login"); };
    auto keys = [&](const std::string& k) { return tmux.keys("login", k) ? 0 : 1; };
    const auto exit_file = dir / "login.exit";
    const std::string script = "env NO_PROXY=127.0.0.1 TARNWICK_TEST_ACCOUNT_URL=" + account.base_url() +
                               " TARNWICK_TEST_CA_FILE=" + account.ca_file().string() + " " +
                               tarnwick_testing::build_file(TARNWICK_CLI_TEST_ACCOUNT_PATH) + " login; echo $? > " + exit_file.string() +
                               "; sleep 30";
    ASSERT_TRUE(tmux.start("login", script, 120, 40));

    // The instructions, then the tenant prompt with no item active.
    ASSERT_TRUE(eventually([&] { return pane().find("Choose tenant") != std::string::npos; })) << pane();
    // Taken before any key is typed, because the prompts redraw the pane. The expires_in value of
    // 120 must be shown as 2 minutes.
    const std::string first = pane();
    EXPECT_NE(first.find("   https://login.example/device\n"), std::string::npos) << first;
    EXPECT_NE(first.find("   WDJB-MJHT\n"), std::string::npos) << first;
    EXPECT_NE(first.find("expire in 2 minutes"), std::string::npos) << first;
    ASSERT_EQ(keys("Enter"), 0);  // nothing active yet: Enter does nothing
    ASSERT_EQ(keys("q"), 0);      // nor does q
    // No tenant is active at first, so the first Down only reaches "home" and the second reaches
    // "work", whose id 2 is checked in the recorded request below.
    ASSERT_EQ(keys("Down Down Enter"), 0);
    // The network prompt: the first network checked, names fitted to 16 columns.
    ASSERT_TRUE(eventually([&] { return pane().find("[ ] 0c0c0c0c") != std::string::npos; })) << pane();
    // "office" is padded with ten spaces to 16 columns. The longer name is cut to 15 characters
    // plus a full stop, which fills the column, so its subnet follows without a gap.
    EXPECT_NE(pane().find("> [x] 0a0a0a0a  office          10.1.0.0/16"), std::string::npos) << pane();
    EXPECT_NE(pane().find("[ ] 0b0b0b0b  a rather long n.10.2.0.0/16"), std::string::npos) << pane();
    ASSERT_EQ(keys("Escape"), 0);  // the login's network prompt cannot be left
    // The cursor stands on the first network, which is already checked. Down and Space add the
    // second, and Enter confirms both, hence the two connects at the end.
    ASSERT_EQ(keys("Down Space Enter"), 0);
    // The shell creates the file before echo writes to it, so existence alone could be seen too
    // early; the wait also needs some content.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(exit_file) && read_file(exit_file) != ""; }))
        << pane();
    EXPECT_EQ(read_file(exit_file), "0\n") << pane();
    EXPECT_NE(pane().find("  > fetch networks"), std::string::npos) << pane();

    // The requests are looked up from the end, so the checks do not depend on how many token polls
    // came before: the last is the network list and the one before it the choice of tenant. The
    // size check keeps the index within range.
    const auto reqs = account.requests();
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_EQ(reqs[reqs.size() - 2].body, R"({"tenant_id":2})");
    EXPECT_EQ(reqs.back().authorization, "Bearer session-42");
    // The daemon is asked for its state first, then receives the session id as the login token,
    // and only after that the connects, one for each chosen network in list order.
    EXPECT_EQ(bodies(*daemon), (std::vector<std::string>{"GET /healthz",
                                                         R"(POST /login {"url":null,"token":"session-42","force":false})",
                                                         R"(POST /connect {"network":"0a0a0a0a"})",
                                                         R"(POST /connect {"network":"0b0b0b0b"})"}));
}
