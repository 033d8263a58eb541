#pragma once
// `install PATH`: registers tarnwick-daemon with systemd by writing its unit.
//
// The daemon path is made canonical (absolute, links and "."/".." resolved)
// and must name a regular executable file that only root can change: the file
// and every directory above it belong to root and are writable by no other
// account (a sticky directory such as /tmp excepted); a path with control characters or
// bytes that are not UTF-8 is refused, and one with spaces, quotes, "%", "$"
// or backslashes is written quoted and escaped so systemd reads it back as
// the same single word. The unit is written to a fresh 0644 file beside the
// unit path and renamed into place, so no half-written unit is ever seen.
// A unit that cannot be written fails with the system's error alone (an
// account other than root: "Permission denied (os error 13)").
// "overwrite <unit path>" goes to `err` when a unit was there; the hints go
// to `out`, the same two after an overwrite (systemctl itself warns of a
// changed unit).

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "tarnwick_cli/error.hpp"

namespace tarnwick_cli::install {

inline constexpr std::string_view kUnitPath = "/etc/systemd/system/tarnwick.service";

// The unit's text for an already canonical daemon path, or an error when the
// path cannot be written into a unit.
[[nodiscard]] Result<std::string> unit_text(std::string_view daemon_path);

// The whole command. `unit_path` is kUnitPath in the program.
[[nodiscard]] Result<> install_service(const std::filesystem::path& target, const std::filesystem::path& unit_path,
                                       std::ostream& out, std::ostream& err);

}  // namespace tarnwick_cli::install
