// The "tap-read" thread and spawn_io.

#include <optional>
#include <system_error>
#include <thread>

#include "crash_report/crash_report.hpp"
#include "logger/logger.hpp"
#include "pipeline_state.hpp"
#include "read_retry.hpp"
#include "tarnwick_desktop/network/gso.hpp"
#include "tarnwick_desktop/network/linux.hpp"
#include "tarnwick_desktop/network/virtio_net_hdr.hpp"

namespace tarnwick_desktop::network::linux {

namespace {

// One read holds the largest segmentation-offload frame the kernel hands over
// (64 KiB of IP packet) with its Ethernet and virtio-net headers. It is reused:
// frames are copied out at their own size.
constexpr std::size_t kReadSize = 65536 + 128;

void read_loop(unitap::IO io, Pipeline pipeline, Network network, std::shared_ptr<Metrics> metrics,
               [[maybe_unused]] std::unique_ptr<detail::Running> running) {
    std::vector<std::uint8_t> scratch(kReadSize);
    detail::ReadRetry retry;
    while (!network.is_stopped() && !pipeline.closing()) {
        const auto got = io.read(scratch);
        if (!got) {
            const std::error_code ec = got.error();
            if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block)
                continue;
            if (ec == std::errc::operation_canceled)
                break;  // the reads were stopped: the network stops
            // A failing device is retried rather than left with a dead pipeline
            // on a network that still looks connected.
            const detail::ReadRetry::Step step = retry.failed();
            if (step.log)
                logger::error("read from tap device failed", logger::field("error", ec.message()));
            std::this_thread::sleep_for(step.wait);
            continue;
        }
        if (retry.succeeded())
            logger::info("read from tap device recovered");
        if (*got < kVirtioNetHdrLen)
            continue;  // nothing the kernel sends; not a frame
        metrics->tx_bytes.inc(static_cast<double>(*got - kVirtioNetHdrLen));
        std::vector<Buff> frames = frames_from_read(std::span<const std::uint8_t>(scratch.data(), *got));
        if (frames.empty())
            continue;
        if (!pipeline.submit(std::move(frames)))
            break;
    }
    pipeline.close();
}

}  // namespace

std::expected<Pipeline, SpawnError> spawn_io(unitap::IO io, Network network, std::shared_ptr<Metrics> metrics) {
    const auto threads = threads_from_env();
    if (!threads)
        return std::unexpected(threads.error());
    Options options;
    // The hook lives as long as the pipeline's shared state, which a handle kept
    // anywhere keeps: it must not keep the TAP interface too. Only the reader
    // thread (until it ends) and the network's own handle hold the device; while
    // the reader runs the device is there to stop.
    options.on_stop = [device = io.weak()] {
        if (const std::optional<unitap::IO> held = device.lock())
            held->stop();
    };
    auto pipeline = Pipeline::start(network, *threads, std::move(options));
    if (!pipeline)
        return std::unexpected(pipeline.error());
    try {
        const std::shared_ptr<detail::Shared>& shared = pipeline->state_->shared;
        auto running = std::make_shared<std::unique_ptr<detail::Running>>(std::make_unique<detail::Running>(shared));
        std::thread reader =
            crash_report::thread::spawn_with_name("tap-read", [io, p = *pipeline, network, metrics, running] {
                read_loop(io, p, network, metrics, std::move(*running));
            });
        std::lock_guard lock(shared->mutex);
        shared->threads.push_back(std::move(reader));
    } catch (const std::system_error&) {
        pipeline->close();
        return std::unexpected(SpawnError{SpawnError::Kind::ThreadSpawn, "failed to spawn thread"});
    }
    return *pipeline;
}

}  // namespace tarnwick_desktop::network::linux
