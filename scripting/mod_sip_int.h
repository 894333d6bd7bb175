#pragma once
// Internal to the sip module (mod_sip*.cpp): the working records, the parse and build
// operations that sip_header_map names, and the table helpers both directions use.
//
// Every function here may raise a Lua error (memory) through longjmp, so nothing with a
// destructor lives across them: the message copy and the build buffer are owned by
// userdata that the collector frees.

#include "scripting/mod_sip.h"

namespace dorvel {

// The message being parsed. text is a private copy in a userdata; line ends become NULs
// and folds blanks as lines are read.
struct SipParseState {
    lua_State *L;
    char      *text;
    size_t     length;     // including the terminating NUL
    size_t     position;   // read position
    int        result;     // stack index of the result table
};

// The message being built. The buffer belongs to the userdata at index self, whose
// finalizer frees it should a Lua error cut the build short.
struct SipBuildState {
    lua_State *L;
    int        self;       // stack index of the userdata holding the buffer record
};

// ---- parse operations (mod_sip_parse.cpp) ----
void sip_parse__default(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line);
void sip_parse__comma_sep(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line);
void sip_parse__semicolon_sep(SipParseState *state, const SipHeaderDef *row,
                              const SipHeaderLine *line);
void sip_parse_via(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line);
void sip_parse_cseq(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line);
void sip_parse_from(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line);
void sip_parse_from_first(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line);
void sip_parse_contact(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line);

// ---- build operations (mod_sip_cons.cpp) ----
void sip_cons__default(SipBuildState *state, const SipHeaderDef *row, const char *key);
void sip_cons__comma_sep(SipBuildState *state, const SipHeaderDef *row, const char *key);
void sip_cons__semicolon_sep(SipBuildState *state, const SipHeaderDef *row, const char *key);
void sip_cons_via(SipBuildState *state, const SipHeaderDef *row, const char *key);
void sip_cons_cseq(SipBuildState *state, const SipHeaderDef *row, const char *key);
void sip_cons_from(SipBuildState *state, const SipHeaderDef *row, const char *key);
void sip_cons_contact(SipBuildState *state, const SipHeaderDef *row, const char *key);

// ---- table helpers (mod_sip.cpp) ----

// mylua_search walks the table at index; at the first entry whose key is a text equal to
// name without regard to letter case and whose value has the Lua type, it leaves that
// key and value on the stack and returns 0; otherwise 1 with the stack unchanged.
int mylua_search(lua_State *L, int index, const char *name, int type);
int mylua_search_table(lua_State *L, int index, const char *name);
int mylua_search_string(lua_State *L, int index, const char *name);
int mylua_search_number(lua_State *L, int index, const char *name);

// mylua_unsearch_table removes the key and value a successful search left.
void mylua_unsearch_table(lua_State *L);

// mylua_table_gettop returns the number of entries of the table at index.
int mylua_table_gettop(lua_State *L, int index);

// sipPrint writes one diagnostic line (a line feed is added) to standard output.
void sipPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dorvel
