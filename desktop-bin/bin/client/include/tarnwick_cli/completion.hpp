#pragma once
// Completion scripts for bash, elvish, fish, PowerShell and zsh, generated
// from the command tree's description (tree::root()) with the parser's
// built-ins added: -h/--help on every command and a "help" subcommand where a
// command has subcommands. Hidden commands and arguments are not offered
// (a hidden command is still followed when typed); aliases are followed but
// only names are offered. Every script completes the program `program`.

#include <string>
#include <string_view>

#include "tarnwick_cli/command_tree.hpp"

namespace tarnwick_cli::completion {

inline constexpr std::string_view kProgramName = "tarnwick-cli";

std::string script(Shell shell, const tree::Command& root, std::string_view program);

}  // namespace tarnwick_cli::completion
