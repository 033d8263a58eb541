#pragma once
// The command line of tarnwick-cli.
//
// `tree::root()` describes the whole command tree as data: every command with
// its alias, about text, visibility and settings, every argument with its form,
// value name, value kind, presence and help. The CLI11 parser is built from this
// description (parse() below) and a completion generator walks the same
// description. The help and version options, and a "help" subcommand in each
// command that has subcommands, are the parser's built-ins and not part of it.
//
// parse() turns process arguments into `CliArgs`, or prints help, the version
// or a usage error itself and gives the exit status (0 for help and version on
// request, 2 for usage errors and for help printed because a command was given
// none of its arguments).

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick_records/records.hpp"

namespace tarnwick_cli {

using tarnwick_records::DeviceID;
using tarnwick_records::NetId;

namespace tree {

enum class ValueKind : std::uint8_t { None, Text, Path, Bool, U32, NetId, DeviceId, Enum };
enum class Form : std::uint8_t { Positional, Option, Flag };

struct EnumValue {
    std::string_view name;
    std::string_view help;  // empty: none
};

struct Arg {
    std::string_view id;
    Form form = Form::Option;
    std::string_view long_name;  // options and flags
    char short_name = 0;         // 0: none
    std::string_view value_name;
    ValueKind value = ValueKind::None;
    std::vector<EnumValue> values;  // Enum
    bool required = false;
    bool multiple = false;  // a positional that takes one or more values
    bool hidden = false;
    std::string_view help;  // empty: none
    std::vector<std::string_view> conflicts;  // ids of the same command
    std::string_view default_value;           // empty: none
};

enum class Subcommands : std::uint8_t { None, Optional, Required };

struct Command {
    std::string_view name;
    std::string_view alias;  // empty: none; listed in help
    std::string_view about;
    bool hidden = false;
    Subcommands subcommands = Subcommands::None;
    bool help_when_empty = false;
    std::vector<Arg> args;
    std::vector<Command> children;
};

// The whole tree, named "tarnwick", without version texts.
const Command& root();

// The completion shells, as the value list of "complete".
const std::vector<EnumValue>& shells();

}  // namespace tree

enum class UpdateChannel : std::uint8_t { Stable, Beta };
enum class ArgSuperLayerMode : std::uint8_t { Off, Nat, L3Router };
enum class PathEnum : std::uint8_t { Direct, Orb, Multi };
enum class Shell : std::uint8_t { Bash, Elvish, Fish, PowerShell, Zsh };

namespace status_command {
struct Orb {};
struct P2P {
    bool detail = false;
};
struct Networks {};
}  // namespace status_command
using StatusCommand = std::variant<status_command::Orb, status_command::P2P, status_command::Networks>;

namespace super_layer_command {
struct Mode {
    ArgSuperLayerMode mode = ArgSuperLayerMode::Off;
};
struct Routes {
    std::vector<std::string> routes;
    bool unset = false;
};
}  // namespace super_layer_command
using SuperLayerCommand = std::variant<super_layer_command::Mode, super_layer_command::Routes>;

namespace set_command {
struct UseExitNode {
    std::optional<NetId> network_id;
    std::optional<DeviceID> client_id;
};
struct Path {
    NetId network_id;
    DeviceID client_id;
    PathEnum path = PathEnum::Direct;
    std::optional<std::uint32_t> id1;
    std::optional<std::uint32_t> id2;
};
struct Capabilities {
    std::optional<bool> exit_node;
    std::optional<ArgSuperLayerMode> super_layer;
};
struct SuperLayer {
    SuperLayerCommand command;
};
struct AcceptRoutes {
    std::optional<bool> permission;
    std::optional<NetId> network;
};
}  // namespace set_command
using SetCommand = std::variant<set_command::UseExitNode, set_command::Path, set_command::Capabilities,
                                set_command::SuperLayer, set_command::AcceptRoutes>;

namespace command {
struct Login {
    std::optional<std::string> token;
    bool force = false;
    std::optional<std::string> url;
    bool skip_connect = false;
};
struct Logout {};
struct Connect {
    std::vector<NetId> networks;
};
struct Disconnect {
    std::vector<NetId> networks;
};
struct Status {
    std::optional<StatusCommand> command;
};
struct Set {
    SetCommand command;
};
struct Install {
    std::filesystem::path path;
};
struct Complete {
    Shell shell = Shell::Bash;
};
struct Update {
    UpdateChannel channel = UpdateChannel::Stable;
    bool skip_start = false;
};
}  // namespace command
using Command = std::variant<command::Login, command::Logout, command::Connect, command::Disconnect, command::Status,
                             command::Set, command::Install, command::Complete, command::Update>;

struct CliArgs {
    Command command;
};

// Either the records, or the exit status after the parser printed help, the
// version or a usage error.
using ParseOutcome = std::variant<CliArgs, int>;

// `args` are the process arguments, the first the program path. `long_version`
// is the text --version prints; -V prints "tarnwick 0.5.0-dev".
ParseOutcome parse(const std::vector<std::string>& args, std::string_view long_version, std::ostream& out,
                   std::ostream& err);

// The mode number the API takes for a command-line super-layer mode.
tarnwick_records::SuperLayerMode api_mode(ArgSuperLayerMode mode);

}  // namespace tarnwick_cli
