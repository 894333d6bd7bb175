/*
 * Runs file opens, reads, writes and closes as libuv requests and reports their results to an
 * owner through callbacks kept in a per-file record. Two paths share that record: the owner's own
 * open, write, read and close, and a transfer that goes by itself through stat, open and repeated
 * reads until the file is in one block for a channel's transmit queue. The record counts its
 * requests in flight; a close only sets a flag while that count is above zero, and a later
 * completion issues it. The record is freed after the close, or sooner when there is no descriptor
 * to close.
 */
#include "layers/uvhelper.h"

#include <climits>
#include <cstring>
#include <fcntl.h>

#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "runtime/utf8fs.h"

namespace tarvik {

// One open file or one transfer. makeRecord allocates it zeroed, so unset callbacks, counters and
// the offset start as null or 0. The struct holds libuv requests itself, so it may be freed only
// when pending is 0.
struct UvHelperFile {
    UvHelperOpenFn openCallback;
    UvHelperReadFn readCallback;
    UvHelperWriteFn writeCallback;
    UvHelperCodeFn eventCallback;
    uint64_t opaque;  // kept for the owner
    UvHelperCodeFn errorCallback;
    UvHelperCloseFn closeCallback;
    char path[4097];
    int32_t descriptor;  // -1 until the open has completed
    uv_fs_t statRequest;
    uv_fs_t openRequest;
    uv_fs_t closeRequest;
    uv_fs_t readRequest;
    uv_buf_t readBuffer;
    int64_t fileSize;
    TkDataBuffer *block;  // the file-to-channel block until it is queued
    TkChannel *channel;
    void *userData;
    char logName[128];
    int64_t writeOffset;  // where the next write goes: writes are placed when issued
    int32_t pending;      // requests in flight; a close waits for them
    // Set once and not cleared again; from then on new reads and writes are refused with UV_EBADF.
    int32_t closeRequested;
    int32_t writes;       // opened to write: only a regular file at the name itself is taken
};

namespace {

// One read or write of the owner.
struct UvHelperRequest {
    uv_fs_t request;
    uint8_t *buffer;
    int32_t length;
    uv_buf_t descriptor;
    UvHelperFile *file;
    void *block;  // handed back through the write callback
};

void helperLog(const UvHelperFile *f, const char *fmt, const char *path, const char *error = nullptr) {
    if (error != nullptr)
        tkLog(f->channel, TK_LOG_LAYER, 0, fmt, f->logName, path, error);
    else
        tkLog(f->channel, TK_LOG_LAYER, 0, fmt, f->logName, path);
}

// Closes a descriptor at once, on this thread: for the paths where no request can be issued.
void closeNow(int fd) {
    // With a null callback libuv runs the close synchronously, so the request can live on the
    // stack and no loop is needed.
    uv_fs_t sync;
    uv_fs_close(nullptr, &sync, fd, nullptr);
    uv_fs_req_cleanup(&sync);
}

void reportError(UvHelperFile *f, int code) {
    if (f->errorCallback != nullptr) f->errorCallback(code, f->userData);
}

void reportEvent(UvHelperFile *f, int code) {
    if (f->eventCallback != nullptr) f->eventCallback(code, f->userData);
}

// writeCallback stays set because the blocks of writes in flight must still be handed back; it
// then receives a null userData and must not depend on it.
void detachOwner(UvHelperFile *f) {
    f->userData = nullptr;
    f->eventCallback = nullptr;
    f->opaque = 0;
    f->errorCallback = nullptr;
    f->closeCallback = nullptr;
    f->channel = nullptr;
}

// A block still held here belongs to a transfer that was closed before the block was queued.
void freeRecord(UvHelperFile *f) {
    if (f->block != nullptr) tkDataBufferFree(f->block);
    my_free(f, __func__, __LINE__);
}

UvHelperFile *makeRecord(const char *path, const char *logName, void *userData, TkChannel *channel,
                         UvHelperCodeFn errorCallback) {
    auto *f = static_cast<UvHelperFile *>(my_calloc(1, sizeof(UvHelperFile), __func__, __LINE__));
    if (f == nullptr) {
        tkLog(channel, TK_LOG_LAYER, 0, "uvhelper:%s Error out of memory for file: '%s'", logName != nullptr ? logName : "",
              path != nullptr ? path : "");
        if (errorCallback != nullptr) errorCallback(UVHELPER_ERR_NO_MEMORY, userData);
        return nullptr;
    }
    strncpy4(f->path, sizeof f->path, path != nullptr ? path : "", 0);
    strncpy4(f->logName, sizeof f->logName, logName != nullptr ? logName : "", 0);
    // 0 is a valid descriptor, so the zeroed field has to be set to -1 to mean not open.
    f->descriptor = -1;
    f->userData = userData;
    f->channel = channel;
    f->errorCallback = errorCallback;
    f->statRequest.data = f;
    f->openRequest.data = f;
    f->closeRequest.data = f;
    f->readRequest.data = f;
    return f;
}

void fileCloseCallback(uv_fs_t *request) noexcept {
    auto *f = static_cast<UvHelperFile *>(request->data);
    const auto result = static_cast<int>(request->result);
    uv_fs_req_cleanup(request);
    tkLog(f->channel, TK_LOG_LAYER, 0, "uvhelper:%s closed file: '%s' (%p)", f->logName, f->path,
          reinterpret_cast<void *>(f->closeCallback));
    if (result < 0) {
        helperLog(f, "uvhelper:%s Error closing file: '%s' %s", f->path, uv_strerror(result));
        reportError(f, UVHELPER_ERR_CLOSE);
    } else {
        reportEvent(f, UVHELPER_EV_CLOSED);
        if (f->closeCallback != nullptr) f->closeCallback(f->userData);
    }
    freeRecord(f);
}

// The close itself, once nothing is in flight. A record without an open file has no
// descriptor to close and reports nothing.
void issueClose(UvHelperFile *f) {
    if (f->descriptor < 0) {
        freeRecord(f);
        return;
    }
    const int fd = f->descriptor;
    f->descriptor = -1;
    int r = uv_fs_close(tkGetLoop(), &f->closeRequest, fd, fileCloseCallback);
    if (r < 0) {
        // Not issued: the descriptor is released here so that it does not leak.
        uv_fs_req_cleanup(&f->closeRequest);
        closeNow(fd);
        helperLog(f, "uvhelper:%s Error closing file: '%s' %s", f->path, uv_strerror(r));
        reportError(f, UVHELPER_ERR_CLOSE);
        freeRecord(f);
    }
}

// A request has completed: a close waiting for it may go ahead. Returns true when the record is
// closing, so the caller stops its own work.
bool completeRequest(UvHelperFile *f) {
    // Takes one request off the count. With two writes in flight and a close asked for, the first
    // completion goes from 2 to 1 and just returns true, the second reaches 0 and issues the
    // close. After true the record may already be freed, so the caller must not touch it again.
    f->pending--;
    if (!f->closeRequested) return false;
    if (f->pending == 0) issueClose(f);
    return true;
}

// The file-to-channel transfer cannot go on: the owner has been told, and the helper closes the
// record itself without further reports.
void abandon(UvHelperFile *f) {
    if (f->block != nullptr) {
        tkDataBufferFree(f->block);
        f->block = nullptr;
    }
    // Callers report the error before abandon, because this drops the error callback. They also
    // return right after it: without a descriptor issueClose frees the record at once.
    detachOwner(f);
    f->closeRequested = 1;
    if (f->pending == 0) issueClose(f);
}

void fileOpenCallback(uv_fs_t *request) noexcept {
    auto *f = static_cast<UvHelperFile *>(request->data);
    const auto result = static_cast<int>(request->result);
    uv_fs_req_cleanup(request);
    // Counted down here and not through completeRequest: a waiting close needs the new descriptor
    // stored first, and a failed open is reported even then.
    f->pending--;
    if (result < 0) {
        helperLog(f, "uvhelper:%s Error opening file: '%s' %s", f->path, uv_strerror(result));
        // The owner may only drop its handle in this callback, because the record is freed right
        // after it.
        reportError(f, UVHELPER_ERR_OPEN);
        freeRecord(f);
        return;
    }
    if (f->writes && utf8_keep_regular(result) != 0) {
        // A FIFO, device or socket at the name: what the owner writes must land in a file.
        const int error = -errno;
        // errno was read before this close could change it. The descriptor is not in the record
        // yet, so freeRecord alone would leave it open.
        closeNow(result);
        helperLog(f, "uvhelper:%s Error opening file: '%s' %s", f->path, uv_strerror(error));
        reportError(f, UVHELPER_ERR_OPEN);
        freeRecord(f);
        return;
    }
    f->descriptor = result;
    // The owner closed the file while the open was in flight: it gets no opened event, and the
    // fresh descriptor is closed.
    if (f->closeRequested) {
        if (f->pending == 0) issueClose(f);
        return;
    }
    reportEvent(f, UVHELPER_EV_OPENED);
    if (f->openCallback != nullptr) f->openCallback(f->userData);
}

void fileWriteCallback(uv_fs_t *request) noexcept {
    auto *r = static_cast<UvHelperRequest *>(request->data);
    UvHelperFile *f = r->file;
    const auto result = static_cast<int>(request->result);
    uv_fs_req_cleanup(request);
    if (result < 0) {
        helperLog(f, "uvhelper:%s Error writing file: '%s' %s", f->path, uv_strerror(result));
        reportError(f, UVHELPER_ERR_WRITE);
    } else {
        reportEvent(f, UVHELPER_EV_WRITTEN);
    }
    // Runs after failure and success alike, so the block comes back once per write. The request
    // still counts in pending here, so a close called from the callback waits and the record
    // outlives its use in this function.
    if (f->writeCallback != nullptr) f->writeCallback(r->buffer, f->userData, r->block);
    my_free(r, __func__, __LINE__);
    completeRequest(f);
}

void fileReadCallback(uv_fs_t *request) noexcept {
    auto *r = static_cast<UvHelperRequest *>(request->data);
    UvHelperFile *f = r->file;
    const auto result = static_cast<ssize_t>(request->result);
    uv_fs_req_cleanup(request);
    if (result < 0) {
        helperLog(f, "uvhelper:%s Error reading file: '%s' %s", f->path, uv_strerror(static_cast<int>(result)));
        reportError(f, UVHELPER_ERR_READ);
    } else {
        reportEvent(f, UVHELPER_EV_READ);
        if (f->readCallback != nullptr) f->readCallback(r->buffer, result, f->userData);
    }
    my_free(r, __func__, __LINE__);
    completeRequest(f);
}

// Ties a buffer to its file for one request. On failure it reports UVHELPER_ERR_NO_MEMORY itself,
// but the caller still has to hand back a write block. The length is cast to unsigned and must not
// be negative, which both callers check.
UvHelperRequest *makeRequest(UvHelperFile *f, uint8_t *buffer, int length, void *block) {
    auto *r = static_cast<UvHelperRequest *>(my_calloc(1, sizeof(UvHelperRequest), __func__, __LINE__));
    if (r == nullptr) {
        helperLog(f, "uvhelper:%s Error out of memory for file: '%s'", f->path);
        reportError(f, UVHELPER_ERR_NO_MEMORY);
        return nullptr;
    }
    r->request.data = r;
    r->buffer = buffer;
    r->length = length;
    r->descriptor = uv_buf_init(reinterpret_cast<char *>(buffer), static_cast<unsigned>(length));
    r->file = f;
    r->block = block;
    return r;
}

// ---- file to channel: stat, open, read the whole file into one block, queue it, close ----

void channelReadCallback(uv_fs_t *request) noexcept;

// Reads into the room left in the block, from the file offset that equals the bytes already in it:
// with 1000 bytes expected and 600 read, the next read starts at offset 600.
void issueChannelRead(UvHelperFile *f) {
    int room = 0;
    uint8_t *at = tkDataBufferGetWrAddress(f->block, &room);
    f->readBuffer = uv_buf_init(reinterpret_cast<char *>(at), static_cast<unsigned>(room));
    int r = uv_fs_read(tkGetLoop(), &f->readRequest, f->descriptor, &f->readBuffer, 1,
                       tkDataBufferGetBufferFill(f->block), channelReadCallback);
    if (r < 0) {
        uv_fs_req_cleanup(&f->readRequest);
        helperLog(f, "uvhelper:%s Error on call file read for file: '%s' %s", f->path, uv_strerror(r));
        reportError(f, UVHELPER_ERR_WRITE);
        abandon(f);
        return;
    }
    f->pending++;
}

void channelReadCallback(uv_fs_t *request) noexcept {
    auto *f = static_cast<UvHelperFile *>(request->data);
    const auto result = static_cast<ssize_t>(request->result);
    uv_fs_req_cleanup(request);
    if (completeRequest(f)) return;  // closing; the record frees the block
    if (result < 0) {
        helperLog(f, "uvhelper:%s Error reading file: '%s' %s", f->path, uv_strerror(static_cast<int>(result)));
        reportError(f, UVHELPER_ERR_READ);
        abandon(f);
        return;
    }
    // A result of 0 adds nothing and ends the loop below, so a file that shrank since the stat is
    // sent as far as it was read.
    tkDataBufferAddBufferFill(f->block, static_cast<int>(result));
    // A short read is not the end: the file is read until its size is in or it ends early.
    if (result > 0 && tkDataBufferGetBufferFill(f->block) < f->fileSize) {
        issueChannelRead(f);
        return;
    }
    // Taken out of the record before it is queued, since freeRecord frees a block it still finds
    // there.
    TkDataBuffer *block = f->block;
    f->block = nullptr;
    if (tkDataBufferGetBufferFill(block) == 0)
        tkDataBufferFree(block);
    else
        tkEnqueueTxData(f->channel, block);
    f->closeRequested = 1;
    // completeRequest has counted this read off, so nothing is in flight and the close need not
    // wait. The owner is not detached and hears of it.
    issueClose(f);
}

void channelOpenCallback(uv_fs_t *request) noexcept {
    auto *f = static_cast<UvHelperFile *>(request->data);
    const auto result = static_cast<int>(request->result);
    uv_fs_req_cleanup(request);
    // Stored before completeRequest, so that a waiting close finds the descriptor and does not
    // just free the record.
    if (result >= 0) f->descriptor = result;
    if (completeRequest(f)) return;
    if (result < 0) {
        helperLog(f, "uvhelper:%s Error opening file: '%s' %s", f->path, uv_strerror(result));
        reportError(f, UVHELPER_ERR_OPEN);
        abandon(f);
        return;
    }
    f->block = tkDataBufferAlloc(static_cast<int>(f->fileSize));
    if (f->block == nullptr) {
        helperLog(f, "uvhelper:%s Error out of memory file: '%s'", f->path);
        reportError(f, UVHELPER_ERR_NO_MEMORY);
        abandon(f);
        return;
    }
    tkDataBufferSetMode(f->block, TKM_RTP + 4);
    tkDataBufferSetFlags(f->block, 0);
    issueChannelRead(f);
}

void channelStatCallback(uv_fs_t *request) noexcept {
    auto *f = static_cast<UvHelperFile *>(request->data);
    const auto result = static_cast<int>(request->result);
    const auto size = static_cast<int64_t>(request->statbuf.st_size);
    uv_fs_req_cleanup(request);
    if (completeRequest(f)) return;
    if (result < 0) {
        helperLog(f, "uvhelper:%s Error reading stats: '%s' %s", f->path, uv_strerror(result));
        reportError(f, UVHELPER_ERR_STAT);
        abandon(f);
        return;
    }
    if (size == 0) return;  // nothing to send; the owner closes the record
    // Block sizes and fills are ints, so a larger file cannot be held in one block; it is reported
    // as out of memory.
    if (size > INT_MAX) {
        helperLog(f, "uvhelper:%s Error out of memory file: '%s'", f->path);
        reportError(f, UVHELPER_ERR_NO_MEMORY);
        abandon(f);
        return;
    }
    f->fileSize = size;
    int r = uv_fs_open(tkGetLoop(), &f->openRequest, f->path, O_RDONLY | O_CLOEXEC, 0400, channelOpenCallback);
    if (r < 0) {
        uv_fs_req_cleanup(&f->openRequest);
        helperLog(f, "uvhelper:%s Error on call file open for file: '%s' %s", f->path, uv_strerror(r));
        reportError(f, UVHELPER_ERR_OPEN);
        abandon(f);
        return;
    }
    f->pending++;
}

}  // namespace

UvHelperFile *uvHelperFileOpen(const char *path, int flags, const char *logName, void *userData,
                               UvHelperOpenFn openCallback, UvHelperReadFn readCallback,
                               UvHelperWriteFn writeCallback, UvHelperCodeFn eventCallback, uint64_t opaque,
                               UvHelperCodeFn errorCallback, UvHelperCloseFn closeCallback, TkChannel *channel) {
    UvHelperFile *f = makeRecord(path, logName, userData, channel, errorCallback);
    if (f == nullptr) return nullptr;
    f->openCallback = openCallback;
    f->readCallback = readCallback;
    f->writeCallback = writeCallback;
    f->eventCallback = eventCallback;
    f->opaque = opaque;
    f->closeCallback = closeCallback;
    // A file written through a symbolic link at its name would be the link's target.
    f->writes = (flags & O_ACCMODE) != O_RDONLY;
    // Half of the check: these flags act on the open itself, and fileOpenCallback then tests the
    // opened descriptor with utf8_keep_regular.
    if (f->writes) flags |= UTF8FS_REGULAR_FLAGS;
    int r = uv_fs_open(tkGetLoop(), &f->openRequest, f->path, flags | O_CLOEXEC, 0644, fileOpenCallback);
    if (r < 0) {
        uv_fs_req_cleanup(&f->openRequest);
        helperLog(f, "uvhelper:%s Error on call file open for file: '%s' %s", f->path, uv_strerror(r));
        reportError(f, UVHELPER_ERR_OPEN);
        freeRecord(f);
        return nullptr;
    }
    // Counting after the call is in time, because the completion runs from the loop and not inside
    // uv_fs_open.
    f->pending++;
    return f;
}

// Hands the block back whether or not the write is issued: through fileWriteCallback, or directly
// from here. A null file is the exception and returns without a callback.
void uvHelperFileWrite(UvHelperFile *file, uint8_t *buffer, int length, void *block) {
    if (file == nullptr) return;
    UvHelperFile *f = file;
    int r = UV_EBADF;
    if (!f->closeRequested && f->descriptor >= 0 && length >= 0) {
        UvHelperRequest *request = makeRequest(f, buffer, length, block);
        if (request == nullptr) {
            if (f->writeCallback != nullptr) f->writeCallback(buffer, f->userData, block);
            return;
        }
        r = uv_fs_write(tkGetLoop(), &request->request, f->descriptor, &request->descriptor, 1, f->writeOffset,
                        fileWriteCallback);
        if (r >= 0) {
            // Moves on at issue, not at completion: writes of 800 and 160 bytes go to offsets 0
            // and 800, and the next to 960, whichever finishes first. A write that is not issued
            // leaves the offset alone.
            f->writeOffset += length;
            f->pending++;
            return;
        }
        uv_fs_req_cleanup(&request->request);
        my_free(request, __func__, __LINE__);
    }
    helperLog(f, "uvhelper:%s Error on call file write for file: '%s' %s", f->path, uv_strerror(r));
    reportError(f, UVHELPER_ERR_WRITE);
    if (f->writeCallback != nullptr) f->writeCallback(buffer, f->userData, block);
}

// Reads at the file's own position, which offset -1 selects in libuv. Reads in flight together
// share it, so an owner who needs them in order issues the next one from the read callback.
void uvHelperFileRead(UvHelperFile *file, uint8_t *buffer, int length) {
    if (file == nullptr) return;
    UvHelperFile *f = file;
    int r = UV_EBADF;
    if (!f->closeRequested && f->descriptor >= 0 && length >= 0) {
        UvHelperRequest *request = makeRequest(f, buffer, length, nullptr);
        if (request == nullptr) return;
        r = uv_fs_read(tkGetLoop(), &request->request, f->descriptor, &request->descriptor, 1, -1, fileReadCallback);
        if (r >= 0) {
            f->pending++;
            return;
        }
        uv_fs_req_cleanup(&request->request);
        my_free(request, __func__, __LINE__);
    }
    helperLog(f, "uvhelper:%s Error on call file read for file: '%s' %s", f->path, uv_strerror(r));
    reportError(f, UVHELPER_ERR_WRITE);
}

void uvHelperFileClose(UvHelperFile *file, int detach) {
    if (file == nullptr) return;
    UvHelperFile *f = file;
    // Ahead of the closeRequested test, so that a second call can still silence the reports of a
    // close that is already waiting or under way.
    if (detach) detachOwner(f);
    tkLog(f->channel, TK_LOG_LAYER, 0, "uvhelper:%s close file: '%s'", f->logName, f->path);
    if (f->closeRequested) return;
    f->closeRequested = 1;
    if (f->pending == 0) issueClose(f);
}

UvHelperFile *uvHelperFileToChannel(const char *path, const char *logName, void *userData,
                                    UvHelperCodeFn eventCallback, uint64_t opaque, UvHelperCodeFn errorCallback,
                                    UvHelperCloseFn closeCallback, TkChannel *channel) {
    UvHelperFile *f = makeRecord(path, logName, userData, channel, errorCallback);
    if (f == nullptr) return nullptr;
    f->eventCallback = eventCallback;
    f->opaque = opaque;
    f->closeCallback = closeCallback;
    // The size is needed before the open, to allocate the block; the later steps follow from the
    // callbacks, one request at a time.
    int r = uv_fs_stat(tkGetLoop(), &f->statRequest, f->path, channelStatCallback);
    if (r < 0) {
        uv_fs_req_cleanup(&f->statRequest);
        helperLog(f, "uvhelper:%s Error calling stats for file: '%s' %s", f->path, uv_strerror(r));
        reportError(f, UVHELPER_ERR_STAT_CALL);
        freeRecord(f);
        return nullptr;
    }
    f->pending++;
    return f;
}

}  // namespace tarvik
