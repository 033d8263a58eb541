// The probing task: a thin shell around ServerProbing that resolves the server
// name, sends the probes and sleeps until the next server is due.

#include "tarnwick_core/p2p/server_gather.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "logger/logger.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/own_thread.hpp"
#include "runtime/time.hpp"
#include "tarnwick_core/p2p/binding.hpp"
#include "p2p_log.hpp"

namespace tarnwick_core::p2p::server {

struct ServerGather::Inner {
    Inner(tarnwick_identity::id::DeviceID own_id, candidate::LocalCandidates local,
          std::shared_ptr<transport::DatagramSocket> sock, Settings s)
        : own(own_id), socket(std::move(sock)), settings(std::move(s)), probing(std::move(local)) {}

    const tarnwick_identity::id::DeviceID own;
    const std::shared_ptr<transport::DatagramSocket> socket;
    const Settings settings;

    // Short-held: never across a wait, a send or a name resolution.
    mutable std::mutex lock;
    ServerProbing probing;

    ResolveBackoff backoff;        // only the task uses it
    runtime::ScopedTask resolver;  // the running resolution, under `lock`
};

namespace {

using Inner = ServerGather::Inner;

// One probe on the overlay socket. Encode or IO error.
[[nodiscard]] runtime::Task<std::expected<void, error::Error>> send_probe(const Inner& inner, const Probe& probe) {
    auto packet = binding::probe_packet(inner.own, probe.message);
    if (!packet)
        co_return std::unexpected(packet.error());
    std::vector<std::uint8_t> bytes;
    packet->encode(bytes);
    auto sent = co_await inner.socket->send(bytes, probe.to);
    if (!sent)
        co_return std::unexpected(error::Error::IO(sent.error()));
    co_return std::expected<void, error::Error>{};
}

using Resolved = std::expected<std::vector<SocketAddr>, std::string>;

// Runs one resolution and hands its result over. A task of its own because a
// system resolution cannot be cancelled: stopping the probing task must not
// wait for the resolver's time-out.
runtime::Task<void> resolve_into(Resolve resolve, std::string name, std::uint16_t port,
                                 runtime::OneshotSender<Resolved> result) {
    auto resolving = resolve(std::move(name), port);
    auto resolved = co_await std::move(resolving);
    (void)result.send(std::move(resolved));
}

// Fills an empty server list from the name. Gives the delay before the next
// attempt when nothing was added, none once the list has servers.
runtime::Task<std::optional<Duration>> fill_servers(Inner& inner, const Resolve& resolve) {
    auto channel = runtime::oneshot<Resolved>();
    auto executor = co_await boost::asio::this_coro::executor;
    {
        std::lock_guard guard(inner.lock);
        inner.resolver = runtime::spawn(
            executor, resolve_into(resolve, inner.settings.name, inner.settings.port, std::move(channel.first)));
    }
    auto received = co_await channel.second.recv();
    Resolved resolved = received ? std::move(*received) : Resolved(std::unexpected(std::string("resolver ended")));
    std::size_t added = 0;
    if (resolved) {
        std::lock_guard guard(inner.lock);
        added = inner.probing.add_servers(*resolved, inner.settings.clock->now());
    }
    if (added > 0)
        co_return std::nullopt;
    co_return inner.backoff.failed(resolved ? std::string("no address") : resolved.error());
}

runtime::Task<void> run(std::shared_ptr<Inner> inner) {
    kLog.debug("server gather running");
    const Resolve resolve = inner->settings.resolve ? inner->settings.resolve : Resolve(system_resolve);
    const runtime::Clock& clock = *inner->settings.clock;
    for (;;) {
        bool empty = false;
        {
            std::lock_guard guard(inner->lock);
            empty = inner->probing.empty();
        }
        if (empty) {
            auto retry = co_await fill_servers(*inner, resolve);
            if (retry) {
                co_await runtime::sleep(clock, *retry);
                continue;
            }
        }

        std::vector<Probe> probes;
        std::optional<TimePoint> wake;
        {
            std::lock_guard guard(inner->lock);
            probes = inner->probing.poll(clock.now());
            wake = inner->probing.next_wake();
        }
        // A failed probe is dropped: the server goes unanswered and loses its
        // candidates at the next round.
        for (const auto& probe : probes) {
            auto sent = co_await send_probe(*inner, probe);
            if (!sent)
                kLog.debug("p2p server probe not sent", logger::field("error", sent.error()));
        }
        // On the injected clock, so that tests step the rounds in virtual time.
        if (wake && *wake > clock.now())
            co_await runtime::sleep_until(clock, *wake);
    }
}

}  // namespace

runtime::Task<std::expected<std::vector<SocketAddr>, std::string>> system_resolve(std::string name,
                                                                                  std::uint16_t port) {
    using Resolved = std::expected<std::vector<SocketAddr>, std::string>;
    // getaddrinfo cannot be interrupted, and a server that never answers holds it
    // for the system resolver's whole time-out. It runs on a thread of its own
    // that this task leaves behind when it is aborted: Asio's resolver would run
    // it on the one resolver thread of the runtime, where an aborted lookup still
    // held its task (and the lookups of later logins queued behind it) until it
    // ended, and the runtime's stop waited for it.
    auto lookup = [name = std::move(name), port]() -> Resolved {
        boost::asio::io_context context;
        boost::asio::ip::udp::resolver resolver(context);
        boost::system::error_code ec;
        const auto entries =
            resolver.resolve(name, std::to_string(port), boost::asio::ip::udp::resolver::numeric_service, ec);
        if (ec)
            return std::unexpected(ec.message());
        std::vector<SocketAddr> out;
        for (const auto& entry : entries)
            out.push_back(entry.endpoint());
        return out;
    };
    auto resolved = co_await runtime::run_on_own_thread(std::move(lookup));
    if (!resolved)
        co_return Resolved(std::unexpected(std::string("resolver ended")));
    co_return std::move(*resolved);
}

ServerGather ServerGather::create(runtime::Executor executor, tarnwick_identity::id::DeviceID own,
                                  candidate::LocalCandidates local, std::shared_ptr<transport::DatagramSocket> socket,
                                  Settings settings) {
    auto inner = std::make_shared<Inner>(own, std::move(local), std::move(socket), std::move(settings));
    if (!inner->settings.addresses.empty())
        inner->probing.add_servers(inner->settings.addresses, inner->settings.clock->now());
    auto task = runtime::spawn(executor, run(inner));
    return ServerGather(std::move(inner), std::move(task));
}

Answer ServerGather::handle_input(const message::BindMessage& msg, const SocketAddr& source) const {
    std::lock_guard guard(inner_->lock);
    return inner_->probing.handle_answer(msg, source, inner_->settings.clock->now());
}

void ServerGather::stop() const {
    task_.abort();
    std::lock_guard guard(inner_->lock);
    inner_->resolver.handle().abort();
}

std::vector<Server> ServerGather::servers() const {
    std::lock_guard guard(inner_->lock);
    return inner_->probing.servers();
}

}  // namespace tarnwick_core::p2p::server
