#pragma once
// The script module regex: a search and a template replacement with POSIX extended
// regular expressions. Patterns are compiled with REG_EXTENDED | REG_NEWLINE ('.' and
// negated bracket lists do not match a line feed; '^' and '$' also match at line
// feeds) and matched with room for the whole match and groups 1 to 9. A pattern that
// does not compile prints one line on standard output.

#include <lua.hpp>
#include <regex.h>

namespace dorvel {

constexpr int REGEX_MATCHES = 10;   // group 0 (the whole match) and groups 1 to 9

// Regsearch compiles pattern, matches subject and returns a new text (free()) with what
// group n of the first match covers; nullptr when the pattern does not compile, the
// subject does not match, group n took no part or n lies outside 0 to 9.
char *Regsearch(const char *pattern, const char *subject, int n);

// Regreplace compiles pattern and returns RegreplaceC's expansion of template_ (a new
// text to free()), or nullptr.
char *Regreplace(const char *pattern, const char *subject, const char *template_);

// RegreplaceC matches subject against compiled and returns a new text (free()): the
// template with each \0 to \9 replaced by what that group covers (nothing for a group
// that took no part). nullptr when the subject does not match, the template holds a
// backslash not followed by a digit, or memory ran out.
char *RegreplaceC(const regex_t *compiled, const char *subject, const char *template_);

// Compile compiles pattern with REG_EXTENDED alone into *compiled (the caller frees it
// with regfree). Returns 0 on success or when compiled is nullptr, -1 after printing
// the message on standard output.
int Compile(const char *pattern, regex_t *compiled);

// RegsearchC is Regsearch on an expression compiled before.
char *RegsearchC(const regex_t *compiled, const char *subject, int n);

// The script functions regex.search(pattern, subject[, n]) and
// regex.replace(pattern, subject, template): a text, nil, or no value at all when a
// text argument is missing.
int lua_regsearch(lua_State *L) noexcept;
int lua_regreplace(lua_State *L) noexcept;

// luaopen_regexp registers "search" and "replace" as the global "regex"; returns 1.
int luaopen_regexp(lua_State *L) noexcept;

}  // namespace dorvel
