// The modem driver's table and its operations: Open picks the G.711 driver beneath by name and
// opens it with the three callbacks of the transmit and receive paths (mdm_tx.cpp, mdm_rx.cpp);
// Ctrl keeps the receive mode for the next received block and the codec preference, and hands
// every other code to the G.711 driver.

#include "modem/mdm_driver.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "modem/mdm_int.h"
#include "runtime/c_handle.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

const TkG711Driver *const kG711Drivers[] = {&rtpDriver, &fileDriver, &loopDriver};
// The table mdmOpen searches. It is a view, not a copy, and changing it affects later opens only:
// an instance already open keeps its own g711 pointer.
std::span<const TkG711Driver *const> g711Drivers = kG711Drivers;

// Frees an instance that did not open.
void freeUnopened(MdmInstance *m) { my_free(m, "mdmOpen", __LINE__); }

// ---- the driver's operations ----

void *mdmOpen(TkChannel *channel, const char *channelName, const char *driverName, const char *localIp, int portLow,
              int portHigh, const MediaSettings *settings, TkPushRxFn pushRx, TkPullTxFn pullTx, TkSeekTxFn seekTx,
              TkLogFn log) {
    if (driverName == nullptr || settings == nullptr) return nullptr;
    const TkG711Driver *g711 = nullptr;
    for (const TkG711Driver *d : g711Drivers) {
        // Only the table entry's length is compared, ignoring case, so driverName may carry a
        // suffix: an entry "abc" would accept "ABC-1". The first match wins, so an entry whose
        // name begins another's must stand after it.
        if (strncasecmp(driverName, d->name, strlen(d->name)) == 0) {
            g711 = d;
            break;
        }
    }
    if (g711 == nullptr) {
        if (log != nullptr) log(channel, TK_LOG_MODEM, 0, "(%s) no G.711 driver is named \"%s\"", __func__, driverName);
        return nullptr;
    }
    // The zeroed record starts with no receive mode pending and a null g711Handle. Until release()
    // the handle owns it, so each early return below frees it.
    CHandle<MdmInstance, freeUnopened> m(
        static_cast<MdmInstance *>(my_calloc(1, sizeof(MdmInstance), "mdmOpen", __LINE__)));
    if (!m) return nullptr;
    m->channel = channel;
    m->pushRx = pushRx;
    m->pullTx = pullTx;
    m->seekTx = seekTx;
    m->log = log;
    m->preferAlaw = settings->g711PreferAlaw;
    HDM_RX_Reset(&m->rx.modem, 0);
    // Both buffers work on arrays inside this record, so it must stay at its address once set up.
    sigBufInit(&m->rx.ring, m->rx.ringBuf, MDM_RX_RING_SIZE);
    sigBufInit(&m->rx.frame, m->rx.frameBuf, MDM_RX_FRAME_SIZE);
    strncpy4(m->channelName, sizeof m->channelName, channelName != nullptr ? channelName : "", 0);
    m->g711 = g711;
    // The G.711 driver receives the record as its callbacks' owner, so the fields they need are
    // filled beforehand; g711Handle stays null until Open returns.
    m->g711Handle = g711->Open(m.get(), channelName, localIp, portLow, portHigh, settings, g711PushRx, g711PullTx,
                               g711PushEvent, log, channel);
    if (m->g711Handle == nullptr) return nullptr;
    return m.release();  // the framework owns it until mdmClose
}

int mdmCtrl(void *handle, int code, DrvCtlParam *p) {
    auto *m = static_cast<MdmInstance *>(handle);
    switch (code) {
    // A second call before the next received block replaces the first; only the latest mode is
    // applied.
    case DRVCTL_SET_RX_MODE:
        m->rx.pendingMode = p->value;
        m->rx.pendingFlags = p->value2;
        m->rx.pending = 1;
        return 0;
    case DRVCTL_GET_RX_MODE:
        // A mode just set is reported at once, even though the receive path has not yet applied
        // it.
        p->value = m->rx.pending ? m->rx.pendingMode : m->rx.mode;
        p->value2 = m->rx.pending ? m->rx.pendingFlags : m->rx.flags;
        return 0;
    case DRVCTL_SET_G711_PREFER_ALAW: {
        // Stored before forwarding, so both halves use the new preference even when the G.711
        // driver refuses it and -1 is returned.
        m->preferAlaw = p->value;
        DrvCtlParam fwd{};
        fwd.value = p->value;
        return m->g711->Ctrl(m->g711Handle, code, &fwd) == 0 ? 0 : -1;
    }
    case DRVCTL_GET_G711_PREFER_ALAW: {
        char *text = p->text != nullptr ? p->text : p->buffer;
        snprintf(text, sizeof p->buffer, "%d", m->preferAlaw);
        return 0;
    }
    default:
        return m->g711->Ctrl(m->g711Handle, code, p);
    }
}

int64_t mdmTick(void *handle, int64_t now) {
    auto *m = static_cast<MdmInstance *>(handle);
    if (m == nullptr) return -1;
    return m->g711->Tick(m->g711Handle, now);
}

void mdmClose(void *handle) {
    auto *m = static_cast<MdmInstance *>(handle);
    if (m == nullptr) return;
    // The G.711 driver closes first because it holds this record as its callbacks' owner; freeing
    // the record earlier would leave it a dangling pointer.
    if (m->g711 != nullptr && m->g711Handle != nullptr) m->g711->Close(m->g711Handle);
    my_free(m, "mdmClose", __LINE__);
}

}  // namespace

void mdmSetG711Drivers(std::span<const TkG711Driver *const> drivers) {
    g711Drivers = drivers.empty() ? std::span<const TkG711Driver *const>(kG711Drivers) : drivers;
}

const TkMediaDriver mdmDriver = {
    .name = "Modem",
    .Open = mdmOpen,
    .Ctrl = mdmCtrl,
    .Tick = mdmTick,
    .Close = mdmClose,
};

}  // namespace tarvik
