#pragma once
// An owner for a handle of a C library: std::unique_ptr with the library's free function as
// its deleter, so that every path out of a scope releases the handle exactly once.
//
//   CHandle<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
//   if (!bio) return -1;
//   ... bio.get() ...  (bio.release() hands the handle on)

#include <cstdio>
#include <memory>

namespace tarvik {

// Calls Free on a handle that is not NULL (std::unique_ptr never passes NULL).
template <auto Free>
struct CHandleFree {
    template <typename T>
    void operator()(T *handle) const {
        Free(handle);
    }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, CHandleFree<Free>>;

// A stdio stream, closed with fclose.
using FileHandle = CHandle<FILE, fclose>;

}  // namespace tarvik
