#include "engine/descriptor.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "engine/client_io.h"
#include "runtime/crypto.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "runtime/time.h"

namespace tarvik {
namespace {

// Descriptor tables serve the protocol layers, so their lines go out under the layer's log name.
constexpr int kLogNameIndex = 4;
constexpr int kLogLevel = 0;

// A function pointer carries no format attribute; this never-called twin lets the compiler
// check every line's arguments all the same.
[[maybe_unused]] void checkFormat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void checkFormat(const char *, ...) {}

// Needs `logFn` and `logCtx` in scope; the writing function's name is always the first %s.
// Helpers of jsonSetValue write under its name, since it is the one the callers know.
#define TK_DESC_LOG_AS(writer, fmt, ...)                                                         \
    do {                                                                                         \
        if (false) checkFormat(fmt, writer __VA_OPT__(, ) __VA_ARGS__);                          \
        if (logFn != nullptr)                                                                    \
            logFn(logCtx, kLogNameIndex, kLogLevel, fmt, writer __VA_OPT__(, ) __VA_ARGS__);     \
    } while (0)
#define TK_DESC_LOG(fmt, ...) TK_DESC_LOG_AS(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)

constexpr char kSetValue[] = "jsonSetValue";

template <typename T>
T loadField(const void *p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void storeField(void *p, T v) {
    memcpy(p, &v, sizeof v);
}

char *fieldOf(void *record, const TkStructElement *e) { return static_cast<char *>(record) + e->offset; }
const char *fieldOf(const void *record, const TkStructElement *e) {
    return static_cast<const char *>(record) + e->offset;
}

const char *keyOf(const TkStructElement *e) { return e->key != nullptr ? e->key : ""; }

int kindOf(const cJSON *item) { return item->type & CJSON_KIND_MASK; }

// The JSON kind each element type accepts (JSON null aside); -1 for a type we do not know.
int jsonKindOf(JsonElementType type) {
    switch (type) {
    case JT_STRING:
    case JT_STRING_PTR:
    case JT_TIME:
    case JT_ENUM:
    case JT_ENCRYPTED:
        return CJSON_STRING;
    case JT_INT:
    case JT_DOUBLE:
    case JT_BOOL:
        return CJSON_NUMBER;
    case JT_STRUCT:
        return CJSON_OBJECT;
    case JT_ARRAY:
        return CJSON_ARRAY;
    }
    return -1;
}

// The element that describes one item of an array: the item's own storage, no default, no
// check. It keeps the array's key for log lines only, and counts as mandatory so that encoding
// leaves nothing out and the items keep their positions.
TkStructElement arrayItemElement(const TkStructElement *array) {
    TkStructElement item{};
    item.key = array->key;
    item.type = array->elementType;
    item.offset = 0;
    item.size = array->elementSize;
    item.mandatory = 1;
    item.enumWords = array->enumWords;
    item.child = array->elementChild;
    return item;
}

// Tracking-allocator bytes that may hold key material or plain text; wiped before release.
class SecretBuffer {
public:
    explicit SecretBuffer(size_t size)
        : data_(static_cast<uint8_t *>(my_malloc(size, "jsonSetValue", __LINE__))), size_(size) {}
    ~SecretBuffer() {
        if (data_ == nullptr) return;
        OPENSSL_cleanse(data_, size_);
        my_free(data_, "jsonSetValue", __LINE__);
    }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    uint8_t *get() const { return data_; }

private:
    uint8_t *data_;
    size_t size_;
};

int setText(char *field, const TkStructElement *e, const char *text, TkStructLogFn logFn, TkChannel *logCtx) {
    if (text == nullptr) {
        memset(field, 0, e->size);
        return TK_JSON_OK;
    }
    size_t length = strlen(text);
    if (length >= e->size) {
        TK_DESC_LOG_AS(kSetValue, "(%s) string too long for json parameter %s", keyOf(e));
        return TK_JSON_TOO_LONG;
    }
    memcpy(field, text, length + 1);
    return TK_JSON_OK;
}

int setTextCopy(char *field, const TkStructElement *e, const char *text, bool replacing, TkStructLogFn logFn,
                TkChannel *logCtx) {
    if (e->size != sizeof(char *)) {
        TK_DESC_LOG_AS(kSetValue, "(%s) storage size for object is != sizeof(char *) for json parameter %s", keyOf(e));
        return TK_JSON_ILLEGAL_TYPE;
    }
    // Only a member's value replaces a copy; the defaults pass may meet an uninitialised field.
    if (replacing) my_free(loadField<char *>(field), "jsonSetValue", __LINE__);
    storeField<char *>(field, nullptr);
    if (text == nullptr) return TK_JSON_OK;
    size_t length = strlen(text);
    auto *copy = static_cast<char *>(my_malloc(length + 1, "jsonSetValue", __LINE__));
    if (copy == nullptr) {
        TK_DESC_LOG_AS(kSetValue, "(%s) could not allocate %d bytes for string parameter %s", static_cast<int>(length + 1),
                    keyOf(e));
        return TK_JSON_NO_MEMORY;
    }
    memcpy(copy, text, length + 1);
    storeField(field, copy);
    return TK_JSON_OK;
}

// Replaces the hex text in the field by the text it decrypts to. The value must be the 16-byte
// vector and at least one whole cipher block, and the padding must check: anything else would
// hand on bytes nobody encrypted, so it fails and leaves the field empty.
int decryptField(char *field, const TkStructElement *e, TkStructLogFn logFn, TkChannel *logCtx) {
    size_t hexLength = strlen(field);
    if (hexLength == 0) return TK_JSON_OK;
    size_t capacity = hexLength / 2 + 1;
    SecretBuffer decoded(capacity);
    SecretBuffer plain(capacity);
    if (decoded.get() == nullptr || plain.get() == nullptr) {
        memset(field, 0, e->size);
        TK_DESC_LOG_AS(kSetValue, "(%s) could not allocate %d bytes for encrypted parameter %s", static_cast<int>(capacity),
                    keyOf(e));
        return TK_JSON_NO_MEMORY;
    }
    int length = hexdec(decoded.get(), field, capacity);
    size_t keyLength = 0;
    const uint8_t *key = tkGetAesSessionKey(&keyLength);
    int plainLength = -1;
    if (length >= AES_IV_SIZE + 16 && (length - AES_IV_SIZE) % 16 == 0 && key != nullptr &&
        keyLength == static_cast<size_t>(AES_KEY_SIZE))
        plainLength = aesDecrypt(decoded.get() + AES_IV_SIZE, length - AES_IV_SIZE, key, decoded.get(), plain.get());
    if (plainLength < 0) {
        memset(field, 0, e->size);
        TK_DESC_LOG_AS(kSetValue, "(%s) AES decryption FAILED for parameter %s", keyOf(e));
        return TK_JSON_ILLEGAL_VALUE;
    }
    // The plain text is shorter than the hex text by more than its padding, so it fits.
    memset(field, 0, hexLength);
    memcpy(field, plain.get(), static_cast<size_t>(plainLength));
    return TK_JSON_OK;
}

int setArray(void *record, const TkStructElement *e, const cJSON *item, int strict, TkStructLogFn logFn,
             TkChannel *logCtx) {
    char *field = fieldOf(record, e);
    char *countField = static_cast<char *>(record) + e->countOffset;
    if (e->size != sizeof(void *)) {
        TK_DESC_LOG_AS(kSetValue, "(%s) storage size for object is != sizeof(char *) for array json parameter %s", keyOf(e));
        return TK_JSON_ILLEGAL_TYPE;
    }
    if (item != nullptr) tkStructFreeElement(record, e, logFn, logCtx);
    storeField<void *>(field, nullptr);
    if (item == nullptr || kindOf(item) == CJSON_NULL) {
        storeField<int32_t>(countField, 0);
        return TK_JSON_OK;
    }
    // An item of an array has no count field of its own: arrays of arrays cannot be described.
    if (e->elementType == JT_ARRAY || jsonKindOf(e->elementType) < 0 || e->elementSize == 0) {
        TK_DESC_LOG_AS(kSetValue, "(%s) illegal type for element in json array for parameter %s", keyOf(e));
        return TK_JSON_ILLEGAL_TYPE;
    }
    int count = cJSON_GetArraySize(item);
    if (count > e->maxCount) {
        TK_DESC_LOG_AS(kSetValue, "(%s) %d elements in json array for parameter %s, at most %d accepted", count, keyOf(e),
                    e->maxCount);
        return TK_JSON_ILLEGAL_VALUE;
    }
    // An empty JSON array still gets an array, so that it encodes as [] again.
    auto *array = static_cast<char *>(my_calloc(count > 0 ? count : 1, e->elementSize, "jsonSetValue", __LINE__));
    if (array == nullptr) {
        TK_DESC_LOG_AS(kSetValue, "(%s) could not allocate %d bytes for array json parameter %s",
                    static_cast<int>(static_cast<size_t>(count) * e->elementSize), keyOf(e));
        return TK_JSON_NO_MEMORY;
    }
    TkStructElement itemElement = arrayItemElement(e);
    auto release = [&]() {
        for (int i = 0; i < count; i++) tkStructFreeElement(array + i * e->elementSize, &itemElement, logFn, logCtx);
        my_free(array, "jsonSetValue", __LINE__);
    };
    int i = 0;
    for (const cJSON *c = item->child; c != nullptr && i < count; c = c->next, i++) {
        if (kindOf(c) != CJSON_NULL && kindOf(c) != jsonKindOf(e->elementType)) {
            TK_DESC_LOG_AS(kSetValue, "(%s) illegal type for element in json array for parameter %s", keyOf(e));
            release();
            return TK_JSON_ILLEGAL_TYPE;
        }
        int rc = jsonSetValue(array + i * e->elementSize, &itemElement, c, strict, logFn, logCtx);
        if (rc != TK_JSON_OK) {
            release();
            return rc;
        }
    }
    storeField<int32_t>(countField, count);
    storeField<void *>(field, array);
    return TK_JSON_OK;
}

// The value of a number that an integer or 0/1 member takes: an integer (20, and also 20.0 or
// 2e1, which name the same number) within [low, high]. Anything else is refused: cut or rounded,
// 4294967316 or 1.5 would be another value than the one sent, and one that might pass the
// element's check. Whether it is an integer, and which, the parser took from the number's text:
// the double made of 20.000000000000004 is as close to 20 as that of 20.0.
int integerValue(const cJSON *item, const TkStructElement *e, const char *typeName, int64_t low, int64_t high,
                 int64_t *value, TkStructLogFn logFn, TkChannel *logCtx) {
    if (item->whole != CJSON_WHOLE_EXACT && item->whole != CJSON_WHOLE_BEYOND) {
        TK_DESC_LOG_AS(kSetValue, "(%s) value for %s is not an integer for json parameter %s", typeName, keyOf(e));
        return TK_JSON_ILLEGAL_VALUE;
    }
    // Beyond 64 bits the value shown is the limit on its side, as the parser keeps it.
    const int64_t number = item->valuewhole;
    if (item->whole == CJSON_WHOLE_BEYOND || number < low || number > high) {
        TK_DESC_LOG_AS(kSetValue, "(%s) value %lld for %s is not within %lld to %lld for json parameter %s",
                       static_cast<long long>(number), typeName, static_cast<long long>(low),
                       static_cast<long long>(high), keyOf(e));
        return TK_JSON_OUT_OF_RANGE;
    }
    *value = number;
    return TK_JSON_OK;
}

// A member passes strict mode when some key, over the key's own length, begins its name.
bool memberKnown(const TkStructElement *table, const char *name) {
    if (name == nullptr) return false;
    for (const TkStructElement *e = table; e != nullptr && e->key != nullptr; e++)
        if (strncasecmp(name, e->key, strlen(e->key)) == 0) return true;
    return false;
}

// Exactly n ASCII digits at p; stops at the first other character, so never reads past a NUL.
bool readDigits(const char *p, int n, int *out) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

int monthDays(int month, int year) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year - 1900) ? 29 : days[month - 1];
}

// "P" is already behind `p`. The units come in the order D H M S, each at most once; the sum
// is 32-bit arithmetic, as the value always was.
int parseDuration(const char *p, int64_t *value) {
    static const char kUnits[] = "DHMS";
    static const uint32_t kSeconds[] = {86400, 3600, 60, 1};
    uint32_t total = 0;
    int nextUnit = 0;
    while (*p != '\0') {
        uint32_t n = 0;
        while (isdigit(static_cast<unsigned char>(*p))) n = n * 10 + static_cast<uint32_t>(*p++ - '0');
        if (*p == '\0') return -1;
        const char *unit = strchr(kUnits, *p);
        if (unit == nullptr) return -1;
        int index = static_cast<int>(unit - kUnits);
        if (index < nextUnit) return -1;
        nextUnit = index + 1;
        total += n * kSeconds[index];
        p++;
    }
    *value = static_cast<int32_t>(total);
    return 0;
}

int parsePointInTime(const char *p, int64_t *value) {
    int year, month, day;
    if (readDigits(p, 4, &year) && p[4] == '-' && readDigits(p + 5, 2, &month) && p[7] == '-' &&
        readDigits(p + 8, 2, &day))
        p += 10;
    else if (readDigits(p, 4, &year) && readDigits(p + 4, 2, &month) && readDigits(p + 6, 2, &day))
        p += 8;
    else
        return -1;
    // mktime would quietly turn 2023-02-29 into 1 March: a wrong instant, not a date.
    if (month < 1 || month > 12 || day < 1 || day > monthDays(month, year)) return -1;

    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = -1;
    bool zone = false;
    int zoneHours = 0, zoneMinutes = 0;
    if (*p != '\0') {
        if (*p == 'T' || *p == ' ') p++;
        int hours, minutes, seconds = 0;
        if (readDigits(p, 2, &hours) && p[2] == ':' && readDigits(p + 3, 2, &minutes))
            p += 5;
        else if (readDigits(p, 2, &hours) && readDigits(p + 2, 2, &minutes))
            p += 4;
        else
            return -1;
        if (*p == ':') p++;
        if (*p != '\0') {
            if (readDigits(p, 2, &seconds)) {
                p += 2;
            } else {
                if (processTimeZone(p, &zoneHours, &zoneMinutes) != 0) return -1;
                zone = true;
            }
        }
        if (!zone) {
            if (*p == '.') {
                p++;
                while (isdigit(static_cast<unsigned char>(*p))) p++;
            }
            if (*p != '\0') {
                if (processTimeZone(p, &zoneHours, &zoneMinutes) != 0) return -1;
                zone = true;
            }
        }
        if (hours > 23 || minutes > 59 || seconds > 60) return -1;
        tm.tm_hour = hours;
        tm.tm_min = minutes;
        tm.tm_sec = seconds;
    }
    time_t t;
    if (zone) {
        // The offset goes onto the instant, not the fields: 00:30+01:00 is the previous day's 23:30Z.
        t = timegm_portable(&tm);
        if (t == -1) return -1;
        t -= static_cast<time_t>(zoneHours) * 3600 + static_cast<time_t>(zoneMinutes) * 60;
    } else {
        t = mktime(&tm);
        if (t == -1) return -1;
    }
    *value = t;
    return 0;
}

}  // namespace

// --- decode ---

int tkJsonToStruct(void *record, const TkStructElement *table, const cJSON *object, int strict,
                   TkStructLogFn logFn, TkChannel *logCtx) {
    return jsonToStructInternal(record, table, object, strict, 0, logFn, logCtx);
}

int jsonToStructInternal(void *record, const TkStructElement *table, const cJSON *object, int strict,
                         int defaultsOnly, TkStructLogFn logFn, TkChannel *logCtx) {
    if (record == nullptr) {
        TK_DESC_LOG("(%s) passed NULL pointer");
        return TK_JSON_ILLEGAL_VALUE;
    }
    const cJSON *members = object != nullptr && kindOf(object) == CJSON_OBJECT ? object : nullptr;
    if (strict && members != nullptr) {
        for (const cJSON *c = members->child; c != nullptr; c = c->next) {
            if (!memberKnown(table, c->string)) {
                TK_DESC_LOG("(%s) unknown json variable %s", c->string != nullptr ? c->string : "");
                return TK_JSON_UNKNOWN_MEMBER;
            }
        }
    }
    tkInitElements(record, table, logFn, logCtx);
    for (const TkStructElement *e = table; e != nullptr && e->key != nullptr; e++) {
        const cJSON *item = members != nullptr ? cJSON_GetObjectItem(members, e->key) : nullptr;
        int rc = TK_JSON_OK;
        if (item != nullptr) {
            rc = jsonSetValue(record, e, item, strict, logFn, logCtx);
        } else if (e->mandatory && !defaultsOnly) {
            TK_DESC_LOG("(%s) mandatory parameter %s missing", e->key);
            rc = TK_JSON_MISSING;
        }
        if (rc != TK_JSON_OK) {
            tkStructFreeElements(record, table, logFn, logCtx);
            return rc;
        }
    }
    return TK_JSON_OK;
}

int jsonSetValue(void *record, const TkStructElement *element, const cJSON *item, int strict, TkStructLogFn logFn,
                 TkChannel *logCtx) {
    if (record == nullptr || element == nullptr) {
        TK_DESC_LOG("(%s) passed NULL pointer");
        return TK_JSON_ILLEGAL_VALUE;
    }
    const TkStructElement *e = element;
    char *field = fieldOf(record, e);
    bool isNull = item != nullptr && kindOf(item) == CJSON_NULL;
    if (item != nullptr && !isNull && kindOf(item) != jsonKindOf(e->type)) {
        TK_DESC_LOG("(%s) illegal type for json parameter %s", keyOf(e));
        return TK_JSON_ILLEGAL_TYPE;
    }
    const char *text = e->defaultText;
    if (item != nullptr && !isNull && kindOf(item) == CJSON_STRING)
        text = item->valuestring != nullptr ? item->valuestring : "";

    switch (e->type) {
    case JT_STRING:
        return setText(field, e, text, logFn, logCtx);

    case JT_STRING_PTR:
        return setTextCopy(field, e, text, item != nullptr, logFn, logCtx);

    case JT_TIME: {
        storeField<int64_t>(field, 0);
        if (text == nullptr) return TK_JSON_OK;
        int64_t value = 0;
        if (parseIsoTimeStr(&value, text) != 0) {
            TK_DESC_LOG("(%s) illegal value '%s' for JT_TIME on json parameter %s", text, keyOf(e));
            return TK_JSON_ILLEGAL_VALUE;
        }
        storeField(field, value);
        if (e->timeCheck != nullptr && e->timeCheck(value) != 0) {
            TK_DESC_LOG("(%s) value for JT_TIME out of range for json parameter %s", keyOf(e));
            return TK_JSON_OUT_OF_RANGE;
        }
        return TK_JSON_OK;
    }

    case JT_INT: {
        int32_t value = item != nullptr ? 0 : e->intDefault;  // JSON null is 0
        if (item != nullptr && !isNull) {
            int64_t number = 0;
            int rc = integerValue(item, e, "INT", INT32_MIN, INT32_MAX, &number, logFn, logCtx);
            if (rc != TK_JSON_OK) return rc;
            value = static_cast<int32_t>(number);
        }
        storeField(field, value);
        if (e->intCheck != nullptr && e->intCheck(value) != 0) {
            TK_DESC_LOG("(%s) value for INT out of range for json parameter %s", keyOf(e));
            return TK_JSON_OUT_OF_RANGE;
        }
        return TK_JSON_OK;
    }

    case JT_DOUBLE: {
        double value = item != nullptr ? 0.0 : e->doubleDefault;  // JSON null is 0
        if (item != nullptr && !isNull) {
            // The parser's extended precision reaches past a double: 1e400 would become infinity.
            if (!(std::fabs(item->valuedouble) <= DBL_MAX)) {
                TK_DESC_LOG("(%s) value for DOUBLE does not fit a double for json parameter %s", keyOf(e));
                return TK_JSON_OUT_OF_RANGE;
            }
            value = static_cast<double>(item->valuedouble);
        }
        storeField(field, value);
        if (e->doubleCheck != nullptr && e->doubleCheck(value) != 0) {
            TK_DESC_LOG("(%s) value for DOUBLE out of range for json parameter %s", keyOf(e));
            return TK_JSON_OUT_OF_RANGE;
        }
        return TK_JSON_OK;
    }

    case JT_ENUM:
        storeField<int32_t>(field, text == nullptr ? 0 : strIdx(text, e->enumWords, TK_ENUM_WORD_MAX));
        return TK_JSON_OK;

    case JT_BOOL: {
        int32_t value = item != nullptr ? 0 : e->boolDefault;  // JSON null is 0
        if (item != nullptr && !isNull) {
            // Any integer the 32 bits of an INT hold is a truth value: non-zero ones are 1.
            int64_t number = 0;
            int rc = integerValue(item, e, "BOOL", INT32_MIN, INT32_MAX, &number, logFn, logCtx);
            if (rc != TK_JSON_OK) return rc;
            value = number != 0 ? 1 : 0;
        }
        storeField(field, value);
        if (value != 0 && value != 1) {
            TK_DESC_LOG("(%s) value for BOOL out of range for json parameter %s", keyOf(e));
            return TK_JSON_ILLEGAL_VALUE;
        }
        return TK_JSON_OK;
    }

    case JT_STRUCT:
        // The nested record already holds its defaults (copies among them): release them before
        // they are stored again, or the copies would be lost.
        if (item != nullptr && !isNull) {
            tkStructFreeElements(field, e->child, logFn, logCtx);
            return jsonToStructInternal(field, e->child, item, strict, 0, logFn, logCtx);
        }
        if (e->createDefault) {
            if (item != nullptr) tkStructFreeElements(field, e->child, logFn, logCtx);
            tkInitElements(field, e->child, logFn, logCtx);
        }
        return TK_JSON_OK;

    case JT_ARRAY:
        return setArray(record, e, item, strict, logFn, logCtx);

    case JT_ENCRYPTED: {
        int rc = setText(field, e, text, logFn, logCtx);
        if (rc != TK_JSON_OK) return rc;
        return decryptField(field, e, logFn, logCtx);
    }
    }
    TK_DESC_LOG("(%s) illegal type for json parameter %s", keyOf(e));
    return TK_JSON_ILLEGAL_TYPE;
}

void tkInitElements(void *record, const TkStructElement *table, TkStructLogFn logFn, TkChannel *logCtx) {
    if (record == nullptr) return;
    for (const TkStructElement *e = table; e != nullptr && e->key != nullptr; e++) {
        switch (e->type) {
        case JT_STRUCT:
            tkInitElements(fieldOf(record, e), e->child, logFn, logCtx);
            break;
        case JT_ARRAY:
            if (e->size == sizeof(void *)) storeField<void *>(fieldOf(record, e), nullptr);
            break;
        default:
            // A bad default is logged here and again when it is used; the pass itself goes on.
            (void)jsonSetValue(record, e, nullptr, 0, logFn, logCtx);
            break;
        }
    }
}

// --- encode ---

cJSON *tkStructToJson(const void *record, const TkStructElement *table, TkStructLogFn logFn, TkChannel *logCtx) {
    if (record == nullptr) {
        TK_DESC_LOG("(%s) passed NULL pointer");
        return nullptr;
    }
    cJSON *object = cJSON_CreateObject();
    if (object == nullptr) {
        TK_DESC_LOG("(%s) out of memory");
        return nullptr;
    }
    for (const TkStructElement *e = table; e != nullptr && e->key != nullptr; e++) {
        if (tkStructToJsonElement(record, e, object, 0, logFn, logCtx) != 0) {
            cJSON_Delete(object);
            return nullptr;
        }
    }
    return object;
}

int tkStructToJsonElement(const void *record, const TkStructElement *element, cJSON *parent, int inArray,
                          TkStructLogFn logFn, TkChannel *logCtx) {
    if (record == nullptr || element == nullptr || parent == nullptr) {
        TK_DESC_LOG("(%s) passed NULL pointer");
        return -1;
    }
    const TkStructElement *e = element;
    const char *field = fieldOf(record, e);
    bool keep = e->mandatory || inArray;
    cJSON *item = nullptr;

    switch (e->type) {
    case JT_STRING: {
        size_t length = strnlen(field, e->size);
        if (length == e->size) {
            // A full field without its NUL: hand on what it holds, never what follows it.
            auto *copy = static_cast<char *>(my_malloc(length + 1, __func__, __LINE__));
            if (copy == nullptr) break;
            memcpy(copy, field, length);
            copy[length] = '\0';
            item = cJSON_CreateString(copy);
            my_free(copy, __func__, __LINE__);
            break;
        }
        if (!keep && e->defaultText != nullptr && strcmp(field, e->defaultText) == 0) return 0;
        item = cJSON_CreateString(field);
        break;
    }

    case JT_STRING_PTR: {
        if (e->size != sizeof(char *)) {
            TK_DESC_LOG("(%s) storage size for object is != sizeof(char *) for json parameter %s", keyOf(e));
            return -1;
        }
        const char *text = loadField<const char *>(field);
        if (text == nullptr) {
            if (!inArray) return 0;
            item = cJSON_CreateNull();  // keeps the positions of the other items
            break;
        }
        if (!keep && e->defaultText != nullptr && strcmp(text, e->defaultText) == 0) return 0;
        item = cJSON_CreateString(text);
        break;
    }

    case JT_TIME: {
        time_t t = static_cast<time_t>(loadField<int64_t>(field));
        struct tm tm {};
        if (gmtime_portable(&t, &tm) == nullptr) {
            TK_DESC_LOG("(%s) illegal value for JT_TIME on json parameter %s", keyOf(e));
            return -1;
        }
        char text[64];
        snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        item = cJSON_CreateString(text);
        break;
    }

    case JT_INT: {
        int32_t value = loadField<int32_t>(field);
        if (!keep && e->intDefault != 0 && value == e->intDefault) return 0;
        item = cJSON_CreateInt64Number(value);
        break;
    }

    case JT_DOUBLE: {
        double value = loadField<double>(field);
        if (!keep && e->doubleDefault != 0 && value == e->doubleDefault) return 0;
        item = cJSON_CreateNumber(value);
        break;
    }

    case JT_ENUM: {
        int32_t value = loadField<int32_t>(field);
        char text[TK_ENUM_WORD_MAX + 1];
        // strItem leaves the number in place when there is no word, or no short enough word.
        snprintf(text, sizeof text, "%d", value);
        strItem(text, e->enumWords, value);
        if (!keep && (e->enumDefault == nullptr || strncmp(text, e->enumDefault, strlen(e->enumDefault)) == 0))
            return 0;
        item = cJSON_CreateString(text);
        break;
    }

    case JT_BOOL: {
        int32_t value = loadField<int32_t>(field);
        if (!keep && e->boolDefault != 0 && value == e->boolDefault) return 0;
        item = cJSON_CreateInt64Number(value != 0 ? 1 : 0);
        break;
    }

    case JT_STRUCT:
        item = tkStructToJson(field, e->child, logFn, logCtx);
        if (item == nullptr) return -1;
        break;

    case JT_ARRAY: {
        if (e->size != sizeof(void *) || e->elementType == JT_ARRAY) {
            TK_DESC_LOG("(%s) illegal type for json parameter %s", keyOf(e));
            return -1;
        }
        const char *array = loadField<const char *>(field);
        if (array == nullptr) return 0;
        item = cJSON_CreateArray();
        if (item == nullptr) break;
        int32_t count = loadField<int32_t>(static_cast<const char *>(record) + e->countOffset);
        TkStructElement itemElement = arrayItemElement(e);
        for (int32_t i = 0; i < count; i++) {
            if (tkStructToJsonElement(array + static_cast<size_t>(i) * e->elementSize, &itemElement, item, 1, logFn,
                                      logCtx) != 0) {
                cJSON_Delete(item);
                return -1;
            }
        }
        break;
    }

    default:  // JT_ENCRYPTED never goes back on the wire
        TK_DESC_LOG("(%s) illegal type for json parameter %s", keyOf(e));
        return -1;
    }

    if (item == nullptr) {
        TK_DESC_LOG("(%s) could not allocate json object json parameter %s", keyOf(e));
        return -1;
    }
    if (inArray)
        cJSON_AddItemToArray(parent, item);
    else
        cJSON_AddItemToObject(parent, e->key, item);
    return 0;
}

// --- release ---

void tkStructFreeElements(void *record, const TkStructElement *table, TkStructLogFn logFn, TkChannel *logCtx) {
    if (record == nullptr) return;
    for (const TkStructElement *e = table; e != nullptr && e->key != nullptr; e++)
        tkStructFreeElement(record, e, logFn, logCtx);
}

void tkStructFreeElement(void *record, const TkStructElement *element, TkStructLogFn logFn, TkChannel *logCtx) {
    if (record == nullptr || element == nullptr) return;
    const TkStructElement *e = element;
    char *field = fieldOf(record, e);
    switch (e->type) {
    case JT_STRUCT:
        tkStructFreeElements(field, e->child, logFn, logCtx);
        break;
    case JT_ARRAY: {
        if (e->size != sizeof(void *)) break;
        auto *array = loadField<char *>(field);
        if (array == nullptr) break;
        char *countField = static_cast<char *>(record) + e->countOffset;
        int32_t count = loadField<int32_t>(countField);
        // Items own what they decoded too: records, and texts of an array of JT_STRING_PTR.
        TkStructElement itemElement = arrayItemElement(e);
        if (e->elementType != JT_ARRAY)
            for (int32_t i = 0; i < count; i++)
                tkStructFreeElement(array + static_cast<size_t>(i) * e->elementSize, &itemElement, logFn, logCtx);
        my_free(array, __func__, __LINE__);
        storeField<void *>(field, nullptr);
        storeField<int32_t>(countField, 0);
        break;
    }
    case JT_STRING_PTR:
        if (e->size != sizeof(char *)) break;
        my_free(loadField<char *>(field), __func__, __LINE__);
        storeField<char *>(field, nullptr);
        break;
    case JT_ENCRYPTED:
        // A decrypted secret (a private key, a password) does not outlive its record's use.
        OPENSSL_cleanse(field, e->size);
        break;
    default:
        break;
    }
}

void tkJsonFree(cJSON *object) { cJSON_Delete(object); }

// --- ISO 8601 ---

int parseISO8601(const char *text, int64_t *value, char *kind) {
    bool duration = text != nullptr && text[0] == 'P';
    if (kind != nullptr) *kind = duration ? 'D' : 'T';
    if (value == nullptr) return -1;
    *value = 0;
    if (text == nullptr) return -1;
    return duration ? parseDuration(text + 1, value) : parsePointInTime(text, value);
}

int processTimeZone(const char *text, int *hours, int *minutes) {
    if (text == nullptr || hours == nullptr || minutes == nullptr) return -1;
    *hours = 0;
    *minutes = 0;
    if (*text == 'Z' || *text == 'z') return 0;
    if (*text != '+' && *text != '-') return -1;
    int sign = *text == '-' ? -1 : 1;
    const char *p = text + 1;
    int h, m = 0;
    if (!readDigits(p, 2, &h)) return -1;
    if (!(p[2] == ':' && readDigits(p + 3, 2, &m)) && !readDigits(p + 2, 2, &m)) m = 0;
    *hours = sign * h;
    *minutes = sign * m;
    return 0;
}

int parseIsoTimeStr(int64_t *value, const char *text) {
    if (value == nullptr) return -1;
    char kind = 0;
    if (parseISO8601(text, value, &kind) != 0 || kind != 'T') {
        *value = 0;
        return -1;
    }
    return 0;
}

int decodePeriod(const char *text, int64_t *end, int64_t *duration) {
    constexpr size_t kSideMax = 128;
    if (text == nullptr || end == nullptr || duration == nullptr) return -1;
    const char *slash = strchr(text, '/');
    if (slash == nullptr) return -1;
    size_t lengthA = static_cast<size_t>(slash - text);
    size_t lengthB = strlen(slash + 1);
    if (lengthA >= kSideMax || lengthB >= kSideMax) return -1;
    char a[kSideMax], b[kSideMax];
    memcpy(a, text, lengthA);
    a[lengthA] = '\0';
    memcpy(b, slash + 1, lengthB + 1);
    // A side that does not parse counts as 0 of the kind its first character announces.
    int64_t valueA, valueB;
    char kindA, kindB;
    (void)parseISO8601(a, &valueA, &kindA);
    (void)parseISO8601(b, &valueB, &kindB);
    if (kindA == 'T' && kindB == 'D') {
        *end = valueA + valueB;
        *duration = valueB;
    } else if (kindA == 'D' && kindB == 'T') {
        *end = valueB;
        *duration = valueA;
    } else if (kindA == 'T' && kindB == 'T') {
        if (valueA >= valueB) return -1;
        *end = valueB;
        *duration = valueB - valueA;
    } else {
        return -1;
    }
    return 0;
}

// --- word lists ---

namespace {

// Steps *cursor over the next word of a white-space separated list; false at its end.
bool nextWord(const char **cursor, const char **word, size_t *length) {
    const char *p = *cursor;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) p++;
    if (*p == '\0') return false;
    *word = p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) p++;
    *length = static_cast<size_t>(p - *word);
    *cursor = p;
    return true;
}

// strncasecmp(text, word, maxLength) == 0 for a word of `length` characters without its NUL.
bool equalOver(const char *text, const char *word, size_t length, int maxLength) {
    for (int i = 0; i < maxLength; i++) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<size_t>(i) < length ? static_cast<unsigned char>(word[i]) : '\0';
        if (tolower(a) != tolower(b)) return false;
        if (a == '\0') return true;
    }
    return true;
}

}  // namespace

int strIdx(const char *text, const char *words, int maxLength) {
    if (text == nullptr || words == nullptr || maxLength < 0) return -1;
    const char *cursor = words, *word;
    size_t length;
    for (int position = 0; nextWord(&cursor, &word, &length); position++) {
        if (length > static_cast<size_t>(maxLength)) return -1;
        if (equalOver(text, word, length, maxLength)) return position;
    }
    return -1;
}

char *strItem(char *buffer, const char *words, int position) {
    if (buffer == nullptr || words == nullptr || position < 0) return buffer;
    const char *cursor = words, *word;
    size_t length;
    for (int i = 0; i <= position; i++)
        if (!nextWord(&cursor, &word, &length)) return buffer;
    if (length > static_cast<size_t>(TK_ENUM_WORD_MAX)) return nullptr;
    memcpy(buffer, word, length);
    buffer[length] = '\0';
    return buffer;
}

#undef TK_DESC_LOG
#undef TK_DESC_LOG_AS

}  // namespace tarvik
