/*
 * Generates shell completion scripts for bash, zsh, fish, elvish and PowerShell from the command
 * tree. The tree is first converted to records that own their strings and carry the built-in help
 * entries, and then one generator per shell turns them into text. The generators visit commands
 * parent first and derive names or keys from each command's path, by which the script finds out at
 * run time which command is being typed. Hidden commands and options are not offered, yet the
 * scripts for the most part still recognize them, so that what follows a hidden command can be
 * completed.
 */
#include "tarnwick_cli/completion.hpp"

#include <fmt/format.h>

#include <functional>

// The records are written with designated initializers that name only what
// differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnwick_cli::completion {

namespace {

using tree::Form;
using tree::ValueKind;

// What the scripts need of one argument or command.
struct Opt {
    std::string long_name;
    // Zero means there is no short form.
    char short_name = 0;
    std::string help;
    // False for plain flags, so the scripts do not wait for a value after them.
    bool takes_value = false;
    ValueKind kind = ValueKind::None;
    std::vector<tree::EnumValue> values;
    std::string value_name;
    bool hidden = false;  // never offered, but its value is skipped when typed
};
struct Pos {
    std::string value_name;
    std::string help;
    ValueKind kind = ValueKind::None;
    std::vector<tree::EnumValue> values;
    // Used by the zsh script alone, together with `multiple`, to choose the form of the argument
    // spec.
    bool required = false;
    bool multiple = false;
};
struct Cmd {
    std::string name;
    std::string alias;
    std::string about;
    bool hidden = false;
    std::vector<Opt> opts;
    std::vector<Pos> pos;
    std::vector<Cmd> subs;
    std::vector<std::string> path;  // names from the root's children down, this one included
};

const std::vector<tree::EnumValue> kBools{{"true", ""}, {"false", ""}};

// Copies one command and, through recursion, everything below it. The path is empty for the root
// and grows by one name per level, so the program name is never part of it.
Cmd convert(const tree::Command& c, std::vector<std::string> path) {
    Cmd out{.name = std::string(c.name), .alias = std::string(c.alias), .about = std::string(c.about),
            .hidden = c.hidden, .path = path};
    for (const auto& a : c.args) {
        // Hidden positionals are dropped here, while hidden options are kept and marked, because
        // the bash script must know that a typed hidden option is followed by a value.
        if (a.hidden && a.form == Form::Positional)
            continue;
        // A boolean has no value list in the tree, so true and false are filled in to make it
        // complete like an enum.
        auto values = a.value == ValueKind::Bool ? kBools : a.values;
        if (a.form == Form::Positional)
            out.pos.push_back(Pos{std::string(a.value_name), std::string(a.help), a.value, values, a.required,
                                  a.multiple});
        else
            out.opts.push_back(Opt{std::string(a.long_name), a.short_name, std::string(a.help),
                                   a.form == Form::Option, a.value, values, std::string(a.value_name), a.hidden});
    }
    out.opts.push_back(Opt{.long_name = "help", .short_name = 'h', .help = "Print help information"});
    for (const auto& ch : c.children) {
        auto p = path;
        p.emplace_back(ch.name);
        out.subs.push_back(convert(ch, p));
    }
    // Mirrors the parser, which adds a help subcommand to each command that has children. It gets
    // no options, as the parser removes its help flag too.
    if (!c.children.empty()) {
        auto p = path;
        p.emplace_back("help");
        out.subs.push_back(
            Cmd{.name = "help", .about = "Print this message or the help of the given subcommand(s)", .path = p});
        out.subs.back().opts.clear();
    }
    return out;
}

// Calls the function on the parent before its children and includes hidden commands; callers that
// must not offer those have to test the flag themselves.
void walk(const Cmd& c, const std::function<void(const Cmd&)>& f) {
    f(c);
    for (const auto& s : c.subs)
        walk(s, f);
}

// The separator is written only once there is some text, so an empty path gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : std::string(sep)) + p;
    return out;
}

// A shell-safe identifier for a command path: "tarnwick_cli__set__super_layer".
std::string ident(std::string_view program, const std::vector<std::string>& path) {
    // Dashes become underscores, so two sibling commands that differ only in that character would
    // share an identifier and must not be added.
    std::string out;
    for (char c : program)
        out += (c == '-') ? '_' : c;
    for (const auto& p : path) {
        out += "__";
        for (char c : p)
            out += (c == '-') ? '_' : c;
    }
    return out;
}

// The keys naming a command's path, "program;sub;subsub", one per way of
// typing it (a subcommand's alias gives a second key).
std::vector<std::string> path_keys(const Cmd& root, std::string_view program, const std::vector<std::string>& path) {
    std::vector<std::string> keys{std::string(program)};
    // Goes down the path while `keys` holds every spelling of the part covered so far. For {"set",
    // "capabilities"} under "tarnwick" the result is "tarnwick;set;capabilities" and
    // "tarnwick;set;cap". Each further aliased level doubles the number of keys.
    const Cmd* at = &root;
    for (const auto& name : path)
        for (const auto& s : at->subs)
            if (s.name == name) {
                std::vector<std::string> next;
                for (const auto& k : keys) {
                    next.push_back(k + ";" + s.name);
                    if (!s.alias.empty())
                        next.push_back(k + ";" + s.alias);
                }
                keys = std::move(next);
                at = &s;
                // Leaves the loop over the old level's children, since `at` now points to the next
                // level.
                break;
            }
    return keys;
}

// The words as typed, dashes included, with the short form first.
std::vector<std::string> option_words(const Opt& o) {
    std::vector<std::string> w;
    if (o.short_name)
        w.push_back(std::string("-") + o.short_name);
    if (!o.long_name.empty())
        w.push_back("--" + o.long_name);
    return w;
}

// `s` in single quotes, each ' inside written as `quote` (the shell's own rule).
std::string single_quoted(std::string_view s, std::string_view quote) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += quote;
        else
            out += c;
    }
    return out + "'";
}

// Single-quoted for POSIX shells (bash, zsh): ' becomes '\''.
std::string sq(std::string_view s) {
    // The text closes the quote, adds an escaped quote and opens a new one: it's becomes
    // 'it'\''s'.
    return single_quoted(s, "'\\''");
}

// ---------------------------------------------------------------- bash

std::string bash(const Cmd& root, std::string_view program) {
    // Two groups of case arms are collected during the walk. Transitions move `cmd` from one
    // command to the next as the script goes over the typed words; bodies hold what each command
    // offers once `cmd` is known. Both use ident, so their labels match.
    const std::string fn = "_" + ident(program, {});
    std::string transitions;
    std::string bodies;
    walk(root, [&](const Cmd& c) {
        const std::string id = ident(program, c.path);
        for (const auto& s : c.subs) {
            // Both spellings lead to the same state, for example
            // "tarnwick__set,capabilities|tarnwick__set,cap) cmd=tarnwick__set__capabilities".
            // Hidden commands get a transition too.
            std::string pattern = id + "," + s.name;
            if (!s.alias.empty())
                pattern += "|" + id + "," + s.alias;
            transitions += fmt::format("            {}) cmd={} ;;\n", pattern, ident(program, s.path));
        }
        std::vector<std::string> valued;
        std::vector<std::string> opts;
        std::string value_cases;
        for (const auto& o : c.opts) {
            auto words = option_words(o);
            // Done before the hidden test, so that the value of a hidden option is skipped as well
            // when the script looks for subcommands.
            if (o.takes_value)
                valued.insert(valued.end(), words.begin(), words.end());
            if (o.hidden)
                continue;
            opts.insert(opts.end(), words.begin(), words.end());
            if (!o.takes_value)
                continue;
            // Free text and ids get an empty reply, which leaves the word to the fallbacks named
            // in the `complete` line at the end of the script.
            std::string reply = "COMPREPLY=()";
            if (!o.values.empty()) {
                std::vector<std::string> names;
                for (const auto& v : o.values)
                    names.emplace_back(v.name);
                // This literal goes through fmt, so braces meant for the shell are doubled. The
                // plain literals nearby, such as the one for paths, have single braces, and text
                // passed to fmt as an argument is not scanned again.
                reply = fmt::format("COMPREPLY=( $(compgen -W {} -- \"${{cur}}\") )", sq(join(names, " ")));
            } else if (o.kind == ValueKind::Path) {
                reply = "COMPREPLY=( $(compgen -f -- \"${cur}\") )";
            }
            value_cases += fmt::format("                {})\n                    {}\n                    return 0 ;;\n",
                                       join(words, "|"), reply);
        }
        // Makes the word after such an option pass unread, so in "--network set" the "set" does
        // not count as a subcommand.
        for (const auto& v : valued)
            transitions += fmt::format("            {},{}) skip=1 ;;\n", id, v);
        std::vector<std::string> words;
        for (const auto& s : c.subs)
            if (!s.hidden)
                words.push_back(s.name);
        bool files = false;
        for (const auto& p : c.pos) {
            for (const auto& v : p.values)
                words.emplace_back(v.name);
            files = files || p.kind == ValueKind::Path;
        }
        bodies += fmt::format("        {})\n", id);
        if (!value_cases.empty())
            bodies += "            case \"${prev}\" in\n" + value_cases + "            esac\n";
        // Comes after the cases for option values, which return early. A word that starts with a
        // dash is then completed from the options, and anything else from subcommand names and
        // positional values.
        bodies += fmt::format(
            "            if [[ \"${{cur}}\" == -* ]]; then\n"
            "                COMPREPLY=( $(compgen -W {} -- \"${{cur}}\") )\n"
            "                return 0\n"
            "            fi\n"
            "            COMPREPLY=( $(compgen -W {} -- \"${{cur}}\") )\n",
            sq(join(opts, " ")), sq(join(words, " ")));
        if (files)
            bodies += "            COMPREPLY+=( $(compgen -f -- \"${cur}\") )\n";
        bodies += "            return 0 ;;\n";
    });
    // The loop stops before COMP_CWORD, so the word under the cursor never changes the command. It
    // starts at 1 to pass over the program name.
    return fmt::format(
        "{fn}() {{\n"
        "    local i cur prev cmd skip\n"
        "    COMPREPLY=()\n"
        "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
        "    prev=\"\"\n"
        "    if [[ ${{COMP_CWORD}} -gt 0 ]]; then\n"
        "        prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
        "    fi\n"
        "    cmd={root}\n"
        "    skip=0\n"
        "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
        "        if [[ ${{skip}} -eq 1 ]]; then\n"
        "            skip=0\n"
        "            continue\n"
        "        fi\n"
        "        case \"${{cmd}},${{COMP_WORDS[i]}}\" in\n"
        "{transitions}"
        "        esac\n"
        "    done\n"
        "    case \"${{cmd}}\" in\n"
        "{bodies}"
        "    esac\n"
        "}}\n"
        "\n"
        "complete -F {fn} -o bashdefault -o default {program}\n",
        fmt::arg("fn", fn), fmt::arg("root", ident(program, {})), fmt::arg("transitions", transitions),
        fmt::arg("bodies", bodies), fmt::arg("program", sq(program)));
}

// ---------------------------------------------------------------- zsh

// A description inside the brackets of an _arguments spec.
std::string zsh_desc(std::string_view s) {
    // In an _arguments spec a bracket can end the description and a colon separates fields, so
    // both are escaped along with the backslash itself.
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '[' || c == ']' || c == ':')
            out += '\\';
        out += c;
    }
    return out;
}

// Gives the last field of a spec: a list such as "(true false)", the file completer, or a single
// space, with which zsh shows the description but offers no matches.
std::string zsh_action(ValueKind kind, const std::vector<tree::EnumValue>& values) {
    if (!values.empty()) {
        std::vector<std::string> names;
        for (const auto& v : values)
            names.emplace_back(v.name);
        return "(" + join(names, " ") + ")";
    }
    if (kind == ValueKind::Path)
        return "_files";
    return " ";
}

// Writes one quoted spec per line, each ending in a line continuation. The caller must therefore
// add the line that finishes the _arguments call.
std::string zsh_specs(const Cmd& c) {
    std::string out;
    for (const auto& o : c.opts) {
        if (o.hidden)
            continue;
        // The short and long forms get separate specs. For --permission the part after the
        // description is ":PERMISSION:(true false)".
        for (const auto& w : option_words(o)) {
            std::string spec = w;
            if (o.takes_value)
                spec += fmt::format("=[{}]:{}:{}", zsh_desc(o.help), zsh_desc(o.value_name),
                                    zsh_action(o.kind, o.values));
            else
                spec += "[" + zsh_desc(o.help) + "]";
            out += sq(spec) + " \\\n";
        }
    }
    for (const auto& p : c.pos) {
        // "*:" takes all remaining words, ":" stands for a required argument and "::" for an
        // optional one. The update channel becomes "::CHANNEL -- update channel:(stable beta)".
        std::string spec = p.multiple ? "*:" : (p.required ? ":" : "::");
        spec += zsh_desc(p.value_name);
        if (!p.help.empty())
            spec += " -- " + zsh_desc(p.help);
        spec += ":" + zsh_action(p.kind, p.values);
        out += sq(spec) + " \\\n";
    }
    return out;
}

// Writes the _arguments call of one command and, if it has children, a case block with the nested
// calls for each of them. A leaf ends right after its specs.
void zsh_command(const Cmd& c, std::string_view program, std::string& out) {
    const std::string id = ident(program, c.path);
    out += "_arguments \"${_arguments_options[@]}\" \\\n" + zsh_specs(c);
    if (c.subs.empty()) {
        out += "&& ret=0\n";
        return;
    }
    // The first spec completes the subcommand through the list function written by zsh(). The
    // second hands all later words to the state named after this command, which the case below
    // matches.
    out += fmt::format("\":: :_{}_commands\" \\\n\"*::: :->{}\" \\\n&& ret=0\n", id, id);
    // By then `words` holds only what follows the subcommand. Putting the subcommand back in front
    // and raising CURRENT by one makes the nested _arguments see it as the command word, with the
    // cursor still on the same word.
    out += fmt::format(
        "    case $state in\n"
        "    ({id})\n"
        "        words=($line[1] \"${{words[@]}}\")\n"
        "        (( CURRENT += 1 ))\n"
        "        curcontext=\"${{curcontext%:*:*}}:{id}-command-$line[1]:\"\n"
        "        case $line[1] in\n",
        fmt::arg("id", id));
    // Hidden children and aliases are matched here, though the list functions leave them out.
    for (const auto& s : c.subs) {
        out += "            (" + s.name + (s.alias.empty() ? "" : "|" + s.alias) + ")\n";
        zsh_command(s, program, out);
        out += ";;\n";
    }
    out += "        esac\n    ;;\n    esac\n";
}

std::string zsh(const Cmd& root, std::string_view program) {
    const std::string fn = "_" + ident(program, {});
    std::string body;
    zsh_command(root, program, body);
    std::string lists;
    walk(root, [&](const Cmd& c) {
        // Only commands with children refer to a list function, so leaves get none.
        if (c.subs.empty())
            return;
        std::string entries;
        for (const auto& s : c.subs)
            if (!s.hidden)
                entries += "        " + sq(s.name + ":" + zsh_desc(s.about)) + "\n";
        // Empty for the root, which the test below uses to avoid a double space: "tarnwick
        // commands" against "tarnwick set commands".
        const std::string title = join(c.path, " ");
        // The guard defines the function only if none of that name exists, so a user's own version
        // is kept.
        lists += fmt::format(
            "(( $+functions[_{id}_commands] )) ||\n"
            "_{id}_commands() {{\n"
            "    local commands; commands=(\n"
            "{entries}"
            "    )\n"
            "    _describe -t commands {title} commands \"$@\"\n"
            "}}\n",
            fmt::arg("id", ident(program, c.path)), fmt::arg("entries", entries),
            fmt::arg("title", sq(std::string(program) + (title.empty() ? "" : " " + title) + " commands")));
    });
    // The closing test serves both ways of loading the script: autoloaded as the completion
    // function it runs at once, otherwise it registers itself with compdef.
    return fmt::format(
        "#compdef {program}\n"
        "\n"
        "autoload -U is-at-least\n"
        "\n"
        "{fn}() {{\n"
        "    typeset -A opt_args\n"
        "    typeset -a _arguments_options\n"
        "    local ret=1\n"
        "\n"
        "    if is-at-least 5.2; then\n"
        "        _arguments_options=(-s -S -C)\n"
        "    else\n"
        "        _arguments_options=(-s -C)\n"
        "    fi\n"
        "\n"
        "    local context curcontext=\"$curcontext\" state line\n"
        "{body}"
        "    return ret\n"
        "}}\n"
        "\n"
        "{lists}"
        "\n"
        "if [ \"$funcstack[1]\" = \"{fn}\" ]; then\n"
        "    {fn} \"$@\"\n"
        "else\n"
        "    compdef {fn} {program}\n"
        "fi\n",
        fmt::arg("program", program), fmt::arg("fn", fn), fmt::arg("body", body), fmt::arg("lists", lists));
}

// ---------------------------------------------------------------- fish

std::string fish_quote(std::string_view s) {
    // Inside single quotes fish treats the backslash as an escape for itself and for the quote, so
    // it's becomes 'it\'s' without closing the string.
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

std::string fish(const Cmd& root, std::string_view program) {
    std::string out;
    // Every candidate becomes a `complete` line of its own, and the -n condition limits it to the
    // right command. No state is kept in the script.
    walk(root, [&](const Cmd& c) {
        // The condition under which this command's words are offered.
        std::string cond;
        if (c.path.empty()) {
            // True as long as no subcommand has been typed, so the root's options and commands are
            // offered only before one.
            cond = "__fish_use_subcommand";
        } else {
            // Each level by its name or alias, and none of the children typed yet.
            const Cmd* at = &root;
            for (const auto& name : c.path) {
                for (const auto& s : at->subs)
                    if (s.name == name) {
                        // For "set capabilities" this yields "__fish_seen_subcommand_from set; and
                        // __fish_seen_subcommand_from capabilities cap".
                        cond += (cond.empty() ? "" : "; and ") + std::string("__fish_seen_subcommand_from ") + s.name +
                                (s.alias.empty() ? "" : " " + s.alias);
                        at = &s;
                        break;
                    }
            }
            if (!c.subs.empty()) {
                std::vector<std::string> names;
                // Hidden children and aliases are listed too; otherwise the siblings would still
                // be offered after one of those had been typed.
                for (const auto& s : c.subs) {
                    names.push_back(s.name);
                    if (!s.alias.empty())
                        names.push_back(s.alias);
                }
                cond += "; and not __fish_seen_subcommand_from " + join(names, " ");
            }
        }
        const std::string head = fmt::format("complete -c {} -n {}", program, fish_quote(cond));
        for (const auto& o : c.opts) {
            if (o.hidden)
                continue;
            std::string line = head;
            if (o.short_name)
                line += std::string(" -s ") + o.short_name;
            if (!o.long_name.empty())
                line += " -l " + o.long_name;
            if (!o.help.empty())
                line += " -d " + fish_quote(o.help);
            if (o.takes_value) {
                // -r says that a value must follow. With -f files are suppressed in favour of the
                // listed values, and -F asks for files.
                line += " -r";
                if (!o.values.empty()) {
                    std::vector<std::string> names;
                    for (const auto& v : o.values)
                        names.emplace_back(v.name);
                    line += " -f -a " + fish_quote(join(names, " "));
                } else if (o.kind == ValueKind::Path) {
                    line += " -F";
                }
            }
            out += line + "\n";
        }
        for (const auto& s : c.subs)
            if (!s.hidden)
                out += head + " -f -a " + fish_quote(s.name) + " -d " + fish_quote(s.about) + "\n";
        // Positionals without a value list get no line, which leaves them to fish's normal
        // completion.
        for (const auto& p : c.pos)
            for (const auto& v : p.values)
                out += head + " -f -a " + fish_quote(v.name) + (v.help.empty() ? "" : " -d " + fish_quote(v.help)) +
                       "\n";
    });
    return out;
}

// ---------------------------------------------------------------- elvish

std::string elv_quote(std::string_view s) {
    // Elvish writes a quote inside single quotes by doubling it: it's becomes 'it''s'.
    return single_quoted(s, "''");
}

std::string elvish(const Cmd& root, std::string_view program) {
    // Becomes the body of a map from command key to a block that prints that command's candidates.
    std::string entries;
    walk(root, [&](const Cmd& c) {
        std::string cands;
        for (const auto& o : c.opts)
            for (const auto& w : o.hidden ? std::vector<std::string>{} : option_words(o))
                cands += fmt::format("            cand {} {}\n", w, elv_quote(o.help));
        for (const auto& s : c.subs)
            if (!s.hidden)
                cands += fmt::format("            cand {} {}\n", s.name, elv_quote(s.about));
        for (const auto& p : c.pos)
            for (const auto& v : p.values)
                cands += fmt::format("            cand {} {}\n", v.name, elv_quote(v.help));
        // The script looks a command up by the words as typed, so each alias spelling gets an
        // entry with the same candidates.
        for (const auto& k : path_keys(root, program, c.path))
            entries += fmt::format("        &{}= {{\n{}        }}\n", elv_quote(k), cands);
    });
    // The typed words except the last are tried in turn, and the key grows only when the longer
    // one exists in the map. Options and plain values are thereby passed over, and the final key
    // selects the block to run.
    return fmt::format(
        "use builtin;\n"
        "use str;\n"
        "\n"
        "set edit:completion:arg-completer[{program}] = {{|@words|\n"
        "    fn spaces {{|n|\n"
        "        builtin:repeat $n ' ' | str:join ''\n"
        "    }}\n"
        "    fn cand {{|text desc|\n"
        "        edit:complex-candidate $text &display=$text' '(spaces (- 14 (wcswidth $text)))$desc\n"
        "    }}\n"
        "    var completions = [\n"
        "{entries}"
        "    ]\n"
        "    var command = {quoted}\n"
        "    for word $words[1..-1] {{\n"
        "        if (has-key $completions $command';'$word) {{\n"
        "            set command = $command';'$word\n"
        "        }}\n"
        "    }}\n"
        "    $completions[$command]\n"
        "}}\n",
        fmt::arg("program", program), fmt::arg("entries", entries), fmt::arg("quoted", elv_quote(program)));
}

// ---------------------------------------------------------------- PowerShell

std::string ps_quote(std::string_view s) {
    return elv_quote(s);  // the same rule: ' doubled inside single quotes
}

std::string powershell(const Cmd& root, std::string_view program) {
    // Holds one switch case per key, in the same "program;sub" form as the elvish map.
    std::string cases;
    walk(root, [&](const Cmd& c) {
        std::string results;
        // Adds one candidate. The list text loses its leading dashes, so --force is sorted and
        // shown as "force", while the completed text keeps them. CompletionResult refuses an empty
        // tooltip, so the text itself stands in when there is no help.
        auto add = [&](const std::string& text, std::string_view kind, std::string_view tip) {
            std::string list = text;
            while (!list.empty() && list.front() == '-')
                list.erase(0, 1);
            results += fmt::format("            [CompletionResult]::new({}, {}, [CompletionResultType]::{}, {})\n",
                                   ps_quote(text), ps_quote(list), kind, ps_quote(tip.empty() ? text : tip));
        };
        for (const auto& o : c.opts)
            for (const auto& w : o.hidden ? std::vector<std::string>{} : option_words(o))
                add(w, "ParameterName", o.help);
        for (const auto& s : c.subs)
            if (!s.hidden)
                add(s.name, "ParameterValue", s.about);
        for (const auto& p : c.pos)
            for (const auto& v : p.values)
                add(std::string(v.name), "ParameterValue", v.help);
        // The `break` ends the PowerShell switch, which would otherwise go on testing the
        // remaining cases.
        for (const auto& k : path_keys(root, program, c.path))
            cases += fmt::format("        {} {{\n{}            break\n        }}\n", ps_quote(k), results);
    });
    // The key is joined from plain words up to the first option, quoted word or the word being
    // completed. In "tarnwick set cap" followed by a space, the key is "tarnwick;set;cap". The
    // results are then filtered by what has been typed so far.
    return fmt::format(
        "using namespace System.Management.Automation\n"
        "using namespace System.Management.Automation.Language\n"
        "\n"
        "Register-ArgumentCompleter -Native -CommandName {quoted} -ScriptBlock {{\n"
        "    param($wordToComplete, $commandAst, $cursorPosition)\n"
        "\n"
        "    $commandElements = $commandAst.CommandElements\n"
        "    $command = @(\n"
        "        {quoted}\n"
        "        for ($i = 1; $i -lt $commandElements.Count; $i++) {{\n"
        "            $element = $commandElements[$i]\n"
        "            if ($element -isnot [StringConstantExpressionAst] -or\n"
        "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n"
        "                $element.Value.StartsWith('-') -or\n"
        "                $element.Value -eq $wordToComplete) {{\n"
        "                break\n"
        "            }}\n"
        "            $element.Value\n"
        "        }}) -join ';'\n"
        "\n"
        "    $completions = @(switch ($command) {{\n"
        "{cases}"
        "    }})\n"
        "\n"
        "    $completions.Where{{ $_.CompletionText -like \"$wordToComplete*\" }} |\n"
        "        Sort-Object -Property ListItemText\n"
        "}}\n",
        fmt::arg("quoted", ps_quote(program)), fmt::arg("cases", cases));
}

}  // namespace

// The program name is written into several of the scripts without quotes, so it must be a plain
// command word. Zsh leaves the switch and uses the return at the end.
std::string script(Shell shell, const tree::Command& root, std::string_view program) {
    const Cmd tree = convert(root, {});
    switch (shell) {
        case Shell::Bash: return bash(tree, program);
        case Shell::Elvish: return elvish(tree, program);
        case Shell::Fish: return fish(tree, program);
        case Shell::PowerShell: return powershell(tree, program);
        case Shell::Zsh: break;
    }
    return zsh(tree, program);
}

}  // namespace tarnwick_cli::completion
