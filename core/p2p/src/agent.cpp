/*
 * Runs the checks for one peer as a single coroutine and gives other threads a handle to it. The
 * handle's calls put events into a queue; the coroutine takes them one at a time, or runs a check
 * round when its timer is due, so the agent's decisions need no lock of their own. Datagrams made
 * in a step are collected, sent once the step is over, and their outcome reported back. Results go
 * into a store behind a lock, which the handle's getters read, and state changes also into a
 * broadcast channel.
 */
#include "tarnwick_core/p2p/agent.hpp"

#include <mutex>
#include <utility>

#include "agent_inner.hpp"
#include "agent_store.hpp"
#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "runtime/time.hpp"

namespace tarnwick_core::p2p {

std::string_view to_string(AgentState s) {
    switch (s) {
        case AgentState::Failed:
            return "Failed";
        case AgentState::Connected:
            return "Connected";
        case AgentState::Running:
            return "Running";
    }
    return "Unknown";
}

namespace {

using detail::AgentEvent;
using detail::QueuedEvent;
using detail::AgentStore;

// A datagram waiting for flush(). The tag goes along so that a failed send can be matched to its
// kind of message and its transaction.
struct Outgoing {
    agent::SendTag tag;
    std::vector<std::uint8_t> datagram;
    candidate::SocketAddr to;
};

// Collects the datagrams of one tick or input; the loop sends them afterwards.
class Outbox final : public agent::DatagramSender {
public:
    std::expected<void, error::Error> send(const agent::SendTag& tag, std::vector<std::uint8_t> datagram,
                                           const candidate::SocketAddr& to) override {
        // Success here means queued, not sent. The real outcome reaches the agent from flush(),
        // through on_sent() or on_send_failed().
        queued.push_back(Outgoing{tag, std::move(datagram), to});
        return {};
    }
    std::vector<Outgoing> queued;
};

class Publisher final : public agent::AgentObserver {
public:
    Publisher(std::shared_ptr<AgentStore> store, runtime::BroadcastSender<AgentState> tx,
              std::function<void()> on_path_recompute)
        : store_(std::move(store)), tx_(std::move(tx)), on_path_recompute_(std::move(on_path_recompute)) {}

    void on_state(AgentState s) override {
        {
            std::unique_lock lock(store_->lock);
            // changed() runs only when the state differs from the stored one, while the broadcast
            // below goes out on each call.
            if (store_->state != s) {
                store_->state = s;
                store_->changed();
            }
        }
        (void)tx_.send(s);
    }
    // Called on every check round of a connected agent, mostly with what the
    // store already holds.
    void on_selection(const candidate::SocketAddr& endpoint, std::uint32_t latency,
                      location::LocationPreferExt prefer) override {
        std::unique_lock lock(store_->lock);
        if (store_->endpoint == endpoint && store_->latency == latency && store_->location_prefer == prefer)
            return;
        store_->endpoint = endpoint;
        store_->latency = latency;
        store_->location_prefer = prefer;
        store_->changed();
    }
    // Runs on the agent's coroutine without the store's lock held, so the callback may use the
    // handle's getters. It may be unset.
    void on_path_stale() override {
        if (on_path_recompute_)
            on_path_recompute_();
    }

private:
    std::shared_ptr<AgentStore> store_;
    runtime::BroadcastSender<AgentState> tx_;
    std::function<void()> on_path_recompute_;
};

// What the coroutine owns. It is built once on the heap and not moved, because `inner` keeps
// references to `random`, `outbox` and `publisher`; these are declared before it so that they
// exist first and are destroyed later.
struct Loop {
    Loop(agent::AgentInnerConfig config, std::shared_ptr<transport::DatagramSocket> socket_,
         runtime::Receiver<QueuedEvent> rx_, std::shared_ptr<AgentStore> store_, runtime::BroadcastSender<AgentState> tx,
         AgentOptions options)
        : clock(options.clock),
          socket(std::move(socket_)),
          rx(std::move(rx_)),
          store(std::move(store_)),
          publisher(store, std::move(tx), std::move(options.on_path_recompute)),
          inner(std::move(config), random, outbox, publisher),
          wake_at(clock->now()) {}

    const runtime::Clock* clock;
    std::shared_ptr<transport::DatagramSocket> socket;
    runtime::Receiver<QueuedEvent> rx;
    // Declared before `publisher`, whose initialiser copies this member; the constructor's
    // parameter is already moved from by then.
    std::shared_ptr<AgentStore> store;
    agent::SystemRandom random;
    Outbox outbox;
    Publisher publisher;
    agent::AgentInner inner;
    // Starts at the current time, so the first check round is due at once.
    runtime::TimePoint wake_at;
};

runtime::Task<void> flush(Loop& loop) {
    // Swapped out before the first co_await, so that the list walked here is not the one the
    // outbox appends to.
    auto queued = std::exchange(loop.outbox.queued, {});
    for (auto& out : queued) {
        auto sent = co_await loop.socket->send(out.datagram, out.to);
        if (sent)
            loop.inner.on_sent(out.to);
        else
            loop.inner.on_send_failed(out.tag, out.to, error::Error::IO(sent.error()));
    }
}

void handle_event(Loop& loop, AgentEvent& event) {
    const auto now = loop.clock->now();
    if (auto* input = std::get_if<detail::AgentInput>(&event)) {
        // Errors of input handling are dropped on purpose: the peer retransmits.
        (void)loop.inner.handle_input(now, input->message, input->source, input->message_bytes, input->signature);
    } else if (auto* set = std::get_if<candidate::CandidateSet>(&event)) {
        loop.inner.set_remote_candidate(now, std::move(*set));
    } else {
        // Whatever is neither an input nor a candidate set is taken as a restart; a new kind of
        // event needs a branch of its own above.
        loop.inner.restart(now);
    }
}

runtime::Task<void> run(std::unique_ptr<Loop> loop) {
    for (;;) {
        // The queue or the check timer, whichever is first; one wait, so that
        // an idle agent's wake-up costs no task start and no cancellation.
        const bool queued = co_await loop->rx.ready_until(*loop->clock, loop->wake_at);
        // Read from the clock, not concluded from `queued`: an event may be waiting and the timer
        // due at the same time.
        const bool due = loop->clock->now() >= loop->wake_at;
        if (!queued && !due)
            continue;
        // Both ready: an equal chance for each to go first.
        if (due && (!queued || (loop->random.next_u64() & 1) != 0)) {
            const auto now = loop->clock->now();
            const auto wait = loop->inner.tick(now);
            // Counted from the start of the round, so time spent sending does not delay the next
            // one. No wait means a pair is already due, and the loop comes round at once.
            loop->wake_at = wait ? now + *wait : now;
            co_await flush(*loop);
            (void)loop->inner.take_rearm();
            // Taken after flush(), so that the lock is not held across a co_await and the copied
            // pairs already show failed sends.
            std::unique_lock lock(loop->store->lock);
            loop->store->update_from_checks(loop->inner.pairs());
            continue;
        }
        std::optional<QueuedEvent> event = co_await loop->rx.recv();
        // No event means that the queue is closed; the task ends and the loop goes with it.
        if (!event)
            co_return;
        handle_event(*loop, **event);
        co_await flush(*loop);
        // An event may have made a check due earlier than the timer was set for, such as one for a
        // newly learned address.
        if (loop->inner.take_rearm())
            loop->wake_at = loop->clock->now();
    }
}

}  // namespace

// Without create() there is a store to read but no event queue, so the calls that post events give
// false.
Agent::Agent()
    : store_(std::make_shared<AgentStore>()), state_rx_(runtime::broadcast<AgentState>(kAgentStateSlots).second) {}

Agent Agent::create(runtime::Executor ex, std::shared_ptr<const tarnwick_identity::Identity> own,
                    tarnwick_identity::PublicIdentity peer, std::shared_ptr<transport::DatagramSocket> socket,
                    candidate::LocalCandidates local_candidates, SharedGeoPtr geo, AgentOptions options) {
    Agent agent;
    auto [tx, rx] = runtime::broadcast<AgentState>(kAgentStateSlots);
    agent.state_rx_ = std::move(rx);
    auto [events_tx, events_rx] = runtime::channel<QueuedEvent>(kAgentQueueSize);
    agent.events_ = std::move(events_tx);
    // Must come before the loop is built, since its constructor already reads the time through
    // this clock.
    if (!options.clock)
        options.clock = &runtime::SteadyClock::instance();
    // std::move(options) passes only a reference through make_unique. The move happens on entry to
    // Loop's constructor, when the config has already copied overlay_subnets.
    auto loop = std::make_unique<Loop>(
        agent::AgentInnerConfig{std::move(own), std::move(peer), std::move(local_candidates), std::move(geo),
                                options.overlay_subnets},
        std::move(socket), std::move(events_rx), agent.store_, std::move(tx), std::move(options));
    agent.task_ = crash_report::spawn_with_hub(std::move(ex), run(std::move(loop)), "p2p agent");
    return agent;
}

Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;
Agent::~Agent() = default;

// True says that the message was queued, not that its signature was accepted. False means it is
// lost: there is no queue, or the queue did not take it.
bool Agent::handle_input(message::BindMessage message, candidate::SocketAddr source,
                         std::vector<std::uint8_t> message_bytes, std::vector<std::uint8_t> signature) const {
    if (!events_.valid())
        return false;
    return events_
        .try_send(
            std::make_unique<AgentEvent>(
                detail::AgentInput{std::move(message), source, std::move(message_bytes), std::move(signature)}))
        .has_value();
}

bool Agent::set_remote_candidates(candidate::CandidateSet candidates) const {
    if (!events_.valid())
        return false;
    return events_.try_send(std::make_unique<AgentEvent>(std::move(candidates))).has_value();
}

bool Agent::restart() const {
    if (!events_.valid())
        return false;
    return events_.try_send(std::make_unique<AgentEvent>(detail::AgentRestart{})).has_value();
}

// Leaves the store alone, so the getters go on giving what was last published.
void Agent::stop() const {
    task_.abort();
}

AgentState Agent::state() const {
    std::shared_lock lock(store_->lock);
    return store_->state;
}

std::uint32_t Agent::latency() const {
    std::shared_lock lock(store_->lock);
    return store_->latency;
}

std::optional<candidate::SocketAddr> Agent::endpoint() const {
    std::shared_lock lock(store_->lock);
    return store_->endpoint;
}

std::optional<location::LocationPreferExt> Agent::location_prefer() const {
    std::shared_lock lock(store_->lock);
    return store_->location_prefer;
}

// Read under one lock so that the parts belong together; separate calls of state() and endpoint()
// can fall on either side of a change.
SelectedLink Agent::selected() const {
    std::shared_lock lock(store_->lock);
    return store_->selected();
}

void Agent::watch_selected(std::function<void(const SelectedLink&)> watcher) const {
    std::unique_lock lock(store_->lock);
    store_->watcher = std::move(watcher);
    store_->changed();
}

// The list is refreshed after check rounds, not after events, so a newly learned address shows up
// only after the next round.
std::vector<CandidateStatus> Agent::candidate_status() const {
    std::shared_lock lock(store_->lock);
    return store_->candidates;
}

runtime::BroadcastReceiver<AgentState> Agent::subscribe_state() const {
    return state_rx_.resubscribe();
}

}  // namespace tarnwick_core::p2p
