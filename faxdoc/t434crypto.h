#pragma once
// Security of a binary file transfer: every document signed (RSA, SHA-256, PKCS #1 v1.5) and
// encrypted (AES-CTR under a random key wrapped with the receiver's RSA key, OAEP), and an
// "info.json" entry with the wrapped key, the signatures, the IVs and both certificates. The
// peer's certificate is checked against a chain of CA certificates and its "tel:" URIs against
// the remote party's number; the security mode decides which failures stop a transfer.
//
// Runs on the worker job's pool thread; texts of the crypto settings are only read. Nothing
// here logs a key or a decrypted document.

#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

#include "faxdoc/t434.h"
#include "runtime/crypto.h"
#include "runtime/list.h"

namespace tarvik {

// One "tel:" URI of a certificate's subjectAltName.
struct TelUriEntry {
    ListElement links;
    char uri[128];
};

// 0 when the number matches the pattern ("?" any character, "*" after the first position the
// whole rest), 1 otherwise.
[[nodiscard]] int cmpNumbers(const char *pattern, const char *number);
// Appends one entry per subjectAltName URI that begins with "tel:" (any case) and is longer
// than 4 characters; 0, or -1 when there is none.
[[nodiscard]] int getTelUriSanFieldFromCert(X509 *certificate, ListHead *list, T434LogBuffer *logBuffer);
void freeTelUriList(ListHead *list);

// Key bits of a cipher name ("AES-128-CTR", "AES-256-CTR"), or -1.
[[nodiscard]] int getKeyLenFromCipherType(const char *cipherName);
// Encrypts in place with a fresh random IV, written as 32 lower-case hex digits. The length,
// or a negative value.
[[nodiscard]] int64_t cipherEnc(const char *cipherName, uint8_t *data, size_t length, const uint8_t *key,
                                size_t keyLength, char *ivHexOut, size_t ivHexOutSize);
// Decrypts in place; the IV must be exactly 32 hex digits. The length, or a negative value.
[[nodiscard]] int64_t cipherDec(const char *cipherName, uint8_t *data, size_t length, const uint8_t *key,
                                size_t keyLength, const char *ivHex);
// The same from in into data (in == data, or places that do not overlap).
[[nodiscard]] int64_t cipherDecFrom(const char *cipherName, const uint8_t *in, uint8_t *data, size_t length,
                                    const uint8_t *key, size_t keyLength, const char *ivHex);

// Signs data with the named algorithm ("SHA-256/PKCS1/RSA", "SHA-384/...", "SHA-512/...") as
// lower-case hex. 0 or -1.
[[nodiscard]] int sign(const char *algorithmName, RsaKey *rsaKey, const uint8_t *data, size_t length,
                       char *hexOut, size_t hexOutSize);
// 0 when the hex signature (exactly twice the modulus size in digits) is valid, -1 otherwise.
// An unknown algorithm name verifies with SHA-256.
[[nodiscard]] int verifySignature(const char *algorithmName, RsaKey *rsaKey, const uint8_t *data, size_t length,
                                  const char *hexSignature);

// The "hashvalue" and "iv" texts of the entry of "files" whose "filename" begins with the
// document's name (they point into info). 0 or -1.
[[nodiscard]] int findDocCryptInfo(const struct cJSON *info, const char *member, const char *documentName,
                                   const char **hashOut, const char **ivOut);

// 0 trusted, 1 accepted but not authenticated, negative not trusted.
[[nodiscard]] int doWeTrustThisCertificate(X509 *certificate, const T434CryptoParams *crypto,
                                           T434LogBuffer *logBuffer);

}  // namespace tarvik
