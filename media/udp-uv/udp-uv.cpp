#include "media/udp-uv/udp-uv.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <re_mem.h>
#define DEBUG_MODULE "udp"
#define DEBUG_LEVEL 5
#include <re_dbg.h>
}

#include "runtime/fetch_hints.h"
#include "runtime/my_malloc.h"

// Kernel send and receive buffers of every socket, in octets.
constexpr int kSockBufSize = 65536;
constexpr size_t kRxSize = 8192;
// Room for any UDP datagram: the receive buffer never cuts one short.
constexpr size_t kRxBufferSize = 65536;

struct udp_sock {
    struct list helpers;  // udp_helper, sorted by layer, lowest first
    udp_recv_h *rh;       // never NULL
    udp_error_h *eh;      // stored, never called
    void *arg;            // of rh
    size_t rxsz;          // stored, not used
    size_t rxPresz;       // stored, not used
    uv_poll_t *handle;    // owned; freed in its close callback; data points back here until closed
    int fd;               // the bound socket, or -1
    bool closed;          // set by the destructor: no delivery, no sending
    struct sa local;      // the bound address as asked for (port 0 stays 0)
    struct list pending;  // SendRequest: datagrams the kernel could not take at once, in order
};

struct udp_helper {
    struct le le;  // in udp_sock::helpers
    int layer;
    udp_helper_send_h *sh;  // never NULL
    udp_helper_recv_h *rh;  // never NULL
    void *arg;
};

namespace tarvik {
namespace {

// A socket's handle on the loop, with the records its datagrams' handlers read (see
// udpSetReadRecords): the readable event brings the handle, so the hints are read after one
// wait and every record is on its way at once, instead of each one waited for in turn as the
// chain from the socket to the handlers reaches it.
struct PollHandle {
    uv_poll_t poll;  // first: the handle's address is this record's
    const void *readRecords[kUdpReadRecords];  // unused entries NULL
};

// A datagram that the kernel could not take at once, with its own copy of the octets.
struct SendRequest {
    struct le le;  // in udp_sock::pending
    struct sa to;
    size_t length;
    uint8_t data[];
};

// One receive buffer for every socket on the loop, as datagrams are delivered one at a time: a
// buffer per socket would put a cold block in the way of each datagram once there are many
// channels. NULL until the first datagram and again when the last socket goes.
struct mbuf *sharedRx = nullptr;
size_t liveSockets = 0;

void noRecv(const struct sa *, struct mbuf *, void *) {}
bool noHelperSend(int *, struct sa *, struct mbuf *, void *) { return false; }
bool noHelperRecv(struct sa *, struct mbuf *, void *) { return false; }

void handleClosed(uv_handle_t *h) noexcept { my_free(h, "udp_sock", __LINE__); }

void helperDestructor(void *arg) noexcept {
    auto *uh = static_cast<udp_helper *>(arg);
    if (uh->le.list != nullptr) list_unlink(&uh->le);
}

void sockDestructor(void *arg) noexcept {
    auto *us = static_cast<udp_sock *>(arg);
    while (struct le *le = list_head(&us->helpers)) {
        void *uh = le->data;
        list_unlink(le);
        mem_deref(uh);
    }
    us->closed = true;
    if (us->handle != nullptr) {
        // A datagram being delivered right now sees the socket gone through this pointer.
        us->handle->data = nullptr;
        uv_handle_t *h = reinterpret_cast<uv_handle_t *>(us->handle);
        // Closing stops the polling at once, so the descriptor may go right after.
        if (!uv_is_closing(h)) uv_close(h, handleClosed);
        us->handle = nullptr;
    }
    if (us->fd >= 0) close(us->fd);
    us->fd = -1;
    while (struct le *le = list_head(&us->pending)) {
        list_unlink(le);
        my_free(le->data, "udp_send", __LINE__);
    }
    if (liveSockets > 0 && --liveSockets == 0) sharedRx = static_cast<struct mbuf *>(mem_deref(sharedRx));
}

// The length of a destination address by its family, as libuv reckons it; 0 for a family that
// cannot be sent to.
socklen_t destinationLength(const struct sa *to) {
    switch (to->u.sa.sa_family) {
    case AF_INET: return sizeof(struct sockaddr_in);
    case AF_INET6: return sizeof(struct sockaddr_in6);
    default: return 0;
    }
}

// The shared buffer, zeroed when new; NULL when out of memory.
struct mbuf *rxBuffer() {
    if (sharedRx == nullptr) {
        sharedRx = mbuf_alloc(kRxBufferSize);
        if (sharedRx != nullptr) memset(sharedRx->buf, 0, sharedRx->size);
    }
    return sharedRx;
}

// Offers the datagram to the helpers, lowest layer first, then to the receive handler. Returns
// early when a handler destroyed the socket.
void deliver(uv_poll_t *h, udp_sock *us, struct sa *src, struct mbuf *mb) {
    struct le *le = list_head(&us->helpers);
    while (le != nullptr) {
        auto *uh = static_cast<udp_helper *>(mem_ref(le->data));
        bool consumed = uh->rh(src, mb, uh->arg);
        le = uh->le.next;
        mem_deref(uh);
        if (h->data == nullptr || consumed) return;
    }
    us->rh(src, mb, us->arg);
}

// One datagram per turn of the loop: the poll is level-triggered, so a socket with more waiting
// is reported again at once, and a lone datagram costs one recvmsg instead of a second one that
// only finds the socket empty.
void receiveOne(uv_poll_t *h, udp_sock *us) {
    struct mbuf *rx = rxBuffer();
    if (rx == nullptr) return;
    struct sockaddr_storage from;
    struct iovec iov = {rx->buf, rx->size};
    struct msghdr msg {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t nread;
    do nread = recvmsg(us->fd, &msg, 0);
    while (nread < 0 && errno == EINTR);
    // Errors (a pending ICMP error is read and cleared here) and empty datagrams carry nothing.
    if (nread <= 0 || msg.msg_namelen == 0) return;
    struct sa src;
    if (sa_set_sa(&src, reinterpret_cast<struct sockaddr *>(&from)) != 0) return;
    // Our own reference keeps the buffer alive if a handler destroys the last socket.
    auto *mb = static_cast<struct mbuf *>(mem_ref(rx));
    mb->pos = 0;
    mb->end = static_cast<size_t>(nread);
    deliver(h, us, &src, mb);
    if (sharedRx == mb) {
        if (mem_nrefs(mb) > 2) {
            // A handler kept the buffer: the next datagram gets a new one.
            sharedRx = static_cast<struct mbuf *>(mem_deref(sharedRx));
        } else {
            // Cleared again, so every datagram lands in a zeroed buffer as with a fresh block.
            size_t used = mb->end > static_cast<size_t>(nread) ? mb->end : static_cast<size_t>(nread);
            memset(mb->buf, 0, used < mb->size ? used : mb->size);
        }
    }
    mem_deref(mb);
}

// The queued datagrams in order, as many as the kernel takes in one sendmmsg at a time; true
// when the queue is empty. A datagram the kernel refuses for good is dropped, as the immediate
// send's caller has already been told it went.
bool flushPending(udp_sock *us) {
    constexpr unsigned kBatch = 16;
    while (list_head(&us->pending) != nullptr) {
        struct mmsghdr msgs[kBatch] {};
        struct iovec iov[kBatch];
        unsigned n = 0;
        for (struct le *le = list_head(&us->pending); le != nullptr && n < kBatch; le = le->next, n++) {
            auto *req = static_cast<SendRequest *>(le->data);
            iov[n] = {req->data, req->length};
            msgs[n].msg_hdr.msg_name = &req->to.u.sa;
            msgs[n].msg_hdr.msg_namelen = destinationLength(&req->to);
            msgs[n].msg_hdr.msg_iov = &iov[n];
            msgs[n].msg_hdr.msg_iovlen = 1;
        }
        int sent;
        do sent = sendmmsg(us->fd, msgs, n, 0);
        while (sent < 0 && errno == EINTR);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) return false;
        // An error belongs to the first datagram: it goes, and the rest are tried again.
        const int done = sent > 0 ? sent : 1;
        for (int i = 0; i < done; i++) {
            struct le *le = list_head(&us->pending);
            list_unlink(le);
            my_free(le->data, "udp_send", __LINE__);
        }
    }
    return true;
}

void pollEvent(uv_poll_t *h, int status, int events) noexcept {
    if ((events & UV_READABLE) != 0) fetchAhead(reinterpret_cast<const PollHandle *>(h)->readRecords);
    auto *us = static_cast<udp_sock *>(h->data);
    if (us == nullptr || us->closed) return;
    if (status < 0) events = UV_READABLE | (list_isempty(&us->pending) ? 0 : UV_WRITABLE);
    if ((events & UV_WRITABLE) != 0 && flushPending(us)) uv_poll_start(h, UV_READABLE, pollEvent);
    if ((events & UV_READABLE) != 0) receiveOne(h, us);
}

// Sends at once, or queues a private copy behind what waits already or when the kernel cannot
// take it now (or refused it): the caller reuses its buffer as soon as we return.
int sendNow(udp_sock *us, const struct sa *to, const uint8_t *data, size_t length) {
    if (list_isempty(&us->pending)) {
        struct iovec iov = {const_cast<uint8_t *>(data), length};
        struct msghdr msg {};
        msg.msg_name = const_cast<struct sockaddr *>(&to->u.sa);
        msg.msg_namelen = destinationLength(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n;
        do n = sendmsg(us->fd, &msg, 0);
        while (n < 0 && errno == EINTR);
        if (n >= 0) return 0;
    }
    auto *req = static_cast<SendRequest *>(my_calloc(1, sizeof(SendRequest) + length, "udp_send", __LINE__));
    if (req == nullptr) return -1;
    req->to = *to;
    req->length = length;
    if (length > 0) memcpy(req->data, data, length);
    const bool first = list_isempty(&us->pending);
    list_append(&us->pending, &req->le, req);
    if (first) {
        // Tried again at once, as a refusal may have been passing; what is left waits for room.
        if (flushPending(us)) return 0;
        return uv_poll_start(us->handle, UV_READABLE | UV_WRITABLE, pollEvent);
    }
    return 0;
}

// Datagrams held between udpHoldSends and udpReleaseSends, in the order they were given, each
// with a reference to its socket: one after another in a buffer of the loop's.
struct HeldSend {
    udp_sock *us;
    struct sa to;
    size_t length;
    uint8_t data[];
};
constexpr size_t kHoldBufferSize = 256 * 1024;
constexpr size_t kHoldMax = 1500;  // larger datagrams go at once
alignas(HeldSend) uint8_t holdBuffer[kHoldBufferSize];
size_t holdUsed = 0;
bool holding = false;

size_t heldSize(size_t length) {
    const size_t size = sizeof(HeldSend) + length;
    return (size + alignof(HeldSend) - 1) & ~(alignof(HeldSend) - 1);
}

void sendHeld() {
    size_t at = 0;
    while (at < holdUsed) {
        auto *h = reinterpret_cast<HeldSend *>(holdBuffer + at);
        at += heldSize(h->length);
        // The next socket's record is cold: it comes in while this datagram goes.
        if (at < holdUsed) __builtin_prefetch(reinterpret_cast<HeldSend *>(holdBuffer + at)->us);
        if (!h->us->closed && h->us->fd >= 0) (void)sendNow(h->us, &h->to, h->data, h->length);
        mem_deref(h->us);
    }
    holdUsed = 0;
}

// Holds a copy of the datagram; false when it must go at once (too large, or the socket has
// datagrams queued, which it must stay behind): what is held goes first, so that the order of
// sending stays the order of the calls.
bool hold(udp_sock *us, const struct sa *to, const uint8_t *data, size_t length) {
    if (length > kHoldMax || !list_isempty(&us->pending)) {
        sendHeld();
        return false;
    }
    const size_t size = heldSize(length);
    if (holdUsed + size > kHoldBufferSize) sendHeld();
    auto *h = reinterpret_cast<HeldSend *>(holdBuffer + holdUsed);
    h->us = static_cast<udp_sock *>(mem_ref(us));
    h->to = *to;
    h->length = length;
    if (length > 0) memcpy(h->data, data, length);
    holdUsed += size;
    return true;
}

// Numeric host text of a local address; an IPv6 link-local address gets "%" and its interface.
bool hostText(const struct sa *local, char *host, size_t size) {
    int af = sa_af(local);
    if (af == AF_INET) return inet_ntop(AF_INET, &local->u.in.sin_addr, host, static_cast<socklen_t>(size)) != nullptr;
    if (af != AF_INET6) return false;
    if (inet_ntop(AF_INET6, &local->u.in6.sin6_addr, host, static_cast<socklen_t>(size)) == nullptr) return false;
    if (IN6_IS_ADDR_LINKLOCAL(&local->u.in6.sin6_addr) && local->u.in6.sin6_scope_id != 0) {
        char ifname[IF_NAMESIZE];
        if (if_indextoname(local->u.in6.sin6_scope_id, ifname) != nullptr) {
            size_t n = strlen(host);
            snprintf(host + n, size - n, "%%%s", ifname);
        }
    }
    return true;
}

// Binds the handle to the first address that takes it; 0 or the last (negative) error.
int bindFirst(udp_sock *us, const struct addrinfo *list) {
    int err = UV_EADDRNOTAVAIL;
    for (const struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
        if (fd < 0) {
            err = -errno;
            continue;
        }
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = -errno;
            close(fd);
            continue;
        }
        // Address reuse as libuv's UDP handles set it on the sockets they adopt.
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        err = uv_poll_init_socket(uv_default_loop(), us->handle, fd);
        if (err != 0) {
            close(fd);
            continue;
        }
        us->fd = fd;
        sa_set_sa(&us->local, ai->ai_addr);
        return 0;
    }
    return err;
}

int listenOn(udp_sock *us, const struct sa *local) {
    char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
    char service[8] = "0";
    struct addrinfo hints {};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    bool haveHost = false;
    if (local != nullptr) {
        hints.ai_family = sa_af(local);
        haveHost = hostText(local, host, sizeof(host));
        snprintf(service, sizeof(service), "%u", sa_port(local));
    }
    struct addrinfo *list = nullptr;
    int rc = getaddrinfo(haveHost ? host : nullptr, service, &hints, &list);
    if (rc != 0) {
        dbg_printf(DBG_WARNING, "udp: listen: getaddrinfo: %s:%s (%s)\n", haveHost ? host : "(null)", service,
                   gai_strerror(rc));
        return EADDRNOTAVAIL;
    }
    int err = bindFirst(us, list);
    freeaddrinfo(list);
    if (err != 0) return err;
    us->rh = us->rh != nullptr ? us->rh : noRecv;
    us->rxsz = kRxSize;
    udp_sockbuf_set(us, kSockBufSize);
    return uv_poll_start(us->handle, UV_READABLE, pollEvent);
}

}  // namespace

void udpHoldSends() { holding = true; }

void udpSetReadRecords(struct udp_sock *us, std::span<const void *const> records) {
    if (us == nullptr || us->handle == nullptr) return;
    setFetchHints(reinterpret_cast<PollHandle *>(us->handle)->readRecords, records);
}

void udpReleaseSends() {
    holding = false;
    sendHeld();
}

}  // namespace tarvik

using namespace tarvik;

extern "C" int udp_listen(struct udp_sock **usp, const struct sa *local, udp_recv_h *rh, void *arg) {
    if (usp == nullptr) return EINVAL;
    auto *us = static_cast<udp_sock *>(mem_zalloc(sizeof(udp_sock), sockDestructor));
    if (us == nullptr) return ENOMEM;
    liveSockets++;  // from here on the destructor counts it off
    list_init(&us->helpers);
    us->rh = rh;
    us->arg = arg;
    list_init(&us->pending);
    us->fd = -1;
    us->handle = static_cast<uv_poll_t *>(my_calloc(1, sizeof(PollHandle), "udp_sock", __LINE__));
    if (us->handle == nullptr) {
        mem_deref(us);
        return ENOMEM;
    }
    int err = listenOn(us, local);
    if (us->fd < 0) {
        // Never initialised: nothing for the loop to close.
        my_free(us->handle, "udp_sock", __LINE__);
        us->handle = nullptr;
    } else {
        us->handle->data = us;
    }
    if (err != 0) {
        mem_deref(us);
        return err;
    }
    *usp = us;
    return 0;
}

extern "C" int udp_send(struct udp_sock *us, const struct sa *dst, struct mbuf *mb) {
    if (us == nullptr || dst == nullptr || mb == nullptr || us->closed || us->handle == nullptr) return EINVAL;
    struct sa to = *dst;  // the send handlers may change it
    struct le *le = list_tail(&us->helpers);
    while (le != nullptr) {
        auto *uh = static_cast<udp_helper *>(mem_ref(le->data));
        int err = 0;
        bool handled = uh->sh(&err, &to, mb, uh->arg);
        le = uh->le.prev;
        mem_deref(uh);
        if (handled || err != 0) return err;
    }
    if (us->closed || us->fd < 0 || mb->end < mb->pos) return EINVAL;
    size_t length = mb->end - mb->pos;
    if (destinationLength(&to) == 0) return UV_EINVAL;
    if (holding && hold(us, &to, mb->buf + mb->pos, length)) return 0;
    return sendNow(us, &to, mb->buf + mb->pos, length);
}

extern "C" int udp_register_helper(struct udp_helper **uhp, struct udp_sock *us, int layer, udp_helper_send_h *sh,
                                   udp_helper_recv_h *rh, void *arg) {
    if (us == nullptr) return EINVAL;
    auto *uh = static_cast<udp_helper *>(mem_zalloc(sizeof(udp_helper), helperDestructor));
    if (uh == nullptr) return ENOMEM;
    uh->layer = layer;
    uh->sh = sh != nullptr ? sh : noHelperSend;
    uh->rh = rh != nullptr ? rh : noHelperRecv;
    uh->arg = arg;
    // Kept sorted by layer; equal layers stay in registration order.
    struct le *pos = list_head(&us->helpers);
    while (pos != nullptr && static_cast<udp_helper *>(pos->data)->layer <= layer) pos = pos->next;
    if (pos != nullptr) list_insert_before(&us->helpers, pos, &uh->le, uh);
    else list_append(&us->helpers, &uh->le, uh);
    if (uhp != nullptr) *uhp = uh;
    return 0;
}

extern "C" int udp_sockbuf_set(struct udp_sock *us, int size) {
    if (us == nullptr || us->handle == nullptr) return EINVAL;
    if (us->fd < 0) return EINVAL;
    int err = 0;
    if (size == 0) return 0;  // nothing to set
    if (setsockopt(us->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) err = -errno;
    if (setsockopt(us->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) err = -errno;
    return err;
}

extern "C" int udp_sock_fd(const struct udp_sock *us, int) {
    if (us == nullptr) return -1;
    return us->fd;
}

extern "C" void udp_handler_set(struct udp_sock *us, udp_recv_h *rh, void *arg) {
    if (us == nullptr) return;
    us->rh = rh != nullptr ? rh : noRecv;
    us->arg = arg;
}

extern "C" int udp_local_get(const struct udp_sock *us, struct sa *local) {
    if (us == nullptr || local == nullptr || us->fd < 0) return EINVAL;
    struct sockaddr_storage ss;
    socklen_t length = sizeof(ss);
    if (getsockname(us->fd, reinterpret_cast<struct sockaddr *>(&ss), &length) != 0) return errno;
    return sa_set_sa(local, reinterpret_cast<struct sockaddr *>(&ss));
}

extern "C" int udp_setsockopt(struct udp_sock *us, int level, int optname, const void *optval, uint32_t optlen) {
    if (us == nullptr) return EINVAL;
    int fd = udp_sock_fd(us, 0);
    if (fd < 0) return 1;
    if (setsockopt(fd, level, optname, optval, optlen) != 0) return errno;
    return 0;
}

extern "C" void udp_rxsz_set(struct udp_sock *us, size_t rxsz) {
    if (us != nullptr) us->rxsz = rxsz;
}

extern "C" void udp_rxbuf_presz_set(struct udp_sock *us, size_t rx_presz) {
    if (us != nullptr) us->rxPresz = rx_presz;
}

extern "C" void udp_error_handler_set(struct udp_sock *us, udp_error_h *eh) {
    if (us != nullptr) us->eh = eh;
}
