// The "tap-read" thread and spawn_io.

#include <optional>
#include <system_error>
#include <thread>

#include "crash_report/crash_report.hpp"
#include "pipeline_state.hpp"
#include "reader.hpp"
#include "tarnwick_desktop/network/linux.hpp"

namespace tarnwick_desktop::network::linux {

namespace {

// The TAP device as the reader's role reads it. The role lives as long as any
// pipeline handle and must not keep the TAP interface: it holds the device
// weakly (the reader thread holds it until it ends).
class TapSource final : public detail::FrameSource {
public:
    explicit TapSource(const unitap::IO& io) : io_(io.weak()) {}

    std::expected<std::size_t, std::error_code> try_read(std::span<std::uint8_t> buffer) override {
        if (const std::optional<unitap::IO> io = io_.lock())
            return io->try_read(buffer);
        return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }

    std::expected<void, std::error_code> wait_readable() override {
        if (const std::optional<unitap::IO> io = io_.lock())
            return io->wait_readable();
        return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }

private:
    unitap::WeakIO io_;
};

}  // namespace

std::function<void(std::size_t)> Pipeline::reader_turn() const {
    return [weak = std::weak_ptr<State>(state_)](std::size_t written) {
        if (const std::shared_ptr<State> s = weak.lock(); s && s->reader)
            (void)s->reader->turn(*s, written);
    };
}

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
    auto role = std::make_shared<detail::ReaderRole>(std::make_unique<TapSource>(io), std::move(metrics));
    pipeline->state_->reader = role;  // before anything else shares the pipeline
    try {
        const std::shared_ptr<detail::Shared>& shared = pipeline->state_->shared;
        auto running = std::make_shared<std::unique_ptr<detail::Running>>(std::make_unique<detail::Running>(shared));
        // The thread holds the device until it ends (the role only weakly).
        std::thread reader =
            crash_report::thread::spawn_with_name("tap-read", [io, p = *pipeline, network, role, running] {
                const std::unique_ptr<detail::Running> mine = std::move(*running);
                detail::read_loop(p, network, *role);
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
