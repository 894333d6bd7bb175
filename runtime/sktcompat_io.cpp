// Waiting, writing and reading on ScSocket objects, through the TLS session when a TCP socket
// has one.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/my_malloc.h"
#include "runtime/sktcompat.h"
#include "runtime/sktcompat_int.h"

namespace tarvik {

using sc::isOpen;
using sc::quiet;

namespace {

// Start and size together must equal the 256 bytes of ScReadAhead::data: 128 + 128. Raising either
// one without enlarging the array would let a refill write past its end.
constexpr int32_t kRefillAt = 128;        // room for pushed-back characters before it
constexpr int32_t kRefillSize = 128;      // one network read of the character functions
constexpr int32_t kReadToCbSize = 4096;
// Doubling this eight times gives 1048576, which is SC_READLINE_MAX plus the terminating NUL, so
// the longest accepted line exactly fits the largest buffer.
constexpr size_t kReadLineStart = 4096;
constexpr useconds_t kTlsRetryUs = 10000;

// Dereferences s, so callers test isOpen first. Bytes that OpenSSL has already decrypted have left
// the descriptor, and poll could wait although data is there.
bool tlsPending(const ScSocket *s) { return s->tls != nullptr && SSL_pending(s->tls) > 0; }

short pollEvents(int alsoWritable) { return static_cast<short>(POLLIN | POLLPRI | (alsoWritable ? POLLOUT : 0)); }

// The result of one entry from its poll events: 1, 2, 3, 0 (nothing) or -3 (exceptional).
// An error or hang-up makes a socket readable: the read that follows reports it.
int readiness(short revents, int alsoWritable) {
    // Tested first, so an exceptional condition hides plain readability or writability reported in
    // the same events.
    if (revents & POLLPRI) return -3;
    const bool readable = (revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
    const bool writable = alsoWritable && (revents & POLLOUT) != 0;
    if (readable) return writable ? 3 : 1;
    return writable ? 2 : 0;
}

// The public limit of 0 means no limit, which poll spells as -1. An interrupting signal yields 0,
// so callers cannot tell it from an expired limit.
int pollWait(pollfd *fds, nfds_t n, int ms) {
    int rc = poll(fds, n, ms == 0 ? -1 : ms);
    if (rc < 0) return errno == EINTR ? 0 : -2;
    return rc;
}

// One read through the TLS session or one receive; retryWant repeats a TLS read that needs
// more input after a pause.
int readOnce(ScSocket *s, void *buffer, int32_t size, bool retryWant) {
    if (s->tls == nullptr)
        return static_cast<int>(recv(s->fd, buffer, static_cast<size_t>(size), MSG_NOSIGNAL));
    for (;;) {
        int n = SSL_read(s->tls, buffer, size);
        if (n > 0) return n;
        int error = SSL_get_error(s->tls, n);
        // The peer ended the TLS session in order; this maps to the same 0 that recv gives at the
        // end of a stream.
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        // Testing isOpen again ends the retries once scShutdownAll has marked the descriptor -1. A
        // zero from SSL_read becomes -1 here, because 0 is kept for the end of the stream.
        if (error != SSL_ERROR_WANT_READ || !retryWant || !isOpen(s)) return n < 0 ? n : -1;
        usleep(kTlsRetryUs);
    }
}

// Refills an empty read-ahead: the count, SC_EOF at the end, or the negative failure.
int refill(ScSocket *s) {
    ScReadAhead *ra = s->readAhead;
    // Unread or pushed-back bytes are handed out before the network is touched. A fresh buffer has
    // pos and fill both 0 and counts as empty.
    if (ra->fill != 0 && ra->pos != ra->fill) return ra->fill - ra->pos;
    // The read-ahead is empty here, so scRead goes on to the network. With bytes left it would
    // copy the buffer into itself. A result of 0 or less leaves pos and fill alone, so characters
    // can still be pushed back after the end of the stream.
    int n = scRead(s, ra->data + kRefillAt, kRefillSize);
    if (n < 0) return n;
    if (n == 0) return SC_EOF;
    ra->pos = kRefillAt;
    // A read of 20 bytes gives pos 128 and fill 148.
    ra->fill = kRefillAt + n;
    return n;
}

}  // namespace

// ---- Waiting ------------------------------------------------------------------------------

int scWait(ScSocket *s, int ms, int alsoWritable) {
    if (!isOpen(s)) return -1;
    if (tlsPending(s)) return 1;
    if (ms < 0) return -2;
    // poll rather than select: a descriptor of 1024 or more would overrun a fixed fd_set.
    pollfd p{};
    p.fd = s->fd;
    p.events = pollEvents(alsoWritable);
    int rc = pollWait(&p, 1, ms);
    if (rc <= 0) return rc;
    int r = readiness(p.revents, alsoWritable);
    // poll counted the descriptor as ready, yet none of its events map to a result; 0 would look
    // like an expired limit.
    return r == 0 ? -4 : r;
}

// Bytes in the read-ahead have already left the descriptor, so polling could block while scRead
// has data to give. scWait itself does not look at the read-ahead.
int scWaitRead(ScSocket *s, int ms) {
    if (!isOpen(s)) return -1;
    if (s->type == SC_TYPE_STREAM && s->readAhead != nullptr &&
        s->readAhead->pos < s->readAhead->fill)
        return 1;
    return scWait(s, ms, 0);
}

int scSelect(ScSelectEntry *entries, size_t count, int ms, int alsoWritable) {
    if (entries == nullptr || ms < 0) return -1;
    // Cleared before any early return, so no entry keeps a result from an earlier call.
    for (size_t k = 0; k < count; k++) entries[k].result = 0;
    int pending = 0;
    for (size_t k = 0; k < count; k++) {
        if (!isOpen(entries[k].socket)) return -1;
        if (tlsPending(entries[k].socket)) {
            entries[k].result = 1;
            pending++;
        }
    }
    // With decrypted bytes waiting, poll is skipped: the other entries stay at 0 even if their
    // descriptors are ready, and a later call has to pick them up.
    if (pending > 0) return pending;
    if (count == 0) return 0;  // nothing to wait for, and no limit could end the wait
    auto *fds = static_cast<pollfd *>(MY_CALLOC(count, sizeof(pollfd)));
    if (fds == nullptr) return -2;
    for (size_t k = 0; k < count; k++) {
        fds[k].fd = entries[k].socket->fd;
        fds[k].events = pollEvents(alsoWritable);
    }
    int rc = pollWait(fds, count, ms);
    int ready = 0;
    for (size_t k = 0; rc > 0 && k < count; k++) {
        int r = readiness(fds[k].revents, alsoWritable);
        if (r < 0) {
            // The negative result replaces the count gathered so far, and the entries after this
            // one stay at 0.
            ready = r;
            break;
        }
        entries[k].result = r;
        if (r > 0) ready++;
    }
    MY_FREE(fds);
    return rc <= 0 ? rc : ready;
}

// ---- Writing ------------------------------------------------------------------------------

int scWrite(ScSocket *s, const void *data, int32_t length) {
    if (!isOpen(s) || length < 0 || (data == nullptr && length > 0)) return -1;
    const auto *p = static_cast<const char *>(data);
    if (s->type == SC_TYPE_STREAM) {
        // A stream may take part of the data, so the loop resumes behind it: if 600 of 1000 bytes
        // go out, the next call offers the remaining 400. A length of 0 makes no call here,
        // whereas on a datagram socket it sends an empty datagram.
        int32_t sent = 0;
        while (sent < length) {
            int n;
            if (s->tls != nullptr) {
                n = SSL_write(s->tls, p + sent, length - sent);
                if (n <= 0) {
                    // A write that must be retried is reported as a failure after a pause.
                    int error = SSL_get_error(s->tls, n);
                    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                        usleep(kTlsRetryUs);
                        return writeErrorExit(s, 0, "send failed");
                    }
                    // Keeps a failed TLS write out of the zero branch below, which would return
                    // the bytes sent so far as if nothing had failed.
                    if (n == 0) n = -1;
                }
            } else {
                // MSG_NOSIGNAL: a peer that has gone must not end the process by SIGPIPE.
                n = static_cast<int>(send(s->fd, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL));
            }
            if (n == 0) return sent;
            if (n < 0) return writeErrorExit(s, n, "send failed");
            sent += n;
        }
        return sent;
    }
    ssize_t n = sendto(s->fd, p, static_cast<size_t>(length), MSG_NOSIGNAL,
                       s->remoteAddrLen > 0 ? reinterpret_cast<const sockaddr *>(&s->remoteAddr) : nullptr,
                       static_cast<socklen_t>(s->remoteAddrLen));
    if (n < 0) return writeErrorExit(s, static_cast<int>(n), "sendto failed");
    if (n < length) return writeErrorExit(s, static_cast<int>(n), "sendto send partial packet");
    return static_cast<int>(n);
}

int scWriteTo(ScSocket *s, const void *data, int32_t length, const sockaddr *to, socklen_t toLength) {
    if (!isOpen(s) || s->type != SC_TYPE_DGRAM || length < 0 || (data == nullptr && length > 0)) return -1;
    const auto *p = static_cast<const char *>(data);
    int32_t sent = 0;
    // Whatever one sendto leaves over goes out in a further datagram. A length of 0 sends nothing,
    // unlike scWrite on the same socket.
    while (sent < length) {
        ssize_t n = sendto(s->fd, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL, to, toLength);
        if (n < 0) return static_cast<int>(n);
        if (n == 0) break;
        sent += static_cast<int32_t>(n);
    }
    return sent;
}

int scFlush(ScSocket *s) {
    if (!isOpen(s)) return -1;
    if (s->type == SC_TYPE_STREAM) {
        // Switching no-delay on sends what coalescing held back; off again restores the socket.
        int on = 1, off = 0;
        setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof(off));
    }
    return 0;
}

int writeErrorExit(ScSocket *s, int result, const char *text) {
    // Saved first, since the lookup and the logging may change errno before it is written.
    int error = errno;
    // The reverse lookup can block, so it runs only when the line is written.
    if (quiet()) return result;
    char host[1024] = "";
    char service[128] = "";
    if (s != nullptr && s->remoteAddrLen > 0)
        getnameinfo(reinterpret_cast<const sockaddr *>(&s->remoteAddr),
                    static_cast<socklen_t>(s->remoteAddrLen), host, sizeof(host), service,
                    sizeof(service), 0);
    logLibCompatFmt("%s, returned %d (errno=%d) while sending to %s/%s\n", text, result, error,
                    host, service);
    return result;
}

// ---- Reading ------------------------------------------------------------------------------

int scRead(ScSocket *s, void *buffer, int32_t size) {
    if (!isOpen(s) || buffer == nullptr || size < 0) return -1;
    ScReadAhead *ra = s->readAhead;
    // Without a read-ahead a TLS read waits for more input inside readOnce. Once checkPtr has made
    // the buffer, such a read returns -1 instead.
    if (s->type != SC_TYPE_STREAM || ra == nullptr) return readOnce(s, buffer, size, true);
    // Buffered bytes are returned alone, without topping up from the network: 5 unread bytes and a
    // size of 100 give 5.
    if (ra->pos < ra->fill) {
        int32_t n = ra->fill - ra->pos;
        if (n > size) n = size;
        memcpy(buffer, ra->data + ra->pos, static_cast<size_t>(n));
        ra->pos += n;
        return n;
    }
    return readOnce(s, buffer, size, false);
}

// As recvfrom requires, fromLength must hold the capacity of from on entry when a sender address
// is wanted.
int scReadFrom(ScSocket *s, void *buffer, int32_t size, sockaddr *from, socklen_t *fromLength) {
    if (!isOpen(s) || s->type != SC_TYPE_DGRAM || buffer == nullptr || size < 0) return -1;
    return static_cast<int>(recvfrom(s->fd, buffer, static_cast<size_t>(size), MSG_NOSIGNAL, from, fromLength));
}

int scReadToCb(ScSocket *s, ScReadCb cb, void *user) {
    if (cb == nullptr) return -1;
    auto *buffer = static_cast<char *>(MY_MALLOC(kReadToCbSize));
    if (buffer == nullptr) return cb(user, nullptr, 0, 2);
    int n = scRead(s, buffer, kReadToCbSize);
    // The buffer is freed right after the callback, so the callback must copy what it wants to
    // keep. On failure count is the negative result, not a length.
    int rc = cb(user, buffer, n, n < 0 ? 2 : n == 0 ? 1 : 0);
    MY_FREE(buffer);
    return rc;
}

int checkPtr(ScSocket *s) {
    if (!isOpen(s)) return -1;
    if (s->type != SC_TYPE_STREAM) return -2;
    if (s->readAhead == nullptr) {
        // Zeroed memory means pos 0 and fill 0: empty, and without room for push-back until the
        // first refill moves pos to 128.
        s->readAhead = static_cast<ScReadAhead *>(MY_CALLOC(1, sizeof(ScReadAhead)));
        if (s->readAhead == nullptr) return -3;
    }
    return 0;
}

int scGetc(ScSocket *s) {
    if (checkPtr(s) != 0) return -1;
    int n = refill(s);
    // SC_EOF is a large positive number, so the sign test alone would take it for a byte count.
    if (n <= 0 || n == SC_EOF) return n;
    // The bytes are unsigned, so 0xFF comes back as 255 and cannot be mistaken for a failure.
    return s->readAhead->data[s->readAhead->pos++];
}

int scUngetc(int c, ScSocket *s) {
    if (checkPtr(s) != 0) return -1;
    ScReadAhead *ra = s->readAhead;
    if (ra->pos <= 0) return SC_EOF;
    // Overwrites the byte before the position, usually one already consumed. After a refill and
    // three reads pos is 131, which leaves room for 131 characters.
    ra->data[--ra->pos] = static_cast<uint8_t>(c);
    return 0;
}

int scBufferedRead(ScSocket *s, void *buffer, int32_t length) {
    if (checkPtr(s) != 0 || buffer == nullptr || length < 0) return -1;
    int n = refill(s);
    if (n <= 0 || n == SC_EOF) return n;
    ScReadAhead *ra = s->readAhead;
    int32_t take = length < n ? length : n;
    memcpy(buffer, ra->data + ra->pos, static_cast<size_t>(take));
    ra->pos += take;
    return take;
}

// With size 5 and the input "abcdef" plus newline, the buffer gets "abcd" and the result is 7. A
// result of size or more therefore means the line was cut.
int scGets(char *buffer, int32_t size, ScSocket *s) {
    if (buffer == nullptr || size < 2) return -1;
    buffer[size - 1] = '\0';
    int32_t stored = 0;
    int taken = 0;
    for (;;) {
        int c = scGetc(s);
        if (c < 0) return c;
        if (c == SC_EOF) {
            if (stored < size - 1) buffer[stored] = '\0';
            return taken == 0 ? SC_EOF : taken;
        }
        taken++;
        if (stored < size - 1) buffer[stored++] = static_cast<char>(c);
        if (c == '\n') {
            if (stored < size) buffer[stored] = '\0';
            return taken;
        }
    }
}

// Test the returned pointer before status: the values 1 to 3 are error codes with NULL but
// ordinary lengths with a line.
char *scReadLine(ScSocket *s, int *status) {
    int ignored;
    if (status == nullptr) status = &ignored;
    size_t capacity = kReadLineStart;
    auto *line = static_cast<char *>(MY_MALLOC(capacity));
    if (line == nullptr) {
        *status = SC_READLINE_NO_MEMORY;
        return nullptr;
    }
    size_t length = 0;
    for (;;) {
        if (length == SC_READLINE_MAX) {
            *status = SC_READLINE_TOO_LONG;
            break;
        }
        // Keeps one byte free for the NUL: at length 4095 the buffer grows to 8192 before the next
        // character is stored.
        if (length + 1 >= capacity) {
            auto *grown = static_cast<char *>(MY_REALLOC(line, capacity * 2));
            if (grown == nullptr) {
                *status = SC_READLINE_NO_MEMORY;
                // A failed reallocation leaves the old block valid, and line still points to it
                // for the release below.
                break;
            }
            line = grown;
            capacity *= 2;
        }
        int c = scGetc(s);
        if (c < 0) {
            *status = c;
            break;
        }
        if (c == SC_EOF) {
            if (length == 0) {
                *status = SC_READLINE_EOF;
                break;
            }
            line[length] = '\0';
            *status = static_cast<int>(length);
            return line;
        }
        line[length++] = static_cast<char>(c);
        if (c == '\n') {
            line[length] = '\0';
            *status = static_cast<int>(length);
            return line;
        }
    }
    // The failure paths inside the loop end here, and the characters already taken from the stream
    // are dropped with the buffer.
    MY_FREE(line);
    return nullptr;
}

// Pairs with the MY_MALLOC and MY_REALLOC in scReadLine, so callers need not know which allocator
// made the line.
void scReadLineFree(char *line) { MY_FREE(line); }

}  // namespace tarvik
