#pragma once
// The script module blwl and its number-list files. A number-list file is a character
// trie of fixed 9-byte records searched on disk, one record read per step:
//
//   offset 0  1 byte   character ('0'..'9', '#', '+')
//   offset 1  4 bytes  child: big-endian offset of the first record of the level below,
//                      BLWL_END (a listed number ends here) or BLWL_NONE
//   offset 5  4 bytes  sibling: big-endian offset of the next record of this level,
//                      or BLWL_NONE
//
// The root record is at offset 0; records of a level are in the order they were added.
// The list tool (blwlmain) builds and prints such files; nothing in the daemon calls it.

#include <lua.hpp>

#include <cstdint>
#include <cstdio>

namespace dorvel {

constexpr long    BLWL_RECORD_SIZE = 9;
constexpr int32_t BLWL_END = -2;          // child: a listed number ends with this record
constexpr int32_t BLWL_NONE = -1;         // child or sibling: nothing there
constexpr int     BLWL_LINE_MAX = 127;    // characters of one input line of the list tool
constexpr int     BLWL_PREFIX_MAX = 256;  // bytes of the number buffer of the dumps

// Results of a search.
constexpr int BLWL_FOUND = 1;             // "found"
constexpr int BLWL_NOT_FOUND = 0;         // "not found"
constexpr int BLWL_FOUND_SHORT = -1;      // "found but short": a proper beginning of listed numbers
constexpr int BLWL_FILE_NOT_FOUND = -2;   // "file not found": empty number or unreadable file

// Problems startCreate reports.
constexpr int BLWL_APPEND_FAILED = -1;    // a record could not be written
constexpr int BLWL_CHAIN_CONFLICT = -3;   // a chain met a record that already had a level below

struct NumberListRecord {
    char    character;
    int32_t child;
    int32_t sibling;
};

// readItem reads the record at offset. Returns 0, or -1 when no whole record is there.
int readItem(FILE *file, long offset, NumberListRecord *record);

// updateItem rewrites the record at offset. Returns 0 or -1.
int updateItem(FILE *file, long offset, const NumberListRecord *record);

// addItem appends a record. Returns its offset, or -1.
long addItem(FILE *file, const NumberListRecord *record);

// findCharDown searches the level that starts at offset for c. Returns the record's
// offset, or -1 when the level does not hold it; *last receives the offset of the
// level's last record read (-1 when none could be read).
long findCharDown(FILE *file, long offset, char c, long *last);

// find searches number from the record at offset: BLWL_FOUND, BLWL_FOUND_SHORT or
// BLWL_NOT_FOUND. A file that cannot hold a whole record at an offset, or whose offsets
// loop, gives BLWL_NOT_FOUND.
int find(FILE *file, long offset, const char *number);

// startFind opens path and searches number from the root: a search result, or
// BLWL_FILE_NOT_FOUND for an empty number or an unreadable file.
int startFind(const char *path, const char *number);

// startCreate builds the list file outfile from the text file infile (one number a
// line; ';' starts a comment line; only '0'..'9', '#' and '+' count). Returns 0 when
// infile cannot be opened or every line went in, else the last problem met
// (BLWL_APPEND_FAILED, BLWL_CHAIN_CONFLICT).
int startCreate(const char *infile, const char *outfile);

// startDump prints the trie of path on standard output, one record a line: its
// character, '*' when a number ends there, indented by a tab per level. startDumpNumbers
// prints every listed number on its own line. Both return 0, or BLWL_FILE_NOT_FOUND.
int startDump(const char *path);
int startDumpNumbers(const char *path);

// printHelp prints the list tool's usage on standard output.
void printHelp(const char *program);

// blwlmain is the list tool: "c IN OUT" creates, "d FILE" dumps the trie, "t FILE"
// dumps the numbers, "f FILE NUMBER" prints "rc=N" and returns the search result.
// Too few arguments or an unknown command print the usage and end the process (-1).
int blwlmain(int argc, char **argv);

// isInNumberList(listFile, number) for scripts: two texts, a code ("1", "0", "-1",
// "-2") and its meaning; no value when an argument is neither text nor number.
int luaC_isInNumberList(lua_State *L) noexcept;

// luaopen_bwlist registers "isInNumberList" as the global "blwl"; returns 1.
int luaopen_bwlist(lua_State *L) noexcept;

}  // namespace dorvel
