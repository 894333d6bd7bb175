#pragma once
// Files on the loop's worker pool for the protocol layers: open, positional writes, reads and
// close without blocking the loop thread, and a whole raw A-law file sent to a channel's transmit
// queue with one call. Every completion runs on the loop thread and reaches the owner through the
// callbacks given at creation, each with the owner's user data.
//
// Ownership: the helper allocates a UvHelperFile and frees it when its close has completed, or
// at once when its open fails (after errorCallback(UVHELPER_ERR_OPEN)): an owner clears its
// handle in that callback. A close asked for while requests are in flight waits for them, so
// neither the record nor a descriptor is released under a pending request.

#include <cstdint>
#include <uv.h>

#include "engine/tk_layer.h"

namespace tarvik {

// Codes passed to the error callback.
enum : int {
    UVHELPER_ERR_OPEN = 4,        // the open was refused when issued, or failed
    UVHELPER_ERR_READ = 5,        // a read failed
    UVHELPER_ERR_WRITE = 6,       // a write was refused when issued or failed; a read refused when issued
    UVHELPER_ERR_CLOSE = 7,       // the close failed
    UVHELPER_ERR_STAT = 8,        // the stat of a file-to-channel transfer failed
    UVHELPER_ERR_NO_MEMORY = 9,   // out of memory
    UVHELPER_ERR_STAT_CALL = 10,  // the stat of a file-to-channel transfer was refused when issued
};

// Codes passed to the event callback.
enum : int {
    UVHELPER_EV_OPENED = 0,
    UVHELPER_EV_READ = 1,
    UVHELPER_EV_WRITTEN = 2,
    UVHELPER_EV_CLOSED = 3,
};

using UvHelperOpenFn = void (*)(void *userData);
using UvHelperReadFn = void (*)(uint8_t *buffer, ssize_t bytesRead, void *userData);
// Called once for every uvHelperFileWrite, after its completion or when it could not be issued,
// so that the owner can release `block`.
using UvHelperWriteFn = void (*)(uint8_t *buffer, void *userData, void *block);
using UvHelperCodeFn = void (*)(int code, void *userData);
using UvHelperCloseFn = void (*)(void *userData);

struct UvHelperFile;

// uvHelperFileOpen opens `path` with the open(2) `flags` and mode 0644; the outcome comes
// through openCallback or errorCallback. A file opened to write (O_WRONLY or O_RDWR) must be a
// regular file at the name itself: a symbolic link there is not followed, and a FIFO, device or
// folder is refused without waiting for a reader; each fails as an open does. Returns the
// record, or NULL when it could not be made or the open could not be issued (errorCallback has
// then been called). Callbacks may be NULL.
// `logName` names the owner in log lines; `channel` is used for logging only.
UvHelperFile *uvHelperFileOpen(const char *path, int flags, const char *logName, void *userData,
                               UvHelperOpenFn openCallback, UvHelperReadFn readCallback,
                               UvHelperWriteFn writeCallback, UvHelperCodeFn eventCallback, uint64_t opaque,
                               UvHelperCodeFn errorCallback, UvHelperCloseFn closeCallback, TkChannel *channel);

// uvHelperFileWrite writes `length` bytes of `buffer` behind everything written before, at a
// position fixed when it is called, so that completions in any order keep the file in order.
// The buffer must stay valid until writeCallback hands `block` back. The file must be open.
void uvHelperFileWrite(UvHelperFile *file, uint8_t *buffer, int length, void *block);

// uvHelperFileRead reads up to `length` bytes at the current position into `buffer`.
void uvHelperFileRead(UvHelperFile *file, uint8_t *buffer, int length);

// uvHelperFileClose closes the file once the requests in flight have completed, then frees the
// record. With `detach` non-zero nothing more is reported to the owner (the write callback
// still hands back write blocks). A record whose file is not open is freed without closing
// any descriptor and without callbacks. The record must not be used after this call.
void uvHelperFileClose(UvHelperFile *file, int detach);

// uvHelperFileToChannel queues the whole file at `path` on the channel's transmit queue as one
// raw A-law block (TKM_RTP + 4). Returns the record, or NULL when it could not be made or the
// stat could not be issued (errorCallback has then been called). An empty file queues nothing
// and reports nothing. After any other failure errorCallback is called and the helper closes
// the record itself, without further callbacks; after the block is queued the file is closed
// with eventCallback(UVHELPER_EV_CLOSED) and closeCallback.
UvHelperFile *uvHelperFileToChannel(const char *path, const char *logName, void *userData,
                                    UvHelperCodeFn eventCallback, uint64_t opaque, UvHelperCodeFn errorCallback,
                                    UvHelperCloseFn closeCallback, TkChannel *channel);

}  // namespace tarvik
