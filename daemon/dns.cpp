// The c-ares channel and its sockets on the daemon's event loop.

#include "daemon/dns.h"

#include <event2/event.h>

#include <cstdio>

#include "daemon/dorvel.h"

namespace dorvel {

namespace {
constexpr char kLogSource[] = "dorvel";

#define DNSLOG(level, fmt, ...)                                                         \
    ::dorvel::dnsDebug((level), "%s:%s[%4d]: " fmt "\n", kLogSource, __func__, __LINE__ \
                       __VA_OPT__(, ) __VA_ARGS__)
}  // namespace

DnsState dns;

int digInit(ares_options *options, ares_channel *channel, ares_sock_state_cb stateCallback,
            void *callbackData) {
    int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) {
        fprintf(stderr, "ares_library_init: %s\n", ares_strerror(status));
        return 1;
    }
    options->sock_state_cb = stateCallback;
    options->sock_state_cb_data = callbackData;
    status = ares_init_options(channel, options, ARES_OPT_FLAGS | ARES_OPT_SOCK_STATE_CB);
    if (status != ARES_SUCCESS) {
        fprintf(stderr, "ares_init_options: %s\n", ares_strerror(status));
        ares_library_cleanup();
        return 1;
    }
    return 0;
}

int digClose(DnsState *state) {
    ares_destroy(state->channel);
    state->channel = nullptr;
    for (int fd = 0; fd < DNS_MAX_FDS; ++fd) aresSockFree(fd);
    if (state->timeoutEvent != nullptr) {
        event_free(state->timeoutEvent);
        state->timeoutEvent = nullptr;
    }
    ares_library_cleanup();
    return 0;
}

void aresSockStateCb(void *data, ares_socket_t descriptor, int readable, int writable) {
    (void)data;
    DNSLOG(4, "DNSARESSOCKETSTATECB: %d, %d, %d", descriptor, readable, writable);
    if (descriptor >= 0 && descriptor < DNS_MAX_FDS) {
        DnsSocketSlot &slot = dns.sockets[descriptor];
        if (slot.ev != nullptr) {
            if (!readable && !writable) {
                aresSockFree(descriptor);
                return;
            }
            if (slot.readable != readable || slot.writable != writable) aresSockFree(descriptor);
        }
        if (slot.ev == nullptr) {
            short events = static_cast<short>((readable ? EV_READ : 0) | (writable ? EV_WRITE : 0));
            aresSockCreate(descriptor, events);
            slot.readable = readable;
            slot.writable = writable;
        }
    }
    setDigTimeout();
}

int aresSockCreate(int descriptor, short events) {
    DNSLOG(4, "%d", descriptor);
    if (descriptor < 0 || descriptor >= DNS_MAX_FDS) {
        DNSLOG(0, "MAX_FDS: to many files open %d>=%d", descriptor, DNS_MAX_FDS);
        return 2;
    }
    DNSLOG(4, "add event for fd=%d events=%02x", descriptor, events);
    event *ev = event_new(dorvelLibEventBase, descriptor, static_cast<short>(events | EV_PERSIST),
                          dnsEventCb, reinterpret_cast<void *>(static_cast<intptr_t>(descriptor)));
    dns.sockets[descriptor].ev = ev;
    if (ev == nullptr || event_add(ev, nullptr) != 0) {
        DNSLOG(0, "Could not create event!");
        return 1;
    }
    return 0;
}

void aresSockFree(int descriptor) {
    if (descriptor < 0 || descriptor >= DNS_MAX_FDS) return;
    DnsSocketSlot &slot = dns.sockets[descriptor];
    if (slot.ev == nullptr) return;
    DNSLOG(4, "del event for fd=%d", descriptor);
    event_free(slot.ev);
    slot = DnsSocketSlot{};
}

void dnsEventCb(int descriptor, short what, void *argument) {
    DNSLOG(4, "DNSEVENTCB: %p", argument);
    ares_socket_t readFd = ARES_SOCKET_BAD;
    ares_socket_t writeFd = ARES_SOCKET_BAD;
    // The timeout event carries no socket.
    if ((what & (EV_READ | EV_WRITE)) != 0 && descriptor >= 0 && descriptor < DNS_MAX_FDS) {
        if (dns.sockets[descriptor].readable) readFd = descriptor;
        if (dns.sockets[descriptor].writable) writeFd = descriptor;
    }
    ares_process_fd(dns.channel, readFd, writeFd);
    setDigTimeout();
}

void setDigTimeout() {
    if (dns.timeoutEvent != nullptr) {
        event_free(dns.timeoutEvent);
        dns.timeoutEvent = nullptr;
    }
    if (dns.channel == nullptr) return;
    struct timeval space{};
    struct timeval *next = ares_timeout(dns.channel, nullptr, &space);
    dns.timeoutEvent = evtimer_new(dorvelLibEventBase, dnsEventCb, nullptr);
    if (dns.timeoutEvent == nullptr || (next != nullptr && evtimer_add(dns.timeoutEvent, next) != 0))
        DNSLOG(0, "Could not create event!");
}

}  // namespace dorvel
