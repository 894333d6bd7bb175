#pragma once
// Socket layer: blocking BSD sockets wrapped in ScSocket objects that live in one process-wide
// registry. IPv6 is always tried before IPv4, and IPv6 sockets are dual-stack.
//
// Diagnostics go to the compatibility log (runtime/log.h); those called "quiet" below are
// written only when its level is 2 or more.
//
// A socket is used by one thread at a time; only the registry is locked.

#include <netdb.h>
#include <sys/socket.h>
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
ScSocket *scAlloc();
// Closes the socket, unlists it and releases it with everything it owns. Returns NULL.
ScSocket *scFree(ScSocket *s);
// scClose, then scFree.
void scDestroy(ScSocket *s);
// Marks the descriptor -1, then shuts the old one down and closes it. The object stays usable
// for queries. NULL or a closed socket: nothing.
void scClose(ScSocket *s);
// List the socket at the registry's head / unlist it.
void scAddToGlobalList(ScSocket *s);
void scRemoveFromGlobalList(ScSocket *s);
// Descriptor / type; -1 for NULL.
int scGetSocket(const ScSocket *s);
int scGetSocketType(const ScSocket *s);

// Binding and listening.

// 0, or -1 (quiet "bind failed with %d\n").
int scBind(ScSocket *s, const sockaddr *addr);
// A bound socket of the family: NULL addr is the family's wildcard with port 0; an address of
// another family gives NULL at once. SO_REUSEADDR is set; IPv6 sockets are dual-stack; TCP
// sockets get TCP_NODELAY, others a receive buffer of SC_UDP_RCVBUF.
ScSocket *scOpenAndBind4(const sockaddr *addr, int type);
ScSocket *scOpenAndBind6(const sockaddr *addr, int type);
// scOpenAndBind6, and when that fails scOpenAndBind4.
ScSocket *scOpenAndBind(const sockaddr *addr, int type);

// One address's step of the listen functions: open, bind, record the local address and, for
// TCP, listen.
using ScCreateStepFn = ScSocket *(*)(const sockaddr *addr, int type);
ScSocket *scBindHelper(const sockaddr *addr, int type);
// The first socket that step makes from the list, IPv6 entries first.
ScSocket *scCreateHelperResolved(const addrinfo *list, int type, ScCreateStepFn step);
// Resolves the numeric host (NULL: all addresses) and port, then scCreateHelperResolved.
ScSocket *scCreateHelper(const char *host, int port, int type, ScCreateStepFn step);
// A bound UDP socket on the numeric host (NULL: all addresses) and port (0: a free one), with
// its local address read back; NULL on failure.
ScSocket *scUdpListen(const char *host, int port);
ScSocket *scUdpListenResolved(const addrinfo *list);

// A UDP socket aimed at host and port (IPv6 tried first), or NULL. s NULL makes a new socket;
// a given UDP socket gets a new descriptor and remote address (the old descriptor is closed);
// a given socket of another type is returned unchanged. On a resolution failure the socket is
// freed, also when the caller passed it in.
ScSocket *scUdpPeer(ScSocket *s, const char *host, int port);

// Waiting.

// ms 0 waits without limit. 1 readable, 2 writable, 3 both, 0 time limit reached or
// interrupted, -1 NULL or closed socket, -2 the wait failed, -3 exceptional condition.
int scWait(ScSocket *s, int ms, int alsoWritable);
// scWait without the writable test; 1 at once while a TCP read-ahead holds unread bytes.
int scWaitRead(ScSocket *s, int ms);

// Writing and reading.

// TCP: sends until all is out; others: one datagram to the recorded remote address. Bytes
// written, or the failing call's result (0 or negative); -1 for a NULL or closed socket.
int scWrite(ScSocket *s, const void *data, int32_t length);
// Writes the quiet "%s, returned %d (errno=%d) while sending to %s/%s\n"; returns result.
int writeErrorExit(ScSocket *s, int result, const char *text);
// Bytes read (read-ahead bytes first on TCP), 0 at the end of the stream, negative on
// failure, -1 for a NULL or closed socket.
int scRead(ScSocket *s, void *buffer, int32_t size);

}  // namespace tarvik
