/*
 * Keeps a tree of typed, optionally named values in which a table element owns a linked list of
 * child elements. Every insertion ends in addChild, which copies the name and value, drops a child
 * already holding that name and appends the new one, so a re-added name moves to the end. Lookups
 * walk the list from the front, and paths repeat that walk once per part. A table carries its path
 * separator and case rule in its flags byte, and tables created on the way inherit them.
 * Destroying an element frees everything below it but does not unlink it from its parent, so
 * unlink it first.
 */
#include "runtime/assoc_tree.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "runtime/time.h"

namespace tarvik {
namespace {

// Indexed by the numeric type in assocTreeTypeToString, so the order must follow AssocTreeType up
// to ASSOC_TYPE_MAX.
const char *const kTypeNames[] = {"TABLE", "INT",    "LONG",   "STRING", "FLOAT", "TIME",
                                  "DURATION", "OBJECT", "BINARY", "BOOL",  "NULL"};

// The type is tested before value.table is read, since for any other type that storage holds
// something else.
bool isTable(const AssocTreeElement *e) { return e != nullptr && e->type == ASSOC_TABLE && e->value.table != nullptr; }

// The downcast holds only because the lists walked here contain nothing but AssocTreeElement
// nodes.
AssocTreeElement *asElement(ListElement *le) { return static_cast<AssocTreeElement *>(le); }

// Compares a child's name with a part of a path (not NUL-terminated) by the table's rule; a
// table that ignores case folds A-Z alone. The loop is ours because a lookup compares against
// most of a table's children, and most of them differ at the first byte, where a library call
// per child would cost more than the rest of the lookup.
bool nameMatches(const AssocTreeElement *table, const char *name, std::string_view part) {
    if (name == nullptr) return false;
    const bool exact = (table->flags & ASSOC_FLAG_CASE_SENSITIVE) != 0;
    size_t i = 0;
    for (; i < part.size(); i++) {
        const auto a = static_cast<unsigned char>(name[i]), b = static_cast<unsigned char>(part[i]);
        // A name shorter than the part ends here, which also keeps the loop from reading past the
        // name's terminator.
        if (a == '\0') return false;
        if (a != b && (exact || lowerAscii(a) != lowerAscii(b))) return false;
    }
    // The part is used up, so the name must end as well: "abc" does not match the part "ab".
    return name[i] == '\0';
}

// Returns the first match in list order. Adding replaces a child of the same name, but
// assocTreeSetName does not look at siblings, so two children can share a name and the earlier one
// then wins. Unnamed children do not match any part, not even an empty one.
AssocTreeElement *findPart(const AssocTreeElement *table, std::string_view part) {
    if (!isTable(table)) return nullptr;
    for (ListElement *le = table->value.table->first; le != nullptr; le = le->next) {
        AssocTreeElement *child = asElement(le);
        if (nameMatches(table, child->name, part)) return child;
    }
    return nullptr;
}

// Cuts a path into parts without copying it: the first part starts at the beginning (a leading
// separator gives an empty part), runs of separators count as one and a trailing run adds nothing.
class PathParts {
  public:
    PathParts(const char *path, char separator) : next_(path), separator_(separator) {}

    // Yields views into the caller's path, which must outlive them. With ':' the path "a::b:"
    // gives "a", then "b", and done() is already true once "b" is taken; ":a" gives an empty part,
    // then "a". An empty path still yields one empty part.
    bool take(std::string_view *part) {
        if (next_ == nullptr) return false;
        const char *end = next_;
        while (*end != '\0' && *end != separator_) end++;
        *part = std::string_view(next_, static_cast<size_t>(end - next_));
        while (*end != '\0' && *end == separator_) end++;
        // Separators were skipped first, so a trailing run leaves null here and "b" in "a:b:" is
        // recognised as the last part.
        next_ = *end == '\0' ? nullptr : end;
        return true;
    }
    bool done() const { return next_ == nullptr; }

  private:
    const char *next_;
    char separator_;
};

// The separator shares the flags byte with the case bit, so it has to be masked out before it is
// compared with path characters.
char separatorOf(const AssocTreeElement *e) { return static_cast<char>(e->flags & ASSOC_FLAG_SEPARATOR_MASK); }

// Makes an element and its list head as two allocations; if the second fails the first is
// released, so a caller sees either a complete table or null. A zero separator becomes ':'.
AssocTreeElement *createTable(char separator, int caseSensitive, const char *functionName, int line) {
    auto *e = static_cast<AssocTreeElement *>(my_calloc(1, sizeof(AssocTreeElement), functionName, line));
    if (e == nullptr) return nullptr;
    auto *head = static_cast<ListHead *>(my_calloc(1, sizeof(ListHead), functionName, line));
    if (head == nullptr) {
        my_free(e, functionName, line);
        return nullptr;
    }
    listInitHead(head, nullptr, nullptr, nullptr);
    e->type = ASSOC_TABLE;
    e->value.table = head;
    e->flags = static_cast<uint8_t>(separator == '\0' ? ':' : separator);
    // Only the exact value 1 makes names case-sensitive; any other non-zero value leaves the table
    // ignoring case.
    if (caseSensitive == 1) e->flags |= ASSOC_FLAG_CASE_SENSITIVE;
    return e;
}

// Takes over the separator and case rule of the model but none of its children. Without a table as
// model it falls back to ':' and ignoring case.
AssocTreeElement *createLike(const AssocTreeElement *model, const char *functionName, int line) {
    if (model == nullptr || model->type != ASSOC_TABLE) return createTable(':', 0, functionName, line);
    return createTable(separatorOf(model), (model->flags & ASSOC_FLAG_CASE_SENSITIVE) != 0 ? 1 : 0, functionName,
                       line);
}

// The part may be a slice from the middle of a path, so its length is used and the terminator is
// added here. The caller owns the copy.
char *copyName(std::string_view name) {
    auto *copy = static_cast<char *>(my_malloc(name.size() + 1, "assocTreeAdd", __LINE__));
    if (copy == nullptr) return nullptr;
    memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    return copy;
}

// The value of a new leaf; 0, -1 for a missing value, -2 for no memory.
int fillLeaf(AssocTreeElement *e, AssocTreeType type, const void *value) {
    // On any failure nothing allocated here remains, so addChild has only the node itself to
    // release.
    e->type = type;
    switch (type) {
    case ASSOC_INT:
    case ASSOC_BOOL:
        if (value == nullptr) return -1;
        memcpy(&e->value.i, value, sizeof(int32_t));
        return 0;
    case ASSOC_LONG:
    case ASSOC_TIME:
    case ASSOC_DURATION:
        if (value == nullptr) return -1;
        memcpy(&e->value.l, value, sizeof(int64_t));
        return 0;
    case ASSOC_FLOAT:
        if (value == nullptr) return -1;
        memcpy(&e->value.f, value, sizeof(double));
        return 0;
    case ASSOC_STRING: {
        if (value == nullptr) return -1;
        e->value.s = my_strdup(static_cast<const char *>(value), "assocTreeAdd", __LINE__);
        return e->value.s == nullptr ? -2 : 0;
    }
    case ASSOC_OBJECT:
        // An object is kept as the bare pointer: it may be null, and assocTreeDestroy does not
        // free what it points to.
        e->value.p = const_cast<void *>(value);
        return 0;
    case ASSOC_BINARY: {
        if (value == nullptr) return -1;
        const auto *in = static_cast<const AssocTreeBinary *>(value);
        if (in->length > 0 && in->data == nullptr) return -1;
        // Guards the sum in the allocation below: a wrapped size would give a small block and a
        // long copy.
        if (in->length > SIZE_MAX - sizeof(AssocTreeBinary)) return -2;
        auto *block = static_cast<AssocTreeBinary *>(
            my_malloc(sizeof(AssocTreeBinary) + in->length, "assocTreeAdd", __LINE__));
        if (block == nullptr) return -2;
        block->length = in->length;
        // The bytes sit directly behind their header in one block, so a single my_free of value.b
        // releases both, and data must not be freed on its own.
        block->data = reinterpret_cast<uint8_t *>(block + 1);
        if (in->length > 0) memcpy(block->data, in->data, in->length);
        e->value.b = block;
        return 0;
    }
    case ASSOC_NULL:
        return 0;
    case ASSOC_TABLE:
        break;
    }
    return -2;
}

// assocTreeAdd with a name that need not be NUL-terminated; hasName false adds an unnamed child.
int addChild(AssocTreeElement *table, std::string_view name, bool hasName, AssocTreeType type, const void *value) {
    // Each failure returns before the list is changed, so the table then stays as it was. A table
    // passed as value belongs to this table only after a 0 result; on failure the caller still
    // owns it, which is why assocTreeSet and mergeInto destroy it themselves.
    if (!isTable(table)) return -1;
    if (type < 0 || type > ASSOC_TYPE_MAX) return -2;
    char *nameCopy = nullptr;
    if (hasName) {
        nameCopy = copyName(name);
        if (nameCopy == nullptr) return -2;
    }
    AssocTreeElement *child;
    if (type == ASSOC_TABLE) {
        child = const_cast<AssocTreeElement *>(static_cast<const AssocTreeElement *>(value));
        // A table that contained itself would send assocTreeDestroy into endless recursion.
        if (child == nullptr || child == table) {
            my_free(nameCopy, "assocTreeAdd", __LINE__);
            return -1;
        }
    } else {
        child = static_cast<AssocTreeElement *>(my_calloc(1, sizeof(AssocTreeElement), "assocTreeAdd", __LINE__));
        int rc = child == nullptr ? -2 : fillLeaf(child, type, value);
        if (rc != 0) {
            my_free(child, "assocTreeAdd", __LINE__);
            my_free(nameCopy, "assocTreeAdd", __LINE__);
            return rc;
        }
    }
    // The old child is looked up and destroyed only after the new name and value are copied, so a
    // value that points into the old child, such as its own string, may be passed in.
    AssocTreeElement *old = hasName ? findPart(table, name) : nullptr;
    if (old != nullptr) {
        listRemoveElement(table->value.table, old);
        // Re-adding a child under its own name only moves it to the end.
        if (old != child) assocTreeDestroy(old);
    }
    // Only a table can arrive with a name from earlier use; a leaf was just allocated zeroed.
    // Since the child is appended without leaving any other list, a table passed in must not still
    // be linked elsewhere.
    if (type == ASSOC_TABLE) my_free(child->name, "assocTreeAdd", __LINE__);
    child->name = nameCopy;
    listInsertAtTail(table->value.table, child);
    return 0;
}

// A null name adds an unnamed child, which replaces nothing, so several can stand side by side. An
// empty string is a real name and does replace its equal.
int addNamed(AssocTreeElement *table, const char *name, AssocTreeType type, const void *value) {
    return name == nullptr ? addChild(table, {}, false, type, value) : addChild(table, name, true, type, value);
}

// The highest decimal index among the children's names (strtol, so "abc" counts as 0), or -1.
int highestIndex(const AssocTreeElement *table) {
    // Children named "3", "abc" and "12" give 12. An unnamed child counts as 0, and negative
    // numbers do not lower the result below -1, which stands for an empty table or no table.
    int highest = -1;
    if (!isTable(table)) return highest;
    for (ListElement *le = table->value.table->first; le != nullptr; le = le->next) {
        const char *name = asElement(le)->name;
        int n = name == nullptr ? 0 : static_cast<int>(strtol(name, nullptr, 10));
        if (n > highest) highest = n;
    }
    return highest;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Any other character counts as zero, so malformed hex text is stored rather than refused.
    return 0;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March so that the leap day falls at the end of a year. January and
    // February therefore belong to the year before: 1970-01-01 is handled as day 306 of 1969.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted by 399 to round down, keeping
    // yoe within 0 to 399.
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yoe = year - era * 400;
    // From March on, month lengths repeat 31, 30, 31, 30, 31, which is 153 days per five months;
    // the integer division reproduces that pattern.
    int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01: era 4, yoe 369, doe 135080, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// "%d-%d-%d_%d:%d:%d" as UTC seconds; fields out of range carry over as timegm's do. 0 unless all
// six numbers were read.
int64_t timeFromText(const char *text) {
    int year, month, day, hour, minute, second;
    // The failure value 0 is also the time 1970-01-01_0:0:0, so a caller cannot tell the two
    // apart. Text after the sixth number is ignored.
    if (sscanf(text, "%d-%d-%d_%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6) return 0;
    int64_t m0 = static_cast<int64_t>(month) - 1;
    // Rounds down so that months below 1 borrow from the year: month 0 gives m0 = -1, the year
    // before and, after the next line, 11 for December. Month 14 gives the next year and 1 for
    // February.
    int64_t y = static_cast<int64_t>(year) + (m0 >= 0 ? m0 / 12 : (m0 - 11) / 12);
    m0 -= (m0 >= 0 ? m0 / 12 : (m0 - 11) / 12) * 12;
    // The day is added to the first of the month as a plain offset, so 2024-02-30 becomes 1 March.
    int64_t days = daysFromCivil(y, m0 + 1, 1) + static_cast<int64_t>(day) - 1;
    return days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
}

// Signed numbers each followed by a unit (d, h, m, anything else seconds); a number that ends the
// text counts as seconds. Sums wrap instead of overflowing.
int64_t durationFromText(const char *text) {
    // Unsigned arithmetic makes wrapping well defined. "1d2h30" gives 86400 + 7200 + 30 = 93630,
    // and "-1d2h" gives -79200 because a sign applies to its own number only.
    uint64_t total = 0;
    const char *p = text;
    for (;;) {
        char *end = nullptr;
        long long n = strtoll(p, &end, 10);
        // No number could be read here, so parsing stops and the sum so far is kept. In "5 m" the
        // space is taken as the unit, giving 5 seconds, and the loop ends at "m".
        if (end == p) break;
        char unit = *end;
        uint64_t factor = unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : 1;
        total += static_cast<uint64_t>(n) * factor;
        // The terminator was the unit; stepping past it would read beyond the text.
        if (unit == '\0') break;
        p = end + 1;
    }
    return static_cast<int64_t>(total);
}

int failText(char *buffer, size_t size) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return -1;
}

// snprintf that reports -1 (with an empty text) when the result does not fit.
int boundedPrint(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int boundedPrint(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    // vsnprintf returns the length without the terminator, so a result equal to size is already
    // cut short.
    if (n < 0 || static_cast<size_t>(n) >= size) return failText(buffer, size);
    return n;
}

// Parts that are zero are left out, except that a duration of zero prints "0s". Division truncates
// toward zero, so each part carries the sign: -90 prints "-1m-30s", which durationFromText reads
// back as -90.
int durationToString(char *buffer, size_t size, int64_t value) {
    long long days = value / 86400;
    long long rest = value % 86400;
    long long hours = rest / 3600;
    rest %= 3600;
    long long minutes = rest / 60;
    long long seconds = rest % 60;
    char text[64];
    int n = 0;
    if (days != 0) n += snprintf(text + n, sizeof(text) - n, "%lldd", days);
    if (hours != 0) n += snprintf(text + n, sizeof(text) - n, "%lldh", hours);
    if (minutes != 0) n += snprintf(text + n, sizeof(text) - n, "%lldm", minutes);
    if (seconds != 0 || n == 0) n += snprintf(text + n, sizeof(text) - n, "%llds", seconds);
    return boundedPrint(buffer, size, "%s", text);
}

// Writes UTC in the layout timeFromText reads. The year is widened before 1900 is added, so the
// sum cannot overflow an int.
int timeToString(char *buffer, size_t size, int64_t value) {
    time_t t = static_cast<time_t>(value);
    struct tm tm;
    if (gmtime_portable(&t, &tm) == nullptr) return failText(buffer, size);
    return boundedPrint(buffer, size, "%04lld-%02d-%02d_%02d:%02d:%02d", static_cast<long long>(tm.tm_year) + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Both arguments must be tables. Tables of the same name are merged level by level, while a source
// leaf replaces whatever holds its name in the destination, even a whole table. A failure leaves
// the children merged so far in place.
int mergeInto(AssocTreeElement *destination, const AssocTreeElement *source) {
    for (ListElement *le = source->value.table->first; le != nullptr; le = le->next) {
        const AssocTreeElement *child = asElement(le);
        if (child->type == ASSOC_TABLE) {
            AssocTreeElement *target = child->name == nullptr ? nullptr : assocTreeFind(destination, child->name);
            if (target == nullptr) {
                // The new table follows the destination's separator and case rule, not the
                // source's. It is linked before it is filled, so a later failure below it leaks
                // nothing.
                target = createLike(destination, "assocTreeMerge", __LINE__);
                if (target == nullptr) return -3;
                if (addNamed(destination, child->name, ASSOC_TABLE, target) != 0) {
                    assocTreeDestroy(target);
                    return -3;
                }
            } else if (!isTable(target)) {
                // A source table does not replace a destination leaf; the merge stops instead.
                return -4;
            }
            if (!isTable(child)) continue;
            int rc = mergeInto(target, child);
            if (rc != 0) return rc;
            continue;
        }
        // Plain values are passed as a pointer to the stored number, but fillLeaf expects the
        // string, object or binary header itself. Strings and bytes are copied, while an object
        // pointer ends up shared by both trees.
        const void *value = &child->value;
        if (child->type == ASSOC_STRING) value = child->value.s;
        else if (child->type == ASSOC_OBJECT) value = child->value.p;
        else if (child->type == ASSOC_BINARY) value = child->value.b;
        addNamed(destination, child->name, child->type, value);
    }
    return 0;
}

}  // namespace

// --- Create and destroy ---

AssocTreeElement *assocTreeCreate_dbg(char separator, int caseSensitive, const char *functionName, int line) {
    return createTable(separator, caseSensitive, functionName, line);
}

AssocTreeElement *assocTreeCreate_fast(char separator, int caseSensitive) {
    return createTable(separator, caseSensitive, "assocTreeCreate_fast", __LINE__);
}

AssocTreeElement *assocTreeCreateInherit_dbg(const AssocTreeElement *element, const char *functionName, int line) {
    return createLike(element, functionName, line);
}

AssocTreeElement *assocTreeCreateInherit_fast(const AssocTreeElement *element) {
    return createLike(element, "assocTreeCreateInherit_fast", __LINE__);
}

// Frees the element and its whole subtree, recursing once per level. The parent's list is not
// touched, so a child must be unlinked first, as assocTreeRemove does.
void assocTreeDestroy(AssocTreeElement *element) {
    if (element == nullptr) return;
    switch (element->type) {
    case ASSOC_TABLE:
        if (element->value.table != nullptr) {
            ListElement *le = element->value.table->first;
            while (le != nullptr) {
                // The link lives inside the child, so it is read before the child is freed.
                ListElement *next = le->next;
                assocTreeDestroy(asElement(le));
                le = next;
            }
            my_free(element->value.table, "assocTreeDestroy", __LINE__);
        }
        break;
    case ASSOC_STRING:
        my_free(element->value.s, "assocTreeDestroy", __LINE__);
        break;
    case ASSOC_BINARY:
        my_free(element->value.b, "assocTreeDestroy", __LINE__);
        break;
    default:
        break;
    }
    my_free(element->name, "assocTreeDestroy", __LINE__);
    my_free(element, "assocTreeDestroy", __LINE__);
}

// --- Add and replace ---

int assocTreeAdd(AssocTreeElement *table, const char *name, AssocTreeType type, const void *value) {
    return addNamed(table, name, type, value);
}

int assocTreeAddFromString(AssocTreeElement *table, const char *name, AssocTreeType type, const char *text) {
    if (type < 0 || type > ASSOC_TYPE_MAX || type == ASSOC_TABLE || type == ASSOC_OBJECT) return -1;
    // Text may be missing only for ASSOC_NULL, whose case below does not read it.
    if (text == nullptr && type != ASSOC_NULL) return -1;
    switch (type) {
    case ASSOC_INT:
    case ASSOC_BOOL: {
        // Text that does not start with a number gives 0, so "true" for an ASSOC_BOOL is stored as
        // false.
        auto v = static_cast<int32_t>(strtol(text, nullptr, 10));
        return assocTreeAdd(table, name, type, &v);
    }
    case ASSOC_LONG: {
        int64_t v = strtoll(text, nullptr, 10);
        return assocTreeAdd(table, name, type, &v);
    }
    case ASSOC_STRING:
        return assocTreeAdd(table, name, type, text);
    case ASSOC_FLOAT: {
        double v = strtod(text, nullptr);
        return assocTreeAdd(table, name, type, &v);
    }
    case ASSOC_TIME: {
        int64_t v = timeFromText(text);
        return assocTreeAdd(table, name, type, &v);
    }
    case ASSOC_DURATION: {
        int64_t v = durationFromText(text);
        return assocTreeAdd(table, name, type, &v);
    }
    case ASSOC_BINARY: {
        size_t digits = strlen(text);
        // An odd last digit becomes the high half of its own byte: "abc" has 3 digits, length 2
        // and bytes ab c0.
        size_t length = (digits + 1) / 2;
        // The extra byte keeps the request above zero for empty text. The buffer is temporary,
        // since fillLeaf copies the bytes into the element's own block.
        auto *bytes = static_cast<uint8_t *>(my_malloc(length + 1, "assocTreeAddFromString", __LINE__));
        if (bytes == nullptr) return -1;
        for (size_t i = 0; i < length; i++) {
            int high = hexDigit(text[2 * i]);
            int low = 2 * i + 1 < digits ? hexDigit(text[2 * i + 1]) : 0;
            bytes[i] = static_cast<uint8_t>(high << 4 | low);
        }
        AssocTreeBinary bin = {length, bytes};
        int rc = assocTreeAdd(table, name, type, &bin);
        my_free(bytes, "assocTreeAddFromString", __LINE__);
        return rc;
    }
    case ASSOC_NULL:
        return assocTreeAdd(table, name, type, nullptr);
    default:
        return -1;
    }
}

// Walks the path by the root's separator and creates missing tables in the root's style; "a:b:c"
// makes a and b if needed and puts c into b. An existing leaf on the way is an error and is not
// replaced. Tables already created stay linked when a later step fails.
int assocTreeSet(AssocTreeElement *root, const char *path, AssocTreeType type, const void *value) {
    if (!isTable(root) || path == nullptr) return -1;
    PathParts parts(path, separatorOf(root));
    AssocTreeElement *current = root;
    std::string_view part;
    while (parts.take(&part)) {
        // done() already holds when the last part has just been taken, so that part names the
        // value and is not descended into.
        if (parts.done()) return addChild(current, part, true, type, value);
        AssocTreeElement *child = findPart(current, part);
        if (child == nullptr) {
            child = createLike(root, "assocTreeSet", __LINE__);
            if (child == nullptr) return -1;
            if (addChild(current, part, true, ASSOC_TABLE, child) != 0) {
                assocTreeDestroy(child);
                return -1;
            }
        } else if (!isTable(child)) {
            return -1;
        }
        current = child;
    }
    return -1;
}

// Names the child one above the highest index: an empty table gives "0", and names "4" and "9"
// give "10". The new element is returned only if it is a table, so null for a leaf does not mean
// that the add failed.
AssocTreeElement *assocTreeNewIndex(AssocTreeElement *table, AssocTreeType type, const void *value) {
    if (!isTable(table)) return nullptr;
    int highest = highestIndex(table);
    // The next index would overflow an int.
    if (highest == INT_MAX) return nullptr;
    char name[16];
    snprintf(name, sizeof(name), "%d", highest + 1);
    if (assocTreeAdd(table, name, type, value) != 0) return nullptr;
    AssocTreeElement *child = assocTreeFind(table, name);
    return child != nullptr && child->type == ASSOC_TABLE ? child : nullptr;
}

int assocTreeSetName(AssocTreeElement *element, const char *name) {
    if (element == nullptr) return -1;
    char *copy = nullptr;
    if (name != nullptr) {
        // The copy is made before the old name is freed, so the element's own name may be passed
        // in and a failed copy leaves the old one in place. Null removes the name.
        copy = my_strdup(name, "assocTreeSetName", __LINE__);
        if (copy == nullptr) return -2;
    }
    my_free(element->name, "assocTreeSetName", __LINE__);
    element->name = copy;
    return 0;
}

// --- Find and read ---

AssocTreeElement *assocTreeFind(const AssocTreeElement *table, const char *name) {
    // A null pointer must not reach the string_view conversion. It also means unnamed children are
    // reachable only by walking with assocTreeGetFirst and assocTreeGetNext.
    if (name == nullptr) return nullptr;
    return findPart(table, name);
}

// The root's separator splits the whole path, but each level compares names by its own table's
// case rule. An empty path looks for a child with an empty name and does not return the root.
AssocTreeElement *assocTreeGet(const AssocTreeElement *root, const char *path) {
    if (root == nullptr || path == nullptr) return nullptr;
    PathParts parts(path, separatorOf(root));
    const AssocTreeElement *current = root;
    std::string_view part;
    while (parts.take(&part)) {
        current = findPart(current, part);
        if (current == nullptr) return nullptr;
    }
    return const_cast<AssocTreeElement *>(current);
}

// Unlike assocTreeGet this splits at ':' whatever the root's separator is, and each colon counts:
// "a::b" looks for a child with an empty name inside a. On failure `out` is left untouched.
int assocTreeRead(const AssocTreeElement *root, AssocTreeValue *out, const char *path) {
    if (root == nullptr || out == nullptr || path == nullptr) return -1;
    std::string_view rest(path);
    const AssocTreeElement *current = root;
    for (;;) {
        size_t colon = rest.find(':');
        current = findPart(current, rest.substr(0, colon));
        if (current == nullptr) return -1;
        if (colon == std::string_view::npos) break;
        if (current->type != ASSOC_TABLE) return -1;
        rest.remove_prefix(colon + 1);
    }
    out->type = current->type;
    // This copies the value but not what it points to: a string, table or binary still belongs to
    // the tree and is valid only while that element lives.
    out->value = current->value;
    return 0;
}

AssocTreeElement *assocTreeFindHighestIndex(const AssocTreeElement *table) {
    int highest = highestIndex(table);
    if (highest < 0) return nullptr;
    char name[16];
    // The lookup uses the plain decimal form, so a highest index that came from a name such as
    // "007" or "abc" is not found and gives null.
    snprintf(name, sizeof(name), "%d", highest);
    return assocTreeFind(table, name);
}

AssocTreeElement *assocTreeGetFirst(const AssocTreeElement *table) {
    if (!isTable(table) || table->value.table->first == nullptr) return nullptr;
    return asElement(table->value.table->first);
}

// The link is read from the element itself, so a loop that destroys elements must fetch the next
// one first.
AssocTreeElement *assocTreeGetNext(const AssocTreeElement *element) {
    if (element == nullptr || element->next == nullptr) return nullptr;
    return asElement(element->next);
}

// An empty table gives 0, anything that is not a table -1.
int assocTreeCount(const AssocTreeElement *table) { return isTable(table) ? table->value.table->count : -1; }

AssocTreeType assocTreeTypeOf(const AssocTreeElement *element) {
    return element == nullptr ? ASSOC_NULL : element->type;
}

const char *assocTreeNameOf(const AssocTreeElement *element) { return element == nullptr ? nullptr : element->name; }

const char *assocTreeTypeToString(int type) {
    return type >= 0 && type <= ASSOC_TYPE_MAX ? kTypeNames[type] : "ILLEGAL";
}

const char *assocTreeGetString(const AssocTreeElement *element) {
    return element != nullptr && element->type == ASSOC_STRING ? element->value.s : nullptr;
}

size_t assocTreeGetStringLen(const AssocTreeElement *element) {
    return element != nullptr && element->type == ASSOC_STRING ? strlen(element->value.s) : 0;
}

const AssocTreeBinary *assocTreeGetBinary(const AssocTreeElement *element) {
    return element != nullptr && element->type == ASSOC_BINARY ? element->value.b : nullptr;
}

// A stored -1 looks the same as a missing element or another type; check assocTreeTypeOf where
// that matters. An ASSOC_BOOL is not accepted here.
int32_t assocTreeGetInteger(const AssocTreeElement *element) {
    return element != nullptr && element->type == ASSOC_INT ? element->value.i : -1;
}

// A missing element or one of another type reads as true, so false needs a stored zero.
int assocTreeGetBool(const AssocTreeElement *element) {
    if (element != nullptr && (element->type == ASSOC_BOOL || element->type == ASSOC_INT))
        return element->value.i != 0 ? 1 : 0;
    return 1;
}

int64_t assocTreeGetLong(const AssocTreeElement *element) {
    return element != nullptr && element->type == ASSOC_LONG ? element->value.l : -1;
}

// NaN marks a missing value. It compares unequal even to itself, so test it with isnan.
double assocTreeGetReal(const AssocTreeElement *element) {
    return element != nullptr && element->type == ASSOC_FLOAT ? element->value.f : std::nan("");
}

int64_t assocTreeGetTime(const AssocTreeElement *element) {
    if (element != nullptr && (element->type == ASSOC_TIME || element->type == ASSOC_DURATION))
        return element->value.l;
    return 0;
}

void *assocTreeGetObject(const AssocTreeElement *element) {
    return element != nullptr && element->type == ASSOC_OBJECT ? element->value.p : nullptr;
}

AssocTreeElement *assocTreeGetTable(AssocTreeElement *element) { return isTable(element) ? element : nullptr; }

// Gives direct access to the stored value, past the type and ownership rules. A string or binary
// pointer written through it will be given to my_free by assocTreeDestroy.
AssocTreeData *assocTreeGetDataAddress(AssocTreeElement *element) {
    return element == nullptr ? nullptr : &element->value;
}

// Returns the text length, or -1 with an empty text. Several types demand a fixed minimum size
// whatever the value, so the integer 5 is refused with a buffer of 8.
int assocTreeElementToString(char *buffer, size_t size, const AssocTreeElement *element, int mode) {
    if (buffer == nullptr || element == nullptr) return failText(buffer, size);
    switch (element->type) {
    case ASSOC_TABLE: {
        const char *name = element->name == nullptr ? "" : element->name;
        if (size < strlen(name) + 16) return failText(buffer, size);
        if (mode == 1) return boundedPrint(buffer, size, "table %s", name);
        return boundedPrint(buffer, size, "%p", static_cast<void *>(element->value.table));
    }
    case ASSOC_LONG:
        // The smallest 64-bit value takes 20 characters plus the terminator; with a size of
        // exactly 20 it passes this test and boundedPrint reports the failure.
        if (size < 20) return failText(buffer, size);
        return boundedPrint(buffer, size, "%lld", static_cast<long long>(element->value.l));
    case ASSOC_STRING:
        if (size < strlen(element->value.s) + 1) return failText(buffer, size);
        return boundedPrint(buffer, size, "%s", element->value.s);
    case ASSOC_FLOAT:
        // %f writes large values out in full, which can run to hundreds of digits, so boundedPrint
        // still decides whether the text fits.
        if (size < 32) return failText(buffer, size);
        return boundedPrint(buffer, size, "%f", element->value.f);
    case ASSOC_TIME:
        if (size < 20) return failText(buffer, size);
        return timeToString(buffer, size, element->value.l);
    case ASSOC_DURATION:
        if (size < 64) return failText(buffer, size);
        return durationToString(buffer, size, element->value.l);
    case ASSOC_OBJECT:
        if (size < 20) return failText(buffer, size);
        return boundedPrint(buffer, size, "%p", element->value.p);
    case ASSOC_BINARY: {
        const AssocTreeBinary *b = element->value.b;
        // Two digits per byte plus the terminator are needed; the first test keeps that product
        // from wrapping before it is compared.
        if (b->length > (SIZE_MAX - 1) / 2 || size < 2 * b->length + 1) return failText(buffer, size);
        static const char kHex[] = "0123456789abcdef";
        for (uint64_t i = 0; i < b->length; i++) {
            buffer[2 * i] = kHex[b->data[i] >> 4];
            buffer[2 * i + 1] = kHex[b->data[i] & 0x0F];
        }
        buffer[2 * b->length] = '\0';
        return static_cast<int>(2 * b->length);
    }
    case ASSOC_BOOL:
        if (size < 2) return failText(buffer, size);
        return boundedPrint(buffer, size, "%d", element->value.i != 0 ? 1 : 0);
    case ASSOC_NULL:
        return boundedPrint(buffer, size, "null");
    case ASSOC_INT:
    default:
        if (size < 16) return failText(buffer, size);
        return boundedPrint(buffer, size, "%d", element->value.i);
    }
}

// --- Remove ---

AssocTreeElement *assocTreeRemoveElement(AssocTreeElement *table, const char *name) {
    // Only unlinks the child and passes ownership to the caller, who must destroy it or add it to
    // a table again. A found child proves that `table` is a table, so its list can be used
    // directly.
    AssocTreeElement *child = assocTreeFind(table, name);
    if (child == nullptr) return nullptr;
    listRemoveElement(table->value.table, child);
    return child;
}

int assocTreeRemove(AssocTreeElement *table, const char *name) {
    AssocTreeElement *child = assocTreeRemoveElement(table, name);
    if (child == nullptr) return -1;
    assocTreeDestroy(child);
    return 0;
}

// Each child is unlinked before it is destroyed, and the table itself stays usable with its
// separator and case rule.
int assocTreeRemoveAll(AssocTreeElement *table) {
    if (!isTable(table)) return -1;
    while (void *child = listRemoveFirst(table->value.table)) assocTreeDestroy(static_cast<AssocTreeElement *>(child));
    return 0;
}

// --- Copy between trees ---

int assocTreeMerge(AssocTreeElement *destination, const AssocTreeElement *source) {
    if (destination == nullptr || source == nullptr) return -1;
    if (!isTable(destination) || !isTable(source)) return -1;
    // Merging a table into itself would replace the children it is walking.
    if (destination == source) return 0;
    return mergeInto(destination, source);
}

}  // namespace tarvik
