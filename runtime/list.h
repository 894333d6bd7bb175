#pragma once
// Intrusive doubly linked lists. A record becomes a list element by beginning with a
// ListElement; the owner embeds a ListHead. The module never allocates or frees: it only
// re-links records that the caller owns.

#include <cstdint>

namespace tarvik {

struct ListElement {
    ListElement *next;
    ListElement *prev;
};

using ListLockFn = void (*)(void *user);

struct ListHead {
    ListElement *first;
    ListElement *last;
    int32_t count;  // owners read it directly
    void *user;     // handed to lock and unlock
    ListLockFn lock;
    ListLockFn unlock;
};

// Walk callback: 1 ends the walk with this element, 2 restarts it at the (new) first
// element, anything else goes on with the element that followed this one.
using ListWalkFn = int (*)(ListHead *head, void *element, void *arg);
// Sort compare: negative when x must stand before y.
using ListCompareFn = int (*)(void *x, void *y);

void listInitHead(ListHead *head, void *user, ListLockFn lock, ListLockFn unlock);
void listLock(ListHead *head);
void listUnlock(ListHead *head);

// Inserts return 0, or -1 for a NULL head or element (and a NULL position).
int listInsertAtHead(ListHead *head, void *element);
int listInsertAtTail(ListHead *head, void *element);
int listInsertAfterPos(ListHead *head, void *pos, void *element);
int listInsertBeforePos(ListHead *head, void *pos, void *element);

// Removals return the unlinked element (links cleared), or NULL when nothing was removed.
void *listRemoveElement(ListHead *head, void *element);
void *listRemoveFirst(ListHead *head);
void *listRemoveLast(ListHead *head);

void *listGetFirst(ListHead *head);
void *listGetLast(ListHead *head);
void *listGetNext(void *element);  // never locks
void *listGetPrev(void *element);  // never locks

// Calls fn for each element without holding the lock during the call, so fn may remove
// (and free) the element it is given. Returns the element for which fn returned 1, or NULL.
void *listForEachElementCall(ListHead *head, ListWalkFn fn, void *arg);

void listSwapElements(ListHead *head, void *a, void *b);
// Stable merge sort over the links; equal elements keep their order.
void listSort(ListHead *head, ListCompareFn compare);

// Unlocked primitives; the locked operations above take the head's lock once around them.
int _listInsertFirstElement(ListHead *head, ListElement *e);
int _listInsertAfterPos(ListHead *head, ListElement *pos, ListElement *e);
int _listInsertBeforePos(ListHead *head, ListElement *pos, ListElement *e);
ListElement *_listRemoveElement(ListHead *head, ListElement *e);
void _listSwapElements(ListHead *head, ListElement *a, ListElement *b);

}  // namespace tarvik
