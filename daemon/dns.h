#pragma once
// The daemon's DNS channel: one c-ares channel driven by dorvelLibEventBase.

#include <ares.h>

#include <cstdint>

struct event;

namespace dorvel {

constexpr int DNS_MAX_FDS = 4096;   // socket slots, one per descriptor 0..4095

// One c-ares socket as c-ares last asked for it.
struct DnsSocketSlot {
    event  *ev;         // persistent read/write event, or nullptr
    int32_t readable;
    int32_t writable;
};

// The module's state record; start-up clears it before digInit.
struct DnsState {
    ares_channel  channel;
    DnsSocketSlot sockets[DNS_MAX_FDS];
    event        *timeoutEvent;   // drives c-ares's own timeouts, or nullptr
};

extern DnsState dns;

// digInit sets up the library and the channel with the given options and socket-state
// callback. Returns 0 when the channel is ready, 1 on failure (written to stderr).
int digInit(ares_options *options, ares_channel *channel, ares_sock_state_cb stateCallback,
            void *callbackData);

// digClose ends the channel and the library. Returns 0.
int digClose(DnsState *state);

// aresSockStateCb follows c-ares's interest in a socket with a libevent event.
void aresSockStateCb(void *data, ares_socket_t descriptor, int readable, int writable);

// aresSockCreate returns 0, 1 (event not added) or 2 (descriptor has no slot).
int aresSockCreate(int descriptor, short events);
void aresSockFree(int descriptor);

// dnsEventCb handles socket events and the timeout event.
void dnsEventCb(int descriptor, short what, void *argument);

// setDigTimeout re-arms the timeout event for c-ares's next timeout.
void setDigTimeout();

}  // namespace dorvel
