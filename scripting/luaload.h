#pragma once
// Running code in a script's interpreter state: loading a script file with its errors
// on standard error, the traceback handler of every call, and the panic handler that
// takes control back to the host when the interpreter fails outside a protected call.

#include <lua.hpp>

#include <csetjmp>
#include <cstddef>

namespace dorvel {

// dofile loads and runs the script file at path. Returns 0, or the interpreter's error
// status after printing "path: text" on standard error. When errorText is given, the
// error text (or the empty text) is copied there, cut to errorSize - 1 characters.
// A file that reads as it did when dofile last compiled it loads the chunk compiled then.
int dofile(lua_State *L, const char *path, char *errorText = nullptr, size_t errorSize = 0);

// luaDumpFunction returns lua_dump of the Lua function on top of the stack (left there) in a
// malloc'ed block, its length in *length; nullptr when it cannot be dumped or memory runs out.
char *luaDumpFunction(lua_State *L, size_t *length);

// luaForgetCompiledScripts frees the chunks dofile keeps, but those a load is reading.
void luaForgetCompiledScripts();

// docall calls the function below the top argumentCount values with traceback as the
// message handler; clear 1 drops every result. Returns the status of lua_pcall.
int docall(lua_State *L, int argumentCount, int clear);

// report prints and pops the error object when status is an error. Returns status.
int report(lua_State *L, int status, const char *path);

// l_message writes "program: text" (or "text") and a line feed on standard error.
void l_message(const char *program, const char *text);

// traceback is the message handler of every call: a text error becomes the text with
// the stack traceback, which is also logged as "Error running function '%s'".
int traceback(lua_State *L) noexcept;

// luaPanicFunction, installed with lua_atpanic on every state, transfers control to
// the jump context armed last and never returns. Outside every guarded call it logs and
// returns, and the interpreter then ends the process.
int luaPanicFunction(lua_State *L) noexcept;

// luaSetJumpTarget makes target the jump context of the next panic and returns the one
// it replaces. A guard arms its own context with setjmp in its own frame, calls this
// before entering the interpreter and restores the previous target when it leaves,
// so nested deliveries (a script posting to another script) each return to their own
// frame. No object with a destructor may live between setjmp and the guarded calls.
jmp_buf *luaSetJumpTarget(jmp_buf *target);

}  // namespace dorvel
