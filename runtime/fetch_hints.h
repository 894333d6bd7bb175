#pragma once
// Records named ahead of the work that reads them, so that they are fetched while other work
// runs (a channel's tick, a datagram's copy out of the kernel). Only hints: a record freed
// without being forgotten costs nothing but a wasted fetch.

#include <cstddef>
#include <span>

namespace tarvik {

// Fills `slots` with the non-NULL entries of `records`, in order, as many as fit; the rest NULL.
inline void setFetchHints(std::span<const void *> slots, std::span<const void *const> records) {
    size_t n = 0;
    for (const void *record : records)
        if (record != nullptr && n < slots.size()) slots[n++] = record;
    while (n < slots.size()) slots[n++] = nullptr;
}

// Starts fetching the first cache line of each named record.
inline void fetchAhead(std::span<const void *const> slots) {
    for (const void *record : slots)
        if (record != nullptr) __builtin_prefetch(record);
}

}  // namespace tarvik
