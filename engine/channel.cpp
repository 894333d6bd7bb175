/*
 * Opens, re-opens, looks up, binds and destroys channels, which join one media driver handle to
 * its settings, timers and transmit queue. Creation picks a driver by name prefix, opens it with
 * the engine's receive, transmit, seek and log callbacks, and only then links the channel into
 * tkRoot.channels. Driver controls go through tkDriverCtrl, which refuses a channel whose handle
 * is gone. A protocol instance binds once with tkBeginSession and lets go with tkEndSession; the
 * channel then stays listed, with its driver open, until it is destroyed.
 */
#include "engine/channel.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/data_path.h"
#include "engine/dispatch.h"
#include "engine/log_sink.h"
#include "engine/timers.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {
namespace {

constexpr int64_t kTickStartOffsetUs = 10000;

std::span<const TkMediaDriverEntry> mediaDrivers;

// Compares only as many characters as the prefix has, ignoring case, so "rtp-x" matches "RTP". A
// null name matches nothing, while an empty prefix would match any other name.
bool hasPrefix(const char *name, const char *prefix) {
    return name != nullptr && strncasecmp(name, prefix, strlen(prefix)) == 0;
}

// The channel itself is the first argument, ahead of the four engine callbacks. The full
// driverName goes along too, because the lookup compared no more than its prefix.
void *openDriver(TkChannel *ch, const TkMediaDriver *driver, const char *driverName, const char *localIp, int portLow,
                 int portHigh, const MediaSettings *settings) {
    return driver->Open(ch, ch->settings.channelName, driverName, localIp, portLow, portHigh, settings, tkMdmPushRx,
                        tkMdmPullTx, tkMdmSeekTx, tkLog);
}

// Reads the driver's local address and port into the status record.
void readLocalAddress(TkChannel *ch) {
    DrvCtlParam p{};
    p.text = p.buffer;
    if (tkDriverCtrl(ch, DRVCTL_GET_LOCAL_PORT, &p) == 0) ch->settings.localPort = atoi(p.buffer);
    // Clears the port answer before the second query. This also wipes p.text, so it must be
    // pointed at the buffer again. If a query fails, the value already in the status record stays.
    memset(&p, 0, sizeof p);
    p.text = p.buffer;
    if (tkDriverCtrl(ch, DRVCTL_GET_LOCAL_ADDR, &p) == 0)
        strncpy4(ch->settings.localIp, sizeof ch->settings.localIp, p.buffer, 0);
}

// Nulling the handle makes a second call harmless and makes tkDriverCtrl answer -1 from then on.
// ch->driver is kept, so a non-null driver does not mean that one is open.
void closeDriver(TkChannel *ch) {
    if (ch->driver != nullptr && ch->driverHandle != nullptr) ch->driver->Close(ch->driverHandle);
    ch->driverHandle = nullptr;
}

// The text lives in a local buffer that is gone when this returns, so a driver must copy whatever
// it wants to keep.
int setText(TkChannel *ch, int code, const char *text) {
    DrvCtlParam p{};
    strncpy4(p.buffer, sizeof p.buffer, text, 0);
    p.text = p.buffer;
    return tkDriverCtrl(ch, code, &p);
}

int setValue(TkChannel *ch, int code, int value) {
    DrvCtlParam p{};
    p.value = value;
    return tkDriverCtrl(ch, code, &p);
}

}  // namespace

void tkSetMediaDrivers(std::span<const TkMediaDriverEntry> drivers) { mediaDrivers = drivers; }

const TkMediaDriver *tkGetDriverByName(const char *name) {
    // The first match wins, so table order matters: an entry "RTP" placed before "RTPX" would also
    // take the name "rtpx1".
    for (const TkMediaDriverEntry &entry : mediaDrivers)
        if (hasPrefix(name, entry.prefix)) return entry.driver;
    return nullptr;
}

int tkDriverCtrl(TkChannel *channel, int code, DrvCtlParam *param) {
    if (channel == nullptr || channel->driver == nullptr || channel->driverHandle == nullptr) return -1;
    return channel->driver->Ctrl(channel->driverHandle, code, param);
}

TkChannel *tkCreateChannel(const char *name, const char *localIp, int portLow, int portHigh, const char *driverName,
                           int timing, const MediaSettings *settings) {
    if (name == nullptr || strlen(name) > TK_CHANNEL_NAME_MAX || settings == nullptr) return nullptr;
    // Zeroed memory is relied on here: with upperInstance null and ended 0, the new channel counts
    // as available at once.
    auto *ch = static_cast<TkChannel *>(my_calloc(1, sizeof(TkChannel), __func__, __LINE__));
    if (ch == nullptr) return nullptr;
    ChannelStatus &st = ch->settings;
    st.processId = tkRoot.processId;
    strncpy4(st.channelName, sizeof st.channelName, name, 0);
    strncpy4(st.localIp, sizeof st.localIp, localIp != nullptr ? localIp : "", 0);
    strncpy4(st.mediaDriver, sizeof st.mediaDriver, driverName != nullptr ? driverName : "", 0);
    strncpy4(st.localSdp, sizeof st.localSdp, settings->localSdp, 0);
    strncpy4(st.remoteSdp, sizeof st.remoteSdp, settings->remoteSdp, 0);
    st.errorText = "";
    st.timing = timing;
    st.useRtcp = settings->useRtcp;
    st.msPerPkt = settings->msPerPkt;
    st.g711PreferAlaw = settings->g711PreferAlaw;
    ch->tick.startOffset = kTickStartOffsetUs;
    listInitHead(&ch->txQueue, nullptr, nullptr, nullptr);
    listInitHead(&ch->timers, nullptr, nullptr, nullptr);

    // Names and levels are set before the driver lookup, because the failure messages below
    // already log through this channel.
    static const char *const kNames[TK_LOG_NAMES] = {"T.38", "RTP", "", "CHA", "XXX", "T.4"};
    static const int kLevels[TK_LOG_NAMES] = {0, 1, 0, 0, 0, 0};
    for (int i = 0; i < TK_LOG_NAMES; i++) {
        tkSetLogNames(ch, i, kNames[i]);
        ch->logLevels[i] = kLevels[i];
    }

    ch->driver = tkGetDriverByName(driverName);
    if (ch->driver == nullptr) {
        tkLogInternal(ch, 0, "(%s) no media driver is named \"%s\"", __func__, driverName != nullptr ? driverName : "");
        // The channel is not yet listed and has no driver handle, so freeing the record is enough
        // on both failure paths.
        my_free(ch, __func__, __LINE__);
        return nullptr;
    }
    ch->driverHandle = openDriver(ch, ch->driver, driverName, localIp, portLow, portHigh, settings);
    if (ch->driverHandle == nullptr) {
        tkLogInternal(ch, 0, "(%s) driver open failed", __func__);
        my_free(ch, __func__, __LINE__);
        return nullptr;
    }
    // The driver's own answer replaces the requested address stored above, and gives the port
    // picked between portLow and portHigh.
    readLocalAddress(ch);
    if (timing == TK_TIMING_MASTER || timing == TK_TIMING_PLL) tkStartTickClock(ch);
    // Linked only once the driver is open, so tkFindChannelByName cannot return a channel whose
    // creation may still fail.
    listInsertAtHead(&tkRoot.channels, ch);
    tkLogInternal(ch, 1, "(%s) channel opened (name=%s, ptr=%p)", __func__, name, static_cast<void *>(ch));
    return ch;
}

int tkReOpenChannel(TkChannel *ch, const char *localIp, int portLow, int portHigh, const char *driverName, int timing,
                    const MediaSettings *settings) {
    if (ch == nullptr || settings == nullptr || localIp == nullptr || driverName == nullptr) return -1;
    ChannelStatus &st = ch->settings;
    const char *name = st.channelName;
    // The open driver is kept only if address, driver name and RTCP use are unchanged and its port
    // fits the new range. With local port 5004, a range of 5000 to 5010 keeps it, and 6000 to 6010
    // forces a new open.
    bool sameTransport = strcasecmp(st.localIp, localIp) == 0 && strcasecmp(st.mediaDriver, driverName) == 0 &&
                         portLow <= st.localPort && st.localPort <= portHigh && st.useRtcp == settings->useRtcp;
    // A failed control sets this to -1 but the remaining ones are still tried, so the driver may
    // have taken some new values although the stored settings stay old.
    int result = 0;
    if (sameTransport) {
        bool sdpTaken = false;
        if (strcasecmp(settings->localSdp, st.localSdp) != 0) {
            if (setText(ch, DRVCTL_SET_LOCAL_SDP, settings->localSdp) != 0) {
                tkLogInternal(ch, 0, "(%s) channel re-opened failed in DRVCTL_SET_LOCAL_SDP (name=%s)", __func__, name);
                result = -1;
            } else {
                sdpTaken = true;
            }
        }
        if (strcasecmp(settings->remoteSdp, st.remoteSdp) != 0) {
            if (setText(ch, DRVCTL_SET_REMOTE_SDP, settings->remoteSdp) != 0) {
                tkLogInternal(ch, 0, "(%s) channel re-opened failed in DRVCTL_SET_REMOTE_SDP (name=%s)", __func__,
                              name);
                result = -1;
            } else {
                sdpTaken = true;
            }
        }
        // SRTP is updated once, after both descriptions were handled, and only if the driver
        // accepted at least one changed description.
        if (sdpTaken && setValue(ch, DRVCTL_UPDATE_SRTP, 0) != 0) {
            tkLogInternal(ch, 0, "(%s) channel re-opened failed in DRVCTL_UPDATE_SRTP (name=%s)", __func__, name);
            result = -1;
        }
        if (settings->msPerPkt != st.msPerPkt && setValue(ch, DRVCTL_SET_MS_PER_PKT, settings->msPerPkt) != 0) {
            tkLogInternal(ch, 0, "(%s) channel re-opened failed in DRVCTL_SET_MS_PER_PKT (name=%s)", __func__, name);
            result = -1;
        }
        if (settings->g711PreferAlaw != st.g711PreferAlaw &&
            setValue(ch, DRVCTL_SET_G711_PREFER_ALAW, settings->g711PreferAlaw) != 0) {
            // Unlike the failures above, this one also closes the driver, and the channel stays
            // listed without an open one.
            closeDriver(ch);
            tkLogInternal(ch, 0, "(%s) channel re-opened failed in DRVCTL_SET_G711_PREFER_ALAW (name=%s)", __func__,
                          name);
            result = -1;
        }
    } else {
        DrvCtlParam mode{};
        if (ch->driverHandle != nullptr) {
            // The receive mode must be asked for before the close, since the new driver instance
            // knows nothing of it. If no driver was open, mode stays zero and zeros are restored
            // below.
            tkDriverCtrl(ch, DRVCTL_GET_RX_MODE, &mode);
            closeDriver(ch);
        }
        const TkMediaDriver *driver = tkGetDriverByName(driverName);
        if (driver == nullptr) {
            tkLogInternal(ch, 0, "(%s) no media driver is named \"%s\" (name=%s)", __func__, driverName, name);
            // The old driver is already closed here and on a failed open below, so the channel
            // remains listed but its controls return -1 until a later re-open succeeds.
            return -1;
        }
        ch->driver = driver;
        ch->driverHandle = openDriver(ch, driver, driverName, localIp, portLow, portHigh, settings);
        if (ch->driverHandle == nullptr) {
            tkLogInternal(ch, 0, "(%s) channel re-opened failed (open return NULL) (name=%s)", __func__, name);
            return -1;
        }
        DrvCtlParam restore{};
        restore.value = mode.value;
        restore.value2 = mode.value2;
        tkDriverCtrl(ch, DRVCTL_SET_RX_MODE, &restore);
    }
    if (result != 0) return result;

    strncpy4(st.localSdp, sizeof st.localSdp, settings->localSdp, 0);
    strncpy4(st.remoteSdp, sizeof st.remoteSdp, settings->remoteSdp, 0);
    strncpy4(st.localIp, sizeof st.localIp, localIp, 0);
    strncpy4(st.mediaDriver, sizeof st.mediaDriver, driverName, 0);
    st.timing = timing;
    st.useRtcp = settings->useRtcp;
    st.msPerPkt = settings->msPerPkt;
    st.errorText = "";
    // The modem driver answers in the text, the T.38 driver with -1 in the value: take whichever
    // holds a flag, else what the command asked for.
    st.g711PreferAlaw = settings->g711PreferAlaw;
    DrvCtlParam alaw{};
    alaw.text = alaw.buffer;
    if (tkDriverCtrl(ch, DRVCTL_GET_G711_PREFER_ALAW, &alaw) == 0) {
        // Text "1" gives 1 whatever the value holds. Empty text with value -1 gives -1, which the
        // range check rejects, so the requested setting stays.
        int v = alaw.buffer[0] != '\0' ? atoi(alaw.buffer) : alaw.value;
        if (v == 0 || v == 1) st.g711PreferAlaw = v;
    }
    // Must follow the copy of localIp above, which would otherwise overwrite the address the
    // driver reports.
    readLocalAddress(ch);
    tkLogInternal(ch, 0, "(%s) channel re-opened (name=%s)", __func__, name);
    return 0;
}

// The match is exact and respects case, unlike the driver lookup. Creation does not refuse
// duplicate names, and since new channels go to the head of the list, the newest one is found.
TkChannel *tkFindChannelByName(const char *name) {
    if (name == nullptr) return nullptr;
    for (auto *ch = static_cast<TkChannel *>(listGetFirst(&tkRoot.channels)); ch != nullptr;
         ch = static_cast<TkChannel *>(listGetNext(ch)))
        if (strcmp(ch->settings.channelName, name) == 0) return ch;
    return nullptr;
}

void tkDestroyChannel(TkChannel *ch) {
    tkLogInternal(ch, 1, "(%s) destroy CHANNELPTR=%p\n", __func__, static_cast<void *>(ch));
    if (ch == nullptr) return;
    // Timers, tick and queued data go before the driver is closed, and the channel leaves the list
    // before its memory is freed. The statistics still read the record, so they come just before
    // the free.
    tkStopAllSessionTimers(ch);
    tkReleaseTickTimer(ch);
    tkFlushTxData(ch);
    listRemoveElement(&tkRoot.channels, ch);
    closeDriver(ch);
    printTimingStatistics(ch);
    my_free(ch, __func__, __LINE__);
}

// Takes the head afresh on each pass, because tkCloseChannel unlinks and frees it; a saved next
// pointer is not needed.
void tkDestroyAllChannels(TkAnnounceFn announce, void *host, const char *statusText) {
    while (auto *ch = static_cast<TkChannel *>(listGetFirst(&tkRoot.channels))) tkCloseChannel(ch, announce, host, statusText);
}

void tkCloseChannel(TkChannel *ch, TkAnnounceFn announce, void *host, const char *statusText) {
    // The channel goes first, so that what its driver wrote (".tx") is complete when the
    // signalling side hears that it is closed; the announcement carries a copy of its status.
    auto *status = static_cast<ChannelStatus *>(my_malloc(sizeof(ChannelStatus), __func__, __LINE__));
    // Copied first because tkDestroyChannel frees the original. If there is no memory for the
    // copy, the channel is still destroyed but nothing is announced.
    if (status != nullptr) *status = ch->settings;
    tkDestroyChannel(ch);
    // The copy is freed right after this call, so the callback must not keep the pointer.
    if (status != nullptr && announce != nullptr) announce(host, status, statusText);
    my_free(status, __func__, __LINE__);
}

int tkChannelAvailable(const TkChannel *channel) {
    return channel != nullptr && channel->upperInstance == nullptr && !channel->ended ? 1 : 0;
}

int tkBeginSession(TkChannel *channel, TkProtocolInterface *interface, void *instance) {
    // A channel serves one instance in its life, also after that instance was freed.
    if (channel == nullptr || channel->upperInstance != nullptr || channel->ended) return -1;
    channel->upperInterface = interface;
    channel->upperInstance = instance;
    return 0;
}

// Only the bound instance may end the session. upperInstance is left set, which together with
// ended keeps tkBeginSession from binding another one.
int tkEndSession(TkChannel *channel, void *instance) {
    if (channel == nullptr || instance != channel->upperInstance) return -1;
    tkStopAllSessionTimers(channel);
    stopTickTimer(channel);
    tkFlushTxData(channel);
    int r = tkSetRxMode(channel, TKM_IDLE, 0);
    tkLogInternal(channel, 1, "(%s) SetRxMode result=%d (name=%s)", __func__, r, channel->settings.channelName);
    channel->ended = 1;
    return 0;
}

void *tkGetUpperLayer(TkChannel *channel, TkProtocolInterface **interfaceOut) {
    if (channel == nullptr) return nullptr;
    if (interfaceOut != nullptr) *interfaceOut = channel->upperInterface;
    return channel->upperInstance;
}

// Reports the flag set by tkEndSession; a null channel gives 0.
int tkKillRequested(TkChannel *channel) { return channel != nullptr ? channel->ended : 0; }

// Points into the live channel record, so the result is valid only until the channel is destroyed.
ChannelStatus *tkGetSettings(TkChannel *channel) { return channel != nullptr ? &channel->settings : nullptr; }

const char *tkGetMediaDrvName(TkChannel *channel) {
    return channel != nullptr ? channel->settings.mediaDriver : nullptr;
}

int tkChannelCarriesT38(TkChannel *channel) {
    if (channel == nullptr || channel->driver == nullptr || channel->driverHandle == nullptr) return 0;
    // CarriesT38 is optional in a driver: a missing function counts as no, and any nonzero answer
    // becomes 1.
    return channel->driver->CarriesT38 != nullptr && channel->driver->CarriesT38(channel->driverHandle) != 0 ? 1 : 0;
}

}  // namespace tarvik
