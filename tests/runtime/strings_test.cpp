#include "runtime/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tarvik {
namespace {

TEST(Strings, CopyAndAppend) {
    struct Case {
        const char *name;
        bool append;
        const char *initial;  // text already in the buffer for append
        const char *src;
        ssize_t dstSize, srcLimit;
        const char *want;
        ssize_t result;
    };
    const Case cases[] = {
        {"cut copy", false, "", "abcdef", 4, 0, "abc", -6},
        {"fits", false, "", "abc", 4, 0, "abc", 3},
        {"one short", false, "", "abc", 3, 0, "ab", -3},
        {"source limit", false, "", "abc", 10, 2, "ab", 2},
        {"empty source", false, "", "", 1, 0, "", 0},
        {"append fits", true, "ab", "cdef", 8, 0, "abcdef", 4},
        {"append cut", true, "ab", "cdefgh", 8, 0, "abcdefg", -6},
        {"append limit", true, "ab", "cdefgh", 8, 3, "abcde", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[16];
        memset(buf, 'X', sizeof buf);
        strcpy(buf, c.initial);
        ssize_t r = c.append ? strncat4(buf, c.dstSize, c.src, c.srcLimit) : strncpy4(buf, c.dstSize, c.src, c.srcLimit);
        EXPECT_EQ(r, c.result);
        EXPECT_STREQ(buf, c.want);
    }
    // An unterminated destination is terminated in its last byte.
    char raw[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(strncat4(raw, 4, "xy", 0), -(2 + 4 - 1));
    EXPECT_EQ(std::string(raw), "abc");
    EXPECT_EQ(strncat4(raw, 0, "xyz", 0), -3);
    EXPECT_EQ(strlenmax("abcdef", 3), 3);
    EXPECT_EQ(strlenmax("abcdef", 0), 6);
}

TEST(Strings, TokenizeTranslateCase) {
    char text[] = ",a,,b,";
    char *cursor = nullptr;
    EXPECT_STREQ(STRTOK(text, ",", &cursor), "a");
    EXPECT_STREQ(STRTOK(nullptr, ",", &cursor), "b");
    char *before = cursor;
    EXPECT_EQ(STRTOK(nullptr, ",", &cursor), nullptr);
    EXPECT_EQ(cursor, before);

    char last[] = "x y";
    EXPECT_STREQ(STRTOK(last, " ", &cursor), "x");
    EXPECT_STREQ(STRTOK(nullptr, " ", &cursor), "y");
    EXPECT_EQ(*cursor, '\0');

    char hello[] = "hello";
    EXPECT_STREQ(STRTR(hello, "lo", "01"), "he001");
    EXPECT_EQ(STRTR(hello, "lo", "0"), nullptr);
    EXPECT_EQ(STRTR(hello, nullptr, "0"), nullptr);

    char mixed[] = "MiXeD 1";
    STRTOUPPER(mixed, sizeof mixed);
    EXPECT_STREQ(mixed, "MIXED 1");
    STRTOLOWER(mixed, sizeof mixed);
    EXPECT_STREQ(mixed, "mixed 1");
}

TEST(Strings, Hex) {
    const unsigned char data[] = {0x00, 0xAB, 0xFF};
    char out[8];
    EXPECT_EQ(hexenc(out, 7, data, 3), 3);
    EXPECT_STREQ(out, "00abff");
    EXPECT_EQ(hexenc(out, 6, data, 3), -1);
    memset(out, 'X', sizeof out);
    EXPECT_EQ(hexenc(out, sizeof out, data, 0), 0);
    EXPECT_STREQ(out, "");  // still terminated

    struct Case {
        const char *hex;
        size_t outSize;
        int result;
    };
    const Case cases[] = {
        {"00ABff", 3, 3}, {"00ABff", 2, -1}, {"", 4, 0}, {"abc", 4, -1}, {"0g", 4, -1}, {"  ", 4, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        unsigned char bytes[8] = {0x11, 0x11, 0x11, 0x11};
        EXPECT_EQ(hexdec(bytes, c.hex, c.outSize), c.result);
        if (c.result == 3) {
            EXPECT_EQ(memcmp(bytes, data, 3), 0);
        }
        if (c.result < 0) {
            EXPECT_EQ(bytes[0], 0x11);  // nothing half-written
        }
    }
}

TEST(Strings, HexDump) {
    unsigned char data[17];
    for (int i = 0; i < 17; i++) data[i] = static_cast<unsigned char>('A' + i);
    data[3] = 0x01;
    char buf[512];
    int n = sPrintHexDump(buf, sizeof buf, data, 17, "> ");
    const std::string want =
        "> 0000: 41 42 43 01 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 | ABC.EFGHIJKLMNOP |\n"
        "> 0010: 51" + std::string(45, ' ') + " | Q" + std::string(15, ' ') + " |\n";
    EXPECT_EQ(std::string(buf), want);
    EXPECT_EQ(n, static_cast<int>(want.size()));

    // A small buffer is never overrun and stays terminated; the result is the full length.
    char small[20];
    memset(small, 'Z', sizeof small);
    EXPECT_EQ(sPrintHexDump(small, 10, data, 17, "> "), n);
    EXPECT_EQ(strlen(small), 9u);
    EXPECT_EQ(small[10], 'Z');

    // The stream form writes the same text.
    char *mem = nullptr;
    size_t memLen = 0;
    FILE *f = open_memstream(&mem, &memLen);
    PrintHexDump(f, data, 17, "> ");
    fclose(f);
    EXPECT_EQ(std::string(mem, memLen), want);
    free(mem);
}

}  // namespace
}  // namespace tarvik
