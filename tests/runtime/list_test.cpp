/*
 * Exercises an intrusive doubly linked list, whose links sit inside the caller's own records,
 * through its insert, remove, swap, walk and sort calls. A helper follows the chain, checks the
 * head against what it meets and returns the values, which the tests compare with an expected
 * order. One test runs random operations against a deque of indices, and others cover callback
 * results, lock counts and sort stability. A head goes through listInitHead before it is used, and
 * the nodes stay owned by the test.
 */
#include "runtime/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

namespace tarvik {
namespace {

// The link has to stay the first member: walk() and SortShapes cast a ListElement pointer straight
// to a Node, which works only while both share one address.
struct Node {
    ListElement link;
    int value;
    int seq;  // insertion order, to check that the sort is stable
};

// Checks the head's invariants and returns the values in list order.
std::vector<int> walk(const ListHead &h) {
    std::vector<int> out;
    // Both ends are null or neither is; a head with just one end set is broken.
    EXPECT_EQ(h.first == nullptr, h.last == nullptr);
    if (h.first != nullptr) {
        EXPECT_EQ(h.first->prev, nullptr);
        EXPECT_EQ(h.last->next, nullptr);
    }
    // The trailing pointer holds the element really passed before e, so each back link is checked
    // against the forward chain. After the loop it is the last element reached, or null for an
    // empty list, and has to equal h.last.
    const ListElement *prev = nullptr;
    for (const ListElement *e = h.first; e != nullptr; e = e->next) {
        EXPECT_EQ(e->prev, prev);
        out.push_back(reinterpret_cast<const Node *>(e)->value);
        prev = e;
    }
    EXPECT_EQ(prev, h.last);
    EXPECT_EQ(static_cast<size_t>(h.count), out.size());
    return out;
}

TEST(List, NullArgumentsAndEmptyList) {
    ListHead h;
    // The three nulls are the user pointer and the lock and unlock callbacks, so this list runs
    // without locking.
    listInitHead(&h, nullptr, nullptr, nullptr);
    Node n{};
    EXPECT_EQ(listInsertAtHead(nullptr, &n), -1);
    EXPECT_EQ(listInsertAtTail(&h, nullptr), -1);
    EXPECT_EQ(h.count, 0);
    EXPECT_EQ(listRemoveFirst(&h), nullptr);
    EXPECT_EQ(listRemoveElement(&h, nullptr), nullptr);
    EXPECT_EQ(listGetFirst(nullptr), nullptr);
    EXPECT_EQ(listGetNext(nullptr), nullptr);

    ASSERT_EQ(listInsertAtTail(&h, &n), 0);
    // The list holds n by now, so these refusals are tested on a list that isn't empty, and the
    // count has to stay at 1.
    EXPECT_EQ(listInsertAfterPos(&h, nullptr, &n), -1);
    EXPECT_EQ(listInsertAtHead(&h, nullptr), -1);
    EXPECT_EQ(h.count, 1);
    // A record with no links that is neither first nor last is not in the list.
    Node stranger{};
    Node second{};
    listInsertAtTail(&h, &second);
    EXPECT_EQ(listRemoveElement(&h, &stranger), nullptr);
    EXPECT_EQ(h.count, 2);
    EXPECT_EQ(listRemoveElement(&h, &n), &n);
    EXPECT_EQ(listRemoveElement(&h, &second), &second);
    // A removed record gets both links back to null, the state a fresh Node{} starts in.
    EXPECT_EQ(second.link.next, nullptr);
    EXPECT_EQ(second.link.prev, nullptr);
    // The result is dropped on purpose: walk() itself checks that the emptied head has null ends
    // and a count of 0.
    walk(h);
}

// Random operations against a std::deque model; invariants after every step.
TEST(List, ModelBased) {
    // The fixed seed repeats the same operations on each run, so the step number in a failure
    // message leads back to the same state.
    std::mt19937 rng(1234);
    // A node's value is its index in the pool, so walk() returns numbers that compare directly
    // with the model. The list keeps pointers into this vector, so it must not be resized.
    std::vector<Node> pool(64);
    for (size_t i = 0; i < pool.size(); i++) pool[i].value = static_cast<int>(i);
    // Has to change together with the model in each case below, because pickOut() relies on it to
    // avoid offering a node that is already linked.
    std::vector<bool> inList(pool.size(), false);
    std::deque<int> model;
    ListHead h;
    listInitHead(&h, nullptr, nullptr, nullptr);

    // Gives the index of a random listed node, or -1 when there is none, which also avoids a
    // modulo by zero.
    auto pickIn = [&]() -> int {
        if (model.empty()) return -1;
        return model[rng() % model.size()];
    };
    // Gives the index of a random unlisted node, or -1 once all 64 are in the list; the insert
    // cases then do nothing.
    auto pickOut = [&]() -> int {
        std::vector<int> out;
        for (size_t i = 0; i < pool.size(); i++)
            if (!inList[i]) out.push_back(static_cast<int>(i));
        return out.empty() ? -1 : out[rng() % out.size()];
    };
    for (int step = 0; step < 20000; step++) {
        int op = static_cast<int>(rng() % 8);
        int in = pickIn(), out = pickOut();
        switch (op) {
        case 0:
            if (out < 0) break;
            ASSERT_EQ(listInsertAtHead(&h, &pool[out]), 0);
            model.push_front(out);
            inList[out] = true;
            break;
        case 1:
            if (out < 0) break;
            ASSERT_EQ(listInsertAtTail(&h, &pool[out]), 0);
            model.push_back(out);
            inList[out] = true;
            break;
        case 2:
        case 3: {
            if (out < 0 || in < 0) break;
            auto it = std::find(model.begin(), model.end(), in);
            // deque::insert places its value before the iterator, hence it + 1 for "after". With
            // model {4, 9}, in 4 and out 7, op 2 gives {4, 7, 9} and op 3 gives {7, 4, 9}.
            if (op == 2) {
                ASSERT_EQ(listInsertAfterPos(&h, &pool[in], &pool[out]), 0);
                model.insert(it + 1, out);
            } else {
                ASSERT_EQ(listInsertBeforePos(&h, &pool[in], &pool[out]), 0);
                model.insert(it, out);
            }
            inList[out] = true;
            break;
        }
        case 4:
            if (in < 0) break;
            ASSERT_EQ(listRemoveElement(&h, &pool[in]), &pool[in]);
            model.erase(std::find(model.begin(), model.end(), in));
            inList[in] = false;
            break;
        case 5: {
            void *e = listRemoveFirst(&h);
            if (model.empty()) {
                ASSERT_EQ(e, nullptr);
            } else {
                // The front index is needed for the expected address and for inList, so it is read
                // before pop_front() drops it.
                ASSERT_EQ(e, &pool[model.front()]);
                inList[model.front()] = false;
                model.pop_front();
            }
            break;
        }
        case 6: {
            void *e = listRemoveLast(&h);
            if (model.empty()) {
                ASSERT_EQ(e, nullptr);
            } else {
                ASSERT_EQ(e, &pool[model.back()]);
                inList[model.back()] = false;
                model.pop_back();
            }
            break;
        }
        case 7: {
            // The second pick may equal the first, so swapping an element with itself is covered
            // too. Both are -1 exactly when the model is empty, so testing one is enough.
            int other = pickIn();
            if (in < 0) break;
            listSwapElements(&h, &pool[in], &pool[other]);
            auto a = std::find(model.begin(), model.end(), in);
            auto b = std::find(model.begin(), model.end(), other);
            std::iter_swap(a, b);
            break;
        }
        }
        // A break above leaves only the switch, so steps that changed nothing are checked as well.
        std::vector<int> got = walk(h);
        ASSERT_EQ(got, std::vector<int>(model.begin(), model.end())) << "step " << step << " op " << op;
    }
}

// The two nodes are neighbours and also both ends, so one swap has to rewrite first, last and the
// links between them.
TEST(List, SwapEndsOfTwoElementList) {
    Node a{{}, 1, 0}, b{{}, 2, 0};
    ListHead h;
    listInitHead(&h, nullptr, nullptr, nullptr);
    listInsertAtTail(&h, &a);
    listInsertAtTail(&h, &b);
    listSwapElements(&h, &a, &b);
    EXPECT_EQ(walk(h), (std::vector<int>{2, 1}));
    listSwapElements(&h, &a, &a);
    EXPECT_EQ(walk(h), (std::vector<int>{2, 1}));
}

// Node values run from 0 to 3, so a field left at -1 matches no element and switches its behaviour
// off. The case table fills the members by position, so their order matters.
struct WalkCtx {
    std::vector<int> visited;
    int removeValue = -1;    // remove (and "free") this element when met
    int restartAt = -1;      // return 2 the first time this element is met
    int stopAt = -1;         // return 1 at this element
    bool restarted = false;
};

// The result steers the walk: 0 goes on, 1 stops and makes the walk return this element, 2 starts
// again at the current first element.
int walkCb(ListHead *h, void *e, void *arg) {
    auto *ctx = static_cast<WalkCtx *>(arg);
    auto *n = static_cast<Node *>(e);
    ctx->visited.push_back(n->value);
    if (n->value == ctx->removeValue) {
        listRemoveElement(h, n);
        // A walk that read the next link after the callback would follow this bad address, so the
        // successor has to be fetched beforehand.
        n->link.next = n->link.prev = reinterpret_cast<ListElement *>(0x1);  // poisoned as if freed
    }
    if (n->value == ctx->restartAt && !ctx->restarted) {
        ctx->restarted = true;
        // Dropping the head makes the restart visible: 0, 1, 2 are visited, 0 is removed, and the
        // walk goes on with 1, 2, 3.
        listRemoveFirst(h);
        return 2;
    }
    return n->value == ctx->stopAt ? 1 : 0;
}

TEST(List, WalkResults) {
    struct Case {
        const char *name;
        WalkCtx ctx;
        std::vector<int> visited;
        int result;  // value of the element returned, -1 for NULL
        std::vector<int> after;
    };
    Case cases[] = {
        {"plain walk", {}, {0, 1, 2, 3}, -1, {0, 1, 2, 3}},
        {"1 stops", {{}, -1, -1, 2}, {0, 1, 2}, 2, {0, 1, 2, 3}},
        {"remove current", {{}, 1, -1, -1}, {0, 1, 2, 3}, -1, {0, 2, 3}},
        {"remove last", {{}, 3, -1, -1}, {0, 1, 2, 3}, -1, {0, 1, 2}},
        {"2 restarts at new first", {{}, -1, 2, -1}, {0, 1, 2, 1, 2, 3}, -1, {1, 2, 3}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Node nodes[4];
        ListHead h;
        listInitHead(&h, nullptr, nullptr, nullptr);
        for (int i = 0; i < 4; i++) {
            nodes[i] = Node{{}, i, 0};
            listInsertAtTail(&h, &nodes[i]);
        }
        void *r = listForEachElementCall(&h, walkCb, &c.ctx);
        EXPECT_EQ(c.ctx.visited, c.visited);
        EXPECT_EQ(r == nullptr ? -1 : static_cast<Node *>(r)->value, c.result);
        EXPECT_EQ(walk(h), c.after);
    }
}

// The depth is the number of locks held at the moment. An operation that locked and then called
// another locking one would push maxDepth to 2.
struct LockCount {
    int locks = 0, unlocks = 0, depth = 0, maxDepth = 0;
};

TEST(List, LockedOperationsTakeTheLockOnce) {
    LockCount lc;
    ListHead h;
    // The lambdas capture nothing so that they can serve as plain function pointers; the counters
    // reach them through the user pointer.
    listInitHead(
        &h, &lc,
        [](void *u) {
            auto *c = static_cast<LockCount *>(u);
            c->locks++;
            c->maxDepth = std::max(c->maxDepth, ++c->depth);
        },
        [](void *u) {
            auto *c = static_cast<LockCount *>(u);
            c->unlocks++;
            c->depth--;
        });
    Node a{}, b{};
    listInsertAtTail(&h, &a);
    listInsertAtHead(&h, &b);
    listSwapElements(&h, &a, &b);
    listRemoveFirst(&h);
    EXPECT_EQ(lc.locks, 4);
    EXPECT_EQ(lc.unlocks, 4);
    EXPECT_EQ(lc.maxDepth, 1);
    // The walk releases the lock around each callback.
    listForEachElementCall(
        &h,
        [](ListHead *head, void *, void *) {
            // One node is left here: the list went from b, a to a, b by the swap, and then a was
            // removed. Depth 0 means the callback may itself call functions that take the lock.
            EXPECT_EQ(static_cast<LockCount *>(head->user)->depth, 0);
            return 0;
        },
        nullptr);
    EXPECT_EQ(lc.depth, 0);
}

// The difference of two comparisons gives 1, 0 or -1 and can't overflow as a - b could: 3 and 5
// give 0 - 1 = -1.
int compareNodes(void *x, void *y) {
    int a = static_cast<Node *>(x)->value, b = static_cast<Node *>(y)->value;
    return (a > b) - (a < b);
}

TEST(List, SortShapes) {
    constexpr int kN = 100000;
    struct Shape {
        const char *name;
        int (*value)(int i, std::mt19937 &rng);
    };
    // The random shape spreads 100000 nodes over 1000 values, so ties are plentiful for the
    // stability check, and in the equal shape each pair is a tie.
    const Shape shapes[] = {
        {"random", [](int, std::mt19937 &rng) { return static_cast<int>(rng() % 1000); }},
        {"sorted", [](int i, std::mt19937 &) { return i; }},
        {"reverse", [](int i, std::mt19937 &) { return kN - i; }},
        {"equal", [](int, std::mt19937 &) { return 7; }},
    };
    for (const Shape &s : shapes) {
        SCOPED_TRACE(s.name);
        std::mt19937 rng(99);
        std::vector<Node> nodes(kN);
        ListHead h;
        listInitHead(&h, nullptr, nullptr, nullptr);
        for (int i = 0; i < kN; i++) {
            nodes[i] = Node{{}, s.value(i, rng), i};
            listInsertAtTail(&h, &nodes[i]);
        }
        listSort(&h, compareNodes);
        std::vector<int> got = walk(h);
        ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
        // Stable: equal values keep their insertion order.
        const Node *prev = nullptr;
        for (auto *e = h.first; e != nullptr; e = e->next) {
            auto *n = reinterpret_cast<const Node *>(e);
            if (prev != nullptr && prev->value == n->value) {
                // Equal values are adjacent after sorting, so comparing neighbours is enough to
                // prove the whole run is in insertion order.
                ASSERT_LT(prev->seq, n->seq);
            }
            prev = n;
        }
    }
}

TEST(List, SortSmall) {
    // Each input is taken by value because the elements of an initializer list are const, and the
    // copy is sorted below to become the expected result.
    for (std::vector<int> in : {std::vector<int>{}, {5}, {3, 1, 2}, {2, 1}}) {
        std::vector<Node> nodes(in.size());
        ListHead h;
        listInitHead(&h, nullptr, nullptr, nullptr);
        for (size_t i = 0; i < in.size(); i++) {
            nodes[i] = Node{{}, in[i], 0};
            listInsertAtTail(&h, &nodes[i]);
        }
        listSort(&h, compareNodes);
        std::sort(in.begin(), in.end());
        EXPECT_EQ(walk(h), in);
    }
}

}  // namespace
}  // namespace tarvik
