#pragma once
// The IP transport: UDP, TCP and TLS servers and clients over IPv4 and IPv6.
//
// Every socket the transport owns is a Peer in one table, the socket list, keyed by
// "TAG ADDRESS PORT" (for example "UDP4 127.0.0.1 5060"). The key is also the bus
// address of the remote side: data received on a socket reaches the socket's owner
// "from" its key, and whatever a script sends "to" that key leaves through it. A
// message to an address without socket opens a client on the way.
//
// Files: ipsrv.cpp (socket list, keys, address forms, start and stop), ipserver.cpp
// (servers, clients, accepting, TLS contexts), iprecv.cpp (receive framing and
// connection events), ipsend.cpp (sending to peers).

#include <netdb.h>
#include <sys/socket.h>
#include <uthash.h>

#include <cstddef>
#include <cstdint>

struct bufferevent;
struct evbuffer;
struct event;
struct evconnlistener;
struct ssl_ctx_st;
typedef struct ssl_ctx_st SSL_CTX;

namespace dorvel {

// Sizes of the texts of the socket records (characters, without the terminating zero).
constexpr int IP_KEY_MAX = 103;          // "%s %s %d"
constexpr int IP_TEXT_MAX = 511;         // owner, info, server target
constexpr int IP_TAG_MAX = 127;          // "UDP4" ... "SSL6"
constexpr int IP_ADDRESS_MAX = 47;       // numeric address text
constexpr int IP_IDENTIFIER_MAX = 6;     // second field of the colon form
constexpr int IP_TRAILING_MAX = 31;      // seventh field of the colon form
constexpr int IP_DESTINATION_MAX = 102;  // characters of a destination that are read
constexpr int IP_PATH_MAX = 4095;        // TLS file names

// Limits of what is received and kept.
constexpr int    IP_DATAGRAM_MAX = 8191;          // a longer datagram is cut to this
constexpr size_t IP_MESSAGE_MAX = 65536;          // largest SIP message or line assembled
constexpr size_t IP_READ_HIGH_WATER = 2 * IP_MESSAGE_MAX;  // must stay above IP_MESSAGE_MAX
constexpr int    IP_MAX_FDS = 4096;               // matches the open-files limit
// A burst of a few hundred connects must not overflow the queue: a client whose SYN is
// dropped waits a second or more before it tries again.
constexpr int    IP_LISTEN_BACKLOG = 1024;        // default of DORVEL_LISTEN_BACKLOG
// While the process is out of descriptors the servers stop accepting for this long, so
// that the queued connections do not wake the loop again and again.
constexpr int    IP_ACCEPT_PAUSE_MS = 100;
// Failures closer together than this belong to one episode, which is logged once: the
// pauses, and the burst of accepts when descriptors come back, fail again and again.
constexpr int64_t IP_ACCEPT_EPISODE_GAP_MS = 1000;
// Descriptors that accepted connections never take: loading a script, a DNS query, a
// child's pipes and a TLS file still find one while a flood holds all the rest.
constexpr int    IP_FD_RESERVE = 64;
// A TLS handshake takes a few round trips; a connection of a SIP peer sends at least its
// keep-alives well within minutes. Without these limits a peer that opens connections
// and never finishes a hello, a message or a line holds them for ever.
constexpr int64_t IP_HANDSHAKE_MS = 10 * 1000;    // default of DORVEL_TLS_HANDSHAKE_TIMEOUT
constexpr int64_t IP_IDLE_MS = 5 * 60 * 1000;     // default of DORVEL_IDLE_TIMEOUT
constexpr int    IP_UDP_REMOTE_MAX = 16384;       // default cap of UDP remote records
// The whole socket list is logged only at this level: at lower ones every connection
// would cost a line per open socket.
constexpr int    IP_SOCKET_LIST_LEVEL = 9;

// Receive framing of a socket.
constexpr int IP_FRAMING_SIP = 0;        // SIP header block expected
constexpr int IP_FRAMING_SIP_BODY = 1;   // contentDue body bytes expected
constexpr int IP_FRAMING_LINE = 2;       // every line is a message

// Results of parseAddress.
constexpr int IP_PARSE_OK = 0;
constexpr int IP_PARSE_FAULT = -1;       // missing field, bad version digit or port
constexpr int IP_PARSE_NO_BLANKS = -2;   // key form without two blanks

// The status texts sent to a socket's owner from "IPSTATE <key>".
constexpr const char IP_STATUS_ACCEPTED[] = "accepted";
constexpr const char IP_STATUS_DISCONNECTED[] = "disconnected";
constexpr const char IP_STATUS_REFUSED[] = "refused";

// Files and limits, read once at start-up (startIp). The TLS files are the defaults
// for every name a server or client leaves empty.
struct IpSettings {
    const char *caFile;        // DORVEL_CA_FILE, default "/data/ca.pem"
    const char *certFile;      // DORVEL_CERT_FILE, default "/data/cert.pem"
    const char *keyFile;       // DORVEL_KEY_FILE, default "/data/key.pem"
    int         udpRemoteMax;  // UDP remote records kept; the least recently used goes
    int         listenBacklog; // DORVEL_LISTEN_BACKLOG: queue length of TCP and TLS servers
    int         acceptFdLimit; // an accepted connection's descriptor must stay below this:
                               // the open-files limit (at most IP_MAX_FDS) less the reserve
    int64_t     handshakeMs;   // DORVEL_TLS_HANDSHAKE_TIMEOUT (seconds): a TLS connection
                               // whose handshake is not done by then is closed; 0: never
    int64_t     idleMs;        // DORVEL_IDLE_TIMEOUT (seconds): a TCP or TLS connection
                               // that neither received nor sent a whole message or line
                               // for this long is closed; 0: never
};
extern IpSettings ipSettings;

// ipReadSettings fills ipSettings from the environment (defaults when unset).
void ipReadSettings();

// One socket of the transport (or the record of a remote UDP sender).
struct Peer {
    UT_hash_handle hh;              // the socket list, by key
    Peer          *prev, *next;     // every record alive, listed or not
    Peer          *lruPrev, *lruNext;  // UDP remote records, least recently used first
    char           key[IP_KEY_MAX + 1];   // "%s %s %d": tag, address, port; may be empty
    int            framing;         // IP_FRAMING_...
    int            client;          // 1: outgoing TCP or TLS connection
    int64_t        contentDue;      // SIP body bytes still expected
    char          *buffer;          // the message being assembled (streams), bounded
    size_t         bufferLength;
    size_t         bufferSize;
    bool           discarding;      // the current SIP message is too long: drop to its end
    bool           skipLine;        // the current line is too long: drop to its line end
    bool           udpRemote;       // shares the socket of the record that received it
    char           owner[IP_TEXT_MAX + 1];
    char           info[IP_TEXT_MAX + 1];
    char           tag[IP_TAG_MAX + 1];
    char           address[IP_ADDRESS_MAX + 1];
    int            port;
    int            socket;          // -1 while there is none
    sockaddr_storage socketAddress; // remote address, or bound address of a UDP server
    socklen_t      socketAddressLength;
    SSL_CTX       *tlsContext;      // accepted TLS: the listener's (not owned)
    bufferevent   *bev;             // TCP and TLS; owns the socket and the TLS object
    event         *readEvent;       // UDP sockets opened by a constructor
    int            established;     // 1 once accepted or connected
    event         *timer;           // TCP and TLS: the handshake and idle time-outs
    int64_t        startedMs;       // monotonic milliseconds of the accept or connect
    int64_t        activeMs;        // ... of the last whole message or line either way
    unsigned       readBatch;       // UDP servers: datagrams asked for per wake-up (0: one)
    unsigned       fullReads;       // ... wake-ups in a row that got all they asked for
};

// One TCP server.
struct ListenerContext {
    ListenerContext *next;
    event           *acceptEvent;   // persistent read event on the listening socket
    event           *resumeEvent;   // re-adds acceptEvent after a pause for descriptors
    int              socket;
    char             tag[IP_TAG_MAX + 1];
    char             target[IP_TEXT_MAX + 1];  // owner of every accepted connection
    int              framing;
};

// One TLS server.
struct SslListener {
    SslListener    *next;
    SSL_CTX        *context;        // from the context cache (not owned)
    evconnlistener *listener;
    event          *resumeEvent;    // enables the listener again after a pause for descriptors
    char            tag[IP_TAG_MAX + 1];
    char            target[IP_TEXT_MAX + 1];
    int             framing;
};

// One cached TLS context, found by the server flag and the three file names.
struct SslContextEntry {
    SslContextEntry *next;
    SSL_CTX         *context;       // nullptr until a set-up succeeded
    int              server;
    char             caFile[IP_PATH_MAX + 1];
    char             certFile[IP_PATH_MAX + 1];
    char             keyFile[IP_PATH_MAX + 1];
};

// A destination parsed from one of the two address forms.
struct IpDestination {
    sockaddr_storage socketAddress;
    socklen_t        length;                        // 16 (IPv4) or 28 (IPv6), else 0
    char             identifier[IP_IDENTIFIER_MAX + 1];
    char             tag[IP_TAG_MAX + 1];
    char             address[IP_DESTINATION_MAX + 1];  // numeric (canonical) or a name
    int              port;
    char             trailing[IP_TRAILING_MAX + 1];
};

// ---- Socket list, keys and address forms (ipsrv.cpp) ----

// parseAddress parses the key form "TAG ADDRESS PORT" or the colon form
// "ip:id:transport:address:port:version:trailing" into out (cleared first). A numeric
// address is written in its canonical form (inet_ntop, IPv6 without brackets); a name
// is kept. Returns IP_PARSE_OK, IP_PARSE_NO_BLANKS or IP_PARSE_FAULT; in the key form
// tag, address and port are filled even when the version digit is bad. file,
// function and line name the caller in the log.
int parseAddress(const char *text, IpDestination *out, const char *file, const char *function,
                 int line);

// registerPeer enters peer into the socket list, deriving its key first when it is
// empty. Returns 0 (also when the key is listed already: peer then stays outside the
// list), or the error of getAndSetTcpPeerInfo.
int registerPeer(Peer *peer, int reportDuplicate, const char *file, const char *function,
                 int line);

// ipMakeKey writes the key "TAG ADDRESS PORT"; false when it had to be cut (such a key
// is never listed).
bool ipMakeKey(char *key, size_t size, const char *tag, const char *address, int port);

// setPeerInfo sets the address text, port and key of peer from a socket address.
void setPeerInfo(Peer *peer, const sockaddr *address, const char *file, const char *function,
                 int line);

// getAndSetTcpPeerInfo applies setPeerInfo with the connected peer's address. Returns
// 0, -1 when getpeername fails, -2 for a peer without socket that is not a client.
int getAndSetTcpPeerInfo(Peer *peer, const char *file, const char *function, int line);

// convertAddress writes the numeric text and host-order port of an IPv4 or IPv6 socket
// address; for another family the text is empty and *port untouched.
void convertAddress(const sockaddr *address, char *text, size_t size, int *port);

// addressToString and addrinfoToString describe a resolver result for the log; both
// return text.
char *addressToString(const addrinfo *info, char *text, size_t size);
char *addrinfoToString(const addrinfo *info, char *text, size_t size);

// canonicalAddress writes the inet_ntop form of a numeric address (IPv6 may be in
// brackets) and returns its family, or writes text unchanged (brackets removed) and
// returns 0 for anything else.
int canonicalAddress(const char *text, char *out, size_t size);

// sendStatusMessage posts status from "IPSTATE <key>" to the owner `to`.
void sendStatusMessage(const char *file, const char *function, int line, const char *key,
                       const char *to, const char *status, const char *info, int64_t delay,
                       int splitDataLines);

// printSocketList logs the socket list when debugLevel >= level.
void printSocketList(int level, const char *file, const char *function, int line);

// printError logs text with the current errno and its text; returns that errno.
int printError(const char *file, const char *function, int line, const char *text);
const char *stringError(int number);

// isIp returns 4 for a numeric IPv4 address, 6 for a numeric IPv6 address, else 0.
int isIp(const char *text);

// peerNew returns a zeroed record (socket -1) that stopIp will free, or nullptr;
// peerFree unlists and frees one, with its events, bufferevent and own socket.
Peer *peerNew();
void peerFree(Peer *peer);

// peerFind returns the listed record of key, or nullptr; peerCount the number listed;
// peerFirst the oldest listed (iterate with hh.next).
Peer *peerFind(const char *key);
int peerCount();
Peer *peerFirst();

// peerTouchRemote marks a UDP remote record as just used.
void peerTouchRemote(Peer *peer);

// ---- Start, stop, servers and clients (ipsrv.cpp, ipserver.cpp) ----

// startIp reads the settings, makes standard output unbuffered and initialises the TLS
// library unless initTls is 0. Returns 0.
int startIp(int initTls);

// stopIp closes every socket, server and TLS context. Returns 0.
int stopIp();

// Servers: parser "SIP" (first three characters, any case) frames by SIP messages,
// anything else by lines; target owns what is received; logTarget is only logged.
// Return 0 when the server stands, else a negative value.
int addUdpServer4(int port, const char *parser, const char *target, const char *logTarget);
int addUdpServer6(int port, const char *parser, const char *target, const char *logTarget);
int addTcpServer4(int port, const char *parser, const char *target, const char *logTarget);
int addTcpServer6(int port, const char *parser, const char *target, const char *logTarget);
int addSslServer4(int port, const char *parser, const char *target, const char *logTarget,
                  const char *caFile, const char *certFile, const char *keyFile);
int addSslServer6(int port, const char *parser, const char *target, const char *logTarget,
                  const char *caFile, const char *certFile, const char *keyFile);

// TLS client settings beyond the files: the name to check the server against (and to
// send as SNI; a numeric address is checked as an IP address and sent as no SNI), and
// whether the server is verified at all.
struct SslClientOptions {
    const char *caFile;
    const char *certFile;
    const char *keyFile;
    const char *serverName;   // nullptr or empty: the numeric address is checked
    int         verify;       // 0 turns verification off
};

// Clients to a numeric address (IPv6 may carry brackets). They return the new listed
// (or, for a duplicate key, unlisted) record, or nullptr.
Peer *addUdpClient4(const char *owner, const char *address, int port, const char *info);
Peer *addUdpClient6(const char *owner, const char *address, int port, const char *info);
Peer *addTcpClient4(const char *owner, const char *address, int port, const char *info);
Peer *addTcpClient6(const char *owner, const char *address, int port, const char *info);
Peer *addSslClient4(const char *owner, const char *address, int port, const char *info,
                    const SslClientOptions *options);
Peer *addSslClient6(const char *owner, const char *address, int port, const char *info,
                    const SslClientOptions *options);

// evssl_get_ssl_ctx returns the cached context of the server flag and the files (the
// defaults for empty names), setting it up on first use, or nullptr. The cache owns it.
SSL_CTX *evssl_get_ssl_ctx(const char *name, int line, int server, const char *caFile,
                           const char *certFile, const char *keyFile);
void evssl_free_ssl_ctx();

// set_tcp_no_delay sets TCP_NODELAY on socket.
void set_tcp_no_delay(int socket);

// acceptTcpCb and acceptSslCb take a new connection of a TCP or TLS server.
void acceptTcpCb(int socket, short events, void *listenerContext) noexcept;
void acceptSslCb(evconnlistener *listener, int socket, sockaddr *address, int length,
                 void *sslListener) noexcept;

// ---- Receiving (iprecv.cpp) ----

// Callbacks of the sockets: UDP read events, TCP/TLS data and events.
void udpReadCb(int socket, short events, void *peer) noexcept;
void tcpReadCb(bufferevent *bev, void *peer) noexcept;
void buffereventcb(bufferevent *bev, short events, void *peer) noexcept;

// What ipFrameInput does with a complete message: text is peer->buffer, zero-terminated.
using IpDeliver = void (*)(Peer *peer, const char *text, size_t length, void *arg);

// Results of ipFrameInput.
constexpr int IP_FRAME_MORE = 0;     // all complete messages taken; waiting for more
constexpr int IP_FRAME_CLOSE = -1;   // the stream can't be framed any further

// ipFrameInput takes every complete SIP message (framing 0 and 1) or line (framing 2)
// out of input and hands it to deliver. A message or line above IP_MESSAGE_MAX is
// logged and dropped, and framing resumes after it. A Content-Length that is not a
// decimal number up to IP_MESSAGE_MAX gives IP_FRAME_CLOSE.
int ipFrameInput(Peer *peer, evbuffer *input, IpDeliver deliver, void *arg);

// ---- Sending (ipsend.cpp) ----

// sendIpMessage sends one bus message to an IP destination (key form or colon form).
void sendIpMessage(const char *from, const char *to, const char *data, const char *info);

// openAndSend opens a client for one resolved address, sends data as its first
// message and returns it, or nullptr. serverName is the destination as given (for TLS).
Peer *openAndSend(const char *owner, const char *tag, const char *address, int port,
                  const sockaddr *socketAddress, socklen_t length, const char *data,
                  const char *info, const char *serverName);

// handleDorvelMessage delivers a whole bus message given as a JSON object.
void handleDorvelMessage(const char *text);

}  // namespace dorvel
