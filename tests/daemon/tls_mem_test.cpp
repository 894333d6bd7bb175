// The TLS client over memory BIOs against an in-process OpenSSL server over memory
// BIOs: the handshake byte by byte as a caller would carry it, data in both
// directions, the close, and each way the session can fail.

#include "daemon/tls_mem.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace dorvel {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

KeyPtr newKey() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free); }

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(extension, nullptr);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// makeCert returns a certificate for key named cn, signed by the issuer (itself when
// issuer is nullptr); altNames (a CA when nullptr) are its subjectAltName.
CertPtr makeCert(EVP_PKEY *key, const char *cn, X509 *issuer, EVP_PKEY *issuerKey, const char *altNames) {
    CertPtr cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer == nullptr ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509 *signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (altNames == nullptr) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    X509_sign(cert.get(), issuer != nullptr ? issuerKey : key, EVP_sha256());
    return cert;
}

// A CA, a server certificate for "gateway.test" and 127.0.0.1 signed by it, and a
// second CA that signed nothing; both CAs as PEM files.
class TlsOverMemory : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tlsmem-ut-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ssl_init();
        caFile_ = writeCa("ca.pem", caKey_, ca_);
        otherCaFile_ = writeCa("other.pem", otherCaKey_, otherCa_);
        serverKey_ = newKey();
        serverCert_ = makeCert(serverKey_.get(), "gateway.test", ca_.get(), caKey_.get(),
                               "DNS:gateway.test,IP:127.0.0.1");
    }

    void TearDown() override {
        if (server_ != nullptr) SSL_free(server_);
        tls_free(client_);
        unlink(caFile_.c_str());
        unlink(otherCaFile_.c_str());
        rmdir(dir_.c_str());
    }

    std::string writeCa(const char *name, KeyPtr &key, CertPtr &cert) {
        key = newKey();
        cert = makeCert(key.get(), name, nullptr, nullptr, nullptr);
        std::string path = dir_ + "/" + name;
        FILE *file = fopen(path.c_str(), "w");
        EXPECT_NE(file, nullptr);
        PEM_write_X509(file, cert.get());
        fclose(file);
        return path;
    }

    // serverContext returns a server context with the server certificate; cipher and
    // maxVersion (0: any) restrict what it offers.
    ContextPtr serverContext(const char *cipher = nullptr, int maxVersion = 0) {
        ContextPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        SSL_CTX_use_certificate(context.get(), serverCert_.get());
        SSL_CTX_use_PrivateKey(context.get(), serverKey_.get());
        if (cipher != nullptr) SSL_CTX_set_cipher_list(context.get(), cipher);
        if (maxVersion != 0) {
            SSL_CTX_set_security_level(context.get(), 0);
            SSL_CTX_set_min_proto_version(context.get(), 0);
            SSL_CTX_set_max_proto_version(context.get(), maxVersion);
        }
        return context;
    }

    // start makes the client (trusting caFile, checking peerName) and the server.
    void start(const std::string &caFile, const char *peerName, SSL_CTX *serverCtx) {
        SSL_CTX *context = tls_ctx_new(caFile.c_str());
        ASSERT_NE(context, nullptr);
        client_ = tls_create(context, peerName);
        ASSERT_NE(client_, nullptr);
        server_ = SSL_new(serverCtx);
        SSL_set_bio(server_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_accept_state(server_);
    }

    // toServer carries everything the client has for the server; returns the bytes moved.
    size_t toServer() {
        size_t moved = 0;
        char *bytes = nullptr;
        int count;
        while ((count = tls_bio_read(client_, &bytes)) > 0) {
            EXPECT_EQ(bytes[count], '\0');
            BIO_write(SSL_get_rbio(server_), bytes, count);
            free(bytes);
            moved += static_cast<size_t>(count);
        }
        EXPECT_EQ(bytes, nullptr);
        return moved;
    }

    void toClient() {
        char bytes[4096];
        int count;
        while ((count = BIO_read(SSL_get_wbio(server_), bytes, sizeof bytes)) > 0)
            EXPECT_EQ(tls_bio_write(client_, bytes, count), count);
    }

    // handshake runs both sides until the client has an answer; returns it.
    int handshake() {
        int result = TLS_WANT_MORE;
        for (int round = 0; round < 10 && result == TLS_WANT_MORE; ++round) {
            result = tls_connect(client_);
            toServer();
            SSL_do_handshake(server_);
            ERR_clear_error();   // the server's own failures are not the client's
            toClient();
        }
        return result;
    }

    void serverWrite(const std::string &data) {
        ASSERT_EQ(SSL_write(server_, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
        toClient();
    }

    std::string dir_, caFile_, otherCaFile_;
    KeyPtr caKey_{nullptr, EVP_PKEY_free}, otherCaKey_{nullptr, EVP_PKEY_free};
    KeyPtr serverKey_{nullptr, EVP_PKEY_free};
    CertPtr ca_{nullptr, X509_free}, otherCa_{nullptr, X509_free}, serverCert_{nullptr, X509_free};
    TlsConnection *client_ = nullptr;
    SSL *server_ = nullptr;
};

std::string pattern(size_t size, int seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + seed) & 0xff);
    return data;
}

TEST_F(TlsOverMemory, HandshakeDataAndClose) {
    ContextPtr serverCtx = serverContext();
    start(caFile_, "gateway.test", serverCtx.get());

    // Without input the client only has its hello to send.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tls_connect(client_), TLS_WANT_MORE);
    char *hello = nullptr;
    int count = tls_bio_read(client_, &hello);
    ASSERT_GT(count, 0);
    EXPECT_EQ(hello[0], 0x16);   // a handshake record
    BIO_write(SSL_get_rbio(server_), hello, count);
    free(hello);
    char *nothing = reinterpret_cast<char *>(1);
    EXPECT_LT(tls_bio_read(client_, &nothing), 0);
    EXPECT_EQ(nothing, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // The server's answer completes the client's handshake inside tls_read.
    EXPECT_EQ(SSL_do_handshake(server_), -1);
    toClient();
    char *data = nullptr;
    int length = -1;
    EXPECT_EQ(tls_read(client_, &data, &length), TLS_WANT_MORE);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0);
    toServer();
    ASSERT_EQ(SSL_do_handshake(server_), 1);
    EXPECT_EQ(tls_get_peer_cert(client_), 0);

    // 5,000 bytes come back in one buffer, also when they arrive as two records.
    for (size_t first : {size_t{5000}, size_t{100}}) {
        SCOPED_TRACE(first);
        std::string sent = pattern(5000, static_cast<int>(first));
        serverWrite(sent.substr(0, first));
        if (first < sent.size()) serverWrite(sent.substr(first));
        ASSERT_EQ(tls_read(client_, &data, &length), TLS_DONE);
        ASSERT_EQ(length, 5000);
        EXPECT_EQ(std::string(data, static_cast<size_t>(length)), sent);
        free(data);
        EXPECT_EQ(tls_read(client_, &data, &length), TLS_WANT_MORE);
        EXPECT_EQ(data, nullptr);
    }

    EXPECT_EQ(tls_write(client_, "ping", 4), 4);
    toServer();
    char received[8] = {};
    EXPECT_EQ(SSL_read(server_, received, sizeof received), 4);
    EXPECT_STREQ(received, "ping");

    // The server closes: the client learns it, and can answer with its own close.
    SSL_shutdown(server_);
    toClient();
    EXPECT_EQ(tls_read(client_, &data, &length), TLS_CLOSED);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(tls_shutdown(client_), 0);
    EXPECT_GT(toServer(), 0u);
    EXPECT_EQ(SSL_shutdown(server_), 1);
}

// A name is checked and sent as SNI; an address is checked and not sent; without
// either only the chain can be checked (the "another CA" failure below covers that).
TEST_F(TlsOverMemory, ServerIsVerifiedByNameAddressOrChainAlone) {
    struct Case {
        const char *peerName;
        const char *sni;   // what the server sees, nullptr: none
    };
    const Case cases[] = {
        {"gateway.test", "gateway.test"}, {"127.0.0.1", nullptr}, {nullptr, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peerName != nullptr ? c.peerName : "no name");
        ContextPtr serverCtx = serverContext();
        start(caFile_, c.peerName, serverCtx.get());
        EXPECT_EQ(handshake(), TLS_DONE);
        const char *sni = SSL_get_servername(server_, TLSEXT_NAMETYPE_host_name);
        EXPECT_STREQ(sni, c.sni);
        tls_free(client_);
        client_ = nullptr;
        SSL_free(server_);
        server_ = nullptr;
    }
}

TEST_F(TlsOverMemory, EachFailureIsReportedAsFailed) {
    struct Case {
        const char *name;
        bool otherCa;
        const char *peerName;
        const char *serverCipher;
        int serverMaxVersion;
    };
    const Case cases[] = {
        {"server from another CA", true, "gateway.test", nullptr, 0},
        {"server from another CA, no name to check", true, nullptr, nullptr, 0},
        {"other name", false, "other.test", nullptr, 0},
        {"other address", false, "127.0.0.2", nullptr, 0},
        {"anonymous cipher only", false, "gateway.test", "aNULL:@SECLEVEL=0", TLS1_2_VERSION},
        {"TLS 1.1 at most", false, "gateway.test", nullptr, TLS1_1_VERSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ContextPtr serverCtx = serverContext(c.serverCipher, c.serverMaxVersion);
        start(c.otherCa ? otherCaFile_ : caFile_, c.peerName, serverCtx.get());
        EXPECT_EQ(handshake(), TLS_FAILED);
        char *data = nullptr;
        int length = 0;
        EXPECT_EQ(tls_read(client_, &data, &length), TLS_FAILED);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(ERR_peek_error(), 0u);   // nothing left for the next TLS call
        tls_free(client_);
        client_ = nullptr;
        SSL_free(server_);
        server_ = nullptr;
    }
}

TEST_F(TlsOverMemory, GarbageFromThePeerFails) {
    ContextPtr serverCtx = serverContext();
    start(caFile_, "gateway.test", serverCtx.get());
    EXPECT_EQ(tls_connect(client_), TLS_WANT_MORE);
    const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    EXPECT_EQ(tls_bio_write(client_, reply, sizeof reply - 1), static_cast<int>(sizeof reply - 1));
    EXPECT_EQ(tls_connect(client_), TLS_FAILED);
}

TEST_F(TlsOverMemory, ContextNeedsItsCaFile) {
    EXPECT_EQ(tls_ctx_new((dir_ + "/missing.pem").c_str()), nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(tls_create(nullptr), nullptr);
    EXPECT_EQ(tls_shutdown(nullptr), -1);
    EXPECT_EQ(tls_free(nullptr), 0);
}

}  // namespace
}  // namespace dorvel
