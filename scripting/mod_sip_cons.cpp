// sip.cons_headers: message text from a message table. The start line comes first, then
// one line (or more) per header key in the table's traversal order, Content-Length last,
// the empty line and the body.

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "scripting/mod_sip_int.h"

namespace dorvel {

namespace {

constexpr char kBufferMeta[] = "dorvel.sip.buffer";
constexpr char kNotFound[] = "Unable to find %s in LUA headers!";
constexpr char kNoHeaderValue[] = "Warning: neither header string nor header struct found.";
constexpr lua_Number kLowestStatus = 100;
constexpr lua_Number kHighestStatus = 699;

// The build buffer, kept terminated; owned by its userdata.
struct SipBuffer {
    char  *data;
    size_t capacity;
    size_t length;
};

int freeBuffer(lua_State *L) noexcept {
    auto *buffer = static_cast<SipBuffer *>(lua_touserdata(L, 1));
    free(buffer->data);
    buffer->data = nullptr;
    return 0;
}

[[noreturn]] void raiseMemoryError(lua_State *L) {
    lua_pushliteral(L, "not enough memory");
    lua_error(L);
    abort();   // lua_error does not return
}

SipBuffer *bufferOf(SipBuildState *state) {
    return static_cast<SipBuffer *>(lua_touserdata(state->L, state->self));
}

// releaseBuffer frees the buffer now rather than at the next collection.
void releaseBuffer(SipBuildState *state) {
    SipBuffer *buffer = bufferOf(state);
    free(buffer->data);
    buffer->data = nullptr;
}

// newBuffer pushes the userdata with SIP_BUILD_START bytes and returns its index.
int newBuffer(lua_State *L) {
    auto *buffer = static_cast<SipBuffer *>(lua_newuserdata(L, sizeof(SipBuffer)));
    *buffer = {nullptr, 0, 0};
    if (luaL_newmetatable(L, kBufferMeta) != 0) {
        lua_pushcfunction(L, freeBuffer);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    buffer->data = static_cast<char *>(malloc(SIP_BUILD_START));
    if (buffer->data == nullptr) raiseMemoryError(L);
    buffer->capacity = SIP_BUILD_START;
    buffer->data[0] = '\0';
    return lua_gettop(L);
}

// cons_strcat appends length bytes, doubling the capacity until they fit.
void cons_strcat(SipBuildState *state, const char *text, size_t length) {
    SipBuffer *buffer = bufferOf(state);
    const size_t needed = buffer->length + length + 1;
    if (needed > buffer->capacity) {
        size_t capacity = buffer->capacity;
        while (capacity < needed) capacity *= 2;
        auto *grown = static_cast<char *>(realloc(buffer->data, capacity));
        if (grown == nullptr) raiseMemoryError(state->L);
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    memcpy(buffer->data + buffer->length, text, length);
    buffer->length += length;
    buffer->data[buffer->length] = '\0';
}

void cons_strcat(SipBuildState *state, const char *text) { cons_strcat(state, text, strlen(text)); }

// consValue appends the text or number at index (numbers in the interpreter's text
// form); false for any other type.
bool consValue(SipBuildState *state, int index) {
    lua_State *L = state->L;
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return false;
    // A copy is converted, so a number key or value of a running walk stays a number.
    lua_pushvalue(L, index);
    size_t length = 0;
    const char *text = lua_tolstring(L, -1, &length);
    cons_strcat(state, text, length);
    lua_pop(L, 1);
    return true;
}

// consField appends the text under field of the table at index; false when it has none.
bool consField(SipBuildState *state, int index, const char *field) {
    if (mylua_search_string(state->L, index, field) != 0) return false;
    consValue(state, -1);
    mylua_unsearch_table(state->L);
    return true;
}

bool hasText(lua_State *L, int index, const char *field) {
    if (mylua_search_string(L, index, field) != 0) return false;
    mylua_unsearch_table(L);
    return true;
}

void consHeaderName(SipBuildState *state, const char *name) {
    cons_strcat(state, name);
    cons_strcat(state, ": ");
}

// consParameters appends ";key=value" for every text entry of the table at index whose
// key is none of the skipped ones.
void consParameters(SipBuildState *state, int index, const char *const *skipped) {
    lua_State *L = state->L;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        bool write = lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TSTRING;
        for (const char *const *s = skipped; write && *s != nullptr; ++s)
            if (strcasecmp(lua_tostring(L, -2), *s) == 0) write = false;
        if (write) {
            cons_strcat(state, ";");
            consValue(state, -2);
            cons_strcat(state, "=");
            consValue(state, -1);
        }
        lua_pop(L, 1);
    }
}

// sip_cons__char_list writes an item list on one line, items joined by separator.
void sip_cons__char_list(SipBuildState *state, const SipHeaderDef *row, const char *key,
                         const char *separator) {
    lua_State *L = state->L;
    if (!lua_istable(L, -1)) {
        sip_cons__default(state, row, key);
        return;
    }
    const int list = lua_gettop(L);
    consHeaderName(state, row->name);
    bool first = true;
    lua_pushnil(L);
    while (lua_next(L, list) != 0) {
        const int type = lua_type(L, -1);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            if (!first) cons_strcat(state, separator);
            consValue(state, -1);
            first = false;
        }
        lua_pop(L, 1);
    }
    cons_strcat(state, "\r\n");
}

// consContact appends one contact: "display" <addr-spec>;key=value...
void consContact(SipBuildState *state, int entry) {
    static const char *const skipped[] = {"addr-spec", "display-name", nullptr};
    if (mylua_search_string(state->L, entry, "display-name") == 0) {
        cons_strcat(state, "\"");
        consValue(state, -1);
        cons_strcat(state, "\"");
        mylua_unsearch_table(state->L);
    }
    if (mylua_search_string(state->L, entry, "addr-spec") == 0) {
        cons_strcat(state, "<");
        consValue(state, -1);
        cons_strcat(state, ">");
        mylua_unsearch_table(state->L);
    }
    consParameters(state, entry, skipped);
}

bool isWildcard(lua_State *L, int entry) {
    if (mylua_search_string(L, entry, "display-name") != 0) return false;
    const bool wildcard = lua_tostring(L, -1)[0] == '*';
    mylua_unsearch_table(L);
    return wildcard;
}

// cons_header writes the header under the key whose value is on top of the stack.
void cons_header(SipBuildState *state, const char *key, size_t keyLength) {
    static const char *const notHeaders[] = {"request", "response", "sender", "body",
                                             "Content-Length", nullptr};
    for (const char *const *name = notHeaders; *name != nullptr; ++name)
        if (strcmp(key, *name) == 0) return;
    const SipHeaderDef *row = sipHeaderFind(key, keyLength);
    if (row == nullptr) {
        sip_cons__default(state, nullptr, key);
        return;
    }
    if (row->kind == SIP_KIND_IGNORE) return;
    row->cons(state, row, key);
}

// consStartLine writes the request or status line of the table at message; false after
// a line on standard output.
bool consStartLine(SipBuildState *state, int message) {
    lua_State *L = state->L;
    if (mylua_search_table(L, message, "request") == 0) {
        const int request = lua_gettop(L);
        for (const char *field : {"Method", "Request-URI", "SIP-Version"}) {
            if (!hasText(L, request, field)) {
                sipPrint(kNotFound, field);
                return false;
            }
        }
        consField(state, request, "Method");
        cons_strcat(state, " ");
        consField(state, request, "Request-URI");
        cons_strcat(state, " ");
        consField(state, request, "SIP-Version");
        cons_strcat(state, "\r\n");
        mylua_unsearch_table(L);
        return true;
    }
    if (mylua_search_table(L, message, "response") == 0) {
        const int response = lua_gettop(L);
        if (mylua_search_number(L, response, "Status-Code") != 0) {
            sipPrint(kNotFound, "Status-Code");
            return false;
        }
        const lua_Number code = lua_tonumber(L, -1);
        mylua_unsearch_table(L);
        for (const char *field : {"Reason-Phrase", "SIP-Version"}) {
            if (!hasText(L, response, field)) {
                sipPrint(kNotFound, field);
                return false;
            }
        }
        // Anything but a three-digit code would make a status line no peer can read.
        if (!(code >= kLowestStatus && code < kHighestStatus + 1)) {
            sipPrint("Status-Code %g out of range in LUA headers!", code);
            return false;
        }
        char digits[4];
        snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(code));
        consField(state, response, "SIP-Version");
        cons_strcat(state, " ");
        cons_strcat(state, digits);
        cons_strcat(state, " ");
        consField(state, response, "Reason-Phrase");
        cons_strcat(state, "\r\n");
        mylua_unsearch_table(L);
        return true;
    }
    sipPrint("sip_lua_cons_headers(): Neither %s nor %s found in SIP table", "request", "response");
    return false;
}

// consContentLength writes the Content-Length line. A number (as parse_headers stores
// it) is written as its decimal text: leaving it out would misframe the message on a
// stream transport.
void consContentLength(SipBuildState *state, int message) {
    lua_State *L = state->L;
    if (mylua_search_string(L, message, "Content-Length") == 0) {
        consHeaderName(state, "Content-Length");
        consValue(state, -1);
        cons_strcat(state, "\r\n");
        mylua_unsearch_table(L);
        return;
    }
    if (mylua_search_number(L, message, "Content-Length") == 0) {
        const lua_Number value = lua_tonumber(L, -1);
        consHeaderName(state, "Content-Length");
        if (value == std::floor(value) && std::fabs(value) < 1e15) {
            char digits[24];
            snprintf(digits, sizeof digits, "%.0f", value);
            cons_strcat(state, digits);
        } else {
            consValue(state, -1);
        }
        cons_strcat(state, "\r\n");
        mylua_unsearch_table(L);
        return;
    }
    sipPrint(kNotFound, "Content-Length");
}

}  // namespace

void sip_cons__default(SipBuildState *state, const SipHeaderDef *row, const char *key) {
    lua_State *L = state->L;
    const int type = lua_type(L, -1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        sipPrint("%s", kNoHeaderValue);
        return;
    }
    consHeaderName(state, row != nullptr ? row->name : key);
    consValue(state, -1);
    cons_strcat(state, "\r\n");
}

void sip_cons__comma_sep(SipBuildState *state, const SipHeaderDef *row, const char *key) {
    sip_cons__char_list(state, row, key, ", ");
}

// Items were split at ';', so ';' joins them again: joined with ", " a parameter such as
// "q=0.5" would read as an item of its own.
void sip_cons__semicolon_sep(SipBuildState *state, const SipHeaderDef *row, const char *key) {
    sip_cons__char_list(state, row, key, ";");
}

void sip_cons_via(SipBuildState *state, const SipHeaderDef *row, const char *key) {
    lua_State *L = state->L;
    if (!lua_istable(L, -1)) {
        sip_cons__default(state, row, key);
        return;
    }
    const int list = lua_gettop(L);
    for (int k = 1;; ++k) {
        lua_rawgeti(L, list, k);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            return;
        }
        const int type = lua_type(L, -1);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) {
            consHeaderName(state, row->name);
            consValue(state, -1);
            cons_strcat(state, "\r\n");
        }
        lua_pop(L, 1);
    }
}

// A CSeq table needs both texts; one without them is left out, never half written.
void sip_cons_cseq(SipBuildState *state, const SipHeaderDef *row, const char *key) {
    lua_State *L = state->L;
    if (!lua_istable(L, -1)) {
        sip_cons__default(state, row, key);
        return;
    }
    const int cseq = lua_gettop(L);
    for (const char *field : {"number", "Method"}) {
        if (!hasText(L, cseq, field)) {
            sipPrint(kNotFound, field);
            return;
        }
    }
    consHeaderName(state, key);
    consField(state, cseq, "number");
    cons_strcat(state, " ");
    consField(state, cseq, "Method");
    cons_strcat(state, "\r\n");
}

void sip_cons_from(SipBuildState *state, const SipHeaderDef *row, const char *key) {
    static const char *const skipped[] = {"addr-spec", "display-name", "tag", "phone-context",
                                          nullptr};
    lua_State *L = state->L;
    if (!lua_istable(L, -1)) {
        sip_cons__default(state, row, key);
        return;
    }
    const int from = lua_gettop(L);
    consHeaderName(state, key);
    if (mylua_search_string(L, from, "display-name") == 0) {
        cons_strcat(state, "\"");
        consValue(state, -1);
        cons_strcat(state, "\"");
        mylua_unsearch_table(L);
    }
    if (mylua_search_string(L, from, "addr-spec") == 0) {
        cons_strcat(state, "<");
        consValue(state, -1);
        mylua_unsearch_table(L);
        if (mylua_search_string(L, from, "phone-context") == 0) {
            cons_strcat(state, ";phone-context=");
            consValue(state, -1);
            mylua_unsearch_table(L);
        }
        cons_strcat(state, ">");
    }
    if (mylua_search_string(L, from, "tag") == 0) {
        cons_strcat(state, ";");
        consValue(state, -2);
        cons_strcat(state, "=");
        consValue(state, -1);
        mylua_unsearch_table(L);
    }
    consParameters(state, from, skipped);
    cons_strcat(state, "\r\n");
}

// All contacts go on one line, separated by commas: parse_headers keeps only the last
// Contact line, so one line per contact would lose all but the last on the way back.
void sip_cons_contact(SipBuildState *state, const SipHeaderDef *row, const char *key) {
    lua_State *L = state->L;
    if (!lua_istable(L, -1)) {
        sip_cons__default(state, row, key);
        return;
    }
    const int list = lua_gettop(L);
    consHeaderName(state, key);
    bool first = true;
    lua_pushnil(L);
    while (lua_next(L, list) != 0) {
        if (lua_istable(L, -1)) {
            const int entry = lua_gettop(L);
            if (!first) cons_strcat(state, ", ");
            first = false;
            if (isWildcard(L, entry)) {
                cons_strcat(state, "*");
                lua_pop(L, 2);   // the value and the key: the walk ends here
                break;
            }
            consContact(state, entry);
        }
        lua_pop(L, 1);
    }
    cons_strcat(state, "\r\n");
}

int sip_lua_cons_headers(lua_State *L) noexcept {
    if (!lua_istable(L, 1)) {
        sipPrint("sip_lua_cons_headers(): Neither %s nor %s found in SIP table", "request",
                 "response");
        lua_pushnil(L);
        return 1;
    }
    lua_settop(L, 1);
    SipBuildState state = {L, newBuffer(L)};
    if (!consStartLine(&state, 1)) {
        releaseBuffer(&state);
        lua_pushnil(L);
        return 1;
    }
    lua_settop(L, state.self);
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        // Keys that are no texts name no header.
        if (lua_type(L, -2) == LUA_TSTRING) {
            size_t keyLength = 0;
            const char *key = lua_tolstring(L, -2, &keyLength);
            cons_header(&state, key, keyLength);
        }
        lua_settop(L, state.self + 1);   // the key stays for lua_next
    }
    consContentLength(&state, 1);
    cons_strcat(&state, "\r\n");
    if (mylua_search_string(L, 1, "body") == 0) {
        consValue(&state, -1);
        mylua_unsearch_table(L);
    }
    SipBuffer *buffer = bufferOf(&state);
    lua_pushlstring(L, buffer->data, buffer->length);
    releaseBuffer(&state);
    return 1;
}

}  // namespace dorvel
