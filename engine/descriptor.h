#pragma once
// Descriptor tables: a constant table of TkStructElement describes a fixed record, and the
// functions here decode a JSON object into such a record (defaults, type and range checks, a
// strict mode that refuses unknown members), encode a record back (leaving out members that hold
// their defaults), set defaults and release what decoding allocated. Also the ISO 8601 reader
// behind JT_TIME and the word lists behind JT_ENUM.
//
// Threads: nothing here locks or keeps state; a record is decoded on one thread at a time.

#include <cstddef>
#include <cstdint>

#include "runtime/json.h"

namespace tarvik {

struct TkChannel;

// How a member is converted, and what the field in the record is.
enum JsonElementType : int32_t {
    JT_STRING = 0,      // char[size], JSON string
    JT_STRING_PTR = 1,  // char * from the tracking allocator (size == sizeof(char *)), JSON string
    JT_TIME = 2,        // int64_t seconds since 1970-01-01 UTC, JSON string in ISO 8601
    JT_INT = 3,         // int32_t, JSON number that is an integer (see below)
    JT_DOUBLE = 4,      // double, JSON number within the range of a double
    JT_ENUM = 5,        // int32_t position of a word of enumWords, -1 for an unknown word; JSON string
    JT_BOOL = 6,        // int32_t 0 or 1, JSON number that is an integer: non-zero is 1 (true and false are refused)
    JT_STRUCT = 7,      // nested record described by child, JSON object
    JT_ARRAY = 8,       // pointer to elements from the tracking allocator + int32_t count; JSON array
    JT_ENCRYPTED = 9,   // char[size] receiving the text decrypted from hex(IV || AES-256-CBC cipher)
};

// Results of decoding.
enum : int {
    TK_JSON_OK = 0,
    TK_JSON_MISSING = 1,        // a mandatory member is missing
    TK_JSON_ILLEGAL_VALUE = 2,  // includes an encrypted value that does not decrypt
    TK_JSON_ILLEGAL_TYPE = 3,
    TK_JSON_OUT_OF_RANGE = 5,
    TK_JSON_UNKNOWN_MEMBER = 6,  // strict mode only
    TK_JSON_TOO_LONG = 7,
    TK_JSON_NO_MEMORY = 8,
};

// Longest enumeration word that decoding and encoding handle; strItem's buffer holds one more.
constexpr int TK_ENUM_WORD_MAX = 128;

// The log sink has the shape of tkLog. Every line goes out with name index 4 and level 0, its
// first %s being the writing function's name; a NULL sink logs nothing.
using TkStructLogFn = void (*)(TkChannel *channel, int nameIndex, int level, const char *fmt, ...);

// One element of a descriptor table; a table ends with an element whose key is NULL. Tables are
// constant data, filled with designated initializers in this field order; members left out are
// zero.
struct TkStructElement {
    const char *key = nullptr;  // JSON member name
    JsonElementType type = JT_STRING;
    size_t offset = 0;      // place of the field in the record
    size_t size = 0;        // storage size of the field (a text field's capacity with its NUL)
    int32_t mandatory = 0;  // 1: decoding fails without the member; encoding always writes it
    int (*intCheck)(int32_t value) = nullptr;  // non-zero rejects the value
    int32_t intDefault = 0;
    int32_t boolDefault = 0;
    int (*doubleCheck)(double value) = nullptr;  // non-zero rejects the value
    double doubleDefault = 0;
    // Decoding default of JT_STRING, JT_STRING_PTR, JT_TIME, JT_ENUM and JT_ENCRYPTED.
    const char *defaultText = nullptr;
    int (*timeCheck)(int64_t value) = nullptr;  // non-zero rejects the value
    const char *enumWords = nullptr;    // JT_ENUM: words separated by white space, position = value
    const char *enumDefault = nullptr;  // JT_ENUM: encoding leaves the member out when its word begins so
    const TkStructElement *child = nullptr;  // JT_STRUCT: table of the nested record
    int32_t createDefault = 0;               // JT_STRUCT: 1 fills the nested record with defaults when absent
    JsonElementType elementType = JT_STRING;        // JT_ARRAY: type of one element (not JT_ARRAY)
    size_t elementSize = 0;                         // JT_ARRAY: size of one element
    size_t countOffset = 0;                         // JT_ARRAY: place of the int32_t count in the record
    const TkStructElement *elementChild = nullptr;  // JT_ARRAY of JT_STRUCT: table of one element
    int32_t maxCount = 0;                           // JT_ARRAY: most elements accepted
    const char *description = nullptr;  // what the member means, for the protocol reference; not read here
};

// --- decode ---

// tkJsonToStruct decodes `object` into `record` as `table` describes, mandatory members
// checked. Returns TK_JSON_OK or the code of the first failing element. After a failure the
// record owns no allocation any more; its fixed fields keep what was stored so far. After
// success the record owns its JT_STRING_PTR texts and JT_ARRAY arrays until
// tkStructFreeElements. A record decoded before must be freed before it is decoded again.
// A JSON value that is not an object has no members.
// Numbers are never cut to fit: a JT_INT or JT_BOOL member takes only an integer, as the number's
// text says (20, 20.0, 2e1 or 200e-1; 1.5 and 20.000000000000004 are TK_JSON_ILLEGAL_VALUE), that
// 32 bits hold (int32_t), else TK_JSON_OUT_OF_RANGE; JT_BOOL stores 1 for any such integer but 0. A
// JT_DOUBLE member beyond the range of a double is TK_JSON_OUT_OF_RANGE too.
[[nodiscard]] int tkJsonToStruct(void *record, const TkStructElement *table, const cJSON *object, int strict,
                                 TkStructLogFn logFn, TkChannel *logCtx);
// jsonToStructInternal is tkJsonToStruct with the mandatory check off when defaultsOnly is set.
[[nodiscard]] int jsonToStructInternal(void *record, const TkStructElement *table, const cJSON *object, int strict,
                                       int defaultsOnly, TkStructLogFn logFn, TkChannel *logCtx);
// jsonSetValue converts one member `item` into the element's field; with a NULL item it stores
// the element's default. With an item, a JT_STRING_PTR field must hold NULL or a text of the
// tracking allocator, which is released. Returns a decoding result code.
int jsonSetValue(void *record, const TkStructElement *element, const cJSON *item, int strict,
                 TkStructLogFn logFn, TkChannel *logCtx);
// tkInitElements stores every element's default (a JT_ARRAY pointer becomes NULL, its count is
// left alone). JT_STRING_PTR defaults are new copies the record then owns.
void tkInitElements(void *record, const TkStructElement *table, TkStructLogFn logFn, TkChannel *logCtx);

// --- encode ---

// tkStructToJson returns a new object (released with tkJsonFree) holding the record's members
// in table order, or NULL when an element cannot be encoded (JT_ENCRYPTED among them).
[[nodiscard]] cJSON *tkStructToJson(const void *record, const TkStructElement *table, TkStructLogFn logFn,
                                    TkChannel *logCtx);
// tkStructToJsonElement adds one member to the object `parent` (inArray 0), or one item to the
// array `parent` (inArray 1; then nothing is left out and a NULL text is written as null).
// Returns 0, also when the member is left out, or -1.
int tkStructToJsonElement(const void *record, const TkStructElement *element, cJSON *parent, int inArray,
                          TkStructLogFn logFn, TkChannel *logCtx);

// --- release ---

// tkStructFreeElements releases what decoding allocated and sets those pointers and counts to
// 0, and wipes the decrypted texts of JT_ENCRYPTED fields; freeing a record twice is harmless.
void tkStructFreeElements(void *record, const TkStructElement *table, TkStructLogFn logFn, TkChannel *logCtx);
void tkStructFreeElement(void *record, const TkStructElement *element, TkStructLogFn logFn, TkChannel *logCtx);
// tkJsonFree deletes a JSON object; NULL does nothing.
void tkJsonFree(cJSON *object);

// --- ISO 8601 ---

// parseISO8601 reads a duration ("P1D2H3M4S": days, hours, minutes, seconds in this order, each
// at most once; *kind = 'D', *value in seconds) or a point in time ("2024-02-29",
// "20240229T1300", "2024-02-29 13:00:05.25+01:00": *kind = 'T', *value in seconds since the
// epoch; local time without a zone). *value is 0 and *kind is set before anything can fail.
// Returns 0, or -1 when the text is not one of these.
[[nodiscard]] int parseISO8601(const char *text, int64_t *value, char *kind);
// processTimeZone reads "Z", "z", or a sign and "hh", "hhmm" or "hh:mm" (text behind it is not
// examined). The offset east of UTC goes to *hours and *minutes, both negative for "-".
// Returns 0, or -1.
[[nodiscard]] int processTimeZone(const char *text, int *hours, int *minutes);
// parseIsoTimeStr stores a point in time in *value. Returns 0, or -1 for a NULL value, a text
// that does not parse, or a duration.
[[nodiscard]] int parseIsoTimeStr(int64_t *value, const char *text);
// decodePeriod reads "A/B": point/duration, duration/point or point/point (A before B), each
// side shorter than 128 characters. Stores the end of the period and its length in seconds.
// Returns 0, or -1.
[[nodiscard]] int decodePeriod(const char *text, int64_t *end, int64_t *duration);

// --- word lists (words separated by white space) ---

// strIdx returns the position (from 0) of the first word equal to text without regard to case,
// compared over at most maxLength characters; -1 when none is, when a word longer than
// maxLength comes first, or for NULL arguments.
int strIdx(const char *text, const char *words, int maxLength);
// strItem copies the word at `position` with its NUL into buffer, which holds
// TK_ENUM_WORD_MAX + 1 bytes. Returns NULL when that word is longer than TK_ENUM_WORD_MAX;
// when there is no word at the position, returns buffer without writing it.
char *strItem(char *buffer, const char *words, int position);

}  // namespace tarvik
