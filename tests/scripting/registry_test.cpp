// Named counters and the id registry.

#include "scripting/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel {
namespace {

using Counters = testing::DorvelFixture;

TEST_F(Counters, StayBetweenZeroAndTheirMaximum) {
    enum Op { NEW2, NEW5, INC, DEC, DEL };
    struct Step {
        Op op;
        int expected;
    };
    // Increment and decrement answer -2 when the counter does not exist and -1 when it would leave
    // its range, while delete answers -1 for a missing counter. NEW5 meets a counter at 2 of 2: it
    // returns 0, yet the next increment is still refused.
    const Step steps[] = {
        {DEC, -2}, {INC, -2}, {DEL, -1},           // no counter yet
        {NEW2, 0}, {DEC, -1},                      // fresh counters start at 0
        {INC, 0},  {INC, 0},  {INC, -1},           // the maximum holds
        {NEW5, 0}, {INC, -1},                      // an existing counter keeps its maximum
        {DEC, 0},  {INC, 0},
        {DEL, 0},  {INC, -2}, {DEL, -1},
    };
    for (const Step &s : steps) {
        int rc = 0;
        switch (s.op) {
        case NEW2: rc = newCounter("lines", 2); break;
        case NEW5: rc = newCounter("lines", 5); break;
        case INC:  rc = incCounter("lines"); break;
        case DEC:  rc = decCounter("lines"); break;
        case DEL:  rc = delCounter("lines"); break;
        }
        // s is a reference into steps, so the pointer difference is the index of the failing step.
        EXPECT_EQ(rc, s.expected) << "step " << (&s - steps);
    }
}

TEST_F(Counters, MaximumIsUnsignedAndNamesAreCut) {
    ASSERT_EQ(newCounter("zero", 0), 0);
    EXPECT_EQ(incCounter("zero"), -1);
    // Read as a signed number this maximum would be -1, and the first increment would be refused.
    ASSERT_EQ(newCounter("all", static_cast<uint32_t>(-1)), 0);
    EXPECT_EQ(findCounter("all")->maximum, 4294967295u);
    EXPECT_EQ(incCounter("all"), 0);
    EXPECT_EQ(delCounter(""), -1);

    // A name beyond 64 characters is stored cut; lookups with the full name miss it.
    std::string longName(70, 'n');
    ASSERT_EQ(newCounter(longName.c_str(), 3), 0);
    EXPECT_EQ(incCounter(longName.c_str()), -2);
    EXPECT_EQ(incCounter(longName.substr(0, 64).c_str()), 0);
}

using Registry = testing::DorvelFixture;

TEST_F(Registry, DeletionRemovesEveryIdOfTheOwnerAndItsTimerMessages) {
    // Ids may repeat: x is registered twice and counted twice, and the deletion must remove both.
    const char *entries[][2] = {{"A:1", "A:1"}, {"A:1", "x"}, {"A:1", "x"}, {"B:1", "B:1"}};
    for (auto &e : entries) contextNameAdd(contextNameNew(e[0], e[1]));
    ASSERT_EQ(contextNameCount(), 4);
    ASSERT_NE(contextNameFind("x"), nullptr);

    // The long delay keeps the messages waiting as bus timers. Messages 1 and 2 go, as timer
    // messages to ids of A:1; 3 stays because its first argument is not timer, and 4 because its
    // id belongs to B:1.
    post("timer", "x", "1", 10000);
    post("timer", "A:1", "2", 10000);
    post("other", "x", "3", 10000);
    post("timer", "B:1", "4", 10000);
    deleteContextNames("A:1");

    EXPECT_EQ(contextNameCount(), 1);
    EXPECT_EQ(contextNameFind("x"), nullptr);
    EXPECT_STREQ(contextNameFirst()->owner, "B:1");
    std::string left;
    for (const BusTimer *t = busFirstTimer(); t != nullptr; t = t->next) left += t->data;
    EXPECT_EQ(left, "34");
}

TEST_F(Registry, KeepsRegistrationOrder) {
    for (const char *id : {"c", "a", "b"}) contextNameAdd(contextNameNew("O:1", id));
    std::string order;
    // hh is the uthash handle; its next pointer follows insertion order and is a void pointer,
    // hence the cast.
    for (LuaContextName *e = contextNameFirst(); e != nullptr;
         e = static_cast<LuaContextName *>(e->hh.next))
        order += e->id;
    EXPECT_EQ(order, "cab");
}

}  // namespace
}  // namespace dorvel
