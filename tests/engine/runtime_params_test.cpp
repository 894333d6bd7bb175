/*
 * Loads a temporary parameter file full of awkward lines and checks what lookups return, then that
 * tkCleanup drops the entries and that empty keys or values are refused.
 */
#include "engine/runtime_params.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tarvik {
namespace {

TEST(RuntimeParams, IniFile) {
    // A writable array, as mkstemp replaces the X's in place.
    char path[] = "/tmp/tarvik-ini-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text =
        "# a comment=1\n"
        "=value without key\n"
        "no equals sign here\n"
        "key = value \n"
        "max errors=3\n"
        "empty=\n"
        "a=b=c\n"
        "parameter=first\n"
        "parameter=second\n"
        "tabbed\tkey\t=\tx\t\t\n" +
        std::string(130, 'k') + "=too far\n" + "long=" + std::string(5000, 'v') + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // Must be set before loading: the path given here is used in place of the "Tarvik.ini"
    // argument.
    setenv("TARVIK_INI", path, 1);
    tkLoadRuntimeParams("Tarvik.ini");

    struct Case {
        const char *key;
        const char *value;  // NULL: no entry
    };
    // Whitespace is removed throughout a key, but just from the end of a value; the first "="
    // splits the line, the first duplicate wins, and case counts. "#acomment" is what the comment
    // line would yield if it were parsed.
    const Case cases[] = {
        {"key", " value"},      {"maxerrors", "3"},  {"empty", nullptr},    {"a", "b=c"},
        {"parameter", "first"}, {"Parameter", nullptr}, {"tabbedkey", "\tx"}, {"#acomment", nullptr},
        {"nokey", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const char *v = tkGetRuntimeParam(c.key);
        if (c.value == nullptr) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.value);
        }
    }
    EXPECT_EQ(tkGetRuntimeParam(std::string(130, 'k').c_str()), nullptr);
    // A line longer than the read buffer arrives in pieces: its head keeps the key.
    const char *lv = tkGetRuntimeParam("long");
    ASSERT_NE(lv, nullptr);
    EXPECT_LT(strlen(lv), 4096u);
    tkCleanup();
    EXPECT_EQ(tkGetRuntimeParam("key"), nullptr);
    // An empty key and an empty value have different error codes.
    EXPECT_EQ(addToRuntimeParamList("", "v"), -2);
    EXPECT_EQ(addToRuntimeParamList("k", ""), -4);
    unlink(path);
}

}  // namespace
}  // namespace tarvik
