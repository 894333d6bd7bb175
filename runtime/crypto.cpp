#include "runtime/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/c_handle.h"
#include "runtime/log.h"

namespace tarvik {
namespace {

struct CryptoState {
    int32_t sslInitialised;  // set by sslInit, cleared by sslDeinit; main thread only
};
CryptoState cryptoState;

using BioPtr = CHandle<BIO, BIO_free_all>;
using BnPtr = CHandle<BIGNUM, BN_free>;
using PkeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtxPtr = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EncoderCtxPtr = CHandle<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using DecoderCtxPtr = CHandle<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;

// Supplies no pass phrase. Without it OpenSSL would prompt on the terminal or read standard
// input, which is the control stream; an encrypted key now just fails to load.
extern "C" int noPassphrase(char *, int, int, void *) noexcept { return 0; }

// A read-only memory object over text that need not be terminated. Callers refuse a negative
// length first: OpenSSL would take it as "measure with strlen".
BIO *memoryOver(const char *text, int32_t length) { return BIO_new_mem_buf(text, length); }

// OpenSSL's one-line text of the oldest error this thread has queued; the queue is emptied.
const char *oldestError(char *buf, size_t size) {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_error_string_n(ERR_get_error(), buf, size);
    ERR_clear_error();
    return buf;
}

struct QueueText {
    char text[2048];
    size_t used;
};

extern "C" int appendQueueLine(const char *line, size_t length, void *u) noexcept {
    auto *q = static_cast<QueueText *>(u);
    size_t room = sizeof(q->text) - 1 - q->used;
    if (length > room) length = room;
    memcpy(q->text + q->used, line, length);
    q->used += length;
    return 1;
}

// Writes `prefix` and the whole error queue of this thread as one write, and empties it.
void printWithQueue(const char *prefix) {
    QueueText q;
    size_t n = strlen(prefix);
    if (n > sizeof(q.text) - 2) n = sizeof(q.text) - 2;
    memcpy(q.text, prefix, n);
    q.used = n;
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_print_errors_cb(appendQueueLine, &q);
    if (q.used == 0 || q.text[q.used - 1] != '\n') q.text[q.used++] = '\n';
    logConsoleWrite(q.text, q.used);
}

// Fetched once: a fetch per call costs a provider lookup each time. Thread-safe through the
// static initialisation; never released, the process holds it to the end.
const EVP_CIPHER *aes256Cbc() {
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

bool isRsa(const EVP_PKEY *key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

// OAEP with SHA-1 and MGF1 over SHA-1 and an empty label, the form the peers expect.
bool setOaep(EVP_PKEY_CTX *ctx) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA1", nullptr) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA1", nullptr) > 0;
}

}  // namespace

void sslInit() {
    if (cryptoState.sslInitialised) return;
    // The default start of the TLS library, as far as libcrypto goes: every cipher and
    // digest, the error texts and the system configuration. This library links libcrypto
    // only; libssl initialises its own part when the TLS code first uses it.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                        nullptr);
    cryptoState.sslInitialised = 1;
}

void sslDeinit() {
    // OPENSSL_cleanup is never called: it cannot be undone, and worker threads or a later
    // sslInit may still need the library.
    EVP_default_properties_enable_fips(nullptr, 0);
    CONF_modules_unload(1);
    OPENSSL_thread_stop();
    cryptoState.sslInitialised = 0;
}

RsaKey *rsaGenKeys(int32_t bits) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx) return nullptr;
    BnPtr exponent(BN_new());
    if (!exponent) {
        logConsolePrintf("%s: could not allocate bignum exponent\n", __func__);
        return nullptr;
    }
    if (BN_set_word(exponent.get(), RSA_F4) != 1) {
        logConsolePrintf("%s: could not set bignum exponent\n", __func__);
        return nullptr;
    }
    ERR_clear_error();
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &key) <= 0) {
        char err[256];
        logConsolePrintf("%s: error generating RSA key pair: %s\n", __func__,
                oldestError(err, sizeof(err)));
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

void rsaFreeKeys(RsaKey *key) { EVP_PKEY_free(key); }

void x509FreeCert(X509 *cert) { X509_free(cert); }

int rsaGetPublicKey(const RsaKey *key, char *text, int32_t size) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        logConsolePrintf("%s: could not allocate memory\n", __func__);
        return -1;
    }
    // "type-specific" is the PKCS #1 RSAPublicKey structure, PEM name "RSA PUBLIC KEY".
    EncoderCtxPtr enc(key == nullptr ? nullptr
                                     : OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM",
                                                                     "type-specific", nullptr));
    if (!isRsa(key) || !enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 ||
        OSSL_ENCODER_to_bio(enc.get(), bio.get()) != 1) {
        // Otherwise an empty text would pass for a written key.
        ERR_clear_error();
        logConsolePrintf("%s: public key export failed\n", __func__);
        return -1;
    }
    long n = BIO_pending(bio.get());
    if (text == nullptr || n < 0 || n >= static_cast<long>(size) - 1) {
        logConsolePrintf("%s: buffer too small\n", __func__);
        return -2;
    }
    if (BIO_read(bio.get(), text, static_cast<int>(n)) != n) {
        logConsolePrintf("%s: short read\n", __func__);
        return -3;
    }
    text[n] = '\0';
    return static_cast<int>(n);
}

RsaKey *rsaFromPublicKey(const char *pem, int32_t length) {
    if (pem == nullptr || length < 0) {
        logConsolePrintf("%s: public key import failed\n", __func__);
        return nullptr;
    }
    BioPtr bio(memoryOver(pem, length));
    if (!bio) {
        logConsolePrintf("%s: could not allocate memory\n", __func__);
        return nullptr;
    }
    EVP_PKEY *key = nullptr;
    DecoderCtxPtr dec(OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA",
                                                    EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!dec || OSSL_DECODER_CTX_set_pem_password_cb(dec.get(), noPassphrase, nullptr) != 1 ||
        OSSL_DECODER_from_bio(dec.get(), bio.get()) != 1 || !isRsa(key)) {
        ERR_clear_error();
        EVP_PKEY_free(key);
        logConsolePrintf("%s: public key import failed\n", __func__);
        return nullptr;
    }
    return key;
}

X509 *x509FromPem(const char *pem, int32_t length, int32_t index) {
    if (pem == nullptr || length < 0 || index < 0) return nullptr;
    BioPtr bio(memoryOver(pem, length));
    if (!bio) {
        logConsolePrintf("%s: could not allocate memory\n", __func__);
        return nullptr;
    }
    for (int32_t i = 0;; i++) {
        X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr);
        if (cert == nullptr) {
            // The end of the text queues "no start line"; it is the normal end of a chain.
            ERR_clear_error();
            return nullptr;
        }
        if (i == index) return cert;
        X509_free(cert);
    }
}

RsaKey *rsaFromX509(X509 *cert) {
    PkeyPtr key(cert == nullptr ? nullptr : X509_get_pubkey(cert));
    if (!isRsa(key.get())) {
        ERR_clear_error();
        logConsolePrintf("%s: could read public key from certificate\n", __func__);
        return nullptr;
    }
    return key.release();
}

RsaKey *rsaFromPrivateKey(const char *pem, int32_t length) {
    if (pem == nullptr || length < 0) {
        logConsolePrintf("%s: public key import failed\n", __func__);
        return nullptr;
    }
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || BIO_write(bio.get(), pem, length) != length) {
        logConsolePrintf("%s: could not allocate memory\n", __func__);
        return nullptr;
    }
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!isRsa(key.get())) {
        ERR_clear_error();
        logConsolePrintf("%s: public key import failed\n", __func__);
        return nullptr;
    }
    return key.release();
}

int rsaEncrypt(RsaKey *key, const uint8_t *plain, int32_t plainLength, uint8_t *out,
               int32_t outCapacity) {
    if (key == nullptr || plain == nullptr || out == nullptr) return -1;
    int modulus = EVP_PKEY_get_size(key);
    if (plainLength < 0 || plainLength > modulus) {
        logConsolePrintf("%s: RSA key can not be used to safely encrypt message of size %d bytes\n",
                __func__, plainLength);
        return -1;
    }
    if (outCapacity < modulus) {
        logConsolePrintf("%s: cipher buffer too small to fit encrypted message\n", __func__);
        return -1;
    }
    ERR_clear_error();
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t outLength = static_cast<size_t>(outCapacity);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get()) ||
        EVP_PKEY_encrypt(ctx.get(), out, &outLength, plain, static_cast<size_t>(plainLength)) <= 0) {
        char err[256];
        logConsolePrintf("%s: error encrypting message with RSA public key: %s\n", __func__,
                oldestError(err, sizeof(err)));
        return -1;
    }
    return static_cast<int>(outLength);
}

int rsaDecrypt(RsaKey *key, const uint8_t *cipher, int32_t cipherLength, uint8_t *out,
               int32_t outCapacity) {
    if (key == nullptr || cipher == nullptr || out == nullptr) return -1;
    int modulus = EVP_PKEY_get_size(key);
    if (cipherLength < 0 || cipherLength > modulus) {
        logConsolePrintf("%s: RSA key can not be used to safely decrypt cipher of size %d bytes\n",
                __func__, cipherLength);
        return -1;
    }
    if (outCapacity < cipherLength) {
        logConsolePrintf("%s: msg buffer too small to fit plain text\n", __func__);
        return -1;
    }
    ERR_clear_error();
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t outLength = static_cast<size_t>(outCapacity);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get()) ||
        EVP_PKEY_decrypt(ctx.get(), out, &outLength, cipher, static_cast<size_t>(cipherLength)) <= 0) {
        char err[256];
        logConsolePrintf("%s: error decrypting message with RSA private key: %s\n", __func__,
                oldestError(err, sizeof(err)));
        return -1;
    }
    return static_cast<int>(outLength);
}

int aesRandomKey(uint8_t *buf, int32_t length) {
    if (length < 0 || (buf == nullptr && length > 0)) return -1;
    ERR_clear_error();
    if (RAND_bytes(buf, length) != 1) {
        printWithQueue("RAND_Bytes failed with ");
        return -1;
    }
    return 0;
}

int aesRandomInt(int32_t n) {
    if (n <= 0) return -1;
    uint8_t b[4];
    if (aesRandomKey(b, sizeof(b)) < 0) return -1;
    b[3] &= 0x7f;
    uint32_t value = b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    return static_cast<int>(value % static_cast<uint32_t>(n));
}

namespace {

// The texts of each step's failure, by direction.
struct AesSteps {
    int encrypt;  // EVP_CipherInit_ex2's enc argument
    const char *init, *update, *final;
};
constexpr AesSteps kEncrypt = {1, "EVP_EncryptInit_ex failed with ", "EVP_EncryptUpdate failed with ",
                               "EVP_EncryptFinal_ex failed with "};
// A failed decryption set-up prints the bare error queue.
constexpr AesSteps kDecrypt = {0, "", "EVP_DecryptUpdate failed with ", "EVP_DecryptFinal_ex failed with "};

int aesCbc(const AesSteps &steps, const uint8_t *in, int32_t length, const uint8_t *key, const uint8_t *iv,
           uint8_t *out) {
    if (length < 0 || (in == nullptr && length > 0) || key == nullptr || iv == nullptr || out == nullptr)
        return -1;
    ERR_clear_error();
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        printWithQueue("EVP_CIPHER_CTX_new failed with ");
        return -1;
    }
    const EVP_CIPHER *aes = aes256Cbc();
    if (aes == nullptr || EVP_CipherInit_ex2(ctx.get(), aes, key, iv, steps.encrypt, nullptr) != 1) {
        printWithQueue(steps.init);
        return -1;
    }
    int updateLength = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &updateLength, in, length) != 1) {
        printWithQueue(steps.update);
        return -1;
    }
    int finalLength = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + updateLength, &finalLength) != 1) {
        printWithQueue(steps.final);
        return -1;
    }
    return updateLength + finalLength;
}

}  // namespace

int aesEncrypt(const uint8_t *plain, int32_t length, const uint8_t *key, const uint8_t *iv, uint8_t *out) {
    return aesCbc(kEncrypt, plain, length, key, iv, out);
}

int aesDecrypt(const uint8_t *cipher, int32_t length, const uint8_t *key, const uint8_t *iv, uint8_t *out) {
    return aesCbc(kDecrypt, cipher, length, key, iv, out);
}

}  // namespace tarvik
