// The script module blwl and the list tool behind its files. Searches read one record
// per step straight from the file, so a list of any size costs no memory.

#include "scripting/mod_blwl.h"

#include <cstdlib>
#include <cstring>

namespace dorvel {

namespace {

// Stores value high byte first, so a list file reads the same whatever the machine's byte order:
// 300 becomes 00 00 01 2C. Going through uint32_t keeps a negative value as its two's complement
// bits, which getBigEndian turns back.
void putBigEndian(unsigned char *out, int32_t value) {
    auto u = static_cast<uint32_t>(value);
    out[0] = static_cast<unsigned char>(u >> 24);
    out[1] = static_cast<unsigned char>(u >> 16);
    out[2] = static_cast<unsigned char>(u >> 8);
    out[3] = static_cast<unsigned char>(u);
}

int32_t getBigEndian(const unsigned char *in) {
    // The upper bytes are widened before they are shifted: as a plain int, a first byte of 128 or
    // more would overflow when moved up by 24.
    uint32_t u = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
    return static_cast<int32_t>(u);
}

// Fills nine bytes: the character at 0, the child link at 1 to 4, the sibling link at 5 to 8.
// readItem takes them apart by the same positions, so the two must change together.
void encode(unsigned char *out, const NumberListRecord *record) {
    out[0] = static_cast<unsigned char>(record->character);
    putBigEndian(out + 1, record->child);
    putBigEndian(out + 5, record->sibling);
}

// recordBudget bounds every walk of a file: a walk of a file without loops reads no
// record twice, so more steps than records means the offsets go round in a circle.
long recordBudget(FILE *file) {
    // Seeking, unlike fstat, also counts what the list tool has not flushed yet.
    if (fseek(file, 0, SEEK_END) != 0) return 0;
    long size = ftell(file);
    // The division drops an incomplete record at the end. A failure gives 0, with which a walk
    // reads nothing.
    return size < 0 ? 0 : size / BLWL_RECORD_SIZE;
}

// Decides what startCreate keeps of a line: "+49 (30) 12" becomes "+493012".
bool listed(char c) { return (c >= '0' && c <= '9') || c == '#' || c == '+'; }

// appendChain hangs the characters of rest below the record at parent, one level each.
int appendChain(FILE *file, long parent, const char *rest) {
    for (; *rest != '\0'; ++rest) {
        NumberListRecord above;
        if (readItem(file, parent, &above) != 0) return BLWL_APPEND_FAILED;
        // A record has a single child link; overwriting it would cut off the numbers already
        // hanging there.
        if (above.child >= 0) return BLWL_CHAIN_CONFLICT;
        NumberListRecord added = {*rest, rest[1] == '\0' ? BLWL_END : BLWL_NONE, BLWL_NONE};
        // The new record is added before the parent points at it, so a failed addItem leaves the
        // parent as it was. With nine-byte records, adding "2" below a '1' at 0 writes '2' at 9,
        // then rewrites '1' with child 9.
        long offset = addItem(file, &added);
        if (offset < 0) return BLWL_APPEND_FAILED;
        above.child = static_cast<int32_t>(offset);
        if (updateItem(file, parent, &above) != 0) return BLWL_APPEND_FAILED;
        parent = offset;
    }
    return 0;
}

// insertNumber walks the trie from the root and adds what number does not share with
// the numbers listed before it.
int insertNumber(FILE *file, const char *number) {
    // The root record is at offset 0, so it must have been written before the first call. With
    // "123" listed, "129" follows '1' and '2', finds no '9' beside '3' and becomes a sibling of
    // '3'.
    long level = 0;
    for (const char *c = number; *c != '\0'; ++c) {
        long last = -1;
        long at = findCharDown(file, level, *c, &last);
        if (at < 0) {
            // No record of this level could be read, so there is none to link a sibling to.
            if (last < 0) return BLWL_APPEND_FAILED;
            NumberListRecord added = {*c, c[1] == '\0' ? BLWL_END : BLWL_NONE, BLWL_NONE};
            long offset = addItem(file, &added);
            if (offset < 0) return BLWL_APPEND_FAILED;
            NumberListRecord previous;
            if (readItem(file, last, &previous) != 0) return BLWL_APPEND_FAILED;
            previous.sibling = static_cast<int32_t>(offset);
            if (updateItem(file, last, &previous) != 0) return BLWL_APPEND_FAILED;
            return appendChain(file, offset, c + 1);
        }
        NumberListRecord found;
        if (readItem(file, at, &found) != 0) return BLWL_APPEND_FAILED;
        // A shorter listed number ends here: it already covers this line. A line that
        // is a proper beginning of listed numbers changes nothing either.
        if (found.child == BLWL_END || c[1] == '\0') return 0;
        // A record is left with neither a child nor an end mark when an earlier append failed
        // right after adding it; the rest of this number can hang there.
        if (found.child == BLWL_NONE) return appendChain(file, at, c + 1);
        level = found.child;
    }
    // Reached for an empty number only, since the last character returns from inside the loop.
    return 0;
}

// The dumps walk siblings in a loop and children by recursion, at most
// BLWL_PREFIX_MAX - 1 levels deep and never more records than the file holds.
struct DumpWalk {
    FILE *file;
    // Shared by the whole recursion, so it limits the records read in total, not per level.
    long  budget;
    bool  numbersOnly;
    char  prefix[BLWL_PREFIX_MAX];
};

void dumpLevel(DumpWalk *walk, long offset, int depth) {
    // Leaves room in prefix for this level's character and the terminator after it.
    if (depth >= BLWL_PREFIX_MAX - 1) return;
    NumberListRecord record;
    while (offset >= 0 && walk->budget-- > 0 && readItem(walk->file, offset, &record) == 0) {
        walk->prefix[depth] = record.character;
        // Siblings reuse the same place in prefix, and the terminator cuts off what deeper levels
        // wrote for the sibling before.
        walk->prefix[depth + 1] = '\0';
        if (!walk->numbersOnly) {
            for (int tab = 0; tab < depth; ++tab) putchar('\t');
            printf("%c%c\n", record.character, record.child == BLWL_END ? '*' : ' ');
        } else if (record.child == BLWL_END)
            printf("%s\n", walk->prefix);
        // Children come out before the next sibling, so the tree prints in depth-first order.
        if (record.child >= 0) dumpLevel(walk, record.child, depth + 1);
        offset = record.sibling;
    }
}

int startWalk(const char *path, bool numbersOnly) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) return BLWL_FILE_NOT_FOUND;
    DumpWalk walk = {file, recordBudget(file), numbersOnly, {}};
    dumpLevel(&walk, 0, 0);
    fflush(stdout);
    fclose(file);
    return 0;
}

const char *meaningOf(int result) {
    switch (result) {
    case BLWL_FOUND:       return "found";
    case BLWL_NOT_FOUND:   return "not found";
    case BLWL_FOUND_SHORT: return "found but short";
    default:               return "file not found";
    }
}

}  // namespace

// Returns 0, or -1 for a negative offset, a failed seek or an incomplete record; record is then
// left untouched.
int readItem(FILE *file, long offset, NumberListRecord *record) {
    unsigned char bytes[BLWL_RECORD_SIZE];
    if (offset < 0 || fseek(file, offset, SEEK_SET) != 0) return -1;
    if (fread(bytes, 1, sizeof bytes, file) != sizeof bytes) return -1;
    record->character = static_cast<char>(bytes[0]);
    record->child = getBigEndian(bytes + 1);
    record->sibling = getBigEndian(bytes + 5);
    return 0;
}

int updateItem(FILE *file, long offset, const NumberListRecord *record) {
    unsigned char bytes[BLWL_RECORD_SIZE];
    encode(bytes, record);
    // A stream open for both reading and writing needs a seek when it turns from one to the other,
    // so this must stay even where the position already seems right.
    if (fseek(file, offset, SEEK_SET) != 0) return -1;
    return fwrite(bytes, 1, sizeof bytes, file) == sizeof bytes ? 0 : -1;
}

long addItem(FILE *file, const NumberListRecord *record) {
    if (fseek(file, 0, SEEK_END) != 0) return -1;
    long offset = ftell(file);
    // Offsets are stored in 32 bits.
    if (offset < 0 || offset > INT32_MAX - BLWL_RECORD_SIZE) return -1;
    return updateItem(file, offset, record) == 0 ? offset : -1;
}

// Searches one level, following sibling links only. When c is absent, *last is the final record
// read, where insertNumber links the new sibling; it stays -1 when nothing was read.
long findCharDown(FILE *file, long offset, char c, long *last) {
    *last = -1;
    NumberListRecord record;
    for (long budget = recordBudget(file); offset >= 0 && budget > 0; --budget) {
        if (readItem(file, offset, &record) != 0) return -1;
        if (record.character == c) return offset;
        *last = offset;
        offset = record.sibling;
    }
    return -1;
}

// A mismatch moves to the sibling and keeps the character; a match moves to the child and takes
// the next one. With only "123" listed, "123" gives BLWL_FOUND and "12" gives BLWL_FOUND_SHORT,
// because '2' has a child instead of the end mark.
int find(FILE *file, long offset, const char *number) {
    if (*number == '\0') return BLWL_NOT_FOUND;
    NumberListRecord record;
    for (long budget = recordBudget(file); offset >= 0 && budget > 0; --budget) {
        if (readItem(file, offset, &record) != 0) return BLWL_NOT_FOUND;
        if (record.character != *number) {
            offset = record.sibling;
        } else if (number[1] == '\0') {
            return record.child == BLWL_END ? BLWL_FOUND : BLWL_FOUND_SHORT;
        } else {
            offset = record.child;
            ++number;
        }
    }
    return BLWL_NOT_FOUND;
}

int startFind(const char *path, const char *number) {
    if (*number == '\0') return BLWL_FILE_NOT_FOUND;
    FILE *file = fopen(path, "rb");
    if (file == nullptr) return BLWL_FILE_NOT_FOUND;
    int result = find(file, 0, number);
    fclose(file);
    return result;
}

int startCreate(const char *infile, const char *outfile) {
    FILE *in = fopen(infile, "r");
    if (in == nullptr) return 0;
    FILE *out = nullptr;
    int result = 0;
    char line[BLWL_LINE_MAX + 1];
    while (fgets(line, sizeof line, in) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == ';') continue;
        char number[BLWL_LINE_MAX + 1];
        size_t length = 0;
        for (const char *c = line; *c != '\0'; ++c)
            if (listed(*c)) number[length++] = *c;
        number[length] = '\0';
        if (length == 0) continue;

        int rc;
        if (out == nullptr) {
            // Opened at the first line that yields a number, so an input without one leaves an
            // existing outfile as it is. The mode also allows reading, which adding to the trie
            // needs.
            out = fopen(outfile, "w+b");
            if (out == nullptr) {
                result = BLWL_APPEND_FAILED;
                break;
            }
            NumberListRecord root = {number[0], number[1] == '\0' ? BLWL_END : BLWL_NONE, BLWL_NONE};
            rc = addItem(out, &root) == 0 ? appendChain(out, 0, number + 1) : BLWL_APPEND_FAILED;
        } else {
            rc = insertNumber(out, number);
        }
        // A line that fails does not stop the lines after it; the code of the latest failure is
        // returned.
        if (rc != 0) result = rc;
    }
    // Writes are buffered, so a full disk may show only when the file is closed.
    if (out != nullptr && fclose(out) != 0) result = BLWL_APPEND_FAILED;
    fclose(in);
    return result;
}

int startDump(const char *path) { return startWalk(path, false); }

int startDumpNumbers(const char *path) { return startWalk(path, true); }

void printHelp(const char *program) {
    struct Command {
        char        letter;
        const char *first, *second, *text;
    };
    static const Command commands[] = {
        {'c', "textfile", "listfile", "create a searchable list"},
        {'d', "listfile", "", "dump a searchable list"},
        {'t', "listfile", "", "dump numbers"},
        {'f', "listfile", "number", "find number in searchable list"},
    };
    printf("%s cmd pars\n", program);
    for (const Command &c : commands)
        printf("\t %s %c %s %s\t%s\n", program, c.letter, c.first, c.second, c.text);
    fflush(stdout);
}

// Only the first letter of the command counts. An unknown command, or one with too few arguments,
// falls through to the help text and ends the process.
int blwlmain(int argc, char **argv) {
    const char *program = argc > 0 ? argv[0] : "blwl";
    if (argc >= 2) {
        switch (argv[1][0]) {
        case 'c':
            if (argc >= 4) return startCreate(argv[2], argv[3]);
            break;
        case 'd':
            if (argc >= 3) return startDump(argv[2]);
            break;
        case 't':
            if (argc >= 3) return startDumpNumbers(argv[2]);
            break;
        case 'f':
            if (argc >= 4) {
                int rc = startFind(argv[2], argv[3]);
                printf("rc=%d\n", rc);
                fflush(stdout);
                return rc;
            }
            break;
        default:
            break;
        }
    }
    printHelp(program);
    exit(-1);
}

// Returns the result code as a string and its meaning, or no values when either argument is
// neither a string nor a number. The file is opened anew on each call, so a rebuilt list takes
// effect at once.
int luaC_isInNumberList(lua_State *L) noexcept {
    if (!lua_isstring(L, 1) || !lua_isstring(L, 2)) return 0;
    const char *listFile = lua_tostring(L, 1);
    // A number argument is converted to text here, so a leading zero or '+' survives only when the
    // script passes a string.
    const char *number = lua_tostring(L, 2);
    int result = startFind(listFile, number);
    char code[8];
    snprintf(code, sizeof code, "%d", result);
    lua_pushstring(L, code);
    lua_pushstring(L, meaningOf(result));
    return 2;
}

namespace {
const luaL_Reg bwlistlib[] = {
    {"isInNumberList", luaC_isInNumberList},
    {nullptr, nullptr},
};
}  // namespace

int luaopen_bwlist(lua_State *L) noexcept {
    // Scripts see the global "blwl", whatever this function is called; luaL_openlib leaves its
    // table on the stack as the one result.
    luaL_openlib(L, "blwl", bwlistlib, 0);
    return 1;
}

}  // namespace dorvel
