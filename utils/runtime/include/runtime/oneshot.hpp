// One value from one sender to one receiver.
//
//   auto [tx, rx] = runtime::oneshot<T>(executor);
//
// OneshotSender<T>::send(v) gives false when the receiver is gone or a value
// was already sent. OneshotReceiver<T>::recv() gives the value, or nullopt when
// the sender was dropped without sending. Both sides are move-only.
#pragma once

#include "runtime/task.hpp"

#include <optional>
#include <utility>

namespace runtime {

namespace detail {

template <class T>
struct OneshotState final : Waitable {
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;

  bool settled() const { return value.has_value() || sender_gone; }
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  using State = detail::OneshotState<T>;

  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<State> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; false when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!st_) return false;
    detail::Wakeups wake;
    std::lock_guard lock(st_->mutex);
    if (st_->sent || st_->receiver_gone) return false;
    st_->value.emplace(std::move(value));
    st_->sent = true;
    wake.wake_all(st_->waiters);
    return true;
  }

  // True when the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_gone;
  }

 private:
  void release() {
    if (!st_) return;
    {
      detail::Wakeups wake;
      std::lock_guard lock(st_->mutex);
      st_->sender_gone = true;
      wake.wake_all(st_->waiters);
    }
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

template <class T>
class OneshotReceiver {
 public:
  using State = detail::OneshotState<T>;

  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<State> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending (or
  // the value was already taken).
  Task<std::optional<T>> recv() {
    auto st = st_;
    auto node = std::make_shared<detail::WaitNode>();
    co_await detail::async_wait(st, st->waiters, node, [&st](detail::Wakeups&) { return st->settled(); });
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    detail::throw_if_cancelled(cs);
    std::lock_guard lock(st->mutex);
    std::optional<T> out = std::move(st->value);
    st->value.reset();
    co_return out;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(st_->mutex);
    std::optional<T> out = std::move(st_->value);
    st_->value.reset();
    return out;
  }

  // select() source: recv() would not wait.
  bool is_ready() const {
    std::lock_guard lock(st_->mutex);
    return st_->settled();
  }

  Task<void> ready() const {
    auto st = st_;
    auto node = std::make_shared<detail::WaitNode>();
    co_await detail::async_wait(st, st->waiters, node, [&st](detail::Wakeups&) { return st->settled(); });
  }

 private:
  void release() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_gone = true;
      dropped = std::move(st_->value);
      st_->value.reset();
    }
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(const Executor&) {
  return oneshot<T>();
}

}  // namespace runtime
