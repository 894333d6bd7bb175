/*
 * Exercises an ordered tree of named, typed values: finding, adding, merging, and turning it into
 * text, XML and JSON and back. Tests build a tree through the owning Tree pointer, change it
 * through the tree's C-style functions and check result codes, child order and values. Dumps go
 * through a callback that gathers the pieces into one string; the round-trip tests feed that
 * string to the reader and compare both trees recursively. Trees own the tables added to them, so
 * a table goes in as a raw pointer and is destroyed by hand only once taken out.
 */
#include "runtime/assoc_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarvik {
namespace {

// Frees a root through assocTreeDestroy, so a failed ASSERT that leaves a test early still
// releases its tree.
struct TreeDeleter {
    void operator()(AssocTreeElement *t) const { assocTreeDestroy(t); }
};
using Tree = std::unique_ptr<AssocTreeElement, TreeDeleter>;

// The defaults give a ':' separator and a table that ignores letter case. __LINE__ expands here,
// so trees from this helper carry this line and not the caller's.
Tree newTree(char separator = ':', int caseSensitive = 0) {
    return Tree(assocTreeCreate_dbg(separator, caseSensitive, "test", __LINE__));
}

// The value is passed by the address of a parameter that dies on return, so these helpers rely on
// the add copying it. The type tag must match the pointed-to width: ASSOC_INT with 32 bits,
// ASSOC_LONG with 64.
int addInt(AssocTreeElement *t, const char *name, int32_t v) { return assocTreeAdd(t, name, ASSOC_INT, &v); }
int addLong(AssocTreeElement *t, const char *name, int64_t v) { return assocTreeAdd(t, name, ASSOC_LONG, &v); }

std::vector<std::string> childNames(const AssocTreeElement *t) {
    std::vector<std::string> names;
    // Follows the sibling links, so the result shows the table's own order. A null name is
    // replaced by a marker because std::string cannot be built from a null pointer.
    for (const AssocTreeElement *c = assocTreeGetFirst(t); c != nullptr; c = assocTreeGetNext(c))
        names.emplace_back(c->name != nullptr ? c->name : "(null)");
    return names;
}

// The size is both the real buffer length and the capacity passed on, so a case can probe the
// exact limit. A negative result becomes "<fail>"; otherwise it is the text length without the
// terminator.
std::string text(const AssocTreeElement *e, size_t size = 128) {
    std::vector<char> buffer(size);
    int n = assocTreeElementToString(buffer.data(), size, e, 1);
    return n < 0 ? "<fail>" : std::string(buffer.data(), static_cast<size_t>(n));
}

// Sink for the dump functions. The context must point to a std::string; the piece is appended by
// its length, so it needs no terminator, and that length is returned as the amount taken.
int collect(const char *piece, size_t length, void *context) {
    static_cast<std::string *>(context)->append(piece, length);
    return static_cast<int>(length);
}

std::string dumpXml(const AssocTreeElement *t, const char *root) {
    std::string out;
    assocTreeDumpXml(t, collect, &out, root);
    return out;
}

std::string dumpJson(const AssocTreeElement *t, const char *root) {
    std::string out;
    assocTreeDumpJson(t, collect, &out, root);
    return out;
}

// Same names, types and values, children in the same order.
bool sameTree(const AssocTreeElement *a, const AssocTreeElement *b) {
    // Types come first because different types can print alike: an int 5 and a long 5 both read
    // "5". The names of the two roots are not compared, only those of the children.
    if (a->type != b->type) return false;
    // Leaves are compared through their text form, which spares a separate comparison for each
    // type.
    if (a->type != ASSOC_TABLE) return text(a) == text(b);
    const AssocTreeElement *x = assocTreeGetFirst(a);
    const AssocTreeElement *y = assocTreeGetFirst(b);
    // Both lists are walked in step, so the same children in another order count as different.
    // strcmp also tells "x" from "X", even where the table's own lookup would not.
    for (; x != nullptr && y != nullptr; x = assocTreeGetNext(x), y = assocTreeGetNext(y)) {
        if (std::strcmp(x->name, y->name) != 0 || !sameTree(x, y)) return false;
    }
    // Both walks must end together: a surplus child on either side leaves its pointer non-null.
    return x == nullptr && y == nullptr;
}

TEST(AssocTreeFind, CaseRuleOfTheTable) {
    struct Case {
        int caseSensitive;
        const char *name;
        const char *query;
        bool found;
    };
    // The bracket rows catch a fold that just sets bit 0x20: '[' is 0x5B and '{' is 0x7B, as far
    // apart as 'A' (0x41) and 'a' (0x61). The same holds for '@' and '`', and for the last bytes
    // 0x84 and 0xA4 of the non-ASCII pair.
    const Case cases[] = {
        {0, "MediaDescription", "MediaDescription", true},
        {0, "MediaDescription", "mediadescription", true},
        {1, "MediaDescription", "MediaDescription", true},
        {1, "MediaDescription", "mediadescription", false},
        {2, "MediaDescription", "MEDIADESCRIPTION", true},  // only 1 means case-sensitive
        // A prefix either way is another name.
        {0, "MediaDescription", "Media", false},
        {0, "MediaDescription", "mediadescriptions", false},
        // Only letters fold: these pairs differ by the same bit as a letter's cases.
        {0, "a[1]", "A{1}", false},
        {0, "x@y", "X`Y", false},
        {0, "x@y", "X@Y", true},
        // Bytes above ASCII are compared as they are.
        {0, "\xC3\x84", "\xC3\xA4", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        // A new tree for each row keeps a name added by an earlier row from being found by a later
        // query.
        Tree t = newTree(':', c.caseSensitive);
        ASSERT_EQ(0, addInt(t.get(), c.name, 1));
        EXPECT_EQ(c.found, assocTreeFind(t.get(), c.query) != nullptr);
    }
}

TEST(AssocTreePath, CuttingRules) {
    Tree t = newTree();
    ASSERT_EQ(0, assocTreeSet(t.get(), "a:b", ASSOC_STRING, "value"));
    struct Case {
        const char *path;
        bool getFinds;
        bool readFinds;
    };
    // assocTreeGet tolerates a doubled or trailing separator but not a leading one; assocTreeRead
    // refuses all three. Both find the table "a" itself, neither goes below the string at "a:b",
    // and an empty path finds nothing.
    const Case cases[] = {
        {"a:b", true, true},   {"a::b", true, false}, {"a:b:", true, false}, {":a", false, false},
        {"a", true, true},     {"b", false, false},   {"a:b:c", false, false}, {"", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.getFinds, assocTreeGet(t.get(), c.path) != nullptr);
        AssocTreeValue v{};
        EXPECT_EQ(c.readFinds ? 0 : -1, assocTreeRead(t.get(), &v, c.path));
    }
    AssocTreeValue v{};
    ASSERT_EQ(0, assocTreeRead(t.get(), &v, "a:b"));
    EXPECT_EQ(ASSOC_STRING, v.type);
    EXPECT_STREQ("value", v.value.s);

    // An empty part matches a child with an empty name.
    ASSERT_EQ(0, addInt(t.get(), "", 7));
    // With a child named "" in the root, the path ":" reaches it and yields 7. That child is an
    // integer with nothing below it, so ":a" still finds nothing.
    EXPECT_EQ(7, assocTreeGetInteger(assocTreeGet(t.get(), ":")));
    EXPECT_EQ(nullptr, assocTreeGet(t.get(), ":a"));
}

TEST(AssocTreePath, SeparatorOfTheStartingTable) {
    Tree t = newTree('/');
    // Only '/' cuts here, so this makes a table "x" holding a string named "y:z"; the colon is an
    // ordinary character of the name.
    ASSERT_EQ(0, assocTreeSet(t.get(), "x/y:z", ASSOC_STRING, "v"));
    EXPECT_STREQ("v", assocTreeGetString(assocTreeGet(t.get(), "x/y:z")));
    // Without a '/' the whole of "x:y" is one name, and the root has no such child.
    EXPECT_EQ(nullptr, assocTreeGet(t.get(), "x:y"));
    // Tables made on the way inherit the separator.
    EXPECT_EQ('/', assocTreeGet(t.get(), "x")->flags & ASSOC_FLAG_SEPARATOR_MASK);
    // assocTreeRead always cuts at ':'.
    AssocTreeValue v{};
    // Cut at ':', the path asks for "x/y" and then "z", and no child is called "x/y".
    EXPECT_EQ(-1, assocTreeRead(t.get(), &v, "x/y:z"));
}

TEST(AssocTreeAdd, ReplacesAndMovesToTheEnd) {
    Tree t = newTree();
    ASSERT_EQ(0, addInt(t.get(), "x", 1));
    ASSERT_EQ(0, addInt(t.get(), "y", 2));
    ASSERT_EQ(0, addInt(t.get(), "X", 3));
    // Adding "X" replaces "x", since this table ignores case. The new element brings its own
    // spelling and goes to the end, behind "y", so the count stays at 2.
    EXPECT_EQ((std::vector<std::string>{"y", "X"}), childNames(t.get()));
    EXPECT_EQ(3, assocTreeGetInteger(assocTreeFind(t.get(), "x")));
    EXPECT_EQ(2, assocTreeCount(t.get()));

    // A string replaced by its own text survives the replacement.
    ASSERT_EQ(0, assocTreeAdd(t.get(), "s", ASSOC_STRING, "keep"));
    // The argument is the pointer just read from the element being replaced, so the add has to
    // copy the text before it frees the old value.
    ASSERT_EQ(0, assocTreeAdd(t.get(), "s", ASSOC_STRING, assocTreeGetString(assocTreeFind(t.get(), "s"))));
    EXPECT_STREQ("keep", assocTreeGetString(assocTreeFind(t.get(), "s")));
}

TEST(AssocTreeAdd, FailuresLeaveTheTableAsItWas) {
    Tree t = newTree();
    ASSERT_EQ(0, addInt(t.get(), "leaf", 1));
    AssocTreeElement *leaf = assocTreeFind(t.get(), "leaf");
    int32_t v = 5;
    // An integer element cannot hold children, so using one as the target gives -1.
    EXPECT_EQ(-1, assocTreeAdd(leaf, "x", ASSOC_INT, &v));
    // The name already exists, so a valid call would replace it. The type and the value have to be
    // checked before the old element is dropped, or the check for 1 further down would fail. An
    // unknown type has its own code, -2.
    EXPECT_EQ(-2, assocTreeAdd(t.get(), "leaf", static_cast<AssocTreeType>(11), &v));
    EXPECT_EQ(-1, assocTreeAdd(t.get(), "leaf", ASSOC_STRING, nullptr));
    // A table inside itself would form a cycle, and a walk down the tree or its destruction would
    // not end.
    EXPECT_EQ(-1, assocTreeAdd(t.get(), "self", ASSOC_TABLE, t.get()));
    EXPECT_EQ(1, assocTreeGetInteger(assocTreeFind(t.get(), "leaf")));
    EXPECT_EQ(1, assocTreeCount(t.get()));

    // assocTreeSet passes the failures on: through a leaf, and from the final add.
    EXPECT_EQ(-1, assocTreeSet(t.get(), "leaf:x", ASSOC_INT, &v));
    EXPECT_EQ(-2, assocTreeSet(t.get(), "a:b", static_cast<AssocTreeType>(42), &v));
    // The same path works with a valid type, so the refused call before it leaves nothing in the
    // way.
    EXPECT_EQ(0, assocTreeSet(t.get(), "a:b", ASSOC_INT, &v));
    EXPECT_EQ(5, assocTreeGetInteger(assocTreeGet(t.get(), "a:b")));
}

TEST(AssocTreeAdd, TableChildBelongsToTheParent) {
    Tree t = newTree();
    // Kept as a raw pointer on purpose: a Tree would free the table a second time after the parent
    // has taken it over.
    AssocTreeElement *sub = assocTreeCreate_fast(':', 0);
    ASSERT_EQ(0, assocTreeSetName(sub, "old"));
    ASSERT_EQ(0, addInt(sub, "n", 9));
    // The add stores this very table, not a copy, and gives it the new name: "old" becomes "sub"
    // when read through the original pointer.
    ASSERT_EQ(0, assocTreeAdd(t.get(), "sub", ASSOC_TABLE, sub));
    EXPECT_STREQ("sub", assocTreeNameOf(sub));
    EXPECT_EQ(9, assocTreeGetInteger(assocTreeGet(t.get(), "sub:n")));

    // Taking the element out hands ownership back to the caller, which is why the test destroys it
    // itself. The name is then gone, so removing it once more gives -1.
    AssocTreeElement *taken = assocTreeRemoveElement(t.get(), "sub");
    ASSERT_EQ(sub, taken);
    EXPECT_EQ(nullptr, assocTreeFind(t.get(), "sub"));
    assocTreeDestroy(taken);
    EXPECT_EQ(-1, assocTreeRemove(t.get(), "sub"));
}

TEST(AssocTreeIndex, NewIndexAndHighest) {
    Tree t = newTree();
    // An empty table starts counting at "0". The parent owns the new table, and the returned
    // pointer only refers to it.
    AssocTreeElement *first = assocTreeNewIndex(t.get(), ASSOC_TABLE, assocTreeCreate_fast(':', 0));
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("0", assocTreeNameOf(first));
    int32_t v = 1;
    // Null does not mean failure here: the integer is stored under "1", as the list of names below
    // shows.
    EXPECT_EQ(nullptr, assocTreeNewIndex(t.get(), ASSOC_INT, &v));  // only tables are handed back
    ASSERT_EQ(0, addInt(t.get(), "abc", 3));
    ASSERT_NE(nullptr, assocTreeNewIndex(t.get(), ASSOC_TABLE, assocTreeCreate_fast(':', 0)));
    // "abc" is no number and does not affect the count, so the index after "1" is "2", placed
    // behind "abc" in order of insertion.
    EXPECT_EQ((std::vector<std::string>{"0", "1", "abc", "2"}), childNames(t.get()));
    EXPECT_STREQ("2", assocTreeNameOf(assocTreeFindHighestIndex(t.get())));

    // "007" counts as 7 but is not found as "7"; the next index still goes past it.
    Tree u = newTree();
    ASSERT_EQ(0, addInt(u.get(), "0", 0));
    ASSERT_EQ(0, addInt(u.get(), "007", 7));
    // The highest index is 7, but looking that number up as "7" misses the child spelled "007", so
    // the answer is null although the table has numbered children.
    EXPECT_EQ(nullptr, assocTreeFindHighestIndex(u.get()));
    ASSERT_NE(nullptr, assocTreeNewIndex(u.get(), ASSOC_TABLE, assocTreeCreate_fast(':', 0)));
    // The new name comes from the highest value plus one, 7 + 1 = 8, and does not depend on the
    // lookup that just failed.
    EXPECT_EQ((std::vector<std::string>{"0", "007", "8"}), childNames(u.get()));

    Tree empty = newTree();
    EXPECT_EQ(nullptr, assocTreeFindHighestIndex(empty.get()));
}

TEST(AssocTreeText, ValuesToText) {
    Tree t = newTree();
    // The add returns only a status, so the element is looked up again. The rows keep these
    // pointers while later rows add siblings, so elements must not move as the table grows. EXPECT
    // is used because ASSERT cannot appear in a function that returns a value.
    auto add = [&](const char *name, AssocTreeType type, const void *value) {
        EXPECT_EQ(0, assocTreeAdd(t.get(), name, type, value));
        return assocTreeFind(t.get(), name);
    };
    // The first duration is one day, two hours, three minutes and four seconds, 93784 in all.
    // INT64_MIN is the longest 64-bit number: 20 characters, so 21 with the terminator.
    int64_t d1 = 86400 + 2 * 3600 + 3 * 60 + 4, d0 = 0, dh = 3600, dneg = -90, epoch = 0, big = INT64_MIN;
    int32_t seven = 7, minusOne = -1;
    double f = 1.5, huge = 1e300;
    uint8_t bytes[] = {0x0A, 0xFF};
    AssocTreeBinary bin = {2, bytes};
    struct Case {
        const char *name;
        const AssocTreeElement *element;
        size_t size;
        const char *expected;
    };
    // Sizes sit on the limits: a time needs 19 characters plus the terminator, two bytes need four
    // digits plus one. An int asks for 16 bytes whatever its value, so even "-1" fails at 15. Rows
    // run in order, so "bin", "i", "l" and "s" exist before the rows that find them. For -90
    // seconds each part has its own sign: -1 minute, -30 seconds.
    const Case cases[] = {
        {"duration", add("d1", ASSOC_DURATION, &d1), 64, "1d2h3m4s"},
        {"zero duration", add("d0", ASSOC_DURATION, &d0), 64, "0s"},
        {"an hour", add("dh", ASSOC_DURATION, &dh), 64, "1h"},
        {"negative duration", add("dn", ASSOC_DURATION, &dneg), 64, "-1m-30s"},
        {"epoch", add("t", ASSOC_TIME, &epoch), 20, "1970-01-01_00:00:00"},
        {"bool 7", add("b", ASSOC_BOOL, &seven), 2, "1"},
        {"binary", add("bin", ASSOC_BINARY, &bin), 5, "0aff"},
        {"binary one short", assocTreeFind(t.get(), "bin"), 4, "<fail>"},
        {"int", add("i", ASSOC_INT, &minusOne), 16, "-1"},
        {"int one short", assocTreeFind(t.get(), "i"), 15, "<fail>"},
        {"float", add("f", ASSOC_FLOAT, &f), 32, "1.500000"},
        {"float too long for its buffer", add("huge", ASSOC_FLOAT, &huge), 128, "<fail>"},
        {"long", add("l", ASSOC_LONG, &big), 21, "-9223372036854775808"},
        {"long cut by its bound", assocTreeFind(t.get(), "l"), 20, "<fail>"},
        {"string", add("s", ASSOC_STRING, "abc"), 4, "abc"},
        {"string one short", assocTreeFind(t.get(), "s"), 3, "<fail>"},
        {"null", add("n", ASSOC_NULL, nullptr), 8, "null"},
        {"table", add("tab", ASSOC_TABLE, assocTreeCreate_fast(':', 0)), 64, "table tab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, text(c.element, c.size));
    }
    // The buffer starts filled and is too small for a time. Reading "" afterwards proves that the
    // refusal itself clears it, so a caller who ignores the -1 sees no stale text.
    char buffer[4] = "xyz";
    EXPECT_EQ(-1, assocTreeElementToString(buffer, sizeof(buffer), assocTreeFind(t.get(), "t"), 1));
    EXPECT_STREQ("", buffer);
}

TEST(AssocTreeText, ValuesFromText) {
    struct Case {
        const char *name;
        AssocTreeType type;
        const char *input;
        const char *expected;  // the text form, or a number for TIME and DURATION
        int64_t seconds;
    };
    // A number without a unit counts as seconds: "1h30" is 3600 + 30. Signs apply per part:
    // "2d-1h" is 172800 - 3600. Month 14 of 2019 rolls over to February 2020, while a date without
    // a time gives 0. An odd hex digit fills the high half of its byte, so "abc" becomes ab c0.
    const Case cases[] = {
        {"1h30m", ASSOC_DURATION, "1h30m", nullptr, 5400},
        {"plain seconds", ASSOC_DURATION, "90", nullptr, 90},
        {"trailing number", ASSOC_DURATION, "1h30", nullptr, 3630},
        {"days and signs", ASSOC_DURATION, "2d-1h", nullptr, 2 * 86400 - 3600},
        {"not a number", ASSOC_DURATION, "x", nullptr, 0},
        {"leap day", ASSOC_TIME, "2020-02-29_12:00:00", nullptr, 1582977600},
        {"date only", ASSOC_TIME, "2020-02-29", nullptr, 0},
        {"month carries", ASSOC_TIME, "2019-14-01_00:00:00", nullptr, 1580515200},
        {"binary", ASSOC_BINARY, "0aFF", "0aff", 0},
        {"odd digits", ASSOC_BINARY, "abc", "abc0", 0},
        {"int", ASSOC_INT, "42abc", "42", 0},
        {"bool", ASSOC_BOOL, "5", "1", 0},
        {"long", ASSOC_LONG, "-9223372036854775807", "-9223372036854775807", 0},
        {"string", ASSOC_STRING, "a b", "a b", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tree t = newTree();
        ASSERT_EQ(0, assocTreeAddFromString(t.get(), "v", c.type, c.input));
        AssocTreeElement *e = assocTreeFind(t.get(), "v");
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.type, e->type);
        // A null expected text marks the rows that compare seconds; assocTreeGetTime serves both
        // TIME and DURATION.
        if (c.expected != nullptr) EXPECT_EQ(c.expected, text(e));
        else EXPECT_EQ(c.seconds, assocTreeGetTime(e));
    }
}

TEST(AssocTreeText, NoPointerIsMadeFromText) {
    Tree t = newTree();
    char address[32];
    // The address is that of a live tree, so a reader that accepted it would get a working pointer
    // and not crash. Only the -1 results and the count of 0 would show the difference.
    snprintf(address, sizeof(address), "%p", static_cast<void *>(t.get()));
    EXPECT_EQ(-1, assocTreeAddFromString(t.get(), "p", ASSOC_OBJECT, address));
    EXPECT_EQ(-1, assocTreeAddFromString(t.get(), "t", ASSOC_TABLE, address));
    EXPECT_EQ(-1, assocTreeAddFromString(t.get(), "x", static_cast<AssocTreeType>(11), "1"));
    EXPECT_EQ(0, assocTreeCount(t.get()));
}

TEST(AssocTreeRead, TypedReadersCheckTheType) {
    Tree t = newTree();
    int32_t zero = 0, five = 5;
    ASSERT_EQ(0, addLong(t.get(), "l", 1));
    ASSERT_EQ(0, assocTreeAdd(t.get(), "b0", ASSOC_BOOL, &zero));
    ASSERT_EQ(0, assocTreeAdd(t.get(), "b5", ASSOC_BOOL, &five));
    ASSERT_EQ(0, assocTreeAdd(t.get(), "s", ASSOC_STRING, "text"));
    const AssocTreeElement *l = assocTreeFind(t.get(), "l");
    const AssocTreeElement *s = assocTreeFind(t.get(), "s");
    // No reader converts between widths: the long holds 1, which would fit an int, and still gives
    // -1. As -1 is also a possible value, callers who need certainty must check the type first.
    EXPECT_EQ(-1, assocTreeGetInteger(l));
    EXPECT_EQ(1, assocTreeGetLong(l));
    EXPECT_EQ(0, assocTreeGetBool(assocTreeFind(t.get(), "b0")));
    EXPECT_EQ(1, assocTreeGetBool(assocTreeFind(t.get(), "b5")));
    // A string read as a bool gives 1, unlike the readers below, which answer a wrong type with
    // NaN, null, 0 or -1.
    EXPECT_EQ(1, assocTreeGetBool(s));
    // NaN compares unequal to itself, so an equality check could not detect it.
    EXPECT_TRUE(std::isnan(assocTreeGetReal(l)));
    EXPECT_EQ(nullptr, assocTreeGetString(l));
    EXPECT_EQ(4u, assocTreeGetStringLen(s));
    EXPECT_EQ(0, assocTreeGetTime(s));
    EXPECT_EQ(nullptr, assocTreeGetBinary(s));
    EXPECT_EQ(nullptr, assocTreeGetObject(s));
    EXPECT_EQ(-1, assocTreeCount(s));
    EXPECT_EQ(nullptr, assocTreeGetTable(const_cast<AssocTreeElement *>(s)));
    EXPECT_STREQ("ILLEGAL", assocTreeTypeToString(11));
    EXPECT_STREQ("DURATION", assocTreeTypeToString(ASSOC_DURATION));
}

TEST(AssocTreeMerge, CopiesAndStopsAtConflicts) {
    Tree dst = newTree();
    Tree src = newTree();
    // 2^40 does not fit in 32 bits, so a merge that narrowed the number on the way would be
    // noticed.
    ASSERT_EQ(0, addLong(src.get(), "n", int64_t{1} << 40));
    ASSERT_EQ(0, assocTreeSet(src.get(), "sub:s", ASSOC_STRING, "copied"));
    ASSERT_EQ(0, assocTreeSet(dst.get(), "sub:keep", ASSOC_STRING, "kept"));
    // Both sides have a table "sub", which is merged child by child: "keep" stays and "s" joins
    // it.
    ASSERT_EQ(0, assocTreeMerge(dst.get(), src.get()));
    EXPECT_EQ(ASSOC_LONG, assocTreeTypeOf(assocTreeFind(dst.get(), "n")));
    EXPECT_EQ(int64_t{1} << 40, assocTreeGetLong(assocTreeFind(dst.get(), "n")));
    EXPECT_STREQ("kept", assocTreeGetString(assocTreeGet(dst.get(), "sub:keep")));
    EXPECT_STREQ("copied", assocTreeGetString(assocTreeGet(dst.get(), "sub:s")));
    // The copy is the destination's own.
    assocTreeRemove(assocTreeFind(src.get(), "sub"), "s");
    EXPECT_STREQ("copied", assocTreeGetString(assocTreeGet(dst.get(), "sub:s")));

    Tree conflict = newTree();
    ASSERT_EQ(0, addInt(conflict.get(), "sub", 1));
    // The source's "sub" is an empty table by now, but a table still cannot merge into an integer
    // of that name; this conflict has its own code, -4.
    EXPECT_EQ(-4, assocTreeMerge(conflict.get(), src.get()));
    EXPECT_EQ(-1, assocTreeMerge(nullptr, src.get()));
    EXPECT_EQ(0, assocTreeRemoveAll(dst.get()));
    EXPECT_EQ(0, assocTreeCount(dst.get()));
}

TEST(AssocTreeXml, DumpEscapesTextsAndNames) {
    Tree t = newTree();
    ASSERT_EQ(0, assocTreeAdd(t.get(), "a", ASSOC_STRING, "x<y"));
    ASSERT_EQ(0, addInt(t.get(), "n", 5));
    EXPECT_EQ("<TABLE name=\"SDP\">\n"
              "    <STRING name=\"a\">x&lt;y</STRING>\n"
              "    <INT name=\"n\">5</INT>\n"
              "</TABLE>\n",
              dumpXml(t.get(), "SDP"));

    Tree q = newTree();
    ASSERT_EQ(0, assocTreeAdd(q.get(), "q", ASSOC_STRING, "\""));
    // Written raw, this name would close the attribute and the tag and start an INT element of its
    // own.
    ASSERT_EQ(0, assocTreeAdd(q.get(), "x\"><INT name=\"y", ASSOC_STRING, "&'\r\n>"));
    // The line end is written as character references because an XML reader turns a raw "\r\n"
    // into "\n", and the value would change on the way back.
    EXPECT_EQ("<TABLE name=\"r\">\n"
              "    <STRING name=\"q\">&quot;</STRING>\n"
              "    <STRING name=\"x&quot;&gt;&lt;INT name=&quot;y\">&amp;&apos;&#13;&#10;&gt;</STRING>\n"
              "</TABLE>\n",
              dumpXml(q.get(), "r"));
    // A hostile name stays a name when read back.
    char name[16];
    Tree back(assocTreeFromXml(dumpXml(q.get(), "r").c_str(), name, sizeof(name), ':', 0));
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(sameTree(q.get(), back.get()));
}

TEST(AssocTreeXml, DebugListing) {
    Tree t = newTree();
    ASSERT_EQ(0, assocTreeSet(t.get(), "sub:s", ASSOC_STRING, "a<b"));
    std::string out;
    assocTreeDumpDbg(t.get(), collect, &out, "root");
    // The listing is for reading, with name=value lines and a closing line per table, but texts
    // are escaped here too.
    EXPECT_EQ("TABLE root:\n    TABLE sub:\n        STRING s=a&lt;b\n    END OF TABLE\nEND OF TABLE\n", out);
}

// A tree with every type a text can carry.
Tree richTree() {
    Tree t = newTree();
    int32_t i = -12, b = 1;
    // -2^50 needs more than 32 bits yet is exact in a double, so it survives a reader that holds
    // numbers as doubles.
    int64_t l = -(int64_t{1} << 50), tm = 1582977600, d = 5400;
    double f = 2.5;
    // The leading zero byte shows that the length, not a terminator, bounds binary data.
    uint8_t bytes[] = {0x00, 0x7F, 0xFF};
    AssocTreeBinary bin = {3, bytes};
    assocTreeAdd(t.get(), "i", ASSOC_INT, &i);
    assocTreeAdd(t.get(), "l", ASSOC_LONG, &l);
    assocTreeAdd(t.get(), "s", ASSOC_STRING, "text with <&> and \"quotes\"");
    assocTreeAdd(t.get(), "f", ASSOC_FLOAT, &f);
    // Sets by path create the missing tables "sub" and "sub:deeper" on the way, which gives the
    // round trips three levels.
    assocTreeSet(t.get(), "sub:t", ASSOC_TIME, &tm);
    assocTreeSet(t.get(), "sub:d", ASSOC_DURATION, &d);
    assocTreeSet(t.get(), "sub:deeper:bin", ASSOC_BINARY, &bin);
    assocTreeAdd(t.get(), "b", ASSOC_BOOL, &b);
    assocTreeAdd(t.get(), "nothing", ASSOC_NULL, nullptr);
    // An empty table has no children to carry it through a dump, so it checks that the table
    // itself is written and read.
    assocTreeSet(t.get(), "empty", ASSOC_TABLE, assocTreeCreate_fast(':', 0));
    return t;
}

TEST(AssocTreeXml, ReadsBackItsOwnDump) {
    Tree t = richTree();
    char name[8];
    // The buffer of 8 holds seven characters and the terminator, hence "RichTre". The root element
    // keeps the full name, which is checked apart because sameTree ignores root names.
    Tree back(assocTreeFromXml(dumpXml(t.get(), "RichTree").c_str(), name, sizeof(name), ':', 0));
    ASSERT_NE(nullptr, back);
    EXPECT_STREQ("RichTre", name);  // cut to the buffer
    EXPECT_STREQ("RichTree", assocTreeNameOf(back.get()));
    EXPECT_TRUE(sameTree(t.get(), back.get()));
}

TEST(AssocTreeXml, ReaderCases) {
    struct Case {
        const char *name;
        const char *xml;
        bool ok;
    };
    // The root has to be a TABLE, each element needs a name, and closing tags must match their
    // type. Letter case, single quotes and blanks inside tags do not matter. A self-closing
    // element is refused, even for NULL.
    const Case cases[] = {
        {"unknown tag", "<TABLE name=\"r\"><WORD name=\"a\">1</WORD></TABLE>", false},
        {"missing name", "<TABLE name=\"r\"><INT>1</INT></TABLE>", false},
        {"closing tag of another type", "<TABLE name=\"r\"><INT name=\"a\">1</LONG></TABLE>", false},
        {"values only", "<INT name=\"a\">1</INT>", false},
        {"unclosed table", "<TABLE name=\"r\"><INT name=\"a\">1</INT>", false},
        {"lower case and blanks", "< table name = 'r' >\n\t<int name=\"a\">1</ INT >\n</table >", true},
        {"self-closing", "<TABLE name=\"r\"><NULL name=\"a\"/></TABLE>", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tree t(assocTreeFromXml(c.xml, nullptr, 0, ':', 0));
        EXPECT_EQ(c.ok, t != nullptr);
    }
    // Entity names ignore case, so "a&LT;" is the name "a<". An unknown entity becomes one '?' and
    // does not fail the document; the OBJECT element is left out while its sibling loads.
    Tree t(assocTreeFromXml("<TABLE name=\"r\"><STRING name=\"a&LT;\">x&bogus;y&amp;</STRING>"
                            "<OBJECT name=\"p\">0x1234</OBJECT></TABLE>",
                            nullptr, 0, ':', 0));
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("x?y&", assocTreeGetString(assocTreeFind(t.get(), "a<")));
    EXPECT_EQ(nullptr, assocTreeFind(t.get(), "p"));  // a pointer text makes no pointer
}

TEST(AssocTreeXml, DeepNestingIsRefused) {
    std::string xml;
    // The document is well formed, so depth is the only ground for refusal. A reader that goes one
    // call deeper per level could otherwise run out of stack.
    for (int i = 0; i < 5000; i++) xml += "<TABLE name=\"t\">";
    for (int i = 0; i < 5000; i++) xml += "</TABLE>";
    EXPECT_EQ(nullptr, assocTreeFromXml(xml.c_str(), nullptr, 0, ':', 0));
}

TEST(AssocTreeJson, DumpAndReadBack) {
    Tree t = newTree();
    ASSERT_EQ(0, assocTreeAdd(t.get(), "a", ASSOC_STRING, "x<y"));
    ASSERT_EQ(0, addInt(t.get(), "n", 5));
    std::string json = dumpJson(t.get(), "SDP");
    // The dump puts the type before the name in the key, "I/n", which lets the reader restore an
    // integer instead of a plain number.
    EXPECT_NE(std::string::npos, json.find("\"I/n\":\t5"));
    char name[16];
    Tree back(assocTreeFromJson(json.c_str(), name, sizeof(name), ':', 0));
    ASSERT_NE(nullptr, back);
    EXPECT_STREQ("SDP", name);
    EXPECT_TRUE(sameTree(t.get(), back.get()));

    Tree rich = richTree();
    Tree richBack(assocTreeFromJson(dumpJson(rich.get(), "r").c_str(), nullptr, 0, ':', 0));
    ASSERT_NE(nullptr, richBack);
    EXPECT_TRUE(sameTree(rich.get(), richBack.get()));
}

TEST(AssocTreeJson, ReaderCases) {
    // Keys without a prefix take their type from the JSON value, and prefixed ones from the
    // letters before the slash. An array becomes a table with children "0" and "1", and its
    // unprefixed 7 is read as a real. "i/n" cuts 3.9 to 3, and the second "dup" replaces the
    // first.
    Tree t(assocTreeFromJson(
        "{\"root\": {\"p\": true, \"q\": false, \"T/t\": \"2020-02-29_12:00:00\", \"b/b\": \"0aff\","
        " \"x\": 1.25, \"z\": null, \"X/skip\": 1, \"P/ptr\": \"0x1234\", \"list\": [7, \"s\"],"
        " \"i/n\": 3.9, \"dup\": 1, \"dup\": \"later\"}}",
        nullptr, 0, ':', 0));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(ASSOC_BOOL, assocTreeTypeOf(assocTreeFind(t.get(), "p")));
    EXPECT_EQ(1, assocTreeGetBool(assocTreeFind(t.get(), "p")));
    EXPECT_EQ(0, assocTreeGetBool(assocTreeFind(t.get(), "q")));
    EXPECT_EQ(1582977600, assocTreeGetTime(assocTreeFind(t.get(), "t")));
    EXPECT_EQ("0aff", text(assocTreeFind(t.get(), "b")));
    EXPECT_EQ(1.25, assocTreeGetReal(assocTreeFind(t.get(), "x")));
    EXPECT_EQ(ASSOC_NULL, assocTreeTypeOf(assocTreeFind(t.get(), "z")));
    EXPECT_EQ(nullptr, assocTreeFind(t.get(), "skip"));
    EXPECT_EQ(nullptr, assocTreeFind(t.get(), "ptr"));
    EXPECT_EQ(7.0, assocTreeGetReal(assocTreeGet(t.get(), "list:0")));
    EXPECT_STREQ("s", assocTreeGetString(assocTreeGet(t.get(), "list:1")));
    EXPECT_EQ(3, assocTreeGetInteger(assocTreeFind(t.get(), "n")));
    EXPECT_STREQ("later", assocTreeGetString(assocTreeFind(t.get(), "dup")));

    // The outer object must have exactly one member, and that member must itself be an object,
    // since its key becomes the root's name.
    const char *refused[] = {"not json", "[1]", "{}", "{\"a\": 1}", "{\"a\": {}, \"b\": {}}"};
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(nullptr, assocTreeFromJson(text, nullptr, 0, ':', 0));
    }
}

}  // namespace
}  // namespace tarvik
