// What arrives on the IP transport's sockets becomes bus messages: each UDP datagram,
// each SIP message of a stream (header block, then exactly Content-Length body bytes)
// or each line of a stream in line framing. Connection events become "accepted",
// "disconnected" and "refused" to the socket's owner.

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/bus.h"
#include "daemon/dorvel.h"
#include "daemon/ip_int.h"
#include "daemon/ipsrv.h"

namespace dorvel {

namespace {

constexpr char kLogSource[] = "ipsrv";
constexpr char kContentLength[] = "Content-Length:";
constexpr size_t kContentLengthSize = sizeof kContentLength - 1;

// bufferReserve makes room for need bytes and the terminating zero; false when need
// passes IP_MESSAGE_MAX or memory ran out.
bool bufferReserve(Peer *peer, size_t need) {
    if (need > IP_MESSAGE_MAX) return false;
    if (need + 1 <= peer->bufferSize) return true;
    size_t size = std::max<size_t>(peer->bufferSize * 2, 1024);
    size = std::min(std::max(size, need + 1), IP_MESSAGE_MAX + 1);
    auto *grown = static_cast<char *>(realloc(peer->buffer, size));
    if (grown == nullptr) return false;
    peer->buffer = grown;
    peer->bufferSize = size;
    return true;
}

// bufferAppend adds bytes to the message being assembled; false when it would pass
// IP_MESSAGE_MAX or memory ran out.
bool bufferAppend(Peer *peer, const char *bytes, size_t length) {
    size_t need = peer->bufferLength + length;
    if (!bufferReserve(peer, need)) return false;
    memcpy(peer->buffer + peer->bufferLength, bytes, length);
    peer->bufferLength = need;
    peer->buffer[need] = '\0';
    return true;
}

void messageReset(Peer *peer) {
    peer->bufferLength = 0;
    if (peer->buffer != nullptr) peer->buffer[0] = '\0';
    peer->contentDue = 0;
    peer->discarding = false;
    if (peer->framing == IP_FRAMING_SIP_BODY) peer->framing = IP_FRAMING_SIP;
}

void startDiscarding(Peer *peer, const char *why) {
    if (!peer->discarding)
        DVLOG(0, "%s: message from '%s' dropped: %s (more than %zu bytes)", peer->tag, peer->key,
              why, IP_MESSAGE_MAX);
    peer->discarding = true;
    peer->bufferLength = 0;
    if (peer->buffer != nullptr) peer->buffer[0] = '\0';
}

// parseContentLength accepts blanks, decimal digits up to IP_MESSAGE_MAX and blanks.
bool parseContentLength(const char *text, int64_t *value) {
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return false;
    int64_t n = 0;
    while (*text >= '0' && *text <= '9') {
        n = n * 10 + (*text++ - '0');
        if (n > static_cast<int64_t>(IP_MESSAGE_MAX)) return false;
    }
    while (*text == ' ' || *text == '\t') ++text;
    if (*text != '\0') return false;
    *value = n;
    return true;
}

// endsWithCr tells whether the last of the length bytes of input is a CR.
bool endsWithCr(evbuffer *input, size_t length) {
    evbuffer_ptr last;
    char c = '\0';
    return evbuffer_ptr_set(input, &last, length - 1, EVBUFFER_PTR_SET) == 0 &&
           evbuffer_copyout_from(input, &last, &c, 1) == 1 && c == '\r';
}

void deliver(Peer *peer, IpDeliver deliverFn, void *arg) {
    ipTouch(peer);
    deliverFn(peer, peer->buffer != nullptr ? peer->buffer : "", peer->bufferLength, arg);
}

// sipHeaderLine handles one line of a header block. Returns false when the stream can't
// be framed any further.
bool sipHeaderLine(Peer *peer, const char *line, size_t n, IpDeliver deliverFn, void *arg) {
    // Blank lines between messages are keep-alives, and so is "jaK".
    if ((n == 3 && memcmp(line, "jaK", 3) == 0) ||
        (n == 0 && peer->bufferLength == 0 && !peer->discarding)) {
        ipTouch(peer);
        return true;
    }
    // A line that no message can hold is dropped unread, as the reader drops one whose end
    // has not come yet: what a line means must not depend on how the stream was cut.
    if (n >= IP_MESSAGE_MAX) {
        startDiscarding(peer, "line too long");
        return true;
    }
    if (n >= kContentLengthSize && strncasecmp(line, kContentLength, kContentLengthSize) == 0) {
        int64_t value = 0;
        if (!parseContentLength(line + kContentLengthSize, &value)) {
            DVLOG(0, "%s: '%s' sent '%.64s': no length up to %zu; closing", peer->tag, peer->key,
                  line, IP_MESSAGE_MAX);
            return false;
        }
        peer->contentDue = value;
    }
    if (!peer->discarding &&
        (!bufferAppend(peer, line, n) || !bufferAppend(peer, "\r\n", 2)))
        startDiscarding(peer, "header block too long");
    if (n != 0) return true;

    // The header block is complete.
    if (peer->contentDue > 0) {
        if (!peer->discarding &&
            peer->bufferLength + static_cast<size_t>(peer->contentDue) > IP_MESSAGE_MAX)
            startDiscarding(peer, "body too long");
        peer->framing = IP_FRAMING_SIP_BODY;
        return true;
    }
    if (!peer->discarding) deliver(peer, deliverFn, arg);
    messageReset(peer);
    return true;
}

void deliverToOwner(Peer *peer, const char *text, size_t, void *) {
    sendMessage(IP_HERE, peer->key, peer->owner, text, peer->info, nullptr, 0, 0);
}

void statusToOwner(Peer *peer, const char *status) {
    sendStatusMessage(IP_HERE, peer->key, peer->owner, status, peer->info, 0, 0);
}

bool handshakePending(const Peer *peer) {
    SSL *ssl = peer->bev != nullptr ? bufferevent_openssl_get_ssl(peer->bev) : nullptr;
    return ssl != nullptr && !SSL_is_init_finished(ssl);
}

// deadlineOf returns when peer expires (monotonic milliseconds), or -1 for never;
// handshake tells whether it is the handshake's time-out.
int64_t deadlineOf(const Peer *peer, bool *handshake) {
    int64_t deadline = -1;
    *handshake = false;
    if (ipSettings.handshakeMs > 0 && handshakePending(peer)) {
        deadline = peer->startedMs + ipSettings.handshakeMs;
        *handshake = true;
    }
    if (ipSettings.idleMs > 0) {
        int64_t idle = peer->activeMs + ipSettings.idleMs;
        if (deadline < 0 || idle < deadline) {
            deadline = idle;
            *handshake = false;
        }
    }
    return deadline;
}

void armTimer(Peer *peer, int64_t deadline, int64_t now) {
    int64_t wait = deadline > now ? deadline - now : 0;
    const timeval delay = {static_cast<time_t>(wait / 1000),
                           static_cast<suseconds_t>(wait % 1000 * 1000)};
    if (evtimer_add(peer->timer, &delay) != 0) DVLOG(0, "evtimer_add() failed");
}

// Messages only note their time: the timer looks at it when it fires and waits on if
// something came meanwhile, so a busy connection costs no timer operations.
void timeoutCb(int, short, void *arg) noexcept {
    auto *peer = static_cast<Peer *>(arg);
    int64_t now = ipNowMs();
    bool handshake = false;
    int64_t deadline = deadlineOf(peer, &handshake);
    if (deadline < 0) return;
    if (now < deadline) {
        armTimer(peer, deadline, now);
        return;
    }
    if (handshake)
        DVLOG(0, "SOCKET %s '%s' TLS handshake not done after %lld ms: closing (%p)", peer->tag,
              peer->key, static_cast<long long>(now - peer->startedMs), static_cast<void *>(peer));
    else
        DVLOG(0, "SOCKET %s '%s' no whole message or line for %lld ms: closing (%p)", peer->tag,
              peer->key, static_cast<long long>(now - peer->activeMs), static_cast<void *>(peer));
    if (peer->key[0] != '\0')
        statusToOwner(peer, peer->established ? IP_STATUS_DISCONNECTED : IP_STATUS_REFUSED);
    ipCloseConnection(peer);
}

}  // namespace

int64_t ipNowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t ipNowMsUp() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + (now.tv_nsec + 999999) / 1000000;
}

void ipStartTimeouts(Peer *peer) {
    peer->startedMs = peer->activeMs = ipNowMsUp();
    bool handshake = false;
    int64_t deadline = deadlineOf(peer, &handshake);
    if (deadline < 0 || peer->timer != nullptr) return;
    peer->timer = evtimer_new(dorvelLibEventBase, timeoutCb, peer);
    if (peer->timer == nullptr) {
        DVLOG(0, "evtimer_new() failed: '%s' has no time-outs", peer->key);
        return;
    }
    armTimer(peer, deadline, peer->startedMs);
}

void ipTouch(Peer *peer) {
    if (peer->timer != nullptr) peer->activeMs = ipNowMsUp();
}

int ipFrameInput(Peer *peer, evbuffer *input, IpDeliver deliverFn, void *arg) {
    for (;;) {
        if (peer->framing == IP_FRAMING_SIP_BODY) {
            size_t available = evbuffer_get_length(input);
            size_t due = static_cast<size_t>(peer->contentDue);
            if (peer->discarding) {
                size_t n = std::min(available, due);
                evbuffer_drain(input, n);
                peer->contentDue -= static_cast<int64_t>(n);
                if (peer->contentDue > 0) return IP_FRAME_MORE;
                messageReset(peer);
                continue;
            }
            if (available < due) return IP_FRAME_MORE;
            // The body is exactly Content-Length bytes, whatever lines it holds.
            if (!bufferReserve(peer, peer->bufferLength + due)) {
                startDiscarding(peer, "body too long");
                continue;
            }
            evbuffer_remove(input, peer->buffer + peer->bufferLength, due);
            peer->bufferLength += due;
            peer->buffer[peer->bufferLength] = '\0';
            deliver(peer, deliverFn, arg);
            messageReset(peer);
            continue;
        }

        size_t n = 0;
        char *line = evbuffer_readln(input, &n,
                                     peer->framing == IP_FRAMING_LINE ? EVBUFFER_EOL_ANY
                                                                      : EVBUFFER_EOL_CRLF_STRICT);
        if (line == nullptr) {
            size_t pending = evbuffer_get_length(input);
            if (pending > IP_MESSAGE_MAX) {
                // No line end in sight: drop what is there and the rest of the line. A CR at
                // the end stays: with the LF of the next read it ends the dropped line, which
                // must not take the line after it along.
                DVLOG(0, "%s: line from '%s' longer than %zu bytes dropped", peer->tag,
                      peer->key, IP_MESSAGE_MAX);
                evbuffer_drain(input, endsWithCr(input, pending) ? pending - 1 : pending);
                peer->skipLine = true;
                if (peer->framing == IP_FRAMING_SIP) startDiscarding(peer, "line too long");
            }
            return IP_FRAME_MORE;
        }
        DVLOG(3, "n=%d line='%s'", static_cast<int>(n), line);
        bool ok = true;
        if (peer->skipLine) {
            peer->skipLine = false;  // the tail of a dropped line
        } else if (peer->framing == IP_FRAMING_LINE) {
            // An empty line only appears when CR and LF arrive in separate reads.
            if (n > 0) {
                peer->bufferLength = 0;
                if (bufferAppend(peer, line, n) && bufferAppend(peer, "\r\n", 2))
                    deliver(peer, deliverFn, arg);
                else
                    DVLOG(0, "%s: line from '%s' longer than %zu bytes dropped", peer->tag,
                          peer->key, IP_MESSAGE_MAX);
                messageReset(peer);
            }
        } else {
            ok = sipHeaderLine(peer, line, n, deliverFn, arg);
        }
        free(line);
        if (!ok) return IP_FRAME_CLOSE;
    }
}

namespace {

// The key of the last sender seen: a dialogue brings datagram after datagram from the
// same address, whose text is then made once, and whose record is then looked up once
// while the socket list stays as it was.
struct SenderKeyCache {
    sockaddr_storage sender;
    socklen_t        length;
    char             key[IP_KEY_MAX + 1];
    char             address[IP_ADDRESS_MAX + 1];
    int              port;
    Peer            *record;       // listed under key when listChanges is still current
    uint64_t         listChanges;
};
SenderKeyCache lastSender;

// senderKey returns the key of sender and its address text and port, made or cached.
const SenderKeyCache &senderKey(const sockaddr_storage &sender, socklen_t length) {
    if (length == lastSender.length && length > 0 && memcmp(&sender, &lastSender.sender, length) == 0)
        return lastSender;
    lastSender.length = 0;  // stays unusable if the key does not fit
    lastSender.record = nullptr;
    lastSender.address[0] = '\0';
    lastSender.port = 0;
    convertAddress(reinterpret_cast<const sockaddr *>(&sender), lastSender.address,
                   sizeof lastSender.address, &lastSender.port);
    const char *tag = sender.ss_family == AF_INET6 ? "UDP6" : "UDP4";
    if (ipMakeKey(lastSender.key, sizeof lastSender.key, tag, lastSender.address, lastSender.port) &&
        length <= sizeof lastSender.sender) {
        memcpy(&lastSender.sender, &sender, length);
        lastSender.length = length;
    }
    return lastSender;
}

// deliverDatagram hands one datagram (zero-terminated at n) from sender to the owner of
// the record of that sender, made from receiver's when there is none.
void deliverDatagram(Peer *receiver, char *datagram, ssize_t n, const sockaddr_storage &sender,
                     socklen_t length) {
    if (n == 0) {
        DVLOG(2, "Connection Closed");
        return;
    }
    const SenderKeyCache &known = senderKey(sender, length);
    Peer *record = known.record != nullptr && known.listChanges == ipTransport.listChanges
                       ? known.record
                       : peerFind(known.key);
    if (record != nullptr && known.length > 0) {
        lastSender.record = record;
        lastSender.listChanges = ipTransport.listChanges;
    }
    if (record == nullptr) {
        record = peerNew();
        if (record == nullptr) {
            DVLOG(0, ", out of memory ignore udp packet");
            return;
        }
        ipCopyText(record->tag, sizeof record->tag, sender.ss_family == AF_INET6 ? "UDP6" : "UDP4");
        ipCopyText(record->owner, sizeof record->owner, receiver->owner);
        ipCopyText(record->info, sizeof record->info, receiver->info);
        record->framing = receiver->framing;
        record->socket = receiver->socket;
        record->socketAddress = sender;
        record->socketAddressLength = length;
        registerPeer(record, 1, IP_HERE);
        ipRemoteAdd(record);
    } else {
        peerTouchRemote(record);
    }
    DVLOG(4, "%s len:%d buffer: %s", receiver->key, static_cast<int>(n), datagram);
    sendMessage(IP_HERE, record->key, record->owner, datagram, record->info, nullptr, 0, 0);
}

// Datagrams taken from the socket per wake-up: fewer trips through the loop under load,
// while one busy socket still leaves the others their turn.
constexpr unsigned kDatagramBatch = 16;
// Datagrams left queued cost a wake-up of their own, three system calls (the wait, the
// receive and the send of the replies), where asking for more than are queued costs one
// failed receive inside the call that asks. So a socket asks for twice as many at once
// after it got all it asked for, and for half as many (at least as many as it got) after
// it got fewer. Only a socket that gets one datagram per wake-up, as in a dialogue of one
// request at a time, asks for one, which recvfrom receives more cheaply; it asks for two
// after this many wake-ups in a row got their one.
constexpr unsigned kFullReadsToGrow = 4;

struct DatagramBatch {
    char             text[kDatagramBatch][IP_DATAGRAM_MAX + 1];
    sockaddr_storage sender[kDatagramBatch];
    iovec            iov[kDatagramBatch];
    mmsghdr          header[kDatagramBatch];
    bool             prepared;  // the headers point at their buffers
};

// prepareBatch points every header at its buffers, once: a receive changes only the
// lengths in a header, of which the sender's must be reset before each receive.
void prepareBatch(DatagramBatch &batch) {
    for (unsigned i = 0; i < kDatagramBatch; ++i) {
        batch.iov[i] = {batch.text[i], IP_DATAGRAM_MAX};
        batch.header[i] = {};
        batch.header[i].msg_hdr.msg_name = &batch.sender[i];
        batch.header[i].msg_hdr.msg_iov = &batch.iov[i];
        batch.header[i].msg_hdr.msg_iovlen = 1;
    }
    batch.prepared = true;
}

// nextBatch sets how many datagrams receiver asks for at its next wake-up, after this
// one asked for want and got count.
void nextBatch(Peer *receiver, unsigned want, unsigned count) {
    if (count < want) {
        receiver->readBatch = std::max({count, want / 2, 1u});
        receiver->fullReads = 0;
    } else if (want > 1 || ++receiver->fullReads >= kFullReadsToGrow) {
        receiver->readBatch = std::min(2 * want, kDatagramBatch);
        receiver->fullReads = 0;
    }
}

}  // namespace

void udpReadCb(int socket, short, void *arg) noexcept {
    auto *receiver = static_cast<Peer *>(arg);
    // Callbacks of the loop never nest, so one batch serves every socket.
    static DatagramBatch batch;
    const unsigned want = std::clamp(receiver->readBatch, 1u, kDatagramBatch);
    if (want == 1) {
        // A batch of one costs less through recvfrom, which copies no message headers in
        // or out of the kernel.
        socklen_t length = sizeof batch.sender[0];
        ssize_t n = recvfrom(socket, batch.text[0], IP_DATAGRAM_MAX, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&batch.sender[0]), &length);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                printError(IP_HERE, "recvfrom()");
            return;
        }
        nextBatch(receiver, 1, 1);
        batch.text[0][n] = '\0';
        ipTransport.reading = receiver;
        deliverDatagram(receiver, batch.text[0], n, batch.sender[0], length);
        ipTransport.reading = nullptr;
        return;
    }
    if (!batch.prepared) prepareBatch(batch);
    for (unsigned i = 0; i < want; ++i) batch.header[i].msg_hdr.msg_namelen = sizeof batch.sender[i];
    int count = recvmmsg(socket, batch.header, want, MSG_DONTWAIT, nullptr);
    if (count < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            printError(IP_HERE, "recvfrom()");
        return;
    }
    nextBatch(receiver, want, static_cast<unsigned>(count));
    // A script may stop this server while it handles a datagram: the rest of the batch
    // goes with the socket then, as unread datagrams would. The answers to a batch leave
    // together after it.
    if (count > 1) ipUdpBatchOpen();
    ipTransport.reading = receiver;
    for (int i = 0; i < count && ipTransport.reading == receiver; ++i) {
        auto n = static_cast<ssize_t>(batch.header[i].msg_len);
        batch.text[i][n] = '\0';
        deliverDatagram(receiver, batch.text[i], n, batch.sender[i], batch.header[i].msg_hdr.msg_namelen);
    }
    ipTransport.reading = nullptr;
    if (count > 1) ipUdpBatchClose();
}

void tcpReadCb(bufferevent *bev, void *arg) noexcept {
    auto *peer = static_cast<Peer *>(arg);
    DVLOG(1, "Peer Info hash='%s %s %d' fd=%d", peer->tag, peer->address, peer->port,
          peer->socket);
    if (ipFrameInput(peer, bufferevent_get_input(bev), deliverToOwner, nullptr) == IP_FRAME_CLOSE) {
        statusToOwner(peer, IP_STATUS_DISCONNECTED);
        ipCloseConnection(peer);
    }
}

void buffereventcb(bufferevent *bev, short events, void *arg) noexcept {
    auto *peer = static_cast<Peer *>(arg);
    if (events & BEV_EVENT_CONNECTED) {
        DVLOG(0, "SOCKET BEV_EVENT_CONNECTED '%s' '%s' client=%d status:CONNECTED (%p)",
              peer->tag, peer->key, peer->client, static_cast<void *>(peer));
        bool stream = strncmp(peer->tag, "TCP", 3) == 0 || strncmp(peer->tag, "SSL", 3) == 0;
        if (stream && peer->client == 1) {
            peer->socket = bufferevent_getfd(bev);
            DVLOG(1, "FD: '%d'", peer->socket);
            set_tcp_no_delay(peer->socket);
            evutil_make_socket_nonblocking(peer->socket);
            if (registerPeer(peer, 0, IP_HERE) == 0) statusToOwner(peer, IP_STATUS_ACCEPTED);
        }
        peer->established = 1;
        return;
    }
    if (events & BEV_EVENT_EOF) {
        DVLOG(0, "SOCKET BEV_EVENT_EOF %s '%s' status:EOF (%p)", peer->tag, peer->key,
              static_cast<void *>(peer));
        statusToOwner(peer, IP_STATUS_DISCONNECTED);
        ipCloseConnection(peer);
        return;
    }
    if (events & BEV_EVENT_ERROR) {
        int error = EVUTIL_SOCKET_ERROR();
        for (unsigned long code = bufferevent_get_openssl_error(bev); code != 0;
             code = bufferevent_get_openssl_error(bev)) {
            char text[256];
            ERR_error_string_n(code, text, sizeof text);
            DVLOG(0, "SSL_ERROR: %s", text);
        }
        DVLOG(0, "SOCKET BEV_EVENT_ERROR %s '%s' error: %s (%p) %d", peer->tag, peer->key,
              evutil_socket_error_to_string(error), static_cast<void *>(peer), peer->established);
        if (peer->key[0] != '\0')
            statusToOwner(peer, peer->established ? IP_STATUS_DISCONNECTED : IP_STATUS_REFUSED);
        ipCloseConnection(peer);
        return;
    }
    if (events & BEV_EVENT_TIMEOUT) {
        DVLOG(0, "SOCKET BEV_EVENT_TIMEOUT %s '%s' error:TIMEOUT (%p)", peer->tag, peer->key,
              static_cast<void *>(peer));
        ipCloseConnection(peer);
        return;
    }
    DVLOG(0, "SOCKET BEV_EVENT_UNKNOWN %s '%s' error:UNKNOWN (%p)", peer->tag, peer->key,
          static_cast<void *>(peer));
    printError(IP_HERE, "error:");
    ipCloseConnection(peer);
}

void ipCloseConnection(Peer *peer) {
    DVLOG(0, "SOCKET SOCKETLIST del : %s (%p)", peer->key, static_cast<void *>(peer));
    if (peer->readEvent != nullptr) {
        event_free(peer->readEvent);
        peer->readEvent = nullptr;
    }
    SSL *ssl = peer->bev != nullptr ? bufferevent_openssl_get_ssl(peer->bev) : nullptr;
    if (ssl != nullptr && SSL_is_init_finished(ssl)) {
        SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
        if (SSL_shutdown(ssl) == 0) SSL_shutdown(ssl);
    }
    ERR_clear_error();
    printSocketList(IP_SOCKET_LIST_LEVEL, IP_HERE);
    if (peer->key[0] != '\0') {
        Peer *listed = peerFind(peer->key);
        if (listed != nullptr && listed != peer)
            DVLOG(2, "SOCKET %s SOCKETLIST found in connections table but different pointer (%p!=%p)",
                  peer->key, static_cast<void *>(listed), static_cast<void *>(peer));
        else if (listed == nullptr)
            DVLOG(2, "SOCKET %s SOCKETLIST not found in connections table del (%p)", peer->key,
                  static_cast<void *>(peer));
    }
    peerFree(peer);
    printSocketList(IP_SOCKET_LIST_LEVEL, IP_HERE);
}

}  // namespace dorvel
