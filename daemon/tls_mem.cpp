// A TLS client over memory BIOs. The caller owns the transport; OpenSSL's error queue
// is per thread and shared with the IP transport, so every call starts with an empty
// queue and a failure leaves none behind.

#include "daemon/tls_mem.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/dorvel.h"
#include "daemon/ipsrv.h"

namespace dorvel {

namespace {

// DVLOG does not receive this name as an argument at any call here.
constexpr char kLogSource[] = "tls_mem";
constexpr char kCipherList[] = "ALL:!aNULL:!ADH:!MD5:!RC4:!3DES:!DES";

// No key is loaded here, but a context must never prompt on the terminal.
int noPassphrase(char *, int, int, void *) { return 0; }

// The buffer has the size of an IPv6 address, so it also holds the shorter IPv4 form; only whether
// the text parses matters, and the bytes are discarded.
bool isNumericAddress(const char *text) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

// Must run before the handshake. An address is matched against the certificate's IP entries and
// sends no server name, because that extension carries only DNS names. A host name is both sent to
// the server and set as the name the certificate must match.
bool verifyPeerName(SSL *ssl, const char *peerName) {
    if (isNumericAddress(peerName))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peerName) == 1;
    return SSL_set_tlsext_host_name(ssl, peerName) == 1 && SSL_set1_host(ssl, peerName) == 1;
}

void outOfMemory() { fprintf(stderr, "tls> %s\n", "Out of Memory"); }

}  // namespace

void ssl_init() {
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// OpenSSL releases its global state itself at process exit.
void ssl_destroy() {}

// Returns a context that the caller owns, or null after logging the reason. A null caFile selects
// the one in ipSettings.
SSL_CTX *tls_ctx_new(const char *caFile) {
    if (caFile == nullptr) caFile = ipSettings.caFile;
    ERR_clear_error();
    SSL_CTX *context = SSL_CTX_new(TLS_method());
    if (context == nullptr) {
        DVLOG(0, "SSL_CTX_new failed: %s", ERR_error_string(ERR_get_error(), nullptr));
        return nullptr;
    }
    SSL_CTX_set_default_passwd_cb(context, noPassphrase);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                     SSL_OP_NO_TLSv1_1);
    // The cipher list governs TLS 1.2 only; TLS 1.3 suites are configured separately in OpenSSL
    // and keep their defaults.
    bool ok = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(context, kCipherList) == 1;
    if (!ok) {
        DVLOG(0, "can't set up the TLS context: %s", ERR_error_string(ERR_get_error(), nullptr));
    } else if (SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1) {
        DVLOG(0, "can't read the CA file '%s': %s", caFile,
              ERR_error_string(ERR_get_error(), nullptr));
        ok = false;
    }
    if (!ok) {
        ERR_clear_error();
        SSL_CTX_free(context);
        return nullptr;
    }
    // On a client this makes the handshake fail when the server's chain does not lead to the
    // loaded CA file.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

// On success the connection takes over the caller's reference to the context, which tls_free later
// drops, so each connection needs a reference of its own. On failure the context still belongs to
// the caller.
TlsConnection *tls_create(SSL_CTX *context, const char *peerName) {
    if (context == nullptr) return nullptr;
    auto *tls = static_cast<TlsConnection *>(calloc(1, sizeof(TlsConnection)));
    SSL *ssl = tls != nullptr ? SSL_new(context) : nullptr;
    if (ssl == nullptr) {
        outOfMemory();
        free(tls);
        return nullptr;
    }
    BIO *input = BIO_new(BIO_s_mem());
    BIO *output = BIO_new(BIO_s_mem());
    if (input == nullptr || output == nullptr) {
        outOfMemory();
        BIO_free(input);
        BIO_free(output);
        SSL_free(ssl);
        free(tls);
        return nullptr;
    }
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_connect_state(ssl);
    // From here the SSL object owns both BIOs and SSL_free releases them, which is why the later
    // error path does not free them separately.
    SSL_set_bio(ssl, input, output);
    if (peerName != nullptr && !verifyPeerName(ssl, peerName)) {
        DVLOG(0, "can't verify the peer as '%s'", peerName);
        ERR_clear_error();
        SSL_free(ssl);
        free(tls);
        return nullptr;
    }
    *tls = {context, ssl, input, output, false};
    return tls;
}

// TLS_WANT_MORE means the peer's bytes are needed: send what tls_bio_read yields, feed the reply
// to tls_bio_write and call again. The first call already leaves the client's opening message in
// the output BIO.
int tls_connect(TlsConnection *tls) {
    if (tls->failed) return TLS_FAILED;
    ERR_clear_error();
    int rc = SSL_connect(tls->ssl);
    return rc == 1 ? TLS_DONE : tls_handle_ssl_error(tls, rc);
}

int tls_bio_write(TlsConnection *tls, const void *bytes, int length) {
    int rc = BIO_write(tls->input, bytes, length);
    return rc > 0 ? rc : tls_handle_bio_error(tls, rc);
}

// Hands over a malloc'ed buffer of pending encrypted bytes for the transport, to be freed by the
// caller. One call takes at most TLS_BUFFER_SIZE - 1 bytes, so repeat until the result is not
// positive. The data is binary: use the returned count, not the terminator.
int tls_bio_read(TlsConnection *tls, char **buffer) {
    *buffer = nullptr;
    auto *bytes = static_cast<char *>(malloc(TLS_BUFFER_SIZE));
    if (bytes == nullptr) return 0;
    int rc = BIO_read(tls->output, bytes, TLS_BUFFER_SIZE - 1);
    if (rc <= 0) {
        free(bytes);
        return tls_handle_bio_error(tls, rc);
    }
    bytes[rc] = '\0';
    *buffer = bytes;
    return rc;
}

// Also drives an unfinished handshake, so application data that arrived with its last message is
// returned by the same call. On TLS_DONE the caller owns the buffer, which has no terminator.
int tls_read(TlsConnection *tls, char **buffer, int *length) {
    *buffer = nullptr;
    *length = 0;
    if (tls->failed) return TLS_FAILED;
    ERR_clear_error();
    if (!SSL_is_init_finished(tls->ssl)) {
        int rc = SSL_connect(tls->ssl);
        if (rc <= 0) return tls_handle_ssl_error(tls, rc);
        if (rc != 1) return TLS_FAILED;
    }

    size_t capacity = TLS_BUFFER_SIZE;
    auto *data = static_cast<char *>(malloc(capacity));
    if (data == nullptr) return TLS_NO_MEMORY;
    size_t used = 0;
    int result;
    // Read until the connection has nothing more: a short read may be one of several
    // records already received, and the peer may wait for an answer to all of them.
    for (;;) {
        // Every SSL_read gets a full TLS_BUFFER_SIZE of room. The first pass fits exactly; after
        // 100 bytes the room is 100 short, so the capacity doubles to two units.
        if (capacity - used < TLS_BUFFER_SIZE) {
            auto *grown = static_cast<char *>(realloc(data, capacity + TLS_BUFFER_SIZE));
            if (grown == nullptr) {
                result = TLS_NO_MEMORY;
                break;
            }
            data = grown;
            capacity += TLS_BUFFER_SIZE;
        }
        int got = SSL_read(tls->ssl, data + used, TLS_BUFFER_SIZE);
        if (got <= 0) {
            result = tls_handle_ssl_error(tls, got);
            break;
        }
        used += static_cast<size_t>(got);
    }
    // Data already decrypted is delivered before the condition that ended the loop. A failure is
    // not lost, since the failed flag makes the next call return TLS_FAILED.
    if (used == 0) {
        free(data);
        return result;
    }
    *buffer = data;
    *length = static_cast<int>(used);
    return TLS_DONE;
}

// Returns SSL_write's own result, not a TLS_ code. The encrypted record lands in the output BIO
// and must be fetched with tls_bio_read.
int tls_write(TlsConnection *tls, const void *bytes, int length) {
    ERR_clear_error();
    return SSL_write(tls->ssl, bytes, length);
}

// Call directly after the failing operation, because SSL_get_error also consults the thread's
// error queue. An empty input BIO shows up as WANT_READ, not as an end of stream.
int tls_handle_ssl_error(TlsConnection *tls, int result) {
    switch (SSL_get_error(tls->ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return TLS_WANT_MORE;
    case SSL_ERROR_ZERO_RETURN:
        // A close before the handshake finished is a failed session.
        if (SSL_is_init_finished(tls->ssl)) return TLS_CLOSED;
        break;
    default:
        break;
    }
    // The flag is never reset, so tls_connect and tls_read refuse the session from now on.
    tls->failed = true;
    unsigned long error = ERR_get_error();
    DVLOG(1, "TLS failed (%d): %s", result, error != 0 ? ERR_error_string(error, nullptr) : "no detail");
    ERR_clear_error();
    return TLS_FAILED;
}

int tls_handle_bio_error(TlsConnection *tls, int result) {
    if (!BIO_should_read(tls->output) && !BIO_should_write(tls->output))
        fprintf(stderr, "[%p] BIO: read failed: (%d) %s\n", static_cast<void *>(tls->ssl), result,
                ERR_error_string(ERR_get_error(), nullptr));
    return result;
}

int tls_shutdown(TlsConnection *tls) {
    if (tls == nullptr) return -1;
    ERR_clear_error();
    // Zero means our close notice was written but the peer's has not been seen; the second call
    // looks for it in the input already received. The notice sits in the output BIO, so fetch it
    // before tls_free.
    if (SSL_shutdown(tls->ssl) == 0) (void)SSL_shutdown(tls->ssl);
    ERR_clear_error();
    return 0;
}

int tls_free(TlsConnection *tls) {
    if (tls == nullptr) return 0;
    // Frees both BIOs too, along with any output not yet fetched.
    SSL_free(tls->ssl);
    SSL_CTX_free(tls->context);
    free(tls);
    return 0;
}

int tls_get_peer_cert(TlsConnection *tls) {
    X509 *certificate = SSL_get1_peer_certificate(tls->ssl);
    // The get1 call returned a counted reference, which must be released; null is accepted.
    X509_free(certificate);
    return 0;
}

}  // namespace dorvel
