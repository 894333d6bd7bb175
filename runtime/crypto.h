#pragma once
// Plain functions over libcrypto: library start and stop, random keys, RSA keys and X.509
// certificates from PEM text, RSA-OAEP wrapping of short secrets, AES-256-CBC.
//
// Every function may run on any thread (the fax document workers call them from libuv's pool);
// none keeps state between calls apart from the start flag of sslInit. Diagnostics go to
// standard error, one line per failure, and never hold key bytes. Nothing ever asks for a
// pass phrase: an encrypted private key simply fails to load.

#include <openssl/types.h>

#include <cstdint>

namespace tarvik {

// An RSA key, public or private. The caller owns what a function below hands out and
// releases it with rsaFreeKeys.
using RsaKey = EVP_PKEY;

// Size of the AES-256 key and of the CBC initialisation vector, in bytes.
constexpr int32_t AES_KEY_SIZE = 32;
constexpr int32_t AES_IV_SIZE = 16;

// --- library start and stop (main thread only) ---

// sslInit initialises the library with its default settings once; later calls do nothing
// until sslDeinit has run.
void sslInit();
// sslDeinit leaves the validated-module mode, unloads the configuration modules, drops the
// calling thread's error state and lets the next sslInit initialise again. The library stays
// usable afterwards.
void sslDeinit();

// --- keys and certificates ---

// rsaGenKeys makes a new key pair of `bits` modulus bits with public exponent 65537, or
// returns NULL.
[[nodiscard]] RsaKey *rsaGenKeys(int32_t bits);
// rsaFreeKeys releases a key; NULL is ignored.
void rsaFreeKeys(RsaKey *key);
// x509FreeCert releases a certificate; NULL is ignored. Usable as the element release
// routine of a certificate stack (sk_X509_pop_free).
void x509FreeCert(X509 *cert);

// rsaGetPublicKey writes the public half of `key` as "RSA PUBLIC KEY" PEM text (PKCS #1) into
// `text` and terminates it. The buffer must be at least two bytes longer than the text.
// Returns the text length, -1 (no memory object, or the key cannot be written), -2 (buffer too
// small) or -3 (short read).
[[nodiscard]] int rsaGetPublicKey(const RsaKey *key, char *text, int32_t size);
// rsaFromPublicKey reads an "RSA PUBLIC KEY" PEM text of `length` bytes (no NUL needed).
// Returns a new key, or NULL.
[[nodiscard]] RsaKey *rsaFromPublicKey(const char *pem, int32_t length);
// x509FromPem returns a new copy of certificate number `index` (from 0) of the PEM text, or
// NULL when the text holds fewer. A chain is walked with index 0, 1, 2 ... until NULL.
X509 *x509FromPem(const char *pem, int32_t length, int32_t index);
// rsaFromX509 returns a new reference to the certificate's RSA public key, or NULL (also for
// a NULL certificate or a key of another type). The certificate stays the caller's.
[[nodiscard]] RsaKey *rsaFromX509(X509 *cert);
// rsaFromPrivateKey reads an unencrypted RSA private key (traditional or PKCS #8 PEM) of
// `length` bytes. Returns a new key, or NULL.
[[nodiscard]] RsaKey *rsaFromPrivateKey(const char *pem, int32_t length);

// --- RSA-OAEP (SHA-1, MGF1 over SHA-1, empty label) ---

// rsaEncrypt wraps `plainLength` bytes for the holder of the private half. `out` must hold
// the modulus size. Returns the cipher length (always the modulus size), or -1. Plain texts
// longer than the modulus size minus 42 bytes are refused.
[[nodiscard]] int rsaEncrypt(RsaKey *key, const uint8_t *plain, int32_t plainLength, uint8_t *out, int32_t outCapacity);
// rsaDecrypt unwraps a cipher with the private key; `out` must hold at least `cipherLength`
// bytes. Returns the plain length, or -1 (wrong key, damaged cipher).
[[nodiscard]] int rsaDecrypt(RsaKey *key, const uint8_t *cipher, int32_t cipherLength, uint8_t *out,
                             int32_t outCapacity);

// --- random numbers ---

// aesRandomKey fills `length` bytes from the cryptographically secure generator. Returns 0,
// or -1 when the generator failed: the buffer then holds no key and must not be used.
[[nodiscard]] int aesRandomKey(uint8_t *buf, int32_t length);
// aesRandomInt returns a random value in 0 .. n-1 (n > 0; a 31-bit draw reduced modulo n),
// or -1 when the generator failed or n is not positive.
[[nodiscard]] int aesRandomInt(int32_t n);

// --- AES-256-CBC with PKCS #7 padding ---

// aesEncrypt encrypts `length` bytes under a 32-byte key and 16-byte vector. `out` must hold
// `length` rounded up to the next multiple of 16 (a whole block more for a multiple of 16).
// Returns the cipher length, or -1.
[[nodiscard]] int aesEncrypt(const uint8_t *plain, int32_t length, const uint8_t *key, const uint8_t *iv, uint8_t *out);
// aesDecrypt decrypts and checks the padding. `out` must hold `length` bytes. Returns the
// plain length, or -1 (length not a whole number of blocks, wrong key, bad padding).
[[nodiscard]] int aesDecrypt(const uint8_t *cipher, int32_t length, const uint8_t *key, const uint8_t *iv,
                             uint8_t *out);

}  // namespace tarvik
