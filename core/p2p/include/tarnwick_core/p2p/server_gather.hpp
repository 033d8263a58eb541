#pragma once
// P2P server probing (tarnwick_core::p2p::server): the device learns its
// server-reflexive candidates (where its overlay socket is seen from outside its
// NAT) by sending a binding request to every P2P server every 15 seconds and
// reading the mapped address from the answers.
//
// Two layers:
//   ServerProbing  the decisions, a plain state machine that takes `now`: which
//                  servers are due, which candidates to withdraw, which answers
//                  to accept. No I/O, no clock reads; tests step it in virtual time.
//   ServerGather   the handle of the probing task, a thin shell that resolves the
//                  server name, sends what ServerProbing asks for through the
//                  overlay socket and sleeps until the next wake time.
//
// Answers are matched without signatures (servers do not sign), so the rules
// are strict: every probe carries a fresh random transaction id; an answer is
// taken once, only for the server's outstanding probe, only from the server's
// own address and only with `error` 0.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "tarnwick_core/p2p/local_candidates.hpp"
#include "tarnwick_core/p2p/message.hpp"
#include "tarnwick_core/transport/datagram.hpp"
#include "tarnwick_identity/id.hpp"

namespace tarnwick_core::p2p::server {

using SocketAddr = candidate::SocketAddr;
using runtime::Duration;
using runtime::TimePoint;

// UDP port of the P2P servers.
inline constexpr std::uint16_t kServerPort = 3479;
// Every server is probed this often.
inline constexpr Duration kProbeInterval = std::chrono::seconds(15);
// An answer counts only when it arrives this soon after its probe (inclusive).
inline constexpr Duration kAnswerWindow = std::chrono::seconds(3);
// Retry delays while the server name does not resolve: doubling from the first
// to the last.
inline constexpr Duration kResolveRetryFirst = std::chrono::seconds(5);
inline constexpr Duration kResolveRetryMax = std::chrono::minutes(5);

// The built-in server name (the build setting TARNWICK_P2P_SERVER_NAME).
std::string_view default_server_name();

// One P2P server.
struct Server {
    SocketAddr address;                      // probes go here; answers must come from here
    std::uint64_t id = 0;                    // address id; its server-reflexive candidates carry it
    std::optional<TimePoint> last_response;  // last taken answer; reset by every probe
    std::uint64_t transaction_id = 0;        // of the last probe, fresh per probe
    bool awaiting = false;                   // the last probe has not been answered yet
    TimePoint next_check;                    // next due
    TimePoint last_sent;                     // last probe sent
};

// A probe to send: the server's address and the request message.
struct Probe {
    SocketAddr to;
    message::BindMessage message;
};

// What became of an answer.
enum class Answer : std::uint8_t {
    Accepted,        // candidate inserted (or already present)
    Late,            // more than 3 s after the probe: WARN, nothing inserted
    NotOutstanding,  // no server waits for this transaction id (unknown, old or already answered)
    WrongSource,     // from another address than the server's: WARN, ignored
    ErrorCode,       // `error` is not 0: ignored
    NotResponse,     // a request: ignored
};
std::string_view to_string(Answer a);

// The server list and its decisions. Not thread-safe; ServerGather guards it.
class ServerProbing {
public:
    explicit ServerProbing(candidate::LocalCandidates local) : local_(std::move(local)) {}

    bool empty() const { return servers_.empty(); }
    const std::vector<Server>& servers() const { return servers_; }

    // Adds a server for every address not yet in the list (equal addresses give
    // one server), due at once. Gives the number added.
    std::size_t add_servers(std::span<const SocketAddr> addresses, TimePoint now);

    // For every due server in list order: withdraws its candidates from the
    // local set unless the previous probe was answered within 3 s, draws a fresh
    // transaction id and schedules the next probe 15 s later. Gives the probes.
    std::vector<Probe> poll(TimePoint now);
    // The earliest next_check, none while the list is empty.
    std::optional<TimePoint> next_wake() const;

    // One answer received from `source` at `now` (see Answer). An accepted
    // answer inserts {ServerReflexive, mapped_address, the server's id}.
    Answer handle_answer(const message::BindMessage& msg, const SocketAddr& source, TimePoint now);

private:
    candidate::LocalCandidates local_;
    std::vector<Server> servers_;
};

// The backoff while the server name does not resolve. The first failure logs
// an ERROR and a WARN; later ones only at DEBUG, so an unreachable resolver
// does not fill the log.
class ResolveBackoff {
public:
    // Records a failure; gives the delay before the next attempt.
    Duration failed(std::string_view error);
    std::uint32_t failures() const { return failures_; }

private:
    std::uint32_t failures_ = 0;
};

// Resolves a name with a port. Must not block the runtime's threads.
using Resolve =
    std::function<runtime::Task<std::expected<std::vector<SocketAddr>, std::string>>(std::string, std::uint16_t)>;

// The system resolver, run on a thread of its own (never on the runtime's
// threads); gives the addresses in the resolver's order. An aborted caller ends at
// once and leaves the lookup, which nothing can interrupt, to finish on its thread.
runtime::Task<std::expected<std::vector<SocketAddr>, std::string>> system_resolve(std::string name, std::uint16_t port);

struct Settings {
    // The server name (the runtime setting; the build setting by default),
    // resolved with `port` only when `addresses` is empty.
    std::string name = std::string(default_server_name());
    std::uint16_t port = kServerPort;
    // Given server addresses: no name resolution at all.
    std::vector<SocketAddr> addresses;
    // Empty: system_resolve.
    Resolve resolve;
    // The time of the rounds, the answer window and the task's waits (tests
    // pass a runtime::ManualClock and step the rounds). Must outlive the
    // ServerGather.
    const runtime::Clock* clock = &runtime::SteadyClock::instance();
};

// The probing task's handle. Copies share the task and the server list.
class ServerGather {
public:
    // Starts the probing task on `executor`; never blocks and never fails. The
    // server name, when there is one to resolve, is resolved by the task.
    static ServerGather create(runtime::Executor executor, tarnwick_identity::id::DeviceID own,
                               candidate::LocalCandidates local, std::shared_ptr<transport::DatagramSocket> socket,
                               Settings settings = {});

    // One answer of a P2P server (a decoded BindMessage from a Binding body whose
    // device is zero) and its datagram's source. Takes only the short list lock;
    // never waits. Callable from any thread.
    Answer handle_input(const message::BindMessage& msg, const SocketAddr& source) const;

    // Ends the probing task and a name resolution in progress (idempotent).
    // The system resolver's own thread may still finish a lookup; its result
    // is dropped.
    void stop() const;
    const runtime::TaskHandle& task() const { return task_; }
    // A copy of the server list.
    std::vector<Server> servers() const;

    struct Inner;

private:
    ServerGather(std::shared_ptr<Inner> inner, runtime::TaskHandle task)
        : inner_(std::move(inner)), task_(std::move(task)) {}

    std::shared_ptr<Inner> inner_;
    runtime::TaskHandle task_;
};

}  // namespace tarnwick_core::p2p::server
