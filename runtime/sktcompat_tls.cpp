/*
 * Runs TLS client and server handshakes on an already connected stream socket and makes the
 * self-signed certificate a server may need. Both handshakes hang a context and a session on the
 * ScSocket, and releaseTls takes both off again when a later step fails, so the socket falls back
 * to plain TCP. The server path goes from scSslAccept through ssl_configure_context to
 * sslOpenCertFiles, which may start makeCertFiles and with it mkcert and mkcsr. Client failures
 * are kept as text on the socket by setSslLastError. OpenSSL's per-thread error queue is shared by
 * all steps, so several of them empty it on failure.
 */
#include "runtime/sktcompat_tls.h"

#include <netdb.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/my_malloc.h"
#include "runtime/sktcompat_int.h"
#include "runtime/utf8fs.h"

namespace tarvik {

using sc::quiet;

namespace {

// The free function is a template argument, so the deleter has no state and each smart pointer
// below stays as small as a raw pointer.
template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// X509 verification results that modes 2 and 3 accept.
constexpr long kSelfSignedLeaf = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;       // 18
constexpr long kSelfSignedInChain = X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;      // 19
constexpr long kIssuerUnknown = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;  // 20

// These limits count characters without the terminator, so the buffers built from them are
// declared one byte larger.
constexpr size_t kErrorTextMax = 1023;
constexpr size_t kSanMax = 2047;
constexpr size_t kPhonesMax = 1023;

// Supplies no pass phrase: OpenSSL must never prompt on the terminal or read standard input.
int noPassPhrase(char *, int, int, void *) { return 0; }

// An unset or empty variable falls back to the built-in folder. The static local makes the choice
// on the first call and keeps it for the life of the process.
const char *caDir() {
    static const char *dir = [] {
        const char *env = getenv("TARVIK_SSL_CA_DIR");
        return env != nullptr && *env != '\0' ? env : SC_SSL_CA_DIR;
    }();
    return dir;
}

// Reports a failure of the explicit host check or of the handshake with the queue printed.
void printErrorQueue(ScSocket *s) { ERR_print_errors_cb(errCb, s); }

// Accepts NULL because a failed handshake may have ended before the server sent a certificate.
void logPeerName(X509 *cert) {
    if (quiet() || cert == nullptr) return;
    char name[512];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    logLibCompatFmt("%s: X509 name is %s\n", "sslConnect", name);
}

// Item 0 of the key generation info is the progress code that callback turns into a character. The
// return value must stay non-zero, since 0 tells OpenSSL to abandon the generation.
int keygenProgress(EVP_PKEY_CTX *ctx) {
    callback(EVP_PKEY_CTX_get_keygen_info(ctx, 0));
    return 1;
}

// The first -1 lets OpenSSL measure the value with strlen, the second appends the entry at the end
// of the name, and the 0 puts it in a component of its own. The order of calls is therefore the
// order of entries in the name.
bool addEntry(X509_NAME *name, const char *field, const char *value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char *>(value), -1, -1, 0) == 1;
}

// A file made with mode 0600 next to path, for the rename into place; NULL on failure. temp
// receives its name (the real one, prefix applied).
FILE *openTemp(const char *path, char *temp, size_t size) {
    char real[UTF8FS_PATH_SIZE];
    if (utf8_apply_chroot(path, real, sizeof real) == nullptr) return nullptr;
    // The suffix takes 7 characters plus the terminator. The caller's buffers are 8 bytes longer
    // than the largest real path, so a cut name is refused here rather than handed to mkstemp.
    if (snprintf(temp, size, "%s.XXXXXX", real) >= static_cast<int>(size)) return nullptr;
    int fd = mkstemp(temp);  // O_EXCL, mode 0600
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "wb");
    // Until fdopen succeeds the descriptor and the file belong to this function, so both are
    // removed here; the caller only cleans up streams it received.
    if (f == nullptr) {
        close(fd);
        unlink(temp);
    }
    return f;
}

bool exists(const char *path) {
    struct stat st;
    return path != nullptr && utf8stat(path, &st) == 0;
}

// Makes key, certificate and request into temporary files and renames them into place.
int makeCertFiles(const SslKeyPaths *paths) {
    const char *finals[3] = {paths->keyFile, paths->certFile, paths->requestFile};
    char temps[3][UTF8FS_PATH_SIZE + 8];
    FILE *files[3] = {nullptr, nullptr, nullptr};
    int rc = 0;
    // Stops at the first failure. Entries not reached stay NULL, and the two later loops use that
    // to skip files that were never made.
    for (int k = 0; k < 3 && rc == 0; k++) {
        if (utf8createpath2file(finals[k]) != 0) rc = -1;
        else if ((files[k] = openTemp(finals[k], temps[k], sizeof temps[k])) == nullptr) rc = -1;
    }
    if (rc == 0) {
        CertSubject subject{};
        // When no name is found commonName stays NULL, and createSelfSignedCertificate tries the
        // lookup once more before the default "*" applies.
        char *fqdn = getfqdn();
        subject.commonName = fqdn;
        rc = createSelfSignedCertificate(files[0], files[1], files[2], &subject);
        getfqdnfree(fqdn);
    }
    for (int k = 0; k < 3; k++) {
        if (files[k] == nullptr) continue;
        // The data is forced to disk before the rename, so a final name should not appear with
        // contents that were never written. Every opened stream is closed even after a failure,
        // and an error in any of them cancels all the renames.
        if (fflush(files[k]) != 0 || fsync(fileno(files[k])) != 0) rc = -1;
        if (fclose(files[k]) != 0) rc = -1;
    }
    for (int k = 0; k < 3; k++) {
        if (files[k] == nullptr) continue;
        char real[UTF8FS_PATH_SIZE];
        // The key goes first: a certificate in place always has its key beside it.
        if (rc == 0 && utf8_apply_chroot(finals[k], real, sizeof real) != nullptr &&
            utf8rename_nonchroot(temps[k], real) == 0)
            continue;
        // Once one rename fails, rc stops the following ones, and their temporary files are
        // deleted in the same loop. A failed key rename thus never lets the new certificate into
        // place.
        rc = -1;
        unlink(temps[k]);
    }
    return rc;
}

}  // namespace

namespace sc {

// Resetting the pointers makes a second call harmless and lets a new handshake start, since both
// handshakes refuse a socket whose tls is set. The TCP descriptor stays open: SSL_set_fd attaches
// it without handing over ownership.
void releaseTls(ScSocket *s) {
    if (s->tls != nullptr) SSL_free(s->tls);
    s->tls = nullptr;
    if (s->tlsCtx != nullptr) SSL_CTX_free(s->tlsCtx);
    s->tlsCtx = nullptr;
}

}  // namespace sc

// ---- Errors -------------------------------------------------------------------------------

const char *scSslGetLastError(const ScSocket *s) {
    // The returned text is freed when the next error is recorded, so a caller that needs it longer
    // must copy it.
    return s != nullptr && s->lastTlsError != nullptr ? s->lastTlsError : "success";
}

void setSslLastError(ScSocket *s, const char *text) {
    if (s == nullptr || text == nullptr || *text == '\0') return;
    // The copy is made before the old text is freed. This allows text to point at the stored
    // message itself, and keeps the old message when memory runs out.
    char *copy = MY_STRDUP(text);
    if (copy == nullptr) return;
    MY_FREE(s->lastTlsError);
    s->lastTlsError = copy;
}

void logSslErrors(ScSocket *s, const char *step, int result) {
    unsigned long first = s != nullptr && s->tls != nullptr ? static_cast<unsigned long>(SSL_get_error(s->tls, result))
                                                            : ERR_get_error();
    // The step leads the text, so a failure with an empty queue still says what failed.
    char text[kErrorTextMax + 1];
    size_t used = static_cast<size_t>(snprintf(text, sizeof text, "%s", step != nullptr ? step : ""));
    // Keeps taking codes after the text is full, so the queue is drained even when not every entry
    // fits. Entries are joined by "|" behind the step name.
    for (unsigned long code = first; code != 0; code = ERR_get_error()) {
        char one[256];
        ERR_error_string_n(code, one, sizeof one);
        if (used < kErrorTextMax)
            used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "%s%s", used > 0 ? "|" : "", one));
        // snprintf returns the length it wanted, not what it wrote. Without this clamp, used could
        // pass the buffer size and "sizeof text - used" would wrap to a huge value.
        if (used > kErrorTextMax) used = kErrorTextMax;
    }
    setSslLastError(s, text);
    if (!quiet())
        logLibCompatFmt("%s failed with %d (error=%lu/%s)\n", step != nullptr ? step : "", result, first, text);
}

// Returning 1 makes ERR_print_errors_cb go on to the next queued entry; 0 or less would end the
// listing.
int errCb(const char *text, size_t, void *) {
    logLibCompatFmt("%s", text);
    return 1;
}

// ---- Client -------------------------------------------------------------------------------

int scSslConnect(ScSocket *s, int mode) {
    if (mode == SC_SSL_NONE) return 0;
    return sslConnect(s, mode);
}

// Builds context and session, runs the handshake, then judges the certificate in up to three
// steps: present, chain verdict, host name. Once the context is stored in the socket, each failing
// exit goes through releaseTls, and anything wanted from the session, such as the error or the
// peer name, has to be read before that call.
int sslConnect(ScSocket *s, int mode) {
    if (!sc::isOpen(s) || s->type != SC_TYPE_STREAM || s->tls != nullptr) return -1;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        logSslErrors(s, "SSL_CTX_new", 0);
        return -1;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, noPassPhrase);
    // Stored before the session is made, so releaseTls can free the context if SSL_new fails.
    s->tlsCtx = ctx;
    s->tls = SSL_new(ctx);
    if (s->tls == nullptr) {
        logSslErrors(s, "SSL_new", 0);
        sc::releaseTls(s);
        return -1;
    }
    // Only registers the folder. OpenSSL looks up issuers in it by hashed file name while it
    // builds a chain.
    if (SSL_CTX_load_verify_locations(ctx, nullptr, caDir()) != 1) {
        logSslErrors(s, "SSL_CTX_load_verify_locations", 0);
        sc::releaseTls(s);
        return -1;
    }
    // Makes the host name part of OpenSSL's own chain verification, so a mismatch appears in the
    // verify result. The flag refuses patterns such as "w*.example.org", while "*.example.org"
    // still matches one whole label.
    if (s->peerHost != nullptr) {
        SSL_set_hostflags(s->tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(s->tls, s->peerHost) != 1) {
            if (!quiet())
                logLibCompatFmt("%s: setting host name %s as X509 verify parameter FAILED\n", "sslConnect", s->peerHost);
            setSslLastError(s, "setting X509 verify parameter (host) FAILED");
            sc::releaseTls(s);
            return -1;
        }
    }
    // With SSL_VERIFY_PEER a bad chain makes SSL_connect itself fail. With SSL_VERIFY_NONE the
    // client still verifies but finishes the handshake, and the stored result is judged further
    // down.
    SSL_set_verify(s->tls, mode == SC_SSL_VERIFY ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // Only 1 is success: SSL_connect reports failure with 0 as well as with negative values.
    int rc = SSL_set_fd(s->tls, s->fd) == 1 ? SSL_connect(s->tls) : -1;
    if (rc != 1) {
        logSslErrors(s, "SSL_connect", rc);
        printErrorQueue(s);
        // The certificate may have arrived even though the handshake failed, and its name helps to
        // explain why. The get1 call adds a reference, which the smart pointer gives back.
        X509Ptr peer(SSL_get1_peer_certificate(s->tls));
        logPeerName(peer.get());
        sc::releaseTls(s);
        return -1;
    }
    X509Ptr peer(SSL_get1_peer_certificate(s->tls));
    // Must come before the verdict is read: OpenSSL reports X509_V_OK when the peer presented no
    // certificate at all.
    if (!peer) {
        logSslErrors(s, "SSL_get_peer_certificate", 0);
        printErrorQueue(s);
        sc::releaseTls(s);
        return -1;
    }
    logPeerName(peer.get());
    const long verdict = SSL_get_verify_result(s->tls);
    const bool looseIssuer = mode == SC_SSL_CHECK_HOST || mode == SC_SSL_ANY_ISSUER;
    // Verdict 20, issuer unknown, passes in modes 2 and 3. In a mode such as 7 looseIssuer is
    // false, so the same verdict ends the connection attempt. Verdicts other than 0, 18, 19 and 20
    // are refused in every mode.
    if (verdict != X509_V_OK &&
        !(looseIssuer && (verdict == kSelfSignedLeaf || verdict == kSelfSignedInChain || verdict == kIssuerUnknown))) {
        const char *text = X509_verify_cert_error_string(verdict);
        if (!quiet()) logLibCompatFmt("%s: certificate verification failed (error=%ld/%s)\n", "sslConnect", verdict, text);
        setSslLastError(s, text);
        sc::releaseTls(s);
        return -1;
    }
    // Chain verification stops at its first error, so an accepted verdict of 18, 19 or 20 says
    // nothing about the host name. That is why this mode compares the name itself.
    if (mode == SC_SSL_CHECK_HOST) {
        // Without a name (a socket connected to an address) there is nothing to check against:
        // refused rather than passed.
        int check = s->peerHost != nullptr
                        ? X509_check_host(peer.get(), s->peerHost, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr)
                        : 0;
        // X509_check_host gives 1 for a match, 0 for a mismatch and a negative value for an
        // internal error or bad input, so testing for non-zero would accept errors.
        if (check != 1) {
            ERR_clear_error();
            // Called without a socket so that the code is taken from the queue, which was just
            // cleared, and not from the finished session. With no socket nothing is stored, hence
            // the separate setSslLastError.
            logSslErrors(nullptr, check == 0 ? "host name does not match certificate" : "x509_check_host failed", check);
            setSslLastError(s, check == 0 ? "host name does not match certificate" : "x509_check_host failed");
            printErrorQueue(s);
            sc::releaseTls(s);
            return -1;
        }
    }
    return 0;
}

// ---- Server -------------------------------------------------------------------------------

SslKeyPaths *scAllocSslKeyPaths(const char *folder, const char *keyName, const char *certName,
                                const char *requestName) {
    // Zeroed memory matters: if a later join fails, scFreeSslKeyPaths finds NULL in the fields not
    // yet filled.
    auto *paths = static_cast<SslKeyPaths *>(MY_CALLOC(1, sizeof(SslKeyPaths)));
    if (paths == nullptr) return nullptr;
    auto join = [&](const char *name, char **out) {
        if (name == nullptr) return true;
        // Room for folder, slash, name and terminator: "a/b" and "key" need 3 + 1 + 3 + 1 = 8
        // bytes for "a/b/key". A NULL name counts as success and leaves its field NULL.
        size_t n = (folder != nullptr ? strlen(folder) + 1 : 0) + strlen(name) + 1;
        *out = static_cast<char *>(MY_MALLOC(n));
        if (*out == nullptr) return false;
        if (folder != nullptr) snprintf(*out, n, "%s/%s", folder, name);
        else snprintf(*out, n, "%s", name);
        return true;
    };
    if (!join(keyName, &paths->keyFile) || !join(certName, &paths->certFile) ||
        !join(requestName, &paths->requestFile)) {
        scFreeSslKeyPaths(paths);
        return nullptr;
    }
    return paths;
}

void scFreeSslKeyPaths(SslKeyPaths *paths) {
    if (paths == nullptr) return;
    MY_FREE(paths->keyFile);
    MY_FREE(paths->certFile);
    MY_FREE(paths->requestFile);
    MY_FREE(paths);
}

// The caller owns the result until it is stored in a socket, after which releaseTls frees it.
SSL_CTX *ssl_create_context() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        perror("Unable to create SSL context");
        ERR_print_errors_cb(errCb, nullptr);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx, noPassPhrase);
    return ctx;
}

// Parses both files into memory and closes them before touching the context. The context takes its
// own references, so the local pointers may drop theirs on return. A certificate that does not
// belong to the key is refused by SSL_CTX_check_private_key.
int ssl_configure_context(SSL_CTX *ctx, const SslKeyPaths *paths) {
    if (ctx == nullptr) return -1;
    FILE *files[2] = {nullptr, nullptr};
    if (sslOpenCertFiles(files, paths) != 0) return -1;
    PkeyPtr key(PEM_read_PrivateKey(files[1], nullptr, noPassPhrase, nullptr));
    X509Ptr cert(key ? PEM_read_X509(files[0], nullptr, noPassPhrase, nullptr) : nullptr);
    sslCloseCertFiles(files);
    if (!key || !cert) {
        // Parse errors are dropped here, because entries left in the queue could be taken for the
        // cause of a later TLS failure on this thread.
        ERR_clear_error();
        return -1;
    }
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        ERR_print_errors_cb(errCb, nullptr);
        return -1;
    }
    return 0;
}

int sslOpenCertFiles(FILE *files[2], const SslKeyPaths *paths) {
    if (files == nullptr) return -1;
    // Cleared before the first check that can fail, so a caller may pass the array to
    // sslCloseCertFiles after any result.
    files[0] = files[1] = nullptr;
    if (paths == nullptr || paths->keyFile == nullptr || paths->certFile == nullptr) return -1;
    const bool haveCert = exists(paths->certFile), haveKey = exists(paths->keyFile);
    // One file without the other is left for a person to sort out: a key is never replaced.
    if (haveCert != haveKey) return -1;
    // Making the set needs a name for the request file too; without one, missing files are simply
    // a failure. Freshly made files are then opened by name just like existing ones.
    if (!haveCert && (paths->requestFile == nullptr || makeCertFiles(paths) != 0)) return -1;
    files[0] = utf8fopen(paths->certFile, "rb");
    files[1] = utf8fopen(paths->keyFile, "rb");
    if (files[0] == nullptr || files[1] == nullptr) {
        sslCloseCertFiles(files);
        return -1;
    }
    return 0;
}

// Sets each entry to NULL after closing, so calling it twice does not close a stream twice.
void sslCloseCertFiles(FILE *files[2]) {
    if (files == nullptr) return;
    for (int k = 0; k < 2; k++) {
        if (files[k] != nullptr) fclose(files[k]);
        files[k] = nullptr;
    }
}

// Uses the same socket preconditions as sslConnect. Until the context is stored in the socket it
// is freed directly; from then on releaseTls is responsible for it.
int scSslAccept(ScSocket *s, const SslKeyPaths *paths) {
    if (!sc::isOpen(s) || s->type != SC_TYPE_STREAM || s->tls != nullptr) return -1;
    SSL_CTX *ctx = ssl_create_context();
    if (ctx == nullptr) return -1;
    if (ssl_configure_context(ctx, paths) != 0) {
        SSL_CTX_free(ctx);
        return -1;
    }
    s->tlsCtx = ctx;
    if (!quiet()) logLibCompatFmt("SSL_CTX=%p\n", static_cast<void *>(ctx));
    s->tls = SSL_new(ctx);
    if (s->tls == nullptr || SSL_set_fd(s->tls, s->fd) != 1 || SSL_accept(s->tls) <= 0) {
        // SSL_get_error also looks at the queue, so leftovers from this failure could distort the
        // next TLS operation on the thread.
        ERR_clear_error();
        sc::releaseTls(s);
        return -1;
    }
    return 0;
}

// ---- Certificate making -------------------------------------------------------------------

char *getfqdn() {
    char host[256] = "";
    // One byte is held back and the buffer starts zeroed, so the name is terminated even if
    // gethostname cuts it.
    if (gethostname(host, sizeof host - 1) != 0) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, "http", &hints, &list);
    if (rc != 0) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        return nullptr;
    }
    char *found = nullptr;
    for (const addrinfo *ai = list; ai != nullptr && found == nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr) continue;
        char name[NI_MAXHOST];
        // NI_NAMEREQD makes an address without a name fail instead of returning its digits, so the
        // loop moves on to the next address. If none has a name the result is NULL.
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0)
            found = MY_STRDUP(name);
    }
    freeaddrinfo(list);
    return found;
}

void getfqdnfree(char *name) { MY_FREE(name); }

// "web.example.org" gives "web", a name without a dot is copied whole, and one that starts with a
// dot gives an empty text.
char *gethostpartfromfqdn(const char *name) {
    if (name == nullptr) return nullptr;
    size_t n = strcspn(name, ".");
    auto *part = static_cast<char *>(MY_MALLOC(n + 1));
    if (part == nullptr) return nullptr;
    memcpy(part, name, n);
    part[n] = '\0';
    return part;
}

// The lengths are compared first, so "web" does not match "web2" by its prefix. "WEB.a.org" and
// "web.b.org" match; a NULL on either side does not.
int comphostpartfromfqdn(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return 0;
    size_t na = strcspn(a, "."), nb = strcspn(b, ".");
    return na == nb && strncasecmp(a, b, na) == 0 ? 1 : 0;
}

// "web.example.org" gives "DNS:web.example.org,DNS:web", so clients using the short name match
// too. A result of size or more means the text was cut.
int getsanfromfqdn(char *buffer, size_t size, const char *name) {
    if (name == nullptr) return snprintf(buffer, size, "*");
    size_t part = strcspn(name, ".");
    if (name[part] == '\0') return snprintf(buffer, size, "DNS:%s", name);
    return snprintf(buffer, size, "DNS:%s,DNS:%.*s", name, static_cast<int>(part), name);
}

// The certificate is passed as both issuer and subject, as fits a self-signed one. Its public key
// must already be set when the value is "hash", because the key identifier is computed from it.
// X509_add_ext stores a copy, so the extension is freed either way.
int add_ext(X509 *cert, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return 0;
    int ok = X509_add_ext(cert, ext, -1) == 1 ? 1 : 0;
    X509_EXTENSION_free(ext);
    return ok;
}

// A successful push hands the extension to the list, and whoever owns the list frees it. Only a
// failed push leaves it to be freed here.
int add_ext_stack(STACK_OF(X509_EXTENSION) *list, int nid, const char *value) {
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    if (ext == nullptr) return 0;
    if (sk_X509_EXTENSION_push(list, ext) <= 0) {
        X509_EXTENSION_free(ext);
        return 0;
    }
    return 1;
}

// Fills the name first, then derives the alternative name from the first source that is set:
// subjectAltName, the telephone numbers, or the common name. A refused entry returns NULL and may
// leave the name partly filled. Must run before the request or certificate is signed, since the
// signature covers the extension.
X509_NAME *buildX509Name(X509_NAME *name, const CertSubject *subject, X509_REQ *request, X509 *certificate) {
    if (name == nullptr) return nullptr;
    CertSubject none{};
    if (subject == nullptr) subject = &none;
    auto pick = [](const char *value, const char *fallback) { return value != nullptr ? value : fallback; };
    const char *phones = subject->telephoneNumbers;
    const char *cn = phones != nullptr ? phones : pick(subject->commonName, "*");
    if (phones == nullptr) {
        if (!addEntry(name, "C", pick(subject->country, "DE")) || !addEntry(name, "ST", pick(subject->state, "Berlin")) ||
            !addEntry(name, "L", pick(subject->locality, "Berlin")) ||
            !addEntry(name, "O", pick(subject->organisation, "Tarvik")) || !addEntry(name, "OU", pick(subject->unit, "IT")))
            return nullptr;
    }
    if (!addEntry(name, "CN", cn)) return nullptr;

    char san[kSanMax + 1] = "";
    if (subject->subjectAltName != nullptr) {
        snprintf(san, sizeof san, "%s", subject->subjectAltName);
    } else if (phones != nullptr) {
        if (strlen(phones) > kPhonesMax) return nullptr;
        size_t used = 0;
        const char *p = phones;
        // "49,50" becomes "URI:tel:49" with used at 10, then ",URI:tel:50" brings it to 21. As
        // snprintf returns the wanted length, used can exceed the buffer; the loop condition then
        // stops before the remaining size would wrap.
        while (used < sizeof san) {
            size_t n = strcspn(p, ",");
            used += static_cast<size_t>(snprintf(san + used, sizeof san - used, "%sURI:tel:%.*s", used > 0 ? "," : "",
                                                 static_cast<int>(n), p));
            if (p[n] == '\0') break;
            p += n + 1;
        }
    } else {
        getsanfromfqdn(san, sizeof san, cn);
    }
    // Reached with an empty text when subjectAltName was given as "", which thus asks for no
    // extension at all.
    if (san[0] == '\0') return name;
    // A value the library refuses is left out; the name itself stands.
    if (request != nullptr) {
        STACK_OF(X509_EXTENSION) *list = sk_X509_EXTENSION_new_null();
        if (list != nullptr) {
            // The request stores an encoded form of the list, so the list and its extensions are
            // still owned here and are freed below.
            if (add_ext_stack(list, NID_subject_alt_name, san) == 1) X509_REQ_add_extensions(request, list);
            sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
        }
    }
    if (certificate != nullptr) add_ext(certificate, NID_subject_alt_name, san);
    ERR_clear_error();
    return name;
}

void callback(int code) {
    const char c = code == 0 ? '.' : code == 1 ? '+' : code == 2 ? '*' : code == 3 ? '\n' : 'B';
    fputc(c, stderr);
}

// Generates the key, fills the certificate and signs it with that same key. The caller's pointers
// are replaced only after every step has worked; a certificate passed in is filled in place,
// however, so a failure can leave it partly changed.
int mkcert(X509 **cert, EVP_PKEY **key, int bits, long serial, int days, const CertSubject *subject) {
    if (cert == nullptr || key == nullptr || bits <= 0) return 0;
    PkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *made = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), bits) != 1)
        return 0;
    EVP_PKEY_CTX_set_cb(kctx.get(), keygenProgress);
    if (EVP_PKEY_keygen(kctx.get(), &made) != 1) return 0;
    PkeyPtr pkey(made);
    X509 *x = *cert != nullptr ? *cert : X509_new();
    if (x == nullptr) return 0;
    BnPtr bn(BN_new());
    bool ok = bn != nullptr;
    if (ok && serial > 0) ok = BN_set_word(bn.get(), static_cast<BN_ULONG>(serial)) == 1;
    // 63 random bits with the top one set: positive, never 0, and within a signed 64-bit value.
    else if (ok) ok = BN_rand(bn.get(), 63, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1;
    // Version numbers are stored from zero, so 2 means version 3. The validity starts 0 seconds
    // from now and ends the given number of days later.
    ok = ok && X509_set_version(x, 2) == 1 && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr &&
         X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(x), days, 0, nullptr) != nullptr && X509_set_pubkey(x, pkey.get()) == 1;
    // Subject and issuer get the same name, which makes the certificate self-issued. Both setters
    // copy it, so it is freed below in every case. Signing comes last because later changes would
    // invalidate the signature.
    X509_NAME *name = ok ? X509_NAME_new() : nullptr;
    ok = ok && name != nullptr && buildX509Name(name, subject, nullptr, x) != nullptr &&
         X509_set_subject_name(x, name) == 1 && X509_set_issuer_name(x, name) == 1 &&
         add_ext(x, NID_subject_key_identifier, "hash") == 1 && X509_sign(x, pkey.get(), EVP_sha256()) > 0;
    X509_NAME_free(name);
    if (!ok) {
        if (*cert == nullptr) X509_free(x);  // the caller's object stays the caller's
        return 0;
    }
    *cert = x;
    EVP_PKEY_free(*key);  // replaced by the new pair
    *key = pkey.release();
    return 1;
}

// Version 0 is the only defined request version, shown as version 1. The key must include its
// private part, since it signs the request and so proves possession.
int mkcsr(EVP_PKEY *key, const CertSubject *subject, FILE *out) {
    if (key == nullptr || out == nullptr) return 0;
    ReqPtr req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) return 0;
    X509_NAME *name = X509_NAME_new();
    bool ok = name != nullptr && buildX509Name(name, subject, req.get(), nullptr) != nullptr &&
              X509_REQ_set_subject_name(req.get(), name) == 1 && X509_REQ_set_pubkey(req.get(), key) == 1 &&
              X509_REQ_sign(req.get(), key, EVP_sha256()) > 0 && PEM_write_X509_REQ(out, req.get()) == 1;
    X509_NAME_free(name);
    return ok ? 1 : 0;
}

int createSelfSignedCertificate(FILE *keyFile, FILE *certFile, FILE *requestFile, const CertSubject *subject) {
    if (keyFile == nullptr || certFile == nullptr || requestFile == nullptr) return -1;
    CertSubject own = subject != nullptr ? *subject : CertSubject{};
    char *fqdn = nullptr;
    // The looked-up name is kept in its own pointer, so the free at the end never touches a common
    // name supplied by the caller.
    if (own.commonName == nullptr) own.commonName = fqdn = getfqdn();
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    int rc = -1;
    // Serial 0 makes mkcert pick a random one. The key is written without a cipher, which is what
    // lets ssl_configure_context read it back with a callback that supplies no pass phrase.
    if (mkcert(&cert, &key, SC_CERT_BITS, 0, SC_CERT_DAYS, &own) == 1 && mkcsr(key, &own, requestFile) == 1 &&
        PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
        PEM_write_X509(certFile, cert) == 1)
        rc = 0;
    ERR_clear_error();
    // Both stay NULL when mkcert fails, and OpenSSL's free functions accept that.
    X509_free(cert);
    EVP_PKEY_free(key);
    getfqdnfree(fqdn);
    return rc;
}

}  // namespace tarvik
