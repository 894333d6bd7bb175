// Text forms of the association tree: the XML and debug writers, the JSON writer, and the XML and
// JSON readers.
#include <strings.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/assoc_tree.h"
#include "runtime/json.h"
#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

// Nesting beyond this is refused by the XML reader, so hostile text cannot exhaust the stack.
constexpr int kMaxXmlDepth = 1000;
constexpr int kIndentStep = 4;

// --- Writing ---

struct DumpPieces {
    // Used as the format string of assocTreePrintf with the name as its one argument, so it must
    // hold exactly one "%s".
    const char *open;     // "%s" receives the table's name
    // Handed to the writer as it stands, without formatting, so a percent sign in it would come
    // out literally.
    const char *close;
    bool xml;             // names and texts are escaped, values are tagged by their type
};

// These two constants are the whole difference in table lines between the forms;
// assocTreeDumpInternal walks the tree the same way for both.
const DumpPieces kXmlPieces = {"<TABLE name=\"%s\">\n", "</TABLE>\n", true};
const DumpPieces kDbgPieces = {"TABLE %s:\n", "END OF TABLE\n", false};

// Formats into a buffer of exactly the needed size from the tracking allocator and hands the text
// to the writer when it is not empty.
void assocTreePrintf(AssocTreeWriteFn writer, void *context, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Runs vsnprintf twice: once without a buffer to learn the length, then into a block of that
// length plus the NUL. The writer's result is dropped, and without memory the piece is left out.
void assocTreePrintf(AssocTreeWriteFn writer, void *context, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring call uses up args, so the second vsnprintf needs its own copy, taken before
    // the first one runs.
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative count is a formatting error and 0 is an empty text; in both cases the writer is
    // not called.
    if (n > 0) {
        auto *text = static_cast<char *>(my_malloc(static_cast<size_t>(n) + 1, "assocTreePrintf", __LINE__));
        if (text != nullptr) {
            vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
            writer(text, static_cast<size_t>(n), context);
            my_free(text, "assocTreePrintf", __LINE__);
        }
    }
    va_end(again);
}

// An indent wider than the constant goes out in several writer calls, each taking at most the
// constant's length without its NUL. An indent of 0 writes nothing.
void indentLine(AssocTreeWriteFn writer, void *context, int indent) {
    static const char kSpaces[] = "                                                                ";
    while (indent > 0) {
        int n = indent < static_cast<int>(sizeof(kSpaces) - 1) ? indent : static_cast<int>(sizeof(kSpaces) - 1);
        writer(kSpaces, static_cast<size_t>(n), context);
        indent -= n;
    }
}

// Line breaks are turned into entities too, so an escaped text stays on one line. The longest
// results, "&quot;" and "&apos;", have 6 characters; escapedCopy sizes its buffer by that, so a
// longer entity here means a larger factor there. kEntities must know each entity written here for
// the XML to read back.
const char *xmlEntity(char c) {
    switch (c) {
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

// 0, or -1 when the escaped text and its NUL do not fit (destination then holds what fitted).
int xmlEscapeString(char *destination, size_t size, const char *text) {
    if (destination == nullptr || size == 0) return -1;
    size_t used = 0;
    for (const char *p = text; *p != '\0'; p++) {
        const char *entity = xmlEntity(*p);
        size_t n = entity != nullptr ? strlen(entity) : 1;
        // The extra 1 keeps room for the NUL, and an entity is copied whole or not at all. With
        // "<a" and size 5, "&lt;" fits (0+4+1), but "a" would need 4+1+1=6, so the result is
        // "&lt;" and -1.
        if (used + n + 1 > size) {
            destination[used] = '\0';
            return -1;
        }
        if (entity != nullptr) memcpy(destination + used, entity, n);
        else destination[used] = *p;
        used += n;
    }
    destination[used] = '\0';
    return 0;
}

// An escaped copy from the tracking allocator, or NULL when memory runs out.
char *escapedCopy(const char *text) {
    if (text == nullptr) text = "";
    // Worst case, each character becomes a 6-character entity, so xmlEscapeString cannot run out
    // of room and its result needs no check. Two characters such as a letter and a double quote
    // get 13 bytes and use 1+6+1=8.
    size_t size = 6 * strlen(text) + 1;
    auto *out = static_cast<char *>(my_malloc(size, "xmlEscapeString", __LINE__));
    if (out != nullptr) xmlEscapeString(out, size, text);
    return out;
}

// The value text of a child, from the tracking allocator, or NULL when it cannot be made.
char *valueText(const AssocTreeElement *child) {
    // Which form is being written is not known here, so STRING text carries entities in the debug
    // listing as well.
    if (child->type == ASSOC_STRING) return escapedCopy(child->value.s);
    size_t size = 128;
    // Two hexadecimal digits per byte, with room for the NUL and some spare: 3 bytes get 10
    // characters, of which 7 are needed.
    if (child->type == ASSOC_BINARY) size = 2 * child->value.b->length + 4;
    auto *text = static_cast<char *>(my_malloc(size, "assocTreeDumpInternal", __LINE__));
    if (text == nullptr) return nullptr;
    if (assocTreeElementToString(text, size, child, 1) < 0) {
        // A value whose text does not fit its buffer is left out rather than written empty.
        my_free(text, "assocTreeDumpInternal", __LINE__);
        return nullptr;
    }
    return text;
}

// Writes the opening line, then each child one step deeper, calling itself for tables, then the
// closing line at the starting indent. The name comes in as a parameter because the root is shown
// under the caller's rootName, not under its own name.
void assocTreeDumpInternal(const AssocTreeElement *table, AssocTreeWriteFn writer, void *context, int indent,
                           const char *name, const DumpPieces &pieces) {
    char *shownName = pieces.xml ? escapedCopy(name) : nullptr;
    // Tested before anything is written: the table is left out as a whole, so the output never
    // holds an opening tag without its closing one.
    if (pieces.xml && shownName == nullptr) return;
    indentLine(writer, context, indent);
    assocTreePrintf(writer, context, pieces.open, pieces.xml ? shownName : (name != nullptr ? name : ""));
    my_free(shownName, "assocTreeDumpInternal", __LINE__);
    indent += kIndentStep;
    for (const AssocTreeElement *child = assocTreeGetFirst(table); child != nullptr; child = assocTreeGetNext(child)) {
        if (child->type == ASSOC_TABLE) {
            assocTreeDumpInternal(child, writer, context, indent, child->name, pieces);
            continue;
        }
        char *text = valueText(child);
        // A child without a text is skipped before its line is begun, so no half line appears; its
        // siblings still follow.
        if (text == nullptr) continue;
        const char *type = assocTreeTypeToString(child->type);
        char *childName = pieces.xml ? escapedCopy(child->name) : nullptr;
        // When the name cannot be escaped the XML line is skipped, but control still reaches the
        // two frees below, since text has already been made.
        if (pieces.xml && childName != nullptr) {
            indentLine(writer, context, indent);
            assocTreePrintf(writer, context, "<%s name=\"%s\">%s</%s>\n", type, childName, text, type);
        } else if (!pieces.xml) {
            indentLine(writer, context, indent);
            assocTreePrintf(writer, context, "%s %s=%s\n", type, child->name != nullptr ? child->name : "", text);
        }
        my_free(childName, "assocTreeDumpInternal", __LINE__);
        my_free(text, "assocTreeDumpInternal", __LINE__);
    }
    indent -= kIndentStep;
    indentLine(writer, context, indent);
    writer(pieces.close, strlen(pieces.close), context);
}

// "I/" + name and the like, from the tracking allocator.
char *nameof(const char *prefix, const char *name) {
    if (name == nullptr) name = "";
    size_t a = strlen(prefix), b = strlen(name);
    auto *out = static_cast<char *>(my_malloc(a + b + 1, "nameof", __LINE__));
    if (out == nullptr) return nullptr;
    memcpy(out, prefix, a);
    // Copying b + 1 bytes brings the NUL along. For "I/" and "age", a is 2 and b is 3, so the
    // block has 6 bytes.
    memcpy(out + a, name, b + 1);
    return out;
}

// The member of one child: its name prefix and JSON value; NULL value on failure.
struct Member {
    // Points to a string literal; it is not freed.
    const char *prefix;
    // Belongs to whoever holds the Member until it is added to an object.
    cJSON *item;
};

// A prefix is given where the JSON kind alone would lose the type: INT, LONG and FLOAT are all
// JSON numbers, and TIME, DURATION and OBJECT all become strings. FLOAT and STRING go without one
// and are what copyMember assumes for a bare name. TABLE and BINARY are dealt with by the caller
// and would end in the default.
Member jsonMember(const AssocTreeElement *child) {
    char text[128];
    switch (child->type) {
    case ASSOC_INT: return {"I/", cJSON_CreateInt64Number(child->value.i)};
    case ASSOC_LONG: return {"L/", cJSON_CreateInt64Number(child->value.l)};
    case ASSOC_STRING: return {"", cJSON_CreateString(child->value.s)};
    case ASSOC_FLOAT: return {"", cJSON_CreateNumber(child->value.f)};
    case ASSOC_TIME:
        // A time that cannot be written as text yields a NULL item, which makes the caller pass
        // over this child and go on.
        if (assocTreeElementToString(text, sizeof(text), child, 1) < 0) return {"T/", nullptr};
        return {"T/", cJSON_CreateString(text)};
    case ASSOC_DURATION:
        assocTreeElementToString(text, sizeof(text), child, 1);
        return {"D/", cJSON_CreateString(text)};
    case ASSOC_OBJECT:
        assocTreeElementToString(text, sizeof(text), child, 1);
        return {"P/", cJSON_CreateString(text)};
    case ASSOC_BOOL: return {"", cJSON_CreateBool(child->value.i != 0)};
    case ASSOC_NULL: return {"", cJSON_CreateNull()};
    default: return {"", nullptr};
    }
}

// 0; -1 when a BINARY text cannot be made or a child has an unknown type; -2 when a member name
// cannot be made. On failure the object is dropped.
int assocTreeAddJsonTable(cJSON *parent, const AssocTreeElement *table, const char *name) {
    // The object is filled while detached and joins parent only at the end, so a failure return
    // can delete it and leave parent untouched.
    cJSON *object = cJSON_CreateObject();
    if (object == nullptr) return -1;
    for (const AssocTreeElement *child = assocTreeGetFirst(table); child != nullptr; child = assocTreeGetNext(child)) {
        if (child->type == ASSOC_TABLE) {
            assocTreeAddJsonTable(object, child, child->name != nullptr ? child->name : "");
            continue;
        }
        if (child->type < 0 || child->type > ASSOC_TYPE_MAX) {
            cJSON_Delete(object);
            return -1;
        }
        Member m;
        if (child->type == ASSOC_BINARY) {
            // Sized by the value instead of using jsonMember's fixed 128 characters: two digits
            // per byte and the NUL, so 100 bytes need 201.
            size_t size = 2 * child->value.b->length + 1;
            auto *hex = static_cast<char *>(my_malloc(size, "assocTreeAddJsonTable", __LINE__));
            if (hex == nullptr) {
                cJSON_Delete(object);
                return -1;
            }
            assocTreeElementToString(hex, size, child, 1);
            m = {"B/", cJSON_CreateString(hex)};
            my_free(hex, "assocTreeAddJsonTable", __LINE__);
        } else {
            m = jsonMember(child);
        }
        if (m.item == nullptr) continue;
        char *memberName = nameof(m.prefix, child->name);
        if (memberName == nullptr) {
            // The item has not been added to object yet, so deleting object would not free it;
            // both must be deleted.
            cJSON_Delete(m.item);
            cJSON_Delete(object);
            return -2;
        }
        cJSON_AddItemToObject(object, memberName, m.item);
        my_free(memberName, "assocTreeAddJsonTable", __LINE__);
    }
    cJSON_AddItemToObject(parent, name != nullptr ? name : "", object);
    return 0;
}

// --- Reading XML ---

bool isSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Stops at the NUL, so the parser can call it anywhere in the text without running past the end.
const char *skip_ws(const char *p) {
    while (*p != '\0' && isSpace(*p)) p++;
    return p;
}

struct Entity {
    const char *text;
    char value;
};
// Each text ends in ';' and none begins another, so the order of the entries does not affect which
// one matches.
const Entity kEntities[] = {{"&#13;", '\r'}, {"&#10;", '\n'}, {"&lt;", '<'},  {"&gt;", '>'},
                            {"&quot;", '"'}, {"&amp;", '&'},  {"&apos;", '\''}};

// Appends the decoded text of [p, end) to out: known entities become their character, any other
// '&' up to the next ';' (or the end) becomes '?'.
void decodeEntities(const char *p, const char *end, std::string *out) {
    // Traced on "a&lt;b&#65;c": "&lt;" is in the table and gives '<', "&#65;" is not and gives
    // '?', so out receives "a<b?c". Without a later ';' the rest is swallowed: "x & y" becomes "x
    // ?".
    while (p < end) {
        if (*p != '&') {
            out->push_back(*p++);
            continue;
        }
        bool known = false;
        for (const Entity &e : kEntities) {
            size_t n = strlen(e.text);
            // The length test comes first so that an entity cannot match with characters beyond
            // end, which here still belong to the surrounding markup.
            if (static_cast<size_t>(end - p) >= n && strncasecmp(p, e.text, n) == 0) {
                out->push_back(e.value);
                p += n;
                known = true;
                break;
            }
        }
        if (known) continue;
        const char *semicolon = static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
        out->push_back('?');
        p = semicolon != nullptr ? semicolon + 1 : end;
    }
}

// Length of the text before stop (or the end of the text).
size_t xmlStrLen(const char *p, char stop) {
    // The result alone does not tell whether stop was found; callers check that p[length] is stop,
    // and a NUL there means an unterminated name or value.
    const char *end = strchr(p, stop);
    return end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
}

// The quote that opens an attribute value, or 0.
char getQuoteChar(char c) { return c == '"' || c == '\'' ? c : '\0'; }

// Does the text at p hold tag (without case), followed by white space or '>'?
const char *tagCmp(const char *p, const char *tag) {
    size_t n = strlen(tag);
    if (strncasecmp(p, tag, n) != 0) return nullptr;
    // Requires the tag to end here, so "INTEGER" is not taken for INT. Reading p[n] is within the
    // text because the n characters before it matched and none of them was the NUL.
    if (p[n] != '>' && !isSpace(p[n])) return nullptr;
    return p + n;
}

enum class XmlKind { Error, Close, Table, Value };

// Starts as Error, so each early return in xmlParseElement reports a failure without setting
// anything; name or text may already be filled then and mean nothing.
struct XmlElement {
    XmlKind kind = XmlKind::Error;
    AssocTreeType type = ASSOC_NULL;
    std::string name;
    std::string text;
    // Points into the parsed text and is NULL for Error. For a TABLE it is the place just after
    // the opening tag, where the children begin.
    const char *end = nullptr;  // first character after the element
};

// One element: a closing /TABLE tag, a TABLE opening, or a whole value element.
XmlElement xmlParseElement(const char *p) {
    XmlElement e;
    p = skip_ws(p);
    if (*p != '<') return e;
    p = skip_ws(p + 1);
    if (*p == '/') {
        // Only a table's closing tag arrives here as an element of its own; that of a value is
        // consumed together with the value below.
        const char *after = tagCmp(skip_ws(p + 1), "TABLE");
        if (after == nullptr) return e;
        const char *close = strchr(after, '>');
        if (close == nullptr) return e;
        e.kind = XmlKind::Close;
        e.end = close + 1;
        return e;
    }
    int type = -1;
    const char *after = nullptr;
    // The tag names come from assocTreeTypeToString, the same source the writer uses, so both
    // sides agree. Index and type number are the same thing here.
    for (int t = 0; t <= ASSOC_TYPE_MAX && after == nullptr; t++) {
        after = tagCmp(p, assocTreeTypeToString(t));
        if (after != nullptr) type = t;
    }
    if (after == nullptr) return e;
    p = skip_ws(after);
    // The name has to be the first attribute, and as only white space may stand between its
    // closing quote and '>', it is also the only one.
    if (strncasecmp(p, "name", 4) != 0) return e;
    p = skip_ws(p + 4);
    if (*p != '=') return e;
    p = skip_ws(p + 1);
    char quote = getQuoteChar(*p);
    if (quote == '\0') return e;
    p++;
    // The name ends at the same kind of quote that opened it, so the other kind may appear inside
    // unescaped.
    size_t nameLength = xmlStrLen(p, quote);
    if (p[nameLength] != quote) return e;
    decodeEntities(p, p + nameLength, &e.name);
    p = skip_ws(p + nameLength + 1);
    if (*p != '>') return e;
    p++;
    e.type = static_cast<AssocTreeType>(type);
    // Returns after the opening tag only; assocTreeParseSubTable reads the content and meets the
    // closing tag as a Close element.
    if (type == ASSOC_TABLE) {
        e.kind = XmlKind::Table;
        e.end = p;
        return e;
    }
    // White space after '>' is not skipped, so it stays part of the value. In <INT
    // name="a">5</INT> the text is "5", ended by the '<' of the closing tag.
    size_t textLength = xmlStrLen(p, '<');
    if (p[textLength] != '<') return e;
    decodeEntities(p, p + textLength, &e.text);
    p = skip_ws(p + textLength + 1);
    if (*p != '/') return e;
    p = skip_ws(p + 1);
    const char *typeName = assocTreeTypeToString(type);
    size_t n = strlen(typeName);
    // The closing tag must repeat the opening type; <INT name="a">5</LONG> is an Error.
    if (strncasecmp(p, typeName, n) != 0) return e;
    p = skip_ws(p + n);
    if (*p != '>') return e;
    e.kind = XmlKind::Value;
    e.end = p + 1;
    return e;
}

// Reads elements into table up to its closing tag; the position after it, or NULL.
const char *assocTreeParseSubTable(AssocTreeElement *table, const char *p, int depth) {
    // The root's content is read at depth 1, so 1000 nested tables, counting the root, are
    // accepted and the next level makes the whole text fail.
    if (depth > kMaxXmlDepth) return nullptr;
    for (;;) {
        // Text that ends before the closing tag also comes back as Error, so each table must be
        // closed.
        XmlElement e = xmlParseElement(p);
        switch (e.kind) {
        case XmlKind::Error:
            return nullptr;
        case XmlKind::Close:
            return e.end;
        case XmlKind::Table: {
            AssocTreeElement *child = assocTreeCreateInherit_dbg(table, "assocTreeParseSubTable", __LINE__);
            if (child == nullptr) return nullptr;
            // The child is linked before its content is read. From then on it belongs to table, so
            // a failure deeper down needs no cleanup here: assocTreeFromXml destroys the root and
            // everything under it. Only a child that could not be linked must be destroyed on the
            // spot.
            if (assocTreeAdd(table, e.name.c_str(), ASSOC_TABLE, child) != 0) {
                assocTreeDestroy(child);
                return nullptr;
            }
            p = assocTreeParseSubTable(child, e.end, depth + 1);
            if (p == nullptr) return nullptr;
            break;
        }
        case XmlKind::Value:
            // An OBJECT's text is a pointer of the process that wrote it: never made into one.
            if (e.type != ASSOC_OBJECT &&
                assocTreeAddFromString(table, e.name.c_str(), e.type, e.text.c_str()) != 0)
                return nullptr;
            p = e.end;
            break;
        }
    }
}

void copyName(char *nameBuffer, size_t nameSize, const char *name) {
    if (nameBuffer == nullptr || nameSize == 0) return;
    // snprintf ends the copy with a NUL even when it cuts: "table" into 4 bytes gives "tab".
    snprintf(nameBuffer, nameSize, "%s", name);
}

// --- Reading JSON ---

bool hasPrefix(const char *name, char letter) {
    // The first character is tested before the second is read, so an empty name is not overrun.
    // Only the name's letter is converted to upper case, so letter must be given as a capital;
    // "i/x" then counts as "I/x".
    return name != nullptr && name[0] != '\0' && name[1] == '/' &&
           toupper(static_cast<unsigned char>(name[0])) == letter;
}

// Asked after the known prefixes have been tried, to catch names with any other character before
// the '/'.
bool hasAnyPrefix(const char *name) { return name != nullptr && name[0] != '\0' && name[1] == '/'; }

// Declared ahead because copyMember and assocTreeCopyTableObj call each other for nested objects
// and arrays.
int assocTreeCopyTableObj(AssocTreeElement *table, const cJSON *item, char separator, int caseSensitive,
                          bool isArray);

// One member (or array element) as a child of table; 0, or -1 when memory runs out.
int copyMember(AssocTreeElement *table, const cJSON *item, const char *name, char separator, int caseSensitive) {
    // Only the kind bits decide; other bits in type are masked off. Any failure code of the add
    // functions is folded into -1.
    switch (item->type & CJSON_KIND_MASK) {
    case CJSON_TRUE:
    case CJSON_FALSE: {
        int32_t v = (item->type & CJSON_KIND_MASK) == CJSON_TRUE ? 1 : 0;
        return assocTreeAdd(table, name, ASSOC_BOOL, &v) == 0 ? 0 : -1;
    }
    case CJSON_NULL:
        return assocTreeAdd(table, name, ASSOC_NULL, nullptr) == 0 ? 0 : -1;
    case CJSON_NUMBER: {
        if (hasPrefix(name, 'I')) {
            auto v = static_cast<int32_t>(item->valueint);
            // name + 2 drops the prefix, so "I/age" is stored as "age".
            return assocTreeAdd(table, name + 2, ASSOC_INT, &v) == 0 ? 0 : -1;
        }
        if (hasPrefix(name, 'L')) {
            int64_t v = item->valueint;
            return assocTreeAdd(table, name + 2, ASSOC_LONG, &v) == 0 ? 0 : -1;
        }
        // A number under a prefix that does not go with numbers, such as "T/", is passed over and
        // counts as success, so the remaining members are still read.
        if (hasAnyPrefix(name)) return 0;
        // A number beyond double's range becomes an infinity rather than an undefined conversion.
        long double n = item->valuedouble;
        double v = n > DBL_MAX ? HUGE_VAL : n < -DBL_MAX ? -HUGE_VAL : static_cast<double>(n);
        return assocTreeAdd(table, name, ASSOC_FLOAT, &v) == 0 ? 0 : -1;
    }
    case CJSON_STRING: {
        const char *text = item->valuestring != nullptr ? item->valuestring : "";
        if (hasPrefix(name, 'T')) return assocTreeAddFromString(table, name + 2, ASSOC_TIME, text) == 0 ? 0 : -1;
        if (hasPrefix(name, 'D')) return assocTreeAddFromString(table, name + 2, ASSOC_DURATION, text) == 0 ? 0 : -1;
        if (hasPrefix(name, 'B')) return assocTreeAddFromString(table, name + 2, ASSOC_BINARY, text) == 0 ? 0 : -1;
        // "P/" held a pointer of the writing process: never made into one.
        if (hasAnyPrefix(name)) return 0;
        return assocTreeAdd(table, name, ASSOC_STRING, text) == 0 ? 0 : -1;
    }
    case CJSON_ARRAY:
    case CJSON_OBJECT: {
        AssocTreeElement *child = assocTreeCreate_dbg(separator, caseSensitive, "assocTreeCopyTableObj", __LINE__);
        if (child == nullptr) return -1;
        // As in the XML reader, the child is linked before it is filled, so a later failure leaves
        // it to the destruction of the root in assocTreeFromJson.
        if (assocTreeAdd(table, name, ASSOC_TABLE, child) != 0) {
            assocTreeDestroy(child);
            return -1;
        }
        return assocTreeCopyTableObj(child, item->child, separator, caseSensitive,
                                     (item->type & CJSON_KIND_MASK) == CJSON_ARRAY);
    }
    default:
        return 0;
    }
}

// Follows the sibling chain starting at item; NULL means an empty object or array and succeeds at
// once. For the array ["a", [true]] the table gets STRING "0" and TABLE "1", whose own child "0"
// is BOOL true.
int assocTreeCopyTableObj(AssocTreeElement *table, const cJSON *item, char separator, int caseSensitive,
                          bool isArray) {
    int index = 0;
    for (; item != nullptr; item = item->next, index++) {
        // Large enough for any 32-bit int: at most 11 characters with the sign, plus the NUL.
        char indexName[16];
        const char *name = item->string != nullptr ? item->string : "";
        if (isArray) {
            snprintf(indexName, sizeof(indexName), "%d", index);
            name = indexName;
        }
        if (copyMember(table, item, name, separator, caseSensitive) != 0) return -1;
    }
    return 0;
}

}  // namespace

int assocTreeFileWriteCallback(const char *text, size_t length, void *context) {
    if (context == nullptr) return -1;
    // fwrite reports trouble by a count below length, so a write error shows up as a short count
    // and not as a negative value.
    return static_cast<int>(fwrite(text, 1, length, static_cast<FILE *>(context)));
}

void assocTreeDumpXml(const AssocTreeElement *tree, AssocTreeWriteFn writer, void *context, const char *rootName) {
    if (tree == nullptr || writer == nullptr) return;
    assocTreeDumpInternal(tree, writer, context, 0, rootName, kXmlPieces);
}

void assocTreeDumpDbg(const AssocTreeElement *tree, AssocTreeWriteFn writer, void *context, const char *rootName) {
    if (tree == nullptr || writer == nullptr) return;
    assocTreeDumpInternal(tree, writer, context, 0, rootName, kDbgPieces);
}

// Builds the complete JSON tree and its text first and writes last, so a failure of the root's
// conversion or of the printing leaves the output untouched.
void assocTreeDumpJson(const AssocTreeElement *tree, AssocTreeWriteFn writer, void *context, const char *rootName) {
    if (tree == nullptr || writer == nullptr) return;
    cJSON *outer = cJSON_CreateObject();
    if (outer == nullptr) return;
    if (assocTreeAddJsonTable(outer, tree, rootName) == 0) {
        char *text = cJSON_Print(outer);
        if (text != nullptr) {
            // Passing the text as an argument keeps percent signs in the data from being read as
            // format directives. The writer gets the whole document in one call.
            assocTreePrintf(writer, context, "%s", text);
            _cJSON_free(text, "assocTreeDumpJson", __LINE__);
        }
    }
    // Also frees the table's object, which was attached to outer on success.
    cJSON_Delete(outer);
}

AssocTreeElement *assocTreeFromXml(const char *text, char *nameBuffer, size_t nameSize, char separator,
                                   int caseSensitive) {
    if (text == nullptr) return nullptr;
    AssocTreeElement *root = assocTreeCreate_dbg(separator, caseSensitive, "assocTreeFromXml", __LINE__);
    if (root == nullptr) return nullptr;
    // Looks ahead at the first element to decide whether the text brings its own root table.
    XmlElement first = xmlParseElement(text);
    const char *end;
    if (first.kind == XmlKind::Table) {
        if (assocTreeSetName(root, first.name.c_str()) != 0) {
            assocTreeDestroy(root);
            return nullptr;
        }
        // Happens before the children are read, so nameBuffer may have been changed even when the
        // function returns NULL.
        copyName(nameBuffer, nameSize, first.name.c_str());
        // The root's opening tag is already consumed, so reading goes on behind it. Text after the
        // root's closing tag is not looked at.
        end = assocTreeParseSubTable(root, first.end, 1);
    } else {
        if (assocTreeSetName(root, "unnamed") != 0) {
            assocTreeDestroy(root);
            return nullptr;
        }
        // Starts again from the beginning, so the element already looked at is read into the
        // unnamed root. Such a text still needs a final closing TABLE tag, because only that ends
        // assocTreeParseSubTable successfully.
        end = assocTreeParseSubTable(root, text, 1);
    }
    if (end == nullptr) {
        assocTreeDestroy(root);
        return nullptr;
    }
    return root;
}

AssocTreeElement *assocTreeFromJson(const char *text, char *nameBuffer, size_t nameSize, char separator,
                                    int caseSensitive) {
    if (text == nullptr) return nullptr;
    cJSON *json = cJSON_Parse(text);
    if (json == nullptr) return nullptr;
    const cJSON *member = json->child;
    AssocTreeElement *root = nullptr;
    // member->next being NULL is what ensures the single member; an array, a bare value, an empty
    // object or a second member leaves root NULL.
    if ((json->type & CJSON_KIND_MASK) == CJSON_OBJECT && member != nullptr && member->next == nullptr &&
        (member->type & CJSON_KIND_MASK) == CJSON_OBJECT) {
        root = assocTreeCreate_dbg(separator, caseSensitive, "assocTreeFromJson", __LINE__);
        if (root != nullptr &&
            (assocTreeSetName(root, member->string) != 0 ||
             assocTreeCopyTableObj(root, member->child, separator, caseSensitive, false) != 0)) {
            assocTreeDestroy(root);
            root = nullptr;
        }
        // Unlike in assocTreeFromXml, nameBuffer is written only once the whole tree has been
        // built.
        if (root != nullptr) copyName(nameBuffer, nameSize, member->string != nullptr ? member->string : "");
    }
    // Must come after copyName, since member->string lies in the parsed JSON that is freed here.
    cJSON_Delete(json);
    return root;
}

}  // namespace tarvik
