// Fuzzes the JSON parser with any bytes (as a NUL-terminated text, which is how control lines
// reach it) and checks what it accepted: every printer gives the same text, that text is valid
// UTF-8 and parses again into the same structure (strings and keys that were valid UTF-8 come
// back exactly; others come back as some valid UTF-8), and duplicating or minifying never
// misbehaves.
#include "runtime/json.h"
#include "tools/fuzz/fuzz_utf8.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);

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
