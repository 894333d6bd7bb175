/*
 * Provides bounded string copying, in-place text changes, and conversion between bytes and
 * hexadecimal text. The copy functions share one result convention: a negative length means the
 * text did not fit. Both hex dumps run the same formatter, hexDump, which writes through a
 * DumpSink either to a stream or into a buffer while counting the full length.
 */
#include "runtime/strings.h"

#include <cctype>
#include <cstring>

namespace tarvik {

// A limit of 0 or less means no limit, and text must then be terminated. With a positive limit no
// byte beyond it is read.
ssize_t strlenmax(const char *text, ssize_t limit) {
    if (text == nullptr) return 0;
    if (limit <= 0) return static_cast<ssize_t>(strlen(text));
    return static_cast<ssize_t>(strnlen(text, static_cast<size_t>(limit)));
}

// Returns the source length, negated when the text was cut. "hello" into 6 bytes returns 5; into 5
// bytes it stores "hell" and returns -5. The destination is terminated whenever it has at least
// one byte.
ssize_t strncpy4(char *dst, ssize_t dstSize, const char *src, ssize_t srcLimit) {
    if (dst == nullptr || dstSize < 1) return -strlenmax(src, srcLimit);
    ssize_t n = strlenmax(src, srcLimit);
    if (n < dstSize) {
        memcpy(dst, src, static_cast<size_t>(n));
        dst[n] = '\0';
        return n;
    }
    memcpy(dst, src, static_cast<size_t>(dstSize - 1));
    dst[dstSize - 1] = '\0';
    return -n;
}

// The result counts only the appended source. With "ab" in 5 bytes, adding "cde" has room for 2
// characters, leaves "abcd" and returns -3.
ssize_t strncat4(char *dst, ssize_t dstSize, const char *src, ssize_t srcLimit) {
    if (dst == nullptr || dstSize <= 0) return -strlenmax(src, srcLimit);
    ssize_t p = strlenmax(dst, dstSize);
    // No terminator lies within the buffer, so its last byte is given up for one and nothing is
    // appended.
    if (p == dstSize) {
        dst[dstSize - 1] = '\0';
        return -(strlenmax(src, srcLimit) + dstSize - 1);
    }
    return strncpy4(dst + p, dstSize - p, src, srcLimit);
}

// Each character is replaced at most once, so from "ab" to "ba" swaps the two letters. If a
// character occurs twice in from, its first position counts.
char *STRTR(char *text, const char *from, const char *to) {
    if (text == nullptr || from == nullptr || to == nullptr || strlen(from) != strlen(to)) return nullptr;
    for (char *c = text; *c != '\0'; c++) {
        const char *hit = strchr(from, *c);
        if (hit != nullptr) *c = to[hit - from];
    }
    return text;
}

// Keeps its place in the caller's cursor, so several texts can be split at once. Runs of
// delimiters yield no empty tokens: ",,a,b" gives "a", then "b", then NULL. The text itself is
// changed.
char *STRTOK(char *text, const char *delimiters, char **cursor) {
    if (cursor == nullptr || delimiters == nullptr) return nullptr;
    char *s = text != nullptr ? text : *cursor;
    if (s == nullptr) return nullptr;
    s += strspn(s, delimiters);
    if (*s == '\0') return nullptr;
    char *end = s + strcspn(s, delimiters);
    // At the end of the text the cursor stays on the terminator instead of passing it, so the next
    // call returns NULL.
    if (*end != '\0') {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = end;
    }
    return s;
}

void STRTOUPPER(char *text, int /*size*/) {
    if (text == nullptr) return;
    // The cast is needed because toupper is undefined for negative values other than EOF, which
    // plain char can hold for bytes above 127.
    for (; *text != '\0'; text++) *text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

void STRTOLOWER(char *text, int /*size*/) {
    if (text == nullptr) return;
    for (; *text != '\0'; text++) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends to a bounded text, always terminated; returns what it would have written.
struct DumpSink {
    char *buf;
    int size;
    int used;   // bytes in buf, without the terminator
    int total;  // what the whole dump needs
    FILE *stream;

    void put(const char *text, int len) {
        // Counted before anything is dropped, so total is the full length even when the buffer is
        // too small or missing.
        total += len;
        if (stream != nullptr) {
            fwrite(text, 1, static_cast<size_t>(len), stream);
            return;
        }
        if (buf == nullptr || size <= 0) return;
        // One byte is reserved for the terminator. When the buffer is full, room is 0 and later
        // pieces are only counted.
        int room = size - 1 - used;
        int n = len < room ? len : room;
        if (n > 0) {
            memcpy(buf + used, text, static_cast<size_t>(n));
            used += n;
        }
        buf[used] = '\0';
    }
    void put(const char *text) { put(text, static_cast<int>(strlen(text))); }
};

// Always emits 22 characters: 3 before, 16 cells, 3 after. Cells past count become spaces to keep
// the right edge aligned, and bytes outside 32 to 126 become dots.
void textColumn(DumpSink &out, const unsigned char *row, int count) {
    char col[16 + 6 + 1];
    memcpy(col, " | ", 3);
    for (int i = 0; i < 16; i++)
        col[3 + i] = i < count ? ((row[i] >= 32 && row[i] <= 126) ? static_cast<char>(row[i]) : '.') : ' ';
    memcpy(col + 19, " |\n", 4);
    out.put(col, 22);
}

// A row is the prefix, the offset, 16 cells of 3 characters and the text column. The prefix is
// written before the size check, so empty data yields the prefix alone.
void hexDump(DumpSink &out, const void *data, int size, const char *prefix) {
    if (prefix == nullptr) prefix = "";
    out.put(prefix);
    if (data == nullptr || size <= 0) return;
    const auto *p = static_cast<const unsigned char *>(data);
    char piece[16];
    for (int i = 0; i < size; i++) {
        // A row's text column is written only when the next row begins, so the last row is always
        // finished after the loop.
        if (i != 0 && i % 16 == 0) {
            textColumn(out, p + i - 16, 16);
            out.put(prefix);
        }
        if (i % 16 == 0) out.put(piece, snprintf(piece, sizeof piece, "%04x:", i));
        piece[0] = ' ';
        piece[1] = kHexDigits[p[i] >> 4];
        piece[2] = kHexDigits[p[i] & 15];
        out.put(piece, 3);
    }
    int rest = size % 16;
    if (rest == 0) {
        textColumn(out, p + size - 16, 16);
    } else {
        // Pads the missing cells: 20 bytes leave a last row of 4, so 12 * 3 = 36 spaces come
        // before its text column.
        for (int i = 0; i < (16 - rest) * 3; i++) out.put(" ", 1);
        textColumn(out, p + size - rest, rest);
    }
}

}  // namespace

// Needs 2 * length + 1 bytes and returns the number of bytes encoded, not characters: AB 01 gives
// "ab01", takes 5 bytes and returns 2.
int hexenc(char *out, size_t outSize, const void *data, size_t length) {
    if (out == nullptr) return -1;
    if (length == 0) {
        // Still a valid, empty text for callers that print the result.
        if (outSize > 0) out[0] = '\0';
        return 0;
    }
    if (data == nullptr || outSize <= 2 * length) return -1;
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < length; i++) {
        out[2 * i] = kHexDigits[p[i] >> 4];
        out[2 * i + 1] = kHexDigits[p[i] & 15];
    }
    out[2 * length] = '\0';
    return static_cast<int>(length);
}

int hexdec(void *out, const char *hex, size_t outSize) {
    if (out == nullptr || hex == nullptr) return -1;
    size_t len = strlen(hex);
    // Odd lengths and non-hex characters would otherwise store made-up bytes.
    if (len > 2 * outSize || len % 2 != 0) return -1;
    // Every digit is checked before the first byte is stored, so a failing call leaves out
    // unchanged.
    for (size_t i = 0; i < len; i++)
        if (hexValue(hex[i]) < 0) return -1;
    auto *p = static_cast<unsigned char *>(out);
    for (size_t i = 0; i < len; i += 2)
        p[i / 2] = static_cast<unsigned char>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1]));
    return static_cast<int>(len / 2);
}

void PrintHexDump(FILE *stream, const void *data, int size, const char *prefix) {
    if (stream == nullptr) return;
    DumpSink out{nullptr, 0, 0, 0, stream};
    hexDump(out, data, size, prefix);
}

// Returns the full length without the terminator, so a result of bufSize or more means the dump
// was cut. A NULL buffer just measures: 16 bytes without a prefix give 5 + 48 + 22 = 75, so 76
// bytes are enough.
int sPrintHexDump(char *buf, int bufSize, const void *data, int size, const char *prefix) {
    DumpSink out{buf, bufSize, 0, 0, nullptr};
    if (buf != nullptr && bufSize > 0) buf[0] = '\0';
    hexDump(out, data, size, prefix);
    return out.total;
}

}  // namespace tarvik
