#pragma once
// A TLS client over two memory BIOs: the caller carries the encrypted bytes between
// the connection and its own transport (tls_bio_read towards the peer, tls_bio_write
// from it) and gets the plain data back from tls_read. The server is verified as the
// daemon's other TLS clients verify theirs: its chain against the CA file and, when a
// peer name is given, that name (sent as SNI) or numeric address. TLS 1.2 at least.

#include <openssl/ssl.h>

namespace dorvel {

// Results of the handshake and of reading; tls_bio_* return counts or the BIO's result.
constexpr int TLS_DONE = 0;          // handshake finished, or data was read
constexpr int TLS_WANT_MORE = 1;     // waits for more bytes from the peer
constexpr int TLS_FAILED = -2;       // the session failed (handshake, verification, protocol)
constexpr int TLS_NO_MEMORY = -3;
constexpr int TLS_CLOSED = -4;       // the peer closed the session (close notification)

constexpr int TLS_BUFFER_SIZE = 2048;   // tls_bio_read's buffer; tls_read grows by this much

struct TlsConnection {
    SSL_CTX *context;   // owned: freed with the connection
    SSL     *ssl;       // owned; owns both BIOs
    BIO     *input;     // bytes from the peer go in here
    BIO     *output;    // bytes for the peer come out here
    bool     failed;    // the session failed: OpenSSL may later call it closed
};

// ssl_init initialises the TLS library (ciphers, digests and error strings);
// ssl_destroy does nothing: the library cleans up at exit.
void ssl_init();
void ssl_destroy();

// tls_ctx_new returns a client context (TLS 1.2 and later, no compression, no
// anonymous or weak ciphers) that verifies servers against caFile (nullptr: the
// daemon's CA file), or nullptr when the context cannot be made or the CA file read.
SSL_CTX *tls_ctx_new(const char *caFile = nullptr);

// tls_create returns a connection in client state made from context, which it then
// owns; peerName is the server's host name or numeric address. Without it only the
// chain can be checked, so any server holding a certificate from the CA is taken:
// a caller that knows whom it reaches passes the name. nullptr on failure: context
// stays with the caller.
TlsConnection *tls_create(SSL_CTX *context, const char *peerName = nullptr);

// tls_connect drives the handshake: TLS_DONE, TLS_WANT_MORE, TLS_FAILED or TLS_CLOSED.
int tls_connect(TlsConnection *tls);

// tls_bio_write hands length bytes received from the peer to the connection. Returns
// the count taken, or tls_handle_bio_error's result.
int tls_bio_write(TlsConnection *tls, const void *bytes, int length);

// tls_bio_read takes up to TLS_BUFFER_SIZE - 1 bytes due to the peer into a new
// zero-terminated buffer (*buffer, free()) and returns their count. Otherwise *buffer
// is nullptr and the result is 0 (no memory) or tls_handle_bio_error's result
// (negative: nothing pending, or the BIO failed).
int tls_bio_read(TlsConnection *tls, char **buffer);

// tls_read finishes the handshake when needed and reads all decrypted data available
// into a new buffer (*buffer, free(); *length bytes). Returns TLS_DONE with data,
// otherwise no buffer and TLS_WANT_MORE, TLS_CLOSED, TLS_FAILED or TLS_NO_MEMORY. A
// failure or close met after some data is reported by the next call.
int tls_read(TlsConnection *tls, char **buffer, int *length);

// tls_write encrypts length bytes of application data; SSL_write's result.
int tls_write(TlsConnection *tls, const void *bytes, int length);

// tls_handle_ssl_error classifies a failed TLS call's result: TLS_WANT_MORE,
// TLS_CLOSED or TLS_FAILED (logged, and the thread's TLS error queue cleared).
int tls_handle_ssl_error(TlsConnection *tls, int result);

// tls_handle_bio_error returns result; unless the output BIO only asks for a retry it
// first prints "[ssl] BIO: read failed: (result) text" on standard error.
int tls_handle_bio_error(TlsConnection *tls, int result);

// tls_shutdown queues the close notification for the peer. Returns 0 (-1 for nullptr).
int tls_shutdown(TlsConnection *tls);

// tls_free frees the TLS object, its BIOs, the context and the record (nullptr
// ignored). Returns 0.
int tls_free(TlsConnection *tls);

// tls_get_peer_cert fetches the peer's certificate and releases it again. Returns 0.
int tls_get_peer_cert(TlsConnection *tls);

}  // namespace dorvel
