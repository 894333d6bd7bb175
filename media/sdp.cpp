/*
 * Turns one SDP text into an association tree and reads audio attributes back out of it. Parsing
 * works on a private copy of the text: a reader cuts it into lines, the grammar walker matches
 * each line's letter against table rows, and the matching row's parser stores the fields. Line
 * parsers share nothing but the tree, so a media-level line finds its section by looking up the
 * newest media entry. That makes line order significant. A single refused line discards the whole
 * tree. The accessors at the end depend on the key names written by the parsers.
 */
#include "media/sdp.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

// An m= line spends three tokens before its formats, so this must stay at least 3 + kMaxFormats =
// 23, or the token limit would cut the format list first.
constexpr int kMaxTokens = 32;
constexpr int kMaxFormats = 20;

// Rows tried after each t= line. The parser gets the root and not the Time table, so repeat lines
// are numbered across the whole text under RepeatTime, not per t= line.
const SdpParserRow timeTable[] = {
    {'r', sdpParseRepeatTime, "RepeatTime", SDP_ROW_OPTIONAL | SDP_ROW_REPEATABLE, nullptr},
    {'*', nullptr, "", SDP_ROW_END_SUB, nullptr},
};

// Rows tried after each m= line, in this order. The b and k parsers ignore their key and write
// their fields straight into the media's table; the i, c and a parsers store under theirs.
const SdpParserRow mediaTable[] = {
    {'i', sdpParseMediaTitle, "MediaTitle", SDP_ROW_OPTIONAL, nullptr},
    {'c', sdpParseConnectionInfoMd, "ConnectionInformation", SDP_ROW_OPTIONAL_MD, nullptr},
    {'b', sdpParseBandwidthInfoMd, "BandwidthInformation", SDP_ROW_OPTIONAL | SDP_ROW_REPEATABLE, nullptr},
    {'k', sdpParseEncryptionKeyMd, "EncyptionKey", SDP_ROW_OPTIONAL, nullptr},
    {'a', sdpParseMediaAttribute, "MediaAttribute", SDP_ROW_OPTIONAL | SDP_ROW_REPEATABLE, nullptr},
    {'*', nullptr, "", SDP_ROW_END_SUB, nullptr},
};

// Logs a refused value; returns -1 for the parser to pass on.
int refuse(int check, const char *parser) {
    // The check number tells apart several refusals within one parser, as in sdpParseRepeatTime,
    // where 1 means too few tokens and 2 too many.
    if (libCompatLogContext.level > 1) logLibCompatFmt("SDP parser failed at %d in %s\n", check, parser);
    return -1;
}

// A line parser's own copy of its value, cut into tokens in place. Failing to copy leaves no
// tokens; callers that need tokens then store nothing.
class Tokens {
  public:
    // The copy is needed because cutting writes NULs into the text, while value is const. Tokens
    // point into this copy, so they are valid only as long as the object lives.
    explicit Tokens(const char *value) {
        copy_ = my_strdup(value, "sdpParseMsg", __LINE__);
    }
    ~Tokens() { my_free(copy_, "sdpParseMsg", __LINE__); }
    // Copying is ruled out because the destructor frees copy_; two objects holding the same
    // pointer would free it twice.
    Tokens(const Tokens &) = delete;
    Tokens &operator=(const Tokens &) = delete;

    bool ok() const { return copy_ != nullptr; }
    char *text() { return copy_; }

    // Cuts like strtok: runs of separators count as one, separators at the ends are dropped; at
    // most kMaxTokens tokens, further ones are ignored.
    int split(const char *separators) {
        // Call this once per object: the NULs it writes would end a second pass after the first
        // token. For example, " IN  IP4 " cut at blanks gives "IN" and "IP4", count 2.
        count_ = 0;
        if (copy_ == nullptr) return 0;
        char *p = copy_;
        while (count_ < kMaxTokens) {
            p += strspn(p, separators);
            if (*p == '\0') break;
            token_[count_++] = p;
            p += strcspn(p, separators);
            // The last token already ends at the copy's own NUL; stepping past it would read
            // beyond the buffer.
            if (*p == '\0') break;
            *p++ = '\0';
        }
        return count_;
    }
    int count() const { return count_; }
    // There is no range check, so i must be below count(); callers test the result of split first.
    const char *operator[](int i) const { return token_[i]; }

  private:
    char *copy_ = nullptr;
    char *token_[kMaxTokens] = {};
    int count_ = 0;
};

const char kBlanks[] = " \t";

// A child table of parent named name, made (with the root's rules) when it is missing or not a
// table; NULL when memory runs out.
AssocTreeElement *childTable(AssocTreeElement *parent, const char *name) {
    AssocTreeElement *t = assocTreeFind(parent, name);
    if (t != nullptr && t->type == ASSOC_TABLE) return t;
    t = assocTreeCreateInherit_dbg(parent, "sdpParseMsg", __LINE__);
    if (t == nullptr) return nullptr;
    // Once added, the table belongs to the parent and callers fill it through the returned
    // pointer. If adding fails it still belongs to this function, which must destroy it.
    if (assocTreeAdd(parent, name, ASSOC_TABLE, t) != 0) {
        assocTreeDestroy(t);
        return nullptr;
    }
    return t;
}

// Where a line's fields go: the table key itself, or for a repeatable line a new table under
// key named by key's current number of children.
AssocTreeElement *lineTable(AssocTreeElement *parent, const char *key, int repeatable) {
    AssocTreeElement *t = childTable(parent, key);
    if (t == nullptr || repeatable == 0) return t;
    char index[16];
    // Counting the children before adding gives the next free number: three a= lines at session
    // level become SessionAttribute:0, :1 and :2. This holds only while entries are never removed
    // from the table.
    snprintf(index, sizeof(index), "%d", assocTreeCount(t));
    return childTable(t, index);
}

// A whole-value line: stored under key, or under key:n for a repeatable line.
void storeWhole(AssocTreeElement *parent, const char *key, int repeatable, const char *value) {
    if (repeatable == 0) {
        assocTreeAdd(parent, key, ASSOC_STRING, value);
        return;
    }
    AssocTreeElement *t = childTable(parent, key);
    if (t == nullptr) return;
    char index[16];
    snprintf(index, sizeof(index), "%d", assocTreeCount(t));
    assocTreeAdd(t, index, ASSOC_STRING, value);
}

// The media description opened by the last m= line (MediaDescription made when missing).
AssocTreeElement *currentMedia(AssocTreeElement *root) {
    AssocTreeElement *all = childTable(root, "MediaDescription");
    if (all == nullptr) return nullptr;
    // The highest index is the newest section, because sdpParseMediaName adds a new index for each
    // m= line. Lines that follow therefore land in the section they were written under.
    AssocTreeElement *media = assocTreeFindHighestIndex(all);
    if (media != nullptr && media->type == ASSOC_TABLE) return media;
    AssocTreeElement *fresh = assocTreeCreateInherit_dbg(root, "sdpParseMsg", __LINE__);
    if (fresh == nullptr) return nullptr;
    media = assocTreeNewIndex(all, ASSOC_TABLE, fresh);
    if (media == nullptr) assocTreeDestroy(fresh);
    return media;
}

// Shared by the session and media c= lines, which differ only in the parent table. The value must
// have exactly three tokens, and it is checked before any table is made.
int parseConnection(AssocTreeElement *parent, const char *value, const char *key, int repeatable,
                    const char *parser) {
    Tokens t(value);
    if (!t.ok()) return 0;
    if (t.split(kBlanks) != 3) return refuse(1, parser);
    // Address, TTL and number of addresses, cut at every '/'.
    const char *parts[3] = {t[2], "127", "1"};
    // Casting away const is allowed here because the token lies in the writable copy held by t.
    // Cutting at the first slash also shortens parts[0] to the bare address.
    char *p = const_cast<char *>(t[2]);
    for (int i = 1; i < 3; i++) {
        char *slash = strchr(p, '/');
        if (slash == nullptr) break;
        *slash = '\0';
        p = slash + 1;
        parts[i] = p;
    }
    AssocTreeElement *table = lineTable(parent, key, repeatable);
    if (table == nullptr) return 0;
    assocTreeAdd(table, "NetType", ASSOC_STRING, t[0]);
    assocTreeAdd(table, "AddrType", ASSOC_STRING, t[1]);
    assocTreeAdd(table, "Address", ASSOC_STRING, parts[0]);
    assocTreeAddFromString(table, "TTL", ASSOC_INT, parts[1]);
    assocTreeAddFromString(table, "AddrNumber", ASSOC_INT, parts[2]);
    return 0;
}

// The caller chooses the table: a numbered one for session lines, the media's own for media lines.
// "AS:64" is stored as BandwidthType "AS" and kbps 64. The value is checked before the table, so a
// malformed line is refused even when there is no table.
int parseBandwidth(AssocTreeElement *table, const char *value, const char *parser) {
    Tokens t(value);
    if (!t.ok()) return 0;
    if (t.split(":") != 2) return refuse(1, parser);
    if (table == nullptr) return 0;
    assocTreeAdd(table, "BandwidthType", ASSOC_STRING, t[0]);
    assocTreeAddFromString(table, "kbps", ASSOC_INT, t[1]);
    return 0;
}

// Takes its table from the caller as parseBandwidth does. A method without a key, such as
// "prompt", is accepted and gets the key text "none", so Key is present for readers either way.
int parseKey(AssocTreeElement *table, const char *value, const char *parser) {
    Tokens t(value);
    if (!t.ok()) return 0;
    if (t.split(":") < 1) return refuse(1, parser);
    if (table == nullptr) return 0;
    assocTreeAdd(table, "Method", ASSOC_STRING, t[0]);
    assocTreeAdd(table, "Key", ASSOC_STRING, t.count() > 1 ? t[1] : "none");
    return 0;
}

// Reads the text one line at a time: a line ends at a line feed, every carriage return ends its
// text, and a last line without a line feed is returned as well.
class LineReader {
  public:
    // The reader works in place and owns nothing: lines it returns point into text. The byte at
    // text[length] must be NUL, since a last line without a line feed has no other terminator.
    LineReader(char *text, size_t length) : pos_(text), end_(text + length) {}

    // The next line and its length (characters other than CR before the LF; 0 for a last line
    // without LF), or NULL when the text is exhausted.
    char *next(size_t *length) {
        // Repeated calls after the end keep returning NULL, which walkGrammar relies on while it
        // skips the remaining optional rows.
        if (pos_ >= end_) return nullptr;
        char *line = pos_;
        auto *lf = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(end_ - line)));
        char *lineEnd = lf != nullptr ? lf : end_;
        size_t n = 0;
        // For "v=0\r\n" the carriage return becomes NUL and is not counted, so the length is 3.
        // Only characters before the line feed are looked at.
        for (char *p = line; p < lineEnd; p++) {
            if (*p == '\r') *p = '\0';
            else n++;
        }
        if (lf != nullptr) {
            *lf = '\0';
            pos_ = lf + 1;
            *length = n;
        } else {
            pos_ = end_;
            *length = 0;
        }
        return line;
    }

  private:
    char *pos_;
    char *end_;
};

// Walks the grammar over the lines; 0 when the text follows it, -1 otherwise.
int walkGrammar(AssocTreeElement *root, LineReader *reader) {
    const SdpParserRow *table = sdpParserTable;
    int row = 0;
    // Only one return position is kept, so a sub-table's rows must not have sub-tables of their
    // own; entering a second level would overwrite the way back to the root table.
    const SdpParserRow *savedTable = sdpParserTable;
    int savedRow = 0;
    char *line = nullptr;
    size_t lineLength = 0;
    for (;;) {
        if (line == nullptr) line = reader->next(&lineLength);
        const SdpParserRow &r = table[row];
        // This comes before the test for a missing line so that the end of the text also leads
        // back to the root table. The pending line, if there is one, is kept and tried on the
        // saved row.
        if ((r.flags & SDP_ROW_END_SUB) != 0) {
            table = savedTable;
            row = savedRow;
            continue;
        }
        // Reaching the end row with a line still pending means that no remaining row accepted it.
        if ((r.flags & SDP_ROW_END) != 0) return line == nullptr ? 0 : -1;
        bool optional = (r.flags & (SDP_ROW_OPTIONAL | SDP_ROW_OPTIONAL_MD)) != 0;
        if (line == nullptr) {
            // The text has ended: optional rows are passed over, but a missing v=, o=, s= or first
            // t= line makes the parse fail.
            if (!optional) return -1;
            row++;
            continue;
        }
        // Only lines that end with a line feed lose their leading blanks.
        for (size_t skipped = 0; skipped < lineLength && isspace(static_cast<unsigned char>(*line)); skipped++) line++;
        // Clearing the length keeps the blank skipping from running again when the same line is
        // tried on later rows.
        lineLength = 0;
        // An empty line is refused here too. Testing the first character before the second keeps
        // the read inside the terminated line.
        if (line[0] == '\0' || line[1] != '=') return -1;
        if (line[0] == r.letter) {
            int repeatable = r.flags & SDP_ROW_REPEATABLE;
            if (r.parse(root, line + 2, r.key, repeatable) != 0) return -1;
            // A repeatable row stays current so the next line can match it again. This must happen
            // before the position is saved below: after the first t= line the walk has to resume
            // at the second t row, and after m= at the m row itself.
            if (repeatable == 0) row++;
            if (r.subTable != nullptr) {
                savedTable = table;
                savedRow = row;
                table = r.subTable;
                row = 0;
            }
            line = nullptr;
        } else if (optional) {
            row++;
        } else {
            return -1;
        }
    }
}

// Tries MediaDescription:0, :1 and so on. An index without a MediaType ends the search, so the
// indices must have no gaps, and only the first audio section is ever seen.
AssocTreeElement *audioMedia(const AssocTreeElement *tree) {
    for (int m = 0;; m++) {
        char path[48];
        snprintf(path, sizeof(path), "MediaDescription:%d", m);
        AssocTreeElement *media = assocTreeGet(tree, path);
        const char *type = assocTreeGetString(assocTreeFind(media, "MediaType"));
        if (type == nullptr) return nullptr;
        if (strcmp(type, "audio") == 0) return media;
    }
}

}  // namespace

// Row order is the required line order. The t row appears twice: the first makes one t= line
// mandatory, the second allows more. The m row's key is not used by its parser, which always
// stores under MediaDescription.
const SdpParserRow sdpParserTable[16] = {
    {'v', sdpParseVersion, "Version", 0, nullptr},
    {'o', sdpParseOwner, "Origin", 0, nullptr},
    {'s', sdpParseSessionName, "SessionName", 0, nullptr},
    {'i', sdpParseSessionInfo, "SessionInformation", SDP_ROW_OPTIONAL, nullptr},
    {'u', sdpParseURI, "URI", SDP_ROW_OPTIONAL, nullptr},
    {'e', sdpParseEmail, "E-Mail", SDP_ROW_OPTIONAL, nullptr},
    {'p', sdpParsePhoneNumber, "PhoneNumber", SDP_ROW_OPTIONAL, nullptr},
    {'c', sdpParseConnectionInfo, "ConnectionInformation", SDP_ROW_OPTIONAL, nullptr},
    {'b', sdpParseBandwidthInfo, "BandwidthInformation", SDP_ROW_OPTIONAL | SDP_ROW_REPEATABLE, nullptr},
    {'t', sdpParseTime, "Time", 0, timeTable},
    {'t', sdpParseTime, "Time", SDP_ROW_OPTIONAL | SDP_ROW_REPEATABLE, timeTable},
    {'z', sdpParseTimeZone, "TimeZone", SDP_ROW_OPTIONAL, nullptr},
    {'k', sdpParseEncryptionKey, "EncyptionKey", SDP_ROW_OPTIONAL, nullptr},
    {'a', sdpParseSessionAttribute, "SessionAttribute", SDP_ROW_OPTIONAL | SDP_ROW_REPEATABLE, nullptr},
    {'m', sdpParseMediaName, "MediaName", SDP_ROW_OPTIONAL | SDP_ROW_REPEATABLE, mediaTable},
    {'*', nullptr, "", SDP_ROW_END, nullptr},
};

AssocTreeElement *sdpParseMsg(const char *text, int length) {
    if (text == nullptr || length < 0) return nullptr;
    // The separator ':' is what lets readers address nested entries by paths such as
    // "MediaDescription:0".
    AssocTreeElement *root = assocTreeCreate_dbg(':', 0, "sdpParseMsg", __LINE__);
    if (root == nullptr) return nullptr;
    // One extra byte leaves room for the NUL that LineReader and the string functions in the line
    // parsers need; the caller's text need not have one.
    auto *copy = static_cast<char *>(my_malloc(static_cast<size_t>(length) + 1, "sdpParseMsg", __LINE__));
    if (copy == nullptr) {
        assocTreeDestroy(root);
        return nullptr;
    }
    memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    LineReader reader(copy, static_cast<size_t>(length));
    int rc = walkGrammar(root, &reader);
    // The copy goes before the tree is handed out, so no line parser may leave a pointer into the
    // text in the tree.
    my_free(copy, "sdpParseMsg", __LINE__);
    if (rc != 0) {
        assocTreeDestroy(root);
        return nullptr;
    }
    return root;
}

void sdpParseFree(AssocTreeElement *tree) { assocTreeDestroy(tree); }

void sdpParseDump(const AssocTreeElement *tree, FILE *file) {
    if (tree == nullptr) return;
    assocTreeDumpXml(tree, assocTreeFileWriteCallback, file, "SDP");
}

// --- Line parsers ---

int sdpParseVersion(AssocTreeElement *root, const char *value, const char *key, int) {
    // strtol sets errno on failure but does not clear it on success, so a stale ERANGE from an
    // earlier call would otherwise refuse a good value.
    errno = 0;
    long v = strtol(value, nullptr, 10);
    if (errno == ERANGE || (v == 0 && errno == EINVAL)) return refuse(1, __func__);
    auto version = static_cast<int32_t>(v);
    assocTreeAdd(root, key, ASSOC_INT, &version);
    return 0;
}

int sdpParseOwner(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    Tokens t(value);
    if (!t.ok()) return 0;
    // At least six tokens are needed; further ones are ignored, unlike the c= line, which insists
    // on an exact count.
    if (t.split(kBlanks) < 6) return refuse(1, __func__);
    AssocTreeElement *table = lineTable(root, key, repeatable);
    if (table == nullptr) return 0;
    assocTreeAdd(table, "User", ASSOC_STRING, t[0]);
    assocTreeAddFromString(table, "SessionId", ASSOC_LONG, t[1]);
    assocTreeAddFromString(table, "SessionVersion", ASSOC_LONG, t[2]);
    assocTreeAdd(table, "NetType", ASSOC_STRING, t[3]);
    assocTreeAdd(table, "AddrType", ASSOC_STRING, t[4]);
    assocTreeAdd(table, "Address", ASSOC_STRING, t[5]);
    return 0;
}

int sdpParseSessionName(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    storeWhole(root, key, repeatable, value);
    return 0;
}

int sdpParseSessionInfo(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    storeWhole(root, key, repeatable, value);
    return 0;
}

int sdpParseURI(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    storeWhole(root, key, repeatable, value);
    return 0;
}

int sdpParseEmail(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    storeWhole(root, key, repeatable, value);
    return 0;
}

int sdpParsePhoneNumber(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    storeWhole(root, key, repeatable, value);
    return 0;
}

int sdpParseConnectionInfo(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    return parseConnection(root, value, key, repeatable, __func__);
}

int sdpParseBandwidthInfo(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    return parseBandwidth(lineTable(root, key, repeatable), value, __func__);
}

int sdpParseTime(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    Tokens t(value);
    if (!t.ok()) return 0;
    if (t.split(kBlanks) != 2) return refuse(1, __func__);
    // The first t= line writes into Time itself and later ones into numbered children. With
    // StartTime and StopTime already there, the second t= line becomes Time:2 and the third
    // Time:3.
    AssocTreeElement *table = lineTable(root, key, repeatable);
    if (table == nullptr) return 0;
    assocTreeAddFromString(table, "StartTime", ASSOC_TIME, t[0]);
    assocTreeAddFromString(table, "StopTime", ASSOC_TIME, t[1]);
    return 0;
}

int sdpParseRepeatTime(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    Tokens t(value);
    if (!t.ok()) return 0;
    int n = t.split(kBlanks);
    if (n < 3) return refuse(1, __func__);
    // Ten tokens are the interval, the duration and eight offsets. More are refused here, while
    // the time zone parser ignores its surplus.
    if (n > 10) return refuse(2, __func__);
    AssocTreeElement *table = lineTable(root, key, repeatable);
    if (table == nullptr) return 0;
    assocTreeAddFromString(table, "RepeatInterval", ASSOC_DURATION, t[0]);
    assocTreeAddFromString(table, "ActiveDuration", ASSOC_DURATION, t[1]);
    for (int i = 2; i < n; i++) {
        char name[16];
        // Offsets begin at token 2 but are numbered from 1: "604800 3600 0 90000" gives Offset1 =
        // 0 and Offset2 = 90000.
        snprintf(name, sizeof(name), "Offset%d", i - 1);
        assocTreeAddFromString(table, name, ASSOC_DURATION, t[i]);
    }
    return 0;
}

int sdpParseTimeZone(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    Tokens t(value);
    if (!t.ok()) return 0;
    int n = t.split(kBlanks);
    if (n < 2) return refuse(1, __func__);
    AssocTreeElement *table = lineTable(root, key, repeatable);
    if (table == nullptr) return 0;
    // Tokens alternate between a time and its offset, and i / 2 + 1 gives both the same number:
    // tokens 0 and 1 are Time1 and Offset1, tokens 8 and 9 Time5 and Offset5. With an odd count
    // the last time has no offset.
    for (int i = 0; i < n && i < 10; i++) {
        char name[16];
        snprintf(name, sizeof(name), "%s%d", i % 2 == 0 ? "Time" : "Offset", i / 2 + 1);
        assocTreeAddFromString(table, name, i % 2 == 0 ? ASSOC_TIME : ASSOC_DURATION, t[i]);
    }
    return 0;
}

int sdpParseEncryptionKey(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    return parseKey(lineTable(root, key, repeatable), value, __func__);
}

int sdpParseSessionAttribute(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    Tokens t(value);
    if (!t.ok()) return 0;
    if (t.split(":") < 1) return refuse(1, __func__);
    AssocTreeElement *table = lineTable(root, key, repeatable);
    if (table == nullptr) return 0;
    assocTreeAdd(table, "Parameter", ASSOC_STRING, t[0]);
    assocTreeAdd(table, "Value", ASSOC_STRING, t.count() > 1 ? t[1] : "1");
    return 0;
}

// Opens a new media section, which currentMedia then finds for the lines below it. "audio 49170/2
// RTP/AVP 0 8" gives Port 49170, PortRange 2, Protocol "RTP/AVP" and formats 0 and 8 under
// Format:0 and Format:1.
int sdpParseMediaName(AssocTreeElement *root, const char *value, const char *, int) {
    Tokens t(value);
    if (!t.ok()) return 0;
    int n = t.split(kBlanks);
    if (n < 4) return refuse(1, __func__);
    AssocTreeElement *all = childTable(root, "MediaDescription");
    if (all == nullptr) return 0;
    AssocTreeElement *fresh = assocTreeCreateInherit_dbg(root, "sdpParseMediaName", __LINE__);
    if (fresh == nullptr) return 0;
    AssocTreeElement *media = assocTreeNewIndex(all, ASSOC_TABLE, fresh);
    if (media == nullptr) {
        // The table was not taken into the tree, so it must be destroyed here.
        assocTreeDestroy(fresh);
        return 0;
    }
    assocTreeAdd(media, "MediaType", ASSOC_STRING, t[0]);
    char *port = const_cast<char *>(t[1]);
    char *slash = strchr(port, '/');
    // The cut has to come before Port is stored so that only the digits before the slash are
    // converted. Without a slash the range is 1.
    if (slash != nullptr) *slash = '\0';
    assocTreeAddFromString(media, "Port", ASSOC_INT, port);
    assocTreeAddFromString(media, "PortRange", ASSOC_INT, slash != nullptr ? slash + 1 : "1");
    assocTreeAdd(media, "Protocol", ASSOC_STRING, t[2]);
    // Formats for udptl are names such as "t38" and not payload numbers, so they are kept as text;
    // the comparison ignores case.
    AssocTreeType formatType = strcasecmp(t[2], "udptl") == 0 ? ASSOC_STRING : ASSOC_INT;
    AssocTreeElement *formats = childTable(media, "Format");
    if (formats == nullptr) return 0;
    for (int i = 3; i < n && i - 3 < kMaxFormats; i++) {
        char name[16];
        snprintf(name, sizeof(name), "%d", i - 3);
        assocTreeAddFromString(formats, name, formatType, t[i]);
    }
    return 0;
}

int sdpParseMediaTitle(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    AssocTreeElement *media = currentMedia(root);
    if (media != nullptr) storeWhole(media, key, repeatable, value);
    return 0;
}

int sdpParseConnectionInfoMd(AssocTreeElement *root, const char *value, const char *key, int repeatable) {
    AssocTreeElement *media = currentMedia(root);
    if (media == nullptr) return 0;
    return parseConnection(media, value, key, repeatable, __func__);
}

int sdpParseBandwidthInfoMd(AssocTreeElement *root, const char *value, const char *, int) {
    return parseBandwidth(currentMedia(root), value, __func__);
}

int sdpParseEncryptionKeyMd(AssocTreeElement *root, const char *value, const char *, int) {
    return parseKey(currentMedia(root), value, __func__);
}

// Sorts attributes into three shapes: crypto and candidate entries named by numbers from the
// value, rtpmap and fmtp entries named by the text before the first blank, and plain names stored
// directly. "ptime:20" is stored as ptime = "20", and a bare "sendrecv" as "1".
int sdpParseMediaAttribute(AssocTreeElement *root, const char *value, const char *key, int) {
    Tokens t(value);
    if (!t.ok()) return 0;
    char *name = t.text();
    // Only the first colon separates name and value, so colons inside the value, as in a crypto
    // line's "inline:" part, survive. Tokens::split would cut at those too.
    char *rest = strchr(name, ':');
    if (rest != nullptr) *rest++ = '\0';
    bool crypto = strcmp(name, "crypto") == 0;
    bool candidate = strcmp(name, "candidate") == 0;
    bool mapped = strcmp(name, "rtpmap") == 0 || strcmp(name, "fmtp") == 0;
    // Points rest at the name's terminating NUL, giving the branches below an empty string to read
    // instead of NULL.
    if ((crypto || candidate || mapped) && rest == nullptr) rest = name + strlen(name);
    char *blank = rest != nullptr ? strchr(rest, ' ') : nullptr;
    // The number after the first blank forms half of a candidate's entry name, so a candidate
    // without a blank cannot be stored.
    if (candidate && blank == nullptr) return refuse(1, __func__);
    AssocTreeElement *media = currentMedia(root);
    AssocTreeElement *attributes = media != nullptr ? childTable(media, key) : nullptr;
    if (attributes == nullptr) return 0;
    if (crypto || candidate) {
        // Two ints of at most 11 characters, a dash and the NUL need 24 bytes. "crypto:1
        // AES_CM_128_HMAC_SHA1_80 ..." is named "1" and "candidate:1 2 UDP ..." is named "1-2";
        // the stored text keeps these leading numbers.
        char entry[32];
        if (crypto) snprintf(entry, sizeof(entry), "%d", atoi(rest));
        else snprintf(entry, sizeof(entry), "%d-%d", atoi(rest), atoi(blank + 1));
        AssocTreeElement *table = childTable(attributes, name);
        if (table != nullptr) assocTreeAdd(table, entry, ASSOC_STRING, rest);
        return 0;
    }
    if (mapped) {
        // Without a blank there is nothing to map to, so the line is accepted but not stored.
        // "rtpmap:0 PCMU/8000" stores "PCMU/8000" under rtpmap:0.
        if (blank == nullptr) return 0;
        *blank = '\0';
        AssocTreeElement *table = childTable(attributes, name);
        if (table != nullptr) assocTreeAdd(table, rest, ASSOC_STRING, blank + 1);
        return 0;
    }
    assocTreeAdd(attributes, name, ASSOC_STRING, rest != nullptr ? rest : "1");
    return 0;
}

// --- Accessors ---

AssocTreeElement *getMediaAttribute(const AssocTreeElement *tree) {
    if (tree == nullptr) return nullptr;
    return assocTreeGetTable(assocTreeFind(audioMedia(tree), "MediaAttribute"));
}

const char *getMediaName(const AssocTreeElement *tree) { return assocTreeGetString(assocTreeFind(tree, "SessionName")); }

const char *getMediaStringParameter(const AssocTreeElement *tree, const char *name) {
    if (tree == nullptr || name == nullptr || name[0] == '\0') return nullptr;
    // A mapped attribute is reached by a path: "rtpmap:0" finds the text stored for payload type
    // 0.
    return assocTreeGetString(assocTreeGet(getMediaAttribute(tree), name));
}

int getMediaParameterCount(const AssocTreeElement *tree, const char *name) {
    if (tree == nullptr) return -1;
    if (name == nullptr || name[0] == '\0') return -2;
    AssocTreeElement *entry = assocTreeGet(getMediaAttribute(tree), name);
    if (entry == nullptr) return 0;
    return assocTreeCount(entry);
}

// Entries are looked up by name, not by position: the line "a=crypto:1 ..." is found with *index 1
// even if it is the only one. The returned text and cursor belong to the tree and end with
// sdpParseFree.
const char *getMediaTableParameter(const AssocTreeElement *tree, const char *name, int *index,
                                   AssocTreeElement **cursor) {
    if (tree == nullptr || name == nullptr || name[0] == '\0' || index == nullptr) return nullptr;
    AssocTreeElement *attributes = getMediaAttribute(tree);
    if (*index >= 0) {
        char path[160];
        // snprintf returns the length it wanted to write, so a result of 160 or more means the
        // path was cut short; looking that up could hit a different entry.
        if (snprintf(path, sizeof(path), "%s:%d", name, *index) >= static_cast<int>(sizeof(path))) return nullptr;
        return assocTreeGetString(assocTreeGet(attributes, path));
    }
    AssocTreeElement *first = assocTreeGetFirst(assocTreeGet(attributes, name));
    const char *text = assocTreeGetString(first);
    // Leaving before the writes below keeps index and cursor unchanged when there is no first
    // entry or it holds no text.
    if (text == nullptr) return nullptr;
    *index = atoi(first->name != nullptr ? first->name : "");
    if (cursor != nullptr) *cursor = first;
    return text;
}

int getCryptoParameterCount(const AssocTreeElement *tree) { return getMediaParameterCount(tree, "crypto"); }

const char *getCryptoParameter(const AssocTreeElement *tree, int *index, AssocTreeElement **cursor) {
    return getMediaTableParameter(tree, "crypto", index, cursor);
}

int getCandidateParameterCount(const AssocTreeElement *tree) { return getMediaParameterCount(tree, "candidate"); }

const char *getCandidateParameter(const AssocTreeElement *tree, int *index, AssocTreeElement **cursor) {
    return getMediaTableParameter(tree, "candidate", index, cursor);
}

}  // namespace tarvik
