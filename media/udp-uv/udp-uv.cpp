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

#include "runtime/my_malloc.h"

// Kernel send and receive buffers of every socket, in octets.
constexpr int kSockBufSize = 65536;
constexpr size_t kRxSize = 8192;

struct udp_sock {
    struct list helpers;  // udp_helper, sorted by layer, lowest first
    udp_recv_h *rh;       // never NULL
    udp_error_h *eh;      // stored, never called
    void *arg;            // of rh
    size_t rxsz;          // stored, not used
    size_t rxPresz;       // stored, not used
    uv_udp_t *handle;     // owned; freed in its close callback; data points back here until closed
    bool closed;          // set by the destructor: no delivery, no sending
    struct sa local;      // the bound address as asked for (port 0 stays 0)
    struct mbuf *rxBuf;   // the one reusable receive buffer; NULL until the first datagram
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

// A datagram that the kernel could not take at once, with its own copy of the octets.
struct SendRequest {
    uv_udp_send_t req;
    uint8_t data[];
};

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
        uv_udp_recv_stop(us->handle);
        // A datagram being delivered right now sees the socket gone through this pointer.
        us->handle->data = nullptr;
        uv_handle_t *h = reinterpret_cast<uv_handle_t *>(us->handle);
        if (!uv_is_closing(h)) uv_close(h, handleClosed);
        us->handle = nullptr;
    }
    us->rxBuf = static_cast<struct mbuf *>(mem_deref(us->rxBuf));
}

void allocRx(uv_handle_t *h, size_t suggested, uv_buf_t *buf) noexcept {
    buf->base = nullptr;
    buf->len = 0;
    auto *us = static_cast<udp_sock *>(h->data);
    if (us == nullptr) return;
    if (us->rxBuf == nullptr || us->rxBuf->size < suggested) {
        us->rxBuf = static_cast<struct mbuf *>(mem_deref(us->rxBuf));
        us->rxBuf = mbuf_alloc(suggested);
        if (us->rxBuf == nullptr) return;  // the loop reports ENOBUFS to recvDatagram
        memset(us->rxBuf->buf, 0, us->rxBuf->size);
    }
    buf->base = reinterpret_cast<char *>(us->rxBuf->buf);
    buf->len = us->rxBuf->size;
}

// Offers the datagram to the helpers, lowest layer first, then to the receive handler. Returns
// early when a handler destroyed the socket.
void deliver(uv_udp_t *h, udp_sock *us, struct sa *src, struct mbuf *mb) {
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

void recvDatagram(uv_udp_t *h, ssize_t nread, const uv_buf_t *buf, const struct sockaddr *addr, unsigned) noexcept {
    auto *us = static_cast<udp_sock *>(h->data);
    // Errors come without a source address; empty datagrams carry nothing to deliver.
    if (us == nullptr || us->closed || nread <= 0 || addr == nullptr || us->rxBuf == nullptr) return;
    if (buf->base != reinterpret_cast<char *>(us->rxBuf->buf)) return;
    struct sa src;
    if (sa_set_sa(&src, addr) != 0) return;
    // Our own reference keeps the buffer alive if a handler destroys the socket.
    auto *mb = static_cast<struct mbuf *>(mem_ref(us->rxBuf));
    mb->pos = 0;
    mb->end = static_cast<size_t>(nread);
    deliver(h, us, &src, mb);
    if (h->data != nullptr) {
        if (mem_nrefs(mb) > 2) {
            // A handler kept the buffer: the next datagram gets a new one.
            us->rxBuf = static_cast<struct mbuf *>(mem_deref(us->rxBuf));
        } else {
            // Cleared again, so every datagram lands in a zeroed buffer as with a fresh block.
            size_t used = mb->end > static_cast<size_t>(nread) ? mb->end : static_cast<size_t>(nread);
            memset(mb->buf, 0, used < mb->size ? used : mb->size);
        }
    }
    mem_deref(mb);
}

void sendDone(uv_udp_send_t *req, int) noexcept { my_free(req, "udp_send", __LINE__); }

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
        err = uv_udp_open(us->handle, fd);
        if (err != 0) {
            close(fd);
            continue;
        }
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
    return uv_udp_recv_start(us->handle, allocRx, recvDatagram);
}

}  // namespace
}  // namespace tarvik

using namespace tarvik;

extern "C" int udp_listen(struct udp_sock **usp, const struct sa *local, udp_recv_h *rh, void *arg) {
    if (usp == nullptr) return EINVAL;
    auto *us = static_cast<udp_sock *>(mem_zalloc(sizeof(udp_sock), sockDestructor));
    if (us == nullptr) return ENOMEM;
    list_init(&us->helpers);
    us->rh = rh;
    us->arg = arg;
    us->handle = static_cast<uv_udp_t *>(my_calloc(1, sizeof(uv_udp_t), "udp_sock", __LINE__));
    if (us->handle == nullptr) {
        mem_deref(us);
        return ENOMEM;
    }
    int err = uv_udp_init(uv_default_loop(), us->handle);
    if (err != 0) {
        my_free(us->handle, "udp_sock", __LINE__);
        us->handle = nullptr;
        mem_deref(us);
        return err;
    }
    us->handle->data = us;
    err = listenOn(us, local);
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
    if (us->closed || mb->end < mb->pos) return EINVAL;
    size_t length = mb->end - mb->pos;
    uv_buf_t b = uv_buf_init(reinterpret_cast<char *>(mb->buf + mb->pos), static_cast<unsigned>(length));
    if (uv_udp_try_send(us->handle, &b, 1, &to.u.sa) >= 0) return 0;
    // The kernel cannot take it now (or refused it): the loop sends a private copy later, since
    // the caller reuses its buffer as soon as we return.
    auto *req = static_cast<SendRequest *>(my_calloc(1, sizeof(SendRequest) + length, "udp_send", __LINE__));
    if (req == nullptr) return -1;
    if (length > 0) memcpy(req->data, mb->buf + mb->pos, length);
    b = uv_buf_init(reinterpret_cast<char *>(req->data), static_cast<unsigned>(length));
    int err = uv_udp_send(&req->req, us->handle, &b, 1, &to.u.sa, sendDone);
    if (err != 0) my_free(req, "udp_send", __LINE__);
    return err;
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
    int value = size;
    int err = uv_send_buffer_size(reinterpret_cast<uv_handle_t *>(us->handle), &value);
    value = size;
    err |= uv_recv_buffer_size(reinterpret_cast<uv_handle_t *>(us->handle), &value);
    return err;
}

extern "C" int udp_sock_fd(const struct udp_sock *us, int) {
    if (us == nullptr || us->handle == nullptr) return -1;
    uv_os_fd_t fd;
    if (uv_fileno(reinterpret_cast<const uv_handle_t *>(us->handle), &fd) != 0) return -1;
    return fd;
}

extern "C" void udp_handler_set(struct udp_sock *us, udp_recv_h *rh, void *arg) {
    if (us == nullptr) return;
    us->rh = rh != nullptr ? rh : noRecv;
    us->arg = arg;
}

extern "C" int udp_local_get(const struct udp_sock *us, struct sa *local) {
    if (us == nullptr || local == nullptr || us->handle == nullptr) return EINVAL;
    struct sockaddr_storage ss;
    int length = sizeof(ss);
    int err = uv_udp_getsockname(us->handle, reinterpret_cast<struct sockaddr *>(&ss), &length);
    if (err != 0) return -err;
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
