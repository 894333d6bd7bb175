#include "runtime/sktcompat_tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/sktcompat.h"
#include "tests/support/child_process.h"

namespace tarvik {
namespace {

std::string run(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string readFile(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Runs fn with standard output sent to a file and returns what was written there.
template <class Fn>
std::string stdoutOf(const std::string &file, Fn fn) {
    fflush(stdout);
    int saved = dup(1);
    FILE *f = fopen(file.c_str(), "w");
    if (f == nullptr || saved < 0) return "(no capture)";
    dup2(fileno(f), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(f);
    return readFile(file);
}

// One folder for the suite: a certificate authority in a hashed folder that the client
// trusts (set before the first handshake reads it), and server certificates made by openssl.
class ScTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sktcompat_tls_test.XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) return;
        dir_ = name.data();
        const std::string d = dir_;
        const std::string quietReq = "openssl req -batch -nodes -newkey rsa:2048 -days 2 ";
        const std::vector<std::string> commands = {
            "mkdir '" + d + "/ca'",
            quietReq + "-x509 -keyout '" + d + "/ca.key' -out '" + d + "/ca/ca.pem' -subj /CN=Test-CA",
            "openssl rehash '" + d + "/ca'",
            quietReq + "-x509 -keyout '" + d + "/self-local.key' -out '" + d +
                "/self-local.pem' -subj /CN=localhost -addext subjectAltName=DNS:localhost",
            quietReq + "-x509 -keyout '" + d + "/self-other.key' -out '" + d +
                "/self-other.pem' -subj /CN=other.example -addext subjectAltName=DNS:other.example",
        };
        for (const std::string &c : commands) {
            int status = -1;
            std::string out = run(c, &status);
            if (status != 0) {
                setupError_ = c + ": " + out;
                return;
            }
        }
        for (const char *host : {"localhost", "other.example"}) {
            const std::string base = d + "/ca-" + (strcmp(host, "localhost") == 0 ? "local" : "other");
            int status = -1;
            std::string out = run(quietReq + "-keyout '" + base + ".key' -out '" + base + ".csr' -subj /CN=" + host +
                                      " && printf 'subjectAltName=DNS:" + host + "\\n' > '" + base +
                                      ".ext' && openssl x509 -req -in '" + base + ".csr' -CA '" + d +
                                      "/ca/ca.pem' -CAkey '" + d + "/ca.key' -CAcreateserial -days 2 -extfile '" +
                                      base + ".ext' -out '" + base + ".pem'",
                                  &status);
            if (status != 0) {
                setupError_ = out;
                return;
            }
        }
        setenv("TARVIK_SSL_CA_DIR", (d + "/ca").c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

    // openssl s_server answering "GET /" with a status page; false when it does not start.
    static bool startServer(ChildProcess &server, const std::string &certBase, int *port) {
        if (!server.Start({"/usr/bin/openssl", "s_server", "-accept", "0", "-www", "-cert", dir_ + "/" + certBase + ".pem",
                           "-key", dir_ + "/" + certBase + ".key"}))
            return false;
        std::string line;
        if (!server.WaitFor("ACCEPT", &line)) return false;
        *port = atoi(line.substr(line.rfind(':') + 1).c_str());
        return *port > 0;
    }

    static std::string dir_;
    static std::string setupError_;
};
std::string ScTls::dir_;
std::string ScTls::setupError_;

TEST_F(ScTls, ClientModesAgainstOpensslServer) {
    const std::string selfSigned = X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
    const std::string mismatch = X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH);
    struct Case {
        const char *cert;
        int mode;
        bool ok;
        std::string error;  // a part of the last error text after a failure
    };
    const std::vector<Case> cases = {
        {"self-local", SC_SSL_VERIFY, false, "SSL_connect"},
        {"self-local", SC_SSL_CHECK_HOST, true, ""},
        {"self-local", SC_SSL_ANY_ISSUER, true, ""},
        {"self-local", 4, false, selfSigned},
        {"self-other", SC_SSL_VERIFY, false, "SSL_connect"},
        {"self-other", SC_SSL_CHECK_HOST, false, "host name does not match certificate"},
        {"self-other", SC_SSL_ANY_ISSUER, true, ""},
        {"ca-other", SC_SSL_VERIFY, false, "SSL_connect"},
        {"ca-other", SC_SSL_CHECK_HOST, false, mismatch},
        {"ca-other", SC_SSL_ANY_ISSUER, false, mismatch},
        {"ca-other", 4, false, mismatch},
        {"ca-local", SC_SSL_VERIFY, true, ""},
        {"ca-local", SC_SSL_CHECK_HOST, true, ""},
        {"ca-local", SC_SSL_ANY_ISSUER, true, ""},
        {"ca-local", 4, true, ""},
    };
    ChildProcess server;
    std::string running;
    int port = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " mode " + std::to_string(c.mode));
        if (running != c.cert) {
            server.Stop();
            ASSERT_TRUE(startServer(server, c.cert, &port));
            running = c.cert;
        }
        ScSocket *s = scTcpConnectTimeout("localhost", port, 5000);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(scSslGetLastError(s), "success");
        EXPECT_EQ(scSslConnect(s, c.mode), c.ok ? 0 : -1);
        if (c.ok) {
            ASSERT_NE(s->tls, nullptr);
            const char request[] = "GET / HTTP/1.0\r\n\r\n";
            EXPECT_EQ(scWrite(s, request, sizeof request - 1), static_cast<int>(sizeof request - 1));
            int status = 0;
            char *line = scReadLine(s, &status);
            ASSERT_NE(line, nullptr) << status;
            EXPECT_EQ(std::string(line).rfind("HTTP/1.0 200", 0), 0u) << line;
            scReadLineFree(line);
            // The rest of the page sits decrypted in the session: readable without a wait.
            EXPECT_EQ(scWait(s, 1, 0), 1);
            ScSelectEntry entry = {s, 0};
            EXPECT_EQ(scSelect(&entry, 1, 1, 0), 1);
        } else {
            EXPECT_EQ(s->tls, nullptr);
            EXPECT_EQ(s->tlsCtx, nullptr);
            EXPECT_NE(std::string(scSslGetLastError(s)).find(c.error), std::string::npos) << scSslGetLastError(s);
            EXPECT_GE(scGetSocket(s), 0);  // the TCP connection stays for the caller
        }
        scDestroy(s);
    }
    // Mode 0 does nothing.
    ScSocket *plain = scTcpConnectTimeout("localhost", port, 5000);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(scSslConnect(plain, SC_SSL_NONE), 0);
    EXPECT_EQ(plain->tls, nullptr);
    scDestroy(plain);
}

TEST_F(ScTls, ServerMakesItsFilesOnceAndServesWithThem) {
    const std::string folder = dir_ + "/made";
    SslKeyPaths *paths = scAllocSslKeyPaths(folder.c_str(), "key.pem", "cert.pem", "req.pem");
    ASSERT_NE(paths, nullptr);
    ScSocket *listener = scTcpListen("127.0.0.1", 0);
    ASSERT_NE(listener, nullptr);
    const std::string port = std::to_string(scGetLocalPort(listener));
    std::string firstKey, firstCert;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "made" : "read back");
        ChildProcess client;
        ASSERT_TRUE(client.Start({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port, "-ign_eof"}));
        ASSERT_EQ(scWaitRead(listener, 10000), 1);
        ScSocket *s = scAccept(listener);
        ASSERT_NE(s, nullptr);
        int rc = -2;
        const std::string printed = stdoutOf(dir_ + "/stdout", [&] { rc = scSslAccept(s, paths); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(printed, "");
        const char hello[] = "hello from the gateway\n";
        EXPECT_EQ(scWrite(s, hello, sizeof hello - 1), static_cast<int>(sizeof hello - 1));
        scDestroy(s);
        std::string out;
        client.Finish(&out);
        EXPECT_NE(out.find("hello from the gateway"), std::string::npos) << out;
        if (round == 0) {
            firstKey = readFile(paths->keyFile);
            firstCert = readFile(paths->certFile);
        } else {
            EXPECT_EQ(readFile(paths->keyFile), firstKey);
            EXPECT_EQ(readFile(paths->certFile), firstCert);
        }
    }
    struct stat st;
    ASSERT_EQ(stat(paths->keyFile, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(firstKey.find("PRIVATE KEY"), firstKey.find("-----BEGIN PRIVATE KEY-----") + 11);
    int status = -1;
    const std::string text = run("openssl x509 -noout -text -in '" + std::string(paths->certFile) + "'", &status);
    EXPECT_EQ(status, 0) << text;
    for (const char *want : {"Version: 3", "Public-Key: (2048 bit)", "sha256WithRSAEncryption", "X509v3 Subject Alternative Name",
                             "X509v3 Subject Key Identifier"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
    const std::string serial = run("openssl x509 -noout -serial -in '" + std::string(paths->certFile) + "'", &status);
    EXPECT_EQ(serial.find("serial=00\n"), std::string::npos) << serial;
    const std::string dates = run("openssl x509 -noout -checkend 31449600 -in '" + std::string(paths->certFile) + "'", &status);
    EXPECT_EQ(status, 0) << "valid for less than 364 days: " << dates;
    run("openssl x509 -noout -checkend 31622400 -in '" + std::string(paths->certFile) + "'", &status);
    EXPECT_NE(status, 0) << "valid for more than 366 days";
    const std::string verify = run("openssl req -verify -noout -in '" + std::string(paths->requestFile) + "'", &status);
    EXPECT_EQ(status, 0) << verify;
    // The folder holds the three files and no temporary left-overs.
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(folder)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 3u);

    // A TLS 1.1 client is refused.
    ChildProcess old;
    ASSERT_TRUE(old.Start({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port, "-tls1_1", "-cipher",
                           "DEFAULT@SECLEVEL=0"}));
    ASSERT_EQ(scWaitRead(listener, 10000), 1);
    ScSocket *s = scAccept(listener);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(scSslAccept(s, paths), -1);
    EXPECT_EQ(s->tls, nullptr);
    scDestroy(s);
    std::string refused;
    EXPECT_NE(old.Finish(&refused), 0);
    EXPECT_NE(refused.find("alert protocol version"), std::string::npos) << refused;
    scDestroy(listener);
    scFreeSslKeyPaths(paths);
}

TEST_F(ScTls, OneFileWithoutTheOtherIsNeverReplaced) {
    const std::string folder = dir_ + "/half";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    SslKeyPaths *paths = scAllocSslKeyPaths(folder.c_str(), "key.pem", "cert.pem", "req.pem");
    ASSERT_NE(paths, nullptr);
    FILE *f = fopen(paths->keyFile, "w");
    ASSERT_NE(f, nullptr);
    fputs("a key someone keeps\n", f);
    fclose(f);
    FILE *files[2] = {reinterpret_cast<FILE *>(1), reinterpret_cast<FILE *>(1)};
    EXPECT_EQ(sslOpenCertFiles(files, paths), -1);
    EXPECT_EQ(files[0], nullptr);
    EXPECT_EQ(files[1], nullptr);
    EXPECT_EQ(readFile(paths->keyFile), "a key someone keeps\n");
    EXPECT_FALSE(std::filesystem::exists(paths->certFile));
    // Both present but unreadable as PEM: the context is refused.
    f = fopen(paths->certFile, "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    SSL_CTX *ctx = ssl_create_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ssl_configure_context(ctx, paths), -1);
    SSL_CTX_free(ctx);
    scFreeSslKeyPaths(paths);
}

TEST_F(ScTls, PathsNamesAndSubjects) {
    struct PathCase {
        const char *folder, *key, *cert, *req;
        const char *wantKey, *wantCert, *wantReq;
    };
    const PathCase paths[] = {
        {"/data", "k", "c", "r", "/data/k", "/data/c", "/data/r"},
        {nullptr, "k", "c", "r", "k", "c", "r"},
        {"/data", nullptr, "c", nullptr, nullptr, "/data/c", nullptr},
    };
    auto same = [](const char *a, const char *b) { return a == nullptr ? b == nullptr : b != nullptr && strcmp(a, b) == 0; };
    for (const PathCase &c : paths) {
        SslKeyPaths *p = scAllocSslKeyPaths(c.folder, c.key, c.cert, c.req);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(same(p->keyFile, c.wantKey));
        EXPECT_TRUE(same(p->certFile, c.wantCert));
        EXPECT_TRUE(same(p->requestFile, c.wantReq));
        scFreeSslKeyPaths(p);
    }
    scFreeSslKeyPaths(nullptr);

    struct SanCase {
        const char *name, *want;
    };
    const SanCase sans[] = {
        {"gw1.example.com", "DNS:gw1.example.com,DNS:gw1"}, {"gw1", "DNS:gw1"}, {nullptr, "*"}};
    for (const SanCase &c : sans) {
        char buf[128];
        EXPECT_EQ(getsanfromfqdn(buf, sizeof buf, c.name), static_cast<int>(strlen(c.want)));
        EXPECT_STREQ(buf, c.want);
    }
    char *part = gethostpartfromfqdn("Gw1.example.com");
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part, "Gw1");
    getfqdnfree(part);
    EXPECT_EQ(comphostpartfromfqdn("GW1.a", "gw1.b"), 1);
    EXPECT_EQ(comphostpartfromfqdn("gw1", "gw10.b"), 0);
    ScSocket fresh{};
    EXPECT_STREQ(scSslGetLastError(&fresh), "success");
    EXPECT_STREQ(scSslGetLastError(nullptr), "success");

    // Telephone numbers: a name of the common name alone and one tel URI per number, in order.
    CertSubject subject{};
    subject.commonName = "ignored";
    subject.telephoneNumbers = "+4930123456,+4940987654";
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    ASSERT_EQ(mkcert(&cert, &key, 2048, 7, 1, &subject), 1);
    X509_NAME *name = X509_get_subject_name(cert);
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    char cn[64] = "";
    X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "+4930123456,+4940987654");
    EXPECT_EQ(ASN1_INTEGER_get(X509_get_serialNumber(cert)), 7);
    auto *alt = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(alt, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(alt), 2);
    const char *want[] = {"tel:+4930123456", "tel:+4940987654"};
    for (int k = 0; k < 2; k++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(alt, k);
        ASSERT_EQ(g->type, GEN_URI);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(g->d.uniformResourceIdentifier))), want[k]);
    }
    GENERAL_NAMES_free(alt);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace
}  // namespace tarvik
