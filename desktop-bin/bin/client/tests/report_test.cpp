/*
 * Pins the exact text of an error report, the escaping of control characters and the picker's
 * refusal to run without a terminal.
 */
#include <gtest/gtest.h>

#include "tarnwick_cli/error.hpp"
#include "tarnwick_cli/terminal.hpp"

using namespace tarnwick_cli;

TEST(Report, Forms) {
    struct Case {
        const char* label;
        Error error;
        std::string want;
    };
    // The context added last heads the report and the innermost error ends it. A single cause
    // stands unnumbered; from two on they are numbered from 0, and further lines of a cause are
    // indented to start under its text.
    const std::vector<Case> cases{
        {"message only", Error("boom"), "Error: boom\n"},
        {"one cause", Error("status error").context("connect to 0a1b2c3d failed"),
         "Error: connect to 0a1b2c3d failed\n\nCaused by:\n    status error\n"},
        {"numbered causes", Error("inner").context("middle").context("outer"),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
        {"multi-line causes", Error("a\nb").context("m\nn").context("outer"),
         "Error: outer\n\nCaused by:\n    0: m\n       n\n    1: a\n       b\n"},
        {"single multi-line cause", Error("x\ny").context("outer"), "Error: outer\n\nCaused by:\n    x\n    y\n"},
        {"eleven causes align", [] {
             // Wraps c10 in c9 down to c0, so the report counts 0 to 10. Numbers are right-aligned
             // to five columns, which keeps the colon in place at 10.
             Error e("c10");
             for (int i = 9; i >= 0; --i)
                 e = std::move(e).context("c" + std::to_string(i));
             return std::move(e).context("top");
         }(),
         "Error: top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n    6: c6\n"
         "    7: c7\n    8: c8\n    9: c9\n   10: c10\n"},
        {"escaped", Error("the daemon said \x1b[31mred\x07").context("connect failed"),
         "Error: connect failed\n\nCaused by:\n    the daemon said \\u{1b}[31mred\\u{7}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.report(), c.want) << c.label;
}

TEST(Report, EscapeControl) {
    struct Case {
        std::string in;
        std::string want;
    };
    // The bytes c2 9b encode the control U+009B and are escaped, while c2 a0, a no-break space,
    // passes unchanged. The explicit length 5 keeps the NUL, where a plain literal would end the
    // string.
    const std::vector<Case> cases{
        {"plain 0a1b2c3d é", "plain 0a1b2c3d é"},
        {"tab\there", "tab\\there"},
        {"cr\rlf\n", "cr\\rlf\\n"},
        {"\x1b]0;title\x07", "\\u{1b}]0;title\\u{7}"},
        {"del\x7f", "del\\u{7f}"},
        {"c1 \xc2\x9b", "c1 \\u{9b}"},
        {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
        {"bad \xff\xfe", "bad \\xff\\xfe"},
        {std::string("nul\0x", 5), "nul\\u{0}x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_control(c.in), c.want);
}

TEST(Picker, RefusesWithoutATerminal) {
    // Under the test runner standard error is not a terminal.
    if (::isatty(2) == 1)
        GTEST_SKIP() << "standard error is a terminal";
    auto r = multi_select("pick", {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "IO error: not a terminal");
}
