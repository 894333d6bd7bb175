#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "engine/tk_log.h"
#include "media/g711_driver.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"
#include "runtime/utf8fs.h"

// The file and loop drivers: G.711 without a network, for tests and for working without a
// peer. Both write the transmitted audio to "<channel>.tx"; the file driver plays "<channel>.rx"
// as received A-law, the loop driver hands the transmitted audio straight back up.

namespace tarvik {
namespace {

constexpr uint8_t kAlawSilence = 0xD5;
constexpr int kCodecAlaw = 4;

struct FileInstance {
    void *owner;
    TkChannel *logContext;
    G711PushRxFn pushRx;
    G711PullTxFn pullTx;
    G711PushEventFn pushEvent;  // kept, not used: no telephone events on files
    MediaSettings settings;
    TkLogFn log;
    int rxFd;   // -1 when absent
    FILE *tx;   // NULL when absent; buffered, so a tick costs no system call
    bool rxEnded;
    uint8_t loop[TK_MAX_TICK_OCTETS];
};

// The transmitted audio goes into a regular file at the name only: through a symbolic link it
// would overwrite the link's target, and a FIFO there would hold the loop thread in the open
// until a reader came.
FILE *openTx(const char *channelName) {
    char path[TK_CHANNEL_NAME_MAX + 8];
    snprintf(path, sizeof path, "%s.tx", channelName);
    return utf8fopen_regular(path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
}

int openRx(const char *channelName) {
    char path[TK_CHANNEL_NAME_MAX + 8];
    snprintf(path, sizeof path, "%s.rx", channelName);
    return open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

FileInstance *makeInstance(void *owner, const char *channelName, const MediaSettings *settings, G711PushRxFn pushRx,
                           G711PullTxFn pullTx, G711PushEventFn pushEvent, TkLogFn log, TkChannel *logContext) {
    if (!tkChannelNameIsFileSafe(channelName)) {
        if (log != nullptr)
            log(logContext, TK_LOG_G711, 0, "(%s) channel name \"%s\" cannot name a file", __func__,
                channelName != nullptr ? channelName : "");
        return nullptr;
    }
    if (settings == nullptr || settings->msPerPkt < TK_MS_PER_PKT_MIN || settings->msPerPkt > TK_MS_PER_PKT_MAX)
        return nullptr;
    auto *f = static_cast<FileInstance *>(my_calloc(1, sizeof(FileInstance), __func__, __LINE__));
    if (f == nullptr) return nullptr;
    f->owner = owner;
    f->logContext = logContext;
    f->pushRx = pushRx;
    f->pullTx = pullTx;
    f->pushEvent = pushEvent;
    f->settings = *settings;
    f->log = log;
    f->rxFd = -1;
    f->tx = openTx(channelName);
    return f;
}

// Write errors lose the audio, nothing more.
void writeTx(FILE *tx, const uint8_t *data, size_t n) {
    if (tx != nullptr) fwrite(data, 1, n, tx);
}

void *fileOpen(void *owner, const char *channelName, const char *, int, int, const MediaSettings *settings,
               G711PushRxFn pushRx, G711PullTxFn pullTx, G711PushEventFn pushEvent, TkLogFn log,
               TkChannel *logContext) {
    FileInstance *f = makeInstance(owner, channelName, settings, pushRx, pullTx, pushEvent, log, logContext);
    if (f != nullptr) f->rxFd = openRx(channelName);
    return f;
}

void *loopOpen(void *owner, const char *channelName, const char *, int, int, const MediaSettings *settings,
               G711PushRxFn pushRx, G711PullTxFn pullTx, G711PushEventFn pushEvent, TkLogFn log,
               TkChannel *logContext) {
    return makeInstance(owner, channelName, settings, pushRx, pullTx, pushEvent, log, logContext);
}

int fileCtrl(void *instance, int code, DrvCtlParam *p) {
    auto *f = static_cast<FileInstance *>(instance);
    if (f == nullptr || p == nullptr) return -1;
    char *text = p->text != nullptr ? p->text : p->buffer;
    switch (code) {
    case DRVCTL_GET_LOCAL_ADDR:
        snprintf(text, sizeof p->buffer, "IN %s %s", "IP4", "127.0.0.1");
        return 0;
    case DRVCTL_GET_LOCAL_PORT:
        p->value = 2222;
        snprintf(text, sizeof p->buffer, "%d", 2222);
        return 0;
    case DRVCTL_SET_MS_PER_PKT:
        if (p->value < TK_MS_PER_PKT_MIN || p->value > TK_MS_PER_PKT_MAX) return -1;
        f->settings.msPerPkt = p->value;
        return 0;
    case DRVCTL_GET_MS_PER_PKT:
        p->value = f->settings.msPerPkt;
        return 0;
    default:
        return -1;
    }
}

int64_t fileTick(void *instance, int64_t) {
    auto *f = static_cast<FileInstance *>(instance);
    if (f == nullptr) return -1;
    int n = f->settings.msPerPkt * 8;
    uint8_t tx[TK_MAX_TICK_OCTETS], rx[TK_MAX_TICK_OCTETS];
    int codec = kCodecAlaw;
    f->pullTx(f->owner, tx, n, &codec);
    writeTx(f->tx, tx, static_cast<size_t>(n));
    int got = n;
    if (f->rxFd < 0 || f->rxEnded) {
        // A tick of silence, so the receive side keeps real time after the file ends.
        memset(rx, kAlawSilence, static_cast<size_t>(n));
    } else {
        ssize_t r;
        do {
            r = read(f->rxFd, rx, static_cast<size_t>(n));
        } while (r < 0 && errno == EINTR);
        got = r < 0 ? 0 : static_cast<int>(r);
        if (got < n) f->rxEnded = true;
    }
    f->pushRx(f->owner, rx, got, kCodecAlaw, 0);
    return static_cast<int64_t>(f->settings.msPerPkt) * 1000;
}

int64_t loopTick(void *instance, int64_t) {
    auto *f = static_cast<FileInstance *>(instance);
    if (f == nullptr) return -1;
    int n = f->settings.msPerPkt * 8;
    int codec = kCodecAlaw;
    f->pullTx(f->owner, f->loop, n, &codec);
    writeTx(f->tx, f->loop, static_cast<size_t>(n));
    f->pushRx(f->owner, f->loop, n, codec, 0);
    return static_cast<int64_t>(f->settings.msPerPkt) * 1000;
}

int fileClose(void *instance) {
    auto *f = static_cast<FileInstance *>(instance);
    if (f == nullptr) return 0;
    if (f->rxFd >= 0) close(f->rxFd);
    if (f->tx != nullptr) fclose(f->tx);
    my_free(f, __func__, __LINE__);
    return 0;
}

}  // namespace

bool tkChannelNameIsFileSafe(const char *name) {
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

const TkG711Driver fileDriver = {
    .name = "g.711-file",
    .Open = fileOpen,
    .Ctrl = fileCtrl,
    .Tick = fileTick,
    .Event = nullptr,
    .Close = fileClose,
};

const TkG711Driver loopDriver = {
    .name = "g.711-loop",
    .Open = loopOpen,
    .Ctrl = fileCtrl,
    .Tick = loopTick,
    .Event = nullptr,
    .Close = fileClose,
};

}  // namespace tarvik
