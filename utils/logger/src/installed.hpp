// The installed pipeline, shared by the facade (logger.cpp) and its builder
// (pipeline.cpp). Private to the module.
#pragma once

#include "logger/pipeline.hpp"

#include <atomic>
#include <memory>

namespace logger::detail {

struct Installed {
    Filter console_filter;
    bool colour = true;
    std::function<void(std::string_view)> console;
    Filter file_filter;
    std::unique_ptr<DailyFile> file;
    WallClock clock;

    bool wants(Level level, std::string_view target) const;
    void write(const Record& record) const;
    Level most_verbose() const;
};

// Null until init() installs one; never freed.
extern std::atomic<const Installed*> g_installed;

// Recomputes the fast gate from the sink level and the installed pipeline.
void update_gate();
// The pipeline's console replaces spdlog's default one.
void remove_default_console();

}  // namespace logger::detail
