#include "tarnwick/api/login_line.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <vector>

namespace tarnwick::api {

std::optional<LoginQueue::Arrival> LoginQueue::arrive(Uid caller) {
    const bool root = caller == os::sock_diag::kRoot;
    auto& group = root ? root_ : others_;
    if (std::ranges::any_of(group, [caller](const Waiting& w) { return w.caller == caller; }))
        return std::nullopt;
    const Ticket ticket = next_++;
    // Root's waits only for root's; another account's for any login (and for
    // the others already waiting: none waits while nothing runs).
    if (root ? !running_root_ : (!running_root_ && !running_other_)) {
        (root ? running_root_ : running_other_) = ticket;
        return Arrival{ticket, true};
    }
    group.push_back(Waiting{ticket, caller});
    return Arrival{ticket, false};
}

std::optional<LoginQueue::Ticket> LoginQueue::leave(Ticket ticket) {
    if (running_root_ != ticket && running_other_ != ticket) {
        for (auto* group : {&root_, &others_})
            std::erase_if(*group, [ticket](const Waiting& w) { return w.ticket == ticket; });
        return std::nullopt;
    }
    (running_root_ == ticket ? running_root_ : running_other_).reset();
    if (!running_root_ && !root_.empty()) {
        running_root_ = root_.front().ticket;
        root_.pop_front();
        return running_root_;
    }
    if (!running_root_ && !running_other_ && !others_.empty()) {
        running_other_ = others_.front().ticket;
        others_.pop_front();
        return running_other_;
    }
    return std::nullopt;
}

struct LoginLine::Inner {
    std::mutex mutex;
    LoginQueue queue;                                                // guarded by mutex
    std::map<LoginQueue::Ticket, runtime::OneshotSender<bool>> turns;  // guarded by mutex; the waiting ones
};

LoginLine::Place& LoginLine::Place::operator=(Place&& o) noexcept {
    if (this != &o) {
        release();
        inner_ = std::move(o.inner_);
        ticket_ = o.ticket_;
    }
    return *this;
}

void LoginLine::Place::release() {
    if (!inner_)
        return;
    std::optional<runtime::OneshotSender<bool>> wake;
    {
        std::lock_guard lock(inner_->mutex);
        inner_->turns.erase(ticket_);
        if (auto next = inner_->queue.leave(ticket_)) {
            auto it = inner_->turns.find(*next);
            if (it != inner_->turns.end()) {
                wake = std::move(it->second);
                inner_->turns.erase(it);
            }
        }
    }
    inner_.reset();
    // A login gone meanwhile takes nothing: letting go of its own place
    // found itself running and passed the turn on.
    if (wake)
        (void)wake->send(true);
}

LoginLine::LoginLine() : inner_(std::make_shared<Inner>()) {}

std::size_t LoginLine::waiting() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->queue.waiting();
}

runtime::Task<std::expected<LoginLine::Place, LineRefusal>> LoginLine::enter(Uid caller, ClientGone client_gone) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto inner = inner_;
    std::optional<LoginQueue::Arrival> arrival;
    std::optional<runtime::OneshotReceiver<bool>> turn;
    {
        std::lock_guard lock(inner->mutex);
        arrival = inner->queue.arrive(caller);
        if (arrival && !arrival->runs) {
            auto [tx, rx] = runtime::oneshot<bool>();
            inner->turns.emplace(arrival->ticket, std::move(tx));
            turn.emplace(std::move(rx));
        }
    }
    if (!arrival)
        co_return std::unexpected(LineRefusal::AccountWaits);
    // Made before any wait: a cancelled wait leaves the line through it.
    Place place(inner, arrival->ticket);
    if (turn) {
        auto race = turn->ready() || client_gone.wait();
        auto won = co_await std::move(race);
        if (won.index() == 1)
            co_return std::unexpected(LineRefusal::Left);  // the place goes, and with it any turn just given
    }
    co_return std::move(place);
}

}  // namespace tarnwick::api
