#pragma once
// The script module sip: sip.parse_headers(text) turns the header section of a SIP
// message into a Lua table, sip.cons_headers(table) builds message text back from such
// a table, and sip.cons_response(request, code, reason, ...) builds a stateless response
// to a request's text without tables. Only the start line, the header lines and the body (one opaque text) are
// handled. Fifty-seven header names are known through sip_header_map, which gives each
// its compact form and how its value is parsed and rebuilt; any other header travels as
// text under its name in upper case. Diagnostics are plain lines on standard output.

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

namespace dorvel {

constexpr size_t SIP_DISPLAY_NAME_SIZE = 256;   // display names are cut to 255 characters
constexpr size_t SIP_ADDR_SPEC_SIZE = 2048;     // addr-specs are cut to 2,047 characters
constexpr size_t SIP_BUILD_START = 2048;        // first capacity of the build buffer

// How a known header's value is parsed and rebuilt.
enum SipHeaderKind : int32_t {
    SIP_KIND_IGNORE = 1,    // dropped when parsing, never written
    SIP_KIND_SPECIAL = 2,   // the row's own parse and build operations
    SIP_KIND_NUMBER = 3,    // one decimal number
    SIP_KIND_TEXT = 4,      // one text
};

struct SipParseState;
struct SipBuildState;
struct SipHeaderDef;

// One header line of the message copy: the name is not terminated, the value is.
struct SipHeaderLine {
    char  *name;         // start of the line
    size_t nameLength;
    char  *value;        // the character after the colon
};

// A parse operation stores the value of line under the row's full name in the result
// table; a build operation writes the header whose value is on top of the Lua stack
// (key: the table key as the script wrote it).
using SipParseOp = void (*)(SipParseState *state, const SipHeaderDef *row,
                            const SipHeaderLine *line);
using SipConsOp = void (*)(SipBuildState *state, const SipHeaderDef *row, const char *key);

// One row of sip_header_map; the map ends with a row whose name is nullptr.
struct SipHeaderDef {
    const char   *name;      // full name as written when building
    const char   *compact;   // one-letter compact form, or nullptr
    SipParseOp    parse;     // nullptr for SIP_KIND_IGNORE
    SipConsOp     cons;      // nullptr for SIP_KIND_IGNORE
    SipHeaderKind kind;
};

extern const SipHeaderDef sip_header_map[];

// sipHeaderFind returns the first row whose full name, or else compact form, equals the
// length bytes at name without regard to letter case; nullptr when no row does.
const SipHeaderDef *sipHeaderFind(const char *name, size_t length);

// sip.parse_headers(text): the message table of the last argument. It never fails as a
// whole: a start line that cannot be split sets "ERROR" = "malformed message", and an
// argument that is no text gives a table holding only that "ERROR".
int sip_lua_parse_headers(lua_State *L) noexcept;

// sip.cons_headers(table): the message text, or nil after a line on standard output
// when the start line cannot be built.
int sip_lua_cons_headers(lua_State *L) noexcept;

// sip.cons_response(request, code, reason [, tag [, headers]]): the text of the response
// "SIP/2.0 code reason" to the request text: its Via, From, To, Call-ID and CSeq lines as
// they stand, in their order, with ";tag=" tag added to a To without a tag, then headers
// (header lines; a final CR LF is added when missing), "Content-Length: 0" and the empty
// line. nil when request is no request, is an ACK or lacks one of the five headers. A
// code outside 100 to 699, or a reason or tag holding a line end, raises an error.
int sip_lua_cons_response(lua_State *L) noexcept;

// luaopen_sip registers parse_headers, cons_headers and cons_response as the global
// "sip"; returns 1.
int luaopen_sip(lua_State *L) noexcept;

}  // namespace dorvel
