#include "crash_report/crash_report.hpp"

#include <pthread.h>

namespace crash_report {

runtime::TaskHandle spawn_with_hub(runtime::Executor ex, runtime::Task<void> body) {
    // Plug-in point: make a scope from the main scope's top and bind it to the task.
    return runtime::spawn(std::move(ex), std::move(body));
}

namespace thread {

std::thread spawn_with_name(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)] {
        const std::string cut = name.substr(0, 15);
        pthread_setname_np(pthread_self(), cut.c_str());
        // Plug-in point: bind a crash-reporting scope to this thread.
        body();
    });
}

}  // namespace thread
}  // namespace crash_report
