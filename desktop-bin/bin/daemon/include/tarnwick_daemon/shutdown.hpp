// The stop socket: a unix stream socket that keeps a second daemon from
// starting and over which a local program asks a logged-in daemon to log out.
//
//   auto path = Shutdown::get_path();              // creates /run/tarnwick
//   auto shutdown = Shutdown::bind(ex, paths);     // single-instance check, bind
//   spawn(ex, stop_socket_task(std::move(*shutdown), target));
//
// Wire: frames of a 4-byte big-endian length and that many payload bytes (at
// most 8 MiB). The first frame of a connection must be the 8-byte marker
// kInitFrame; after it, frames are read and dropped until the client closes,
// then the daemon logs out (when logged in with auto connect off). The daemon
// never writes to a client.
//
// Safe forms: the directory must be a real directory owned by root (or the
// daemon's own user) and writable by nobody else; the socket is bound under a
// file-creation mask that keeps it private until its mode is set; only a socket
// is ever unlinked at the path; a peer must be uid 0 or the daemon's own uid
// (SO_PEERCRED); a client that sends nothing for kIdleLimit is dropped.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick/error.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace tarnwick::daemon {

using UnixSocket = boost::asio::local::stream_protocol::socket;

inline constexpr std::size_t kMaxFrame = 8 * 1024 * 1024;
// The marker that opens a stop request (the same in every program that sends one).
inline constexpr std::array<std::uint8_t, 8> kInitFrame{0x74, 0x77, 0x2d, 0x73, 0x74, 0x6f, 0x70, 0x01};
// A client that sends nothing for this long is dropped.
inline constexpr std::chrono::seconds kIdleLimit{5};
// The pause after every client.
inline constexpr std::chrono::seconds kPause{3};

// Where the socket lives; the defaults are the system's, tests give their own.
struct SocketPaths {
    std::filesystem::path dir = "/run/tarnwick";
    std::filesystem::path socket = "/run/tarnwick/tarnwick.sock";
};

// What reading one client gave.
enum class StreamOutcome : std::uint8_t { StopRequested, InitFailed };

// What serving one client gave.
struct WaitOutcome {
    enum class Kind : std::uint8_t { StopRequested, InitFailed, Refused, Error } kind = Kind::InitFailed;
    std::string error;  // Error: "wait connect failed: ..."
    uid_t uid = 0;      // Refused: the peer's uid
    bool aborted = false;  // Error: the wait was cancelled (the task is being stopped)
};

// "b\"...\"": printable ASCII as itself (\\ and \" escaped), \n \r \t \0, other bytes \xNN.
std::string byte_string(std::span<const std::uint8_t> bytes);

// The debug form of a peer's address: "(unnamed)", "\"/p\" (pathname)", "\"n\" (abstract)".
std::string peer_address_text(const UnixSocket& socket);

class Shutdown {
public:
    // Creates the socket directory (mode 0755 under the file-creation mask,
    // with missing parents; failures ignored) and gives the socket path.
    static std::filesystem::path get_path(const SocketPaths& paths = {});

    // Checks the directory, probes the path (a live socket: "already started";
    // a stale socket is unlinked; anything but a socket is refused), binds and
    // listens, and sets the mode 0755. Errors carry the context texts of the
    // start-up ("already started", "delete old socket file", "bind {}", ...).
    [[nodiscard]] static std::expected<Shutdown, error::SourceError> bind(runtime::Executor ex,
                                                                        const SocketPaths& paths = {});

    // Accepts one client and serves it to its end.
    runtime::Task<WaitOutcome> wait(const runtime::Clock& clock = runtime::SteadyClock::instance());

    // Reads one client's frames (see the header comment).
    static runtime::Task<StreamOutcome> handle_stream(UnixSocket& stream,
                                                      const runtime::Clock& clock = runtime::SteadyClock::instance());

    // Removes the socket file if it is still the one this listener bound
    // (same device and inode). For an orderly stop.
    void remove_socket_file() const;

    const std::filesystem::path& path() const { return path_; }

    Shutdown(Shutdown&&) noexcept = default;
    Shutdown& operator=(Shutdown&&) noexcept = default;
    ~Shutdown();

private:
    Shutdown(std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor, std::filesystem::path path,
             dev_t dev, ino_t ino);

    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// What a stop request acts on; the daemon's adapter is in run.cpp.
class StopTarget {
public:
    virtual ~StopTarget() = default;
    // Logged in with auto connect off (looks under the login-state read lock
    // and lets go of it before returning).
    virtual runtime::Task<bool> stop_allowed() = 0;
    virtual runtime::Task<std::expected<void, DaemonError>> logout() = 0;
};

// Serves the stop socket without end: wait, act, pause kPause.
runtime::Task<void> stop_socket_task(std::shared_ptr<Shutdown> shutdown, std::shared_ptr<StopTarget> target,
                                     const runtime::Clock& clock = runtime::SteadyClock::instance());

}  // namespace tarnwick::daemon
