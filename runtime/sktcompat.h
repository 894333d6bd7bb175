#pragma once
// Socket layer: blocking BSD sockets wrapped in ScSocket objects that live in one process-wide
// registry; TCP connecting with an optional time limit, listening and accepting, UDP peers,
// readiness waits, whole-buffer writes, reads over a small read-ahead buffer, and an optional
// TLS session on a TCP socket with the certificate making behind its server side
// (runtime/sktcompat_tls.h). IPv6 is always tried before IPv4, and IPv6 sockets are dual-stack.
//
// Diagnostics go to the compatibility log (runtime/log.h); those called "quiet" below are
// written only when its level is 2 or more. Nothing is ever written to standard output.
//
// A socket is used by one thread at a time; only the registry is locked. scShutdownAll may run
// on another thread to end the blocking calls of all sockets at once. Waits use poll, so any
// descriptor number works. No write raises SIGPIPE.

#include <netdb.h>
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct ssl_st;      // OpenSSL's SSL

namespace tarvik {

// Socket types of ScSocket::type.
enum : int32_t {
    SC_TYPE_FD = 0,      // a wrapped descriptor
    SC_TYPE_STREAM = 1,  // TCP
    SC_TYPE_DGRAM = 2,   // UDP
};

constexpr int SC_UDP_RCVBUF = 262144;
constexpr int SC_LISTEN_BACKLOG = 100;

// Read-ahead of the character functions on TCP sockets. A refill lands in data[128 ..] so the
// 128 bytes before the position are room for pushed-back characters.
struct ScReadAhead {
    uint8_t data[256];
    int32_t pos;
    int32_t fill;  // pos == fill: empty
};

// The end of the stream as the character functions report it; no character takes this value.
constexpr int SC_EOF = 2147483647;  // INT_MAX

// Results of scReadLine through its status argument (a positive status is the line's length).
enum : int {
    SC_READLINE_NO_MEMORY = 1,
    SC_READLINE_EOF = 2,       // the stream ended before any character
    SC_READLINE_TOO_LONG = 3,  // SC_READLINE_MAX characters without a newline
};
constexpr int SC_READLINE_MAX = 1048575;

// The caller's element of scSelect: result 0 nothing, 1 readable, 2 writable, 3 both.
struct ScSelectEntry {
    struct ScSocket *socket;
    int32_t result;
};

struct ScSocket {
    int32_t fd;  // -1 while closed
    sockaddr_storage localAddr;
    sockaddr_storage remoteAddr;
    uint32_t localAddrLen;   // 0 until recorded
    int32_t remoteAddrLen;   // 0 until recorded
    int32_t type;            // SC_TYPE_*
    ScReadAhead *readAhead;  // owned; made by the first character read
    char *peerHost;          // owned; the name a TCP connect was given
    char *lastTlsError;      // owned
    ssl_ctx_st *tlsCtx;      // owned
    ssl_st *tls;             // owned
};

// Objects and registry.

// A cleared, listed socket with descriptor -1, or NULL when there is no memory.
[[nodiscard]] ScSocket *scAlloc();
// Closes the socket, unlists it and releases it with everything it owns. Returns NULL.
ScSocket *scFree(ScSocket *s);
// scClose, then scFree.
void scDestroy(ScSocket *s);
// Marks the descriptor -1, releases the TLS session and context, then shuts the old descriptor
// down and closes it. The object stays usable for queries. NULL or a closed socket: nothing.
void scClose(ScSocket *s);
// Under the registry lock, shuts down, closes and marks -1 every listed open socket; the
// objects and their TLS state remain. Blocked receives and waits on them return.
void scShutdownAll();
// List the socket at the registry's head / unlist it.
void scAddToGlobalList(ScSocket *s);
void scRemoveFromGlobalList(ScSocket *s);
// A listed socket with a new unbound descriptor of family and SC_TYPE_STREAM/DGRAM, or NULL.
[[nodiscard]] ScSocket *scOpen(int family, int type);
// A new unlisted object of type SC_TYPE_FD wrapping fd (which it then owns), or NULL.
[[nodiscard]] ScSocket *scFromLocalFd(int fd);
// Descriptor / type; -1 for NULL.
int scGetSocket(const ScSocket *s);
int scGetSocketType(const ScSocket *s);

// Binding and listening.

// 0, or -1 (quiet "bind failed with %d\n").
[[nodiscard]] int scBind(ScSocket *s, const sockaddr *addr);
// A bound socket of the family: NULL addr is the family's wildcard with port 0; an address of
// another family gives NULL at once. SO_REUSEADDR is set; IPv6 sockets are dual-stack; TCP
// sockets get TCP_NODELAY, others a receive buffer of SC_UDP_RCVBUF.
[[nodiscard]] ScSocket *scOpenAndBind4(const sockaddr *addr, int type);
[[nodiscard]] ScSocket *scOpenAndBind6(const sockaddr *addr, int type);
// scOpenAndBind6, and when that fails scOpenAndBind4.
[[nodiscard]] ScSocket *scOpenAndBind(const sockaddr *addr, int type);

// One address's step of the listen functions: open, bind, record the local address and, for
// TCP, listen.
using ScCreateStepFn = ScSocket *(*)(const sockaddr *addr, int type);
[[nodiscard]] ScSocket *scBindHelper(const sockaddr *addr, int type);
// The first socket that step makes from the list, IPv6 entries first.
[[nodiscard]] ScSocket *scCreateHelperResolved(const addrinfo *list, int type, ScCreateStepFn step);
// Resolves the numeric host (NULL: all addresses) and port, then scCreateHelperResolved.
[[nodiscard]] ScSocket *scCreateHelper(const char *host, int port, int type, ScCreateStepFn step);
// A listening TCP socket / a bound UDP socket on the numeric host (NULL: all addresses, then
// normally one dual-stack IPv6 socket) and port (0: a free one), with its local address read
// back; NULL on failure.
[[nodiscard]] ScSocket *scTcpListen(const char *host, int port);
[[nodiscard]] ScSocket *scUdpListen(const char *host, int port);
[[nodiscard]] ScSocket *scTcpListenResolved(const addrinfo *list);
[[nodiscard]] ScSocket *scUdpListenResolved(const addrinfo *list);

// Connecting and accepting. A time limit ms of 0 blocks until the system gives up.

// A connected TCP socket to host (a name or numeric text) and port, IPv6 tried first, with
// the host text kept as the peer host name; or NULL.
[[nodiscard]] ScSocket *scTcpConnect(const char *host, int port);
[[nodiscard]] ScSocket *scTcpConnectTimeout(const char *host, int port, int ms);
[[nodiscard]] ScSocket *scTcpConnect4(const char *host, int port, int ms);
[[nodiscard]] ScSocket *scTcpConnect6(const char *host, int port, int ms);
// A connected TCP socket to an address: a dual-stack IPv6 socket first (an IPv4 target is
// reached through its mapped form), then an IPv4 one; or NULL.
[[nodiscard]] ScSocket *scTcpConnectResolved(const sockaddr *addr);
[[nodiscard]] ScSocket *scTcpConnectResolvedTimeout(const sockaddr *addr, int ms);
[[nodiscard]] ScSocket *scTcpConnect4Resolved(const sockaddr *addr, int ms);
[[nodiscard]] ScSocket *scTcpConnect6Resolved(const sockaddr *addr, int ms);
// Connects fd within ms (0: without limit) and restores its status flags: 0 when connected,
// else a negative errno (-ENOTCONN when the time ran out).
[[nodiscard]] int nonblockingConnectWithSelect(int fd, const sockaddr *addr, socklen_t length, int ms);

// A UDP socket aimed at host and port (IPv6 tried first), or NULL. s NULL makes a new socket;
// a given UDP socket gets a new descriptor and remote address (the old descriptor is closed);
// a given socket of another type is returned unchanged. On a resolution failure a socket made
// here is freed and NULL returned; a socket the caller passed in stays as it was, and stays
// the caller's to free.
[[nodiscard]] ScSocket *scUdpPeer(ScSocket *s, const char *host, int port);
// The next connection of a listening TCP socket, or NULL (also for a UDP socket).
[[nodiscard]] ScSocket *scAccept(ScSocket *listener);

// Queries and options.

// The recorded address inside the object, and its recorded length through len (may be NULL).
const sockaddr_storage *scGetLocalAddr(const ScSocket *s, socklen_t *len);
const sockaddr_storage *scGetRemoteAddr(const ScSocket *s, socklen_t *len);
// The local port, read from the system when none is recorded yet; 0 when unknown or NULL.
int scGetLocalPort(ScSocket *s);
// The port of the recorded remote address; 0 when there is none or for NULL.
int scGetRemotePort(const ScSocket *s);
// 0 with out holding the local address the system would use towards host (no packet is sent),
// IPv6 tried first; -1 otherwise.
int scGuessLocalAddr(const char *host, int port, sockaddr_storage *out);
int scGuessLocalAddr4(const char *host, int port, sockaddr_storage *out);
int scGuessLocalAddr6(const char *host, int port, sockaddr_storage *out);
// setsockopt's result; -1 unless s is an open UDP socket (and group a numeric IPv4 text).
int scEnableBroadcast(ScSocket *s, int value);
int scJoinMulticastGroup(ScSocket *s, const char *group);
int scSetMulticastTtl(ScSocket *s, int ttl);

// Waiting. A time limit ms of 0 waits without limit.

// 1 readable, 2 writable, 3 both, 0 time limit reached or interrupted, -1 NULL or closed
// socket, -2 the wait failed, -3 exceptional condition, -4 readiness not for this socket.
// A TLS session holding decrypted bytes is readable at once.
int scWait(ScSocket *s, int ms, int alsoWritable);
// scWait without the writable test; 1 at once while a TCP read-ahead holds unread bytes.
int scWaitRead(ScSocket *s, int ms);
// Waits on count entries and sets each result. The number of ready entries, 0 time limit
// reached or interrupted, -1 NULL array or a closed socket in it, -2 the wait failed, -3 an
// exceptional condition on an entry (earlier entries keep their results).
int scSelect(ScSelectEntry *entries, size_t count, int ms, int alsoWritable);

// Writing.

// TCP: sends until all is out (through TLS when there is a session); others: one datagram to
// the recorded remote address. Bytes written, or the failing call's result (0 or negative);
// -1 for a NULL or closed socket.
[[nodiscard]] int scWrite(ScSocket *s, const void *data, int32_t length);
// Sends to the given address until all is out: bytes sent or the negative send result; -1
// unless s is an open UDP socket.
[[nodiscard]] int scWriteTo(ScSocket *s, const void *data, int32_t length, const sockaddr *to, socklen_t toLength);
// 0 (TCP: pushes out data held back for coalescing); -1 for a NULL or closed socket.
int scFlush(ScSocket *s);
// Writes the quiet "%s, returned %d (errno=%d) while sending to %s/%s\n"; returns result.
int writeErrorExit(ScSocket *s, int result, const char *text);

// Reading.

// Bytes read (read-ahead bytes first on TCP), 0 at the end of the stream, negative on
// failure, -1 for a NULL or closed socket.
[[nodiscard]] int scRead(ScSocket *s, void *buffer, int32_t size);
// recvfrom: bytes received with the sender in from/fromLength; -1 unless an open UDP socket.
[[nodiscard]] int scReadFrom(ScSocket *s, void *buffer, int32_t size, sockaddr *from, socklen_t *fromLength);
// One scRead of up to 4096 bytes handed to cb with state 0 (data), 1 (end of the stream) or
// 2 (failure); returns what cb returns.
using ScReadCb = int (*)(void *user, const char *data, int count, int state);
int scReadToCb(ScSocket *s, ScReadCb cb, void *user);
// 0 when the socket has its read-ahead buffer (made now if needed); -1 NULL or closed socket,
// -2 not a TCP socket, -3 no memory.
int checkPtr(ScSocket *s);
// The next byte (0 .. 255), SC_EOF at the end of the stream, or a negative failure.
int scGetc(ScSocket *s);
// 0 when c is pushed back (the next scGetc returns it), SC_EOF when there is no room (also
// before the first read), -1 when checkPtr fails.
int scUngetc(int c, ScSocket *s);
// Bytes copied from the read-ahead (refilled when empty), SC_EOF at the end, negative failure.
int scBufferedRead(ScSocket *s, void *buffer, int32_t length);
// Reads one line into buffer: at most size - 1 characters and a NUL are stored, the rest of a
// longer line is taken and dropped. The bytes taken (newline included), SC_EOF at the end of
// the stream with nothing read, or a negative failure.
int scGets(char *buffer, int32_t size, ScSocket *s);
// A new line text with its newline (the caller frees it with scReadLineFree), status the
// length; or NULL with status SC_READLINE_* or scGetc's negative failure. A last line without
// newline is returned as it is.
[[nodiscard]] char *scReadLine(ScSocket *s, int *status);
void scReadLineFree(char *line);

}  // namespace tarvik
