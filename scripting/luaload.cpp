// Script loading, error traces and the interpreter's panic handler.

#include "scripting/luaload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uthash.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

namespace {

// Compiling a script's text costs more than everything else in making a state for it. The
// main chunk compiled last from each file is kept beside the text it came from; a file
// that still reads the same loads that chunk instead of being compiled again. The file is
// read every time, so an edited script is never missed whatever its times say.
struct CompiledScript {
    char          *path;         // the key
    char          *text;         // the file's bytes the chunk was compiled from
    size_t         textLength;
    char          *chunk;        // lua_dump of the main function, with its debug information
    size_t         chunkLength;
    int            readers;      // loads reading chunk now (a finalizer may load meanwhile)
    UT_hash_handle hh;
};
CompiledScript *compiledScripts = nullptr;

void compiledScriptFree(CompiledScript *script) {
    if (script == nullptr) return;
    free(script->path);
    free(script->text);
    free(script->chunk);
    free(script);
}

// A block of bytes fed to lua_load in one piece.
struct Bytes {
    const char *data;
    size_t      length;
};

const char *readBytes(lua_State *, void *data, size_t *size) noexcept {
    auto *bytes = static_cast<Bytes *>(data);
    *size = bytes->length;
    bytes->length = 0;
    return *size > 0 ? bytes->data : nullptr;
}

// readWholeFile returns the bytes of the regular file at path in a malloc'ed block (its
// length in *length), or nullptr when it is not one or cannot be read: the caller then
// leaves the file to luaL_loadfile, whose error text tells why.
char *readWholeFile(const char *path, size_t *length) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    char *text = nullptr;
    size_t size = 0;
    size_t used = 0;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // One byte over the size, so a read that comes back short has reached the end.
        size = static_cast<size_t>(status.st_size) + 1;
        text = static_cast<char *>(malloc(size));
    }
    while (text != nullptr) {
        ssize_t n = read(fd, text + used, size - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            free(text);
            text = nullptr;
            break;
        }
        used += static_cast<size_t>(n);
        if (used < size) break;
        auto *grown = static_cast<char *>(realloc(text, size * 2));  // it grew meanwhile
        if (grown == nullptr) free(text);
        text = grown;
        size *= 2;
    }
    close(fd);
    *length = used;
    return text;
}

// keepCompiled keeps the function on top of the stack as the chunk of path compiled from
// text (taken over); the previous one is dropped unless a load still reads it.
void keepCompiled(lua_State *L, const char *path, char *text, size_t textLength) {
    CompiledScript *old = nullptr;
    HASH_FIND_STR(compiledScripts, path, old);
    size_t chunkLength = 0;
    char *chunk = old != nullptr && old->readers > 0 ? nullptr : luaDumpFunction(L, &chunkLength);
    if (chunk == nullptr) {
        free(text);
        return;
    }
    auto *script = static_cast<CompiledScript *>(calloc(1, sizeof(CompiledScript)));
    char *key = strdup(path);
    if (script == nullptr || key == nullptr) {
        free(script);
        free(key);
        free(chunk);
        free(text);
        return;
    }
    *script = {key, text, textLength, chunk, chunkLength, 0, {}};
    if (old != nullptr) {
        HASH_DEL(compiledScripts, old);
        compiledScriptFree(old);
    }
    HASH_ADD_KEYPTR(hh, compiledScripts, script->path, strlen(script->path), script);
}

// loadScript loads the script file at path as luaL_loadfile does, from the chunk kept
// for it when the file reads as it did when that chunk was compiled.
int loadScript(lua_State *L, const char *path) {
    size_t textLength = 0;
    char *text = readWholeFile(path, &textLength);
    // A first line for the shell or a compiled file: luaL_loadfile treats those specially.
    if (text == nullptr || (textLength > 0 && (text[0] == '#' || text[0] == LUA_SIGNATURE[0]))) {
        free(text);
        return luaL_loadfile(L, path);
    }
    CompiledScript *script = nullptr;
    HASH_FIND_STR(compiledScripts, path, script);
    if (script != nullptr && script->textLength == textLength && memcmp(script->text, text, textLength) == 0) {
        free(text);
        Bytes chunk = {script->chunk, script->chunkLength};
        ++script->readers;
        int status = lua_load(L, readBytes, &chunk, path);
        --script->readers;
        return status;
    }
    // The name luaL_loadfile gives the chunk, which its messages and tracebacks show.
    size_t pathLength = strlen(path);
    auto *name = static_cast<char *>(malloc(pathLength + 2));
    if (name == nullptr) {
        free(text);
        return luaL_loadfile(L, path);
    }
    name[0] = '@';
    memcpy(name + 1, path, pathLength + 1);
    Bytes source = {text, textLength};
    int status = lua_load(L, readBytes, &source, name);
    free(name);
    if (status == 0)
        keepCompiled(L, path, text, textLength);
    else
        free(text);
    return status;
}

}  // namespace

char *luaDumpFunction(lua_State *L, size_t *length) {
    struct Dump {
        char  *data;
        size_t length;
        size_t size;
    } out{};
    auto write = [](lua_State *, const void *part, size_t partLength, void *to) noexcept -> int {
        auto *dump = static_cast<Dump *>(to);
        if (dump->length + partLength > dump->size) {
            size_t size = dump->size > 0 ? dump->size : 1024;
            while (size < dump->length + partLength) size *= 2;
            auto *grown = static_cast<char *>(realloc(dump->data, size));
            if (grown == nullptr) return 1;
            dump->data = grown;
            dump->size = size;
        }
        memcpy(dump->data + dump->length, part, partLength);
        dump->length += partLength;
        return 0;
    };
    if (lua_dump(L, write, &out) != 0) {
        free(out.data);
        return nullptr;
    }
    *length = out.length;
    return out.data;
}

void luaForgetCompiledScripts() {
    CompiledScript *script = nullptr;
    CompiledScript *next = nullptr;
    HASH_ITER(hh, compiledScripts, script, next) {
        if (script->readers > 0) continue;
        HASH_DEL(compiledScripts, script);
        compiledScriptFree(script);
    }
}

int dofile(lua_State *L, const char *path, char *errorText, size_t errorSize) {
    int status = loadScript(L, path);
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
