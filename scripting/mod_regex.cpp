// The script module regex. The C helpers own their compiled expressions and texts
// with malloc/regfree and never call into Lua; the Lua functions only hand texts over.

#include "scripting/mod_regex.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorvel {

namespace {

// Used by the calls that take the pattern as text. Compile leaves out REG_NEWLINE, so there '.'
// matches a line feed too and the same pattern can give another result.
constexpr int kCompileFlags = REG_EXTENDED | REG_NEWLINE;
constexpr size_t kGrowStep = 16;   // ordinary template characters grow the text this much

void printCompileError() {
    fputs("Error compiling regular expression for parse_url\n", stdout);
    fflush(stdout);
}

// compileOrReport compiles with the module's flags; prints the message on failure.
bool compileOrReport(const char *pattern, regex_t *compiled) {
    if (regcomp(compiled, pattern, kCompileFlags) == 0) return true;
    printCompileError();
    return false;
}

// Length zero gives an allocated empty text, which keeps an empty match apart from nullptr, the
// sign of no result.
char *copyOf(const char *text, size_t length) {
    auto *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// A growing text for the template expansion; the caller frees text on every path.
struct Expansion {
    char  *text;
    size_t length;
    size_t capacity;   // bytes allocated, one kept for the terminating zero
};

// Makes room for more bytes plus the terminating zero. When realloc fails, the old block stays in
// out->text for the caller to free. An empty template still gets one byte here, so it expands to
// an empty text and not to nullptr.
bool reserve(Expansion *out, size_t more) {
    if (out->length + more < out->capacity) return true;
    size_t capacity = out->length + more + 1;
    auto *grown = static_cast<char *>(realloc(out->text, capacity));
    if (grown == nullptr) return false;
    out->text = grown;
    out->capacity = capacity;
    return true;
}

bool append(Expansion *out, const char *text, size_t length) {
    if (!reserve(out, length)) return false;
    memcpy(out->text + out->length, text, length);
    out->length += length;
    return true;
}

bool appendChar(Expansion *out, char c) {
    if (out->length + 1 >= out->capacity && !reserve(out, kGrowStep)) return false;
    out->text[out->length++] = c;
    return true;
}

// A group number from a script: truncated; anything outside 0 to 9 finds nothing.
int groupOf(lua_Number n) {
    // NaN and far values are turned away before the cast, which is undefined for them. -0.5
    // truncates to group 0 and 9.9 to group 9, while 10 gives -1, which RegsearchC rejects.
    if (std::isnan(n) || n <= -1.0 || n >= static_cast<lua_Number>(REGEX_MATCHES)) return -1;
    return static_cast<int>(n);
}

int pushOwnedText(lua_State *L, char *text) {
    if (text == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    // Lua keeps its own copy, so the malloc'd text can go at once.
    lua_pushstring(L, text);
    free(text);
    return 1;
}

}  // namespace

int Compile(const char *pattern, regex_t *compiled) {
    if (compiled == nullptr) return 0;
    if (regcomp(compiled, pattern, REG_EXTENDED) == 0) return 0;
    printCompileError();
    return -1;
}

char *RegsearchC(const regex_t *compiled, const char *subject, int n) {
    if (n < 0 || n >= REGEX_MATCHES) return nullptr;
    regmatch_t matches[REGEX_MATCHES];
    if (regexec(compiled, subject, REGEX_MATCHES, matches, 0) != 0) return nullptr;
    // A group that took no part has offset -1; without this test the copy would start before the
    // subject.
    if (matches[n].rm_so < 0) return nullptr;
    return copyOf(subject + matches[n].rm_so,
                  static_cast<size_t>(matches[n].rm_eo - matches[n].rm_so));
}

char *Regsearch(const char *pattern, const char *subject, int n) {
    regex_t compiled;
    if (!compileOrReport(pattern, &compiled)) return nullptr;
    // The result is a copy of its own and outlives the expression freed next.
    char *result = RegsearchC(&compiled, subject, n);
    regfree(&compiled);
    return result;
}

// Returns the expanded template alone; the subject around the match is not carried over. Pattern
// "([0-9]+)", subject "tel:123;x" and template "<\1>" give "<123>".
char *RegreplaceC(const regex_t *compiled, const char *subject, const char *template_) {
    regmatch_t matches[REGEX_MATCHES];
    if (regexec(compiled, subject, REGEX_MATCHES, matches, 0) != 0) return nullptr;

    Expansion out = {nullptr, 0, 0};
    // Starts from the template's length: "<\1>" gets 5 bytes. A group of 10 bytes then grows it to
    // 1 + 10 + 1 = 12, and '>' at length 11 grows it again to 28.
    if (!reserve(&out, strlen(template_))) return nullptr;
    for (const char *p = template_; *p != '\0'; ++p) {
        bool ok;
        if (*p != '\\') {
            ok = appendChar(&out, *p);
        } else if (p[1] >= '0' && p[1] <= '9') {
            const regmatch_t &group = matches[p[1] - '0'];
            ok = group.rm_so < 0 ||
                 append(&out, subject + group.rm_so, static_cast<size_t>(group.rm_eo - group.rm_so));
            ++p;
        } else {
            ok = false;   // a backslash before anything but a digit, or at the end
        }
        if (!ok) {
            free(out.text);
            return nullptr;
        }
    }
    out.text[out.length] = '\0';
    return out.text;
}

char *Regreplace(const char *pattern, const char *subject, const char *template_) {
    regex_t compiled;
    if (!compileOrReport(pattern, &compiled)) return nullptr;
    char *result = RegreplaceC(&compiled, subject, template_);
    regfree(&compiled);
    return result;
}

int lua_regsearch(lua_State *L) noexcept {
    if (!lua_isstring(L, 1) || !lua_isstring(L, 2)) return 0;
    // luaL_optnumber raises a Lua error for a third argument that is no number, so it runs before
    // anything is allocated.
    int n = groupOf(luaL_optnumber(L, 3, 0));
    const char *pattern = lua_tostring(L, 1);
    const char *subject = lua_tostring(L, 2);
    return pushOwnedText(L, Regsearch(pattern, subject, n));
}

// lua_isstring accepts numbers as well, which lua_tostring turns into texts in place. The texts
// stay valid during the call because the arguments remain on the stack.
int lua_regreplace(lua_State *L) noexcept {
    if (!lua_isstring(L, 1) || !lua_isstring(L, 2) || !lua_isstring(L, 3)) return 0;
    const char *pattern = lua_tostring(L, 1);
    const char *subject = lua_tostring(L, 2);
    const char *template_ = lua_tostring(L, 3);
    return pushOwnedText(L, Regreplace(pattern, subject, template_));
}

namespace {
const luaL_Reg regexlib[] = {
    {"search", lua_regsearch},
    {"replace", lua_regreplace},
    {nullptr, nullptr},
};
}  // namespace

int luaopen_regexp(lua_State *L) noexcept {
    luaL_openlib(L, "regex", regexlib, 0);
    return 1;
}

}  // namespace dorvel
