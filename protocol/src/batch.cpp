#include "tarnwick_protocol/batch.hpp"

namespace tarnwick_protocol {

void BatchCompletion::on_done(std::function<void()> waker) {
    {
        std::lock_guard lock(waker_mutex_);
        if (!done_.load(std::memory_order_seq_cst)) {
            waker_ = std::move(waker);
            return;
        }
    }
    if (waker)
        waker();
}

void BatchCompletion::complete() {
    done_.exchange(true, std::memory_order_seq_cst);
    done_.notify_all();
    // The flag is set before the waker is looked at under the lock, so a waker
    // registered concurrently either is found here or sees the flag itself.
    std::function<void()> waker;
    std::vector<Buff> parked;  // a dropped send half's buffers: free now
    {
        std::lock_guard lock(waker_mutex_);
        waker = std::move(waker_);
        waker_ = nullptr;
        parked = std::move(parked_);
    }
    if (waker)
        waker();
}

void BatchCompletion::keep_until_done(std::vector<Buff> buffs) {
    std::lock_guard lock(waker_mutex_);
    // complete() sets the flag before it takes the lock: either it finds the
    // buffers parked here, or the flag is already visible and they go now.
    if (!done_.load(std::memory_order_seq_cst))
        parked_ = std::move(buffs);
}

SendBuffVec& SendBuffVec::operator=(SendBuffVec&& other) noexcept {
    if (this != &other) {
        release();
        buffs = std::move(other.buffs);
        other.buffs.clear();
        completion = std::move(other.completion);
        peer = other.peer;
    }
    return *this;
}

void SendBuffVec::release() noexcept {
    if (completion && !buffs.empty())
        completion->keep_until_done(std::move(buffs));
    buffs.clear();
    completion.reset();
}

ProcessBuffVec::ProcessBuffVec(ProcessBuffVec&& other) noexcept
    : completion_(std::move(other.completion_)),
      first_(std::exchange(other.first_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      peer_(other.peer_) {}

ProcessBuffVec& ProcessBuffVec::operator=(ProcessBuffVec&& other) noexcept {
    if (this != &other) {
        release();
        completion_ = std::move(other.completion_);
        first_ = std::exchange(other.first_, nullptr);
        count_ = std::exchange(other.count_, 0);
        peer_ = other.peer_;
    }
    return *this;
}

ProcessBuffVec::~ProcessBuffVec() {
    release();
}

void ProcessBuffVec::release() {
    if (completion_) {
        completion_->complete();
        completion_.reset();
    }
}

std::pair<ProcessBuffVec, SendBuffVec> make_batch(tarnwick_identity::id::DeviceID peer, std::vector<Buff> buffs) {
    auto completion = std::make_shared<BatchCompletion>();
    SendBuffVec send(std::move(buffs), completion, peer);
    // Moving the vector (into the pair, into channels) keeps its element block,
    // so the processing half's view stays valid while the SendBuffVec lives.
    ProcessBuffVec process(std::move(completion), send.buffs.data(), send.buffs.size(), peer);
    return {std::move(process), std::move(send)};
}

}  // namespace tarnwick_protocol
