// The service manager's notification socket (systemd's notify protocol).
//
//   tarnwick::notify("READY=1");
//   tarnwick::notify_status("Ready; 0a0b0c0d0e");   // "STATUS=Ready; 0a0b0c0d0e"
//
// One datagram to the socket named by NOTIFY_SOCKET, which stays set. Nothing
// is sent when the variable is unset, and a failure to send is ignored.
#pragma once

#include <string_view>

namespace tarnwick {

// Sends `state` ("READY=1", "STATUS=...") as it is.
void notify(std::string_view state);
// Sends "STATUS=" followed by `status`.
void notify_status(std::string_view status);

}  // namespace tarnwick
