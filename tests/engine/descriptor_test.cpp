// Descriptor tables: decoding with defaults, checks and strict mode; encoding that leaves out
// defaults; release; ISO 8601; word lists; encrypted texts made by the openssl command line.

#include "engine/descriptor.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/client_io.h"
#include "runtime/json.h"
#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

// --- the records and tables under test ---

struct Inner {
    int32_t level;
    // Room for seven characters and the terminator; a text that needs all eight bytes is refused,
    // not cut.
    char tag[8];
    // Allocated by decoding and owned by the record, even when it holds only the default text.
    // tkStructFreeElements releases it through the parent's table.
    char *note;
};

// Holds no pointers, so an array of these is released by freeing its one block.
struct Item {
    char name[8];
    int32_t weight;
};

// One record with a member for each descriptor type except the encrypted one, which has its own
// table further down. It owns three kinds of memory: text, inner.note and the items block. The
// tests start it zeroed, so these pointers are NULL until decoding sets them.
struct Rec {
    char name[8];
    char *text;
    int64_t when;
    int32_t count;
    double ratio;
    // Position of the word in the table's enumWords, counted from 0: slave is 0, master 1, pll 2.
    // A word not in the list is stored as -1.
    int32_t mode;
    int32_t flag;
    Inner inner;
    Item *items;
    // Has no key of its own: decoding an array writes it through the countOffset of the items
    // entry, and encoding and release depend on it to know how many elements there are.
    int32_t itemCount;
};

// The checks answer non-zero to refuse a value. Here 0 and 100 pass, while 101 ends the decoding
// with TK_JSON_OUT_OF_RANGE.
int countCheck(int32_t v) { return v < 0 || v > 100; }
int ratioCheck(double v) { return v < 0; }
// 0 has to pass because an unset time is encoded as 1970-01-01T00:00:00Z and must decode again.
// One hour before the limit, 1999-12-31T23:00Z, is 946681200 and is refused.
int whenCheck(int64_t v) { return v != 0 && v < 946684800; }  // 0 (unset) or from 2000 on

// level is mandatory and has a default as well, and both matter. When the parent has no inner
// member or a null one, createDefault builds the struct and level becomes 7. When an inner object
// is present but lacks level, as in {"tag":"x"}, decoding fails with TK_JSON_MISSING. An entry
// with a null key ends the table.
const TkStructElement kInnerTable[] = {
    {.key = "level", .type = JT_INT, .offset = offsetof(Inner, level), .size = sizeof(int32_t), .mandatory = 1,
     .intDefault = 7},
    {.key = "tag", .type = JT_STRING, .offset = offsetof(Inner, tag), .size = sizeof(Inner::tag), .defaultText = "t"},
    {.key = "note", .type = JT_STRING_PTR, .offset = offsetof(Inner, note), .size = sizeof(char *),
     .defaultText = "n"},
    {.key = nullptr},
};

// weight names no default, so an item without it gets 0, and the encoder writes that 0 out instead
// of leaving it away.
const TkStructElement kItemTable[] = {
    {.key = "name", .type = JT_STRING, .offset = offsetof(Item, name), .size = sizeof(Item::name), .mandatory = 1},
    {.key = "weight", .type = JT_INT, .offset = offsetof(Item, weight), .size = sizeof(int32_t)},
    {.key = nullptr},
};

// The order of the entries is also the order of the members in the encoded text, which the encode
// cases compare literally. One of those cases addresses the text member as entry 1, so inserting
// an entry ahead of it would make that case release something else. items accepts three elements
// at most, a limit the decode cases test from both sides.
const TkStructElement kRecTable[] = {
    {.key = "name", .type = JT_STRING, .offset = offsetof(Rec, name), .size = sizeof(Rec::name), .mandatory = 1},
    {.key = "text", .type = JT_STRING_PTR, .offset = offsetof(Rec, text), .size = sizeof(char *),
     .defaultText = "none"},
    {.key = "when", .type = JT_TIME, .offset = offsetof(Rec, when), .size = sizeof(int64_t), .timeCheck = whenCheck},
    {.key = "count", .type = JT_INT, .offset = offsetof(Rec, count), .size = sizeof(int32_t), .intCheck = countCheck,
     .intDefault = 20},
    {.key = "ratio", .type = JT_DOUBLE, .offset = offsetof(Rec, ratio), .size = sizeof(double),
     .doubleCheck = ratioCheck, .doubleDefault = 0.5},
    {.key = "mode", .type = JT_ENUM, .offset = offsetof(Rec, mode), .size = sizeof(int32_t), .defaultText = "master",
     .enumWords = "slave master pll", .enumDefault = "master"},
    {.key = "flag", .type = JT_BOOL, .offset = offsetof(Rec, flag), .size = sizeof(int32_t), .boolDefault = 1},
    {.key = "inner", .type = JT_STRUCT, .offset = offsetof(Rec, inner), .size = sizeof(Inner), .child = kInnerTable,
     .createDefault = 1},
    {.key = "items", .type = JT_ARRAY, .offset = offsetof(Rec, items), .size = sizeof(Item *), .elementType = JT_STRUCT,
     .elementSize = sizeof(Item), .countOffset = offsetof(Rec, itemCount), .elementChild = kItemTable, .maxCount = 3},
    {.key = nullptr},
};

// --- log capture and allocator accounting ---

struct LogLine {
    // Kept along with the level so that the decode cases can check how a message was filed, not
    // just its wording.
    int nameIndex;
    int level;
    std::string text;
};
// Shared by all tests of this suite. The fixture empties it before each test, and loops that look
// at the last line empty it again for each case, so that a line from an earlier case cannot
// satisfy a later one.
std::vector<LogLine> gLines;

// Has the signature of the logger that the decoder and encoder call, and formats at once because
// the arguments are valid only during the call. A message beyond 1023 characters would be cut. The
// channel is ignored, as the tests pass nullptr for it.
void captureLog(TkChannel *, int nameIndex, int level, const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    gLines.push_back({nameIndex, level, text});
}

// Tracked blocks still alive, counted from the allocator's own report.
int liveBlocks() {
    // The test framework allows one stderr capture at a time, so this must not be called while
    // another one is active.
    testing::internal::CaptureStderr();
    my_mallocPrint();
    std::string report = testing::internal::GetCapturedStderr();
    int n = 0;
    // The search resumes one character after the last hit, so each occurrence is counted once and
    // the loop ends when find returns npos.
    for (size_t at = report.find("unfreed memory"); at != std::string::npos; at = report.find("unfreed memory", at + 1))
        n++;
    return n;
}

// Every test ends with what it decoded released: no tracked block may outlive it.
class Descriptor : public testing::Test {
protected:
    void SetUp() override {
        gLines.clear();
        // A baseline instead of an expected zero: blocks that were alive before the test are not
        // its concern. Derived fixtures must call this SetUp, or the comparison in TearDown has
        // nothing real to compare with.
        blocksBefore_ = liveBlocks();
    }
    // Runs after the locals of the test body are destroyed, so trees held by a JsonPtr are already
    // deleted when the blocks are counted. What remains above the baseline is memory of a decoded
    // record that the test did not release.
    void TearDown() override { EXPECT_EQ(blocksBefore_, liveBlocks()) << "tracked blocks leaked"; }

private:
    int blocksBefore_ = 0;
};

// Owns one parsed or encoded tree. The fatal ASSERT macros return from the test body at once, and
// the destructor still deletes the tree on that path. Copying is disabled because two owners would
// delete the same tree twice.
struct JsonPtr {
    cJSON *p;
    explicit JsonPtr(cJSON *item) : p(item) {}
    ~JsonPtr() { cJSON_Delete(p); }
    JsonPtr(const JsonPtr &) = delete;
    JsonPtr &operator=(const JsonPtr &) = delete;
};

std::string printed(const cJSON *item) {
    char *text = cJSON_PrintUnformatted(item);
    std::string s = text != nullptr ? text : "(null)";
    // The printer hands over an allocated text. It is copied into the string above first and then
    // has to be released here, or the fixture's block count could rise.
    _cJSON_free(text, __func__, __LINE__);
    return s;
}

// Every field, written out independently of the encoder under test.
std::string dump(const Rec &r) {
    char text[512];
    // A NULL pointer is written as the word NULL, so a missing text looks different from an empty
    // one. %g decides the look of ratio in the expected strings: 0.5 stays 0.5 and 1e300 becomes
    // 1e+300.
    snprintf(text, sizeof text, "name=%s text=%s when=%lld count=%d ratio=%g mode=%d flag=%d inner=(%d %s %s) items=",
             r.name, r.text != nullptr ? r.text : "NULL", static_cast<long long>(r.when), r.count, r.ratio, r.mode,
             r.flag, r.inner.level, r.inner.tag, r.inner.note != nullptr ? r.inner.note : "NULL");
    std::string s = text;
    // A NULL array and an empty one are told apart: "items":[] decodes to a non-null pointer with
    // count 0 and prints as [], while a missing or null member prints as NULL.
    if (r.items == nullptr) return s + "NULL";
    s += "[";
    for (int i = 0; i < r.itemCount; i++) s += (i ? " " : "") + std::string(r.items[i].name) + ":" +
                                                std::to_string(r.items[i].weight);
    return s + "]";
}

// --- decoding ---

const char *const kDefaults = "name=ab text=none when=0 count=20 ratio=0.5 mode=1 flag=1 inner=(7 t n) items=NULL";

// One JSON text decoded with kRecTable. fields is compared only when code is TK_JSON_OK, and is
// therefore nullptr in the failing cases.
struct DecodeCase {
    const char *name;
    const char *json;
    // Non-zero makes a member that the table does not know an error; with 0 it is skipped
    // silently.
    int strict;
    int code;
    const char *fields;  // dump after success
    const char *log;     // the last log line, or nullptr when nothing may be logged
};

// The strict check compares beginnings: countX starts with the key count and passes, yet count
// keeps its default 20, while cnt matches no key and is refused. Integers are judged by value, not
// spelling, so 2.5e1 is 25 and accepted, whereas 25e-1 is 2.5 and illegal. Numbers too large for
// 64 bits appear in the log at the 64-bit limit, which is why 1e300 and 2^63 both read
// 9223372036854775807 there.
const DecodeCase kDecodeCases[] = {
    {"defaults", R"({"name":"ab"})", 1, TK_JSON_OK, kDefaults, nullptr},
    {"every member",
     R"({"name":"ab","text":"hi","when":"2024-02-29T12:00:00Z","count":5,"ratio":2.25,"mode":"PLL","flag":0,
         "inner":{"level":3,"tag":"x","note":"y"},"items":[{"name":"a","weight":1},{"name":"b"}]})",
     1, TK_JSON_OK, "name=ab text=hi when=1709208000 count=5 ratio=2.25 mode=2 flag=0 inner=(3 x y) items=[a:1 b:0]",
     nullptr},
    {"keys without case", R"({"NAME":"ab","Count":3})", 1, TK_JSON_OK,
     "name=ab text=none when=0 count=3 ratio=0.5 mode=1 flag=1 inner=(7 t n) items=NULL", nullptr},
    {"strict passes a member a key begins, never reads it", R"({"name":"ab","countX":3})", 1, TK_JSON_OK, kDefaults,
     nullptr},
    {"strict refuses a member no key begins", R"({"name":"ab","cnt":3})", 1, TK_JSON_UNKNOWN_MEMBER, nullptr,
     "(jsonToStructInternal) unknown json variable cnt"},
    {"loose ignores it", R"({"name":"ab","cnt":3})", 0, TK_JSON_OK, kDefaults, nullptr},
    {"mandatory missing", R"({"text":"x"})", 1, TK_JSON_MISSING, nullptr,
     "(jsonToStructInternal) mandatory parameter name missing"},
    {"not an object has no members", "[1]", 1, TK_JSON_MISSING, nullptr,
     "(jsonToStructInternal) mandatory parameter name missing"},
    {"null text takes the default", R"({"name":"ab","text":null,"inner":{"level":7,"tag":null}})", 1, TK_JSON_OK,
     kDefaults, nullptr},
    {"null int is 0, not the default", R"({"name":"ab","count":null})", 1, TK_JSON_OK,
     "name=ab text=none when=0 count=0 ratio=0.5 mode=1 flag=1 inner=(7 t n) items=NULL", nullptr},
    {"text of size - 1 fits", R"({"name":"abcdefg"})", 1, TK_JSON_OK,
     "name=abcdefg text=none when=0 count=20 ratio=0.5 mode=1 flag=1 inner=(7 t n) items=NULL", nullptr},
    {"text of size fails", R"({"name":"abcdefgh"})", 1, TK_JSON_TOO_LONG, nullptr,
     "(jsonSetValue) string too long for json parameter name"},
    {"string for an int", R"({"name":"ab","count":"5"})", 1, TK_JSON_ILLEGAL_TYPE, nullptr,
     "(jsonSetValue) illegal type for json parameter count"},
    {"number for a text", R"({"name":"ab","text":5})", 1, TK_JSON_ILLEGAL_TYPE, nullptr,
     "(jsonSetValue) illegal type for json parameter text"},
    {"int refused by its check", R"({"name":"ab","count":101})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value for INT out of range for json parameter count"},
    {"double refused by its check", R"({"name":"ab","ratio":-0.5})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value for DOUBLE out of range for json parameter ratio"},
    {"true is no bool", R"({"name":"ab","flag":true})", 1, TK_JSON_ILLEGAL_TYPE, nullptr,
     "(jsonSetValue) illegal type for json parameter flag"},
    // Numbers are taken whole or refused: cut to 32 bits, 4294967316 would be 20 and pass the
    // check, and 1.5 would be 1. "level" has no check, so its limits are the field's own.
    {"int edges of 32 bits", R"({"name":"ab","count":0,"inner":{"level":2147483647},"items":[{"name":"a",
         "weight":-2147483648}]})", 1, TK_JSON_OK,
     "name=ab text=none when=0 count=0 ratio=0.5 mode=1 flag=1 inner=(2147483647 t n) items=[a:-2147483648]",
     nullptr},
    {"int 2^32 + 20", R"({"name":"ab","count":4294967316})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value 4294967316 for INT is not within -2147483648 to 2147483647 for json parameter count"},
    {"int above 32 bits", R"({"name":"ab","inner":{"level":2147483648}})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value 2147483648 for INT is not within -2147483648 to 2147483647 for json parameter level"},
    {"int below 32 bits", R"({"name":"ab","inner":{"level":-2147483649}})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value -2147483649 for INT is not within -2147483648 to 2147483647 for json parameter level"},
    {"int 2^63 in an array item", R"({"name":"ab","items":[{"name":"a","weight":9223372036854775808}]})", 1,
     TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value 9223372036854775807 for INT is not within -2147483648 to 2147483647 for json parameter "
     "weight"},
    {"int 1.5", R"({"name":"ab","count":1.5})", 1, TK_JSON_ILLEGAL_VALUE, nullptr,
     "(jsonSetValue) value for INT is not an integer for json parameter count"},
    {"int 20.000001", R"({"name":"ab","count":20.000001})", 1, TK_JSON_ILLEGAL_VALUE, nullptr,
     "(jsonSetValue) value for INT is not an integer for json parameter count"},
    {"int 1e300", R"({"name":"ab","inner":{"level":1e300}})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value 9223372036854775807 for INT is not within -2147483648 to 2147483647 for json parameter "
     "level"},
    {"int 4294967316.0", R"({"name":"ab","count":4294967316.0})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value 4294967316 for INT is not within -2147483648 to 2147483647 for json parameter count"},
    // 20.0 and 2e1 are the integer 20, written otherwise.
    {"int 20.0 and 2e1", R"({"name":"ab","count":20.0,"inner":{"level":2e1}})", 1, TK_JSON_OK,
     "name=ab text=none when=0 count=20 ratio=0.5 mode=1 flag=1 inner=(20 t n) items=NULL", nullptr},
    // Whether a number is an integer is read from its text; its double would put some fractions
    // within a rounding step of a whole number, and some integers (2000000e-6) just below one.
    {"int 2.5e1, 250e-1, 2000000e-6 and -0.0",
     R"({"name":"ab","count":2.5e1,"inner":{"level":250e-1},"items":[{"name":"a","weight":2000000e-6},
         {"name":"b","weight":-0.0}]})", 1, TK_JSON_OK,
     "name=ab text=none when=0 count=25 ratio=0.5 mode=1 flag=1 inner=(25 t n) items=[a:2 b:0]", nullptr},
    {"int 25e-1", R"({"name":"ab","count":25e-1})", 1, TK_JSON_ILLEGAL_VALUE, nullptr,
     "(jsonSetValue) value for INT is not an integer for json parameter count"},
    {"int 20.000000000000004", R"({"name":"ab","count":20.000000000000004})", 1, TK_JSON_ILLEGAL_VALUE, nullptr,
     "(jsonSetValue) value for INT is not an integer for json parameter count"},
    {"int 0.9999999999999999", R"({"name":"ab","count":0.9999999999999999})", 1, TK_JSON_ILLEGAL_VALUE, nullptr,
     "(jsonSetValue) value for INT is not an integer for json parameter count"},
    {"int 2147483646.9999998", R"({"name":"ab","inner":{"level":2147483646.9999998}})", 1, TK_JSON_ILLEGAL_VALUE,
     nullptr, "(jsonSetValue) value for INT is not an integer for json parameter level"},
    {"int edges of 32 bits written otherwise", R"({"name":"ab","inner":{"level":2147483647.0},"items":[{"name":"a",
         "weight":-21474836.48e2}]})", 1, TK_JSON_OK,
     "name=ab text=none when=0 count=20 ratio=0.5 mode=1 flag=1 inner=(2147483647 t n) items=[a:-2147483648]",
     nullptr},
    {"int 2^31 written otherwise", R"({"name":"ab","inner":{"level":21474836.48e2}})", 1, TK_JSON_OUT_OF_RANGE,
     nullptr,
     "(jsonSetValue) value 2147483648 for INT is not within -2147483648 to 2147483647 for json parameter level"},
    {"int -1e400", R"({"name":"ab","inner":{"level":-1e400}})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value -9223372036854775808 for INT is not within -2147483648 to 2147483647 for json "
     "parameter level"},
    {"double of 1e300", R"({"name":"ab","ratio":1e300})", 1, TK_JSON_OK,
     "name=ab text=none when=0 count=20 ratio=1e+300 mode=1 flag=1 inner=(7 t n) items=NULL", nullptr},
    {"double beyond its range", R"({"name":"ab","ratio":20e307})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value for DOUBLE does not fit a double for json parameter ratio"},
    {"double that the parser made infinite", R"({"name":"ab","ratio":1e400})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value for DOUBLE does not fit a double for json parameter ratio"},
    {"unknown word is -1", R"({"name":"ab","mode":"turbo"})", 1, TK_JSON_OK,
     "name=ab text=none when=0 count=20 ratio=0.5 mode=-1 flag=1 inner=(7 t n) items=NULL", nullptr},
    {"number for an enum", R"({"name":"ab","mode":1})", 1, TK_JSON_ILLEGAL_TYPE, nullptr,
     "(jsonSetValue) illegal type for json parameter mode"},
    {"time that is no time", R"({"name":"ab","when":"yesterday"})", 1, TK_JSON_ILLEGAL_VALUE, nullptr,
     "(jsonSetValue) illegal value 'yesterday' for JT_TIME on json parameter when"},
    {"duration for a time", R"({"name":"ab","when":"P1D"})", 1, TK_JSON_ILLEGAL_VALUE, nullptr,
     "(jsonSetValue) illegal value 'P1D' for JT_TIME on json parameter when"},
    {"time refused by its check", R"({"name":"ab","when":"1999-12-31T23:00Z"})", 1, TK_JSON_OUT_OF_RANGE, nullptr,
     "(jsonSetValue) value for JT_TIME out of range for json parameter when"},
    {"null struct gets its defaults", R"({"name":"ab","inner":null})", 1, TK_JSON_OK, kDefaults, nullptr},
    {"nested mandatory missing", R"({"name":"ab","inner":{"tag":"x"}})", 1, TK_JSON_MISSING, nullptr,
     "(jsonToStructInternal) mandatory parameter level missing"},
    {"nested strict", R"({"name":"ab","inner":{"level":1,"bogus":1}})", 1, TK_JSON_UNKNOWN_MEMBER, nullptr,
     "(jsonToStructInternal) unknown json variable bogus"},
    {"array for a struct", R"({"name":"ab","inner":[1]})", 1, TK_JSON_ILLEGAL_TYPE, nullptr,
     "(jsonSetValue) illegal type for json parameter inner"},
    {"empty array", R"({"name":"ab","items":[]})", 1, TK_JSON_OK,
     "name=ab text=none when=0 count=20 ratio=0.5 mode=1 flag=1 inner=(7 t n) items=[]", nullptr},
    {"null array", R"({"name":"ab","items":null})", 1, TK_JSON_OK, kDefaults, nullptr},
    {"array at its maximum", R"({"name":"ab","items":[{"name":"a"},{"name":"b"},{"name":"c"}]})", 1, TK_JSON_OK,
     "name=ab text=none when=0 count=20 ratio=0.5 mode=1 flag=1 inner=(7 t n) items=[a:0 b:0 c:0]", nullptr},
    {"array above its maximum", R"({"name":"ab","items":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"}]})", 1,
     TK_JSON_ILLEGAL_VALUE, nullptr, "(jsonSetValue) 4 elements in json array for parameter items, at most 3 accepted"},
    {"array item of another kind", R"({"name":"ab","items":[{"name":"a"},1]})", 1, TK_JSON_ILLEGAL_TYPE, nullptr,
     "(jsonSetValue) illegal type for element in json array for parameter items"},
    {"array item that fails", R"({"name":"ab","text":"kept","items":[{"name":"a"},{"name":"toolong!"}]})", 1,
     TK_JSON_TOO_LONG, nullptr, "(jsonSetValue) string too long for json parameter name"},
    {"object for an array", R"({"name":"ab","items":{}})", 1, TK_JSON_ILLEGAL_TYPE, nullptr,
     "(jsonSetValue) illegal type for json parameter items"},
};

TEST_F(Descriptor, DecodeCases) {
    for (const DecodeCase &c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        gLines.clear();
        JsonPtr json(cJSON_Parse(c.json));
        // Separates a typing error in the table's JSON from a decoding failure: the decoder is
        // meant to see well-formed JSON only.
        ASSERT_NE(json.p, nullptr);
        // Starts zeroed so that the pointer checks after a failure mean something: a pointer is
        // NULL either because it was never set or because the decoder released it.
        Rec r{};
        EXPECT_EQ(c.code, tkJsonToStruct(&r, kRecTable, json.p, c.strict, captureLog, nullptr));
        if (c.code == TK_JSON_OK) {
            EXPECT_EQ(c.fields, dump(r));
        } else {
            // A failed decoding has released everything already.
            EXPECT_EQ(nullptr, r.text);
            // The case with "toolong!" shows why this matters. The text "kept", the nested note
            // and the array all come no later in the table than the failing item, whose eight
            // characters do not fit the eight bytes of name. None of that memory may stay attached
            // to the record.
            EXPECT_EQ(nullptr, r.inner.note);
            EXPECT_EQ(nullptr, r.items);
        }
        if (c.log == nullptr) {
            // The streamed message is evaluated only when the expectation fails, that is when a
            // line exists, so front() is not called on an empty vector.
            EXPECT_TRUE(gLines.empty()) << gLines.front().text;
        } else {
            ASSERT_FALSE(gLines.empty());
            // Only the last line is compared in wording; the loop below still checks how each line
            // was filed.
            EXPECT_EQ(c.log, gLines.back().text);
            for (const LogLine &l : gLines) {
                EXPECT_EQ(4, l.nameIndex);
                EXPECT_EQ(0, l.level);
            }
        }
        // Also runs after a failed decoding. The pointers are NULL by then, and releasing such a
        // record must do no harm.
        tkStructFreeElements(&r, kRecTable, captureLog, nullptr);
    }
}

// A 0/1 member takes any integer that 32 bits hold and stores 1 for all but 0; what is no
// integer, or one beyond 32 bits, is refused as for an INT.
TEST_F(Descriptor, BoolTakesAnyIntegerOf32Bits) {
    struct Flag {
        int32_t on;
    };
    const TkStructElement table[] = {
        {.key = "on", .type = JT_BOOL, .offset = offsetof(Flag, on), .size = sizeof(int32_t), .boolDefault = 0},
        {.key = nullptr},
    };
    // value is pasted into the JSON as it stands, so null and true arrive as JSON words and the
    // entry with escaped quotes arrives as a string.
    struct Case {
        const char *value;
        int code;
        int32_t stored;   // after success
        const char *log;  // after a failure
    };
    // 4294967296 is the telling case: cut to 32 bits it would be 0 and be stored as false, so it
    // has to be refused. 2.5e1 is the whole number 25 and gives 1, while 0.5 is no integer and is
    // refused instead of being rounded either way.
    const Case cases[] = {
        {"0", TK_JSON_OK, 0, nullptr},
        {"1", TK_JSON_OK, 1, nullptr},
        {"5", TK_JSON_OK, 1, nullptr},
        {"-1", TK_JSON_OK, 1, nullptr},
        {"2147483647", TK_JSON_OK, 1, nullptr},
        {"-2147483648", TK_JSON_OK, 1, nullptr},
        {"2.5e1", TK_JSON_OK, 1, nullptr},
        {"0.0", TK_JSON_OK, 0, nullptr},
        {"null", TK_JSON_OK, 0, nullptr},
        {"4294967296", TK_JSON_OUT_OF_RANGE, 0,
         "(jsonSetValue) value 4294967296 for BOOL is not within -2147483648 to 2147483647 for json parameter on"},
        {"-2147483649", TK_JSON_OUT_OF_RANGE, 0,
         "(jsonSetValue) value -2147483649 for BOOL is not within -2147483648 to 2147483647 for json parameter on"},
        {"1e400", TK_JSON_OUT_OF_RANGE, 0,
         "(jsonSetValue) value 9223372036854775807 for BOOL is not within -2147483648 to 2147483647 for json "
         "parameter on"},
        {"0.5", TK_JSON_ILLEGAL_VALUE, 0, "(jsonSetValue) value for BOOL is not an integer for json parameter on"},
        {"1.0000000000000002", TK_JSON_ILLEGAL_VALUE, 0,
         "(jsonSetValue) value for BOOL is not an integer for json parameter on"},
        {"true", TK_JSON_ILLEGAL_TYPE, 0, "(jsonSetValue) illegal type for json parameter on"},
        {"false", TK_JSON_ILLEGAL_TYPE, 0, "(jsonSetValue) illegal type for json parameter on"},
        {"\"1\"", TK_JSON_ILLEGAL_TYPE, 0, "(jsonSetValue) illegal type for json parameter on"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        gLines.clear();
        JsonPtr json(cJSON_Parse((std::string(R"({"on":)") + c.value + "}").c_str()));
        ASSERT_NE(json.p, nullptr);
        // Neither 0 nor 1, so a decoder that left the field alone would be noticed even in the
        // cases that expect 0.
        Flag f{-7};
        EXPECT_EQ(c.code, tkJsonToStruct(&f, table, json.p, 1, captureLog, nullptr));
        if (c.code == TK_JSON_OK) {
            EXPECT_EQ(c.stored, f.on);
            EXPECT_TRUE(gLines.empty());
        } else {
            ASSERT_FALSE(gLines.empty());
            EXPECT_EQ(c.log, gLines.back().text);
        }
    }
}

TEST_F(Descriptor, FreeReleasesEverythingAndMayRunTwice) {
    JsonPtr json(cJSON_Parse(R"({"name":"ab","text":"hi","inner":{"level":1,"note":"y"},"items":[{"name":"a"}]})"));
    Rec r{};
    // Decoding without a logger is allowed; the same holds for the releases below.
    ASSERT_EQ(TK_JSON_OK, tkJsonToStruct(&r, kRecTable, json.p, 1, nullptr, nullptr));
    ASSERT_NE(nullptr, r.items);
    tkStructFreeElements(&r, kRecTable, nullptr, nullptr);
    EXPECT_EQ(nullptr, r.text);
    EXPECT_EQ(nullptr, r.inner.note);
    EXPECT_EQ(nullptr, r.items);
    // The count is reset together with the pointer. Were it left at 1, a later loop over the items
    // would read through NULL.
    EXPECT_EQ(0, r.itemCount);
    // The second run finds NULL pointers and a count of 0, so no block is freed twice. The
    // fixture's count then confirms that the first run released everything.
    tkStructFreeElements(&r, kRecTable, nullptr, nullptr);
}

// An array of texts owns them: freeing the array frees its texts, and a NULL text keeps its place
// when encoded.
struct Names {
    // Two levels of ownership: one block of pointers, and a separate text behind each pointer that
    // is not NULL.
    char **names;
    int32_t count;
};
// The elements are plain pointers, so the entry gives an elementType and the size of a pointer but
// no elementChild table.
const TkStructElement kNamesTable[] = {
    {.key = "names", .type = JT_ARRAY, .offset = offsetof(Names, names), .size = sizeof(char **),
     .elementType = JT_STRING_PTR, .elementSize = sizeof(char *), .countOffset = offsetof(Names, count),
     .maxCount = 4},
    {.key = nullptr},
};

TEST_F(Descriptor, ArrayOfTexts) {
    JsonPtr json(cJSON_Parse(R"({"names":["a",null,"c"]})"));
    Names n{};
    ASSERT_EQ(TK_JSON_OK, tkJsonToStruct(&n, kNamesTable, json.p, 1, captureLog, nullptr));
    ASSERT_EQ(3, n.count);
    EXPECT_STREQ("a", n.names[0]);
    // A null element stays NULL, unlike a null member such as text in kRecTable, which takes the
    // default text of its entry. It still counts, so the array has three elements.
    EXPECT_EQ(nullptr, n.names[1]);
    EXPECT_STREQ("c", n.names[2]);
    JsonPtr out(tkStructToJson(&n, kNamesTable, captureLog, nullptr));
    EXPECT_EQ(R"({"names":["a",null,"c"]})", printed(out.p));
    // Has to free "a" and "c", step over the NULL between them and then free the pointer block. A
    // text left behind would show up in the fixture's count.
    tkStructFreeElements(&n, kNamesTable, nullptr, nullptr);
    EXPECT_TRUE(gLines.empty());
}

// --- encoding ---

struct EncodeCase {
    // Used as the trace label, so a failure inside the loop names its case.
    const char *name;
    const char *decoded;  // decoded first, then changed by `change`
    // nullptr leaves the record as decoded, and only then is the encoded text decoded again for
    // comparison.
    void (*change)(Rec &r);
    // Compared as printed text, so the order of members and the spelling of numbers count as well.
    const char *json;
};

// In the smallest output inner still appears, because its mandatory level is written even at the
// default 7, while tag and note are left out. A time is written in UTC whatever zone it arrived
// in: 13:00:00+01:00 leaves as 12:00:00Z. A value equal to a non-zero default is dropped, but
// count 0 and ratio 0 are written, since their defaults are 20 and 0.5 and leaving them out would
// change them on the way back.
const EncodeCase kEncodeCases[] = {
    {"defaults are left out, mandatory members and times are not", R"({"name":"ab"})", nullptr,
     R"({"name":"ab","when":"1970-01-01T00:00:00Z","inner":{"level":7}})"},
    {"values other than the defaults",
     R"({"name":"ab","text":"hi","when":"2024-02-29T13:00:00+01:00","count":0,"ratio":0,"mode":"pll","flag":0,
         "inner":{"level":0,"tag":"x","note":"y"}})",
     nullptr,
     R"({"name":"ab","text":"hi","when":"2024-02-29T12:00:00Z","count":0,"ratio":0,"mode":"pll","flag":0,)"
     R"("inner":{"level":0,"tag":"x","note":"y"}})"},
    {"an unknown word goes out as its number", R"({"name":"ab","mode":"turbo"})", nullptr,
     R"({"name":"ab","when":"1970-01-01T00:00:00Z","mode":"-1","inner":{"level":7}})"},
    {"a value past the words goes out as its number", R"({"name":"ab"})", [](Rec &r) { r.mode = 7; },
     R"({"name":"ab","when":"1970-01-01T00:00:00Z","mode":"7","inner":{"level":7}})"},
    {"a NULL text is left out", R"({"name":"ab"})",
     [](Rec &r) { tkStructFreeElement(&r, &kRecTable[1], nullptr, nullptr); },
     R"({"name":"ab","when":"1970-01-01T00:00:00Z","inner":{"level":7}})"},
    {"a non-zero bool goes out as 1", R"({"name":"ab"})", [](Rec &r) { r.flag = 9; },
     R"({"name":"ab","when":"1970-01-01T00:00:00Z","flag":1,"inner":{"level":7}})"},
    {"arrays of records, empty ones too", R"({"name":"ab","items":[{"name":"a","weight":2},{"name":"b"}]})", nullptr,
     R"({"name":"ab","when":"1970-01-01T00:00:00Z","inner":{"level":7},)"
     R"("items":[{"name":"a","weight":2},{"name":"b","weight":0}]})"},
    {"an empty array", R"({"name":"ab","items":[]})", nullptr,
     R"({"name":"ab","when":"1970-01-01T00:00:00Z","inner":{"level":7},"items":[]})"},
};

TEST_F(Descriptor, EncodeCases) {
    for (const EncodeCase &c : kEncodeCases) {
        SCOPED_TRACE(c.name);
        JsonPtr in(cJSON_Parse(c.decoded));
        Rec r{};
        ASSERT_EQ(TK_JSON_OK, tkJsonToStruct(&r, kRecTable, in.p, 1, captureLog, nullptr));
        // The change comes after decoding, which lets a case build states that no JSON text
        // produces, such as mode 7 or flag 9.
        if (c.change != nullptr) c.change(r);
        JsonPtr out(tkStructToJson(&r, kRecTable, captureLog, nullptr));
        EXPECT_EQ(c.json, printed(out.p));

        // What went out decodes to the same record (a changed record may hold what the wire
        // cannot carry back, a NULL text or a number past the words).
        if (c.change == nullptr) {
            Rec again{};
            // Decoding strictly also proves that the encoder wrote no member the table does not
            // know. The turbo case passes this round trip: mode -1 goes out as the text "-1",
            // which is no word of the list and so decodes to -1 again.
            ASSERT_EQ(TK_JSON_OK, tkJsonToStruct(&again, kRecTable, out.p, 1, captureLog, nullptr));
            EXPECT_EQ(dump(r), dump(again));
            tkStructFreeElements(&again, kRecTable, nullptr, nullptr);
        }
        tkStructFreeElements(&r, kRecTable, nullptr, nullptr);
    }
    EXPECT_TRUE(gLines.empty());
}

// --- word lists ---

TEST_F(Descriptor, WordLists) {
    const std::string longWord(129, 'x');
    // The word lists below keep only a pointer into this string, so it has to live as long as the
    // loop that uses them.
    const std::string withLong = "one " + longWord + " three";
    struct Case {
        const char *text;
        const char *words;
        int position;
    };
    // Words match whole and without regard to case: PLL is found at 2, but neither mast nor
    // masterx is master, and an empty text matches nothing. The overlong word ends the search in
    // strIdx: one, which precedes it, is found at 0, while three, which follows it, is reported as
    // -1.
    const Case idx[] = {
        {"slave", "slave master pll", 0}, {"PLL", " slave\tmaster\n pll ", 2}, {"mast", "slave master pll", -1},
        {"masterx", "slave master pll", -1}, {"", "slave master", -1},       {"three", withLong.c_str(), -1},
        {"one", withLong.c_str(), 0},
    };
    for (const Case &c : idx) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.position, strIdx(c.text, c.words, TK_ENUM_WORD_MAX));
    }

    // One byte more than the longest word, for the terminator. The start text makes a call that
    // writes nothing recognisable.
    char buffer[TK_ENUM_WORD_MAX + 1] = "untouched";
    EXPECT_STREQ("pll", strItem(buffer, "slave  master\tpll", 2));
    // An overlong word at the wanted position gives nullptr. Positions past it still work, as the
    // last check shows: strItem steps over the long word to three, where strIdx gives up.
    EXPECT_EQ(nullptr, strItem(buffer, withLong.c_str(), 1));
    // The calls above may have written to the buffer, so the marker is set anew before the two
    // positions that do not exist. For those, strItem returns the buffer itself with its content
    // unchanged.
    strcpy(buffer, "untouched");
    EXPECT_STREQ("untouched", strItem(buffer, "slave master", 2));
    EXPECT_STREQ("untouched", strItem(buffer, "slave master", -1));
    EXPECT_STREQ("three", strItem(buffer, withLong.c_str(), 2));
}

// --- ISO 8601 ---

// Local time matters for texts without a zone: they run under Central European time, whose
// daylight saving the C library decides.
class DescriptorIso8601 : public Descriptor {
protected:
    void SetUp() override {
        // The base part comes first on the way in and last on the way out, so the block counts
        // enclose everything this fixture does.
        Descriptor::SetUp();
        const char *tz = getenv("TZ");
        // Copied at once, because the pointer from getenv may stop being valid when setenv changes
        // the variable.
        savedTz_ = tz != nullptr ? tz : "";
        hadTz_ = tz != nullptr;
        // Written as a full POSIX rule, so no zone database is needed. The sign is reversed there:
        // CET-1 lies one hour ahead of UTC. Summer time runs from the last Sunday in March to the
        // last Sunday in October.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // Makes the C library read the changed variable; TearDown repeats this after restoring it,
        // so that later tests run in the former zone.
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        Descriptor::TearDown();
    }

private:
    std::string savedTz_;
    // Tells an unset TZ from an empty one. The two mean different things to the C library, so
    // restoring must not turn one into the other.
    bool hadTz_ = false;
};

constexpr int64_t kNoonZ = 1709208000;  // 2024-02-29T12:00:00Z

struct IsoCase {
    const char *text;
    int rc;
    // 'D' for a duration and 'T' for a point in time. It is set even when parsing fails, by
    // whether the text begins with P.
    char kind;
    // Seconds: the length of a duration, or the time since 1970 in UTC. 0 for each text that is
    // refused.
    int64_t value;
};

// Durations allow D, H, M and S, in that order and once each, with no T between them, so M means
// minutes: P90M is 5400, and P1D2H is 86400 + 7200 = 93600. A unit without a number counts as 0, a
// number without a unit is refused. A date alone means local midnight: in CET that is 23:00Z of
// the day before, 13 hours ahead of kNoonZ. Second 60 is accepted and gives the same value as the
// start of the next minute.
const IsoCase kIsoCases[] = {
    {"P1D2H", 0, 'D', 93600},
    {"P1D2H3M4S", 0, 'D', 93784},
    {"P90M", 0, 'D', 5400},
    {"PH", 0, 'D', 0},
    {"P", 0, 'D', 0},
    {"P2H1D", -1, 'D', 0},
    {"P1H1H", -1, 'D', 0},
    {"PT1H", -1, 'D', 0},
    {"P1Y", -1, 'D', 0},
    {"P1W", -1, 'D', 0},
    {"P5", -1, 'D', 0},
    {"2024-02-29", 0, 'T', kNoonZ - 13 * 3600},  // local midnight, CET
    {"20240229", 0, 'T', kNoonZ - 13 * 3600},
    {"2024-02-29T13:00:00+01:00", 0, 'T', kNoonZ},
    {"2024-02-29T11:00-01:00", 0, 'T', kNoonZ},
    {"2024-02-29T1300+0100", 0, 'T', kNoonZ},
    {"2024-02-29T13:00+01", 0, 'T', kNoonZ},
    {"20240229T120000Z", 0, 'T', kNoonZ},
    {"2024-02-29 12:00:00.125z", 0, 'T', kNoonZ},
    {"2024-02-29T12:00Z", 0, 'T', kNoonZ},
    {"2024-02-29T12:00:00Z trailing", 0, 'T', kNoonZ},
    {"2024-02-29T00:30+01:00", 0, 'T', kNoonZ - 12 * 3600 - 30 * 60},  // the day before, in UTC
    {"2024-02-29T23:30-01:00", 0, 'T', kNoonZ + 12 * 3600 + 30 * 60},  // the day after
    {"2024-02-29T12:00", 0, 'T', kNoonZ - 3600},                       // local, CET
    {"2024-07-01T12:00", 0, 'T', 1719828000},                          // local, CEST: 10:00Z
    {"2024-02-29T12:00:60Z", 0, 'T', kNoonZ + 60},                     // a leap second
    {"2023-02-29", -1, 'T', 0},
    {"2024-13-01", -1, 'T', 0},
    {"2024-02-29T24:00Z", -1, 'T', 0},
    {"2024-02-29T12:60Z", -1, 'T', 0},
    {"2024-02-29T12", -1, 'T', 0},
    {"2024-02-29T", -1, 'T', 0},
    {"2024-02-29T12:00X", -1, 'T', 0},
    {"2024-02-29T12:00:00+1", -1, 'T', 0},
    {"2024-2-29", -1, 'T', 0},
    {"yesterday", -1, 'T', 0},
    {"", -1, 'T', 0},
};

TEST_F(DescriptorIso8601, Cases) {
    for (const IsoCase &c : kIsoCases) {
        SCOPED_TRACE(c.text);
        // Neither start value occurs in the table, so the expectations also prove that both
        // outputs are written on failure, the value with 0.
        int64_t value = 12345;
        char kind = '?';
        EXPECT_EQ(c.rc, parseISO8601(c.text, &value, &kind));
        EXPECT_EQ(c.kind, kind);
        EXPECT_EQ(c.value, value);

        int64_t point = 12345;
        // A duration is valid for parseISO8601 but is no point in time. parseIsoTimeStr therefore
        // refuses P1D2H with -1 and stores 0.
        bool isPoint = c.rc == 0 && c.kind == 'T';
        EXPECT_EQ(isPoint ? 0 : -1, parseIsoTimeStr(&point, c.text));
        EXPECT_EQ(isPoint ? c.value : 0, point);
    }
    // A missing output pointer is an error even though the date itself is valid.
    EXPECT_EQ(-1, parseIsoTimeStr(nullptr, "2024-02-29"));
}

TEST_F(DescriptorIso8601, TimeZones) {
    struct Case {
        const char *text;
        int rc, hours, minutes;
    };
    // The sign applies to hours and minutes alike, so -0230 gives -2 and -30. That is what keeps
    // -00:30 apart from +00:30, as an hour of 0 cannot carry a sign. Text after a complete zone is
    // ignored, but a single digit as in +5 is refused.
    const Case cases[] = {
        {"Z", 0, 0, 0},           {"z", 0, 0, 0},         {"+05:30", 0, 5, 30}, {"-0230", 0, -2, -30},
        {"+01", 0, 1, 0},         {"-00:30", 0, 0, -30},  {"+0100xyz", 0, 1, 0}, {"+5", -1, 0, 0},
        {"x", -1, 0, 0},          {"", -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // No case expects 99, so the zeros after a refused text must have been written by the
        // call.
        int hours = 99, minutes = 99;
        EXPECT_EQ(c.rc, processTimeZone(c.text, &hours, &minutes));
        EXPECT_EQ(c.hours, hours);
        EXPECT_EQ(c.minutes, minutes);
    }
}

TEST_F(DescriptorIso8601, Periods) {
    struct Case {
        const char *text;
        int rc;
        int64_t end, duration;
    };
    // Kept in a named string because the table below stores only its c_str().
    const std::string longSide = "2024-02-29T12:00Z/" + std::string(128, '1');
    // A period is two sides around a slash, and at least one must be a point in time. Start and
    // duration give the end by addition, duration and end keep the end as it is, and start and end
    // give the duration by subtraction, here 3600. That difference must be positive, so equal or
    // reversed points are refused.
    const Case cases[] = {
        {"2024-02-29T12:00Z/P1D", 0, kNoonZ + 86400, 86400},
        {"P1H/2024-02-29T12:00Z", 0, kNoonZ, 3600},
        {"2024-02-29T12:00Z/2024-02-29T13:00Z", 0, kNoonZ + 3600, 3600},
        {"2024-02-29T13:00Z/2024-02-29T12:00Z", -1, 0, 0},
        {"2024-02-29T12:00Z/2024-02-29T12:00Z", -1, 0, 0},
        {"P1D/P1H", -1, 0, 0},
        {"2024-02-29T12:00Z", -1, 0, 0},
        {longSide.c_str(), -1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Both start at 0, so a refused period passes whether the call stores 0 or leaves them
        // alone.
        int64_t end = 0, duration = 0;
        EXPECT_EQ(c.rc, decodePeriod(c.text, &end, &duration));
        EXPECT_EQ(c.end, end);
        EXPECT_EQ(c.duration, duration);
    }
}

// --- encrypted texts ---

const char *const kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// The 16-byte initialisation vector. It is put in front of each cipher text, and on its own it
// serves as the case of a vector without cipher.
const char *const kIvHex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// hex(IV || cipher) of `plain` as the openssl command line makes it under the known key.
std::string opensslEncrypt(const std::string &plain, bool noPadding) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/descriptor_plain_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    // A short write counts as failure, since openssl would otherwise encrypt only part of the
    // text. The file is closed before the command reads it.
    bool written = write(fd, plain.data(), plain.size()) == static_cast<ssize_t>(plain.size());
    close(fd);
    std::string cipher;
    if (written) {
        // Without padding openssl accepts whole blocks only, so noPadding is meant for plain texts
        // whose length is a multiple of 16.
        std::string command = std::string("openssl enc -aes-256-cbc") + (noPadding ? " -nopad" : "") + " -K " +
                              kKeyHex + " -iv " + kIvHex + " -in " + path;
        FILE *p = popen(command.c_str(), "r");
        if (p != nullptr) {
            char buffer[256];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) cipher.append(buffer, n);
            // A failing command may already have printed something; clearing it turns the failure
            // into the empty result that the caller checks for.
            if (pclose(p) != 0) cipher.clear();
        }
    }
    unlink(path);
    if (cipher.empty()) return "";
    std::string hex = kIvHex;
    char pair[3];
    // unsigned matters here: a negative char would be widened and printed as ffffffxx, and pair
    // would keep only its first two digits.
    for (unsigned char b : cipher) {
        snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

struct Secret {
    // Must hold the hex text that arrives, not just the shorter plain text. The longest valid case
    // has 43 characters, padded to 48 bytes; with the vector that makes 64 bytes or 128 hex
    // digits, plus the terminator.
    char secret[160];
};
const TkStructElement kSecretTable[] = {
    {.key = "secret", .type = JT_ENCRYPTED, .offset = offsetof(Secret, secret), .size = sizeof(Secret::secret)},
    {.key = nullptr},
};

class DescriptorEncrypted : public Descriptor {
protected:
    void SetUp() override {
        Descriptor::SetUp();
        size_t length = 0;
        // Points at the key the decoder itself uses, so writing through it changes the key for the
        // whole process until TearDown puts the old one back.
        uint8_t *key = tkGetAesSessionKey(&length);
        // Checked before the copy and the loop, both of which depend on the key being exactly 32
        // bytes.
        ASSERT_EQ(sizeof saved_, length);
        memcpy(saved_, key, sizeof saved_);
        for (size_t i = 0; i < length; i++) key[i] = static_cast<uint8_t>(i);  // kKeyHex
    }
    void TearDown() override {
        memcpy(tkGetAesSessionKey(nullptr), saved_, sizeof saved_);
        Descriptor::TearDown();
    }

private:
    uint8_t saved_[32] = {};
};

TEST_F(DescriptorEncrypted, Cases) {
    const std::string hello = opensslEncrypt("hello world", false);
    // Sixteen characters fill the block, so the padding needs a second block of its own, and
    // decryption has to remove all of it.
    const std::string block = opensslEncrypt("exactly16bytes!!", false);
    const std::string fox = opensslEncrypt("The quick brown fox jumps over the lazy dog", false);
    // One block whose last byte, 0x11, is no padding.
    const std::string badPadding = opensslEncrypt("AAAAAAAAAAAAAAA\x11", true);
    // Tells a missing or failing openssl command from a fault in the decryption under test.
    ASSERT_FALSE(hello.empty() || block.empty() || fox.empty() || badPadding.empty()) << "openssl enc failed";
    // Two hex digits less are one cipher byte less: the hex is still valid, but the cipher is no
    // longer a multiple of 16 bytes.
    const std::string cut = hello.substr(0, hello.size() - 2);
    // Fills the hex up to 160 digits, the size of the field, which leaves no room for the
    // terminator. The length is refused before any decryption result could matter.
    const std::string tooLong = fox + std::string(sizeof(Secret::secret) - fox.size(), '0');

    struct Case {
        const char *name;
        std::string value;  // "null" stands for JSON null
        int code;
        // nullptr where the content of the field after the failure is not checked.
        const char *plain;
    };
    const Case cases[] = {
        {"one block", hello, TK_JSON_OK, "hello world"},
        {"a whole block of padding", block, TK_JSON_OK, "exactly16bytes!!"},
        {"three blocks", fox, TK_JSON_OK, "The quick brown fox jumps over the lazy dog"},
        {"empty stays empty", "", TK_JSON_OK, ""},
        {"null stays empty", "null", TK_JSON_OK, ""},
        {"bad padding", badPadding, TK_JSON_ILLEGAL_VALUE, ""},
        {"not a whole block", cut, TK_JSON_ILLEGAL_VALUE, ""},
        {"vector without cipher", kIvHex, TK_JSON_ILLEGAL_VALUE, ""},
        {"odd hex length", hello + "0", TK_JSON_ILLEGAL_VALUE, ""},
        {"not hex", "zz" + hello.substr(2), TK_JSON_ILLEGAL_VALUE, ""},
        {"hex longer than the field", tooLong, TK_JSON_TOO_LONG, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gLines.clear();
        std::string json = R"({"secret":)" + (c.value == "null" ? c.value : "\"" + c.value + "\"") + "}";
        JsonPtr in(cJSON_Parse(json.c_str()));
        ASSERT_NE(nullptr, in.p);
        Secret s;
        // Filled with a visible character instead of zeros, so the checks below can tell bytes
        // that were cleared from bytes that were never touched.
        memset(&s, 'X', sizeof s);
        EXPECT_EQ(c.code, tkJsonToStruct(&s, kSecretTable, in.p, 1, captureLog, nullptr));
        if (c.plain != nullptr) {
            EXPECT_STREQ(c.plain, s.secret);
            // Nothing that arrived undecrypted may remain behind the text; a failure leaves none.
            size_t end = c.code == TK_JSON_OK ? c.value.size() : sizeof s.secret;
            // After success only the stretch the hex text had occupied is checked, since the bytes
            // beyond it may still hold the X filling. For hello world, 64 digits arrived and 11
            // characters remain, so bytes 11 to 63 must be 0. After a failed decryption the whole
            // field must be 0.
            for (size_t i = strlen(c.plain); i < end; i++) ASSERT_EQ(0, s.secret[i]) << i;
        }
        // The refused values share one message, whether the hex, the length or the padding was
        // wrong.
        if (c.code == TK_JSON_ILLEGAL_VALUE) {
            ASSERT_FALSE(gLines.empty());
            EXPECT_EQ("(jsonSetValue) AES decryption FAILED for parameter secret", gLines.back().text);
        }
    }
}

TEST_F(DescriptorEncrypted, IsNeverEncoded) {
    Secret s{};
    strcpy(s.secret, "plain");
    // A single encrypted member makes the encoder give up the whole record, so the plain text
    // cannot leave in a partial object. There is no tree to delete afterwards.
    EXPECT_EQ(nullptr, tkStructToJson(&s, kSecretTable, captureLog, nullptr));
    ASSERT_FALSE(gLines.empty());
    EXPECT_EQ("(tkStructToJsonElement) illegal type for json parameter secret", gLines.back().text);
}

}  // namespace
}  // namespace tarvik
