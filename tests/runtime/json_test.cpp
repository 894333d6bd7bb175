/*
 * Checks a JSON library through its C interface: what parsing stores in an item, what printing
 * makes of it, how trees are edited and owned, and what happens when memory or nesting runs out.
 * Most tests walk a table, parse or build an item for each row, compare its fields or printed
 * text, and delete it. The allocation tests replace the library's global malloc and free hooks,
 * keep their records behind a global pointer, and put the default hooks back at their end. The
 * last groups exchange whole files of documents with a Python script and compare both readings,
 * then parse and print on four threads at once.
 */
#include "runtime/json.h"
#include "runtime/json_int.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tarvik;

namespace {

// Prints (formatted or compact) and releases the text the way engine modules do.
std::string printed(const cJSON *item, bool formatted = false) {
    // The block goes back through the _cJSON_free hook pointer and not std::free, so that a test
    // with its own hooks sees the release. A failed print becomes a marker that is no JSON,
    // because building a std::string from a null pointer is undefined.
    char *text = formatted ? cJSON_Print(item) : cJSON_PrintUnformatted(item);
    if (text == nullptr) return "<print failed>";
    std::string s(text);
    _cJSON_free(text, __func__, __LINE__);
    return s;
}

// Parses and prints in one go and leaves no tree behind. A refused text comes back as a marker, so
// a comparison fails with a readable message instead of a crash.
std::string reprinted(const char *json, bool formatted = false) {
    cJSON *root = cJSON_Parse(json);
    if (root == nullptr) return "<parse failed>";
    std::string s = printed(root, formatted);
    cJSON_Delete(root);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Numbers

struct NumberCase {
    // valueint is the value cut toward zero and held at the ends of int64_t. In the table isint is
    // 1 for digit runs without a fraction or exponent, so "2.5e3" prints as 2500 and still has
    // isint 0.
    const char *text;
    const char *printedAs;
    int64_t valueint;
    int isint;
};

// Whether a number prints as digits depends on its value, not its spelling: "25E+2" gives 2500 and
// "1.0" gives 1. A fraction prints with six decimals up to a magnitude of 1e9 and in exponent form
// above it, so 1234567890.5 loses its half and becomes 1.234568e+09.
const NumberCase kNumberCases[] = {
    // Integers a double cannot hold stay exact through the 64-bit integer.
    {"9007199254740993", "9007199254740993", 9007199254740993LL, 1},
    {"-9007199254740993", "-9007199254740993", -9007199254740993LL, 1},
    {"9223372036854775807", "9223372036854775807", INT64_MAX, 1},
    {"-9223372036854775808", "-9223372036854775808", INT64_MIN, 1},
    // Beyond 64 bits the integer saturates and the long double prints all digits.
    {"9223372036854775808", "9223372036854775808", INT64_MAX, 1},
    {"-9223372036854775809", "-9223372036854775809", INT64_MIN, 1},
    {"1e20", "100000000000000000000", INT64_MAX, 0},
    {"-1e20", "-100000000000000000000", INT64_MIN, 0},
    {"1.5", "1.500000", 1, 0},
    {"-1.5", "-1.500000", -1, 0},
    {"2.5e3", "2500", 2500, 0},
    {"25E+2", "2500", 2500, 0},
    {"1e-7", "1.000000e-07", 0, 0},
    {"1.0", "1", 1, 0},
    {"0.1", "0.100000", 0, 0},
    {"123456.789", "123456.789000", 123456, 0},
    {"1234567890.5", "1.234568e+09", 1234567890, 0},
    {"1e70", "1.000000e+70", INT64_MAX, 0},
    {"0", "0", 0, 1},
    {"-0", "0", 0, 1},
    {"-0.0", "0", 0, 0},
    {"0123", "123", 123, 1},  // one leading zero is passed over
    {"-", "0", 0, 0},         // no digits: the integer reader takes nothing
    {"1e", "1", 1, 0},        // an exponent without digits completes the number
    // JSON has no infinities: a number beyond the range prints as null.
    {"1e400", "null", INT64_MAX, 0},
    {"-1e400", "null", INT64_MIN, 0},
    // Zero stays zero whatever its exponent (not 0 * inf).
    {"0e400", "0", 0, 0},
    {"0.000e999999999999999999", "0", 0, 0},
};

TEST(JsonNumber, ParseAndPrintRules) {
    for (const NumberCase &c : kNumberCases) {
        // Names the row in any failure message, since every row fails on the same source lines.
        SCOPED_TRACE(c.text);
        cJSON *n = cJSON_Parse(c.text);
        // ASSERT leaves the test here, because the checks below read through the pointer.
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->type, CJSON_NUMBER);
        EXPECT_EQ(n->valueint, c.valueint);
        EXPECT_EQ(n->isint, c.isint);
        EXPECT_EQ(printed(n), c.printedAs);
        cJSON_Delete(n);
    }
}

// Whether a number is an integer, and which, comes from its text: the powers of ten that make
// valuedouble put 20.000000000000004 on a whole number and 2000000e-6 below one.
TEST(JsonNumber, IntegerFromTheText) {
    // value is the exact integer for CJSON_WHOLE_EXACT, the nearer end of int64_t for
    // CJSON_WHOLE_BEYOND and 0 for CJSON_WHOLE_NONE.
    struct Case {
        const char *text;
        int32_t whole;
        int64_t value;
    };
    // The exponent moves the decimal point through the digits, and what is left behind the point
    // decides. "-92233720368547758.08e2" becomes -9223372036854775808, which still fits.
    // "12345678901234567890000e-3" becomes 12345678901234567890, above the largest int64_t.
    // "100000000000000000000000000001e-1" keeps a final 1 behind the point and so is no integer,
    // although a double would round that digit away.
    const Case cases[] = {
        {"20", CJSON_WHOLE_EXACT, 20},
        {"20.0", CJSON_WHOLE_EXACT, 20},
        {"2e1", CJSON_WHOLE_EXACT, 20},
        {"2.5e1", CJSON_WHOLE_EXACT, 25},
        {"250e-1", CJSON_WHOLE_EXACT, 25},
        {"-2000000e-6", CJSON_WHOLE_EXACT, -2},
        {"0.00000000000000000001e20", CJSON_WHOLE_EXACT, 1},
        {"1000.000e-3", CJSON_WHOLE_EXACT, 1},
        {"9007199254740993.0", CJSON_WHOLE_EXACT, 9007199254740993LL},  // 2^53 + 1, no double
        {"-0.0", CJSON_WHOLE_EXACT, 0},
        {"0e400", CJSON_WHOLE_EXACT, 0},
        {"0.000e999999999999999999", CJSON_WHOLE_EXACT, 0},
        {"-", CJSON_WHOLE_EXACT, 0},
        {"1e", CJSON_WHOLE_EXACT, 1},
        {"1.5", CJSON_WHOLE_NONE, 0},
        {"25e-1", CJSON_WHOLE_NONE, 0},
        {"20.000000000000004", CJSON_WHOLE_NONE, 0},
        {"0.9999999999999999", CJSON_WHOLE_NONE, 0},
        {"2147483646.9999998", CJSON_WHOLE_NONE, 0},
        {"100000000000000000000000000001e-1", CJSON_WHOLE_NONE, 0},
        {"1e-400", CJSON_WHOLE_NONE, 0},
        {"9223372036854775807.000", CJSON_WHOLE_EXACT, INT64_MAX},
        {"922337203685477580.7e1", CJSON_WHOLE_EXACT, INT64_MAX},
        {"-92233720368547758.08e2", CJSON_WHOLE_EXACT, INT64_MIN},
        {"9223372036854775808.0", CJSON_WHOLE_BEYOND, INT64_MAX},
        {"-9223372036854775809", CJSON_WHOLE_BEYOND, INT64_MIN},
        {"12345678901234567890000e-3", CJSON_WHOLE_BEYOND, INT64_MAX},
        {"1e19", CJSON_WHOLE_BEYOND, INT64_MAX},
        {"-1e400", CJSON_WHOLE_BEYOND, INT64_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        cJSON *n = cJSON_Parse(c.text);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->whole, c.whole);
        EXPECT_EQ(n->valuewhole, c.value);
        // A copy has no text to judge again, so both fields have to be carried over from the
        // source item.
        cJSON *copy = cJSON_Duplicate(n, 0);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->whole, c.whole);
        EXPECT_EQ(copy->valuewhole, c.value);
        cJSON_Delete(copy);
        cJSON_Delete(n);
    }
    // Strings, literals and containers are no integers; a parsed true keeps its valueint of 1.
    cJSON *a = cJSON_Parse(R"(["20", true, null, [], {}])");
    ASSERT_NE(a, nullptr);
    // The test is on whole and not on valueint, as a true item would look like the integer 1 by
    // its valueint.
    for (const cJSON *c = a->child; c != nullptr; c = c->next) EXPECT_EQ(c->whole, CJSON_WHOLE_NONE);
    cJSON_Delete(a);
}

// Reads the end pointer to see how many characters a number takes when more text follows. The last
// argument of 0 lets the parse succeed with characters left over.
TEST(JsonNumber, WhereANumberEnds) {
    struct Case {
        const char *text;
        size_t consumed;
    };
    // A point without a digit behind it is not taken, so "1." ends after 1 character. An exponent
    // sign is taken even without digits, so "1e+" ends after 3. A lone minus counts as a number of
    // one character.
    const Case cases[] = {{"1.", 1}, {"1.e5", 1}, {"00", 1}, {"-x", 1}, {"12ab", 2}, {"1e+", 3}, {"3.25e-2,", 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const char *end = nullptr;
        cJSON *n = cJSON_ParseWithOpts(c.text, &end, 0);
        ASSERT_NE(n, nullptr);
        // end points into the caller's own text, so the difference is the number of characters
        // consumed.
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
        cJSON_Delete(n);
    }
    // Inside an array the second leading zero is an unexpected character.
    EXPECT_EQ(cJSON_Parse("[00]"), nullptr);
}

TEST(JsonNumber, Constructors) {
    struct Case {
        long double value;
        const char *printedAs;
        int64_t valueint;
    };
    const long double inf = std::numeric_limits<long double>::infinity();
    // These items are made from a long double, and isint stays 0 for them even at 42. valueint
    // cuts toward zero, so -7.9 gives -7, saturates for infinities and large values, and is 0 for
    // NaN.
    const Case cases[] = {
        {std::numeric_limits<long double>::quiet_NaN(), "null", 0},
        {inf, "null", INT64_MAX},
        {-inf, "null", INT64_MIN},
        {1e25L, "10000000000000000000000000", INT64_MAX},
        {-1e25L, "-10000000000000000000000000", INT64_MIN},
        {-7.9L, "-7.900000", -7},
        {42.0L, "42", 42},
        {2.5e-9L, "2.500000e-09", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printedAs);
        cJSON *n = cJSON_CreateNumber(c.value);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->valueint, c.valueint);
        EXPECT_EQ(n->isint, 0);
        EXPECT_EQ(printed(n), c.printedAs);
        cJSON_Delete(n);
    }
    // The constructors judge the value itself: no text, no rounding to undo.
    const struct {
        // The two ends differ by one: -9223372036854775808 is INT64_MIN itself and exact, while
        // 9223372036854775808 is one more than INT64_MAX and lies beyond. An infinity is no
        // integer here, whereas the parsed text "-1e400" is one that lies beyond, as its digits
        // spell a whole number.
        long double value;
        int32_t whole;
        int64_t valuewhole;
    } wholes[] = {
        {42.0L, CJSON_WHOLE_EXACT, 42},
        {-9223372036854775808.0L, CJSON_WHOLE_EXACT, INT64_MIN},
        {9223372036854775808.0L, CJSON_WHOLE_BEYOND, INT64_MAX},
        {-1e25L, CJSON_WHOLE_BEYOND, INT64_MIN},
        {-7.9L, CJSON_WHOLE_NONE, 0},
        {20.000000000000004L, CJSON_WHOLE_NONE, 0},
        {inf, CJSON_WHOLE_NONE, 0},
        {std::numeric_limits<long double>::quiet_NaN(), CJSON_WHOLE_NONE, 0},
    };
    for (const auto &c : wholes) {
        SCOPED_TRACE(static_cast<double>(c.value));
        cJSON *n = cJSON_CreateNumber(c.value);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->whole, c.whole);
        EXPECT_EQ(n->valuewhole, c.valuewhole);
        cJSON_Delete(n);
    }
    // 2^53 + 1 is 9007199254740993, which a double would round to an even neighbour. Printing it
    // unchanged shows that the 64-bit integer is what gets printed.
    for (int64_t v : {INT64_MIN, INT64_MAX, int64_t{-1}, int64_t{(1LL << 53) + 1}}) {
        cJSON *n = cJSON_CreateInt64Number(v);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->isint, 1);
        EXPECT_EQ(n->whole, CJSON_WHOLE_EXACT);
        EXPECT_EQ(n->valuewhole, v);
        EXPECT_EQ(printed(n), std::to_string(v));
        cJSON_Delete(n);
    }
}

// ---------------------------------------------------------------------------------------------
// Strings

struct StringCase {
    // name labels the row in failure messages, json is the text with its quotes, and value is the
    // decoded UTF-8.
    const char *name;
    const char *json;
    std::string value;
    bool lost;  // characters were dropped in decoding
};

const StringCase kStringCases[] = {
    {"two-byte escape", R"("\u00e9")", "\xC3\xA9", false},
    {"upper-case hex", R"("\u00E9")", "\xC3\xA9", false},
    {"one byte", R"("\u0041")", "A", false},
    {"two bytes max", R"("\u07ff")", "\xDF\xBF", false},
    {"three bytes", R"("\uffff")", "\xEF\xBF\xBF", false},
    {"surrogate pair", R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80", false},
    {"code point 0 gives nothing", R"("a\u0000b")", "ab", true},
    {"lone low surrogate", R"("\uDC00x")", "x", true},
    {"lone high surrogate before another escape", R"("\uD83D\u0041")", "A", true},
    {"lone high surrogate at the end", R"("\uD83D")", "", true},
    {"not hex", R"("\u00g9x")", "x", true},
    {"short escapes", R"("\b\f\n\r\t\/\\\"")", "\b\f\n\r\t/\\\"", false},
    {"any other escaped character", R"("\q\')", "q'", false},
    {"raw bytes", "\"\xC3\xA9\x7F\t\"", "\xC3\xA9\x7F\t", false},
    {"unclosed", R"("abc)", "abc", false},
    {"unclosed after a backslash", "\"abc\\", "abc", false},
    {"escape cut short by the end", R"("ab\u12)", "ab", true},
};

TEST(JsonString, ParseEscapes) {
    for (const StringCase &c : kStringCases) {
        SCOPED_TRACE(c.name);
        cJSON *s = cJSON_Parse(c.json);
        ASSERT_NE(s, nullptr);
        // type holds the kind in its masked bits and flags beside it, so the kind and the
        // lost-characters flag are read apart.
        EXPECT_EQ(s->type & CJSON_KIND_MASK, CJSON_STRING);
        EXPECT_EQ((s->type & CJSON_LOST_CHARACTERS) != 0, c.lost);
        // Since code point 0 decodes to nothing, no terminator stands inside the value and this
        // conversion reads all of it.
        EXPECT_EQ(std::string(s->valuestring), c.value);
        cJSON_Delete(s);
    }
}

// A member whose key lost characters is marked as well, whatever its value; its neighbours are not.
TEST(JsonString, LostCharactersInKeysAreMarked) {
    // Covers a damaged key before a number, a damaged key one level down, and a damaged value
    // under a good key.
    cJSON *o = cJSON_Parse(R"({"a\u0000b":1,"ok":"x","c":{"d\uDC00":[]},"e":"\uD800"})");
    ASSERT_NE(o, nullptr);
    const cJSON *ab = cJSON_GetObjectItem(o, "ab");
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(ab->type & CJSON_KIND_MASK, CJSON_NUMBER);
    EXPECT_NE(ab->type & CJSON_LOST_CHARACTERS, 0);
    // Compares the whole type without the mask, so a flag wrongly set on this neighbour would
    // show.
    EXPECT_EQ(cJSON_GetObjectItem(o, "ok")->type, CJSON_STRING);
    const cJSON *c = cJSON_GetObjectItem(o, "c");
    // The damaged key belongs to the member inside c. The mark stays on that member and does not
    // climb to the object around it.
    EXPECT_EQ(c->type, CJSON_OBJECT);
    EXPECT_EQ(c->child->type, CJSON_ARRAY | CJSON_LOST_CHARACTERS);
    EXPECT_EQ(cJSON_GetObjectItem(o, "e")->type, CJSON_STRING | CJSON_LOST_CHARACTERS);
    cJSON_Delete(o);
}

// A \u escape that the closing quote cuts short must not swallow the quote and read on into the
// following text.
TEST(JsonString, ShortEscapeStopsAtTheClosingQuote) {
    cJSON *a = cJSON_Parse(R"(["\u12","next",{"k\u1":"v"}])");
    ASSERT_NE(a, nullptr);
    // Checked before the elements are read. If the short escape had swallowed the quote, the
    // element count would be wrong and the calls below could return null.
    ASSERT_EQ(cJSON_GetArraySize(a), 3);
    EXPECT_STREQ(cJSON_GetArrayItem(a, 0)->valuestring, "");
    EXPECT_STREQ(cJSON_GetArrayItem(a, 1)->valuestring, "next");
    cJSON *member = cJSON_GetArrayItem(a, 2)->child;
    EXPECT_STREQ(member->string, "k");
    EXPECT_STREQ(member->valuestring, "v");
    cJSON_Delete(a);
}

TEST(JsonString, PrintEscapes) {
    struct Case {
        const char *value;
        const char *printedAs;
    };
    // Bytes C0 80 are an overlong form, ED A0 80 would be a surrogate and F4 90 80 80 lies above
    // U+10FFFF, so each byte of these gets its own U+FFFD. In the row with E2 82 before a quote,
    // the broken sequence must not take the quote along, which still needs its backslash.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"\x01", R"("\u0001")"},
        {"\x1f\x0b", R"("\u001f\u000b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
        // What is not well-formed UTF-8 prints as U+FFFD, one for each byte that starts no sequence.
        {"\xC3\xA9\x7F\xFF", "\"\xC3\xA9\x7F\xEF\xBF\xBD\""},
        {"\xF0\x9F\x98\x80 \xE2\x82\xAC \xF4\x8F\xBF\xBF", "\"\xF0\x9F\x98\x80 \xE2\x82\xAC \xF4\x8F\xBF\xBF\""},
        {"\x80", "\"\xEF\xBF\xBD\""},
        {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\""},
        {"", R"("")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.printedAs);
        cJSON *s = cJSON_CreateString(c.value);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(printed(s), c.printedAs);
        // Printed text is a fixed point: U+FFFD is valid UTF-8, so parsing the output and printing
        // it again changes nothing.
        EXPECT_EQ(reprinted(c.printedAs), c.printedAs);
        cJSON_Delete(s);
    }
    // Keys print the same way; a missing key or value prints as an empty string.
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "k\"\x02", cJSON_CreateNull());
    cJSON *bare = cJSON_CreateString("x");
    // The value was allocated by the library, so it goes back through the hook. The pointer is
    // then cleared, or deleting the tree would release the block a second time.
    _cJSON_free(bare->valuestring, __func__, __LINE__);
    bare->valuestring = nullptr;
    // Adding through the array call gives the item no key, which makes a member with neither key
    // nor value.
    cJSON_AddItemToArray(o, bare);
    EXPECT_EQ(printed(o), R"({"k\"\u0002":null,"":""})");
    cJSON_Delete(o);
}

// ---------------------------------------------------------------------------------------------
// Parsing structure and errors

TEST(JsonParse, SyntaxErrorsPointAtTheOffendingCharacter) {
    struct Case {
        const char *text;
        size_t errorAt;
    };
    // A bad literal is reported at its first character, after the white space: "  nul" gives 2. An
    // unclosed string is accepted as a value, so "[\"abc" fails only at the terminator, offset 5,
    // where the array wants a comma or bracket. A trailing comma is reported at the bracket or
    // brace after it.
    const Case cases[] = {
        {"", 0},
        {"x", 0},
        {"  nul", 2},
        {"tru", 0},
        {"[1,2", 4},
        {"[1 2]", 3},
        {"[1,]", 3},
        {"[\"abc", 5},
        {"{\"a\" 1}", 5},
        {"{\"a\":1,}", 7},
        {"{1:2}", 1},
        {"{\"a\":1 \"b\":2}", 7},
        {"{\"a\":[1,{\"b\":x}]}", 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cJSON_Parse(c.text), nullptr);
        ASSERT_NE(cJSON_GetErrorPtr(), nullptr);
        // The error pointer points into the parsed text, so that text must still exist when the
        // offset is taken.
        EXPECT_EQ(static_cast<size_t>(cJSON_GetErrorPtr() - c.text), c.errorAt);
    }
    EXPECT_EQ(cJSON_Parse(nullptr), nullptr);
}

TEST(JsonParse, WhatFollowsTheValue) {
    const char *text = "{\"a\":1} x";
    cJSON *root = cJSON_Parse(text);
    ASSERT_NE(root, nullptr);
    // After a successful parse there is no error position, even with " x" left unread behind the
    // value.
    EXPECT_EQ(cJSON_GetErrorPtr(), nullptr);
    cJSON_Delete(root);

    // With the last argument 1 the same text fails. The space at offset 7 is skipped and the x at
    // offset 8 is the offender.
    EXPECT_EQ(cJSON_ParseWithOpts(text, nullptr, 1), nullptr);
    EXPECT_EQ(cJSON_GetErrorPtr(), text + 8);

    // White space (every byte from 1 to 32) around the value is allowed with the end required.
    const char *padded = "\x01\x1f [ true , false\n, null ]\r\n\t\x7f";
    // Byte 127 is above 32 and so no white space. It is the last byte, and the error has to point
    // at it after all the padding before it was passed over.
    EXPECT_EQ(cJSON_ParseWithOpts(padded, nullptr, 1), nullptr);
    EXPECT_EQ(cJSON_GetErrorPtr(), padded + std::strlen(padded) - 1);
    const char *end = nullptr;
    root = cJSON_ParseWithOpts("\x01\x1f [ true , false\n, null ]\r\n\t", &end, 1);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(printed(root), "[true,false,null]");
    EXPECT_EQ(cJSON_GetArrayItem(root, 0)->valueint, 1);  // a parsed true carries 1
    cJSON_Delete(root);

    // The literals are matched over their own length only.
    root = cJSON_ParseWithOpts("nullify", &end, 0);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(end, "ify");
    cJSON_Delete(root);
}

// Repeats open and close around inner, so nested(2, "[", "1", "]") gives "[[1]]".
std::string nested(int depth, const char *open, const char *inner, const char *close) {
    std::string s;
    for (int i = 0; i < depth; i++) s += open;
    s += inner;
    for (int i = 0; i < depth; i++) s += close;
    return s;
}

TEST(JsonParse, NestingIsBounded) {
    struct Case {
        const char *open;
        const char *close;
    };
    // The third shape opens two levels with each repeat, which mixes arrays and objects in one
    // count.
    for (const Case &c : {Case{"[", "]"}, Case{"{\"k\":", "}"}, Case{"[{\"k\":", "}]"}}) {
        SCOPED_TRACE(c.open);
        // Every '[' and '{' is a level.
        int per = 0;
        // Adds 1 for each opening bracket or brace, giving 1, 1 and 2 for the three shapes.
        // Dividing the limit by it makes every document reach the same depth.
        for (const char *o = c.open; *o != '\0'; o++) per += *o == '[' || *o == '{';
        std::string ok = nested(CJSON_MAX_DEPTH / per, c.open, "1", c.close);
        cJSON *root = cJSON_Parse(ok.c_str());
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(printed(root), ok);
        cJSON_Delete(root);

        std::string deep = nested(CJSON_MAX_DEPTH / per + 1, c.open, "1", c.close);
        EXPECT_EQ(cJSON_Parse(deep.c_str()), nullptr);
        ASSERT_NE(cJSON_GetErrorPtr(), nullptr);
        // The error must stand at the first bracket of the repeat that goes over the limit. For
        // the shape with two levels per repeat this holds only while CJSON_MAX_DEPTH is even. With
        // an odd limit its '[' would still fit and the error would fall on the '{' behind it.
        EXPECT_EQ(cJSON_GetErrorPtr() - deep.c_str(), static_cast<ptrdiff_t>(std::strlen(c.open) * (CJSON_MAX_DEPTH / per)));
    }
    // Far beyond the limit: refused, not a stack overflow.
    std::string hostile(1000000, '[');
    EXPECT_EQ(cJSON_Parse(hostile.c_str()), nullptr);
}

TEST(JsonParse, ObjectsKeepDuplicateKeysInOrder) {
    cJSON *o = cJSON_Parse(R"({"A":1,"a":2,"b":{"x":[]}})");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(o), 3);
    EXPECT_EQ(cJSON_GetObjectItem(o, "a")->valueint, 1);  // the first match, without case
    EXPECT_STREQ(cJSON_GetObjectItem(o, "a")->string, "A");
    // Lookup ignores case in both directions: "B" finds the key b, as "a" found A above.
    EXPECT_EQ(cJSON_GetObjectItem(o, "B")->type, CJSON_OBJECT);
    EXPECT_EQ(cJSON_GetObjectItem(o, "c"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(o, nullptr), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(nullptr, "a"), nullptr);
    EXPECT_EQ(cJSON_GetArrayItem(o, 1)->prev, cJSON_GetArrayItem(o, 0));
    cJSON_Delete(o);
}

// ---------------------------------------------------------------------------------------------
// Printing

TEST(JsonPrint, FormattedLayout) {
    struct Case {
        const char *json;
        const char *formatted;
    };
    // Members go on their own lines with one tab per level, while arrays stay on one line but
    // still count as a level, so the object inside an array indents its member by two tabs. The
    // closing brace of an empty object sits one tab further left than that of a filled one: under
    // "a", {} closes at the line start and {"b":1} after one tab.
    const Case cases[] = {
        {R"({"a":1,"b":[1,2]})", "{\n\t\"a\":\t1,\n\t\"b\":\t[1, 2]\n}"},
        {"{}", "{\n}"},
        {"[]", "[]"},
        {R"({"a":{}})", "{\n\t\"a\":\t{\n}\n}"},
        {R"({"a":{"b":{}}})", "{\n\t\"a\":\t{\n\t\t\"b\":\t{\n\t}\n\t}\n}"},
        {R"({"a":{"b":1}})", "{\n\t\"a\":\t{\n\t\t\"b\":\t1\n\t}\n}"},
        {R"([{"a":1},[true]])", "[{\n\t\t\"a\":\t1\n\t}, [true]]"},
        {R"("top")", "\"top\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(reprinted(c.json, true), c.formatted);
        // The inputs are already compact, so the compact print has to give them back byte for
        // byte.
        EXPECT_EQ(reprinted(c.json, false), c.json);
        EXPECT_EQ(reprinted(c.formatted, false), c.json);
    }
}

TEST(JsonPrint, BufferedMatchesUnbuffered) {
    std::string big = "[";
    // Every entry ends in a comma and the final null closes the list legally. The factor varies
    // the length of the numbers, so that buffer ends fall at different places in an entry.
    for (int i = 0; i < 500; i++) big += R"({"n":)" + std::to_string(i * 7919) + R"(,"s":"\u00e9\n"},)";
    big += "null]";
    const char *docs[] = {R"({"a":1,"b":[1,2,{"c":"d"}],"e":{}})", "[]", "0", big.c_str()};
    for (const char *doc : docs) {
        cJSON *root = cJSON_Parse(doc);
        ASSERT_NE(root, nullptr);
        for (int fmt : {0, 1}) {
            std::string expected = printed(root, fmt != 0);
            // The start size must not show in the result. For the big document 0 to 64 bytes force
            // the buffer to grow many times, while 100000 holds it whole.
            for (int prebuffer : {0, 1, 7, 64, 100000}) {
                SCOPED_TRACE(prebuffer);
                char *text = cJSON_PrintBuffered(root, prebuffer, fmt);
                ASSERT_NE(text, nullptr);
                EXPECT_EQ(std::string(text), expected);
                _cJSON_free(text, __func__, __LINE__);
            }
        }
        // A negative start size is refused, unlike 0, which prints normally.
        EXPECT_EQ(cJSON_PrintBuffered(root, -1, 0), nullptr);
        cJSON_Delete(root);
    }
    EXPECT_EQ(cJSON_Print(nullptr), nullptr);
    EXPECT_EQ(cJSON_PrintUnformatted(nullptr), nullptr);
}

TEST(JsonPrint, UnknownKindFailsThePrint) {
    cJSON *a = cJSON_Parse("[1,2]");
    // 9 is no kind the printer knows. It sits on the second element, so some text exists before
    // the failure, and the caller must get null and not the part already printed.
    cJSON_GetArrayItem(a, 1)->type = 9;
    EXPECT_EQ(cJSON_PrintUnformatted(a), nullptr);
    EXPECT_EQ(cJSON_PrintBuffered(a, 1, 1), nullptr);
    cJSON_Delete(a);
}

// ---------------------------------------------------------------------------------------------
// Editing

TEST(JsonEdit, ArrayOperations) {
    cJSON *a = cJSON_Parse("[0,1,2]");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cJSON_GetArrayItem(a, -3)->valueint, 0);  // 0 or less: the first
    EXPECT_EQ(cJSON_GetArrayItem(a, 3), nullptr);

    // Each index counts in the list as it stands after the insert before: with the new head, index
    // 2 is the place in front of 1. An index past the end appends.
    cJSON_InsertItemInArray(a, 0, cJSON_CreateString("head"));
    cJSON_InsertItemInArray(a, 2, cJSON_CreateString("mid"));
    cJSON_InsertItemInArray(a, 99, cJSON_CreateString("tail"));
    EXPECT_EQ(printed(a), R"(["head",0,"mid",1,2,"tail"])");

    // Detaching hands the item to the caller. Its links are cleared, so deleting it cannot run on
    // into its former neighbours.
    cJSON *detached = cJSON_DetachItemFromArray(a, 2);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->next, nullptr);
    EXPECT_EQ(detached->prev, nullptr);
    EXPECT_STREQ(detached->valuestring, "mid");
    cJSON_Delete(detached);
    EXPECT_EQ(cJSON_DetachItemFromArray(a, 99), nullptr);

    // Once the head is gone the list is 0, 1, 2, "tail", so index 1 below replaces the number 1.
    cJSON_DeleteItemFromArray(a, 0);
    cJSON_ReplaceItemInArray(a, 1, cJSON_CreateTrue());
    cJSON *spare = cJSON_CreateFalse();
    cJSON_ReplaceItemInArray(a, 99, spare);  // past the end: spare stays ours
    cJSON_Delete(spare);
    EXPECT_EQ(printed(a), R"([0,true,2,"tail"])");

    // The chain stays consistent in both directions.
    const cJSON *last = nullptr;
    for (const cJSON *c = a->child; c != nullptr; c = c->next) {
        EXPECT_EQ(c->prev, last);
        last = c;
    }
    EXPECT_EQ(cJSON_GetArraySize(a), 4);
    // Adding null is ignored and leaves the count alone.
    cJSON_AddItemToArray(a, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(a), 4);
    cJSON_Delete(a);
}

TEST(JsonEdit, ObjectOperations) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "one", cJSON_CreateNumber(1));
    cJSON_AddItemToObject(o, "Two", cJSON_CreateNumber(2));
    cJSON_AddItemToObject(o, "two", cJSON_CreateNumber(22));  // no check for an existing name
    cJSON_AddItemToObjectCS(o, "three", cJSON_CreateNumber(3));
    EXPECT_EQ(printed(o), R"({"one":1,"Two":2,"two":22,"three":3})");

    // Two and two both match without case, and the first is replaced. The new item takes the name
    // as spelled in the call, TWO.
    cJSON_ReplaceItemInObject(o, "TWO", cJSON_CreateString("x"));  // the first match
    EXPECT_EQ(printed(o), R"({"one":1,"TWO":"x","two":22,"three":3})");
    cJSON *spare = cJSON_CreateNull();
    // With no member of that name nothing is taken over: spare gets no key and remains the
    // caller's to delete.
    cJSON_ReplaceItemInObject(o, "missing", spare);
    EXPECT_EQ(spare->string, nullptr);
    cJSON_Delete(spare);

    cJSON *detached = cJSON_DetachItemFromObject(o, "ONE");
    ASSERT_NE(detached, nullptr);
    // The detached item keeps its own key, not the spelling used to find it.
    EXPECT_STREQ(detached->string, "one");
    cJSON_Delete(detached);
    // The same name is deleted twice because two members match: the first call removes TWO, the
    // second two.
    cJSON_DeleteItemFromObject(o, "two");
    cJSON_DeleteItemFromObject(o, "two");
    EXPECT_EQ(printed(o), R"({"three":3})");
    // The first members were removed, so the member that became the head must have no link back to
    // a freed one.
    EXPECT_EQ(o->child->prev, nullptr);
    cJSON_Delete(o);
}

TEST(JsonEdit, ReferencesShareButDoNotOwn) {
    cJSON *shared = cJSON_Parse(R"({"list":[1,2],"name":"n"})");
    ASSERT_NE(shared, nullptr);
    cJSON *holder = cJSON_CreateObject();
    // The reference is an item of its own with its own key. Its child pointer is the one in
    // shared, and the flag checked below keeps a delete from following it.
    cJSON_AddItemReferenceToObject(holder, "ref", shared);
    cJSON *arr = cJSON_CreateArray();
    cJSON_AddItemReferenceToArray(arr, cJSON_GetObjectItem(shared, "name"));
    EXPECT_EQ(printed(holder), R"({"ref":{"list":[1,2],"name":"n"}})");
    EXPECT_EQ(printed(arr), R"(["n"])");
    EXPECT_TRUE(holder->child->type & CJSON_IS_REFERENCE);
    EXPECT_EQ(holder->child->child, shared->child);

    // Both holders go before shared. If a reference released what it points to, the print below
    // would read freed memory.
    cJSON_Delete(holder);
    cJSON_Delete(arr);
    // The referred tree is intact (AddressSanitizer reports any use after free here).
    EXPECT_EQ(printed(shared), R"({"list":[1,2],"name":"n"})");
    cJSON_Delete(shared);
}

TEST(JsonEdit, DuplicateIsIndependent) {
    cJSON *o = cJSON_Parse(R"({"a":[1,{"b":"c"}],"d":12345678901234567})");
    ASSERT_NE(o, nullptr);
    // The tree now refers to its own member a, which a deep copy has to turn into a second, owned
    // list. Kept as a reference, it would point into the tree deleted below.
    cJSON_AddItemReferenceToObject(o, "r", cJSON_GetObjectItem(o, "a"));
    cJSON *deep = cJSON_Duplicate(o, 1);
    // Without recursion the copy is an object with no members, hence the "{}" below.
    cJSON *shallow = cJSON_Duplicate(o, 0);
    cJSON_Delete(o);
    ASSERT_NE(deep, nullptr);
    ASSERT_NE(shallow, nullptr);
    // 12345678901234567 is odd and above 2^53, so no double holds it. The right last digit shows
    // that the copy kept more than a double of the value.
    EXPECT_EQ(printed(deep), R"({"a":[1,{"b":"c"}],"d":12345678901234567,"r":[1,{"b":"c"}]})");
    EXPECT_FALSE(cJSON_GetObjectItem(deep, "r")->type & CJSON_IS_REFERENCE);
    EXPECT_EQ(cJSON_GetObjectItem(deep, "d")->valueint, 12345678901234567);
    EXPECT_EQ(cJSON_GetObjectItem(deep, "d")->isint, 0);  // not copied
    EXPECT_EQ(printed(shallow), "{}");
    cJSON_Delete(deep);
    cJSON_Delete(shallow);
    EXPECT_EQ(cJSON_Duplicate(nullptr, 1), nullptr);
}

TEST(JsonCreate, Values) {
    // The array makers take a pointer and a count. A null pointer with count 0 gives an empty
    // array, and a non-zero argument such as 7 makes a true.
    const int64_t ints[] = {INT64_MIN, 0, INT64_MAX};
    const float floats[] = {1.5f, -0.25f};
    const long double doubles[] = {1e-9L, 3.0L};
    const char *strings[] = {"a", nullptr, "c"};
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "i", cJSON_CreateIntArray(ints, 3));
    cJSON_AddItemToObject(o, "f", cJSON_CreateFloatArray(floats, 2));
    cJSON_AddItemToObject(o, "d", cJSON_CreateDoubleArray(doubles, 2));
    cJSON_AddItemToObject(o, "s", cJSON_CreateStringArray(strings, 3));  // NULL is left out
    cJSON_AddItemToObject(o, "b", cJSON_CreateBool(7));
    cJSON_AddItemToObject(o, "n", cJSON_CreateNull());
    cJSON_AddItemToObject(o, "e", cJSON_CreateIntArray(nullptr, 0));
    EXPECT_EQ(printed(o), R"({"i":[-9223372036854775808,0,9223372036854775807],"f":[1.500000,-0.250000],)"
                          R"("d":[1.000000e-09,3],"s":["a","c"],"b":true,"n":null,"e":[]})");
    cJSON_Delete(o);
    EXPECT_EQ(cJSON_CreateString(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Allocation hooks

// Tracks every block by the routine that made it; can refuse the n-th allocation.
struct HookLedger {
    // live maps each block still held to the routine that asked for it, while names keeps every
    // routine seen, even after its blocks are gone. failAt is the zero-based number of the
    // allocation to refuse, and a negative value refuses none. foreignFree records the release of
    // a block the ledger did not hand out.
    std::map<void *, std::string> live;
    std::set<std::string> names;
    long allocations = 0;
    long failAt = -1;
    bool foreignFree = false;
};
// The hooks are plain functions with no argument for state, so they reach the running test's
// ledger through this pointer.
HookLedger *gLedger = nullptr;

void *ledgerMalloc(size_t size, const char *function, int line) {
    EXPECT_GT(line, 0);
    // The counter moves only while failAt is set, as the first test short-circuits. It also moves
    // past failAt on the refusal, so one allocation fails and the later ones are served: with
    // failAt 2 the third call gets null and the fourth a block.
    if (gLedger->failAt >= 0 && gLedger->allocations++ == gLedger->failAt) return nullptr;
    void *p = std::malloc(size);
    gLedger->live[p] = function;
    gLedger->names.insert(function);
    return p;
}

void ledgerFree(void *p, const char * /*function*/, int /*line*/) {
    if (p == nullptr) return;
    // A block that is not in live was released twice or came from elsewhere. The flag is kept for
    // TearDown, which reports it after the test body.
    if (gLedger->live.erase(p) == 0) gLedger->foreignFree = true;
    std::free(p);
}

class JsonHooks : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the hooks are installed, because the hooks use the pointer without a check.
        gLedger = &ledger;
        cJSON_Hooks hooks{ledgerMalloc, ledgerFree};
        cJSON_InitHooks(&hooks);
    }
    void TearDown() override {
        // The defaults return before the pointer is cleared. In the other order a call between the
        // two would reach a hook with no ledger.
        cJSON_InitHooks(nullptr);
        gLedger = nullptr;
        EXPECT_FALSE(ledger.foreignFree);
    }
    HookLedger ledger;
};

// Holds every kind of value, an escape that becomes two bytes, an escaped quote, and empty
// containers, so that one parse passes through most allocation paths.
const char kDocument[] =
    R"({"command":"channelOpen","n":[1,-2.5,1e300,true,null],"s":"a\u00e9\"b","o":{"x":{},"y":[]}})";

TEST_F(JsonHooks, EveryBlockGoesBackThroughTheHooks) {
    cJSON *root = cJSON_Parse(kDocument);
    ASSERT_NE(root, nullptr);
    char *text = cJSON_Print(root);
    ASSERT_NE(text, nullptr);
    // A start size of 1 byte makes the buffer grow through the hooks, which adds its intermediate
    // blocks to the account.
    char *buffered = cJSON_PrintBuffered(root, 1, 0);
    ASSERT_NE(buffered, nullptr);
    cJSON *copy = cJSON_Duplicate(root, 1);
    cJSON_AddItemToObject(copy, "k", cJSON_CreateString("v"));
    cJSON_Delete(root);
    cJSON_Delete(copy);
    _cJSON_free(text, __func__, __LINE__);
    _cJSON_free(buffered, __func__, __LINE__);
    EXPECT_TRUE(ledger.live.empty());
    // These are the routine names the library passes to the malloc hook. Renaming one there breaks
    // this check.
    for (const char *name : {"cJSON_New_Item", "parse_string", "cJSON_strdup", "ensure"}) {
        EXPECT_TRUE(ledger.names.count(name)) << name;
    }

    // InitHooks with a NULL entry selects that default only.
    cJSON_Hooks half{ledgerMalloc, nullptr};
    cJSON_InitHooks(&half);
    EXPECT_EQ(_cJSON_free, &cJSON_default_free);
    EXPECT_EQ(_cJSON_malloc, &ledgerMalloc);
}

// An allocator without headers hands out blocks back to back, so a key copied for a new item can
// start exactly where the item ends, where a parsed member keeps its key: it must still be freed.
struct Arena {
    // bytes is aligned so that items can be placed at its start, used is the offset of the next
    // block, and live holds the blocks not yet released.
    alignas(16) unsigned char bytes[4096];
    size_t used = 0;
    std::set<void *> live;
};
Arena *gArena = nullptr;

void *arenaMalloc(size_t size, const char *, int) {
    void *p = gArena->bytes + gArena->used;
    // Rounds the size up to a multiple of 16, so 20 bytes take (20 + 15) & ~15 = 32. The next
    // block stays aligned and there is nothing of the allocator's own between two blocks.
    gArena->used += (size + 15) & ~static_cast<size_t>(15);
    gArena->live.insert(p);
    return p;
}

void arenaFree(void *p, const char *, int) {
    // Only strikes the block from live. The memory is not handed out again, so later blocks still
    // lie one behind the other.
    if (p != nullptr) gArena->live.erase(p);
}

TEST(JsonArena, AKeyRightBehindItsItemIsFreedUnlessParsedThere) {
    Arena arena;
    gArena = &arena;
    cJSON_Hooks hooks{arenaMalloc, arenaFree};
    cJSON_InitHooks(&hooks);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "key", cJSON_CreateNumber(1));  // the number's key lands right behind it
    cJSON *parsed = cJSON_Parse(R"({"a":1,"b":{"c":"d"}})");
    ASSERT_NE(parsed, nullptr);
    // Both trees must go while the arena hooks are installed. The default free would be given
    // pointers into a local array.
    cJSON_Delete(o);
    cJSON_Delete(parsed);
    cJSON_InitHooks(nullptr);
    gArena = nullptr;
    EXPECT_TRUE(arena.live.empty()) << arena.live.size() << " blocks not freed";
}

// A key belongs to the caller while it is constant; once an item is given a copied key, the copy
// is released with it.
TEST_F(JsonHooks, ConstantKeysAreNeverReleasedAndCopiesAlways) {
    static const char kKey[] = "constant";  // not from the hooks: releasing it would be caught
    cJSON *o = cJSON_CreateObject();
    cJSON *item = cJSON_CreateNumber(1);
    cJSON_AddItemToObjectCS(o, kKey, item);
    // Compares pointers, not text: the key is stored as given, without a copy.
    EXPECT_EQ(item->string, kKey);
    EXPECT_TRUE(item->type & CJSON_STRING_IS_CONST);
    // The duplicate gets a key of its own, so the constant flag must not come with it, or that key
    // would not be released.
    cJSON *copy = cJSON_Duplicate(item, 0);
    EXPECT_FALSE(copy->type & CJSON_STRING_IS_CONST);

    cJSON *other = cJSON_CreateObject();
    // The item moves from a constant key to a copied one. The flag has to be dropped on the way,
    // otherwise the ledger would still hold the copy at the end.
    cJSON_AddItemToObject(other, "copied", cJSON_DetachItemFromObject(o, "constant"));
    cJSON_AddItemReferenceToObject(other, "ref", copy);
    cJSON_AddItemToObjectCS(other, kKey, cJSON_CreateNull());
    // The replaced null holds the constant key. Deleting it must leave kKey alone, and a release
    // of it would set foreignFree.
    cJSON_ReplaceItemInObject(other, "constant", cJSON_CreateTrue());
    EXPECT_EQ(printed(other), R"({"copied":1,"ref":1,"constant":true})");
    cJSON_Delete(o);
    cJSON_Delete(other);
    cJSON_Delete(copy);
    EXPECT_TRUE(ledger.live.empty());
}

// A parsed member keeps its key in its own block: giving it another key, constant or copied,
// releases nothing that was not allocated, and the item still goes back whole.
TEST_F(JsonHooks, ParsedKeysGoWithTheirItemWhenRekeyed) {
    static const char kKey[] = "constant";
    // The escaped key takes 7 characters in the text and 3 bytes when decoded, so room and length
    // of the stored key differ.
    cJSON *root = cJSON_Parse(R"({"a":1,"b\u00e9":{"c":"d"},"e":[2]})");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(root, "b\xc3\xa9")->string, "b\xc3\xa9");
    cJSON *other = cJSON_CreateObject();
    // Moves one parsed member to a copied key and the next to a constant one. Neither step may
    // release the old key, which is part of the item's own block.
    cJSON_AddItemToObject(other, "copied", cJSON_DetachItemFromObject(root, "a"));
    cJSON_AddItemToObjectCS(other, kKey, cJSON_DetachItemFromObject(root, "b\xc3\xa9"));
    cJSON_ReplaceItemInObject(root, "e", cJSON_CreateFalse());
    // The duplicated members are ordinary items with separately allocated keys, so both ways of
    // storing a key are released below.
    cJSON *copy = cJSON_Duplicate(root, 1);
    EXPECT_EQ(printed(other), R"({"copied":1,"constant":{"c":"d"}})");
    EXPECT_EQ(printed(copy), R"({"e":false})");
    cJSON_Delete(root);
    cJSON_Delete(other);
    cJSON_Delete(copy);
    EXPECT_TRUE(ledger.live.empty());
}

// Whichever allocation fails, the operation returns NULL and leaves nothing behind.
TEST_F(JsonHooks, OutOfMemoryAtEveryAllocation) {
    cJSON *reference = cJSON_Parse(kDocument);
    ASSERT_NE(reference, nullptr);
    // Made while no allocation is set to fail, to serve as the text every successful print is
    // compared with.
    const std::string expected = printed(reference, true);
    // Forty levels around the document add enough indentation to push the formatted print past its
    // first buffer.
    std::string big = nested(40, "{\"k\":", kDocument, "}");

    struct Op {
        const char *name;
        // The operations capture nothing, so they fit a plain function pointer. Each returns
        // whether it got a result and releases what it received, also when that is null.
        bool (*run)(const cJSON *ref, const std::string &big, const std::string &expected);
    };
    const Op ops[] = {
        {"parse",
         [](const cJSON *, const std::string &, const std::string &) {
             cJSON *r = cJSON_Parse(kDocument);
             cJSON_Delete(r);
             return r != nullptr;
         }},
        {"print",
         [](const cJSON *ref, const std::string &, const std::string &want) {
             char *t = cJSON_Print(ref);
             bool ok = t != nullptr;
             if (ok) {
                 EXPECT_EQ(std::string(t), want);
             }
             _cJSON_free(t, "test", 1);
             return ok;
         }},
        {"print grown past the scratch",
         [](const cJSON *, const std::string &text, const std::string &) {
             cJSON *r = cJSON_Parse(text.c_str());
             // The earliest failures hit this parse and not the print. They count as failed runs,
             // and the loop goes on until the refused allocation falls inside cJSON_Print.
             if (r == nullptr) return false;
             char *t = cJSON_Print(r);
             cJSON_Delete(r);
             _cJSON_free(t, "test", 1);
             return t != nullptr;
         }},
        {"buffered",
         [](const cJSON *ref, const std::string &, const std::string &want) {
             // Starting at 2 bytes makes the buffer grow again and again, and each growth is an
             // allocation that can be refused.
             char *t = cJSON_PrintBuffered(ref, 2, 1);
             bool ok = t != nullptr;
             if (ok) {
                 EXPECT_EQ(std::string(t), want);
             }
             _cJSON_free(t, "test", 1);
             return ok;
         }},
        {"duplicate",
         [](const cJSON *ref, const std::string &, const std::string &) {
             cJSON *d = cJSON_Duplicate(ref, 1);
             cJSON_Delete(d);
             return d != nullptr;
         }},
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        bool succeeded = false;
        // Refuses allocation 0, then 1, and so on, until the operation succeeds. One with 5
        // allocations fails for n = 0 to 4 and succeeds at n = 5, where nothing is refused any
        // more. The bound of 10000 ends the loop for an operation that would not succeed at all.
        for (long n = 0; n < 10000 && !succeeded; n++) {
            size_t before = ledger.live.size();
            ledger.allocations = 0;
            ledger.failAt = n;
            succeeded = op.run(reference, big, expected);
            // Switched off before the checks, so that nothing outside the operation is refused.
            ledger.failAt = -1;
            // reference stays allocated throughout, so the count is compared with the one before
            // the run and not with zero.
            ASSERT_EQ(ledger.live.size(), before) << "after failing allocation " << n;
        }
        EXPECT_TRUE(succeeded);
    }
    cJSON_Delete(reference);
}

// The print buffer's size arithmetic at the ends of size_t.
constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();
constexpr size_t kTopPower = kSizeMax / 2 + 1;  // the largest power of two a size_t holds

TEST(JsonPrintBuffer, PowerOfTwoOrZeroWhenItDoesNotFit) {
    struct Case {
        size_t n;
        size_t want;
    };
    // A power of two is returned as it is, 1024 for 1024, and other values go up to the next one.
    // Above the largest power there is no answer, and 0 tells the caller so.
    const Case cases[] = {
        {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}, {kTopPower - 1, kTopPower}, {kTopPower, kTopPower},
        {kTopPower + 1, 0}, {kSizeMax, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(jsonPow2gt(c.n), c.want);
    }
}

// A total that does not fit in size_t, or whose power of two does not, is refused before anything
// is allocated or written; the buffer is released (stack scratch is never freed).
TEST_F(JsonHooks, GrowthThatCannotFitIsRefusedWithoutWriting) {
    struct Case {
        const char *name;
        size_t offset;
        size_t needed;
        size_t grantedLength;  // 0: refused
    };
    // The scratch has 16 bytes. 3 + 13 = 16 just fits, and 3 + 14 = 17 needs 32. 8 + (kSizeMax -
    // 7) wraps to 0 and would look as if it fitted. 8 + (kSizeMax - 8) is kSizeMax, which does not
    // wrap but has no power of two above it. 8 + (kTopPower - 7) is one more than the largest
    // power.
    const Case cases[] = {
        {"fits in place", 3, 13, 16},
        {"grows to the next power of two", 3, 14, 32},
        {"offset plus needed wraps", 8, kSizeMax - 7, 0},
        {"needed alone is the largest size", 1, kSizeMax, 0},
        {"total fits, its power of two does not", 8, kSizeMax - 8, 0},
        {"total just above the largest power of two", 8, kTopPower - 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one ledger, so the names of the row before must go or the check for
        // "ensure" would see them.
        ledger.names.clear();
        char scratch[16];
        memset(scratch, 'x', sizeof scratch);
        // Starts as a buffer on the stack with its first c.offset bytes taken as already written.
        JsonPrintBuffer p{scratch, sizeof scratch, c.offset, true};
        char *out = jsonEnsure(&p, c.needed);
        if (c.grantedLength == 0) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(p.buffer, nullptr);
        } else {
            ASSERT_NE(out, nullptr);
            // The returned pointer is where the next text goes, behind what is written, and it has
            // to lie in the buffer as it is after any move.
            EXPECT_EQ(out, p.buffer + c.offset);
            EXPECT_EQ(p.length, c.grantedLength);
            // Growth must bring along the bytes written so far. They are all x here, as the
            // scratch was filled with it.
            EXPECT_EQ(std::string(p.buffer, c.offset), std::string(c.offset, 'x'));
            // When the request fitted in place the buffer is still the scratch array, which must
            // not go to the free hook.
            if (!p.onStack) _cJSON_free(p.buffer, __func__, __LINE__);
        }
        // Only growth past the scratch goes to the allocation hook.
        EXPECT_EQ(ledger.names.count("ensure") == 1, c.grantedLength > sizeof scratch);
        EXPECT_EQ(std::string(scratch, sizeof scratch), std::string(sizeof scratch, 'x'));
        EXPECT_TRUE(ledger.live.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Minify

TEST(JsonMinify, Cases) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"{ \"a\" :\t1,\r\n \"b\" : [ 1 , 2 ] }", R"({"a":1,"b":[1,2]})"},
        {"[1, // line comment\n2]", "[1,2]"},
        {"/* block */[1,/**/2]", "[1,2]"},
        {"/*/ still a comment */1", "1"},
        {R"(["a b", "c \" d // e", "\\"])", R"(["a b","c \" d // e","\\"])"},
        {"[1] /* unclosed", "[1]"},
        {"[1] // to the end", "[1]"},
        {"\"unclosed string  ", "\"unclosed string  "},
        {"\"ends in a backslash\\", "\"ends in a backslash\\"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Minify rewrites the text in place, so it works on a copy and not on the literal.
        std::string buf(c.in);
        cJSON_Minify(buf.data());
        // Compares up to the terminator, because buf still has its old size after the text in it
        // became shorter.
        EXPECT_STREQ(buf.c_str(), c.out);
    }
    cJSON_Minify(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Round trips through python's json module

std::filesystem::path peerScript() {
    return std::filesystem::path(TK_TEST_SOURCE_DIR) / "json_peer.py";
}

class JsonPeer : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs an array that can be
        // changed.
        char tmpl[] = "/tmp/json_peer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Checked here so that a missing script is reported by its path and not as an odd exit
        // status later.
        ASSERT_TRUE(std::filesystem::exists(peerScript())) << peerScript();
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed removal cannot disturb the
        // result of the test.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Runs the peer with the given arguments; its diagnostics go to our standard error.
    int peer(const std::string &args) {
        std::string cmd = "/usr/bin/python3 '" + peerScript().string() + "' " + args;
        int rc = std::system(cmd.c_str());
        // Anything but a normal exit, such as death by a signal, becomes -1, so it cannot pass for
        // the 0 that the tests expect.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    std::string file(const char *name) const { return (dir / name).string(); }

    // Byte 0x1E separates documents in a file. Printed JSON writes control bytes as escapes, so it
    // cannot occur inside a document.
    static constexpr char kSep = '\x1e';
    static std::vector<std::string> readDocs(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> docs;
        // An empty file holds no documents. Without this the loop would return a single empty one.
        if (data.empty()) return docs;
        size_t start = 0;
        for (;;) {
            size_t at = data.find(kSep, start);
            // Takes the text up to the next separator or the end of the data. A separator at the
            // very end would yield an empty last document, which is why writeDocs puts one between
            // documents and none behind the last.
            docs.push_back(data.substr(start, at == std::string::npos ? std::string::npos : at - start));
            if (at == std::string::npos) return docs;
            start = at + 1;
        }
    }
    static void writeDocs(const std::string &path, const std::vector<std::string> &docs) {
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < docs.size(); i++) {
            if (i != 0) out << kSep;
            out << docs[i];
        }
    }
    // Every print flavour takes its turn.
    static std::string printInTurn(const cJSON *root, size_t turn) {
        char *text = nullptr;
        // Goes by the document number, so neighbouring documents differ in layout and in how the
        // buffer starts.
        switch (turn % 4) {
        case 0: text = cJSON_PrintUnformatted(root); break;
        case 1: text = cJSON_Print(root); break;
        case 2: text = cJSON_PrintBuffered(root, 16, 0); break;
        default: text = cJSON_PrintBuffered(root, 256, 1); break;
        }
        if (text == nullptr) return "<print failed>";
        std::string s(text);
        _cJSON_free(text, __func__, __LINE__);
        return s;
    }

    std::filesystem::path dir;
};

constexpr int kPeerDocuments = 10000;

// Python prints, we parse and print, python reads ours and compares with what it printed.
TEST_F(JsonPeer, PythonDocumentsRoundTrip) {
    ASSERT_EQ(peer("generate " + std::to_string(kPeerDocuments) + " 20240501 '" + file("py.txt") + "'"), 0);
    std::vector<std::string> docs = readDocs(file("py.txt"));
    ASSERT_EQ(docs.size(), static_cast<size_t>(kPeerDocuments));
    std::vector<std::string> ours;
    int failures = 0;
    for (size_t i = 0; i < docs.size(); i++) {
        cJSON *root = cJSON_ParseWithOpts(docs[i].c_str(), nullptr, 1);
        if (root == nullptr) {
            // Counts every failure but describes only the first five, which keeps the log readable
            // when something basic breaks.
            if (++failures <= 5) ADD_FAILURE() << "document " << i << " not parsed: " << docs[i];
            // Holds the place of the document that failed, so that the later ones keep the same
            // position in both files.
            ours.push_back("null");
            continue;
        }
        ours.push_back(printInTurn(root, i));
        cJSON_Delete(root);
    }
    EXPECT_EQ(failures, 0);
    writeDocs(file("ours.txt"), ours);
    EXPECT_EQ(peer("check '" + file("py.txt") + "' '" + file("ours.txt") + "'"), 0);
}

// Python's decimal module judges the same number texts: an integer, which one, or none.
TEST_F(JsonPeer, IntegerJudgedAsPythonJudgesIt) {
    // A fixed seed gives the same texts on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937_64 rng(20250117);
    // Draws from 0 to n - 1. n must be at least 1, since 0 would wrap to the whole range.
    auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    // Digit runs that end in zeros, or are zeros, are what integral fractions are made of.
    auto digits = [&](size_t count) {
        std::string s;
        // Picks how many digits at the end are 0, all of them in at least a third of the draws.
        // With count 5 and zeros 2, positions 3 and 4 are 0 and the first three are random.
        const uint64_t zeros = below(3) == 0 ? count : below(count + 1);
        for (size_t i = 0; i < count; i++) s += static_cast<char>('0' + (i + zeros >= count ? 0 : below(10)));
        return s;
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; i++) {
        std::string t = below(2) != 0 ? "-" : "";
        // Up to 22 digits, three more than the largest int64_t has, so the run yields numbers that
        // fit and numbers that lie beyond.
        std::string whole = digits(1 + below(22));
        t += whole[0] == '0' ? "0" : whole;  // a leading zero ends the integer part
        if (below(3) != 0) t += "." + digits(1 + below(22));
        if (below(3) != 0) {
            t += below(2) != 0 ? "e" : "E";
            // The exponent runs from 0 to 44 with no sign, a plus or a minus. That is enough to
            // move the point past all the digits on either side, of which there are at most 22.
            t += std::string(below(3) == 0 ? "" : below(2) != 0 ? "+" : "-") + std::to_string(below(45));
        }
        texts.push_back(t);
    }
    {
        // The block around the stream closes it, so the whole file is written before the script
        // opens it.
        std::ofstream out(file("numbers.txt"));
        for (const std::string &t : texts) out << t << "\n";
    }
    ASSERT_EQ(peer("whole '" + file("numbers.txt") + "' '" + file("python.txt") + "'"), 0);
    std::ifstream in(file("python.txt"));
    int failures = 0;
    for (const std::string &t : texts) {
        std::string expected;
        // The script answers with one line per text in the same order. A missing line ends the
        // test, as the rest could not be matched up.
        ASSERT_TRUE(std::getline(in, expected)) << t;
        cJSON *n = cJSON_Parse(t.c_str());
        ASSERT_NE(n, nullptr) << t;
        // Puts our verdict in the words the script uses: none, beyond, or the integer itself.
        std::string ours = n->whole == CJSON_WHOLE_NONE     ? "none"
                           : n->whole == CJSON_WHOLE_BEYOND ? "beyond"
                                                            : std::to_string(n->valuewhole);
        cJSON_Delete(n);
        if (ours != expected && ++failures <= 10) ADD_FAILURE() << t << ": " << ours << ", python " << expected;
    }
    EXPECT_EQ(failures, 0);
}

// Random trees of our own: strings of any code point but NUL, numbers of every printing rule.
class TreeMaker {
public:
    explicit TreeMaker(uint64_t seed) : rng_(seed) {}

    // The root is an object at depth 1. The caller owns the tree.
    cJSON *document() {
        cJSON *o = cJSON_CreateObject();
        fillObject(o, 1);
        return o;
    }

private:
    uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

    // Writes the code point as UTF-8 bytes, six bits in each byte after the first: 0x20AC becomes
    // E2 82 AC. It does not reject surrogates, so the caller has to keep them out.
    static void putUtf8(std::string &s, uint32_t c) {
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    std::string text() {
        static const size_t kLengths[] = {0, 1, 4, 12, 40};
        size_t n = kLengths[below(5)];
        std::string s;
        for (size_t i = 0; i < n; i++) {
            // Half the characters are printable ASCII. The other half is spread over control
            // bytes, characters that have an escape of their own or sit at the edge, and code
            // points of two, three and four bytes.
            uint64_t kind = below(10);
            uint32_t c;
            if (kind < 5) {
                c = static_cast<uint32_t>(0x20 + below(0x5F));
            } else if (kind < 6) {
                c = static_cast<uint32_t>(1 + below(0x1F));
            } else if (kind < 7) {
                c = static_cast<uint32_t>("\"\\/\x7f"[below(4)]);
            } else if (kind < 8) {
                c = static_cast<uint32_t>(0x80 + below(0x780));
            } else if (kind < 9) {
                // Draws again when the code point falls between 0xD800 and 0xDFFF, since
                // surrogates have no valid UTF-8 form.
                do c = static_cast<uint32_t>(0x800 + below(0xF800));
                while (c >= 0xD800 && c <= 0xDFFF);
            } else {
                c = static_cast<uint32_t>(0x10000 + below(0x100000));
            }
            putUtf8(s, c);
        }
        return s;
    }

    cJSON *number() {
        uint64_t kind = below(20);
        // Takes all 64 random bits, so most of these integers are too large for a double and test
        // the exact path.
        if (kind < 4) return cJSON_CreateInt64Number(static_cast<int64_t>(rng_()));
        if (kind < 7) return cJSON_CreateInt64Number(static_cast<int64_t>(below(2001)) - 1000);
        double sign = below(2) ? 1.0 : -1.0;
        // Kinds 7 to 19 reach here. They aim at the printing rules in turn: six decimals, exponent
        // form below 1e-6 and above 1e9, integral values of up to 59 digits, and now and then a
        // NaN or infinity, which prints as null.
        switch (kind) {
        case 7: return cJSON_CreateNumber(uniform(-1e9, 1e9));
        case 8: return cJSON_CreateNumber(uniform(-1e3, 1e3));
        case 9: return cJSON_CreateNumber(sign * uniform(0, 1e-6));
        case 10: return cJSON_CreateNumber(sign * std::pow(10.0, uniform(-280, 280)));
        case 11: return cJSON_CreateNumber(static_cast<long double>(uniform(-1e18, 1e18)) / 3.0L);
        case 12: return cJSON_CreateNumber(std::floor(uniform(-1e15, 1e15)));
        case 13: return cJSON_CreateNumber(sign * std::floor(std::pow(10.0, uniform(18, 59))));
        case 14: return cJSON_CreateNumber(sign * uniform(1e9, 1e12));
        case 15:
            if (below(10) == 0) {
                static const long double kOdd[] = {NAN, INFINITY, -INFINITY};
                return cJSON_CreateNumber(kOdd[below(3)]);
            }
            return cJSON_CreateNumber(0);
        default: return cJSON_CreateNumber(uniform(-1, 1));
        }
    }

    cJSON *value(int depth) {
        uint64_t kind = below(20);
        // Containers are made only below depth 5. At that depth the kinds 0 to 6 fall through to
        // the string case, which ends the recursion.
        if (depth < 5 && kind < 4) {
            cJSON *o = cJSON_CreateObject();
            fillObject(o, depth + 1);
            return o;
        }
        if (depth < 5 && kind < 7) {
            cJSON *a = cJSON_CreateArray();
            for (uint64_t n = below(6); n > 0; n--) cJSON_AddItemToArray(a, value(depth + 1));
            return a;
        }
        if (kind < 11) return cJSON_CreateString(text().c_str());
        if (kind < 18) return number();
        static cJSON *(*const kLiterals[])() = {cJSON_CreateNull, cJSON_CreateTrue, cJSON_CreateFalse};
        return kLiterals[below(3)]();
    }

    void fillObject(cJSON *o, int depth) {
        std::set<std::string> keys;  // python objects hold each key once
        for (uint64_t n = below(7); n > 0; n--) {
            std::string key = text();
            // A repeated key is skipped, as Python would keep one of the two and the member counts
            // would differ. An object can therefore have fewer members than were drawn.
            if (!keys.insert(key).second) continue;
            cJSON_AddItemToObject(o, key.c_str(), value(depth));
        }
    }

    std::mt19937_64 rng_;
};

// Tolerance of one number through our print: "%Lf" between 1e-6 and 1e9 keeps 6 decimals,
// "%Le" outside keeps 7 significant digits, integral values keep all digits, and a value within
// 2^-52 of its integer part prints as that integer (below 2^-52: as 0). Python's reading and our
// double-precision scaling add the last bits.
bool numberSurvives(const cJSON *expected, const cJSON *actual) {
    // Numbers made from an integer have no tolerance: they must come back as integers with the
    // same 64 bits.
    if (expected->isint) return actual->isint == 1 && actual->valueint == expected->valueint;
    long double e = expected->valuedouble;
    long double m = std::fabs(e);
    // Seven significant digits are off by at most half a unit in the last, which is 5e-7 of the
    // value or less. Six decimals are off by at most 5e-7 whatever the value, and the small added
    // share covers the double's own rounding.
    long double tol = (m < 1.0e-6 || m > 1.0e9) ? m * 5.000001e-7L : 5e-7L + m * 1e-15L;
    // The floor lies just above 2^-52, about 2.22e-16, because smaller values print as 0. For
    // 1e-20 the tolerance would be 5e-27, yet the error is the whole 1e-20.
    return std::fabs(actual->valuedouble - e) <= std::max(tol, 2.3e-16L);
}

// Returns the first difference with the path to it, such as "$[2][0]: key differs", or an empty
// string when the trees agree. Members are compared by position, so their order has to survive the
// trip too.
std::string difference(const cJSON *e, const cJSON *a, const std::string &path) {
    int kind = e->type & CJSON_KIND_MASK;
    if (kind == CJSON_NUMBER && !std::isfinite(e->valuedouble)) kind = CJSON_NULL;  // printed as null
    if ((a->type & CJSON_KIND_MASK) != kind) return path + ": kind differs";
    switch (kind) {
    case CJSON_NUMBER:
        if (!numberSurvives(e, a)) {
            char buf[160];
            std::snprintf(buf, sizeof buf, ": %.21Lg (%lld) != %.21Lg (%lld)", e->valuedouble,
                          static_cast<long long>(e->valueint), a->valuedouble, static_cast<long long>(a->valueint));
            return path + buf;
        }
        return "";
    case CJSON_STRING:
        return std::strcmp(e->valuestring, a->valuestring) == 0 ? "" : path + ": string differs";
    case CJSON_ARRAY:
    case CJSON_OBJECT: {
        const cJSON *ec = e->child;
        const cJSON *ac = a->child;
        for (int i = 0; ec != nullptr && ac != nullptr; i++, ec = ec->next, ac = ac->next) {
            std::string at = path + "[" + std::to_string(i) + "]";
            if (kind == CJSON_OBJECT && std::strcmp(ec->string, ac->string) != 0) return at + ": key differs";
            std::string d = difference(ec, ac, at);
            if (!d.empty()) return d;
        }
        // The loop stops at the end of the shorter list. Both must have ended, or one side has
        // members left over.
        return ec == nullptr && ac == nullptr ? "" : path + ": member count differs";
    }
    default: return "";
    }
}

// We print, python reads and prints again (escaping everything but ASCII in turn), we compare.
TEST_F(JsonPeer, EngineDocumentsRoundTrip) {
    TreeMaker maker(20240502);
    std::vector<cJSON *> trees;
    std::vector<std::string> ours;
    for (size_t i = 0; i < kPeerDocuments; i++) {
        // The trees are kept until the script has answered, since they and not our printed text
        // are what its output is compared with.
        trees.push_back(maker.document());
        ours.push_back(printInTurn(trees.back(), i));
    }
    writeDocs(file("ours.txt"), ours);
    ASSERT_EQ(peer("echo '" + file("ours.txt") + "' '" + file("py.txt") + "'"), 0);
    std::vector<std::string> back = readDocs(file("py.txt"));
    ASSERT_EQ(back.size(), trees.size());
    int failures = 0;
    for (size_t i = 0; i < trees.size(); i++) {
        cJSON *root = cJSON_ParseWithOpts(back[i].c_str(), nullptr, 1);
        // difference reads through both items, so a text that did not parse is reported without
        // calling it.
        std::string d = root == nullptr ? "not parsed" : difference(trees[i], root, "$");
        if (!d.empty() && ++failures <= 5) {
            ADD_FAILURE() << "document " << i << ": " << d << "\n  ours   " << ours[i] << "\n  python " << back[i];
        }
        cJSON_Delete(root);
        cJSON_Delete(trees[i]);
    }
    EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------------------------
// Threads: fax document jobs parse and print on the worker pool while the loop thread does too.

TEST(JsonConcurrent, ParseAndPrintOnThreads) {
    std::vector<std::thread> threads;
    // One slot for each thread, so the counts need no lock. They are read after all threads have
    // been joined.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 2000; i++) {
                // Odd rounds parse a good document and even rounds a broken one, so errors are
                // recorded on some threads while others are in the middle of a parse.
                cJSON *root = cJSON_Parse(i % 2 ? kDocument : "[1,");  // failures write the error position
                if (root == nullptr) continue;
                char *text = cJSON_PrintUnformatted(root);
                // A failed print counts as a mismatch and is tested first, because strstr must not
                // be given null.
                if (text == nullptr || std::strstr(text, "channelOpen") == nullptr) mismatches[t]++;
                _cJSON_free(text, "thread", __LINE__);
                cJSON_Delete(root);
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
