#pragma once
// The engine's JSON reader and writer: a text becomes a tree of cJSON items and a tree becomes
// text again, formatted for people or compact for the wire. Every number keeps an exact signed
// 64-bit integer beside an extended-precision value, so integers print back with all their
// digits. Items and printed texts come from the two allocation hooks below, by default the C
// library's malloc and free, so JSON memory never shows in the tracking allocator's report.
//
// Threads: nothing here locks. Trees are not shared; the hooks are set, if at all, before any
// thread parses. Concurrent parses overwrite each other's error position.

#include <cstddef>
#include <cstdint>

namespace tarvik {

// Item kinds, in the low 8 bits of cJSON::type.
constexpr int32_t CJSON_FALSE = 0;
constexpr int32_t CJSON_TRUE = 1;
constexpr int32_t CJSON_NULL = 2;
constexpr int32_t CJSON_NUMBER = 3;
constexpr int32_t CJSON_STRING = 4;
constexpr int32_t CJSON_ARRAY = 5;
constexpr int32_t CJSON_OBJECT = 6;
constexpr int32_t CJSON_KIND_MASK = 0xFF;
// Flags above the kind.
constexpr int32_t CJSON_IS_REFERENCE = 0x100;     // child chain and string value belong to another item
constexpr int32_t CJSON_STRING_IS_CONST = 0x200;  // the key belongs to the caller, never released here
// Set by the parser when the item's member key or string value lost characters in decoding (the escape of
// code point 0 or a lone surrogate writes nothing), so that a reader can refuse a name that is not what was
// sent.
constexpr int32_t CJSON_LOST_CHARACTERS = 0x400;

// Deeper documents are refused by the parser, so hostile input cannot exhaust the stack.
constexpr int CJSON_MAX_DEPTH = 1000;

// Whether a number is an integer (cJSON::whole). The parser decides it from the number's text, so
// that 20.0, 2e1 and 250e-1 are integers and 20.000000000000004 is none, however close the
// value's powers of ten bring valuedouble to a whole number; the constructors from the value
// they are given.
constexpr int32_t CJSON_WHOLE_NONE = 0;    // not an integer (a fraction is left), or no number
constexpr int32_t CJSON_WHOLE_EXACT = 1;   // an integer that 64 bits hold: valuewhole
constexpr int32_t CJSON_WHOLE_BEYOND = 2;  // an integer beyond 64 bits: valuewhole is the limit on its side

// One JSON value. Arrays and objects hold their members as a chain of children.
struct cJSON {
    cJSON *next;  // next sibling, NULL at the end
    cJSON *prev;  // previous sibling, NULL at the front
    cJSON *child; // first member of an array or object
    int32_t type; // kind | flags
    int32_t isint;  // 1: parsed from a plain integer the 64-bit reader took whole, or made by
                    // cJSON_CreateInt64Number
    char *valuestring;        // owned copy (borrowed for a reference item)
    int64_t valueint;         // exact integer value; 1 for a parsed true
    long double valuedouble;  // the number's value
    char *string;             // member key; owned unless CJSON_STRING_IS_CONST
    int32_t keyInline;        // 1: the key of a parsed member, inside the item's own allocation
    int32_t whole;            // CJSON_WHOLE_*: whether the number is an integer
    int64_t valuewhole;       // the integer, exact, with CJSON_WHOLE_EXACT (see there)
};

// Allocation hooks receive the name of the JSON routine and a source line, as the tracking
// allocator does, so my_malloc / my_free can be installed unchanged.
using cJSONMallocFn = void *(*)(size_t size, const char *function, int line);
using cJSONFreeFn = void (*)(void *p, const char *function, int line);

struct cJSON_Hooks {
    cJSONMallocFn malloc_fn;
    cJSONFreeFn free_fn;
};

// The hooks in force. Every text a printer returns is released by its receiver through
// _cJSON_free(text, its function name, its line).
extern cJSONMallocFn _cJSON_malloc;
extern cJSONFreeFn _cJSON_free;

// The defaults: the C library's malloc and free; name and line are ignored.
void *cJSON_default_malloc(size_t size, const char *function, int line);
void cJSON_default_free(void *p, const char *function, int line);

// Sets both hooks; a NULL record or a NULL entry selects the default.
void cJSON_InitHooks(const cJSON_Hooks *hooks);

// --- Parse ---

// Parses the first JSON value of a NUL-terminated text and ignores what follows it. Returns a new
// tree (released with cJSON_Delete), or NULL on a syntax error, nesting deeper than
// CJSON_MAX_DEPTH, or no memory; on a syntax error cJSON_GetErrorPtr points at the offending
// character.
[[nodiscard]] cJSON *cJSON_Parse(const char *value);
// As cJSON_Parse. With requireNullTerminated set, anything but white space after the value fails
// the parse and the error position points at it. On success *returnParseEnd (when given) is the
// position after the value (after its trailing white space when the end is required).
[[nodiscard]] cJSON *cJSON_ParseWithOpts(const char *value, const char **returnParseEnd, int requireNullTerminated);
// Where the last failed parse stopped; NULL after a parse that started and did not fail on syntax.
const char *cJSON_GetErrorPtr();

// --- Print: each returns a new text, released through _cJSON_free, or NULL ---

// Formatted for people: objects break lines and indent with tabs, arrays stay on one line.
[[nodiscard]] char *cJSON_Print(const cJSON *item);
// Compact, for the wire.
[[nodiscard]] char *cJSON_PrintUnformatted(const cJSON *item);
// Printed into one buffer of prebuffer bytes that grows by powers of two; the buffer itself is
// the result. NULL for a negative prebuffer.
[[nodiscard]] char *cJSON_PrintBuffered(const cJSON *item, int prebuffer, int fmt);
// Removes blanks, tabs, line ends and // and /* */ comments in place; strings stay as they are.
void cJSON_Minify(char *json);
// True when the NUL-terminated text is well-formed UTF-8 throughout, that is when the printers
// write it back byte for byte; they replace every byte of anything else with U+FFFD. NULL is
// not text.
bool cJSON_IsUtf8(const char *text);

// --- Access and editing (positions count from 0; key comparisons ignore case) ---

int cJSON_GetArraySize(const cJSON *array);
// The member at position which (0 or less: the first), or NULL.
cJSON *cJSON_GetArrayItem(const cJSON *array, int which);
// The first member whose key equals key without regard to case, or NULL.
cJSON *cJSON_GetObjectItem(const cJSON *object, const char *key);

// The container takes ownership of item; a NULL item is ignored.
void cJSON_AddItemToArray(cJSON *array, cJSON *item);
// Gives item an owned copy of key and appends it; an existing member of that name stays.
void cJSON_AddItemToObject(cJSON *object, const char *key, cJSON *item);
// As cJSON_AddItemToObject, but item keeps the caller's key text itself, which must outlive it.
void cJSON_AddItemToObjectCS(cJSON *object, const char *key, cJSON *item);
// Appends a new reference to item, which stays the caller's and must outlive the container.
void cJSON_AddItemReferenceToArray(cJSON *array, cJSON *item);
void cJSON_AddItemReferenceToObject(cJSON *object, const char *key, cJSON *item);

// Unlinks and returns a member, now the caller's to release, or NULL.
[[nodiscard]] cJSON *cJSON_DetachItemFromArray(cJSON *array, int which);
[[nodiscard]] cJSON *cJSON_DetachItemFromObject(cJSON *object, const char *key);
// Unlink and release.
void cJSON_DeleteItemFromArray(cJSON *array, int which);
void cJSON_DeleteItemFromObject(cJSON *object, const char *key);

// Inserts before the member at which; past the end it appends. The array takes ownership.
void cJSON_InsertItemInArray(cJSON *array, int which, cJSON *newitem);
// Replaces and releases the member at which; past the end nothing happens and newitem stays the
// caller's.
void cJSON_ReplaceItemInArray(cJSON *array, int which, cJSON *newitem);
// Gives newitem a copy of key and replaces the first member with that key; with none, nothing
// happens and newitem stays the caller's.
void cJSON_ReplaceItemInObject(cJSON *object, const char *key, cJSON *newitem);

// A new independent copy (children too when recurse is set), or NULL. The integer flag is not
// copied; whether the number is an integer (whole, valuewhole) is.
[[nodiscard]] cJSON *cJSON_Duplicate(const cJSON *item, int recurse);

// --- Constructors: each returns a new item, released with cJSON_Delete, or NULL ---

[[nodiscard]] cJSON *cJSON_CreateNull();
[[nodiscard]] cJSON *cJSON_CreateTrue();
[[nodiscard]] cJSON *cJSON_CreateFalse();
[[nodiscard]] cJSON *cJSON_CreateBool(int b);
// Integer value: num truncated towards zero, saturated to the 64-bit range (0 for NaN). A finite
// num without a fraction is an integer (whole).
[[nodiscard]] cJSON *cJSON_CreateNumber(long double num);
[[nodiscard]] cJSON *cJSON_CreateInt64Number(int64_t num);
// A copy of text; NULL for a NULL text.
[[nodiscard]] cJSON *cJSON_CreateString(const char *text);
[[nodiscard]] cJSON *cJSON_CreateArray();
[[nodiscard]] cJSON *cJSON_CreateObject();
// Arrays from C arrays; members that cannot be made are left out.
[[nodiscard]] cJSON *cJSON_CreateIntArray(const int64_t *numbers, int count);
[[nodiscard]] cJSON *cJSON_CreateFloatArray(const float *numbers, int count);
[[nodiscard]] cJSON *cJSON_CreateDoubleArray(const long double *numbers, int count);
[[nodiscard]] cJSON *cJSON_CreateStringArray(const char *const *strings, int count);

// --- Release ---

// Releases item, all its following siblings and everything they own. NULL does nothing.
void cJSON_Delete(cJSON *item);

}  // namespace tarvik
