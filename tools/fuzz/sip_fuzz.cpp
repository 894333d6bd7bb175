// Fuzzes the script module sip with any bytes as a received SIP message, the way a script
// handles one: sip.parse_headers on the text, sip.cons_headers on the table it gives (a proxy
// sends that on), then both again on the text that was built. A message that was built must
// parse without "ERROR" into the same start line. A stateless responder answers it with
// sip.cons_response: an answer must parse without "ERROR" as a 200 with the request's Call-ID.
#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scripting/mod_sip.h"

using namespace dorvel;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "sip_fuzz: %s\n", what);
    std::abort();
}

// call runs fn on the value at index under a protected call and leaves its one result on
// top; false (with the error message on top) when it raised a Lua error.
bool call(lua_State *L, lua_CFunction fn, int index) {
    index = lua_gettop(L) + index + 1;   // a negative index, made absolute
    lua_pushcfunction(L, fn);
    lua_pushvalue(L, index);
    return lua_pcall(L, 1, 1, 0) == 0;
}

// field returns the text under name in the sub-table part of the table at index (empty
// when there is none).
std::string field(lua_State *L, int index, const char *part, const char *name) {
    lua_getfield(L, index, part);
    std::string text;
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, name);
        size_t length = 0;
        const char *s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
        if (s != nullptr) text.assign(s, length);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return text;
}

std::string startLine(lua_State *L, int index) {
    return field(L, index, "request", "Method") + "|" + field(L, index, "request", "Request-URI") +
           "|" + field(L, index, "request", "SIP-Version") + "|" +
           field(L, index, "response", "SIP-Version") + "|" +
           field(L, index, "response", "Reason-Phrase");
}

bool hasError(lua_State *L, int index) {
    lua_getfield(L, index, "ERROR");
    const bool error = !lua_isnil(L, -1);
    lua_pop(L, 1);
    return error;
}

void roundTrip(lua_State *L) {
    if (!call(L, sip_lua_parse_headers, -1)) return;   // only a memory error raises
    if (!lua_istable(L, -1)) fail("parse_headers gave no table");
    const int parsed = lua_gettop(L);
    if (!call(L, sip_lua_cons_headers, -1)) return;
    if (lua_isnil(L, -1)) return;
    if (lua_type(L, -1) != LUA_TSTRING) fail("cons_headers gave neither text nor nil");
    if (!call(L, sip_lua_parse_headers, -1)) return;
    const int again = lua_gettop(L);
    if (hasError(L, again)) fail("a built message does not parse");
    if (startLine(L, again) != startLine(L, parsed)) fail("a built message has another start line");
    if (!call(L, sip_lua_cons_headers, -1)) return;
}

// answer runs sip.cons_response on the text on top, as Options.lua does, and checks what it
// gives against the request's table at parsed.
void answer(lua_State *L, int parsed) {
    const int text = lua_gettop(L);
    lua_pushcfunction(L, sip_lua_cons_response);
    lua_pushvalue(L, text);
    lua_pushinteger(L, 200);
    lua_pushliteral(L, "OK");
    lua_pushliteral(L, "t1");
    lua_pushliteral(L, "Allow: OPTIONS\r\n");
    if (lua_pcall(L, 5, 1, 0) != 0) return;   // only a memory error raises
    if (lua_isnil(L, -1)) return;
    if (lua_type(L, -1) != LUA_TSTRING) fail("cons_response gave neither text nor nil");
    if (lua_getfield(L, parsed, "request"), lua_isnil(L, -1)) fail("cons_response answered no request");
    lua_pop(L, 1);
    if (!call(L, sip_lua_parse_headers, -1)) return;
    const int again = lua_gettop(L);
    if (hasError(L, again)) fail("an answer does not parse");
    lua_getfield(L, again, "response");
    lua_getfield(L, -1, "Status-Code");
    if (lua_tonumber(L, -1) != 200) fail("an answer is no 200");
    lua_pop(L, 2);
    lua_getfield(L, again, "Call-ID");
    lua_getfield(L, parsed, "Call-ID");
    if (lua_isnil(L, -2) || !lua_equal(L, -1, -2)) fail("an answer lost the request's Call-ID");
    lua_settop(L, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The module writes its diagnostics on standard output; libFuzzer reports on standard error.
    static FILE *quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    if (size > 1 << 16) return 0;
    lua_State *L = luaL_newstate();
    if (L == nullptr) return 0;
    lua_pushcfunction(L, luaopen_sip);
    if (lua_pcall(L, 0, 0, 0) == 0) {
        lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
        const int text = lua_gettop(L);
        if (call(L, sip_lua_parse_headers, -1)) {
            lua_pushvalue(L, text);
            answer(L, text + 1);
        }
        lua_settop(L, text);
        roundTrip(L);
    }
    lua_close(L);
    return 0;
}
