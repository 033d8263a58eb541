/*
 * Moves frames from the device into the pipeline through a role that one thread holds at a time.
 * The reader thread loops over blocking reads, while the receive path may take a short turn that
 * gives up rather than wait. Both end in the same read step, which fills the shared scratch
 * buffer, splits it into frames and submits them with the mutex held, so submission order matches
 * read order. The mutex also guards the two counters that decide who seals and which turns are
 * skipped.
 */
#include "reader.hpp"

#include <algorithm>
#include <thread>

#include "logger/logger.hpp"
#include "read_retry.hpp"
#include "tarnwick_desktop/network/tap_read.hpp"
#include "tarnwick_desktop/network/virtio_net_hdr.hpp"
#include "../../desktop_log.hpp"

namespace tarnwick_desktop::network::linux::detail {

bool turn_may_read(const Shared& shared, std::size_t reads) {
    return reads < kTurnReads && !shared.closing.load(std::memory_order_seq_cst) &&
           !shared.stopping.load(std::memory_order_seq_cst) &&
           shared.queued_sends.load(std::memory_order_acquire) == 0 && shared.budget->held() == 0;
}

ReaderRole::ReaderRole(std::unique_ptr<FrameSource> source, std::shared_ptr<Metrics> metrics)
    : source_(std::move(source)), metrics_(std::move(metrics)), scratch_(kReadSize) {}

ReadOutcome ReaderRole::read(Pipeline::State& s) {
    const std::lock_guard lock(mutex_);
    // After 64 handed reads in a row the 65th goes to the sealing threads. Any other outcome, such
    // as Empty, sets the count back to 0; the cap below keeps it from growing past the threshold.
    const Bulk bulk = reads_in_a_row_ < kBacklogReads ? Bulk::Here : Bulk::ToSealers;
    const ReadOutcome got = read_held(s, Room::Wait, bulk);
    reads_in_a_row_ = got.kind == ReadOutcome::Kind::Handed ? std::min(reads_in_a_row_ + 1, kBacklogReads) : 0;
    return got;
}

std::size_t ReaderRole::turn(Pipeline::State& s, std::size_t written) {
    if (written > kTurnAfterBytes)
        return 0;
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return 0;  // a read is under way: the reader hands on what follows it
    // Counted down under the lock, so only turns that got the role use up a skip; turns refused
    // for a large write or a busy role do not.
    if (skip_turns_ > 0) {
        --skip_turns_;
        return 0;
    }
    std::size_t reads = 0;
    while (turn_may_read(*s.shared, reads)) {
        const ReadOutcome got = read_held(s, Room::NoWait, Bulk::ToSealers);
        if (got.kind != ReadOutcome::Kind::Handed)
            break;  // a failing device is left to the reader thread, which logs and retries
        ++reads;
        if (got.bulk) {
            skip_turns_ = kTurnsSkippedWhenBusy;
            break;
        }
    }
    return reads;
}

ReadOutcome ReaderRole::read_held(Pipeline::State& s, Room room, Bulk sealer) {
    const auto got = source_->try_read(scratch_);
    if (!got) {
        const std::error_code ec = got.error();
        if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block)
            return {ReadOutcome::Kind::Empty, {}};
        if (ec == std::errc::operation_canceled)
            return {ReadOutcome::Kind::Stopped, {}};
        return {ReadOutcome::Kind::Failed, ec};
    }
    // Reported as Handed, so a runt neither ends a turn nor starts the retry wait.
    if (*got < kVirtioNetHdrLen)
        return {ReadOutcome::Kind::Handed, {}};  // nothing the kernel sends; not a frame
    // Counted before submission, so a batch dropped for lack of room is included.
    metrics_->tx_bytes.inc(static_cast<double>(*got - kVirtioNetHdrLen));
    std::vector<Buff> frames = frames_from_read(std::span<const std::uint8_t>(scratch_.data(), *got));
    // Must be asked before the frames are moved into submit().
    const bool bulk = !seals_at_once(frames);
    if (!submit(s, std::move(frames), room, sealer))
        return {ReadOutcome::Kind::Closed, {}};
    return {ReadOutcome::Kind::Handed, {}, bulk};
}

void read_loop(const Pipeline& pipeline, const Network& network, ReaderRole& role) {
    Pipeline::State& s = PipelineAccess::state(pipeline);
    ReadRetry retry;
    while (!network.is_stopped() && !pipeline.closing()) {
        ReadOutcome got = role.read(s);
        if (got.kind == ReadOutcome::Kind::Empty) {
            if (auto waited = role.source().wait_readable(); !waited) {
                const bool stopped = waited.error() == std::errc::operation_canceled;
                got = {stopped ? ReadOutcome::Kind::Stopped : ReadOutcome::Kind::Failed, waited.error()};
            }
        }
        if (got.kind == ReadOutcome::Kind::Stopped || got.kind == ReadOutcome::Kind::Closed)
            break;  // the reads were stopped (the network stops), or the pipeline closed
        if (got.kind == ReadOutcome::Kind::Failed) {
            // A failing device is retried rather than left with a dead pipeline
            // on a network that still looks connected.
            const ReadRetry::Step step = retry.failed();
            if (step.log)
                kLog.error("read from tap device failed", logger::field("error", got.error.message()));
            // Sleeps without the role: 10 ms, 20, 40 and so on up to 1 s. A stop is noticed only
            // after the sleep.
            std::this_thread::sleep_for(step.wait);
            continue;
        }
        // An Empty read followed by a successful wait also gets here and ends the run of failures.
        if (retry.succeeded())
            kLog.info("read from tap device recovered");
    }
    pipeline.close();
}

}  // namespace tarnwick_desktop::network::linux::detail
