// sip.cons_response: the text of a stateless response straight from the text of the
// request it answers, without a table in between. A responder that answers every request
// of a busy port would otherwise take the request apart into tables and build them back
// only to copy five headers.
//
// The request is read as parse_headers reads it (lines end with CR LF, a lone LF or a
// lone CR; a blank or tab after the end folds the line), and the copied lines keep their
// bytes, folds included:
//
//   OPTIONS sip:b@x SIP/2.0              SIP/2.0 200 OK
//   Via: SIP/2.0/UDP a;branch=z9hG4bK1   Via: SIP/2.0/UDP a;branch=z9hG4bK1
//   Max-Forwards: 70              ->     f: <sip:a@x>;tag=1
//   f: <sip:a@x>;tag=1                   To: <sip:b@x>;tag=TAG
//   To: <sip:b@x>                        Call-ID: c1
//   Call-ID: c1                          CSeq: 7 OPTIONS
//   CSeq: 7 OPTIONS                      HEADERS
//   Content-Length: 0                    Content-Length: 0

#include <array>
#include <cstring>

#include "scripting/mod_sip_int.h"

namespace dorvel {

namespace {

constexpr lua_Integer kLowestStatus = 100;
constexpr lua_Integer kHighestStatus = 699;

// The headers a response copies, each a bit of what the request must hold.
enum ResponseHeader : unsigned {
    RH_VIA = 1,
    RH_FROM = 2,
    RH_TO = 4,
    RH_CALL_ID = 8,
    RH_CSEQ = 16,
    RH_ALL = 31,
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Within a line a line end can only be part of a fold, which reads as blanks.
bool isWhite(char c) { return isBlank(c) || c == '\r' || c == '\n'; }

// Every header name is scanned a byte at a time: one look-up per byte.
constexpr auto kNameChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    return table;
}();

bool isNameChar(char c) { return kNameChars[static_cast<unsigned char>(c)]; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// sameName compares length bytes of a, in any letter case, with name, which is written in
// lower case and holds only letters and '-'. A letter's two cases differ in the bit 0x20
// alone, which '-' holds already.
bool sameName(const char *a, const char *name, size_t length) {
    for (size_t k = 0; k < length; ++k)
        if (name[k] == '-' ? a[k] != '-' : (a[k] | 0x20) != name[k]) return false;
    return true;
}

// copiedName returns which copied header the name of length bytes names, in its long or
// compact form and any letter case, or 0. The length and the first letter settle all but
// one candidate, so each line costs one comparison at most.
unsigned copiedName(const char *name, size_t length) {
    auto named = [name](const char *copied, size_t n, ResponseHeader header) -> unsigned {
        return sameName(name, copied, n) ? header : 0u;
    };
    switch (length) {
    case 1:
        switch (lower(name[0])) {
        case 'v': return RH_VIA;
        case 'f': return RH_FROM;
        case 't': return RH_TO;
        case 'i': return RH_CALL_ID;
        default:  return 0;
        }
    case 2: return named("to", 2, RH_TO);
    case 3: return named("via", 3, RH_VIA);
    case 4: return lower(name[0]) == 'f' ? named("from", 4, RH_FROM) : named("cseq", 4, RH_CSEQ);
    case 7: return named("call-id", 7, RH_CALL_ID);
    default: return 0;
    }
}

// One line of the request: [begin, end) without its line end; next is where the line
// after it begins. Only a folded line holds line ends.
struct Line {
    const char *begin;
    const char *end;
    const char *next;
    bool        folded;
};

// firstLineEnd returns the first CR or LF in [p, stop), or stop.
const char *firstLineEnd(const char *p, const char *stop) {
    const auto *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(stop - p)));
    const char *end = lf != nullptr ? lf : stop;
    const auto *cr = static_cast<const char *>(memchr(p, '\r', static_cast<size_t>(end - p)));
    return cr != nullptr ? cr : end;
}

// Inlined: a request's every line is read through it, and the call cost a third of its work.
[[gnu::always_inline]] inline Line readLine(const char *p, const char *stop) {
    Line line = {p, stop, stop, false};
    for (p = firstLineEnd(p, stop); p < stop; p = firstLineEnd(p, stop)) {
        const size_t endLength = *p == '\r' && p + 1 < stop && p[1] == '\n' ? 2 : 1;
        if (p + endLength < stop && isBlank(p[endLength])) {
            p += endLength;
            line.folded = true;
            continue;
        }
        line.end = p;
        line.next = p + endLength;
        return line;
    }
    return line;
}

// A line end within a line is a fold, which parse_headers reads as blanks: between the
// parts of a start line it counts as the blank that separates them.
bool isLineBlank(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// findLineBlank returns the first blank of line in [p, line.end), or line.end. In a line
// without a fold that is its first space.
const char *findLineBlank(const char *p, const Line &line) {
    if (!line.folded) {
        const auto *space = static_cast<const char *>(memchr(p, ' ', static_cast<size_t>(line.end - p)));
        return space != nullptr ? space : line.end;
    }
    while (p < line.end && !isLineBlank(*p)) ++p;
    return p;
}

// requestMethod: the length of the method when line is a request line (a method, a blank,
// a Request-URI, a blank and a version, as parse_headers reads a request without "ERROR",
// for which a NUL ends the line), else 0. A status line begins with "SIP/".
size_t requestMethod(const Line &line) {
    const size_t length = static_cast<size_t>(line.end - line.begin);
    if (length >= 4 && memcmp(line.begin, "SIP/", 4) == 0) return 0;
    if (memchr(line.begin, '\0', length) != nullptr) return 0;
    const char *blank = findLineBlank(line.begin, line);
    if (blank == line.end || blank == line.begin) return 0;
    const char *p = blank;
    while (p < line.end && isLineBlank(*p)) ++p;
    if (findLineBlank(p, line) == line.end) return 0;
    return static_cast<size_t>(blank - line.begin);
}

// copiedHeader returns which copied header line is, 0 for another header, or -1 when it
// is no header line and so ends the header section. *value is set behind the colon.
int copiedHeader(const Line &line, const char **value) {
    const char *p = line.begin;
    while (p < line.end && isNameChar(*p)) ++p;
    const size_t nameLength = static_cast<size_t>(p - line.begin);
    while (p < line.end && isWhite(*p)) ++p;
    if (p == line.end || *p != ':') return -1;
    *value = p + 1;
    return static_cast<int>(copiedName(line.begin, nameLength));
}

// hasTag: the name-addr in [value, end) has a "tag" parameter (outside the angle
// brackets, where a URI's own parameters are).
bool hasTag(const char *value, const char *end) {
    const char *p = static_cast<const char *>(memchr(value, '<', static_cast<size_t>(end - value)));
    if (p != nullptr) {
        p = static_cast<const char *>(memchr(p, '>', static_cast<size_t>(end - p)));
        if (p == nullptr) return false;
    } else {
        p = value;
    }
    for (; p < end; ++p) {
        if (*p != ';') continue;
        const char *name = p + 1;
        while (name < end && isWhite(*name)) ++name;
        if (end - name < 3 || !sameName(name, "tag", 3)) continue;
        name += 3;
        while (name < end && isWhite(*name)) ++name;
        if (name < end && *name == '=') return true;
    }
    return false;
}

// addText appends length bytes to b a buffer's room at a time (luaL_addlstring adds them
// one by one).
void addText(luaL_Buffer *b, const char *text, size_t length) {
    for (;;) {
        const size_t room = LUAL_BUFFERSIZE - static_cast<size_t>(b->p - b->buffer);
        const size_t part = length < room ? length : room;
        memcpy(b->p, text, part);
        luaL_addsize(b, part);
        text += part;
        length -= part;
        if (length == 0) return;
        luaL_prepbuffer(b);  // the full buffer goes on the stack; it is empty again
    }
}

// addLineEnd appends CR LF without the call a two-byte copy would cost.
void addLineEnd(luaL_Buffer *b) {
    luaL_addchar(b, '\r');
    luaL_addchar(b, '\n');
}

bool holdsLineEnd(const char *text, size_t length) {
    return memchr(text, '\r', length) != nullptr || memchr(text, '\n', length) != nullptr;
}

// checkLineText returns the text argument at index (nullptr when it is nil or absent and
// optional), raising an error when it holds a line end.
const char *checkLineText(lua_State *L, int index, bool optional, size_t *length) {
    *length = 0;
    if (optional && lua_isnoneornil(L, index)) return nullptr;
    const char *text = luaL_checklstring(L, index, length);
    if (holdsLineEnd(text, *length)) luaL_argerror(L, index, "holds a line end");
    return text;
}

}  // namespace

int sip_lua_cons_response(lua_State *L) noexcept {
    size_t requestLength = 0;
    const char *request = luaL_checklstring(L, 1, &requestLength);
    const lua_Integer code = luaL_checkinteger(L, 2);
    if (code < kLowestStatus || code > kHighestStatus) luaL_argerror(L, 2, "no status code from 100 to 699");
    size_t reasonLength = 0, tagLength = 0, headersLength = 0;
    const char *reason = checkLineText(L, 3, false, &reasonLength);
    const char *tag = checkLineText(L, 4, true, &tagLength);
    const char *headers = lua_isnoneornil(L, 5) ? nullptr : luaL_checklstring(L, 5, &headersLength);

    const char *stop = request + requestLength;
    Line line = readLine(request, stop);
    // An ACK is never answered.
    const size_t methodLength = requestMethod(line);
    if (methodLength == 0 || (methodLength == 3 && memcmp(line.begin, "ACK", 3) == 0)) {
        lua_pushnil(L);
        return 1;
    }
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    addText(&b, "SIP/2.0 ", 8);
    char digits[3] = {static_cast<char>('0' + code / 100), static_cast<char>('0' + code / 10 % 10),
                      static_cast<char>('0' + code % 10)};
    addText(&b, digits, sizeof digits);
    luaL_addchar(&b, ' ');
    addText(&b, reason, reasonLength);
    addLineEnd(&b);
    unsigned found = 0;
    for (line = readLine(line.next, stop); line.begin < stop && line.end > line.begin;
         line = readLine(line.next, stop)) {
        const char *value = nullptr;
        const int header = copiedHeader(line, &value);
        if (header < 0) break;
        if (header == 0) continue;
        found |= static_cast<unsigned>(header);
        const char *end = line.end;
        if (header == RH_TO && tag != nullptr && !hasTag(value, end)) {
            // A fold at the end goes with the blanks: the tag must not begin a line.
            while (end > value && isWhite(end[-1])) --end;
            addText(&b, line.begin, static_cast<size_t>(end - line.begin));
            addText(&b, ";tag=", 5);
            addText(&b, tag, tagLength);
        } else if (line.next == end + 2) {
            // Only a CR LF ends a line in two bytes: the line goes with it in one piece.
            addText(&b, line.begin, static_cast<size_t>(line.next - line.begin));
            continue;
        } else {
            addText(&b, line.begin, static_cast<size_t>(end - line.begin));
        }
        addLineEnd(&b);
    }
    if (found != RH_ALL) {
        luaL_pushresult(&b);
        lua_pushnil(L);
        return 1;
    }
    if (headers != nullptr && headersLength > 0) {
        addText(&b, headers, headersLength);
        if (headersLength < 2 || memcmp(headers + headersLength - 2, "\r\n", 2) != 0)
            addLineEnd(&b);
    }
    addText(&b, "Content-Length: 0\r\n\r\n", 21);
    luaL_pushresult(&b);
    return 1;
}

}  // namespace dorvel
