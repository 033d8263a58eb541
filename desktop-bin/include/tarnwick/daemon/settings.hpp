// Settings: the daemon's persisted choices, the file "settings.json" in the
// data directory.
//
// load() never fails: a missing file gives the defaults; a file that cannot
// be read or parsed gives the defaults too, after it has been kept as
// "settings.json.bad" (one copy, replaced each time) and a WARN has said so,
// so that the next save does not erase the only copy of the user's networks.
// save() writes the indented form and replaces the file atomically (mode
// 0600). The record is plain data; copies are independent.
//
// The settings are the login's that wrote them: a login of another local
// account does not take them over (see owner_uid).
#pragma once

#include "dir/dir.hpp"
#include "os/syscalls.hpp"
#include "tarnwick/error.hpp"
#include "tarnwick_core/config/client.hpp"
#include "tarnwick_protocol/net_id.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::daemon {

using SuperLayerMode = tarnwick_core::config::client::SuperLayerMode;

struct Settings {
    bool exit_node = false;
    SuperLayerMode super_layer = SuperLayerMode::Off;
    std::vector<std::string> adv_routes;
    bool auto_connect = false;
    std::vector<tarnwick_protocol::NetId> networks;
    // The local account whose login wrote the file ("owner_uid", after the
    // others; object form only, so older daemons skip it). Root's too, so
    // that a file without it is known to predate owners; none in the
    // defaults. A value that names no account reads as none. Not part of
    // the status views.
    std::optional<std::uint32_t> owner_uid;

    friend bool operator==(const Settings&, const Settings&) = default;

    [[nodiscard]] static Settings load(const dir::Dir& dirs, os::Syscalls& sys = os::syscalls());
    [[nodiscard]] std::expected<void, DaemonError> save(const dir::Dir& dirs,
                                                        os::Syscalls& sys = os::syscalls()) const;

    // The file's text: two-space indent, no newline at the end.
    [[nodiscard]] std::expected<std::string, DaemonError> to_file_text() const;
    // Reads the file's text by the reader's rules (object or array form,
    // unknown keys skipped, duplicates and wrong types refused). The error is
    // the reader's message with its position.
    [[nodiscard]] static std::expected<Settings, std::string> parse(std::string_view text);
};

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kSettingsBadFile = "settings.json.bad";
// Beside them: the devices whose capability report may have reached the
// control server without the server's answer (one device id per line), so
// that the device's next login reports its saved values again.
inline constexpr std::string_view kUnconfirmedFile = "capabilities.unconfirmed";

}  // namespace tarnwick::daemon
