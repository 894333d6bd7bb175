#pragma once
// Association tree: named, typed values in nested tables, addressed by paths whose parts are
// separated by one character (':' unless the creator chose another). A tree is its root element,
// a TABLE; numbered children ("0", "1", ...) make a table an array. There is no tree object, no
// parent pointer and no lock: a tree is used by one thread at a time.
//
// Every element, name, text and binary block comes from the tracking allocator. Names and texts
// handed out (assocTreeNameOf, assocTreeGetString, assocTreeGetBinary) belong to the element and
// stay valid until it is replaced, removed or destroyed. OBJECT pointers are never followed or
// freed.
//
// Text forms: XML and the debug listing (written through a writer callback) and JSON (written
// and read). An XML or JSON text never yields an OBJECT or a TABLE pointer: a "%p" text is not a
// pointer, so such values are left out when read.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/list.h"

namespace tarvik {

// Value types; the numbers are part of the text forms.
enum AssocTreeType : int32_t {
    ASSOC_TABLE = 0,     // children, in a ListHead owned by the element
    ASSOC_INT = 1,       // signed 32-bit
    ASSOC_LONG = 2,      // signed 64-bit
    ASSOC_STRING = 3,    // owned NUL-terminated copy
    ASSOC_FLOAT = 4,     // double
    ASSOC_TIME = 5,      // signed 64-bit seconds since 1970-01-01 00:00:00 UTC
    ASSOC_DURATION = 6,  // signed 64-bit seconds
    ASSOC_OBJECT = 7,    // the caller's pointer, never freed
    ASSOC_BINARY = 8,    // owned block: AssocTreeBinary header followed by the bytes
    ASSOC_BOOL = 9,      // signed 32-bit, non-zero is true
    ASSOC_NULL = 10,     // no value
};
constexpr int32_t ASSOC_TYPE_MAX = ASSOC_NULL;

// Bits of AssocTreeElement::flags, set only on tables made by the create operations.
constexpr int32_t ASSOC_FLAG_SEPARATOR_MASK = 0xFF;
constexpr int32_t ASSOC_FLAG_CASE_SENSITIVE = 0x100;

// How binary values are passed in and handed out.
struct AssocTreeBinary {
    uint64_t length;  // bytes
    uint8_t *data;    // first byte
};

union AssocTreeData {
    ListHead *table;
    int32_t i;  // INT and BOOL
    int64_t l;  // LONG, TIME and DURATION
    char *s;
    double f;
    void *p;
    AssocTreeBinary *b;
};
static_assert(sizeof(AssocTreeData) == 8);

// One node; a list element of its parent's child list, so next and prev are its siblings.
struct AssocTreeElement : ListElement {
    char *name;     // owned; NULL for a root that was never named
    int32_t flags;  // ASSOC_FLAG_*; 0 on every leaf
    AssocTreeType type;
    AssocTreeData value;
};

// What assocTreeRead hands out: the type and a copy of the value field (a STRING yields the
// element's own text pointer).
struct AssocTreeValue {
    int64_t type;
    AssocTreeData value;
};

// Writer of the text forms: receives a piece of text (not NUL-terminated, valid only during the
// call) and the caller's context; returns a count or a negative value.
using AssocTreeWriteFn = int (*)(const char *text, size_t length, void *context);

// --- Create and destroy ---

// A new empty, unnamed TABLE, or NULL when memory runs out. separator 0 means ':'; names are
// compared with strcmp only when caseSensitive is 1, otherwise with strcasecmp. The element and
// its list head are booked to functionName and line in the allocator's report.
[[nodiscard]] AssocTreeElement *assocTreeCreate_dbg(char separator, int caseSensitive, const char *functionName,
                                                    int line);
[[nodiscard]] AssocTreeElement *assocTreeCreate_fast(char separator, int caseSensitive);
// A new table with the separator and case rule of element (defaults for NULL or a leaf).
[[nodiscard]] AssocTreeElement *assocTreeCreateInherit_dbg(const AssocTreeElement *element, const char *functionName,
                                                           int line);
[[nodiscard]] AssocTreeElement *assocTreeCreateInherit_fast(const AssocTreeElement *element);
// Frees the element, its name, its owned value and every child. NULL is ignored. A child must be
// taken out of its parent first (assocTreeRemove does both).
void assocTreeDestroy(AssocTreeElement *element);

// --- Add and replace ---

// Adds a child named name (copied). value points to an int32_t (INT, BOOL), an int64_t (LONG,
// TIME, DURATION), a double (FLOAT), the text itself (STRING, copied), the pointer itself
// (OBJECT), an AssocTreeBinary whose bytes are copied (BINARY), nothing (NULL), or an existing
// tree (TABLE) that is linked in as the child and from then on belongs to table. A child of the
// same name is replaced; the new child goes to the end. Returns 0; -1 when table is not a TABLE
// or a needed value is NULL; -2 when memory runs out or type is above ASSOC_TYPE_MAX. On failure
// the table is unchanged.
int assocTreeAdd(AssocTreeElement *table, const char *name, AssocTreeType type, const void *value);
// Converts text to a value of type and adds it. Returns 0, or the failure of the conversion
// (-1 for an unknown type, a TABLE or OBJECT type, or no memory) or of assocTreeAdd.
// BINARY: pairs of hexadecimal digits; an odd last digit becomes the high half of a last byte
// whose low half is 0, and a character that is not a hexadecimal digit counts as 0.
int assocTreeAddFromString(AssocTreeElement *table, const char *name, AssocTreeType type, const char *text);
// Adds a value at path, creating the tables on the way. 0, or -1 when an element on the way is not
// a TABLE or a table cannot be made, or the failure of the final assocTreeAdd.
int assocTreeSet(AssocTreeElement *root, const char *path, AssocTreeType type, const void *value);
// Adds a child named by the next free index ("0" when there is none). Returns the child when it
// is a TABLE, else NULL.
AssocTreeElement *assocTreeNewIndex(AssocTreeElement *table, AssocTreeType type, const void *value);
// Replaces the element's name by a copy of name (NULL clears it). 0, -1 for a NULL element, -2
// when memory runs out.
int assocTreeSetName(AssocTreeElement *element, const char *name);

// --- Find and read ---

// The child named name, or NULL (also when table is not a TABLE). Unnamed children never match.
AssocTreeElement *assocTreeFind(const AssocTreeElement *table, const char *name);
// The element at path, or NULL. Runs of separators count as one and a trailing one adds nothing.
// Allocates nothing.
AssocTreeElement *assocTreeGet(const AssocTreeElement *root, const char *path);
// 0 with the element's type and value in out, or -1. The path is cut at every ':' whatever the
// tree's separator, and an empty part matches only a child with an empty name.
int assocTreeRead(const AssocTreeElement *root, AssocTreeValue *out, const char *path);
// The child whose name is the highest decimal index, or NULL.
AssocTreeElement *assocTreeFindHighestIndex(const AssocTreeElement *table);
AssocTreeElement *assocTreeGetFirst(const AssocTreeElement *table);
AssocTreeElement *assocTreeGetNext(const AssocTreeElement *element);
// Number of children, -1 when not a TABLE.
int assocTreeCount(const AssocTreeElement *table);
AssocTreeType assocTreeTypeOf(const AssocTreeElement *element);
const char *assocTreeNameOf(const AssocTreeElement *element);
// "TABLE" ... "NULL", "ILLEGAL" for any other number.
const char *assocTreeTypeToString(int type);

// Typed readers; each checks the type first.
const char *assocTreeGetString(const AssocTreeElement *element);       // NULL unless STRING
size_t assocTreeGetStringLen(const AssocTreeElement *element);         // 0 unless STRING
const AssocTreeBinary *assocTreeGetBinary(const AssocTreeElement *element);  // NULL unless BINARY
int32_t assocTreeGetInteger(const AssocTreeElement *element);          // -1 unless INT
int assocTreeGetBool(const AssocTreeElement *element);  // BOOL/INT: 0 or 1; every other type: 1
int64_t assocTreeGetLong(const AssocTreeElement *element);             // -1 unless LONG
double assocTreeGetReal(const AssocTreeElement *element);              // quiet NaN unless FLOAT
int64_t assocTreeGetTime(const AssocTreeElement *element);             // TIME/DURATION, else 0
void *assocTreeGetObject(const AssocTreeElement *element);             // NULL unless OBJECT
AssocTreeElement *assocTreeGetTable(AssocTreeElement *element);        // NULL unless TABLE
AssocTreeData *assocTreeGetDataAddress(AssocTreeElement *element);

// The text of one value into buffer: the count of characters, or -1 with an empty text (when
// size allows one) when buffer is too small. mode 1 writes a TABLE as "table NAME", any other
// mode as its pointer.
int assocTreeElementToString(char *buffer, size_t size, const AssocTreeElement *element, int mode);

// --- Remove ---

// The child, unlinked and now the caller's, or NULL.
[[nodiscard]] AssocTreeElement *assocTreeRemoveElement(AssocTreeElement *table, const char *name);
// 0 after unlinking and destroying the child, -1 when there is none.
int assocTreeRemove(AssocTreeElement *table, const char *name);
// 0 after destroying every child, -1 when not a TABLE.
int assocTreeRemoveAll(AssocTreeElement *table);

// --- Copy between trees ---

// Copies every child of source into destination, tables recursively, replacing children of the
// same name. 0; -1 for a NULL argument; -4 when a source table meets a destination child of the
// same name that is not a table; -3 when a table cannot be made. Children handled before a
// failure stay merged.
int assocTreeMerge(AssocTreeElement *destination, const AssocTreeElement *source);

// --- Text forms ---

// fwrite of the bytes to context (a FILE*); -1 without writing when context is NULL.
int assocTreeFileWriteCallback(const char *text, size_t length, void *context);
// One line per element, tables indented by 4 per level; rootName names the root's TABLE line.
// Names and STRING values are written with XML entities.
void assocTreeDumpXml(const AssocTreeElement *tree, AssocTreeWriteFn writer, void *context, const char *rootName);
// The same walk as a plain listing ("TABLE %s:", "END OF TABLE", "%s %s=%s").
void assocTreeDumpDbg(const AssocTreeElement *tree, AssocTreeWriteFn writer, void *context, const char *rootName);
// One JSON object whose single member rootName holds the tree; types JSON lacks are kept in a
// prefix of the member name ("I/", "L/", "T/", "D/", "P/", "B/"). Writes nothing when the object
// cannot be made.
void assocTreeDumpJson(const AssocTreeElement *tree, AssocTreeWriteFn writer, void *context, const char *rootName);
// A new tree read from the XML form, or NULL. The root takes the name of the text's first TABLE
// (also copied into nameBuffer, cut to nameSize, when nameBuffer is given), "unnamed" otherwise.
[[nodiscard]] AssocTreeElement *assocTreeFromXml(const char *text, char *nameBuffer, size_t nameSize, char separator,
                                                 int caseSensitive);
// A new tree read from the JSON form (one object with one member whose value is an object), or
// NULL. The member's name goes to the root and into nameBuffer.
[[nodiscard]] AssocTreeElement *assocTreeFromJson(const char *text, char *nameBuffer, size_t nameSize, char separator,
                                                  int caseSensitive);

}  // namespace tarvik
