// Fuzzes the JSON parser with any bytes (as a NUL-terminated text, which is how control lines
// reach it) and checks what it accepted: every printer gives the same text, that text is valid
// UTF-8 and parses again into the same structure (strings and keys that were valid UTF-8 come
// back exactly; others come back as some valid UTF-8), and duplicating or minifying never
// misbehaves. A text that is a number is also judged an integer or none by a second reading of
// its characters, which must agree with the parser's.
#include "runtime/json.h"
#include "tools/fuzz/fuzz_utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tarvik;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
}

std::string take(char *text) {
    if (text == nullptr) fail("print failed");
    std::string s(text);
    _cJSON_free(text, "json_fuzz", __LINE__);
    return s;
}

// What printing promises a string or key: valid UTF-8 comes back exactly; anything else comes
// back as valid UTF-8 (each stray byte stands for one replacement character).
bool sameText(const char *before, const char *after) {
    return fuzzWellFormedUtf8(before) ? std::strcmp(before, after) == 0 : fuzzWellFormedUtf8(after);
}

// Kinds, strings and keys survive printing as sameText says; numbers only by kind (printing
// rounds them), and a number without a finite value comes back as null.
bool sameShape(const cJSON *a, const cJSON *b) {
    int kind = a->type & CJSON_KIND_MASK;
    if (kind == CJSON_NUMBER && !std::isfinite(a->valuedouble)) kind = CJSON_NULL;
    if ((b->type & CJSON_KIND_MASK) != kind) return false;
    if (kind == CJSON_STRING) return sameText(a->valuestring, b->valuestring);
    if (kind != CJSON_ARRAY && kind != CJSON_OBJECT) return true;
    const cJSON *x = a->child;
    const cJSON *y = b->child;
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
        if (kind == CJSON_OBJECT && !sameText(x->string, y->string)) return false;
        if (!sameShape(x, y)) return false;
    }
    return x == nullptr && y == nullptr;
}

// The number text [p, end) as the parser reads it (an optional '-', digits, a '.' and digits, an
// 'e' with an optional sign and digits), judged with text alone: the digits with the point taken
// out, their leading zeros dropped and their trailing zeros moved into the exponent.
int32_t wholeOfText(const char *p, const char *end, int64_t *value) {
    *value = 0;
    const bool negative = p < end && *p == '-';
    if (negative) p++;
    std::string digits;
    int64_t power = 0;
    bool fraction = false;
    for (; p < end && *p != 'e' && *p != 'E'; p++) {
        if (*p == '.') {
            fraction = true;
        } else {
            digits += *p;
            if (fraction) power--;
        }
    }
    int64_t exponent = 0;
    bool exponentNegative = false;
    if (p < end) p++;
    if (p < end && (*p == '+' || *p == '-')) exponentNegative = *p++ == '-';
    for (; p < end; p++) exponent = std::min<int64_t>(exponent * 10 + (*p - '0'), int64_t{1} << 40);
    power += exponentNegative ? -exponent : exponent;
    digits.erase(0, digits.find_first_not_of('0') == std::string::npos ? digits.size()
                                                                          : digits.find_first_not_of('0'));
    if (digits.empty()) return CJSON_WHOLE_EXACT;
    const size_t last = digits.find_last_not_of('0');
    power += static_cast<int64_t>(digits.size() - last - 1);
    digits.resize(last + 1);
    if (power < 0) return CJSON_WHOLE_NONE;
    const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
    const int64_t length = static_cast<int64_t>(digits.size()) + power;
    if (length < static_cast<int64_t>(limit.size()) ||
        (length == static_cast<int64_t>(limit.size()) && digits + std::string(power, '0') <= limit)) {
        const unsigned long long magnitude = std::stoull(digits + std::string(power, '0'));
        *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return CJSON_WHOLE_EXACT;
    }
    *value = negative ? INT64_MIN : INT64_MAX;
    return CJSON_WHOLE_BEYOND;
}

void checkWhole(const std::string &text) {
    const char *start = text.c_str();
    while (*start != '\0' && static_cast<unsigned char>(*start - 1) < 32) start++;
    if (*start != '-' && (*start < '0' || *start > '9')) return;
    const char *end = nullptr;  // right behind the number
    cJSON *n = cJSON_ParseWithOpts(start, &end, 0);
    if (n == nullptr) return;
    int64_t value = 0;
    const int32_t whole = wholeOfText(start, end, &value);
    if (n->whole != whole || n->valuewhole != value) {
        std::fprintf(stderr, "json_fuzz: %.*s judged %d %lld, by its text %d %lld\n", static_cast<int>(end - start),
                     start, n->whole, static_cast<long long>(n->valuewhole), whole, static_cast<long long>(value));
        fail("the parser's integer is not the text's");
    }
    cJSON_Delete(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    checkWhole(text);

    std::string minified = text;
    cJSON_Minify(minified.data());
    if (minified.size() < std::strlen(minified.c_str())) fail("minify grew the text");

    const char *end = nullptr;
    cJSON *strict = cJSON_ParseWithOpts(text.c_str(), &end, 1);
    cJSON *root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
        if (strict != nullptr) fail("strict parse accepted what the plain parse refused");
        return 0;
    }
    if (strict != nullptr && (end < text.c_str() || end > text.c_str() + text.size())) fail("end outside the text");
    cJSON_Delete(strict);

    std::string compact = take(cJSON_PrintUnformatted(root));
    std::string formatted = take(cJSON_Print(root));
    if (take(cJSON_PrintBuffered(root, 1, 0)) != compact) fail("buffered compact print differs");
    if (take(cJSON_PrintBuffered(root, 64, 1)) != formatted) fail("buffered formatted print differs");

    cJSON *copy = cJSON_Duplicate(root, 1);
    if (copy == nullptr || take(cJSON_PrintUnformatted(copy)) != compact) fail("duplicate prints differently");
    cJSON_Delete(copy);

    for (const std::string *printed : {&compact, &formatted}) {
        if (!fuzzWellFormedUtf8(*printed)) fail("printed text is not valid UTF-8");
        cJSON *again = cJSON_ParseWithOpts(printed->c_str(), nullptr, 1);
        if (again == nullptr) fail("printed text does not parse");
        if (!sameShape(root, again)) fail("printed text parses into another structure");
        cJSON_Delete(again);
    }
    cJSON_Delete(root);
    return 0;
}
