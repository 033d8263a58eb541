// complete: each script is accepted by its own shell, and completes the
// program's commands when driven there.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tarnwick_cli/completion.hpp"

namespace tarnwick_cli::completion {
namespace {

namespace fs = std::filesystem;

// The status stays -1 when the command could not be started or did not exit normally, so it never
// passes for success.
struct Ran {
    int status = -1;
    std::string output;
};

// Runs a shell command line (standard error joined to the output).
Ran sh(const std::string& command) {
    Ran r;
    // The redirections are appended as text and therefore bind to the last command of the line
    // only. Input from /dev/null gives a shell that tries to read an immediate end of file instead
    // of a hang.
    FILE* p = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    std::size_t n = 0;
    // Drains the pipe to its end before pclose() waits; a child with more output than the pipe
    // holds could otherwise not finish. Appending by count keeps zero bytes too.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int status = ::pclose(p);
    // pclose() returns a wait status, not an exit code, so it has to be unpacked: a normal exit
    // with 2 gives 2, and death by a signal gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Asks the shell itself, so the search follows the same PATH that sh() will use to run the
// program.
bool have(const std::string& program) {
    return sh("command -v " + program + " >/dev/null").status == 0;
}

std::string generate(Shell shell) {
    return script(shell, tree::root(), kProgramName);
}

// A stand-in for the interactive editor's namespace, so that elvish can
// compile (and run) the script outside an interactive session.
constexpr const char* kElvishEditor =
    "var edit: = (ns [&complex-candidate~={|text &display=''| put $text} "
    "&completion:=(ns [&arg-completer=[&]])])\n";

// Gives each test a fresh directory for its scripts and removes it afterwards, so files with the
// same name in different tests do not meet.
class CompletionTest : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        // mkdtemp() replaces the X's in place, so it needs a writable string, and the final name
        // is known only after the call.
        std::string tmpl = (fs::temp_directory_path() / "tarnwick-complete-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path write(const std::string& name, const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a shell opens it. An existing file of that name is replaced.
        std::ofstream(dir / name) << text;
        return dir / name;
    }
    fs::path elvish_script() { return write("complete.elv", kElvishEditor + generate(Shell::Elvish)); }
};

TEST_F(CompletionTest, EachScriptPassesItsShellsCheck) {
    struct Case {
        Shell shell;
        const char* program;
        std::string check;  // {} is the script's path
    } cases[] = {
        {Shell::Bash, "bash", "bash -n {}"},
        {Shell::Zsh, "zsh", "zsh -n {}"},
        {Shell::Fish, "fish", "fish --no-execute {}"},
        {Shell::Elvish, "elvish", "elvish -compileonly {}"},
    };
    // Not const, because replace() below edits the check string in place: "bash -n {}" becomes
    // "bash -n" followed by the script's path.
    for (auto& c : cases) {
        // All four shells are Debian packages that scripts/install-deps.sh installs.
        ASSERT_TRUE(have(c.program)) << c.program << " is missing: run scripts/install-deps.sh";
        const auto path = c.shell == Shell::Elvish ? elvish_script() : write(c.program, generate(c.shell));
        const auto at = c.check.find("{}");
        const Ran r = sh(c.check.replace(at, 2, path.string()));
        EXPECT_EQ(r.status, 0) << c.program << ": " << r.output;
    }
}

// Hidden "path" is missing from the candidates of "set", yet its values complete once it has been
// typed. The alias "cap" works the same way: not offered for "set c", but understood. In "login
// --url status --f" the word "status" is the value of --url and must not be taken for the
// subcommand.
TEST_F(CompletionTest, BashCompletesCommandsValuesAndHiddenCommands) {
    const auto path = write("complete.bash", generate(Shell::Bash));
    struct Case {
        const char* line;  // the words before the cursor, then the word being completed
        const char* expected;
    } cases[] = {
        {"set c", "capabilities"},
        {"set ''", "use-exit-node capabilities super-layer accept-routes help"},
        {"complete ''", "bash elvish fish powershell zsh"},
        {"update ''", "stable beta"},
        {"set cap --super-layer ''", "off nat l3-router"},
        {"set accept-routes -p ''", "true false"},
        {"set path 0a1b2c3d 0102030405 ''", "direct orb multi"},
        {"status -", "-h --help"},
        {"login --url status --f", "--force"},
        {"set super-layer mode n", "nat"},
    };
    for (const auto& c : cases) {
        // Plays the part of bash's completion. The function name is read back from "complete -p",
        // so the registration is tested too. The eval turns '' into a real empty word: for "set
        // ''" the array has three words and COMP_CWORD is 2. The function then gets the command,
        // the current word and the previous one, as bash passes them.
        const std::string script =
            "source " + path.string() + "\n" +
            "fn=$(complete -p tarnwick-cli | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')\n"
            "eval \"COMP_WORDS=(tarnwick-cli " + c.line + ")\"\n" +
            "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
            "\"$fn\" tarnwick-cli \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
            "echo \"${COMPREPLY[*]}\"\n";
        const auto file = write("drive.bash", script);
        const Ran r = sh("bash " + file.string());
        EXPECT_EQ(r.status, 0) << c.line << ": " << r.output;
        // Standard error is joined to the output, so a warning from the script breaks this match
        // as well. The order of the candidates counts.
        EXPECT_EQ(r.output, std::string(c.expected) + "\n") << c.line;
    }
}

TEST_F(CompletionTest, FishAndElvishCompleteASubcommand) {
    ASSERT_TRUE(have("fish"));
    const auto fish = write("complete.fish", generate(Shell::Fish));
    // Single quotes carry the whole program through sh, and the double quotes inside are left for
    // fish. Its complete -C prints each candidate, a tab and the description.
    const Ran f = sh("fish -c 'source " + fish.string() + "; complete -C \"tarnwick-cli set c\"'");
    EXPECT_EQ(f.output, "capabilities\tset client capabilities\n");

    ASSERT_TRUE(have("elvish"));
    const auto elv = write("run.elv", kElvishEditor + generate(Shell::Elvish) +
                                          "$edit:completion:arg-completer[tarnwick-cli] tarnwick-cli set cap ''\n");
    const Ran e = sh("elvish " + elv.string());
    EXPECT_EQ(e.status, 0) << e.output;
    EXPECT_EQ(e.output, "▶ --exit-node\n▶ --super-layer\n▶ -h\n▶ --help\n");
}

TEST(Completion, EveryScriptCompletesTarnwickCliWithoutAVersionOption) {
    for (Shell s : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh}) {
        const std::string text = generate(s);
        EXPECT_NE(text.find("tarnwick-cli"), std::string::npos) << static_cast<int>(s);
        EXPECT_EQ(text.find("--version"), std::string::npos) << static_cast<int>(s);
        // The hidden option of login is never offered.
        EXPECT_EQ(text.find("--url["), std::string::npos);
    }
    // zsh reads the #compdef tag from the first line of a completion file, so nothing may precede
    // it.
    EXPECT_TRUE(generate(Shell::Zsh).starts_with("#compdef tarnwick-cli\n"));
    EXPECT_NE(generate(Shell::Bash).find("complete -F _tarnwick_cli -o bashdefault -o default 'tarnwick-cli'\n"),
              std::string::npos);
}

// No PowerShell is packaged for Debian, so its script is checked for shape:
// every command path has its case, quotes pair up and braces balance.
TEST(Completion, PowerShellScriptHasACasePerCommand) {
    const std::string text = generate(Shell::PowerShell);
    // Both "cap" and "capabilities" need a case, and hidden "path" has one too. The match includes
    // the indentation and the opening brace, so a mere mention of the path does not count.
    for (const char* path : {"'tarnwick-cli'", "'tarnwick-cli;login'", "'tarnwick-cli;set;cap'",
                             "'tarnwick-cli;set;capabilities'", "'tarnwick-cli;set;super-layer;routes'",
                             "'tarnwick-cli;set;path'", "'tarnwick-cli;status;p2p'", "'tarnwick-cli;update'"})
        EXPECT_NE(text.find(std::string("        ") + path + " {\n"), std::string::npos) << path;
    // The doubled quote in "routes'' modification" is how PowerShell writes one quote inside a
    // single-quoted string.
    EXPECT_NE(text.find("[CompletionResult]::new('accept-routes', 'accept-routes', "
                        "[CompletionResultType]::ParameterValue, 'set permission of routes'' modification')"),
              std::string::npos);
    int depth = 0;
    bool quoted = false;
    // Braces count only outside quotes. A doubled quote inside a string flips the state twice and
    // so leaves it unchanged.
    for (char c : text) {
        if (c == '\'')
            quoted = !quoted;
        else if (!quoted && c == '{')
            ++depth;
        else if (!quoted && c == '}')
            --depth;
        // Catches a closing brace that comes too early: "}{" would end at depth 0 and pass the
        // final check alone.
        ASSERT_GE(depth, 0);
    }
    EXPECT_EQ(depth, 0);
    EXPECT_FALSE(quoted);
}

}  // namespace
}  // namespace tarnwick_cli::completion
