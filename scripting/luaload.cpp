// Script loading, error traces and the interpreter's panic handler.

#include "scripting/luaload.h"

#include <cstdio>
#include <cstring>

#include "daemon/dorvel.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "dorvellua";

// Where a panic returns to: the frame of the innermost guarded host call.
jmp_buf *armedJump = nullptr;

}  // namespace

jmp_buf *luaSetJumpTarget(jmp_buf *target) {
    jmp_buf *previous = armedJump;
    armedJump = target;
    return previous;
}

int luaPanicFunction(lua_State *L) noexcept {
    jmp_buf *target = armedJump;
    if (target == nullptr) {
        const char *text = lua_tostring(L, -1);
        DVLOG(0, "interpreter panic outside a guarded call: %s", text != nullptr ? text : "?");
        return 0;
    }
    longjmp(*target, 1);
}

void l_message(const char *program, const char *text) {
    debugFlush();
    if (program != nullptr) fprintf(stderr, "%s: ", program);
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
}

int report(lua_State *L, int status, const char *path) {
    if (status != 0 && !lua_isnil(L, -1)) {
        const char *text = lua_tostring(L, -1);
        if (text == nullptr) text = "(error object is not a string)";
        l_message(path, text);
        lua_pop(L, 1);
    }
    return status;
}

int traceback(lua_State *L) noexcept {
    if (!lua_isstring(L, 1)) return 1;
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return 1;
    }
    lua_getfield(L, -1, "traceback");
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 2);
        return 1;
    }
    lua_pushvalue(L, 1);
    lua_pushinteger(L, 2);
    lua_call(L, 2, 1);
    const char *text = lua_tostring(L, -1);
    DVLOG(0, "Error running function '%s'", text != nullptr ? text : "");
    return 1;
}

int docall(lua_State *L, int argumentCount, int clear) {
    int base = lua_gettop(L) - argumentCount;
    lua_pushcfunction(L, traceback);
    lua_insert(L, base);
    int status = lua_pcall(L, argumentCount, clear ? 0 : LUA_MULTRET, base);
    lua_remove(L, base);
    if (status != 0) lua_gc(L, LUA_GCCOLLECT, 0);
    return status;
}

int dofile(lua_State *L, const char *path, char *errorText, size_t errorSize) {
    int status = luaL_loadfile(L, path);
    if (status == 0) status = docall(L, 0, 1);
    if (errorText != nullptr && errorSize > 0) {
        const char *text = status != 0 ? lua_tostring(L, -1) : nullptr;
        if (status != 0 && text == nullptr && !lua_isnil(L, -1))
            text = "(error object is not a string)";
        snprintf(errorText, errorSize, "%s", text != nullptr ? text : "");
    }
    return report(L, status, path);
}

}  // namespace dorvel
