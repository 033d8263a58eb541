#include "crash_report/crash_report.hpp"

#include "crash_report/hub.hpp"

#include "crash_report/client.hpp"
#include "runtime/report.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <system_error>

namespace crash_report {
namespace {

// Makes the task's hub current around every run of the task's code.
class HubLocal final : public runtime::TaskLocal {
public:
    explicit HubLocal(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
    void* enter() noexcept override { return detail::bind_hub(hub_.get()); }
    void leave(void* previous) noexcept override { detail::bind_hub(static_cast<Hub*>(previous)); }

private:
    std::shared_ptr<Hub> hub_;
};

std::string what_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return err.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Runs `body`; an exception that escapes it becomes an error report on the
// task's hub that names the task, then goes on to the runtime as before. A
// cancellation (an abort, also inside a race's multiple_exceptions) is how a
// stopped task ends and is not reported.
runtime::Task<void> reporting(runtime::Task<void> body, std::string name) {
    std::exception_ptr failed;
    try {
        co_await std::move(body);
    } catch (...) {
        failed = std::current_exception();
    }
    if (!failed)
        co_return;
    if (!runtime::is_cancellation(failed)) {
        std::string fields = "task=\"" + name + "\" error=\"" + what_of(failed) + "\"";
        current_hub().capture_event(Event{std::chrono::system_clock::now(), Level::Error, "crash_report",
                                          "task ended with an exception", std::move(fields)});
    }
    std::rethrow_exception(failed);
}

}  // namespace

runtime::TaskHandle spawn_with_hub(runtime::Executor ex, runtime::Task<void> body, std::string name) {
    auto hub = Hub::new_from_top(main_hub());
    return runtime::spawn(std::move(ex), reporting(std::move(body), std::move(name)),
                          std::make_shared<HubLocal>(std::move(hub)));
}

void HubSlot::set(std::shared_ptr<Hub> hub) noexcept {
    hub_ = std::move(hub);
    // The run in progress entered the old hub; leave() restores what it displaced.
    (void)detail::bind_hub(hub_.get());
}

void* HubSlot::enter() noexcept {
    return detail::bind_hub(hub_.get());
}

void HubSlot::leave(void* previous) noexcept {
    detail::bind_hub(static_cast<Hub*>(previous));
}

namespace thread {

std::expected<std::thread, SpawnError> try_spawn_with_name(std::string name, std::function<void()> body) {
    auto hub = Hub::new_from_top(main_hub());
    try {
        return std::thread([name = std::move(name), body = std::move(body), hub = std::move(hub)] {
            const std::string cut = name.substr(0, 15);
            pthread_setname_np(pthread_self(), cut.c_str());
            const HubGuard bound(hub);
            body();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(SpawnError{e.code()});
    }
}

std::thread spawn_with_name(std::string name, std::function<void()> body) {
    auto t = try_spawn_with_name(std::move(name), std::move(body));
    if (!t)
        throw std::system_error(t.error().code, "failed to spawn thread");
    return std::move(*t);
}

}  // namespace thread
}  // namespace crash_report
