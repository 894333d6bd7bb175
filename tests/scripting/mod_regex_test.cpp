// The script module regex: search and template replacement from Lua, the REG_NEWLINE
// behaviour, missing arguments, and the C helpers behind them.

#include "scripting/mod_regex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/scripting/support/module_state.h"

namespace dorvel {
namespace {

// Runs Lua snippets against the regex module and compares their results as text, then calls the C
// helpers directly. The two case tables hold calls as Lua source; the loops put "return " in front
// and evaluate them one after another in a Lua state made for that test. Tests that check printed
// text start a stdout capture before the calls and read it afterwards. The helper test manages
// memory itself: it releases returned strings with free and the compiled pattern with regfree.
constexpr char kCompileError[] = "Error compiling regular expression for parse_url\n";

// The call goes through two layers of escapes: four backslashes here are two in the Lua source and
// one in the string that regex receives. A nil result is compared as the text nil.
struct Case {
    const char *call;
    std::string expected;   // tostring of the result
};

// A group index that is absent or nil means 0, the whole match, and 1.9 counts as 1. An index
// without a group gives nil, not an error. 2^40 is divisible by 2^32, so an index cut to 32 bits
// would become 0 and return width=640 instead.
const Case kSearches[] = {
    {"regex.search('([a-z]+)=([0-9]+)', 'width=640', 1)", "width"},
    {"regex.search('([a-z]+)=([0-9]+)', 'width=640', 2)", "640"},
    {"regex.search('([a-z]+)=([0-9]+)', 'width=640', 0)", "width=640"},
    {"regex.search('([a-z]+)=([0-9]+)', 'width=640')", "width=640"},
    {"regex.search('([a-z]+)=([0-9]+)', 'width=640', nil)", "width=640"},
    {"regex.search('([a-z]+)=([0-9]+)', 'width=640', 3)", "nil"},
    {"regex.search('([a-z]+)=([0-9]+)', 'width=640', 1.9)", "width"},
    {"regex.search('([a-z]+)=([0-9]+)', 'width=640', 10)", "nil"},
    {"regex.search('([a-z]+)=([0-9]+)', 'width=640', -1)", "nil"},
    {"regex.search('([a-z]+)=([0-9]+)', 'width=640', 2^40)", "nil"},
    {"regex.search('x+', 'abc')", "nil"},
    {"regex.search('(a)|(b)', 'b', 1)", "nil"},           // group 1 took no part
    {"regex.search('b(c*)', 'abd', 1)", ""},              // group 1 matched empty
    {"regex.search('[0-9]+', 12345)", "12345"},           // numbers convert
    {"regex.search(2, 'a2b')", "2"},
    // REG_NEWLINE: '.' and negated lists stop at a line feed, '^' and '$' match there.
    {"regex.search('a.b', 'a\\nb')", "nil"},
    {"regex.search('[^x]+', 'ab\\ncd')", "ab"},
    {"regex.search('^b', 'a\\nb')", "b"},
    {"regex.search('a$', 'a\\nb')", "a"},
    {"regex.search('^([A-Za-z]+): (.*)$', 'From: x\\nTo: y', 2)", "x"},
};

// The result is the filled template alone. A reference to a group without text, such as \9, adds
// nothing, whereas a trailing backslash, the escape \q or a failed match gives nil. The
// four-character template '\1\1' yields 200 characters from a group of 100, so the output size
// cannot be judged from the template.
const Case kReplaces[] = {
    {"regex.replace('([a-z]+)=([0-9]+)', 'width=640', '\\\\2x\\\\1')", "640xwidth"},
    {"regex.replace('([a-z]+)=([0-9]+)', 'width=640', '<\\\\0>')", "<width=640>"},
    {"regex.replace('([a-z]+)=([0-9]+)', 'width=640', 'plain')", "plain"},
    {"regex.replace('([a-z]+)=([0-9]+)', 'width=640', '')", ""},
    {"regex.replace('=([0-9]+)', 'a width=640;', '\\\\1')", "640"},   // nothing outside the groups
    {"regex.replace('(a)|(b)', 'b', '[\\\\1][\\\\2]')", "[][b]"},
    {"regex.replace('([a-z]+)', 'abc', '\\\\9')", ""},
    {"regex.replace('(.)', 'x', string.rep('-', 40) .. '\\\\1')", "----------------------------------------x"},
    {"regex.replace('(.+)', string.rep('y', 100), '\\\\1\\\\1')", std::string(200, 'y')},
    {"regex.replace('([a-z]+)=([0-9]+)', 'width=640', 'end\\\\')", "nil"},
    {"regex.replace('([a-z]+)=([0-9]+)', 'width=640', '\\\\q')", "nil"},
    {"regex.replace('([a-z]+)=([0-9]+)', 'width: 640', '\\\\1')", "nil"},
    {"regex.replace('a.b', 'a\\nb', '\\\\0')", "nil"},
};

TEST(RegexModule, Search) {
    testing::ModuleState lua({luaopen_regexp});
    ::testing::internal::CaptureStdout();
    for (const Case &c : kSearches) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(lua.one(std::string("return ") + c.call), c.expected);
    }
    // One capture spans the whole table, so failed matches must be silent too.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(RegexModule, Replace) {
    testing::ModuleState lua({luaopen_regexp});
    for (const Case &c : kReplaces) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(lua.one(std::string("return ") + c.call), c.expected);
    }
}

TEST(RegexModule, MissingTextsGiveNoValueAtAll) {
    const char *calls[] = {
        "regex.search()", "regex.search('a')", "regex.search(nil, 'a')", "regex.search('a', {})",
        "regex.replace('a', 'a')", "regex.replace('a', nil, 'x')", "regex.replace({}, 'a', 'x')",
    };
    testing::ModuleState lua({luaopen_regexp});
    for (const char *call : calls) {
        SCOPED_TRACE(call);
        // select('#') counts results, which tells no value (0) from a returned nil (1).
        EXPECT_EQ(lua.one(std::string("return select('#', ") + call + ")"), "0");
    }
    EXPECT_NE(lua.one("return regex.search('a', 'a', 'x')").find("bad argument #3 to 'search'"),
              std::string::npos);
}

TEST(RegexModule, PatternThatDoesNotCompilePrintsOneLine) {
    testing::ModuleState lua({luaopen_regexp});
    // The first pattern leaves a group open; the second has a minimum of 2 above a maximum of 1.
    const char *calls[] = {"regex.search('(', 'x')", "regex.replace('a{2,1}', 'aa', 'x')"};
    for (const char *call : calls) {
        SCOPED_TRACE(call);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(lua.one(std::string("return ") + call), "nil");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), kCompileError);
    }
}

TEST(RegexHelpers, CompileUsesExtendedSyntaxAlone) {
    // A null destination also gives 0, so 0 alone does not prove that a pattern was stored.
    EXPECT_EQ(Compile("x", nullptr), 0);
    regex_t compiled;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Compile("(", &compiled), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kCompileError);

    // Without REG_NEWLINE '.' crosses a line feed, which the module's own searches do not.
    ASSERT_EQ(Compile("a.b", &compiled), 0);
    char *found = RegsearchC(&compiled, "xa\nby", 0);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "a\nb");
    free(found);
    EXPECT_EQ(RegsearchC(&compiled, "xa\nby", 1), nullptr);
    char *replaced = RegreplaceC(&compiled, "xa\nby", "[\\0]");
    ASSERT_NE(replaced, nullptr);
    EXPECT_STREQ(replaced, "[a\nb]");
    free(replaced);
    regfree(&compiled);
    EXPECT_EQ(Regsearch("a.b", "xa\nby", 0), nullptr);
}

}  // namespace
}  // namespace dorvel
