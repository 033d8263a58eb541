/*
 * Describes the command line as plain data, builds a CLI11 parser from that description, and turns
 * an argument list into a typed record or an exit status. Each argument's option is filed under
 * its command path and id, such as "set/path/id1", and parse reads the values back through the
 * same literal keys. Control goes from parse into the parser's build, through CLI11, down the
 * selected subcommands, and then to the branch for the chosen command. Help, version and error
 * cases leave early with text on one of the two streams and a status in place of a record.
 * Renaming a command or an id in the description therefore also means changing the matching names
 * and keys in parse.
 */
#include "tarnwick_cli/command_tree.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <deque>
#include <map>
#include <ostream>

#include "tarnwick_cli/terminal.hpp"
#include "tarnwick_identity/utf8.hpp"

// The description is written with designated initializers that name only
// what differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnwick_cli {

namespace tree {

namespace {

Arg positional(std::string_view id, std::string_view value_name, ValueKind kind, std::string_view help) {
    return Arg{.id = id, .form = Form::Positional, .value_name = value_name, .value = kind, .help = help};
}
// A short_name of 0 means there is no short form, because option_names tests the character as a
// boolean.
Arg option(std::string_view id, std::string_view long_name, char short_name, std::string_view value_name,
           ValueKind kind, std::string_view help) {
    return Arg{.id = id,
               .form = Form::Option,
               .long_name = long_name,
               .short_name = short_name,
               .value_name = value_name,
               .value = kind,
               .help = help};
}
Arg flag(std::string_view id, std::string_view long_name, char short_name, std::string_view help) {
    return Arg{.id = id, .form = Form::Flag, .long_name = long_name, .short_name = short_name, .help = help};
}
// Takes the argument by value, lets the callback edit that copy and returns it, so an Arg with
// extra fields can be written inline in a list.
template <class T>
T with(T value, auto&& change) {
    change(value);
    return value;
}

// The order matters: enum_at turns a name's index in this list into an ArgSuperLayerMode, so "off"
// becomes 0, "nat" 1 and "l3-router" 2. Keep it in step with the enumerators. The list is a
// namespace-scope object that build() copies, so root() must not be first called from another
// file's static initializer.
const std::vector<EnumValue> kModes{{"off", "disable super layer"},
                                    {"nat", "enable super layer router mode"},
                                    {"l3-router", "enable super layer router mode"}};

// Assembles the tree from the leaves up. Commands are copied into their parent's children, so the
// arguments and children of a command must be set before it is listed there; later edits to the
// local variable would not reach the tree.
Command build() {
    Command login{.name = "login", .about = "login to Tarnwick"};
    // The url option is hidden from help but still parsed, and parse passes it on in the Login
    // record.
    login.args = {
        option("token", "token", 0, "TOKEN", ValueKind::Text, "token"),
        flag("force", "force", 'f', "force re-login"),
        with(option("url", "url", 0, "URL", ValueKind::Text, ""), [](Arg& a) { a.hidden = true; }),
        flag("skip_connect", "skip-connect", 0, "skip connect network after login"),
    };
    Command logout{.name = "logout", .about = "logout"};
    Command connect{.name = "connect", .about = "connect to networks"};
    connect.args = {with(positional("networks", "NETWORKS", ValueKind::NetId, "optional network id to connect"),
                         [](Arg& a) { a.multiple = true; })};
    Command disconnect{.name = "disconnect", .about = "disconnect"};
    disconnect.args = {with(positional("networks", "NETWORKS", ValueKind::NetId, "optional network id to disconnect"),
                            [](Arg& a) { a.multiple = true; })};

    // With Optional, a plain "status" is accepted, and parse must cope with a chain that ends at
    // this command.
    Command status{.name = "status", .about = "get current status", .subcommands = Subcommands::Optional};
    Command p2p{.name = "p2p", .about = "get p2p peer status"};
    p2p.args = {flag("detail", "detail", 'd', "show details")};
    status.children = {Command{.name = "orb", .about = "get orb relay status"}, p2p,
                       Command{.name = "networks", .about = "get network peers"}};

    Command set{.name = "set",
                .about = "set Tarnwick settings",
                .subcommands = Subcommands::Required,
                .help_when_empty = true};
    Command use_exit{.name = "use-exit-node", .about = "use exit node"};
    use_exit.args = {
        positional("network_id", "NETWORK_ID", ValueKind::NetId, "network id, leave black to disable exit node"),
        positional("client_id", "CLIENT_ID", ValueKind::DeviceId,
                   "exit node id to use, leave black to disable exit node"),
    };
    Command path{.name = "path", .about = "network path settings", .hidden = true};
    auto required = [](Arg& a) { a.required = true; };
    auto hidden = [](Arg& a) { a.hidden = true; };
    // Positionals are filled in the order they are declared. In "set path NET DEV multi 1 2" the 1
    // goes to id1 and the 2 to id2, so ID2 can't be given without ID1.
    path.args = {
        with(positional("network_id", "NETWORK_ID", ValueKind::NetId, "network id"), required),
        with(positional("client_id", "CLIENT_ID", ValueKind::DeviceId, "to device id"), required),
        with(positional("path", "path", ValueKind::Enum, "path"),
             [&](Arg& a) {
                 a.required = true;
                 // The index is cast to PathEnum in parse: direct is 0, orb 1 and multi 2. Insert
                 // new kinds where the enum has them.
                 a.values = {{"direct", ""}, {"orb", ""}, {"multi", ""}};
             }),
        with(positional("id1", "ID1", ValueKind::U32, ""), hidden),
        with(positional("id2", "ID2", ValueKind::U32, ""), hidden),
    };
    Command caps{.name = "capabilities", .alias = "cap", .about = "set client capabilities", .help_when_empty = true};
    caps.args = {
        option("exit_node", "exit-node", 0, "EXIT_NODE", ValueKind::Bool, "enable exit node, set false to disable"),
        with(option("super_layer", "super-layer", 0, "SUPER_LAYER", ValueKind::Enum, "set super layer mode"),
             [](Arg& a) { a.values = kModes; }),
    };
    Command super_layer{.name = "super-layer",
                        .about = "super layer settings",
                        .subcommands = Subcommands::Required,
                        .help_when_empty = true};
    Command mode{.name = "mode", .about = "set super layer mode", .help_when_empty = true};
    mode.args = {with(positional("mode", "MODE", ValueKind::Enum, "super layer mode"), [](Arg& a) {
        a.required = true;
        a.values = kModes;
    })};
    Command routes{.name = "routes", .about = "set super layer advertised routes", .help_when_empty = true};
    routes.args = {
        with(positional("routes", "routes", ValueKind::Text, "advertised routes"),
             [](Arg& a) {
                 a.multiple = true;
                 // Conflicts name ids of the same command, not long option names. The parser looks
                 // them up among this command's arguments and throws if an id is absent.
                 a.conflicts = {"unset"};
             }),
        with(flag("unset", "unset", 0, "unset advertised routes"), [](Arg& a) { a.conflicts = {"routes"}; }),
    };
    super_layer.children = {mode, routes};
    Command accept{.name = "accept-routes", .about = "set permission of routes' modification"};
    accept.args = {
        option("permission", "permission", 'p', "PERMISSION", ValueKind::Bool,
               "set true to accept modification of routes, "),
        option("network", "network", 'n', "NETWORK", ValueKind::NetId, "specify the network id to be authorized"),
    };
    set.children = {use_exit, path, caps, super_layer, accept};

    Command install{.name = "install", .about = "install as systemd service"};
    install.args = {with(positional("path", "PATH", ValueKind::Path, "path to tarnwick-daemon"), required)};
    Command complete{.name = "complete", .about = "shell complete"};
    complete.args = {with(positional("shell", "SHELL", ValueKind::Enum, ""), [](Arg& a) {
        a.required = true;
        a.values = shells();
    })};
    Command update{.name = "update", .about = "update Tarnwick to the latest version"};
    update.args = {
        with(positional("channel", "CHANNEL", ValueKind::Enum, "update channel"),
             [](Arg& a) {
                 // The position of each name here gives the UpdateChannel value, 0 for stable and
                 // 1 for beta.
                 a.values = {{"stable", "stable channel (default)"}, {"beta", "beta channel"}};
                 a.default_value = "stable";
             }),
        flag("skip_start", "skip-start", 0, "skip start after update"),
    };

    Command root{.name = "tarnwick", .subcommands = Subcommands::Required, .help_when_empty = true};
    // Help lists commands in the order in which they are added. A new entry here also needs its
    // own branch in parse, where anything not matched by an earlier test is read as update.
    root.children = {login, logout, connect, disconnect, status, set, install, complete, update};
    return root;
}

}  // namespace

// Supplies the accepted values of "complete". The index of a name becomes the Shell value in
// parse, so "fish" must stay at the position of its enumerator, 2.
const std::vector<EnumValue>& shells() {
    static const std::vector<EnumValue> kShells{
        {"bash", ""}, {"elvish", ""}, {"fish", ""}, {"powershell", ""}, {"zsh", ""}};
    return kShells;
}

// Built on first use and kept until the program ends. The parser's lookup tables and the
// references returned by child and arg point into this one object, so it must not be replaced by a
// temporary.
const Command& root() {
    static const Command kRoot = build();
    return kRoot;
}

}  // namespace tree

// The switch has no default, so a compiler can warn about an enumerator without a case. L3Router
// leaves the switch and shares the final return, which also covers a value outside the
// enumerators.
tarnwick_records::SuperLayerMode api_mode(ArgSuperLayerMode mode) {
    switch (mode) {
        case ArgSuperLayerMode::Off: return tarnwick_records::SuperLayerMode::Off;
        case ArgSuperLayerMode::Nat: return tarnwick_records::SuperLayerMode::Nat;
        case ArgSuperLayerMode::L3Router: break;
    }
    return tarnwick_records::SuperLayerMode::L3Router;
}

namespace {

using tree::Arg;
using tree::Form;
using tree::ValueKind;

// A command's help with its full name in the usage line ("tarnwick set path").
std::string full_help(const CLI::App* app) {
    // Collects the ancestors' names from the parent upwards, putting each in front. For "path"
    // this gives "set", then "tarnwick set"; CLI11's help then appends the command's own name. For
    // the root the text stays empty and help uses the name alone.
    std::string prev;
    for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent())
        prev = prev.empty() ? p->get_name() : p->get_name() + " " + prev;
    return app->help(prev);
}

// The parser's help layout, except that hidden positionals stay out of the
// usage line (CLI11 would show each of them as "[]").
class Formatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string out = get_label("Usage") + ":" + (name.empty() ? "" : " ") + name;
        // The help flag counts as a non-positional option, so "[OPTIONS]" appears for every
        // command that keeps its help flag.
        if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty())
            out += " [" + get_label("OPTIONS") + "]";
        for (const CLI::Option* p :
             app->get_options([](const CLI::Option* o) { return o->get_positional() && !o->get_group().empty(); }))
            out += " " + make_option_usage(p);
        // Called with a filter, get_subcommands looks through the declared subcommands; without
        // one it returns those found while parsing. The usage line needs the declared ones, as
        // nothing may have been parsed yet.
        if (!app->get_subcommands([](const CLI::App* sub) { return !sub->get_disabled() && !sub->get_name().empty(); })
                 .empty()) {
            // The brackets follow the limits set in configure: (1, 1) prints "SUBCOMMAND" and (0,
            // 1) prints "[SUBCOMMAND]". The plural would appear only if several subcommands were
            // allowed at once.
            const bool optional = app->get_require_subcommand_min() == 0;
            const bool one = app->get_require_subcommand_max() < 2 || app->get_require_subcommand_min() > 1;
            out += std::string(" ") + (optional ? "[" : "") + get_label(one ? "SUBCOMMAND" : "SUBCOMMANDS") +
                   (optional ? "]" : "");
        }
        return out + "\n";
    }
};

// The first word no command took, looking from the deepest command given up
// to the root; none when every word was taken.
std::optional<std::string> unknown_word(const CLI::App& app) {
    // Without a filter this visits the subcommands that were actually typed, so the search follows
    // the user's command line and the deepest leftover word wins.
    for (const CLI::App* sub : app.get_subcommands())
        if (auto w = unknown_word(*sub))
            return w;
    auto rest = app.remaining();
    if (rest.empty())
        return std::nullopt;
    return rest.front();
}

// Ends parsing with a text printed and an exit status.
struct Printed {
    // Thrown from parser callbacks and caught in parse. It does not derive from CLI::ParseError,
    // so it has a handler of its own there.
    std::string text;
    bool to_err;
    // Becomes the value parse returns: 0 for a requested version, 2 for help shown because
    // arguments were missing.
    int status;
};

// Accepts decimal digits and nothing else: no sign, space or hex prefix, though leading zeros
// pass. Ten characters are enough for 4294967295, and the largest ten-digit number, 9999999999,
// still fits the 64-bit sum, so the range test after the loop can't be fooled by overflow. On
// failure `out` is left untouched.
bool strict_u32(std::string_view s, std::uint32_t& out) {
    if (s.empty() || s.size() > 10)
        return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xffffffffu)
        return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

// Builds the CLI11 check for one value. An empty string returned from the callback means the value
// is accepted; any other text becomes the error message. The second constructor argument is a
// description that shows up in help, so it is left empty except for enums.
CLI::Validator validator(const Arg& a) {
    const std::string name(a.value_name);
    switch (a.value) {
        // Only these two exact spellings pass, which is why parse can later compare with "true"
        // and treat anything else as false.
        case ValueKind::Bool:
            return CLI::Validator(
                [](std::string& v) -> std::string {
                    if (v == "true" || v == "false")
                        return {};
                    return "invalid value '" + escape_control(v) + "': [possible values: true, false]";
                },
                "");
        case ValueKind::U32:
            return CLI::Validator(
                [name](std::string& v) -> std::string {
                    std::uint32_t n = 0;
                    if (strict_u32(v, n))
                        return {};
                    return "invalid value '" + escape_control(v) + "' for '" + name +
                           "': a decimal number from 0 to 4294967295";
                },
                "");
        // The parsed id is thrown away here. parse runs from_str on the same text again and
        // dereferences the result without a test, relying on this check having passed.
        case ValueKind::NetId:
            return CLI::Validator(
                [](std::string& v) -> std::string {
                    auto id = NetId::from_str(v);
                    return id ? std::string() : "invalid value: " + id.error().to_string();
                },
                "");
        case ValueKind::DeviceId:
            return CLI::Validator(
                [](std::string& v) -> std::string {
                    auto id = DeviceID::from_str(v);
                    return id ? std::string() : "invalid value: " + id.error().to_string();
                },
                "");
        // Two lists are made: plain names for the error message, and names with their help for the
        // description. For the super layer modes the first reads "off, nat, l3-router" and the
        // second starts "off (disable super layer), nat (".
        case ValueKind::Enum: {
            std::string names;
            std::string desc;
            for (const auto& v : a.values) {
                names += (names.empty() ? "" : ", ") + std::string(v.name);
                desc += (desc.empty() ? "" : ", ") + std::string(v.name);
                if (!v.help.empty())
                    desc += " (" + std::string(v.help) + ")";
            }
            // Copied so that the callback owns its list and does not depend on the lifetime of the
            // Arg it was made from.
            auto values = a.values;
            return CLI::Validator(
                [values, names](std::string& v) -> std::string {
                    for (const auto& e : values)
                        if (e.name == v)
                            return {};
                    return "invalid value '" + escape_control(v) + "': [possible values: " + names + "]";
                },
                "[possible values: " + desc + "]");
        }
        case ValueKind::Text:
            return CLI::Validator(
                [](std::string& v) -> std::string {
                    return tarnwick_identity::utf8::valid(v) ? std::string() : "invalid UTF-8 in the value";
                },
                "");
        // A path is taken as typed, without a UTF-8 or existence check, and falls through to the
        // validator that accepts everything.
        case ValueKind::Path:
        case ValueKind::None: break;
    }
    return CLI::Validator([](std::string&) { return std::string(); }, "");
}

// Produces the comma-separated form CLI11 expects, such as "-f,--force", or just "--token" when
// there is no short name.
std::string option_names(const Arg& a) {
    std::string names;
    if (a.short_name)
        names = std::string("-") + a.short_name;
    if (!a.long_name.empty())
        names += (names.empty() ? "" : ",") + std::string("--") + std::string(a.long_name);
    return names;
}

// The parser built from the description, with the storage its options fill.
class Parser {
public:
    Parser(std::string_view long_version) : long_version_(long_version) {}

    // The returned app owns the options that options_ points to, and its --version callback holds
    // a pointer to this Parser. Both must therefore stay alive while parsing and while values are
    // read; parse keeps them side by side as locals.
    std::unique_ptr<CLI::App> build() {
        auto app = std::make_unique<CLI::App>("", std::string(tree::root().name));
        // Must come before configure, because a CLI11 subcommand copies its parent's formatter
        // when it is created.
        app->formatter(std::make_shared<Formatter>());
        configure(*app, tree::root(), "");
        // trigger_on_parse fires the callback as soon as the flag is read, so the throw ends
        // parsing before later words are looked at. The short and long flags are registered
        // separately because they print different texts.
        app->add_flag_callback("-V", [] { throw Printed{"tarnwick 0.5.0-dev\n", false, 0}; }, "Print version information")
            ->trigger_on_parse();
        app->add_flag_callback(
               "--version", [this] { throw Printed{"tarnwick " + long_version_ + "\n", false, 0}; },
               "Print version information")
            ->trigger_on_parse();
        return app;
    }

    // Returns the raw strings as typed. An unknown key and an option that was not given both yield
    // an empty list, so a misspelled key goes unnoticed at run time.
    std::vector<std::string> values(const std::string& key) const {
        auto it = options_.find(key);
        return it == options_.end() ? std::vector<std::string>{} : it->second->results();
    }
    std::string value(const std::string& key) const {
        auto v = values(key);
        return v.empty() ? std::string() : v.front();
    }
    // A flag has no value to read here; having been given at least once is what makes it true.
    bool flag(const std::string& key) const { return has(key); }
    bool has(const std::string& key) const {
        auto it = options_.find(key);
        return it != options_.end() && it->second->count() > 0;
    }

private:
    std::string long_version_;
    // Each argument's option, by "<command path>/<id>".
    std::map<std::string, CLI::Option*> options_;

    // Sets up one command and then calls itself for each child. The prefix is empty for the root
    // and otherwise ends in a slash, so the mode argument of "set super-layer mode" gets the key
    // "set/super-layer/mode/mode".
    void configure(CLI::App& app, const tree::Command& cmd, const std::string& prefix) {
        app.set_help_flag("-h,--help", "Print help information");
        if (cmd.help_when_empty) {
            CLI::App* self = &app;
            // Runs when this command starts parsing, with the number of words after its name.
            // "tarnwick set" leaves 0 and prints the help of set with status 2, ahead of any
            // complaint about a required argument or subcommand.
            app.preparse_callback([self](std::size_t remaining) {
                if (remaining == 0)
                    throw Printed{full_help(self), true, 2};
            });
        }
        // Maps ids to options within this command only, to resolve conflicts once its arguments
        // all exist.
        std::map<std::string_view, CLI::Option*> made;
        for (const auto& a : cmd.args) {
            const std::string key = prefix + std::string(a.id);
            CLI::Option* opt = nullptr;
            // Flags skip the validator and the required setting below, so those fields of an Arg
            // have no effect on them.
            if (a.form == Form::Flag) {
                opt = app.add_flag(option_names(a))->description(std::string(a.help));
            } else {
                // CLI11 takes a name without leading dashes as a positional. The value name thus
                // also becomes the name used in its error messages.
                const std::string name =
                    a.form == Form::Positional ? std::string(a.value_name) : option_names(a);
                opt = app.add_option(name)->description(std::string(a.help));
                if (a.form == Form::Positional) {
                    // A repeatable positional takes one or more words when present. Whether it may
                    // be left out is decided separately by `required`, so plain "connect" is
                    // valid.
                    opt->expected(1, a.multiple ? CLI::detail::expected_max_vector_size : 1);
                    opt->allow_extra_args(a.multiple);
                } else {
                    // Exactly one value for each use, and giving the option twice is an error
                    // instead of the last one winning.
                    opt->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::Throw)->type_name(
                        std::string(a.value_name));
                }
                if (a.form == Form::Positional)
                    opt->type_name("");
                opt->check(validator(a));
                if (a.required)
                    opt->required();
            }
            // An empty group hides the option from help while it still parses. The usage line in
            // Formatter tests the same empty group.
            if (a.hidden)
                opt->group("");
            made[a.id] = opt;
            options_[key] = opt;
        }
        // A second pass, because an argument may name one declared after it: routes names unset,
        // which does not exist yet when routes is created.
        for (const auto& a : cmd.args)
            for (auto other : a.conflicts)
                made.at(a.id)->excludes(made.at(other));

        if (!cmd.children.empty()) {
            // The upper limit of 1 in both cases lets parse follow a single chain of commands by
            // looking at the first selected subcommand of each level.
            if (cmd.subcommands == tree::Subcommands::Required)
                app.require_subcommand(1, 1);
            else
                app.require_subcommand(0, 1);
            for (const auto& child : cmd.children) {
                CLI::App* sub = app.add_subcommand(std::string(child.name), std::string(child.about));
                // An alias changes what may be typed but not what get_name returns. "set cap" is
                // still seen as "capabilities", so keys and comparisons need only the main name.
                if (!child.alias.empty())
                    sub->alias(std::string(child.alias));
                if (child.hidden)
                    sub->group("");
                configure(*sub, child, prefix + std::string(child.name) + "/");
            }
            // The help subcommand: "help [COMMAND]..." prints that command's help.
            CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
            // Filed like any other argument so that parse can read the words after "help". A
            // minimum of 0 allows plain "help", which prints the help of the command it belongs
            // to.
            options_[prefix + "help"] =
                help->add_option("COMMAND")->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args();
            // A CLI11 subcommand inherits its parent's help flag; calling this without a name
            // removes it.
            help->set_help_flag();
        }
    }
};

// Casts the index of the matching name to the enum, so the value list must follow the enumerators
// from 0 without gaps. For the path kinds, "orb" is at index 1 and gives the enumerator with value
// 1. A name that isn't listed gives 0, but the enum validator has already rejected such input.
template <class Enum>
Enum enum_at(const tree::Arg& a, const std::string& v) {
    for (std::size_t i = 0; i < a.values.size(); ++i)
        if (a.values[i].name == v)
            return static_cast<Enum>(i);
    return static_cast<Enum>(0);
}

// Compares main names, not aliases. Without a match it returns the command it was given, so a
// wrong name is not reported.
const tree::Command& child(const tree::Command& c, std::string_view name) {
    for (const auto& ch : c.children)
        if (ch.name == name)
            return ch;
    return c;
}
// Falls back to the first argument when the id is unknown, so the command must have at least one
// argument.
const tree::Arg& arg(const tree::Command& c, std::string_view id) {
    for (const auto& a : c.args)
        if (a.id == id)
            return a;
    return c.args.front();
}

}  // namespace

// Returns either the filled record or an exit status. CLI11 errors and early printing are dealt
// with in the try block; code after it runs only when parsing succeeded and the command was not
// help.
ParseOutcome parse(const std::vector<std::string>& args, std::string_view long_version, std::ostream& out,
                   std::ostream& err) {
    Parser parser(long_version);
    auto app = parser.build();
    // The selected command chain, by the description's names.
    std::vector<std::string> chain;
    try {
        // Besides printing help for a bare call, this guarantees an element for the program path,
        // which the `rend() - 1` below steps over.
        if (args.size() <= 1) {
            err << app->help();
            return 2;
        }
        // CLI11 takes the arguments last first, without the program path.
        std::vector<std::string> rest(args.rbegin(), args.rend() - 1);
        app->parse(rest);
        // Follow the selected subcommands down.
        const CLI::App* at = app.get();
        const tree::Command* cmd = &tree::root();
        std::string prefix;
        // Each round goes one level down and extends the chain and the key prefix together. For
        // "set super-layer mode" the chain ends with three names and the prefix is
        // "set/super-layer/mode/".
        while (true) {
            auto subs = at->get_subcommands();
            if (subs.empty())
                break;
            const CLI::App* sub = subs.front();
            if (sub->get_name() == "help") {
                // Print the help of the named command below this one.
                const CLI::App* target = at;
                for (const auto& name : parser.values(prefix + "help")) {
                    const CLI::App* next = nullptr;
                    try {
                        // get_subcommand throws when the name is unknown. Swallowing that leaves
                        // `next` null, and the test below prints the same message for an unknown
                        // name as for "help" itself.
                        next = target->get_subcommand(name);
                    } catch (const CLI::OptionNotFound&) {
                    }
                    if (!next || next->get_name() == "help") {
                        err << "error: unrecognized subcommand '" << escape_control(name) << "'\n";
                        return 2;
                    }
                    target = next;
                }
                // Help that was asked for goes to `out` with status 0, unlike help for a missing
                // argument, which goes to `err` with status 2.
                out << full_help(target);
                return 0;
            }
            chain.push_back(sub->get_name());
            cmd = &child(*cmd, sub->get_name());
            prefix += sub->get_name() + "/";
            at = sub;
        }
        // The kind "orb" needs ID1, "multi" needs ID2.
        if (chain.size() == 2 && chain[0] == "set" && chain[1] == "path") {
            // The check can't be expressed as a fixed `required` since it depends on the kind
            // typed. Throwing CLI11's own error inside the try gives the usual wording, "ID1 is
            // required".
            const auto& kind = parser.value("set/path/path");
            if (kind == "orb" && !parser.has("set/path/id1"))
                throw CLI::RequiredError("ID1");
            if (kind == "multi" && !parser.has("set/path/id2"))
                throw CLI::RequiredError("ID2");
        }
    } catch (const Printed& p) {
        (p.to_err ? err : out) << p.text;
        return p.status;
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports -h and --help by throwing, with exit code 0. Its exit function then
        // prints the help text.
        if (e.get_exit_code() == 0) {
            app->exit(e, out, err);
            return 0;
        }
        // A mistyped command leaves a command without its subcommand; the word
        // that was not understood says more than "A subcommand is required".
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
            // "tarnwick foo" arrives here as a missing subcommand with "foo" left over, and is
            // reported as "unrecognized subcommand 'foo'".
            if (auto word = unknown_word(*app)) {
                err << "error: " << (word->starts_with("-") ? "unexpected argument '" : "unrecognized subcommand '")
                    << escape_control(*word) << "'\n\nFor more information try --help\n";
                return 2;
            }
        }
        // A hidden argument has no name of its own in the parser's messages.
        std::string what = e.what();
        if (what.starts_with(": "))
            what.erase(0, 2);
        // The message can contain text the user typed, so it goes through escape_control before
        // reaching the terminal.
        err << "error: " << escape_control(what) << "\n\nFor more information try --help\n";
        return 2;
    }

    // Reading the records: every required value has been enforced above.
    const tree::Command& root = tree::root();
    // An absent argument gives nullopt. A present one has passed the NetId validator, so the
    // result of from_str is dereferenced without a test; that holds only for keys declared with
    // that kind.
    auto net = [&](const std::string& key) -> std::optional<NetId> {
        if (!parser.has(key))
            return std::nullopt;
        return *NetId::from_str(parser.value(key));
    };
    auto dev = [&](const std::string& key) -> std::optional<DeviceID> {
        if (!parser.has(key))
            return std::nullopt;
        return *DeviceID::from_str(parser.value(key));
    };
    auto text = [&](const std::string& key) -> std::optional<std::string> {
        if (!parser.has(key))
            return std::nullopt;
        return parser.value(key);
    };
    // Keeps "not given" apart from an explicit false.
    auto boolean = [&](const std::string& key) -> std::optional<bool> {
        if (!parser.has(key))
            return std::nullopt;
        return parser.value(key) == "true";
    };
    auto u32 = [&](const std::string& key) -> std::optional<std::uint32_t> {
        std::uint32_t v = 0;
        if (!parser.has(key) || !strict_u32(parser.value(key), v))
            return std::nullopt;
        return v;
    };
    // Gives an empty list when no ids were typed.
    auto nets = [&](const std::string& key) {
        std::vector<NetId> list;
        for (const auto& v : parser.values(key))
            list.push_back(*NetId::from_str(v));
        return list;
    };
    // The root requires a subcommand and the help case has already returned, so the chain has at
    // least one name here.
    const std::string& top = chain.at(0);
    const tree::Command& top_cmd = child(root, top);
    if (top == "login")
        return CliArgs{command::Login{text("login/token"), parser.flag("login/force"), text("login/url"),
                                      parser.flag("login/skip_connect")}};
    if (top == "logout")
        return CliArgs{command::Logout{}};
    if (top == "connect")
        return CliArgs{command::Connect{nets("connect/networks")}};
    if (top == "disconnect")
        return CliArgs{command::Disconnect{nets("disconnect/networks")}};
    if (top == "status") {
        command::Status s;
        // For a plain "status" the record keeps its initial command. Of the subcommands, whatever
        // is neither orb nor p2p is taken as networks, so a new one needs a test before the else.
        if (chain.size() > 1) {
            if (chain[1] == "orb")
                s.command = status_command::Orb{};
            else if (chain[1] == "p2p")
                s.command = status_command::P2P{parser.flag("status/p2p/detail")};
            else
                s.command = status_command::Networks{};
        }
        return CliArgs{s};
    }
    if (top == "set") {
        // `set` requires a subcommand, so the second name exists; the same holds for the third one
        // under super-layer.
        const std::string& sub = chain.at(1);
        const tree::Command& sub_cmd = child(top_cmd, sub);
        if (sub == "use-exit-node")
            return CliArgs{
                command::Set{set_command::UseExitNode{net("set/use-exit-node/network_id"),
                                                      dev("set/use-exit-node/client_id")}}};
        if (sub == "path") {
            // The two ids may be dereferenced because build() marks them required. ID1 and ID2
            // stay optional and are passed on as they are.
            return CliArgs{command::Set{set_command::Path{
                *net("set/path/network_id"), *dev("set/path/client_id"),
                enum_at<PathEnum>(arg(sub_cmd, "path"), parser.value("set/path/path")), u32("set/path/id1"),
                u32("set/path/id2")}}};
        }
        if (sub == "capabilities") {
            set_command::Capabilities c{boolean("set/capabilities/exit_node"), std::nullopt};
            if (auto m = text("set/capabilities/super_layer"))
                c.super_layer = enum_at<ArgSuperLayerMode>(arg(sub_cmd, "super_layer"), *m);
            return CliArgs{command::Set{c}};
        }
        if (sub == "super-layer") {
            const std::string& leaf = chain.at(2);
            const tree::Command& leaf_cmd = child(sub_cmd, leaf);
            // The leaf is either mode or routes. For routes, the conflict declared in build()
            // keeps a route list and the unset flag from arriving together.
            if (leaf == "mode")
                return CliArgs{command::Set{set_command::SuperLayer{super_layer_command::Mode{enum_at<ArgSuperLayerMode>(
                    arg(leaf_cmd, "mode"), parser.value("set/super-layer/mode/mode"))}}}};
            return CliArgs{command::Set{set_command::SuperLayer{super_layer_command::Routes{
                parser.values("set/super-layer/routes/routes"), parser.flag("set/super-layer/routes/unset")}}}};
        }
        return CliArgs{command::Set{
            set_command::AcceptRoutes{boolean("set/accept-routes/permission"), net("set/accept-routes/network")}}};
    }
    if (top == "install")
        return CliArgs{command::Install{std::filesystem::path(parser.value("install/path"))}};
    if (top == "complete")
        return CliArgs{command::Complete{enum_at<Shell>(arg(top_cmd, "shell"), parser.value("complete/shell"))}};
    // Reached for update, the one top-level command not tested above. Without a channel on the
    // command line, the record keeps the value it was constructed with.
    command::Update u;
    if (auto c = text("update/channel"))
        u.channel = enum_at<UpdateChannel>(arg(top_cmd, "channel"), *c);
    u.skip_start = parser.flag("update/skip_start");
    return CliArgs{u};
}

}  // namespace tarnwick_cli
