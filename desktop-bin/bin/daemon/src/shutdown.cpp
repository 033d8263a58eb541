/*
 * Provides the local stop socket, a Unix stream socket that is also the single-instance lock.
 * get_path must run first, since bind examines the directory that get_path creates; bind then
 * probes for a live daemon before it takes the path. Afterwards stop_socket_task loops over wait,
 * which accepts one client, checks its uid and lets handle_stream read its frames; a completed
 * stop request ends in the StopTarget's logout. Set-up failures come back as SourceError, while a
 * client's failure becomes a WaitOutcome that is logged and leaves the loop running. At the end
 * remove_socket_file deletes the file, recognised by the device and inode that bind recorded.
 */
#include "tarnwick_daemon/shutdown.hpp"

#include "tarnwick/daemon/log.hpp"
#include "logger/logger.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace tarnwick::daemon {
namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using local = boost::asio::local::stream_protocol;

std::string os_text(int err) {
    return error::io_error_text(std::error_code(err, std::system_category()));
}

error::SourceError with_cause(std::string message, std::string cause) {
    return error::SourceError(std::move(message), error::SourceError(std::move(cause)));
}

// A descriptor closed when it goes out of scope.
class Fd {
public:
    // Takes the result of socket() unchecked: a negative value is held but not closed.
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to someone
    // else.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::expected<sockaddr_un, error::SourceError> unix_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // Equality is refused too, because the terminating zero needs a byte: with Linux's 108-byte
    // sun_path the longest accepted path has 107 bytes. The copy below relies on addr being zeroed
    // for that terminator.
    if (text.size() >= sizeof(addr.sun_path))
        return std::unexpected(with_cause(fmt::format("bind {}", text), "socket path too long"));
    std::memcpy(addr.sun_path, text.data(), text.size());
    return addr;
}

// The directory must be a directory (not a link) that only root or the
// daemon's own user can change.
std::expected<void, error::SourceError> check_directory(const std::filesystem::path& dir) {
    const std::string context = fmt::format("unsafe socket directory {}", dir.native());
    struct stat st{};
    // lstat looks at a link itself, so a link to a directory fails the S_ISDIR test below.
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(with_cause(context, os_text(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(with_cause(context, "not a directory"));
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return std::unexpected(with_cause(context, fmt::format("owned by uid {}", st.st_uid)));
    // Mode 0755 passes; 0775 is refused for its group write bit, and 1777 as well, since the
    // sticky bit is not considered.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(with_cause(context, fmt::format("writable by others (mode {:o})", st.st_mode & 07777)));
    return {};
}

// The single-instance probe: a live socket means another daemon; a stale one
// is removed; anything but a socket is left alone and refused.
std::expected<void, error::SourceError> probe(const std::filesystem::path& path, const sockaddr_un& addr) {
    struct stat st{};
    // No file at the path means there is nothing to probe or delete, and bind can go on.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(
            error::SourceError(fmt::format("try connect to {} failed: {}", path.native(), os_text(errno))));
    }
    if (!S_ISSOCK(st.st_mode))
        return std::unexpected(with_cause("delete old socket file", fmt::format("{} is not a socket", path.native())));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return std::unexpected(
            error::SourceError(fmt::format("try connect to {} failed: {}", path.native(), os_text(errno))));
    // An accepted connection proves a listener. It is closed on return without a frame, so the
    // serving daemon just logs a failed client and carries on.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
        return std::unexpected(error::SourceError("already started"));
    const int err = errno;
    // The file can vanish between lstat and connect, for example when the other daemon is just
    // exiting.
    if (err == ENOENT)
        return {};
    // Only ECONNREFUSED shows a socket file without a listener. Other errors, such as EACCES,
    // leave open whether a daemon serves, so the file stays and the start fails.
    if (err != ECONNREFUSED)
        return std::unexpected(
            error::SourceError(fmt::format("try connect to {} failed: {}", path.native(), os_text(err))));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(with_cause("delete old socket file", os_text(errno)));
    return {};
}

// Reads exactly buf.size() bytes; false at the end of the stream, on an
// error, or when the client sent nothing for kIdleLimit.
runtime::Task<bool> read_exact(UnixSocket& stream, std::span<std::uint8_t> buf, const runtime::Clock& clock) {
    using namespace runtime::operators;
    // An empty buffer succeeds at once without touching the stream, which is what a frame of
    // length 0 needs.
    std::size_t have = 0;
    while (have < buf.size()) {
        // The sleep starts anew for each partial read: kIdleLimit bounds the silence between two
        // reads, not the time for the whole buffer.
        auto race = stream.async_read_some(boost::asio::buffer(buf.data() + have, buf.size() - have), as_tuple(use_awaitable)) ||
                    runtime::sleep(clock, kIdleLimit);
        auto result = co_await std::move(race);
        if (result.index() != 0)
            co_return false;  // idle for too long
        const auto [ec, n] = std::get<0>(result);
        if (ec || n == 0)
            co_return false;
        have += n;
    }
    co_return true;
}

// One frame's payload; nullopt at the end of the stream or on a decoding error.
runtime::Task<std::optional<std::vector<std::uint8_t>>> read_frame(UnixSocket& stream, const runtime::Clock& clock) {
    std::array<std::uint8_t, 4> head{};
    const bool got_head = co_await read_exact(stream, head, clock);
    if (!got_head)
        co_return std::nullopt;
    // The length is big-endian: the bytes 00 00 01 02 give 258.
    const std::uint32_t length = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                 (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
    // Checked before the allocation, because the client chooses this number.
    if (length > kMaxFrame)
        co_return std::nullopt;
    // Length 0 yields an empty payload, which callers can tell apart from nullopt.
    std::vector<std::uint8_t> payload(length);
    const bool got_payload = co_await read_exact(stream, payload, clock);
    if (!got_payload)
        co_return std::nullopt;
    co_return payload;
}

bool peer_allowed(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// Escapes just quotes and backslashes: a"b becomes "a\"b". Other bytes pass through unchanged.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

// Renders bytes as one printable line for the log: 61 0a 00 ff becomes b"a\n\0\xff".
std::string byte_string(std::span<const std::uint8_t> bytes) {
    std::string out = "b\"";
    for (std::uint8_t b : bytes) {
        switch (b) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (b >= 0x20 && b <= 0x7e)
                    out.push_back(static_cast<char>(b));
                else
                    out += fmt::format("\\x{:02x}", b);
        }
    }
    return out + "\"";
}

std::string peer_address_text(const UnixSocket& socket) {
    sockaddr_un addr{};
    socklen_t len = sizeof(addr);
    // A client that did not bind its socket has no path, so the length covers no more than the
    // family field.
    if (::getpeername(const_cast<UnixSocket&>(socket).native_handle(), reinterpret_cast<sockaddr*>(&addr), &len) !=
            0 ||
        len <= offsetof(sockaddr_un, sun_path))
        return "(unnamed)";
    const std::size_t n = len - offsetof(sockaddr_un, sun_path);
    // A leading zero byte marks Linux's abstract namespace. Such a name is delimited by its
    // length, not by a zero, hence n - 1 bytes.
    if (addr.sun_path[0] == '\0')
        return quoted(std::string_view(addr.sun_path + 1, n - 1)) + " (abstract)";
    // The reported length may include the terminating zero; strnlen cuts it off and stays within
    // n.
    return quoted(std::string_view(addr.sun_path, ::strnlen(addr.sun_path, n))) + " (pathname)";
}

// Creates the missing part of the directory path. A failed mkdir is not reported here; it surfaces
// when bind's check_directory examines the directory.
std::filesystem::path Shutdown::get_path(const SocketPaths& paths) {
    std::vector<std::filesystem::path> missing;
    // Collects upwards to the nearest existing ancestor: with only /run present, /run/x/y gives
    // /run/x/y, then /run/x. The loop below creates them in reverse, parents first.
    for (std::filesystem::path p = paths.dir; !p.empty(); p = p.parent_path()) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0)
            break;
        missing.push_back(p);
        // The root is its own parent, so without this the walk would not end.
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
            break;
    return paths.socket;
}

Shutdown::Shutdown(std::unique_ptr<local::acceptor> acceptor, std::filesystem::path path, dev_t dev, ino_t ino)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), dev_(dev), ino_(ino) {}

Shutdown::~Shutdown() = default;

std::expected<Shutdown, error::SourceError> Shutdown::bind(runtime::Executor ex, const SocketPaths& paths) {
    const std::filesystem::path& path = paths.socket;
    if (auto safe = check_directory(paths.dir); !safe)
        return std::unexpected(safe.error());
    auto addr = unix_address(path);
    if (!addr)
        return std::unexpected(addr.error());
    if (auto probed = probe(path, *addr); !probed)
        return std::unexpected(probed.error());

    const std::string bind_context = fmt::format("bind {}", path.native());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0)
        return std::unexpected(with_cause(bind_context, os_text(errno)));
    // The file is born 0600 so that nobody else can connect before its mode is set.
    const mode_t previous = ::umask(0177);
    // A socket's 0777 less the umask's 0177 leaves 0600. The umask belongs to the whole process,
    // so it is put back right after this call, whether or not it succeeded.
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
    const int bind_err = errno;
    ::umask(previous);
    if (bound != 0)
        return std::unexpected(with_cause(bind_context, os_text(bind_err)));
    struct stat st{};
    // Records the identity of the new file, which remove_socket_file compares later.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return std::unexpected(with_cause(bind_context, "socket file missing after bind"));
    // From here another daemon's probe connects, and clients queue in the backlog until wait
    // accepts them.
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        // Saved first, since unlink may overwrite errno.
        const int err = errno;
        (void)::unlink(path.c_str());
        return std::unexpected(with_cause(bind_context, os_text(err)));
    }
    // Linux requires write permission to connect, so 0755 makes the file visible but still leaves
    // connecting to its owner and root.
    if (::chmod(path.c_str(), 0755) != 0)
        return std::unexpected(with_cause(fmt::format("set {} permission", path.native()), os_text(errno)));

    auto acceptor = std::make_unique<local::acceptor>(ex);
    boost::system::error_code ec;
    acceptor->assign(local(), fd.get(), ec);
    if (ec)
        return std::unexpected(with_cause(bind_context, ec.message()));
    // The acceptor owns the descriptor once assign succeeded; keeping it here too would close it
    // twice. On the failure path above, fd still closes it.
    fd.release();
    return Shutdown(std::move(acceptor), path, st.st_dev, st.st_ino);
}

// Deletes the file only if it is still the one bind made; a socket that someone else has since put
// at the same path stays.
void Shutdown::remove_socket_file() const {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_)
        (void)::unlink(path_.c_str());
}

// The stop counts once the first frame equals kInitFrame and reading has ended. An end of stream,
// an error, an oversized frame and kIdleLimit of silence end it alike.
runtime::Task<StreamOutcome> Shutdown::handle_stream(UnixSocket& stream, const runtime::Clock& clock) {
    auto first = co_await read_frame(stream, clock);
    if (!first) {
        kLog.info("eof");
        co_return StreamOutcome::InitFailed;
    }
    // The length test must come first: the comparison below runs over the client's bytes and would
    // otherwise read past kInitFrame.
    if (first->size() != kInitFrame.size()) {
        kLog.infof("unexpected init command length {}", first->size());
        co_return StreamOutcome::InitFailed;
    }
    if (!std::equal(first->begin(), first->end(), kInitFrame.begin())) {
        kLog.infof("unexpected init command {}", byte_string(*first));
        co_return StreamOutcome::InitFailed;
    }
    // Everything after the marker is read and dropped until the client is done.
    for (;;) {
        auto more = co_await read_frame(stream, clock);
        if (!more)
            co_return StreamOutcome::StopRequested;
    }
}

runtime::Task<WaitOutcome> Shutdown::wait(const runtime::Clock& clock) {
    auto [ec, stream] = co_await acceptor_->async_accept(as_tuple(use_awaitable));
    if (ec)
        co_return WaitOutcome{WaitOutcome::Kind::Error, "wait connect failed: " + ec.message(), 0,
                              ec == boost::asio::error::operation_aborted};
    kLog.infof("pipe connect from: {}", peer_address_text(stream));

    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel supplies these credentials, so the client cannot claim another uid.
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peer_allowed(cred.uid)) {
        boost::system::error_code ignored;
        stream.close(ignored);
        co_return WaitOutcome{WaitOutcome::Kind::Refused, {}, len == sizeof(cred) ? cred.uid : uid_t(-1)};
    }
    const StreamOutcome outcome = co_await handle_stream(stream, clock);
    boost::system::error_code ignored;
    // Closed before the outcome is acted on: the client's end of stream does not mean that the
    // logout is done.
    stream.close(ignored);
    co_return WaitOutcome{
        outcome == StreamOutcome::StopRequested ? WaitOutcome::Kind::StopRequested : WaitOutcome::Kind::InitFailed,
        {},
        0};
}

// Serves one client at a time, including its logout; later ones wait in the backlog. The shared
// pointers are held by value so that both objects outlive the caller of this detached task.
runtime::Task<void> stop_socket_task(std::shared_ptr<Shutdown> shutdown, std::shared_ptr<StopTarget> target,
                                     const runtime::Clock& clock) {
    for (;;) {
        const WaitOutcome outcome = co_await shutdown->wait(clock);
        if (outcome.aborted)
            co_return;  // the process is stopping: not a failure
        switch (outcome.kind) {
            case WaitOutcome::Kind::Error:
                kLog.error("pipe wait shutdown failed", logger::field("error", outcome.error));
                break;
            case WaitOutcome::Kind::InitFailed:
                kLog.warn("wait client init failed");
                break;
            case WaitOutcome::Kind::Refused:
                kLog.warn("pipe client refused", logger::field("uid", static_cast<std::int64_t>(outcome.uid)));
                break;
            case WaitOutcome::Kind::StopRequested: {
                const bool allowed = co_await target->stop_allowed();
                if (!allowed)
                    break;
                kLog.info("shutdown daemon");
                // A logout does not end the loop: the daemon keeps running, and after a failure a
                // client can ask again.
                auto result = co_await target->logout();
                if (result)
                    kLog.info("daemon stopped");
                else
                    kLog.warn("logout failed", logger::field("error", result.error().debug()));
                break;
            }
        }
        // Runs after failures as well, so that an accept that keeps failing does not spin.
        co_await runtime::sleep(clock, kPause);
    }
}

}  // namespace tarnwick::daemon
