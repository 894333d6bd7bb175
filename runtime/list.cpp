/*
 * Keeps doubly linked lists whose links live inside the caller's own records, so inserting,
 * removing, swapping and sorting only rewrite pointers. The list functions taking void pointers
 * check their arguments, hold the head's optional lock through HeadLock and hand the work to the
 * underscore primitives, which take no lock and expect the caller to hold it. Every change must
 * leave first, last, count and both link directions in agreement, because an empty list is
 * recognised by its NULL ends. The walk is the exception in locking: it releases the lock around
 * each callback.
 */
#include "runtime/list.h"

#include <cstddef>

namespace tarvik {
namespace {

// The cast needs no offset because a record begins with its ListElement, so the address of the
// links is also the address of the record.
inline ListElement *el(void *p) { return static_cast<ListElement *>(p); }

// Holds the head's lock (when it has one) for one operation.
class HeadLock {
public:
    // Locking in the constructor and unlocking in the destructor covers each return path of the
    // callers. Copying is deleted because a second copy would unlock the same head twice.
    explicit HeadLock(ListHead *h) : h_(h) { listLock(h_); }
    ~HeadLock() { listUnlock(h_); }
    HeadLock(const HeadLock &) = delete;
    HeadLock &operator=(const HeadLock &) = delete;

private:
    ListHead *h_;
};

// Merges two sorted, NULL-terminated chains (next links only); ties go to `a`, which keeps
// the sort stable.
ListElement *mergeChains(ListElement *a, ListElement *b, ListCompareFn compare) {
    // A dummy node on the stack gives tail something to write to, so the first merged element
    // needs no special case. Only start.next leaves the function.
    ListElement start{};
    ListElement *tail = &start;
    while (a != nullptr && b != nullptr) {
        // The test is strict: b goes first only when it compares lower, so an equal pair takes a,
        // the earlier run.
        if (compare(b, a) < 0) {
            tail->next = b;
            b = b->next;
        } else {
            tail->next = a;
            a = a->next;
        }
        tail = tail->next;
    }
    // At most one chain is left, already sorted and terminated, so it is attached whole. This also
    // covers a NULL b, when a run had no partner.
    tail->next = (a != nullptr) ? a : b;
    return start.next;
}

}  // namespace

void listInitHead(ListHead *head, void *user, ListLockFn lock, ListLockFn unlock) {
    if (head == nullptr) return;
    *head = ListHead{};
    head->user = user;
    head->lock = lock;
    head->unlock = unlock;
}

void listLock(ListHead *head) {
    if (head != nullptr && head->lock != nullptr) head->lock(head->user);
}

void listUnlock(ListHead *head) {
    if (head != nullptr && head->unlock != nullptr) head->unlock(head->user);
}

// Works only on an empty list. With an element present it returns -1 and changes nothing, since
// setting both ends would drop the existing chain.
int _listInsertFirstElement(ListHead *head, ListElement *e) {
    if (head == nullptr || e == nullptr || head->first != nullptr || head->last != nullptr) return -1;
    head->first = head->last = e;
    head->count = 1;
    e->next = e->prev = nullptr;
    return 0;
}

int _listInsertAfterPos(ListHead *head, ListElement *pos, ListElement *e) {
    if (head == nullptr || pos == nullptr || e == nullptr) return -1;
    // The new element copies its neighbours from pos before pos->next is overwritten; in the other
    // order the rest of the chain would be lost.
    e->prev = pos;
    e->next = pos->next;
    if (pos->next != nullptr)
        pos->next->prev = e;
    else
        head->last = e;
    pos->next = e;
    head->count++;
    return 0;
}

int _listInsertBeforePos(ListHead *head, ListElement *pos, ListElement *e) {
    if (head == nullptr || pos == nullptr || e == nullptr) return -1;
    e->next = pos;
    e->prev = pos->prev;
    // A pos without a predecessor was the first element, so the head's first pointer moves to e
    // instead of a neighbour's link.
    if (pos->prev != nullptr)
        pos->prev->next = e;
    else
        head->first = e;
    pos->prev = e;
    head->count++;
    return 0;
}

ListElement *_listRemoveElement(ListHead *head, ListElement *e) {
    if (head == nullptr || e == nullptr || head->first == nullptr || head->last == nullptr) return nullptr;
    // The first element is tested before the last because a sole element is both. In that case
    // e->next is NULL, and this branch clears first and last together.
    if (e == head->first) {
        head->first = e->next;
        if (e->next != nullptr)
            e->next->prev = nullptr;
        else
            head->last = nullptr;
    } else if (e == head->last) {
        head->last = e->prev;
        e->prev->next = nullptr;
    } else {
        // Neither end: both links must be set, or the record is not in this list.
        if (e->next == nullptr || e->prev == nullptr) return nullptr;
        e->prev->next = e->next;
        e->next->prev = e->prev;
    }
    // Cleared after the neighbours have been joined, so the removed record keeps no pointer into
    // the list and can be inserted again.
    e->next = e->prev = nullptr;
    head->count--;
    return e;
}

// Exchanges the positions of two records by relinking them, so pointers to the records stay valid
// and count is unchanged. Both must belong to this list.
void _listSwapElements(ListHead *head, ListElement *a, ListElement *b) {
    if (head == nullptr || a == nullptr || b == nullptr || a == b) return;
    if (b->next == a) {  // make a the earlier one of neighbours
        ListElement *t = a;
        a = b;
        b = t;
    }
    // All four outer links are saved first, because the assignments below overwrite the fields
    // they come from.
    ListElement *aPrev = a->prev, *aNext = a->next;
    ListElement *bPrev = b->prev, *bNext = b->next;
    if (aNext == b) {
        // Neighbours: a b  ->  b a
        b->prev = aPrev;
        b->next = a;
        a->prev = b;
        a->next = bNext;
    } else {
        // With at least one element between them, each record takes over the other's saved
        // neighbours. The two inner neighbours are fixed here, the remaining sides below.
        a->prev = bPrev;
        a->next = bNext;
        b->prev = aPrev;
        b->next = aNext;
        if (aNext != nullptr) aNext->prev = b;
        if (bPrev != nullptr) bPrev->next = a;
    }
    if (b->prev != nullptr)
        b->prev->next = b;
    else
        head->first = b;
    if (a->next != nullptr)
        a->next->prev = a;
    else
        head->last = a;
    // Handles b having stood before a without touching it. In the list b x a, a now has no
    // predecessor and becomes first, while b has no successor and becomes last.
    if (a->prev == nullptr) head->first = a;
    if (b->next == nullptr) head->last = b;
}

int listInsertAtHead(ListHead *head, void *element) {
    if (head == nullptr || element == nullptr) return -1;
    HeadLock lock(head);
    // An empty list has no position to insert before, so the first element takes its own path. The
    // test runs under the lock, so the answer still holds when the insert happens.
    if (head->first == nullptr) return _listInsertFirstElement(head, el(element));
    return _listInsertBeforePos(head, head->first, el(element));
}

int listInsertAtTail(ListHead *head, void *element) {
    if (head == nullptr || element == nullptr) return -1;
    HeadLock lock(head);
    if (head->last == nullptr) return _listInsertFirstElement(head, el(element));
    return _listInsertAfterPos(head, head->last, el(element));
}

int listInsertAfterPos(ListHead *head, void *pos, void *element) {
    if (head == nullptr || pos == nullptr || element == nullptr) return -1;
    HeadLock lock(head);
    return _listInsertAfterPos(head, el(pos), el(element));
}

int listInsertBeforePos(ListHead *head, void *pos, void *element) {
    if (head == nullptr || pos == nullptr || element == nullptr) return -1;
    HeadLock lock(head);
    return _listInsertBeforePos(head, el(pos), el(element));
}

void *listRemoveElement(ListHead *head, void *element) {
    if (head == nullptr) return nullptr;
    HeadLock lock(head);
    return _listRemoveElement(head, el(element));
}

void *listRemoveFirst(ListHead *head) {
    if (head == nullptr) return nullptr;
    HeadLock lock(head);
    // On an empty list first is NULL, which the primitive answers with NULL, so no separate test
    // is needed.
    return _listRemoveElement(head, head->first);
}

void *listRemoveLast(ListHead *head) {
    if (head == nullptr) return nullptr;
    HeadLock lock(head);
    return _listRemoveElement(head, head->last);
}

void *listGetFirst(ListHead *head) {
    if (head == nullptr) return nullptr;
    HeadLock lock(head);
    // The lock covers only reading the pointer. If other threads remove elements, the caller needs
    // its own guarantee that the record stays alive.
    return head->first;
}

void *listGetLast(ListHead *head) {
    if (head == nullptr) return nullptr;
    HeadLock lock(head);
    return head->last;
}

void *listGetNext(void *element) { return element == nullptr ? nullptr : el(element)->next; }

void *listGetPrev(void *element) { return element == nullptr ? nullptr : el(element)->prev; }

// Since the lock is open during fn, the saved successor must stay in the list until fn returns,
// unless fn returns 1 or 2, in which case it is not used.
void *listForEachElementCall(ListHead *head, ListWalkFn fn, void *arg) {
    if (head == nullptr || fn == nullptr) return nullptr;
restart:
    listLock(head);
    for (ListElement *e = head->first; e != nullptr;) {
        // Saved before the call, so the callback may unlink and free `e`.
        ListElement *next = e->next;
        listUnlock(head);
        int r = fn(head, e, arg);
        // Both early exits happen with the lock already released; the restart label takes it
        // again.
        if (r == 1) return e;
        if (r == 2) goto restart;
        listLock(head);
        e = next;
    }
    listUnlock(head);
    return nullptr;
}

void listSwapElements(ListHead *head, void *a, void *b) {
    if (head == nullptr) return;
    HeadLock lock(head);
    _listSwapElements(head, el(a), el(b));
}

// The lock is held for the whole sort, so compare must not call an operation that takes the same
// lock unless that lock can be taken recursively.
void listSort(ListHead *head, ListCompareFn compare) {
    if (head == nullptr || compare == nullptr) return;
    HeadLock lock(head);
    if (head->first == nullptr || head->first == head->last) return;
    // Bottom-up merge sort over the next links: O(n log n) on any input, no recursion, and
    // stable, so records that compare equal keep the order they were queued in.
    ListElement *chain = head->first;
    head->last->next = nullptr;
    // Each pass merges neighbouring runs of width elements and doubles the width. For 3 1 2, width
    // 1 gives 1 3 and 2 in two merges, then width 2 gives 1 2 3 in one.
    for (size_t width = 1;; width *= 2) {
        ListElement *result = nullptr, **tail = &result;
        size_t merges = 0;
        while (chain != nullptr) {
            // Cuts up to width elements off as run a, then up to width more as run b, and leaves
            // chain at the remainder. Both runs must end in NULL because mergeChains stops there.
            ListElement *a = chain, *p = chain;
            for (size_t i = 1; i < width && p->next != nullptr; i++) p = p->next;
            ListElement *b = p->next;
            p->next = nullptr;
            p = b;
            for (size_t i = 1; p != nullptr && i < width; i++) p = p->next;
            if (p != nullptr) {
                chain = p->next;
                p->next = nullptr;
            } else {
                chain = nullptr;
            }
            *tail = mergeChains(a, b, compare);
            while (*tail != nullptr) tail = &(*tail)->next;
            merges++;
        }
        chain = result;
        // A single merge means that the whole list was covered by one pair of runs, so it is
        // sorted.
        if (merges <= 1) break;
    }
    // Rebuild the prev links and the ends.
    ListElement *prev = nullptr;
    // The passes maintained only next, so prev still describes the old order until this walk. It
    // ends with prev on the final element, which becomes last.
    for (ListElement *e = chain; e != nullptr; e = e->next) {
        e->prev = prev;
        prev = e;
    }
    head->first = chain;
    head->last = prev;
}

}  // namespace tarvik
