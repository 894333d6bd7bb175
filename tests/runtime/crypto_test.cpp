/*
 * Checks AES-256-CBC, RSA with OAEP padding, key and certificate import and the random source,
 * mostly by exchanging files with the openssl command line. The CryptoPeer fixture makes the keys
 * and certificates once per suite in a temporary folder; its tests then read them, write their own
 * results there and let the command undo or compare them. Tests that need no peer stand outside
 * the fixture and use fixed byte patterns. Refusals are judged by both the result and the captured
 * standard error, so message texts count as part of the behaviour.
 */
#include "runtime/crypto.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hex.h"
#include "tests/support/stderr_capture.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;


// Puts `input` on standard input while it lives, so a pass-phrase prompt that fell back to
// standard input would read it (and the key would load) instead of the test hanging.
class StdinFeed {
public:
    // The text is written before anyone reads, so it must fit into the pipe's buffer. Closing the
    // write end gives a reader end of file after the text instead of an endless wait.
    explicit StdinFeed(const char *input) {
        int fds[2];
        if (pipe(fds) != 0) return;
        ssize_t n = write(fds[1], input, strlen(input));
        (void)n;
        close(fds[1]);
        // The old standard input is kept as a duplicate for the destructor to restore. After dup2
        // the pipe stays open as descriptor 0, so its original read descriptor can go.
        saved_ = dup(STDIN_FILENO);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    // Puts the saved descriptor back, which also closes the pipe's last read end. If the pipe
    // could not be made, nothing was replaced and nothing is restored.
    ~StdinFeed() {
        if (saved_ < 0) return;
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

private:
    // Stays -1 until standard input has been saved.
    int saved_ = -1;
};

// These deleters go through the functions under test for releasing, and free keys and certificates
// even when an ASSERT ends a test early.
struct KeyFree {
    void operator()(RsaKey *k) const { rsaFreeKeys(k); }
};
struct CertFree {
    void operator()(X509 *c) const { x509FreeCert(c); }
};
using KeyPtr = std::unique_ptr<RsaKey, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A missing file gives an empty string and no error, so it shows up later as a failed import or
// comparison.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes readBytes(const std::string &path) {
    std::string s = readFile(path);
    return Bytes(s.begin(), s.end());
}

// Truncation matters because names such as "plain" are written again with other lengths. The
// stream closes on return, so the data is on file before a command reads it.
void writeBytes(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Byte i is seed + 7 * i modulo 256: seed 0x11 gives 0x11, 0x18, 0x1f. As 7 is odd, the sequence
// repeats only after 256 bytes, so a shifted or swapped block is noticed, and every run uses the
// same data.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

const Bytes kAesKey = pattern(AES_KEY_SIZE, 0x11);
const Bytes kAesIv = pattern(AES_IV_SIZE, 0x80);

// AES-256-CBC round trip through our own functions, for the tests that only need a working
// library.
bool aesRoundTrip(const Bytes &key, const Bytes &plain) {
    // CBC padding adds 1 to 16 bytes, so 16 more than the plain text is enough: 40 bytes become 48
    // in an area of 56.
    Bytes cipher(plain.size() + 16), back(plain.size() + 16);
    int c = aesEncrypt(plain.data(), static_cast<int32_t>(plain.size()), key.data(), kAesIv.data(),
                       cipher.data());
    // A negative result must not go on to be used as the cipher length.
    if (c < 0) return false;
    int p = aesDecrypt(cipher.data(), c, key.data(), kAesIv.data(), back.data());
    return p == static_cast<int>(plain.size()) && std::equal(plain.begin(), plain.end(), back.begin());
}

// The length is passed explicitly, and the text is freed on return, so the key may keep no pointer
// into it. A failed import gives an empty KeyPtr.
KeyPtr keyFromFile(const std::string &path, bool isPrivate) {
    std::string pem = readFile(path);
    auto n = static_cast<int32_t>(pem.size());
    return KeyPtr(isPrivate ? rsaFromPrivateKey(pem.data(), n) : rsaFromPublicKey(pem.data(), n));
}

// The openssl command line in a temporary folder: keys, certificates and the peer side of
// every exchange. The folder and everything in it go when the suite ends.
class CryptoPeer : public ::testing::Test {
protected:
    // Runs once before the suite's first test. A failing step is recorded and ends the setup;
    // SetUp then fails each test with the name of that step.
    static void SetUpTestSuite() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/crypto_test.XXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
        // copy.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) return;
        dir_ = name.data();
        // The order counts: every later file derives from key.pem, ec.pem or ca.pem, and the leaf
        // can be signed only once ca.pem exists.
        const char *steps[] = {
            "genrsa -traditional -out key.pem 2048",
            "rsa -in key.pem -RSAPublicKey_out -out pub_pkcs1.pem",
            "rsa -in key.pem -pubout -out pub_spki.pem",
            "pkey -in key.pem -out key_pkcs8.pem",
            "pkey -in key.pem -aes256 -passout pass:secret -out key_enc_pkcs8.pem",
            "rsa -in key.pem -traditional -aes256 -passout pass:secret -out key_enc_trad.pem",
            "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem",
            // A two-certificate chain: a leaf signed by a CA, leaf first.
            "req -x509 -key key.pem -subj /CN=crypto-test-ca -days 2 -out ca.pem",
            ("req -x509 -newkey rsa:2048 -nodes -keyout leaf.key -subj /CN=crypto-test-leaf -days 2 "
             "-CA ca.pem -CAkey key.pem -out leaf.pem"),
            "x509 -in ca.pem -outform DER -out ca.der",
            "x509 -in leaf.pem -outform DER -out leaf.der",
            "req -x509 -key ec.pem -subj /CN=crypto-test-ec -days 2 -out ec_cert.pem",
        };
        for (const char *step : steps) {
            if (run(step) != 0) {
                failedStep_ = step;
                return;
            }
        }
        // Concatenated leaf first, so index 0 is the leaf and index 1 the CA.
        chain_ = readFile(path("leaf.pem")) + readFile(path("ca.pem"));
    }
    static void TearDownTestSuite() {
        // Skipped when no folder was made, so removal never starts from an empty path.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        dir_.clear();
    }
    void SetUp() override {
        ASSERT_FALSE(dir_.empty()) << "no temporary folder";
        ASSERT_EQ(failedStep_, nullptr) << "openssl " << failedStep_;
    }

    static std::string path(const std::string &file) { return dir_ + "/" + file; }
    // Runs `openssl ARGS` inside the folder; returns its exit status.
    static int run(const std::string &args) {
        // Runs inside the folder so that arguments can use bare file names. Input comes from
        // /dev/null, which keeps a command that wants a pass phrase from waiting for one.
        std::string cmd = "cd '" + dir_ + "' && openssl " + args + " </dev/null >/dev/null 2>&1";
        int status = system(cmd.c_str());
        // A command ended by a signal gives -1, which no exit status equals, so comparisons with 0
        // fail as they should.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The command line wraps `secret` for the public key in `spkiFile` (OAEP with its
    // defaults); our rsaDecrypt with `key` must unwrap it whole.
    static void expectCommandLineWrapUnwraps(RsaKey *key, const std::string &spkiFile, const Bytes &secret) {
        // An ASSERT in here ends only this helper, not the calling test, so code placed after a
        // call would still run.
        writeBytes(path("secret"), secret);
        ASSERT_EQ(run("pkeyutl -encrypt -pubin -inkey " + spkiFile +
                      " -pkeyopt rsa_padding_mode:oaep -in secret -out cli.rsa"),
                  0);
        Bytes wrapped = readBytes(path("cli.rsa"));
        Bytes plain(4096);
        int n = rsaDecrypt(key, wrapped.data(), static_cast<int32_t>(wrapped.size()), plain.data(), 4096);
        ASSERT_EQ(n, static_cast<int>(secret.size()));
        // The area is far larger than the result, so it is cut to the returned length before the
        // vectors are compared.
        plain.resize(static_cast<size_t>(n));
        EXPECT_EQ(plain, secret);
    }

    // Static because gtest makes a new fixture object for each test, while the folder, the failure
    // and the chain belong to the whole suite.
    static std::string dir_;
    // Null means that every setup step succeeded. Otherwise it points to the string literal of the
    // failed step.
    static const char *failedStep_;
    static std::string chain_;
};
std::string CryptoPeer::dir_;
const char *CryptoPeer::failedStep_ = nullptr;
std::string CryptoPeer::chain_;

// CBC with a fixed key and vector is deterministic, so our cipher must equal the command
// line's byte for byte, in both directions, with the padding block where it belongs.
TEST_F(CryptoPeer, AesCbcAgreesWithCommandLine) {
    const std::string keyIv = "-K " + toHex(kAesKey) + " -iv " + toHex(kAesIv);
    // The lengths surround the 16-byte block: 15 pads to 16, while 16 needs a whole extra block
    // and gives 32; 17 gives 32 as well, and 100 gives 112.
    const size_t lengths[] = {0, 1, 15, 16, 17, 100};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        Bytes plain = pattern(length, 0x41);
        writeBytes(path("plain"), plain);
        ASSERT_EQ(run("enc -aes-256-cbc " + keyIv + " -in plain -out cli.enc"), 0);
        Bytes cli = readBytes(path("cli.enc"));

        Bytes ours(length + 16);
        // For length 0 the plain pointer may be null, as an empty vector's data() can be.
        int n = aesEncrypt(plain.data(), static_cast<int32_t>(length), kAesKey.data(), kAesIv.data(),
                           ours.data());
        EXPECT_EQ(n, static_cast<int>((length / 16 + 1) * 16));
        // A failure must not be turned into an enormous size, so -1 gives an empty vector and the
        // comparison reports it.
        ours.resize(n < 0 ? 0 : n);
        EXPECT_EQ(toHex(ours), toHex(cli));
        writeBytes(path("ours.enc"), ours);
        ASSERT_EQ(run("enc -d -aes-256-cbc " + keyIv + " -in ours.enc -out ours.dec"), 0);
        EXPECT_EQ(readBytes(path("ours.dec")), plain);

        Bytes back(cli.size());
        n = aesDecrypt(cli.data(), static_cast<int32_t>(cli.size()), kAesKey.data(), kAesIv.data(),
                       back.data());
        // Fatal on purpose: resizing to a negative n would ask for a huge vector.
        ASSERT_EQ(n, static_cast<int>(length));
        back.resize(n);
        EXPECT_EQ(back, plain);
    }
}

// Nothing undecrypted or unchecked comes back: every damaged cipher is refused.
TEST(AesDecrypt, RefusesWhatDoesNotDecrypt) {
    Bytes plain = pattern(32, 0x00);  // its second block ends in a byte that is no padding
    // With 32 bytes of plain text the cipher is 48 long, the last block being pure padding.
    // Dropping it makes this byte the last one decrypted, and 0 is never valid since padding bytes
    // run from 1 to 16.
    plain[31] = 0x00;
    Bytes cipher(48);
    ASSERT_EQ(aesEncrypt(plain.data(), 32, kAesKey.data(), kAesIv.data(), cipher.data()), 48);
    Bytes otherKey = kAesKey;
    // One changed bit scrambles the decrypted padding. A random block could look validly padded by
    // chance, but key, vector and text are fixed, so the outcome is the same on every run.
    otherKey[5] ^= 0x01;

    struct Case {
        const char *name;
        int32_t length;
        const Bytes *key;
    };
    const Case cases[] = {
        {"not whole blocks", 31, &kAesKey},
        {"empty", 0, &kAesKey},
        {"padding block dropped", 32, &kAesKey},
        {"wrong key", 48, &otherKey},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(64, 0xee);
        StderrCapture err;
        EXPECT_EQ(aesDecrypt(cipher.data(), c.length, c.key->data(), kAesIv.data(), out.data()), -1);
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // the library's own error text open.
        EXPECT_EQ(err.text().rfind("EVP_DecryptFinal_ex failed with ", 0), 0u) << err.text();
    }
}

// OAEP with SHA-1 and MGF1-SHA-1: what we wrap the command line unwraps, and the reverse.
TEST_F(CryptoPeer, RsaOaepAgreesWithCommandLine) {
    KeyPtr priv = keyFromFile(path("key.pem"), true);
    KeyPtr pub = keyFromFile(path("pub_pkcs1.pem"), false);
    ASSERT_TRUE(priv);
    ASSERT_TRUE(pub);
    const Bytes secret = pattern(32, 0x5a);
    // The digests are spelled out so that the exchange does not depend on the command's defaults.
    const std::string oaep =
        "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1";

    Bytes wrapped(1024);
    // A 2048-bit modulus gives 256 cipher bytes whatever the length of the secret. OAEP is
    // randomised, so the two ciphers cannot be compared as with CBC; each side unwraps the other's
    // instead.
    ASSERT_EQ(rsaEncrypt(pub.get(), secret.data(), 32, wrapped.data(), 1024), 256);
    wrapped.resize(256);
    writeBytes(path("ours.rsa"), wrapped);
    ASSERT_EQ(run("pkeyutl -decrypt -inkey key.pem " + oaep + " -in ours.rsa -out ours.plain"), 0);
    EXPECT_EQ(readBytes(path("ours.plain")), secret);

    expectCommandLineWrapUnwraps(priv.get(), "pub_spki.pem", secret);
}

TEST_F(CryptoPeer, RsaSizesAndRefusals) {
    KeyPtr priv = keyFromFile(path("key.pem"), true);
    KeyPtr other = keyFromFile(path("leaf.key"), true);
    ASSERT_TRUE(priv);
    ASSERT_TRUE(other);

    struct EncryptCase {
        const char *name;
        int32_t plainLength;
        int32_t capacity;
        int result;
        const char *err;  // the start of what standard error must read
    };
    // OAEP with SHA-1 takes 2 * 20 + 2 bytes of the 256, which leaves 214: 214 works and 215 fails
    // inside the library. A message longer than the modulus, or an area below 256 bytes, is
    // refused with a message of our own instead.
    const EncryptCase encrypts[] = {
        {"secret into the wrap area", 32, 1024, 256, ""},
        {"largest OAEP plain text", 214, 256, 256, ""},
        {"area of 128", 32, 128, -1, "rsaEncrypt: cipher buffer too small to fit encrypted message\n"},
        {"area one short", 32, 255, -1, "rsaEncrypt: cipher buffer too small to fit encrypted message\n"},
        {"one above the OAEP room", 215, 1024, -1,
         "rsaEncrypt: error encrypting message with RSA public key: error:"},
        {"250 bytes", 250, 1024, -1, "rsaEncrypt: error encrypting message with RSA public key: error:"},
        {"above the modulus", 257, 1024, -1,
         "rsaEncrypt: RSA key can not be used to safely encrypt message of size 257 bytes\n"},
    };
    const Bytes plain = pattern(300, 0x21);
    for (const EncryptCase &c : encrypts) {
        SCOPED_TRACE(c.name);
        Bytes out(1024);
        StderrCapture err;
        // The private key serves for encrypting too, since it contains the public part.
        EXPECT_EQ(rsaEncrypt(priv.get(), plain.data(), c.plainLength, out.data(), c.capacity), c.result);
        std::string text = err.text();
        EXPECT_TRUE(*c.err == '\0' ? text.empty() : text.rfind(c.err, 0) == 0) << text;
    }

    Bytes wrapped(1024);
    ASSERT_EQ(rsaEncrypt(priv.get(), plain.data(), 32, wrapped.data(), 1024), 256);
    Bytes damaged = wrapped;
    // One flipped bit is enough, because the OAEP check covers the whole decrypted block.
    damaged[100] ^= 0x40;
    struct DecryptCase {
        const char *name;
        RsaKey *key;
        const Bytes *cipher;
        int32_t length;
        int32_t capacity;
        int result;
        const char *err;
    };
    // The area is measured against the cipher, not the plain text: 255 bytes are refused although
    // only 32 would be written. The 257-byte row stays inside the 1024-byte vector, so only the
    // length check is at work.
    const DecryptCase decrypts[] = {
        {"whole cipher", priv.get(), &wrapped, 256, 256, 32, ""},
        {"above the modulus", priv.get(), &wrapped, 257, 4096, -1,
         "rsaDecrypt: RSA key can not be used to safely decrypt cipher of size 257 bytes\n"},
        {"area below the cipher", priv.get(), &wrapped, 256, 255, -1,
         "rsaDecrypt: msg buffer too small to fit plain text\n"},
        {"damaged cipher", priv.get(), &damaged, 256, 4096, -1,
         "rsaDecrypt: error decrypting message with RSA private key: error:"},
        {"cut cipher", priv.get(), &wrapped, 255, 4096, -1,
         "rsaDecrypt: error decrypting message with RSA private key: error:"},
        {"wrong key", other.get(), &wrapped, 256, 4096, -1,
         "rsaDecrypt: error decrypting message with RSA private key: error:"},
    };
    for (const DecryptCase &c : decrypts) {
        SCOPED_TRACE(c.name);
        Bytes out(4096);
        StderrCapture err;
        EXPECT_EQ(rsaDecrypt(c.key, c.cipher->data(), c.length, out.data(), c.capacity), c.result);
        std::string text = err.text();
        EXPECT_TRUE(*c.err == '\0' ? text.empty() : text.rfind(c.err, 0) == 0) << text;
        // Refused rows have no plain text to compare.
        if (c.result > 0) {
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.result, plain.begin()));
        }
    }
}

// The "RSA PUBLIC KEY" form: ours is the command line's text to the byte, and a key pair we
// make is one the command line reads and encrypts to.
TEST_F(CryptoPeer, PublicKeyPemAgreesWithCommandLine) {
    KeyPtr priv = keyFromFile(path("key.pem"), true);
    ASSERT_TRUE(priv);
    const std::string cli = readFile(path("pub_pkcs1.pem"));
    // Makes sure that the reference file really is in this PEM form before its text is used as the
    // measure.
    ASSERT_EQ(cli.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
    const auto n = static_cast<int32_t>(cli.size());

    // The function wants two bytes more than the text: n + 1 gives -2, n + 2 succeeds, and the
    // result is n without the terminator. Filling with 'x' shows that a terminator is written,
    // since the comparison below reads up to it.
    std::vector<char> text(n + 2, 'x');
    {
        StderrCapture err;
        EXPECT_EQ(rsaGetPublicKey(priv.get(), text.data(), n + 1), -2);
        EXPECT_EQ(err.text(), "rsaGetPublicKey: buffer too small\n");
    }
    ASSERT_EQ(rsaGetPublicKey(priv.get(), text.data(), n + 2), n);
    EXPECT_EQ(std::string(text.data()), cli);

    KeyPtr made(rsaGenKeys(2048));
    ASSERT_TRUE(made);
    char pem[4096];
    int len = rsaGetPublicKey(made.get(), pem, sizeof(pem));
    ASSERT_GT(len, 0);
    writeBytes(path("made_pkcs1.pem"), Bytes(pem, pem + len));
    // The helper's command takes the other public key form, so the PKCS#1 text is converted first;
    // that also proves the command can parse it.
    ASSERT_EQ(run("rsa -RSAPublicKey_in -in made_pkcs1.pem -pubout -out made_spki.pem"), 0);
    ASSERT_EQ(run("rsa -RSAPublicKey_in -in made_pkcs1.pem -noout -text -out made.txt"), 0);
    std::string description = readFile(path("made.txt"));
    EXPECT_NE(description.find("Public-Key: (2048 bit)"), std::string::npos) << description;
    EXPECT_NE(description.find("Exponent: 65537 (0x10001)"), std::string::npos) << description;

    const Bytes secret = pattern(32, 0x33);
    expectCommandLineWrapUnwraps(made.get(), "made_spki.pem", secret);
}

TEST_F(CryptoPeer, PublicKeyImport) {
    const std::string pkcs1 = readFile(path("pub_pkcs1.pem"));
    // The same text followed by bytes that are not part of it, without a terminator.
    std::string trailing = pkcs1 + "-----BEGIN junk";

    struct Case {
        const char *name;
        const char *text;
        int32_t length;
        bool ok;
    };
    // The second row has junk right behind the key, so it loads only if reading stops at the given
    // length. The halved text and the negative length have to fail without reading beyond what was
    // passed.
    const Case cases[] = {
        {"from the command line", pkcs1.data(), static_cast<int32_t>(pkcs1.size()), true},
        {"length honoured", trailing.data(), static_cast<int32_t>(pkcs1.size()), true},
        {"cut in half", pkcs1.data(), static_cast<int32_t>(pkcs1.size() / 2), false},
        {"not PEM", "hello", 5, false},
        {"empty", "", 0, false},
        {"negative length", pkcs1.data(), -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture err;
        KeyPtr key(rsaFromPublicKey(c.text, c.length));
        EXPECT_EQ(key != nullptr, c.ok);
        EXPECT_EQ(err.text(), c.ok ? "" : "rsaFromPublicKey: public key import failed\n");
        if (key) {
            EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
        }
    }
}

// Standard input holds the pass phrase of the encrypted keys: a library prompt falling back
// to it would load them.
TEST_F(CryptoPeer, PrivateKeyImportNeverAsksForAPassPhrase) {
    struct Case {
        const char *file;
        bool ok;
    };
    // Both unencrypted forms of the same RSA key load. Both encrypted forms are refused, as are an
    // EC key and a file with only the public half.
    const Case cases[] = {
        {"key.pem", true},            {"key_pkcs8.pem", true},  {"key_enc_pkcs8.pem", false},
        {"key_enc_trad.pem", false},  {"ec.pem", false},        {"pub_pkcs1.pem", false},
    };
    // Covers the whole loop, so each encrypted file meets a standard input that could answer a
    // prompt.
    StdinFeed feed("secret\nsecret\nsecret\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        StderrCapture err;
        KeyPtr key = keyFromFile(path(c.file), true);
        EXPECT_EQ(key != nullptr, c.ok);
        EXPECT_EQ(err.text(), c.ok ? "" : "rsaFromPrivateKey: public key import failed\n");
    }
}

TEST_F(CryptoPeer, CertificateChainByIndex) {
    const std::string firstOnly = readFile(path("leaf.pem"));
    struct Case {
        const char *name;
        const std::string *text;
        int32_t index;
        const char *der;  // the command line's DER of the expected certificate, or NULL
    };
    const Case cases[] = {
        {"first", &chain_, 0, "leaf.der"},
        {"second", &chain_, 1, "ca.der"},
        {"past the end", &chain_, 2, nullptr},
        {"negative index", &chain_, -1, nullptr},
        {"one certificate", &firstOnly, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture err;
        CertPtr cert(x509FromPem(c.text->data(), static_cast<int32_t>(c.text->size()), c.index));
        // An index without a certificate is no error: nothing is printed, and callers can use null
        // as the end of the chain.
        EXPECT_EQ(err.text(), "");
        ASSERT_EQ(cert != nullptr, c.der != nullptr);
        if (!cert) continue;
        // Given a null pointer, i2d_X509 allocates the buffer itself and leaves it to the caller,
        // hence OPENSSL_free below.
        unsigned char *der = nullptr;
        int n = i2d_X509(cert.get(), &der);
        ASSERT_GT(n, 0);
        EXPECT_EQ(Bytes(der, der + n), readBytes(path(c.der)));
        OPENSSL_free(der);
    }

    // Walk the chain into a certificate stack released element by element.
    STACK_OF(X509) *stack = sk_X509_new_null();
    ASSERT_NE(stack, nullptr);
    // Counts upwards until the first null: indexes 0 and 1 are pushed, and 2 ends the loop.
    for (int32_t i = 0;; i++) {
        X509 *cert = x509FromPem(chain_.data(), static_cast<int32_t>(chain_.size()), i);
        if (cert == nullptr) break;
        // From here the stack holds the certificate, so no CertPtr may own it as well.
        // sk_X509_pop_free later calls x509FreeCert on each element.
        sk_X509_push(stack, cert);
    }
    EXPECT_EQ(sk_X509_num(stack), 2);
    sk_X509_pop_free(stack, x509FreeCert);
}

// The key of a certificate read by index wraps a secret that the certificate's owner
// unwraps with the command line.
TEST_F(CryptoPeer, CertificateKeyWrapsForItsOwner) {
    CertPtr leaf(x509FromPem(chain_.data(), static_cast<int32_t>(chain_.size()), 0));
    ASSERT_TRUE(leaf);
    // The key is released on its own, next to the certificate it was read from.
    KeyPtr key(rsaFromX509(leaf.get()));
    ASSERT_TRUE(key);
    const Bytes secret = pattern(16, 0x77);
    Bytes wrapped(1024);
    ASSERT_EQ(rsaEncrypt(key.get(), secret.data(), 16, wrapped.data(), 1024), 256);
    wrapped.resize(256);
    writeBytes(path("leaf.rsa"), wrapped);
    ASSERT_EQ(run("pkeyutl -decrypt -inkey leaf.key -pkeyopt rsa_padding_mode:oaep -in leaf.rsa "
                  "-out leaf.plain"),
              0);
    EXPECT_EQ(readBytes(path("leaf.plain")), secret);

    const std::string ecPem = readFile(path("ec_cert.pem"));
    CertPtr ec(x509FromPem(ecPem.data(), static_cast<int32_t>(ecPem.size()), 0));
    ASSERT_TRUE(ec);
    // The EC certificate itself loads, but it holds no RSA key. It and a null certificate get the
    // same answer and the same message.
    X509 *const refused[] = {nullptr, ec.get()};
    for (X509 *cert : refused) {
        StderrCapture err;
        EXPECT_EQ(rsaFromX509(cert), nullptr);
        EXPECT_EQ(err.text(), "rsaFromX509: could read public key from certificate\n");
    }
}

TEST(RsaGenKeys, ModulusSizes) {
    struct Case {
        int32_t bits;
        bool ok;
    };
    // 1024 bits work, while sizes that are too small, zero or negative end in the library's own
    // generation error.
    const Case cases[] = {{1024, true}, {100, false}, {0, false}, {-2048, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        StderrCapture err;
        KeyPtr key(rsaGenKeys(c.bits));
        std::string text = err.text();
        ASSERT_EQ(key != nullptr, c.ok) << text;
        if (key) {
            EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
            // Starting from null makes the call allocate the number, so it has to be freed here.
            BIGNUM *e = nullptr;
            ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
            EXPECT_EQ(BN_get_word(e), 65537u);
            BN_free(e);
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(text.rfind("rsaGenKeys: error generating RSA key pair: error:", 0), 0u) << text;
        }
    }
}

TEST(CryptoRandom, KeysAndBoundedValues) {
    // Both buffers start as zeros, so a call that reported success without filling them would
    // leave them equal. Two equal random 32-byte keys are too unlikely to matter.
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(aesRandomKey(a, 32), 0);
    ASSERT_EQ(aesRandomKey(b, 32), 0);
    EXPECT_NE(memcmp(a, b, 32), 0);
    // Zero bytes is a valid request that does nothing; a negative length is refused.
    EXPECT_EQ(aesRandomKey(a, 0), 0);
    EXPECT_EQ(aesRandomKey(a, -1), -1);

    // The result lies from 0 up to but not including the bound, so bound 1 allows only 0.
    // INT32_MAX tests the top of the range, where careless arithmetic would overflow into negative
    // values.
    const int32_t bounds[] = {1, 2, 10, INT32_MAX};
    for (int32_t n : bounds) {
        SCOPED_TRACE(n);
        for (int i = 0; i < 200; i++) {
            int v = aesRandomInt(n);
            ASSERT_GE(v, 0);
            ASSERT_LT(v, n);
        }
    }
    // No value lies below a bound of 0 or less, so -1 reports the refusal; valid results are never
    // negative.
    EXPECT_EQ(aesRandomInt(0), -1);
    EXPECT_EQ(aesRandomInt(-3), -1);
}

// A generator that cannot start must be reported, never hidden behind an unfilled buffer: the
// session key would otherwise be announced as zeros. Runs in a fresh process, since the
// generator can only be broken before its first use.
TEST(CryptoRandomDeathTest, GeneratorFailureIsReported) {
    // This style starts the test program anew for the child, so random numbers drawn by earlier
    // tests do not count there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Assertions in the child would not reach this process, so it prints both results and always
    // exits with 0. The pattern then demands the library's failure message first and -1 from both
    // functions.
    EXPECT_EXIT(
        {
            RAND_set_DRBG_type(nullptr, "no-such-generator", nullptr, nullptr, nullptr);
            uint8_t key[32] = {};
            int k = aesRandomKey(key, 32);
            int i = aesRandomInt(10);
            fprintf(stderr, "results %d %d\n", k, i);
            fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "^RAND_Bytes failed with .*results -1 -1");
}

// The library stays usable across the start and stop the process makes, and a restart.
TEST(CryptoLibrary, StartStopStart) {
    // The second start checks that repeating it does no harm, and a single stop follows the pair.
    sslInit();
    sslInit();
    EXPECT_TRUE(aesRoundTrip(kAesKey, pattern(40, 1)));
    sslDeinit();
    // After the restart each service is used once: AES, random bytes, key generation and both RSA
    // directions.
    sslInit();
    EXPECT_TRUE(aesRoundTrip(kAesKey, pattern(40, 2)));
    uint8_t key[32];
    EXPECT_EQ(aesRandomKey(key, 32), 0);
    KeyPtr pair(rsaGenKeys(1024));
    ASSERT_TRUE(pair);
    // A 1024-bit key gives 128 cipher bytes, of which OAEP leaves 86 for the message, enough for
    // the 32-byte key.
    Bytes wrapped(128), plain(128);
    ASSERT_EQ(rsaEncrypt(pair.get(), key, 32, wrapped.data(), 128), 128);
    EXPECT_EQ(rsaDecrypt(pair.get(), wrapped.data(), 128, plain.data(), 128), 32);
    sslDeinit();
}

// Worker threads share keys read-only and nothing else; each thread's failures are its own,
// so a refusal on one never shows up as another's error text or result.
TEST(CryptoConcurrent, WorkersShareKeysReadOnly) {
    KeyPtr pair(rsaGenKeys(1024));
    ASSERT_TRUE(pair);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    int failures[kThreads] = {};
    StderrCapture err;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // shared by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, t] {
            Bytes key = pattern(32, static_cast<uint8_t>(t));
            for (int r = 0; r < kRounds; r++) {
                // The plain text grows from 33 to 52 bytes over the rounds, which takes it across
                // the block limit at 48.
                if (!aesRoundTrip(key, pattern(33 + r, static_cast<uint8_t>(r)))) failures[t]++;
                Bytes secret = pattern(32, static_cast<uint8_t>(t * 16 + r));
                Bytes wrapped(128), plain(128);
                if (rsaEncrypt(pair.get(), secret.data(), 32, wrapped.data(), 128) != 128) failures[t]++;
                // Even threads decrypt whole ciphers while odd ones fail in every round, so
                // successes and refusals overlap in time.
                if (t % 2 == 1) wrapped[7] ^= 1;  // odd threads must be refused
                int n = rsaDecrypt(pair.get(), wrapped.data(), 128, plain.data(), 128);
                bool right = t % 2 == 1 ? n == -1
                                        : n == 32 && std::equal(secret.begin(), secret.end(), plain.begin());
                if (!right) failures[t]++;
            }
        });
    }
    // The captured text is read only after all threads have finished, when no more lines can
    // arrive.
    for (std::thread &w : workers) w.join();
    std::string text = err.text();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
    // One whole line per refusal, each with a library error of its own.
    const std::string head = "rsaDecrypt: error decrypting message with RSA private key: error:";
    int lines = 0;
    // Each line must begin with the full message and end in a newline, so output of two threads
    // mixed within a line would fail the prefix check.
    for (size_t at = 0; at < text.size(); lines++) {
        size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << text;
        EXPECT_EQ(text.compare(at, head.size(), head), 0) << text.substr(at, end - at);
        at = end + 1;
    }
    // Two of the four threads are refused in each of 20 rounds, which makes 40 lines.
    EXPECT_EQ(lines, kThreads / 2 * kRounds);
}

}  // namespace
}  // namespace tarvik
