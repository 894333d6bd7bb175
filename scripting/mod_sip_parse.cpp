// sip.parse_headers: the start line, the header lines and the body of a SIP message
// into one Lua table. The message is copied into a userdata and cut up in place; every
// piece is handed to Lua by length, so nothing is allocated outside the interpreter.

#include <cstdlib>
#include <cstring>

#include "scripting/mod_sip_int.h"

namespace dorvel {

namespace {

constexpr char kMalformed[] = "malformed message";
constexpr char kNameAddrError[] = "Syntax error in parse_name_addr().";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char *skipBlanks(char *p) {
    while (isBlank(*p)) ++p;
    return p;
}

const char *skipBlanks(const char *p) {
    while (isBlank(*p)) ++p;
    return p;
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

void setText(lua_State *L, int table, const char *field, const char *text, size_t length) {
    lua_pushlstring(L, text, length);
    lua_setfield(L, table, field);
}

// Copies at most size - 1 bytes and terminates.
void copyCut(char *out, size_t size, const char *text, size_t length) {
    if (length > size - 1) length = size - 1;
    memcpy(out, text, length);
    out[length] = '\0';
}

// sip_readline reads one line from the read position: CR LF, a lone LF or a lone CR
// ends it, unless a blank or tab follows, which makes a fold (the line end becomes
// blanks and the line goes on). The line is terminated in place.
char *sip_readline(SipParseState *state) {
    char *text = state->text;
    const size_t end = state->length - 1;   // the terminating NUL
    char *line = text + state->position;
    size_t i = state->position;
    while (i < end) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        const size_t endLength = c == '\r' && i + 1 < end && text[i + 1] == '\n' ? 2 : 1;
        if (i + endLength < end && isBlank(text[i + endLength])) {
            memset(text + i, ' ', endLength);
            i += endLength;
            continue;
        }
        text[i] = '\0';
        state->position = i + endLength;
        return line;
    }
    state->position = end;
    return line;
}

// get_header_line reads the next line; 1 when it ends the header section (an empty
// line, or one that is not a name of letters, digits and '-' followed by optional blanks
// and a colon), else 0 with the line's parts recorded.
int get_header_line(SipParseState *state, SipHeaderLine *line) {
    char *text = sip_readline(state);
    if (*text == '\0') return 1;
    char *p = text;
    while (isNameChar(*p)) ++p;
    const size_t nameLength = static_cast<size_t>(p - text);
    p = skipBlanks(p);
    if (*p != ':') return 1;
    line->name = text;
    line->nameLength = nameLength;
    line->value = p + 1;
    return 0;
}

// setMalformed stores the start-line table at its key and marks the result.
void setMalformed(lua_State *L, int result, const char *key) {
    lua_setfield(L, result, key);
    lua_pushstring(L, kMalformed);
    lua_setfield(L, result, "ERROR");
}

// Request line: Method, blanks, Request-URI, blanks, SIP-Version. Returns false when a
// blank is missing (the field being read then holds the rest of the line).
bool parseRequestLine(lua_State *L, int result, const char *line) {
    lua_createtable(L, 0, 3);
    const int request = lua_gettop(L);
    const char *blank = strchr(line, ' ');
    if (blank == nullptr) {
        lua_pushstring(L, line);
        lua_setfield(L, request, "Method");
        setMalformed(L, result, "request");
        return false;
    }
    setText(L, request, "Method", line, static_cast<size_t>(blank - line));
    const char *p = blank;
    while (*p == ' ') ++p;
    blank = strchr(p, ' ');
    if (blank == nullptr) {
        lua_pushstring(L, p);
        lua_setfield(L, request, "Request-URI");
        setMalformed(L, result, "request");
        return false;
    }
    setText(L, request, "Request-URI", p, static_cast<size_t>(blank - p));
    p = blank;
    while (*p == ' ') ++p;
    lua_pushstring(L, p);
    lua_setfield(L, request, "SIP-Version");
    lua_setfield(L, result, "request");
    return true;
}

// Status line: SIP-Version, blanks, Status-Code (a number, followed by a blank),
// blanks, Reason-Phrase.
bool parseStatusLine(lua_State *L, int result, const char *line) {
    lua_createtable(L, 0, 3);
    const int response = lua_gettop(L);
    const char *blank = strchr(line, ' ');
    if (blank == nullptr) {
        lua_pushstring(L, line);
        lua_setfield(L, response, "SIP-Version");
        setMalformed(L, result, "response");
        return false;
    }
    setText(L, response, "SIP-Version", line, static_cast<size_t>(blank - line));
    const char *p = blank;
    while (*p == ' ') ++p;
    blank = strchr(p, ' ');
    if (blank == nullptr) {
        lua_pushstring(L, line);
        lua_setfield(L, response, "Status-Code");
        setMalformed(L, result, "response");
        return false;
    }
    lua_pushnumber(L, strtod(p, nullptr));
    lua_setfield(L, response, "Status-Code");
    p = blank;
    while (*p == ' ') ++p;
    lua_pushstring(L, p);
    lua_setfield(L, response, "Reason-Phrase");
    lua_setfield(L, result, "response");
    return true;
}

// parse_name_addr reads a display name and an addr-spec at *position; 0, or -1 after a
// line on standard output. *position ends behind a '>' or at the ';' (or end) that
// closed a bare addr-spec.
int parse_name_addr(const char **position, char *displayName, size_t displaySize, char *addrSpec,
                    size_t addrSize) {
    const char *p = skipBlanks(*position);
    const char *lt = strchr(p, '<');
    const char *address = p;
    displayName[0] = '\0';
    if (lt != nullptr && lt > p) {
        if (*p == '"') {
            const char *close = strchr(p + 1, '"');
            if (close == nullptr) {
                sipPrint("parse_name_addr(): no closing '\"'");
                return -1;
            }
            copyCut(displayName, displaySize, p + 1, static_cast<size_t>(close - p - 1));
        } else {
            const char *end = lt;
            while (end > p && isBlank(end[-1])) --end;
            copyCut(displayName, displaySize, p, static_cast<size_t>(end - p));
        }
        address = lt;
    }
    if (*address == '<') {
        const char *gt = strchr(address, '>');
        if (gt == nullptr) {
            sipPrint("parse_name_addr(): no '>'.");
            return -1;
        }
        copyCut(addrSpec, addrSize, address + 1, static_cast<size_t>(gt - address - 1));
        *position = gt + 1;
    } else {
        const char *end = strchr(address, ';');
        if (end == nullptr) end = address + strlen(address);
        copyCut(addrSpec, addrSize, address, static_cast<size_t>(end - address));
        *position = end;
    }
    const size_t length = strlen(addrSpec);
    if (length > 0 && addrSpec[length - 1] == '>') addrSpec[length - 1] = '\0';
    return 0;
}

// parse_from_param stores ";name=value" parameters into the table on top. A name runs
// to the next '='; a value to the next ';', ',' or blank. It stops at a ',' (left at
// *position) or when no '=' is left.
void parse_from_param(lua_State *L, const char **position) {
    const char *p = skipBlanks(*position);
    if (*p != ';') {
        *position = p;
        return;
    }
    ++p;
    for (;;) {
        p = skipBlanks(p);
        const char *equals = strchr(p, '=');
        if (equals == nullptr) break;
        const char *value = equals + 1;
        const char *end = value;
        while (*end != '\0' && *end != ';' && *end != ',' && *end != ' ') ++end;
        lua_pushlstring(L, p, static_cast<size_t>(equals - p));
        lua_pushlstring(L, value, static_cast<size_t>(end - value));
        lua_settable(L, -3);
        p = skipBlanks(end);
        if (*p == ',') break;
        if (*p == ';') ++p;
    }
    *position = p;
}

// nameAddrTable pushes a table with the name-addr at *position and its parameters;
// false (nothing pushed) after a name-addr error.
bool nameAddrTable(lua_State *L, const char **position) {
    char displayName[SIP_DISPLAY_NAME_SIZE];
    char addrSpec[SIP_ADDR_SPEC_SIZE];
    if (parse_name_addr(position, displayName, sizeof displayName, addrSpec, sizeof addrSpec) != 0) {
        sipPrint("%s", kNameAddrError);
        return false;
    }
    lua_createtable(L, 0, 3);
    if (displayName[0] != '\0') {
        lua_pushstring(L, displayName);
        lua_setfield(L, -2, "display-name");
    }
    lua_pushstring(L, addrSpec);
    lua_setfield(L, -2, "addr-spec");
    parse_from_param(L, position);
    return true;
}

// existingOrNewList pushes the list stored under name (continued) or a new one, and
// returns its entry count.
int existingOrNewList(lua_State *L, int result, const char *name) {
    if (mylua_search_table(L, result, name) == 0) {
        lua_remove(L, -2);
        return mylua_table_gettop(L, -1);
    }
    lua_newtable(L);
    return 0;
}

void sip_parse__char_sep(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line,
                         char separator) {
    lua_State *L = state->L;
    int count = 0;
    if (separator == ',')
        count = existingOrNewList(L, state->result, row->name);
    else
        lua_newtable(L);
    const char *p = line->value;
    for (;;) {
        p = skipBlanks(p);
        const char *end = strchr(p, separator);
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        lua_pushlstring(L, p, length);
        lua_rawseti(L, -2, ++count);
        if (end == nullptr) break;
        p = end + 1;
    }
    lua_setfield(L, state->result, row->name);
}

// parse_header stores one header line by its row, or under its name in upper case.
void parse_header(SipParseState *state, SipHeaderLine *line) {
    const SipHeaderDef *row = sipHeaderFind(line->name, line->nameLength);
    if (row == nullptr) {
        for (size_t k = 0; k < line->nameLength; ++k) line->name[k] = upper(line->name[k]);
        lua_pushlstring(state->L, line->name, line->nameLength);
        lua_pushstring(state->L, skipBlanks(line->value));
        lua_settable(state->L, state->result);
        return;
    }
    if (row->kind == SIP_KIND_IGNORE) return;
    row->parse(state, row, line);
}

}  // namespace

void sip_parse__default(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line) {
    const char *value = skipBlanks(line->value);
    if (row->kind == SIP_KIND_NUMBER)
        lua_pushnumber(state->L, strtod(value, nullptr));
    else
        lua_pushstring(state->L, value);
    lua_setfield(state->L, state->result, row->name);
}

void sip_parse__comma_sep(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line) {
    sip_parse__char_sep(state, row, line, ',');
}

void sip_parse__semicolon_sep(SipParseState *state, const SipHeaderDef *row,
                              const SipHeaderLine *line) {
    sip_parse__char_sep(state, row, line, ';');
}

void sip_parse_via(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line) {
    lua_State *L = state->L;
    const int count = existingOrNewList(L, state->result, row->name);
    lua_pushstring(L, line->value);
    lua_rawseti(L, -2, count + 1);
    lua_setfield(L, state->result, row->name);
}

void sip_parse_cseq(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line) {
    lua_State *L = state->L;
    const char *p = line->value;
    while (*p == ' ') ++p;
    const char *blank = strchr(p, ' ');
    if (blank == nullptr) return;
    const char *method = blank;
    while (*method == ' ') ++method;
    lua_createtable(L, 0, 2);
    setText(L, lua_gettop(L), "number", p, static_cast<size_t>(blank - p));
    lua_pushstring(L, method);
    lua_setfield(L, -2, "Method");
    lua_setfield(L, state->result, row->name);
}

void sip_parse_from(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line) {
    const char *position = line->value;
    if (!nameAddrTable(state->L, &position)) return;
    lua_setfield(state->L, state->result, row->name);
}

void sip_parse_from_first(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line) {
    if (mylua_search_table(state->L, state->result, row->name) == 0) {
        mylua_unsearch_table(state->L);
        return;
    }
    sip_parse_from(state, row, line);
}

void sip_parse_contact(SipParseState *state, const SipHeaderDef *row, const SipHeaderLine *line) {
    lua_State *L = state->L;
    const char *position = skipBlanks(line->value);
    if (*position == '*') {
        lua_createtable(L, 1, 0);
        lua_createtable(L, 0, 1);
        lua_pushliteral(L, "*");
        lua_setfield(L, -2, "display-name");
        lua_rawseti(L, -2, 1);
        lua_setfield(L, state->result, row->name);
        return;
    }
    lua_newtable(L);
    for (int entry = 1;; ++entry) {
        if (!nameAddrTable(L, &position)) {
            lua_pop(L, 1);   // the header is left out whole
            return;
        }
        lua_rawseti(L, -2, entry);
        if (*position != ',') break;
        ++position;
    }
    lua_setfield(L, state->result, row->name);
}

int sip_lua_parse_headers(lua_State *L) noexcept {
    const int top = lua_gettop(L);
    size_t length = 0;
    const char *argument = top > 0 ? lua_tolstring(L, top, &length) : nullptr;
    lua_newtable(L);
    const int result = lua_gettop(L);
    if (argument == nullptr) {
        lua_pushstring(L, kMalformed);
        lua_setfield(L, result, "ERROR");
        return 1;
    }
    auto *text = static_cast<char *>(lua_newuserdata(L, length + 1));
    memcpy(text, argument, length);
    text[length] = '\0';
    SipParseState state = {L, text, length + 1, 0, result};

    const char *startLine = sip_readline(&state);
    const bool ok = strncmp(startLine, "SIP/", 4) == 0 ? parseStatusLine(L, result, startLine)
                                                         : parseRequestLine(L, result, startLine);
    if (ok) {
        SipHeaderLine line;
        while (get_header_line(&state, &line) == 0) parse_header(&state, &line);
        lua_pushstring(L, text + state.position);
        lua_setfield(L, result, "body");
    }
    lua_settop(L, result);
    return 1;
}

}  // namespace dorvel
