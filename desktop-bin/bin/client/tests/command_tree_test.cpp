/*
 * Tests that command lines become the right records, help texts and errors, and that the command
 * tree can be read as data. Three of the four tests go through run(), which gives parse() a list
 * of words and two string streams, then keeps either the exit status or the parsed records as
 * show() flattens them into one line. A table can so pair an input with the single string it must
 * yield, while the text tests look at what reached each stream. The last test leaves the parser
 * out and walks tree::root() itself.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "tarnwick_cli/command_tree.hpp"

using namespace tarnwick_cli;

namespace {

// Inherits from every lambda it is built from and merges their call operators into one overload
// set, so std::visit picks the handler by the alternative's type. There is no deduction guide:
// Overloaded{...} relies on C++20 deducing the template arguments of an aggregate. None of the
// visitors below has a catch-all, so an alternative that no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// The opt() overloads print an absent value as "-". A present string that is itself "-" would look
// the same, so test inputs should avoid it; a present empty string prints as nothing and stays
// distinct.
std::string opt(const std::optional<NetId>& v) {
    return v ? v->to_string() : "-";
}
std::string opt(const std::optional<DeviceID>& v) {
    return v ? v->to_string() : "-";
}
std::string opt(const std::optional<std::string>& v) {
    return v ? *v : "-";
}
// Keeps three states apart: "true", "false" and "-" when the option was not given.
std::string opt(const std::optional<bool>& v) {
    return v ? (*v ? "true" : "false") : "-";
}
std::string opt(const std::optional<std::uint32_t>& v) {
    return v ? std::to_string(*v) : "-";
}
std::string list(const std::vector<NetId>& v) {
    std::string out = "[";
    // The output starts as "[", so a size above 1 means an id is already there and a comma is due.
    // Two ids give "[a,b]", one gives "[a]" and none gives "[]".
    for (const auto& n : v)
        out += (out.size() > 1 ? "," : "") + n.to_string();
    return out + "]";
}

// The records in one line.
std::string show(const CliArgs& a) {
    // Enumerators are printed as their numbers throughout, so the expected strings also pin the
    // numeric values: reordering an enum changes the results even when parsing still works.
    return std::visit(
        Overloaded{
            [](const command::Login& l) {
                return fmt::format("login token={} force={} url={} skip={}", opt(l.token), l.force, opt(l.url),
                                   l.skip_connect);
            },
            [](const command::Logout&) { return std::string("logout"); },
            [](const command::Connect& c) { return "connect " + list(c.networks); },
            [](const command::Disconnect& d) { return "disconnect " + list(d.networks); },
            [](const command::Status& s) -> std::string {
                // Plain "status" leaves the subcommand empty, so this test has to come before the
                // dereference in the visit below.
                if (!s.command)
                    return "status";
                return std::visit(Overloaded{[](const status_command::Orb&) { return std::string("status orb"); },
                                             [](const status_command::P2P& p) {
                                                 return fmt::format("status p2p detail={}", p.detail);
                                             },
                                             [](const status_command::Networks&) {
                                                 return std::string("status networks");
                                             }},
                                  *s.command);
            },
            [](const command::Set& s) {
                return std::visit(
                    Overloaded{
                        [](const set_command::UseExitNode& u) {
                            return fmt::format("set use-exit-node {} {}", opt(u.network_id), opt(u.client_id));
                        },
                        [](const set_command::Path& p) {
                            // The path kind shows as 0 for direct, 1 for orb and 2 for multi. Both
                            // ids are optional in the record, so "orb 7" ends in "1 7 -".
                            return fmt::format("set path {} {} {} {} {}", p.network_id.to_string(),
                                               p.client_id.to_string(), static_cast<int>(p.path), opt(p.id1),
                                               opt(p.id2));
                        },
                        [](const set_command::Capabilities& c) {
                            // No opt() overload takes this optional enum, hence the inline test.
                            // The mode is dereferenced only when present, and "-" stands for one
                            // not given.
                            return fmt::format("set cap exit={} mode={}", opt(c.exit_node),
                                               c.super_layer ? std::to_string(static_cast<int>(*c.super_layer))
                                                             : "-");
                        },
                        [](const set_command::SuperLayer& sl) {
                            return std::visit(
                                Overloaded{[](const super_layer_command::Mode& m) {
                                               return fmt::format("set super-layer mode {}", static_cast<int>(m.mode));
                                           },
                                           [](const super_layer_command::Routes& r) {
                                               // Routes are joined by bare commas, so a route that
                                               // contains a comma could not be told from two
                                               // routes.
                                               return fmt::format("set super-layer routes [{}] unset={}",
                                                                  fmt::join(r.routes, ","), r.unset);
                                           }},
                                sl.command);
                        },
                        [](const set_command::AcceptRoutes& a) {
                            return fmt::format("set accept-routes {} {}", opt(a.permission), opt(a.network));
                        }},
                    s.command);
            },
            [](const command::Install& i) { return "install " + i.path.string(); },
            [](const command::Complete& c) { return fmt::format("complete {}", static_cast<int>(c.shell)); },
            [](const command::Update& u) {
                return fmt::format("update channel={} skip={}", static_cast<int>(u.channel), u.skip_start);
            },
        },
        a.command);
}

// What one invocation produced, with the two streams kept apart so that a test can tell which one
// a text went to.
struct Outcome {
    std::string result;  // the records shown, or "exit N"
    std::string out;
    std::string err;
};

// Takes the words by value because it adds the program name in front; the caller's table stays as
// it was.
Outcome run(std::vector<std::string> args) {
    // parse() gets the program name as its first word, like argv[0]. It differs from the
    // "tarnwick" that the usage and version texts are expected to show, so those texts cannot be
    // echoing this word.
    args.insert(args.begin(), "tarnwick-cli");
    std::ostringstream out, err;
    // A fixed version text keeps the expected output independent of the build. Its leading and
    // trailing newlines matter, since the --version check compares the whole output.
    auto r = parse(args, "\nVersion: 0.5.0-dev\nBuild Timestamp: t\nCommit SHA: s\nCommit Date: d\n", out, err);
    Outcome run;
    // parse() returns either an exit status or the records. get_if yields null for the records,
    // and only then is std::get<CliArgs> reached, which would throw on the other alternative.
    if (const int* status = std::get_if<int>(&r))
        run.result = "exit " + std::to_string(*status);
    else
        run.result = show(std::get<CliArgs>(r));
    run.out = out.str();
    run.err = err.str();
    return run;
}

}  // namespace

// The table covers accepted lines first, then usage errors, then help and version on request, then
// commands that lack their arguments. Exit 0 is for help or version that was asked for; the same
// help shown because nothing was given exits with 2.
TEST(CommandTree, ArgumentsToRecords) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // Ids are 8 hex digits for a network and 10 for a client, and they print in lower case
    // whatever the input: 0A0B0C0D becomes 0a0b0c0d. The ids of "set path" are decimal 32-bit
    // numbers, so 4294967295 passes while 4294967296, -1 and 0x7 fail. Orb with no id and multi
    // with only one are refused, but direct takes none or two. Keywords are case-sensitive, and
    // "bad\xff" and a lone "\xc3" are refused because they are not valid UTF-8.
    const std::vector<Case> cases{
        {{"login", "--token", "t", "-f", "--url", "https://x", "--skip-connect"},
         "login token=t force=true url=https://x skip=true"},
        {{"login"}, "login token=- force=false url=- skip=false"},
        {{"logout"}, "logout"},
        {{"connect"}, "connect []"},
        {{"connect", "0A0B0C0D", "01020304"}, "connect [0a0b0c0d,01020304]"},
        {{"disconnect"}, "disconnect []"},
        {{"disconnect", "01020304"}, "disconnect [01020304]"},
        {{"status"}, "status"},
        {{"status", "orb"}, "status orb"},
        {{"status", "p2p", "-d"}, "status p2p detail=true"},
        {{"status", "networks"}, "status networks"},
        {{"set", "use-exit-node"}, "set use-exit-node - -"},
        {{"set", "use-exit-node", "01020304"}, "set use-exit-node 01020304 -"},
        {{"set", "use-exit-node", "01020304", "0A0B0C0D0E"}, "set use-exit-node 01020304 0a0b0c0d0e"},
        {{"set", "path", "01020304", "0102030405", "orb", "7"}, "set path 01020304 0102030405 1 7 -"},
        {{"set", "path", "01020304", "0102030405", "multi", "3", "4"}, "set path 01020304 0102030405 2 3 4"},
        {{"set", "path", "01020304", "0102030405", "direct"}, "set path 01020304 0102030405 0 - -"},
        {{"set", "path", "01020304", "0102030405", "direct", "1", "4294967295"},
         "set path 01020304 0102030405 0 1 4294967295"},
        {{"set", "cap", "--exit-node", "true"}, "set cap exit=true mode=-"},
        {{"set", "capabilities", "--exit-node", "false", "--super-layer", "l3-router"}, "set cap exit=false mode=2"},
        {{"set", "super-layer", "mode", "nat"}, "set super-layer mode 1"},
        {{"set", "super-layer", "routes", "10.0.0.0/8", "x"}, "set super-layer routes [10.0.0.0/8,x] unset=false"},
        {{"set", "super-layer", "routes", "--unset"}, "set super-layer routes [] unset=true"},
        {{"set", "accept-routes"}, "set accept-routes - -"},
        {{"set", "accept-routes", "-p", "true", "-n", "01020304"}, "set accept-routes true 01020304"},
        {{"install", "/usr/sbin/tarnwick-daemon"}, "install /usr/sbin/tarnwick-daemon"},
        {{"complete", "zsh"}, "complete 4"},
        {{"update"}, "update channel=0 skip=false"},
        {{"update", "beta", "--skip-start"}, "update channel=1 skip=true"},
        // Usage errors.
        {{"set", "cap", "--exit-node", "yes"}, "exit 2"},
        {{"set", "cap", "--exit-node", "1"}, "exit 2"},
        {{"set", "accept-routes", "-p", "on"}, "exit 2"},
        {{"set", "path", "01020304", "0102030405", "orb"}, "exit 2"},
        {{"set", "path", "01020304", "0102030405", "multi", "7"}, "exit 2"},
        {{"set", "path", "01020304", "0102030405", "orb", "0x7"}, "exit 2"},
        {{"set", "path", "01020304", "0102030405", "orb", "4294967296"}, "exit 2"},
        {{"set", "path", "01020304", "0102030405", "orb", "-1"}, "exit 2"},
        {{"set", "path", "01020304", "0102030405", "Orb", "1"}, "exit 2"},
        {{"set", "super-layer", "routes", "a", "--unset"}, "exit 2"},
        {{"set", "super-layer", "mode", "NAT"}, "exit 2"},
        {{"update", "Stable"}, "exit 2"},
        {{"login", "-V"}, "exit 2"},
        {{"login", "--token"}, "exit 2"},
        {{"login", "--token", "a", "--token", "b"}, "exit 2"},
        {{"login", "--token", "bad\xff"}, "exit 2"},
        {{"set", "super-layer", "routes", "\xc3"}, "exit 2"},
        {{"frobnicate"}, "exit 2"},
        {{"complete", "tcsh"}, "exit 2"},
        {{"install"}, "exit 2"},
        {{"logout", "extra"}, "exit 2"},
        {{"status", "orb", "p2p"}, "exit 2"},
        {{"help", "nothing"}, "exit 2"},
        // Help and version on request.
        {{"-h"}, "exit 0"},
        {{"help"}, "exit 0"},
        {{"help", "set", "super-layer"}, "exit 0"},
        {{"set", "help", "path"}, "exit 0"},
        {{"-V"}, "exit 0"},
        {{"--version"}, "exit 0"},
        // Help when a command is given none of its arguments.
        {{}, "exit 2"},
        {{"set"}, "exit 2"},
        {{"set", "cap"}, "exit 2"},
        {{"set", "super-layer"}, "exit 2"},
        {{"set", "super-layer", "mode"}, "exit 2"},
        {{"set", "super-layer", "routes"}, "exit 2"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        // The message adds the joined words and the error text, because the result alone does not
        // say which row failed or why.
        EXPECT_EQ(r.result, c.want) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << r.err;
    }
}

TEST(CommandTree, HelpVersionAndErrorTexts) {
    // Help when empty goes to standard error, help on request to standard output.
    auto empty = run({});
    // Checks that standard output stays empty too, so help shown for an empty line cannot end up
    // in a pipe as if it were a result.
    EXPECT_TRUE(empty.out.empty());
    EXPECT_NE(empty.err.find("Usage: tarnwick [OPTIONS] SUBCOMMAND"), std::string::npos) << empty.err;
    auto set_alone = run({"set"});
    EXPECT_NE(set_alone.err.find("Usage: tarnwick set"), std::string::npos) << set_alone.err;
    EXPECT_NE(set_alone.err.find("capabilities, cap"), std::string::npos) << set_alone.err;
    // Looks for the bare word anywhere in the help of "set", so a description of another
    // subcommand that mentions "path" would fail here as well.
    EXPECT_EQ(set_alone.err.find("path"), std::string::npos) << "set path is hidden";
    EXPECT_NE(run({"set", "super-layer", "routes"}).err.find("Usage: tarnwick set super-layer routes"),
              std::string::npos);

    auto login_help = run({"help", "login"});
    EXPECT_NE(login_help.out.find("force re-login"), std::string::npos) << login_help.out;
    EXPECT_EQ(login_help.out.find("--url"), std::string::npos) << "--url is hidden";
    EXPECT_NE(run({"set", "accept-routes", "--help"}).out.find("set true to accept modification of routes, "),
              std::string::npos);
    EXPECT_NE(run({"set", "use-exit-node", "-h"}).out.find("network id, leave black to disable exit node"),
              std::string::npos);
    EXPECT_NE(run({"update", "-h"}).out.find("stable (stable channel (default)), beta (beta channel)"),
              std::string::npos);
    // The hidden ids of set path stay out of its usage line too.
    auto path_help = run({"set", "path", "--help"});
    // The newline right after "path" is part of the match: it proves that nothing follows the last
    // shown argument on the usage line.
    EXPECT_NE(path_help.out.find("Usage: tarnwick set path [OPTIONS] NETWORK_ID CLIENT_ID path\n"), std::string::npos)
        << path_help.out;
    // Empty brackets would be the trace of an optional argument whose name was dropped but whose
    // decoration was still printed.
    EXPECT_EQ(path_help.out.find("[]"), std::string::npos) << path_help.out;

    // The short flag gives the version number alone on one line, while the long one gives the
    // whole text passed to parse(). Both are compared exactly.
    EXPECT_EQ(run({"-V"}).out, "tarnwick 0.5.0-dev\n");
    EXPECT_EQ(run({"--version"}).out,
              "tarnwick \nVersion: 0.5.0-dev\nBuild Timestamp: t\nCommit SHA: s\nCommit Date: d\n\n");

    // Usage errors carry the id parser's reason; echoed values are escaped.
    EXPECT_NE(run({"connect", "0x123456"}).err.find("Invalid character 'x' at position 1"), std::string::npos);
    // Seven digits cannot form whole bytes. The input above has eight characters, so its length is
    // even and the complaint is about the 'x', whose position counts from 0.
    EXPECT_NE(run({"connect", "0102030"}).err.find("Odd number of digits"), std::string::npos);
    auto esc = run({"set", "cap", "--exit-node", "\x1b[2J"});
    EXPECT_EQ(esc.err.find('\x1b'), std::string::npos) << esc.err;
    EXPECT_NE(esc.err.find("\\u{1b}[2J"), std::string::npos) << esc.err;
}

// Each error must name the word that failed at the level where it failed: "set super-layer mod
// nat" blames "mod", not "nat". A word starting with a dash is reported as an argument rather than
// a subcommand.
TEST(CommandTree, MistypedCommandsNameTheWord) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"stauts"}, "error: unrecognized subcommand 'stauts'"},
        {{"completion", "bash"}, "error: unrecognized subcommand 'completion'"},
        {{"-v"}, "error: unexpected argument '-v'"},
        {{"set", "pth"}, "error: unrecognized subcommand 'pth'"},
        {{"set", "super-layer", "mod", "nat"}, "error: unrecognized subcommand 'mod'"},
        {{"st\x1b[2J"}, "error: unrecognized subcommand 'st\\u{1b}[2J'"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.result, "exit 2") << c.err;
        // Compares the entire error output, so a usage block or a suggestion added to these errors
        // would fail the test.
        EXPECT_EQ(r.err, c.err + "\n\nFor more information try --help\n");
        EXPECT_EQ(r.out, "") << c.err;
    }
}

TEST(CommandTree, DescriptionCanBeWalked) {
    // What a completion generator sees: every command, alias and argument.
    std::vector<std::string> seen;
    // A lambda cannot name itself, so it receives itself as the first parameter. The explicit void
    // return type is needed because the body calls itself before a return type could be deduced.
    auto walk = [&](auto&& self, const tree::Command& c, const std::string& prefix) -> void {
        std::string here = prefix.empty() ? std::string(c.name) : prefix + " " + std::string(c.name);
        if (!c.alias.empty())
            here += "|" + std::string(c.alias);
        if (c.hidden)
            here += "(hidden)";
        // Added before the children are visited, so the list is in depth-first order with each
        // parent ahead of its subcommands.
        seen.push_back(here);
        // Children get the plain path, without the alias or the hidden mark. Those are appended to
        // a command's own entry only, as in "tarnwick set capabilities|cap".
        for (const auto& ch : c.children)
            self(self, ch, prefix.empty() ? std::string(c.name) : prefix + " " + std::string(c.name));
    };
    walk(walk, tree::root(), "");
    EXPECT_EQ(fmt::format("{}", fmt::join(seen, ";")),
              "tarnwick;tarnwick login;tarnwick logout;tarnwick connect;tarnwick disconnect;tarnwick status;"
              "tarnwick status orb;tarnwick status p2p;tarnwick status networks;tarnwick set;"
              "tarnwick set use-exit-node;tarnwick set path(hidden);tarnwick set capabilities|cap;"
              "tarnwick set super-layer;tarnwick set super-layer mode;tarnwick set super-layer routes;"
              "tarnwick set accept-routes;tarnwick install;tarnwick complete;tarnwick update");
    // Relies on "update" being the last child of the root, which the list above has just checked.
    // A command added after it needs a different lookup here.
    const auto& update = tree::root().children.back();
    // Fatal on a mismatch because the next lines index into args.
    ASSERT_EQ(update.args.size(), 2u);
    EXPECT_EQ(update.args[0].default_value, "stable");
    EXPECT_EQ(update.args[0].values.size(), 2u);
    EXPECT_EQ(tree::shells().size(), 5u);
}
