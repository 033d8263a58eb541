#include "tarnwick/notify.hpp"

#include <string>

#include <systemd/sd-daemon.h>

namespace tarnwick {

void notify(std::string_view state) {
    // 0: leave NOTIFY_SOCKET in the environment; the result is ignored on purpose
    // (no manager, or one that went away, must not change what the daemon does).
    std::string text(state);
    if (text.empty() || text.back() != '\n')
        text += '\n';
    (void)::sd_notify(0, text.c_str());
}

void notify_status(std::string_view status) {
    std::string text = "STATUS=";
    text += status;
    notify(text);
}

}  // namespace tarnwick
