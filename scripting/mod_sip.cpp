// The script module sip: its header map, the table helpers of both directions and the
// module opener. Parsing is in mod_sip_parse.cpp, building in mod_sip_cons.cpp, the
// response straight from a request's text in mod_sip_response.cpp.

#include "scripting/mod_sip.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>

#include "scripting/mod_sip_int.h"

namespace dorvel {

// The row has no operations, so the kind must be tested before a call through parse or cons, as
// cons_header does.
#define SIP_IGNORE(name) {name, nullptr, nullptr, nullptr, SIP_KIND_IGNORE}
#define SIP_NUMBER(name, compact) \
    {name, compact, sip_parse__default, sip_cons__default, SIP_KIND_NUMBER}
#define SIP_TEXT(name, compact) {name, compact, sip_parse__default, sip_cons__default, SIP_KIND_TEXT}
// Both operations have to agree on the shape of the table they exchange. The build operations hand
// a plain text or number to sip_cons__default, so a script may set such a header without a table.
#define SIP_SPECIAL(name, compact, parse, cons) {name, compact, parse, cons, SIP_KIND_SPECIAL}

// Names are unique and so are compact forms, so the row order decides nothing.
const SipHeaderDef sip_header_map[] = {
    SIP_SPECIAL("Accept", nullptr, sip_parse__semicolon_sep, sip_cons__semicolon_sep),
    SIP_SPECIAL("Accept-Encoding", nullptr, sip_parse__semicolon_sep, sip_cons__semicolon_sep),
    SIP_SPECIAL("Accept-Language", nullptr, sip_parse__comma_sep, sip_cons__comma_sep),
    SIP_IGNORE("Alert-Info"),
    SIP_SPECIAL("Allow", nullptr, sip_parse__comma_sep, sip_cons__comma_sep),
    SIP_IGNORE("Authentication-Info"),
    SIP_TEXT("Authorization", nullptr),
    SIP_TEXT("Call-ID", "i"),
    SIP_TEXT("Call-Info", nullptr),
    SIP_SPECIAL("Contact", "m", sip_parse_contact, sip_cons_contact),
    SIP_TEXT("Content-Disposition", nullptr),
    SIP_TEXT("Content-Encoding", "e"),
    SIP_TEXT("Content-Language", nullptr),
    SIP_NUMBER("Content-Length", "l"),
    SIP_TEXT("Content-Type", "c"),
    SIP_SPECIAL("CSeq", nullptr, sip_parse_cseq, sip_cons_cseq),
    SIP_TEXT("Date", nullptr),
    // Parsed as a name-addr like From, so it is rebuilt like From too.
    SIP_SPECIAL("Diversion", nullptr, sip_parse_from, sip_cons_from),
    SIP_TEXT("Error-Info", nullptr),
    SIP_NUMBER("Expires", nullptr),
    SIP_TEXT("extension-header", nullptr),
    SIP_SPECIAL("From", "f", sip_parse_from, sip_cons_from),
    SIP_SPECIAL("History-Info", nullptr, sip_parse_from_first, sip_cons_from),
    SIP_TEXT("In-Reply-To", nullptr),
    SIP_NUMBER("Max-Forwards", nullptr),
    SIP_TEXT("MIME-Version", nullptr),
    SIP_TEXT("Min-Expires", nullptr),
    SIP_TEXT("Min-SE", nullptr),
    SIP_TEXT("Organization", nullptr),
    SIP_SPECIAL("P-Asserted-Identity", nullptr, sip_parse_from, sip_cons_from),
    SIP_SPECIAL("P-Preferred-Identity", nullptr, sip_parse_from, sip_cons_from),
    SIP_TEXT("Priority", nullptr),
    SIP_TEXT("Proxy-Authenticate", nullptr),
    SIP_TEXT("Proxy-Authorization", nullptr),
    SIP_TEXT("Proxy-Require", nullptr),
    SIP_SPECIAL("Record-Route", nullptr, sip_parse_via, sip_cons_via),
    SIP_TEXT("Refer-To", "r"),
    SIP_SPECIAL("Referred-By", "b", sip_parse_from, sip_cons_from),
    SIP_TEXT("Reply-To", nullptr),
    SIP_SPECIAL("Require", nullptr, sip_parse__comma_sep, sip_cons__comma_sep),
    SIP_TEXT("Retry-After", nullptr),
    SIP_SPECIAL("Route", nullptr, sip_parse_via, sip_cons_via),
    SIP_TEXT("RSeq", nullptr),
    SIP_SPECIAL("Security-Client", nullptr, sip_parse_via, sip_cons_via),
    SIP_SPECIAL("Security-Server", nullptr, sip_parse_via, sip_cons_via),
    SIP_SPECIAL("Security-Verify", nullptr, sip_parse_via, sip_cons_via),
    SIP_TEXT("Server", nullptr),
    SIP_TEXT("Session-Expires", "x"),
    SIP_TEXT("Subject", "s"),
    SIP_SPECIAL("Supported", "k", sip_parse__comma_sep, sip_cons__comma_sep),
    SIP_TEXT("Timestamp", nullptr),
    SIP_SPECIAL("To", "t", sip_parse_from, sip_cons_from),
    SIP_TEXT("Unsupported", nullptr),
    SIP_TEXT("User-Agent", nullptr),
    SIP_SPECIAL("Via", "v", sip_parse_via, sip_cons_via),
    SIP_TEXT("Warning", nullptr),
    SIP_TEXT("WWW-Authenticate", nullptr),
    {nullptr, nullptr, nullptr, nullptr, SIP_KIND_IGNORE},
};

#undef SIP_IGNORE
#undef SIP_NUMBER
#undef SIP_TEXT
#undef SIP_SPECIAL

namespace {

// The second test demands that a ends where the length bytes end: "Content" agrees with the first
// seven bytes of "Content-Type", but a[7] is '-', so it is no match.
bool sameText(const char *a, const char *b, size_t length) {
    return strncasecmp(a, b, length) == 0 && a[length] == '\0';
}

// A negative index counts from the top and would shift once a walk pushes its key: -1 with five
// values on the stack becomes 5. Pseudo-indexes, from LUA_REGISTRYINDEX down, are returned
// unchanged.
int absoluteIndex(lua_State *L, int index) {
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

const luaL_Reg siplib[] = {
    {"parse_headers", sip_lua_parse_headers},
    {"cons_headers", sip_lua_cons_headers},
    {"cons_response", sip_lua_cons_response},
    {nullptr, nullptr},
};

}  // namespace

// "V", "v" and "via" all reach the Via row. An unknown name such as "X-Test" gives nullptr, and
// cons_header then writes the value as plain text under the script's own key.
const SipHeaderDef *sipHeaderFind(const char *name, size_t length) {
    for (const SipHeaderDef *row = sip_header_map; row->name != nullptr; ++row) {
        if (sameText(row->name, name, length)) return row;
        if (row->compact != nullptr && sameText(row->compact, name, length)) return row;
    }
    return nullptr;
}

// On 0 the key is at -2 and the value at -1, for the caller to pop; on 1 the stack is as before.
// The value at index must be a table. An entry with the right name but another type is passed
// over, so a Status-Code given as the text "200" is not found by mylua_search_number. Of keys
// differing only in case, the one the traversal meets first wins.
int mylua_search(lua_State *L, int index, const char *name, int type) {
    index = absoluteIndex(L, index);
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        // lua_type first: lua_tostring on a number key would turn it into a text and
        // break the walk.
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == type &&
            strcasecmp(lua_tostring(L, -2), name) == 0)
            return 0;
        // Only the value goes: lua_next needs the key to go on.
        lua_pop(L, 1);
    }
    return 1;
}

int mylua_search_table(lua_State *L, int index, const char *name) {
    return mylua_search(L, index, name, LUA_TTABLE);
}

int mylua_search_string(lua_State *L, int index, const char *name) {
    return mylua_search(L, index, name, LUA_TSTRING);
}

int mylua_search_number(lua_State *L, int index, const char *name) {
    return mylua_search(L, index, name, LUA_TNUMBER);
}

// Belongs after a search that returned 0; after 1 it would pop two of the caller's own values.
void mylua_unsearch_table(lua_State *L) { lua_pop(L, 2); }

// Counts entries under keys of every type, not just the list part: {10, 20, x = 1} gives 3.
int mylua_table_gettop(lua_State *L, int index) {
    index = absoluteIndex(L, index);
    int count = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        ++count;
        lua_pop(L, 1);
    }
    return count;
}

// Adds the line feed itself, so formats carry none. Message text belongs in the arguments, since a
// '%' in the format would be read as a conversion. The flush shows the line at once even when
// standard output is a pipe.
void sipPrint(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

int luaopen_sip(lua_State *L) noexcept {
    // luaL_openlib leaves the module table on the stack, and that is the one result returned.
    luaL_openlib(L, "sip", siplib, 0);
    return 1;
}

}  // namespace dorvel
