#pragma once
// Bounded string copy and append, a re-entrant tokenizer, hex encoding and hex dumps.
// Nothing here allocates, holds state or locks.

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

namespace tarvik {

// Length of text, at most limit; limit <= 0 means no limit.
ssize_t strlenmax(const char *text, ssize_t limit);
// Copies at most srcLimit characters (<= 0: all) of src and always terminates dst.
// Returns the copied length, or its negation when the text had to be cut.
ssize_t strncpy4(char *dst, ssize_t dstSize, const char *src, ssize_t srcLimit);
// Appends src behind the text in dst; returns the appended length, negative when cut.
ssize_t strncat4(char *dst, ssize_t dstSize, const char *src, ssize_t srcLimit);
// Replaces, in place, every character of `from` by the one at the same place in `to`.
// NULL when a set is NULL or the sets differ in length.
char *STRTR(char *text, const char *from, const char *to);
// Re-entrant tokenizer; a NULL text goes on at *cursor.
char *STRTOK(char *text, const char *delimiters, char **cursor);
void STRTOUPPER(char *text, int size);
void STRTOLOWER(char *text, int size);

// A-Z to a-z, every other byte as it is: names and keys compare the same whatever locale the
// process runs in (the C library's tolower and strncasecmp follow the locale).
inline int lowerAscii(unsigned char c) { return static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c; }

// Two lower-case digits per byte and a terminator. Returns length, or -1 when out is too small
// (outSize must exceed 2 * length).
int hexenc(char *out, size_t outSize, const void *data, size_t length);
// Decodes hex pairs into out. Returns the byte count, or -1 for a text longer than
// 2 * outSize, of odd length, or holding a character that is not a hex digit.
int hexdec(void *out, const char *hex, size_t outSize);
void PrintHexDump(FILE *stream, const void *data, int size, const char *prefix);
int sPrintHexDump(char *buf, int bufSize, const void *data, int size, const char *prefix);

}  // namespace tarvik
