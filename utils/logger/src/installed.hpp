// The installed pipeline, shared by the facade (logger.cpp) and its builder
// (pipeline.cpp). Private to the module.
#pragma once

#include "logger/pipeline.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace logger::detail {

struct Installed {
    Filter console_filter;
    bool colour = true;
    std::function<void(std::string_view)> console;
    Filter file_filter;
    std::unique_ptr<DailyFile> file;
    WallClock clock;

    bool wants(Level level, std::string_view target) const;
    // Writes the event to every output that takes it, each with the open
    // spans its filter takes (`record.spans` is not read).
    void write(const Record& record) const;
    Level most_verbose() const;
};

// Null until init() installs one; never freed.
extern std::atomic<const Installed*> g_installed;

// The spans open in the current hub that `takes` (level, target) shows,
// "outer{a=1}:inner".
std::string spans_shown_at(const std::function<bool(Level, std::string_view)>& takes);

// Recomputes the fast gate from the sink level and the installed pipeline.
void update_gate();
// The pipeline's console replaces spdlog's default one.
void remove_default_console();

}  // namespace logger::detail
