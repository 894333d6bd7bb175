#include "runtime/json.h"

#include "runtime/json_int.h"
#include "runtime/strings.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarvik {

void *cJSON_default_malloc(size_t size, const char * /*function*/, int /*line*/) {
    return std::malloc(size);
}

void cJSON_default_free(void *p, const char * /*function*/, int /*line*/) {
    std::free(p);
}

cJSONMallocFn _cJSON_malloc = cJSON_default_malloc;
cJSONFreeFn _cJSON_free = cJSON_default_free;

namespace {

// Process-wide like the hooks; atomic only so that parses on worker threads do not race on it.
std::atomic<const char *> ep{nullptr};

void setErrorPtr(const char *at) {
    ep.store(at, std::memory_order_relaxed);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int32_t kindOf(const cJSON *item) {
    return item->type & CJSON_KIND_MASK;
}

cJSON *cJSON_New_Item() {
    auto *item = static_cast<cJSON *>(_cJSON_malloc(sizeof(cJSON), "cJSON_New_Item", __LINE__));
    if (item != nullptr) std::memset(static_cast<void *>(item), 0, sizeof(cJSON));
    return item;
}

// A parsed member's key sits right behind the item in the same allocation.
char *inlineKey(cJSON *item) { return reinterpret_cast<char *>(item + 1); }

// ownsKey: the item's key is a separate allocation that goes with the item. The mark, not the
// address alone, tells an inline key: an allocator without headers could place a separate key
// right behind an item.
bool ownsKey(cJSON *item) {
    return item->string != nullptr && !(item->type & CJSON_STRING_IS_CONST) &&
           !(item->keyInline && item->string == inlineKey(item));
}

char *cJSON_strdup(const char *text) {
    size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(_cJSON_malloc(size, "cJSON_strdup", __LINE__));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

// Two NULL texts are equal; one NULL text differs from everything.
int cJSON_strcasecmp(const char *s1, const char *s2) {
    if (s1 == nullptr) return s2 == nullptr ? 0 : 1;
    if (s2 == nullptr) return 1;
    const auto *a = reinterpret_cast<const unsigned char *>(s1);
    const auto *b = reinterpret_cast<const unsigned char *>(s2);
    for (; lowerAscii(*a) == lowerAscii(*b); a++, b++) {
        if (*a == '\0') return 0;
    }
    return lowerAscii(*a) - lowerAscii(*b);
}

// Truncation towards zero that saturates instead of overflowing; NaN gives 0.
int64_t truncateToInt64(long double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0L) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0L) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// Bytes 1 to 32 are white space to the parser.
const char *skip(const char *in) {
    while (in != nullptr && static_cast<unsigned char>(*in - 1) < 32) in++;
    return in;
}

// --- Parser ---

// 10^k as the C library's double-precision pow gives it. The exponents of ordinary numbers come
// from a table filled by that same pow, so the value is the same, without a pow call per number.
double powerOfTen(int64_t k) {
    constexpr int kSpan = 32;
    struct Table {
        double v[2 * kSpan + 1];
        Table() {
            for (int i = -kSpan; i <= kSpan; i++) v[i + kSpan] = std::pow(10.0, static_cast<double>(i));
        }
    };
    static const Table table;
    if (k >= -kSpan && k <= kSpan) return table.v[k + kSpan];
    return std::pow(10.0, static_cast<double>(k));
}

// Exponent digits beyond this only push the power further past the range of a double.
constexpr int64_t kExponentCap = 1000000000;

// Whether a number's text names an integer, from its digits alone: the text is M x 10^(exponent -
// fraction digits), and M with its trailing zeros taken off is M' x 10^z. It is an integer when M'
// is 0 or no negative power of ten is left, that is when exponent - fraction digits + z >= 0. The
// capped exponent cannot change that for a text shorter than the cap: neither the fraction's
// digits nor z can outweigh it.
struct WholeDigits {
    static constexpr int64_t kMaxDigits = 19;  // M' of more digits, times any power of ten, passes 2^63
    uint64_t value = 0;         // M', while it has at most kMaxDigits digits
    int64_t digits = 0;         // digits of M' (from its first non-zero digit); 0 while M is 0
    int64_t zerosBehind = 0;    // z: zeros after the last non-zero digit

    void add(unsigned digit) {
        if (digit == 0) {
            if (digits > 0) zerosBehind++;
            return;
        }
        // The zeros behind the last non-zero digit are inside M' now.
        if (digits + zerosBehind + 1 <= kMaxDigits) {
            for (int64_t i = 0; i < zerosBehind; i++) value *= 10;
            value = value * 10 + digit;
        }
        digits += zerosBehind + 1;
        zerosBehind = 0;
    }

    // `power` is exponent - fraction digits. Returns the CJSON_WHOLE_* kind and stores the value
    // (the 64-bit limit on its side when it lies beyond).
    int32_t judge(bool negative, int64_t power, int64_t *out) const {
        *out = 0;
        if (digits == 0) return CJSON_WHOLE_EXACT;  // -0.0 and 0e400 are 0
        const int64_t left = power + zerosBehind;
        if (left < 0) return CJSON_WHOLE_NONE;
        const int64_t edge = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        // At least 10^(digits - 1 + left): with 20 digits or more beyond 2^63 without a product.
        if (digits + left > kMaxDigits) {
            *out = edge;
            return CJSON_WHOLE_BEYOND;
        }
        uint64_t magnitude = value;  // below 10^19 (< 2^64) since digits + left <= 19
        for (int64_t i = 0; i < left; i++) magnitude *= 10;
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        if (magnitude > limit) {
            *out = edge;
            return CJSON_WHOLE_BEYOND;
        }
        *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return CJSON_WHOLE_EXACT;
    }
};

const char *parse_number(cJSON *item, const char *num) {
    const char *p = num;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }

    // The C library's 64-bit integer reader in base 10: every digit after the sign, saturating at
    // the limits; no digit means no conversion (it stops at the start).
    const char *intEnd = num;
    int64_t intValue = 0;
    {
        const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
        uint64_t acc = 0;
        bool overflow = false;
        const char *q = p;
        for (; isDigit(*q); q++) {
            auto digit = static_cast<uint64_t>(*q - '0');
            if (overflow) continue;
            if (acc > (limit - digit) / 10) {
                overflow = true;
            } else {
                acc = acc * 10 + digit;
            }
        }
        if (q != p) {
            intEnd = q;
            if (overflow) {
                intValue = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
            } else {
                intValue = negative ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
            }
        }
    }

    // The scan. Digits accumulate as m = m * 10 + digit in long double; while m stays below
    // 2^64 every step is exact, so the sum is kept in an integer until then.
    uint64_t mantissaInt = 0;
    long double mantissa = 0;
    bool wide = false;
    int64_t scale = 0;
    WholeDigits whole;
    auto addDigit = [&](char c) {
        auto digit = static_cast<unsigned>(c - '0');
        whole.add(digit);
        if (!wide) {
            if (mantissaInt <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
                mantissaInt = mantissaInt * 10 + digit;
                return;
            }
            wide = true;
            mantissa = static_cast<long double>(mantissaInt);
        }
        mantissa = mantissa * 10 + digit;
    };
    const char *s = p;
    if (*s == '0') s++;
    if (*s >= '1' && *s <= '9') {
        do addDigit(*s++);
        while (isDigit(*s));
    }
    if (*s == '.' && isDigit(s[1])) {
        s++;
        do {
            addDigit(*s++);
            scale--;
        } while (isDigit(*s));
    }
    int64_t exponent = 0;
    bool exponentNegative = false;
    if (*s == 'e' || *s == 'E') {
        s++;
        if (*s == '+') {
            s++;
        } else if (*s == '-') {
            exponentNegative = true;
            s++;
        }
        for (; isDigit(*s); s++) {
            if (exponent < kExponentCap) exponent = exponent * 10 + (*s - '0');
        }
    }
    if (!wide) mantissa = static_cast<long double>(mantissaInt);

    long double sign = negative ? -1.0L : 1.0L;
    int64_t power = scale + (exponentNegative ? -exponent : exponent);
    long double d;
    if (mantissa == 0) {
        d = sign * 0.0L;  // a huge exponent must not turn zero into 0 * inf
    } else if (power == 0) {
        d = sign * mantissa;
    } else {
        d = sign * mantissa * static_cast<long double>(powerOfTen(power));
    }

    item->valuedouble = d;
    item->whole = whole.judge(negative, power, &item->valuewhole);
    if (intEnd == s) {
        item->valueint = intValue;
        item->isint = 1;
    } else {
        item->valueint = truncateToInt64(d);
        item->isint = 0;
    }
    item->type = CJSON_NUMBER;
    return s;
}

// Four hex digits of either case; 0 when fewer than four remain before end or one is not hex.
unsigned parseHex4(const char *str, const char *end) {
    if (end - str < 4) return 0;
    unsigned h = 0;
    for (int i = 0; i < 4; i++) {
        char c = str[i];
        h <<= 4;
        if (c >= '0' && c <= '9') {
            h += static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            h += static_cast<unsigned>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            h += static_cast<unsigned>(c - 'a' + 10);
        } else {
            return 0;
        }
    }
    return h;
}

char *putUtf8(char *out, unsigned uc) {
    if (uc < 0x80) {
        *out++ = static_cast<char>(uc);
    } else if (uc < 0x800) {
        *out++ = static_cast<char>(0xC0 | (uc >> 6));
        *out++ = static_cast<char>(0x80 | (uc & 0x3F));
    } else if (uc < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (uc >> 12));
        *out++ = static_cast<char>(0x80 | ((uc >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (uc & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (uc >> 18));
        *out++ = static_cast<char>(0x80 | ((uc >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((uc >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (uc & 0x3F));
    }
    return out;
}

// Bytes that end a plain run inside a string: the quotation mark, the backslash and NUL.
struct StopTable {
    bool stop[256] = {};
    constexpr StopTable() {
        stop[0] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr StopTable kStringStops;

// Length of the run before the next quotation mark, backslash or end of text.
size_t plainRun(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    size_t i = 0;
    for (;;) {
        if (kStringStops.stop[u[i]]) return i;
        if (kStringStops.stop[u[i + 1]]) return i + 1;
        if (kStringStops.stop[u[i + 2]]) return i + 2;
        if (kStringStops.stop[u[i + 3]]) return i + 3;
        i += 4;
    }
}

// Decodes the escapes of [in, end) into out, which holds at least one byte per character and
// escape pair of the range. Nothing is read at or beyond end, so an escape cut short by the
// closing quote or the end of the text cannot run past them. *lost is set when an escape
// wrote nothing.
char *unescape(char *out, const char *in, const char *end, bool *lost) {
    while (in < end) {
        if (*in != '\\') {
            // The plain run up to the next escape (or end) goes in one copy.
            const auto *escape = static_cast<const char *>(std::memchr(in, '\\', static_cast<size_t>(end - in)));
            size_t run = static_cast<size_t>((escape != nullptr ? escape : end) - in);
            std::memcpy(out, in, run);
            out += run;
            in += run;
            continue;
        }
        in++;  // the counting pass guarantees a character after every backslash before end
        char c = *in++;
        switch (c) {
        case 'b': *out++ = '\b'; break;
        case 'f': *out++ = '\f'; break;
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case 'u': {
            unsigned uc = parseHex4(in, end);
            in = end - in < 4 ? end : in + 4;
            if (uc == 0 || (uc >= 0xDC00 && uc <= 0xDFFF)) {  // NUL or lone low surrogate
                *lost = true;
                break;
            }
            if (uc >= 0xD800 && uc <= 0xDBFF) {
                // Only a following low surrogate completes it; a lone high surrogate is dropped
                // and whatever follows is read on its own.
                unsigned low = end - in >= 6 && in[0] == '\\' && in[1] == 'u' ? parseHex4(in + 2, end) : 0;
                if (low < 0xDC00 || low > 0xDFFF) {
                    *lost = true;
                    break;
                }
                in += 6;
                uc = 0x10000 + (((uc & 0x3FF) << 10) | (low & 0x3FF));
            }
            out = putUtf8(out, uc);
            break;
        }
        default: *out++ = c; break;
        }
    }
    return out;
}

// scanString measures the string that starts after the quotation mark at str + 1: it returns
// where it ends (the closing quote, the end of the text, or a backslash cut short by it) and
// sets *count to a size that holds it decoded. Every character and every escape pair counts
// once, which is never less than what the pair decodes to (a \u escape counts five for at
// most three bytes, a surrogate pair ten for four).
const char *scanString(const char *str, size_t *count, bool *escaped) {
    const char *p = str + 1;
    size_t n = 0;
    for (;;) {
        size_t run = plainRun(p);
        p += run;
        n += run;
        if (*p != '\\' || p[1] == '\0') break;  // closing quote, end of text, or cut inside an escape
        *escaped = true;
        p += 2;
        n++;
    }
    *count = n;
    return p;
}

// decodeString writes the string of [str + 1, end) to out; true when an escape was lost.
bool decodeString(char *out, const char *str, const char *end, size_t count, bool escaped) {
    bool lost = false;
    char *o;
    if (escaped) {
        o = unescape(out, str + 1, end, &lost);
    } else {
        std::memcpy(out, str + 1, count);
        o = out + count;
    }
    *o = '\0';
    return lost;
}

// What follows a string that ends at end: an unclosed string ends with the text, a trailing
// lone backslash included.
const char *afterString(const char *end) {
    if (*end == '"') return end + 1;
    return *end == '\0' ? end : end + 1;
}

const char *parse_string(cJSON *item, const char *str) {
    if (*str != '"') {
        setErrorPtr(str);
        return nullptr;
    }
    size_t count = 0;
    bool escaped = false;
    const char *end = scanString(str, &count, &escaped);
    auto *out = static_cast<char *>(_cJSON_malloc(count + 1, "parse_string", __LINE__));
    if (out == nullptr) return nullptr;
    bool lost = decodeString(out, str, end, count, escaped);
    item->valuestring = out;
    item->type = lost ? CJSON_STRING | CJSON_LOST_CHARACTERS : CJSON_STRING;
    return afterString(end);
}

const char *parse_value(cJSON *item, const char *value, int depth);

const char *parse_array(cJSON *item, const char *value, int depth) {
    if (depth >= CJSON_MAX_DEPTH) {
        setErrorPtr(value);
        return nullptr;
    }
    item->type = CJSON_ARRAY;
    value = skip(value + 1);
    if (*value == ']') return value + 1;

    cJSON *child = cJSON_New_Item();
    if (child == nullptr) return nullptr;
    item->child = child;
    value = skip(parse_value(child, value, depth + 1));
    if (value == nullptr) return nullptr;
    while (*value == ',') {
        cJSON *next = cJSON_New_Item();
        if (next == nullptr) return nullptr;
        child->next = next;
        next->prev = child;
        child = next;
        value = skip(parse_value(child, skip(value + 1), depth + 1));
        if (value == nullptr) return nullptr;
    }
    if (*value == ']') return value + 1;
    setErrorPtr(value);
    return nullptr;
}

// One member: key, ':', value, as a new item linked behind *last (or as parent's first child).
// The key is kept in the item's own allocation, right behind it, so a member costs one
// allocation less; cJSON_Delete and the key setters know such a key by its place.
const char *parse_member(cJSON *parent, cJSON **last, const char *value, int depth) {
    if (*value != '"') {
        setErrorPtr(value);
        return nullptr;
    }
    size_t count = 0;
    bool escaped = false;
    const char *end = scanString(value, &count, &escaped);
    auto *child = static_cast<cJSON *>(_cJSON_malloc(sizeof(cJSON) + count + 1, "parse_member", __LINE__));
    if (child == nullptr) return nullptr;
    std::memset(static_cast<void *>(child), 0, sizeof(cJSON));
    if (*last == nullptr) {
        parent->child = child;
    } else {
        (*last)->next = child;
        child->prev = *last;
    }
    *last = child;
    child->string = inlineKey(child);
    child->keyInline = 1;
    const bool keyLost = decodeString(child->string, value, end, count, escaped);
    value = skip(afterString(end));
    if (*value != ':') {
        setErrorPtr(value);
        return nullptr;
    }
    value = skip(parse_value(child, skip(value + 1), depth));
    if (keyLost) child->type |= CJSON_LOST_CHARACTERS;
    return value;
}

const char *parse_object(cJSON *item, const char *value, int depth) {
    if (depth >= CJSON_MAX_DEPTH) {
        setErrorPtr(value);
        return nullptr;
    }
    item->type = CJSON_OBJECT;
    value = skip(value + 1);
    if (*value == '}') return value + 1;

    cJSON *last = nullptr;
    value = parse_member(item, &last, value, depth + 1);
    if (value == nullptr) return nullptr;
    while (*value == ',') {
        value = parse_member(item, &last, skip(value + 1), depth + 1);
        if (value == nullptr) return nullptr;
    }
    if (*value == '}') return value + 1;
    setErrorPtr(value);
    return nullptr;
}

// depth: the nesting of item itself, 0 for the root.
const char *parse_value(cJSON *item, const char *value, int depth) {
    if (value == nullptr) return nullptr;
    switch (*value) {
    case 'n':
        if (std::strncmp(value, "null", 4) == 0) {
            item->type = CJSON_NULL;
            return value + 4;
        }
        break;
    case 'f':
        if (std::strncmp(value, "false", 5) == 0) {
            item->type = CJSON_FALSE;
            return value + 5;
        }
        break;
    case 't':
        if (std::strncmp(value, "true", 4) == 0) {
            item->type = CJSON_TRUE;
            item->valueint = 1;
            return value + 4;
        }
        break;
    case '"': return parse_string(item, value);
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return parse_number(item, value);
    case '[': return parse_array(item, value, depth);
    case '{': return parse_object(item, value, depth);
    default: break;
    }
    setErrorPtr(value);
    return nullptr;
}

// --- Printer ---

using PrintBuffer = JsonPrintBuffer;

void releaseBuffer(PrintBuffer *p, const char *function, int line) {
    if (p->buffer != nullptr && !p->onStack) _cJSON_free(p->buffer, function, line);
    p->buffer = nullptr;
    p->length = 0;
}

}  // namespace

size_t jsonPow2gt(size_t n) {
    if (n > (std::numeric_limits<size_t>::max() >> 1) + 1) return 0;
    n--;
    for (unsigned shift = 1; shift < sizeof(size_t) * 8; shift <<= 1) n |= n >> shift;
    return n + 1;
}

char *jsonEnsure(JsonPrintBuffer *p, size_t needed) {
    if (p->buffer == nullptr) return nullptr;
    if (needed > std::numeric_limits<size_t>::max() - p->offset) {
        releaseBuffer(p, "ensure", __LINE__);
        return nullptr;
    }
    needed += p->offset;
    if (needed <= p->length) return p->buffer + p->offset;

    size_t newSize = jsonPow2gt(needed);
    char *grown = newSize == 0 ? nullptr : static_cast<char *>(_cJSON_malloc(newSize, "ensure", __LINE__));
    if (grown == nullptr) {
        releaseBuffer(p, "ensure", __LINE__);
        return nullptr;
    }
    std::memcpy(grown, p->buffer, p->offset);
    releaseBuffer(p, "ensure", __LINE__);
    p->buffer = grown;
    p->length = newSize;
    p->onStack = false;
    return grown + p->offset;
}

namespace {

bool append(PrintBuffer *p, const char *text, size_t size) {
    char *out = jsonEnsure(p, size);
    if (out == nullptr) return false;
    std::memcpy(out, text, size);
    p->offset += size;
    return true;
}

bool appendChar(PrintBuffer *p, char c) {
    char *out = jsonEnsure(p, 1);
    if (out == nullptr) return false;
    *out = c;
    p->offset++;
    return true;
}

bool appendTabs(PrintBuffer *p, int count) {
    if (count <= 0) return true;
    char *out = jsonEnsure(p, static_cast<size_t>(count));
    if (out == nullptr) return false;
    std::memset(out, '\t', static_cast<size_t>(count));
    p->offset += static_cast<size_t>(count);
    return true;
}

// The text "%ld" gives, without the format machinery.
size_t formatInt64(char *out, int64_t value) {
    char digits[20];
    size_t n = 0;
    uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t size = 0;
    if (value < 0) out[size++] = '-';
    while (n > 0) out[size++] = digits[--n];
    return size;
}

bool print_number(const cJSON *item, PrintBuffer *p) {
    long double d = item->valuedouble;
    int64_t i = item->valueint;
    // JSON has no infinities or NaN; null is what a reader can take.
    if (!std::isfinite(d)) return append(p, "null", 4);
    if (d == 0) return appendChar(p, '0');

    char text[64];
    size_t size;
    if (std::fabs(static_cast<long double>(i) - d) <= DBL_EPSILON && d >= -9223372036854775808.0L &&
        d <= 9223372036854775807.0L) {
        size = formatInt64(text, i);
    } else {
        int n;
        if (std::fabs(std::floor(d) - d) <= DBL_EPSILON && std::fabs(d) < 1.0e60) {
            n = std::snprintf(text, sizeof text, "%.0Lf", d);
        } else if (std::fabs(d) < 1.0e-6 || std::fabs(d) > 1.0e9) {
            n = std::snprintf(text, sizeof text, "%Le", d);
        } else {
            n = std::snprintf(text, sizeof text, "%Lf", d);
        }
        if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
        size = static_cast<size_t>(n);
    }
    return append(p, text, size);
}

// The escape letter of a control byte, or 0 when it takes the \u form.
char shortEscape(unsigned char c) {
    switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
    }
}

// The length of the well-formed UTF-8 sequence at s (1 to 4), or 0 when the byte there starts
// none: a stray continuation byte, an overlong form, a surrogate, a code point above 0x10FFFF or
// a sequence cut short (the terminating zero is no continuation byte, so nothing is read past it).
size_t utf8Length(const unsigned char *s) {
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(s[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return s[1] >= low && s[1] <= high && cont(s[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= low && s[1] <= high && cont(s[2]) && cont(s[3]) ? 4 : 0;
    }
    return 0;
}

// What stands in for a byte that is not well-formed UTF-8: U+FFFD, so that every text printed
// is valid UTF-8 and a strict reader takes it.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool print_string_ptr(const char *str, PrintBuffer *p) {
    if (str == nullptr) return append(p, "\"\"", 2);

    // Size first: 1, 2 or 6 bytes per input byte, 3 for one that is not well-formed UTF-8, plus
    // the quotes.
    const auto *in = reinterpret_cast<const unsigned char *>(str);
    size_t length = 0;
    size_t extra = 0;
    while (in[length] != '\0') {
        unsigned char c = in[length];
        if (c >= 0x80) {
            size_t n = utf8Length(in + length);
            if (n == 0) {
                extra += 2;
                n = 1;
            }
            length += n;
            continue;
        }
        if (c < 32) {
            extra += shortEscape(c) != 0 ? 1 : 5;
        } else if (c == '"' || c == '\\') {
            extra += 1;
        }
        length++;
    }
    char *out = jsonEnsure(p, length + extra + 2);
    if (out == nullptr) return false;
    char *o = out;
    *o++ = '"';
    if (extra == 0) {
        std::memcpy(o, str, length);
        o += length;
    } else {
        static const char kHex[] = "0123456789abcdef";
        for (size_t k = 0; k < length; k++) {
            unsigned char c = in[k];
            if (c >= 0x80) {
                size_t n = utf8Length(in + k);
                if (n == 0) {
                    std::memcpy(o, kReplacement, 3);
                    o += 3;
                } else {
                    std::memcpy(o, in + k, n);
                    o += n;
                    k += n - 1;
                }
                continue;
            }
            if (c >= 32 && c != '"' && c != '\\') {
                *o++ = static_cast<char>(c);
                continue;
            }
            *o++ = '\\';
            if (c == '"' || c == '\\') {
                *o++ = static_cast<char>(c);
            } else if (char e = shortEscape(c); e != 0) {
                *o++ = e;
            } else {
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = kHex[c >> 4];
                *o++ = kHex[c & 0xF];
            }
        }
    }
    *o++ = '"';
    p->offset += static_cast<size_t>(o - out);
    return true;
}

bool print_value(const cJSON *item, int depth, bool fmt, PrintBuffer *p);

bool print_array(const cJSON *item, int depth, bool fmt, PrintBuffer *p) {
    const cJSON *child = item->child;
    if (child == nullptr) return append(p, "[]", 2);
    if (!appendChar(p, '[')) return false;
    for (; child != nullptr; child = child->next) {
        if (!print_value(child, depth + 1, fmt, p)) return false;
        if (child->next != nullptr && !(fmt ? append(p, ", ", 2) : appendChar(p, ','))) return false;
    }
    return appendChar(p, ']');
}

// Members are indented one tab deeper than the object's own depth, its closing brace at it.
bool print_object(const cJSON *item, int depth, bool fmt, PrintBuffer *p) {
    const cJSON *child = item->child;
    if (child == nullptr) {
        if (!fmt) return append(p, "{}", 2);
        return append(p, "{\n", 2) && appendTabs(p, depth - 1) && appendChar(p, '}');
    }
    depth++;
    if (!(fmt ? append(p, "{\n", 2) : appendChar(p, '{'))) return false;
    for (; child != nullptr; child = child->next) {
        if (fmt && !appendTabs(p, depth)) return false;
        if (!print_string_ptr(child->string, p)) return false;
        if (!(fmt ? append(p, ":\t", 2) : appendChar(p, ':'))) return false;
        if (!print_value(child, depth, fmt, p)) return false;
        if (child->next != nullptr && !appendChar(p, ',')) return false;
        if (fmt && !appendChar(p, '\n')) return false;
    }
    if (fmt && !appendTabs(p, depth - 1)) return false;
    return appendChar(p, '}');
}

bool print_value(const cJSON *item, int depth, bool fmt, PrintBuffer *p) {
    switch (kindOf(item)) {
    case CJSON_NULL: return append(p, "null", 4);
    case CJSON_FALSE: return append(p, "false", 5);
    case CJSON_TRUE: return append(p, "true", 4);
    case CJSON_NUMBER: return print_number(item, p);
    case CJSON_STRING: return print_string_ptr(item->valuestring, p);
    case CJSON_ARRAY: return print_array(item, depth, fmt, p);
    case CJSON_OBJECT: return print_object(item, depth, fmt, p);
    default: return false;
    }
}

// Prints into stack scratch (growing through the hooks when it is too small), then copies the
// text into one allocation of its exact size.
char *printUnbuffered(const cJSON *item, bool fmt) {
    if (item == nullptr) return nullptr;
    char scratch[1024];
    PrintBuffer p{scratch, sizeof scratch, 0, true};
    char *out = nullptr;
    if (print_value(item, 0, fmt, &p) && appendChar(&p, '\0')) {
        out = static_cast<char *>(_cJSON_malloc(p.offset, "print_value", __LINE__));
        if (out != nullptr) std::memcpy(out, p.buffer, p.offset);
    }
    releaseBuffer(&p, "print_value", __LINE__);
    return out;
}

cJSON *create_reference(const cJSON *item) {
    if (item == nullptr) return nullptr;
    cJSON *ref = cJSON_New_Item();
    if (ref == nullptr) return nullptr;
    std::memcpy(static_cast<void *>(ref), item, sizeof(cJSON));
    ref->string = nullptr;
    ref->keyInline = 0;
    ref->type |= CJSON_IS_REFERENCE;
    ref->next = nullptr;
    ref->prev = nullptr;
    return ref;
}

// Gives item an owned copy of key in place of its old key. The copy is owned, so a
// constant-key flag left from an earlier key is cleared; otherwise the copy would never be
// released.
void setOwnedKey(cJSON *item, const char *key) {
    if (ownsKey(item)) {
        _cJSON_free(item->string, "cJSON_AddItemToObject", __LINE__);
    }
    item->string = key != nullptr ? cJSON_strdup(key) : nullptr;
    item->type &= ~CJSON_STRING_IS_CONST;
}

cJSON *memberAt(const cJSON *array, int which) {
    cJSON *c = array != nullptr ? array->child : nullptr;
    while (c != nullptr && which > 0) {
        c = c->next;
        which--;
    }
    return c;
}

cJSON *memberNamed(const cJSON *object, const char *key) {
    cJSON *c = object != nullptr ? object->child : nullptr;
    while (c != nullptr && cJSON_strcasecmp(c->string, key) != 0) c = c->next;
    return c;
}

void unlink(cJSON *parent, cJSON *c) {
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (c == parent->child) parent->child = c->next;
    c->prev = nullptr;
    c->next = nullptr;
}

// Puts newitem in the place of c in parent's chain and releases c.
void replaceMember(cJSON *parent, cJSON *c, cJSON *newitem) {
    newitem->next = c->next;
    newitem->prev = c->prev;
    if (newitem->next != nullptr) newitem->next->prev = newitem;
    if (c == parent->child) {
        parent->child = newitem;
    } else {
        newitem->prev->next = newitem;
    }
    c->next = nullptr;
    c->prev = nullptr;
    cJSON_Delete(c);
}

cJSON *createKind(int32_t kind) {
    cJSON *item = cJSON_New_Item();
    if (item != nullptr) item->type = kind;
    return item;
}

// Appends made members one after another; members that could not be made are left out.
struct ArrayBuilder {
    cJSON *array;
    cJSON *last = nullptr;
    void add(cJSON *member) {
        if (member == nullptr) return;
        if (last == nullptr) {
            array->child = member;
        } else {
            last->next = member;
            member->prev = last;
        }
        last = member;
    }
};

}  // namespace

void cJSON_InitHooks(const cJSON_Hooks *hooks) {
    if (hooks == nullptr) {
        _cJSON_malloc = cJSON_default_malloc;
        _cJSON_free = cJSON_default_free;
        return;
    }
    _cJSON_malloc = hooks->malloc_fn != nullptr ? hooks->malloc_fn : cJSON_default_malloc;
    _cJSON_free = hooks->free_fn != nullptr ? hooks->free_fn : cJSON_default_free;
}

bool cJSON_IsUtf8(const char *text) {
    if (text == nullptr) return false;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    while (*s != '\0') {
        size_t n = utf8Length(s);
        if (n == 0) return false;
        s += n;
    }
    return true;
}

const char *cJSON_GetErrorPtr() {
    return ep.load(std::memory_order_relaxed);
}

cJSON *cJSON_ParseWithOpts(const char *value, const char **returnParseEnd, int requireNullTerminated) {
    setErrorPtr(nullptr);
    if (value == nullptr) return nullptr;
    cJSON *c = cJSON_New_Item();
    if (c == nullptr) return nullptr;
    const char *end = parse_value(c, skip(value), 0);
    if (end == nullptr) {
        cJSON_Delete(c);
        return nullptr;
    }
    if (requireNullTerminated) {
        end = skip(end);
        if (*end != '\0') {
            cJSON_Delete(c);
            setErrorPtr(end);
            return nullptr;
        }
    }
    if (returnParseEnd != nullptr) *returnParseEnd = end;
    return c;
}

cJSON *cJSON_Parse(const char *value) {
    return cJSON_ParseWithOpts(value, nullptr, 0);
}

char *cJSON_Print(const cJSON *item) {
    return printUnbuffered(item, true);
}

char *cJSON_PrintUnformatted(const cJSON *item) {
    return printUnbuffered(item, false);
}

char *cJSON_PrintBuffered(const cJSON *item, int prebuffer, int fmt) {
    if (item == nullptr || prebuffer < 0) return nullptr;
    // malloc(0) may give NULL; one byte is the least a text needs.
    size_t size = prebuffer > 0 ? static_cast<size_t>(prebuffer) : 1;
    PrintBuffer p{static_cast<char *>(_cJSON_malloc(size, "cJSON_PrintBuffered", __LINE__)), size, 0, false};
    if (p.buffer == nullptr) return nullptr;
    if (!print_value(item, 0, fmt != 0, &p) || !appendChar(&p, '\0')) {
        releaseBuffer(&p, "cJSON_PrintBuffered", __LINE__);
        return nullptr;
    }
    return p.buffer;
}

void cJSON_Minify(char *json) {
    if (json == nullptr) return;
    char *into = json;
    while (*json != '\0') {
        char c = *json;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            json++;
        } else if (c == '/' && json[1] == '/') {
            while (*json != '\0' && *json != '\n') json++;
        } else if (c == '/' && json[1] == '*') {
            json += 2;
            while (*json != '\0' && !(json[0] == '*' && json[1] == '/')) json++;
            if (*json != '\0') json += 2;
        } else if (c == '"') {
            *into++ = *json++;
            while (*json != '\0' && *json != '"') {
                if (*json == '\\' && json[1] != '\0') *into++ = *json++;
                *into++ = *json++;
            }
            if (*json != '\0') *into++ = *json++;
        } else {
            *into++ = *json++;
        }
    }
    *into = '\0';
}

int cJSON_GetArraySize(const cJSON *array) {
    int size = 0;
    for (const cJSON *c = array != nullptr ? array->child : nullptr; c != nullptr; c = c->next) size++;
    return size;
}

cJSON *cJSON_GetArrayItem(const cJSON *array, int which) {
    return memberAt(array, which);
}

cJSON *cJSON_GetObjectItem(const cJSON *object, const char *key) {
    return memberNamed(object, key);
}

void cJSON_AddItemToArray(cJSON *array, cJSON *item) {
    if (array == nullptr || item == nullptr) return;
    cJSON *c = array->child;
    if (c == nullptr) {
        array->child = item;
        return;
    }
    while (c->next != nullptr) c = c->next;
    c->next = item;
    item->prev = c;
}

void cJSON_AddItemToObject(cJSON *object, const char *key, cJSON *item) {
    if (object == nullptr || item == nullptr) return;
    setOwnedKey(item, key);
    cJSON_AddItemToArray(object, item);
}

void cJSON_AddItemToObjectCS(cJSON *object, const char *key, cJSON *item) {
    if (object == nullptr || item == nullptr) return;
    if (ownsKey(item)) {
        _cJSON_free(item->string, "cJSON_AddItemToObjectCS", __LINE__);
    }
    item->string = const_cast<char *>(key);  // never written or released: the flag says so
    item->type |= CJSON_STRING_IS_CONST;
    cJSON_AddItemToArray(object, item);
}

void cJSON_AddItemReferenceToArray(cJSON *array, cJSON *item) {
    if (array == nullptr) return;
    cJSON_AddItemToArray(array, create_reference(item));
}

void cJSON_AddItemReferenceToObject(cJSON *object, const char *key, cJSON *item) {
    if (object == nullptr) return;
    cJSON_AddItemToObject(object, key, create_reference(item));
}

cJSON *cJSON_DetachItemFromArray(cJSON *array, int which) {
    cJSON *c = memberAt(array, which);
    if (c == nullptr) return nullptr;
    unlink(array, c);
    return c;
}

void cJSON_DeleteItemFromArray(cJSON *array, int which) {
    cJSON_Delete(cJSON_DetachItemFromArray(array, which));
}

cJSON *cJSON_DetachItemFromObject(cJSON *object, const char *key) {
    cJSON *c = memberNamed(object, key);
    if (c == nullptr) return nullptr;
    unlink(object, c);
    return c;
}

void cJSON_DeleteItemFromObject(cJSON *object, const char *key) {
    cJSON_Delete(cJSON_DetachItemFromObject(object, key));
}

void cJSON_InsertItemInArray(cJSON *array, int which, cJSON *newitem) {
    if (array == nullptr || newitem == nullptr) return;
    cJSON *c = memberAt(array, which);
    if (c == nullptr) {
        cJSON_AddItemToArray(array, newitem);
        return;
    }
    newitem->next = c;
    newitem->prev = c->prev;
    c->prev = newitem;
    if (c == array->child) {
        array->child = newitem;
    } else {
        newitem->prev->next = newitem;
    }
}

void cJSON_ReplaceItemInArray(cJSON *array, int which, cJSON *newitem) {
    if (array == nullptr || newitem == nullptr) return;
    cJSON *c = memberAt(array, which);
    if (c == nullptr) return;
    replaceMember(array, c, newitem);
}

void cJSON_ReplaceItemInObject(cJSON *object, const char *key, cJSON *newitem) {
    if (object == nullptr || newitem == nullptr) return;
    cJSON *c = memberNamed(object, key);
    if (c == nullptr) return;
    setOwnedKey(newitem, key);
    replaceMember(object, c, newitem);
}

cJSON *cJSON_Duplicate(const cJSON *item, int recurse) {
    if (item == nullptr) return nullptr;
    cJSON *copy = cJSON_New_Item();
    if (copy == nullptr) return nullptr;
    copy->type = item->type & ~CJSON_IS_REFERENCE;
    copy->valueint = item->valueint;
    copy->valuedouble = item->valuedouble;
    copy->whole = item->whole;
    copy->valuewhole = item->valuewhole;
    if (item->valuestring != nullptr) {
        copy->valuestring = cJSON_strdup(item->valuestring);
        if (copy->valuestring == nullptr) {
            cJSON_Delete(copy);
            return nullptr;
        }
    }
    // The copy owns its key, even where the original's was the caller's.
    copy->type &= ~CJSON_STRING_IS_CONST;
    if (item->string != nullptr) {
        copy->string = cJSON_strdup(item->string);
        if (copy->string == nullptr) {
            cJSON_Delete(copy);
            return nullptr;
        }
    }
    if (!recurse) return copy;
    ArrayBuilder members{copy};
    for (const cJSON *c = item->child; c != nullptr; c = c->next) {
        cJSON *member = cJSON_Duplicate(c, 1);
        if (member == nullptr) {
            cJSON_Delete(copy);
            return nullptr;
        }
        members.add(member);
    }
    return copy;
}

cJSON *cJSON_CreateNull() {
    return createKind(CJSON_NULL);
}

cJSON *cJSON_CreateTrue() {
    return createKind(CJSON_TRUE);
}

cJSON *cJSON_CreateFalse() {
    return createKind(CJSON_FALSE);
}

cJSON *cJSON_CreateBool(int b) {
    return createKind(b != 0 ? CJSON_TRUE : CJSON_FALSE);
}

cJSON *cJSON_CreateNumber(long double num) {
    cJSON *item = createKind(CJSON_NUMBER);
    if (item == nullptr) return nullptr;
    item->valuedouble = num;
    item->valueint = truncateToInt64(num);
    if (std::isfinite(num) && num == truncl(num)) {
        const bool inside = num >= -9223372036854775808.0L && num < 9223372036854775808.0L;
        item->whole = inside ? CJSON_WHOLE_EXACT : CJSON_WHOLE_BEYOND;
        item->valuewhole = truncateToInt64(num);
    }
    return item;
}

cJSON *cJSON_CreateInt64Number(int64_t num) {
    cJSON *item = createKind(CJSON_NUMBER);
    if (item == nullptr) return nullptr;
    item->valueint = num;
    item->valuedouble = static_cast<long double>(num);
    item->isint = 1;
    item->whole = CJSON_WHOLE_EXACT;
    item->valuewhole = num;
    return item;
}

cJSON *cJSON_CreateString(const char *text) {
    if (text == nullptr) return nullptr;
    cJSON *item = createKind(CJSON_STRING);
    if (item == nullptr) return nullptr;
    item->valuestring = cJSON_strdup(text);
    if (item->valuestring == nullptr) {
        cJSON_Delete(item);
        return nullptr;
    }
    return item;
}

cJSON *cJSON_CreateArray() {
    return createKind(CJSON_ARRAY);
}

cJSON *cJSON_CreateObject() {
    return createKind(CJSON_OBJECT);
}

cJSON *cJSON_CreateIntArray(const int64_t *numbers, int count) {
    cJSON *array = cJSON_CreateArray();
    if (array == nullptr || numbers == nullptr) return array;
    ArrayBuilder members{array};
    for (int i = 0; i < count; i++) members.add(cJSON_CreateInt64Number(numbers[i]));
    return array;
}

cJSON *cJSON_CreateFloatArray(const float *numbers, int count) {
    cJSON *array = cJSON_CreateArray();
    if (array == nullptr || numbers == nullptr) return array;
    ArrayBuilder members{array};
    for (int i = 0; i < count; i++) members.add(cJSON_CreateNumber(numbers[i]));
    return array;
}

cJSON *cJSON_CreateDoubleArray(const long double *numbers, int count) {
    cJSON *array = cJSON_CreateArray();
    if (array == nullptr || numbers == nullptr) return array;
    ArrayBuilder members{array};
    for (int i = 0; i < count; i++) members.add(cJSON_CreateNumber(numbers[i]));
    return array;
}

cJSON *cJSON_CreateStringArray(const char *const *strings, int count) {
    cJSON *array = cJSON_CreateArray();
    if (array == nullptr || strings == nullptr) return array;
    ArrayBuilder members{array};
    for (int i = 0; i < count; i++) members.add(cJSON_CreateString(strings[i]));
    return array;
}

void cJSON_Delete(cJSON *item) {
    while (item != nullptr) {
        cJSON *next = item->next;
        if (!(item->type & CJSON_IS_REFERENCE)) {
            if (item->child != nullptr) cJSON_Delete(item->child);
            if (item->valuestring != nullptr) _cJSON_free(item->valuestring, "cJSON_Delete", __LINE__);
        }
        if (ownsKey(item)) {
            _cJSON_free(item->string, "cJSON_Delete", __LINE__);
        }
        _cJSON_free(item, "cJSON_Delete", __LINE__);
        item = next;
    }
}

}  // namespace tarvik
