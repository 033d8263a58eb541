/*
 * Tests the stop socket from its parts up to the running task: the text form of bytes in log
 * lines, the decision on one client's stream, the creation and binding of the socket path, the
 * check of the peer's user, and the loop that turns a request into a logout. Requests are built as
 * length-prefixed frames and sent through a socket pair or a real connection; outcomes, captured
 * log lines and a fake target's counter show the result. Time moves only when a test advances the
 * manual clock, so tests first wait until the code is waiting on that clock. get_path() runs
 * before bind(), since it creates the directory that bind() inspects.
 */
#include "tarnwick_daemon/shutdown.hpp"

#include "logger/logger.hpp"
#include "runtime/runtime.hpp"
#include "tarnwick_testing/eventually.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

namespace {

using namespace std::chrono_literals;
using tarnwick::daemon::Shutdown;
using tarnwick::daemon::SocketPaths;
using tarnwick::daemon::StreamOutcome;
using tarnwick::daemon::WaitOutcome;
using tarnwick_testing::eventually;

// Puts a four-byte big-endian length before the payload: 70000 bytes (0x11170) give the prefix 00
// 01 11 70. The size is narrowed to 32 bits, ample for these tests.
std::string frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return out + payload;
}
// A prefix without its payload, for announcing a frame that is longer than what is sent.
std::string length_only(std::uint32_t n) {
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}
// Copies eight bytes by count, so a zero byte would not end the string early.
const std::string kMarker(reinterpret_cast<const char*>(tarnwick::daemon::kInitFrame.data()), 8);

// Makes a single write call; an error and a short count both give false.
bool write_all(int fd, const std::string& data) {
    return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// Returns a connected descriptor that the caller must close, or -1. It allocates nothing, which
// lets the forked child below call it.
int connect_to(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and its last byte is left alone, so the path stays terminated even
    // if it had to be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(StopSocketText, ByteStringForm) {
    struct Row {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Printable characters stay as they are, except that quote and backslash gain a backslash.
    // Newline, return, tab and zero have short escapes; the other bytes become \x and two
    // lower-case hex digits, as 0x01 becomes \x01.
    const Row rows[] = {
        {{'a', 'B', '~', ' '}, "b\"aB~ \""},
        {{'\\', '"'}, "b\"\\\\\\\"\""},
        {{'\n', '\r', '\t', 0}, "b\"\\n\\r\\t\\0\""},
        {{0x7f, 0x80, 0xff, 0x01}, "b\"\\x7f\\x80\\xff\\x01\""},
        {{}, "b\"\""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(tarnwick::daemon::byte_string(row.bytes), row.text);
}

class StopSocket : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tw-stop-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Neither "run" nor "tarnwick" exists yet, so get_path() has to create both levels.
        paths_.dir = root_ / "run" / "tarnwick";
        paths_.socket = paths_.dir / "tarnwick.sock";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Reads one client that writes `bytes` and closes.
    std::pair<StreamOutcome, std::vector<std::string>> serve(const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Writing from a second thread keeps a payload larger than the socket buffer from blocking
        // the test before the reader starts. The close afterwards is what the reader sees as end
        // of file.
        std::thread writer([fd = fds[1], bytes] {
            (void)write_all(fd, bytes);
            ::close(fd);
        });
        logger::Capture cap;
        // The socket takes over fds[0] and closes it when destroyed; the writer thread closes the
        // other end.
        tarnwick::daemon::UnixSocket socket(rt_.executor(), boost::asio::local::stream_protocol(), fds[0]);
        // The clock is not advanced here, so the time limit cannot fire and the outcome depends on
        // the bytes alone.
        const StreamOutcome outcome = rt_.block_on(Shutdown::handle_stream(socket, clock_));
        writer.join();
        return {outcome, cap.lines()};
    }

    runtime::Runtime rt_{2};
    runtime::ManualClock clock_;
    std::filesystem::path root_;
    SocketPaths paths_;
};

TEST_F(StopSocket, FirstFrameDecidesAndLaterFramesAreDropped) {
    struct Row {
        const char* label;
        std::string bytes;
        StreamOutcome outcome;
        std::string event;  // the INFO line, empty for none
    };
    // The cut rows end inside a frame: seven bytes of the marker frame are its prefix and three of
    // eight payload bytes, and five bytes of the "abc" frame are its prefix and one letter.
    // 8388609 is 8 MiB plus one. Strings with zero bytes are given a length, since a plain literal
    // would stop at the first zero. Once the marker has been read, nothing after it changes the
    // outcome, not even an impossible length.
    const Row rows[] = {
        {"nothing", "", StreamOutcome::InitFailed, "eof"},
        {"cut length", std::string("\0\0", 2), StreamOutcome::InitFailed, "eof"},
        {"cut payload", frame(kMarker).substr(0, 7), StreamOutcome::InitFailed, "eof"},
        {"nine bytes", frame("123456789"), StreamOutcome::InitFailed, "unexpected init command length 9"},
        {"empty payload", frame(""), StreamOutcome::InitFailed, "unexpected init command length 0"},
        {"wrong eight", frame(std::string("ab\"\\\n\0\x80z", 8)), StreamOutcome::InitFailed,
         "unexpected init command b\"ab\\\"\\\\\\n\\0\\x80z\""},
        {"length above 8 MiB", length_only(8388609) + "x", StreamOutcome::InitFailed, "eof"},
        {"marker", frame(kMarker), StreamOutcome::StopRequested, ""},
        {"marker then frames", frame(kMarker) + frame("more") + frame(std::string(70000, 'x')) + frame(""),
         StreamOutcome::StopRequested, ""},
        {"marker then a bad length", frame(kMarker) + length_only(0xffffffff), StreamOutcome::StopRequested, ""},
        {"marker then a cut frame", frame(kMarker) + frame("abc").substr(0, 5), StreamOutcome::StopRequested, ""},
    };
    for (const auto& row : rows) {
        auto [outcome, lines] = serve(row.bytes);
        EXPECT_EQ(outcome, row.outcome) << row.label;
        // An empty event means that no line at all was logged, at any level; otherwise the event
        // must be the only one.
        if (row.event.empty()) {
            EXPECT_TRUE(lines.empty()) << row.label << ": " << (lines.empty() ? "" : lines.front());
        } else {
            ASSERT_EQ(lines.size(), 1u) << row.label;
            EXPECT_EQ(lines.front(), "INFO tarnwick::daemon: " + row.event) << row.label;
        }
    }
}

TEST_F(StopSocket, IdleClientIsDroppedAfterFiveSeconds) {
    // Without the marker the limit means failure. With it the request already stands, and the
    // limit only ends the reading of what might follow.
    for (const bool sent_marker : {false, true}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The marker is in the buffer before the reader starts. The client end then stays open, so
        // no end of file can end the read and only the clock can.
        if (sent_marker) {
            ASSERT_TRUE(write_all(fds[1], frame(kMarker)));
        }
        tarnwick::daemon::UnixSocket socket(rt_.executor(), boost::asio::local::stream_protocol(), fds[0]);
        std::promise<StreamOutcome> done;
        auto result = done.get_future();
        // The lambda captures nothing and takes references as parameters, because a coroutine
        // outlives the temporary lambda object and would find its captures gone. The referenced
        // locals last until the result has been read.
        runtime::spawn(rt_.executor(), [](tarnwick::daemon::UnixSocket& s, const runtime::Clock& c,
                                          std::promise<StreamOutcome>& p) -> runtime::Task<void> {
            p.set_value(co_await Shutdown::handle_stream(s, c));
        }(socket, clock_, done));
        // Just short of the limit the client is still being read.
        ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
        // 4999 ms must leave the waiter in place, and 1 ms more makes the full 5000 ms.
        clock_.advance(4999ms);
        EXPECT_EQ(clock_.waiters(), 1u);
        clock_.advance(1ms);
        // A real-time bound, so that a reader that never finishes fails the test instead of
        // hanging it in get().
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), sent_marker ? StreamOutcome::StopRequested : StreamOutcome::InitFailed);
        ::close(fds[1]);
    }
}

TEST_F(StopSocket, GetPathCreatesTheDirectoryOnce) {
    EXPECT_EQ(Shutdown::get_path(paths_), paths_.socket);
    struct stat st{};
    ASSERT_EQ(::stat(paths_.dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Keeps only the write bits for group and others, so any umask passes: 0755 and 0700 give 0,
    // while 0775 would give 020.
    EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
    // An existing directory keeps its mode.
    ASSERT_EQ(::chmod(paths_.dir.c_str(), 0700), 0);
    // A second call that set the mode again would undo the 0700 checked below.
    Shutdown::get_path(paths_);
    ASSERT_EQ(::stat(paths_.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StopSocket, BindsOnceAndRefusesASecondDaemon) {
    Shutdown::get_path(paths_);
    auto first = Shutdown::bind(rt_.executor(), paths_);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
    ASSERT_EQ(::lstat(paths_.socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // The first instance is still alive, which sets this case apart from a stale socket. The
    // refused attempt must also leave the first one's file in place.
    auto second = Shutdown::bind(rt_.executor(), paths_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(), "already started");
    EXPECT_TRUE(std::filesystem::exists(paths_.socket));

    first->remove_socket_file();
    EXPECT_FALSE(std::filesystem::exists(paths_.socket));
}

TEST_F(StopSocket, StaleSocketIsReplacedOtherFilesAreRefused) {
    Shutdown::get_path(paths_);
    {  // a socket left by a killed daemon
        // Closing a bound socket does not delete its file, and this one never listened, so the
        // path is left with nobody behind it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, paths_.socket.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
        auto s = Shutdown::bind(rt_.executor(), paths_);
        ASSERT_TRUE(s.has_value()) << s.error().to_string();
        // Frees the path for the next block; opening a socket file as a regular file would fail.
        s->remove_socket_file();
    }
    {  // a regular file stays and is refused
        std::ofstream(paths_.socket) << "keep";
        auto s = Shutdown::bind(rt_.executor(), paths_);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().to_string(), "delete old socket file");
        // The cause names the path and the reason, while the top-level text is the same for a
        // regular file and a directory.
        EXPECT_EQ(s.error().causes(), std::vector<std::string>{paths_.socket.string() + " is not a socket"});
        EXPECT_TRUE(std::filesystem::is_regular_file(paths_.socket));
        std::filesystem::remove(paths_.socket);
    }
    {  // so does a directory
        std::filesystem::create_directory(paths_.socket);
        auto s = Shutdown::bind(rt_.executor(), paths_);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().to_string(), "delete old socket file");
        EXPECT_TRUE(std::filesystem::is_directory(paths_.socket));
    }
}

TEST_F(StopSocket, UnsafeDirectoryIsRefused) {
    Shutdown::get_path(paths_);
    ASSERT_EQ(::chmod(paths_.dir.c_str(), 0777), 0);
    auto open = Shutdown::bind(rt_.executor(), paths_);
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().to_string(), "unsafe socket directory " + paths_.dir.string());
    EXPECT_EQ(open.error().causes(), std::vector<std::string>{"writable by others (mode 777)"});
    // Restores a good mode, so that the next refusal can only come from the owner.
    ASSERT_EQ(::chmod(paths_.dir.c_str(), 0755), 0);

    // Only root can give the directory to another user, so this part is left out for other
    // accounts.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(paths_.dir.c_str(), 65534, 65534), 0);
        auto foreign = Shutdown::bind(rt_.executor(), paths_);
        ASSERT_FALSE(foreign.has_value());
        EXPECT_EQ(foreign.error().causes(), std::vector<std::string>{"owned by uid 65534"});
        ASSERT_EQ(::chown(paths_.dir.c_str(), 0, 0), 0);
    }

    const std::filesystem::path real = root_ / "real";
    std::filesystem::create_directory(real);
    // remove() deletes only an empty directory and throws otherwise, so this step also relies on
    // the refused binds having left no socket file.
    std::filesystem::remove(paths_.dir);
    // The link leads to a proper directory and is still refused, so the check applies to the entry
    // itself and not to its target.
    std::filesystem::create_directory_symlink(real, paths_.dir);
    auto linked = Shutdown::bind(rt_.executor(), paths_);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().causes(), std::vector<std::string>{"not a directory"});
    EXPECT_FALSE(std::filesystem::exists(real / "tarnwick.sock"));
}

TEST_F(StopSocket, RemoveLeavesAFileThatIsNotOurs) {
    Shutdown::get_path(paths_);
    auto s = Shutdown::bind(rt_.executor(), paths_);
    ASSERT_TRUE(s.has_value());
    // Puts a different file at the bound path. Removal has to look at what is there now, not just
    // delete the remembered name.
    std::filesystem::remove(paths_.socket);
    std::ofstream(paths_.socket) << "other";
    s->remove_socket_file();
    EXPECT_TRUE(std::filesystem::is_regular_file(paths_.socket));
}

TEST_F(StopSocket, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Shutdown::get_path(paths_);
    auto s = Shutdown::bind(rt_.executor(), paths_);
    ASSERT_TRUE(s.has_value());
    // Let the other user reach the socket, so that only the credential check stands.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // mkdtemp creates root_ with mode 0700, and bind() leaves the socket without write permission
    // for others, which Linux requires for connecting.
    ASSERT_EQ(::chmod(paths_.socket.c_str(), 0777), 0);
    logger::Capture cap;
    std::promise<WaitOutcome> done;
    auto result = done.get_future();
    runtime::spawn(rt_.executor(), [](Shutdown& sh, const runtime::Clock& c,
                                      std::promise<WaitOutcome>& p) -> runtime::Task<void> {
        p.set_value(co_await sh.wait(c));
    }(*s, clock_, done));
    // The child only makes system calls: the bytes are ready before the fork.
    const std::string request = frame(kMarker);
    // The child has only the calling thread. A lock held by a runtime thread at this moment, such
    // as the allocator's, would stay locked there for good.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first, because after setuid() the child may no longer change it.
        // _exit() skips the parent's exit handlers and buffered output, and the codes 3 and 4 tell
        // which step failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        const int fd = connect_to(paths_.socket);
        if (fd < 0)
            ::_exit(4);
        (void)write_all(fd, request);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const WaitOutcome outcome = result.get();
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::Refused);
    EXPECT_EQ(outcome.uid, 65534u);
    // The client did not bind its socket to a path, so it has no name to show. The connection is
    // logged even though the peer is refused.
    EXPECT_TRUE(cap.contains("INFO tarnwick::daemon: pipe connect from: (unnamed)"));
}

// A stop target that records what the task asked.
class FakeTarget final : public tarnwick::daemon::StopTarget {
public:
    runtime::Task<bool> stop_allowed() override { co_return allowed.load(); }
    runtime::Task<std::expected<void, tarnwick::DaemonError>> logout() override {
        // Counts the attempt before choosing the result, so failed logouts are counted too.
        ++logouts;
        if (fail)
            co_return std::unexpected(tarnwick::DaemonError::save_settings(std::error_code(ENOENT, std::system_category())));
        co_return std::expected<void, tarnwick::DaemonError>{};
    }
    // Atomic because the task uses these on the runtime's threads while the test thread sets and
    // reads them.
    std::atomic<bool> allowed{true};
    std::atomic<bool> fail{false};
    std::atomic<int> logouts{0};
};

TEST_F(StopSocket, TaskLogsOutOnlyWhenAllowedAndPausesBetweenClients) {
    Shutdown::get_path(paths_);
    auto bound = Shutdown::bind(rt_.executor(), paths_);
    ASSERT_TRUE(bound.has_value());
    auto shutdown = std::make_shared<Shutdown>(std::move(*bound));
    auto target = std::make_shared<FakeTarget>();
    logger::Capture cap;
    // Declared after the capture and the shared objects, so the task handle is destroyed before
    // them.
    runtime::ScopedTask task =
        runtime::spawn(rt_.executor(), tarnwick::daemon::stop_socket_task(shutdown, target, clock_));

    // An assertion that fails in here returns only from the lambda; the test itself goes on.
    auto client = [&](const std::string& bytes) {
        const int fd = connect_to(paths_.socket);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, bytes));
        ::close(fd);
    };
    // A right request: logout, then the pause on the clock.
    client(frame(kMarker));
    ASSERT_TRUE(eventually([&] { return cap.contains("INFO tarnwick::daemon: daemon stopped"); }));
    EXPECT_EQ(target->logouts.load(), 1);
    EXPECT_TRUE(cap.contains("INFO tarnwick::daemon: shutdown daemon"));

    // The next client waits in the backlog until the pause is over.
    target->fail = true;
    client(frame(kMarker));
    // The waiter is the pause after the first client. A count still at 1 then shows that the
    // second request, already sent, has not been served.
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
    EXPECT_EQ(target->logouts.load(), 1);
    // Emptied before the clock moves, so that the lines matched next can only come from the second
    // client.
    cap.clear();
    clock_.advance(tarnwick::daemon::kPause);
    ASSERT_TRUE(eventually([&] { return cap.contains("WARN tarnwick::daemon: logout failed"); }));
    EXPECT_EQ(target->logouts.load(), 2);
    EXPECT_FALSE(cap.contains("daemon stopped"));
    // The system error that FakeTarget returned must reach the log line, not just the fact of a
    // failure.
    EXPECT_TRUE(cap.contains("error=\"SaveSettings(Os {"));

    // Not allowed (logged out, or auto connect on): nothing but the connect event.
    target->allowed = false;
    // The task must have reached its pause before the clock moves; an earlier advance would not
    // shorten a pause that begins later.
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1; }));
    cap.clear();
    clock_.advance(tarnwick::daemon::kPause);
    client(frame(kMarker));
    // The connect line shows that this client was accepted, since the capture was emptied before
    // it connected. The count of 2 below then means that its valid request caused no logout.
    ASSERT_TRUE(eventually([&] { return clock_.waiters() == 1 && cap.contains("pipe connect from"); }));
    EXPECT_EQ(target->logouts.load(), 2);
    EXPECT_FALSE(cap.contains("shutdown daemon"));

    // A wrong first frame.
    cap.clear();
    clock_.advance(tarnwick::daemon::kPause);
    // Four bytes instead of eight, so the frame is refused for its length.
    client(frame("nope"));
    ASSERT_TRUE(eventually([&] { return cap.contains("WARN tarnwick::daemon: wait client init failed"); }));
    // Checked without polling, so the INFO line has to be logged before the WARN line awaited
    // above.
    EXPECT_TRUE(cap.contains("INFO tarnwick::daemon: unexpected init command length 4"));
}

}  // namespace
