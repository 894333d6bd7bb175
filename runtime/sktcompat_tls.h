#pragma once
// TLS on the sockets of runtime/sktcompat.h: a client handshake on a connected TCP socket with
// a choice of certificate checks, a server handshake with a certificate and key read from
// files (a self-signed certificate, its key and a certificate request are made on the spot
// when both files are missing), the socket's last TLS error text, and the certificate making
// behind it. After a handshake, scWait, scRead, scWrite and the character functions go
// through the session. TLS 1.2 is the minimum on both sides.
//
// Nothing here writes to standard output, and no key ever reaches a log. A socket and its
// session are used by one thread at a time; OpenSSL's error queue is per thread.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdio>

#include "runtime/sktcompat.h"

namespace tarvik {

// Verification modes of scSslConnect.
enum : int {
    SC_SSL_NONE = 0,         // no TLS at all
    SC_SSL_VERIFY = 1,       // the chain must verify during the handshake
    SC_SSL_CHECK_HOST = 2,   // self-signed and unknown issuers pass; the host name is checked
    SC_SSL_ANY_ISSUER = 3,   // self-signed and unknown issuers pass; no host name check
    // Any other value: the chain must verify, checked after the handshake.
};

// The certificate authorities a client trusts: a hashed folder ("openssl rehash"). The
// environment variable TARVIK_SSL_CA_DIR, read once at the first handshake, replaces it.
constexpr const char *SC_SSL_CA_DIR = "/etc/ssl/certs";

constexpr int SC_CERT_BITS = 2048;
constexpr int SC_CERT_DAYS = 365;

// The files of a server: owned texts, each NULL when not given.
struct SslKeyPaths {
    char *keyFile;
    char *certFile;
    char *requestFile;
};

// A subject to certify; every text may be NULL.
struct CertSubject {
    const char *country;             // C, default "DE"
    const char *state;               // ST, default "Berlin"
    const char *locality;            // L, default "Berlin"
    const char *organisation;        // O, default "Tarvik"
    const char *unit;                // OU, default "IT"
    const char *commonName;          // CN, default "*"
    const char *telephoneNumbers;    // "number,number,..."; replaces the name by CN alone
    const char *subjectAltName;      // whole, in OpenSSL's configuration form
};

// ---- Client ----

// 0 after a handshake and the checks of mode (mode 0: nothing done), or -1 with the reason in
// the last error text; the TCP connection then stays open without TLS.
[[nodiscard]] int scSslConnect(ScSocket *s, int mode);
// The handshake behind scSslConnect for a non-zero mode: 0 or -1.
[[nodiscard]] int sslConnect(ScSocket *s, int mode);

// ---- Errors ----

// The socket's last TLS error text, or "success" when none was recorded (also for NULL). The
// text belongs to the socket.
const char *scSslGetLastError(const ScSocket *s);
// Replaces the last error text with a copy; NULL socket, NULL or empty text change nothing.
void setSslLastError(ScSocket *s, const char *text);
// Records the failure of step (with its result) and the library's queued errors as the last
// error text and, at compatibility level 2, logs them.
void logSslErrors(ScSocket *s, const char *step, int result);
// Writes one line of the library's error queue to the compatibility log; for
// ERR_print_errors_cb.
int errCb(const char *text, size_t length, void *user);

// ---- Server ----

// New paths: each given name becomes folder/name, or the name alone without folder. NULL when
// there is no memory. Release with scFreeSslKeyPaths (NULL is ignored).
[[nodiscard]] SslKeyPaths *scAllocSslKeyPaths(const char *folder, const char *keyName, const char *certName,
                                              const char *requestName);
void scFreeSslKeyPaths(SslKeyPaths *paths);
// The server handshake on an accepted TCP socket with the key and certificate of paths (made
// first when both files are missing): 0, or -1 (the session is then released).
[[nodiscard]] int scSslAccept(ScSocket *s, const SslKeyPaths *paths);
// A new TLS server context, or NULL.
SSL_CTX *ssl_create_context();
// 0 with certificate and key installed into ctx, else -1.
[[nodiscard]] int ssl_configure_context(SSL_CTX *ctx, const SslKeyPaths *paths);
// 0 with files[0] the certificate and files[1] the key open for reading, else -1 with none
// open. When both files are missing they are made first (with a request file): written to
// temporary files of mode 0600 and renamed into place. When only one of them exists nothing
// is made and the result is -1.
[[nodiscard]] int sslOpenCertFiles(FILE *files[2], const SslKeyPaths *paths);
void sslCloseCertFiles(FILE *files[2]);

// ---- Certificate making ----

// The host's fully qualified domain name (the caller frees it with getfqdnfree), or NULL.
[[nodiscard]] char *getfqdn();
void getfqdnfree(char *name);
// A new copy of name up to its first '.' (free with getfqdnfree), or NULL.
[[nodiscard]] char *gethostpartfromfqdn(const char *name);
// 1 when the parts before the first '.' are equal ignoring case, else 0.
int comphostpartfromfqdn(const char *a, const char *b);
// Writes the subjectAltName text for name into buffer: "DNS:name,DNS:hostpart" for a dotted
// name, "DNS:name" without a dot, "*" for NULL. Returns the formatted length (snprintf).
int getsanfromfqdn(char *buffer, size_t size, const char *name);
// Appends the subject's entries to name and puts its subjectAltName into request (its
// extension list) or certificate. Returns name, or NULL when an entry is refused.
X509_NAME *buildX509Name(X509_NAME *name, const CertSubject *subject, X509_REQ *request, X509 *certificate);
// 1 when the extension nid with value was added to cert / appended to the list, else 0.
int add_ext(X509 *cert, int nid, const char *value);
int add_ext_stack(STACK_OF(X509_EXTENSION) *list, int nid, const char *value);
// Writes a PEM request for key and subject (SHA-256) to out, which stays open: 1, or 0.
[[nodiscard]] int mkcsr(EVP_PKEY *key, const CertSubject *subject, FILE *out);
// Makes a self-signed version 3 certificate with a new RSA key of bits (serial above 0 is
// taken, 0 or less picks a random positive one), valid from now for days, SHA-256 signed, with
// subjectAltName and subjectKeyIdentifier. *cert and *key may hold objects to fill or NULL;
// both are handed back (the caller frees them). 1, or 0.
[[nodiscard]] int mkcert(X509 **cert, EVP_PKEY **key, int bits, long serial, int days, const CertSubject *subject);
// Key generation progress: one character on standard error.
void callback(int code);
// Makes a key, a self-signed certificate (random serial) and a request for subject (its
// common name defaults to getfqdn()) and writes them as PEM to the three open files. 0, or -1
// when any step failed. Never prints a key.
[[nodiscard]] int createSelfSignedCertificate(FILE *keyFile, FILE *certFile, FILE *requestFile,
                                              const CertSubject *subject);

}  // namespace tarvik
