#pragma once
// Channels: one media driver instance with its settings, transmit queue, timers, tick clock and
// log names, and at most one bound protocol-layer instance.

#include <span>

#include "engine/engine_main.h"
#include "engine/tk_layer.h"
#include "engine/tk_types.h"

namespace tarvik {

// The channel-level drivers the program is built with; the table must outlive every channel.
void tkSetMediaDrivers(std::span<const TkMediaDriverEntry> drivers);
// The driver of the first entry whose prefix begins the name (without case), or NULL.
const TkMediaDriver *tkGetDriverByName(const char *name);
// A new open channel at the head of the channel list, or NULL (name missing or longer than 128
// characters, no driver of that name, or the driver's open failed).
TkChannel *tkCreateChannel(const char *name, const char *localIp, int portLow, int portHigh, const char *driverName,
                           int timing, const MediaSettings *settings);
// 0, or -1 when a driver control or the new open failed (the stored settings then stay).
[[nodiscard]] int tkReOpenChannel(TkChannel *channel, const char *localIp, int portLow, int portHigh,
                                  const char *driverName, int timing, const MediaSettings *settings);
void tkDestroyChannel(TkChannel *channel);
using TkAnnounceFn = void (*)(void *host, ChannelStatus *status, const char *statusText);
// Destroys the channel, then announces it with its last status.
void tkCloseChannel(TkChannel *channel, TkAnnounceFn announce, void *host, const char *statusText);
// Closes every channel as tkCloseChannel does, newest first.
void tkDestroyAllChannels(TkAnnounceFn announce, void *host, const char *statusText);

void *tkGetUpperLayer(TkChannel *channel, TkProtocolInterface **interfaceOut);
int tkKillRequested(TkChannel *channel);
ChannelStatus *tkGetSettings(TkChannel *channel);
// Calls the driver's Ctrl; -1 when the channel has no open driver.
int tkDriverCtrl(TkChannel *channel, int code, DrvCtlParam *param);

}  // namespace tarvik
