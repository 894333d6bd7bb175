// Security of a binary file transfer: signing and encrypting documents for sending, decrypting
// and verifying received ones, and the trust decision on the peer's certificate.
#include "faxdoc/t434crypto.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "faxdoc/t434_int.h"
#include "runtime/c_handle.h"
#include "runtime/json.h"
#include "runtime/my_malloc.h"
#include "runtime/strings.h"

namespace tarvik {

namespace {

// What this system sends.
const char *const ciphertype = "AES-128-CTR";
const char *const aciphertype = "PKCS1/RSA";
const char *const hashtype = "SHA-256/PKCS1/RSA";

constexpr size_t kIvBytes = 16;
// Longest rsaOfSymmetricKey accepted, in bytes (a 4096-bit modulus).
constexpr size_t kMaxWrappedKey = 512;

// Ciphers and digests are fetched once for the process and never freed: a fetch per document
// costs more than the work on a small one.
struct Algorithms {
    std::once_flag once;
    EVP_CIPHER *aes128ctr = nullptr;
    EVP_CIPHER *aes256ctr = nullptr;
    EVP_MD *sha256 = nullptr;
    EVP_MD *sha384 = nullptr;
    EVP_MD *sha512 = nullptr;
};
Algorithms algorithms;

Algorithms &fetched() {
    std::call_once(algorithms.once, [] {
        algorithms.aes128ctr = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
        algorithms.aes256ctr = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
        algorithms.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        algorithms.sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
        algorithms.sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    });
    return algorithms;
}

struct CipherEntry {
    const char *name;
    int keyBits;
    EVP_CIPHER *Algorithms::*cipher;
};
const CipherEntry ciphers[] = {
    {"AES-128-CTR", 128, &Algorithms::aes128ctr},
    {"AES-256-CTR", 256, &Algorithms::aes256ctr},
};

struct HashEntry {
    const char *name;
    EVP_MD *Algorithms::*md;
};
const HashEntry hashFunctions[] = {
    {"SHA-256/PKCS1/RSA", &Algorithms::sha256},
    {"SHA-384/PKCS1/RSA", &Algorithms::sha384},
    {"SHA-512/PKCS1/RSA", &Algorithms::sha512},
};

const CipherEntry *findCipher(const char *name) {
    if (!name) return nullptr;
    for (const CipherEntry &c : ciphers)
        if (strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

const EVP_MD *findHash(const char *name) {
    if (!name) return nullptr;
    for (const HashEntry &h : hashFunctions)
        if (strcmp(h.name, name) == 0) return fetched().*h.md;
    return nullptr;
}

using CipherCtx = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = CHandle<X509, X509_free>;
using KeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using StorePtr = CHandle<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = CHandle<X509_STORE_CTX, X509_STORE_CTX_free>;
using JsonPtr = CHandle<cJSON, cJSON_Delete>;

void freeX509Stack(STACK_OF(X509) *stack) { sk_X509_pop_free(stack, X509_free); }
using X509StackPtr = CHandle<STACK_OF(X509), freeX509Stack>;

void freeGeneralNames(GENERAL_NAMES *names) { GENERAL_NAMES_free(names); }

}  // namespace

// One hex digit's value, or -1000.
int hval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1000;
}

namespace {

// Decodes exactly `bytes` bytes from a text of exactly 2 x bytes hex digits; false otherwise.
bool hexExact(const char *hex, uint8_t *out, size_t bytes) {
    if (!hex || strlen(hex) != 2 * bytes) return false;
    for (size_t i = 0; i < bytes; i++) {
        int hi = hval(hex[2 * i]), lo = hval(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = (uint8_t)(16 * hi + lo);
    }
    return true;
}

// A text of hex digits of even length and at most `capacity` bytes; the byte count or -1.
int64_t hexBounded(const char *hex, uint8_t *out, size_t capacity) {
    size_t n = strlen(hex);
    if (n % 2 != 0 || n / 2 > capacity) return -1;
    return hexExact(hex, out, n / 2) ? (int64_t)(n / 2) : -1;
}

void toHex(const uint8_t *bytes, size_t n, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

// Runs the cipher from in to out (the same place, or places that do not overlap), in pieces
// the int-sized interface can take.
int64_t aesCtrRun(const EVP_CIPHER *cipher, bool encrypt, const uint8_t *in, uint8_t *data, size_t length,
                  const uint8_t *key, const uint8_t *iv) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return -2;
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1) return -3;
    size_t done = 0;
    while (done < length) {
        int piece = (int)std::min(length - done, (size_t)1 << 30);
        int out = 0;
        if (EVP_CipherUpdate(ctx.get(), data + done, &out, in + done, piece) != 1) return -4;
        if (out != piece) return -6;
        done += (size_t)piece;
    }
    uint8_t tail[32];
    int out = 0;
    if (EVP_CipherFinal_ex(ctx.get(), tail, &out) != 1) return -5;
    if (out != 0) return -6;
    return (int64_t)length;
}

// Below this the cipher runs on the calling thread alone.
constexpr size_t kSplitCipherBytes = 2u << 20;

// The counter block of the AES block `blocks` further on: the whole 16 bytes count as one
// big-endian number, as in the cipher itself.
void advanceCounter(uint8_t counter[16], uint64_t blocks) {
    for (int i = 15; i >= 0 && blocks != 0; i--) {
        uint64_t sum = counter[i] + (blocks & 0xFF);
        counter[i] = (uint8_t)sum;
        blocks = (blocks >> 8) + (sum >> 8);
    }
}

// AES-CTR from in to data (in == data: in place); a large document in two halves at once, the
// second from its own counter block (CTR blocks are independent of each other).
int64_t aesCtr(const EVP_CIPHER *cipher, bool encrypt, const uint8_t *in, uint8_t *data, size_t length,
               const uint8_t *key, const uint8_t *iv) {
    if (length < kSplitCipherBytes) return aesCtrRun(cipher, encrypt, in, data, length, key, iv);
    size_t half = (length / 2) & ~(size_t)15;
    uint8_t secondIv[kIvBytes];
    memcpy(secondIv, iv, kIvBytes);
    advanceCounter(secondIv, half / 16);
    int64_t second = -2;
    std::thread other;
    try {
        other = std::thread(
            [&] { second = aesCtrRun(cipher, encrypt, in + half, data + half, length - half, key, secondIv); });
    } catch (...) {
        return aesCtrRun(cipher, encrypt, in, data, length, key, iv);
    }
    int64_t first = aesCtrRun(cipher, encrypt, in, data, half, key, iv);
    other.join();
    if (first < 0) return first;
    if (second < 0) return second;
    return (int64_t)length;
}

}  // namespace

int cmpNumbers(const char *pattern, const char *number) {
    if (!pattern || !number) return 1;
    size_t lp = strlen(pattern), ln = strlen(number);
    size_t i = 0;
    for (; i < lp && i < ln; i++) {
        if (pattern[i] == '?') continue;
        if (pattern[i] == '*' && i > 0) return 0;
        if (pattern[i] != number[i]) return 1;
    }
    if (i < lp && pattern[i] == '*') return 0;
    return lp == i && ln == i ? 0 : 1;
}

int getTelUriSanFieldFromCert(X509 *certificate, ListHead *list, T434LogBuffer *logBuffer) {
    if (!certificate || !list) return -1;
    CHandle<GENERAL_NAMES, freeGeneralNames> names(
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    int found = 0;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); i++) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type != GEN_URI) {
            printLogBuf(logBuffer, "Unknown GENERAL_NAME type: %d", name->type);
            continue;
        }
        unsigned char *utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, name->d.uniformResourceIdentifier);
        if (n < 0) continue;
        std::string uri(reinterpret_cast<char *>(utf8), (size_t)n);
        OPENSSL_free(utf8);
        if (strlen(uri.c_str()) != (size_t)n) {
            printLogBuf(logBuffer, "strlen and ASN1_STRING size do not match (embedded null?): %d vs %d",
                        (int)strlen(uri.c_str()), n);
            continue;
        }
        // Only a telephone number can be compared with the remote party's number.
        if (uri.size() <= 4 || strncasecmp(uri.c_str(), "tel:", 4) != 0 || uri.size() >= sizeof(TelUriEntry::uri)) {
            printLogBuf(logBuffer, "%s: not a tel URI: %.100s", __func__, uri.c_str());
            continue;
        }
        printLogBuf(logBuffer, "%s: tel URI = %s", __func__, uri.c_str());
        auto *entry = static_cast<TelUriEntry *>(MY_CALLOC(1, sizeof(TelUriEntry)));
        if (!entry) {
            printLogBuf(logBuffer, "MALLOC failed for telURI entry %s", uri.c_str());
            continue;
        }
        snprintf(entry->uri, sizeof entry->uri, "%s", uri.c_str());
        listInsertAtTail(list, entry);
        found++;
    }
    if (found == 0) {
        printLogBuf(logBuffer, "%s: no tel URI in SA", __func__);
        return -1;
    }
    return 0;
}

void freeTelUriList(ListHead *list) {
    while (void *e = listRemoveFirst(list)) MY_FREE(e);
}

int getKeyLenFromCipherType(const char *cipherName) {
    const CipherEntry *c = findCipher(cipherName);
    return c ? c->keyBits : -1;
}

int64_t cipherEnc(const char *cipherName, uint8_t *data, size_t length, const uint8_t *key, size_t keyLength,
                  char *ivHexOut, size_t ivHexOutSize) {
    const CipherEntry *c = findCipher(cipherName);
    if (!c || !data || !key || !ivHexOut) return -1;
    if (ivHexOutSize < 2 * kIvBytes + 1) return -1;
    uint8_t iv[kIvBytes];
    if (aesRandomKey(iv, (int32_t)kIvBytes) != 0) return -1;
    if (keyLength != (size_t)c->keyBits / 8) return -1;
    toHex(iv, kIvBytes, ivHexOut);
    return aesCtr(fetched().*c->cipher, true, data, data, length, key, iv);
}

int64_t cipherDec(const char *cipherName, uint8_t *data, size_t length, const uint8_t *key, size_t keyLength,
                  const char *ivHex) {
    return cipherDecFrom(cipherName, data, data, length, key, keyLength, ivHex);
}

int64_t cipherDecFrom(const char *cipherName, const uint8_t *in, uint8_t *data, size_t length, const uint8_t *key,
                      size_t keyLength, const char *ivHex) {
    const CipherEntry *c = findCipher(cipherName);
    if (!c || !in || !data || !key) return -1;
    uint8_t iv[kIvBytes];
    if (!hexExact(ivHex, iv, kIvBytes)) return -1;
    if (keyLength != (size_t)c->keyBits / 8) return -1;
    return aesCtr(fetched().*c->cipher, false, in, data, length, key, iv);
}

int sign(const char *algorithmName, RsaKey *rsaKey, const uint8_t *data, size_t length, char *hexOut,
         size_t hexOutSize) {
    const EVP_MD *md = findHash(algorithmName);
    if (!md || !rsaKey || !data || !hexOut) return -1;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(md), nullptr, nullptr, rsaKey, nullptr) != 1)
        return -1;
    size_t size = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &size, data, length) != 1) return -1;
    std::string signature(size, '\0');
    auto *bytes = reinterpret_cast<uint8_t *>(signature.data());
    if (EVP_DigestSign(ctx.get(), bytes, &size, data, length) != 1) return -1;
    if (2 * size >= hexOutSize) return -1;
    toHex(bytes, size, hexOut);
    return 0;
}

int verifySignature(const char *algorithmName, RsaKey *rsaKey, const uint8_t *data, size_t length,
                    const char *hexSignature) {
    const EVP_MD *md = findHash(algorithmName);
    if (!md) md = fetched().sha256;
    if (!rsaKey || !data || !hexSignature) return -1;
    int size = EVP_PKEY_get_size(rsaKey);
    if (size <= 0) return -1;
    std::string signature((size_t)size, '\0');
    auto *bytes = reinterpret_cast<uint8_t *>(signature.data());
    if (!hexExact(hexSignature, bytes, (size_t)size)) return -1;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, EVP_MD_get0_name(md), nullptr, nullptr, rsaKey, nullptr) != 1)
        return -1;
    return EVP_DigestVerify(ctx.get(), bytes, (size_t)size, data, length) == 1 ? 0 : -1;
}

int findDocCryptInfo(const cJSON *info, const char *member, const char *documentName, const char **hashOut,
                     const char **ivOut) {
    if (!info || !member || !documentName || !hashOut || !ivOut) return -1;
    const cJSON *files = cJSON_GetObjectItem(info, member);
    if (!files || (files->type & CJSON_KIND_MASK) != CJSON_ARRAY) return -1;
    auto isString = [](const cJSON *item) {
        return item && (item->type & CJSON_KIND_MASK) == CJSON_STRING && item->valuestring;
    };
    size_t n = strlen(documentName);
    for (const cJSON *entry = files->child; entry; entry = entry->next) {
        const cJSON *name = cJSON_GetObjectItem(entry, "filename");
        if (!isString(name)) return -1;
        if (strncmp(name->valuestring, documentName, n) != 0) continue;
        const cJSON *hash = cJSON_GetObjectItem(entry, "hashvalue");
        const cJSON *iv = cJSON_GetObjectItem(entry, "iv");
        if (!isString(hash) || !isString(iv)) return -1;
        *hashOut = hash->valuestring;
        *ivOut = iv->valuestring;
        return 0;
    }
    return -1;
}

namespace {

int verify_callback(int ok, X509_STORE_CTX *) { return ok; }

int normalisedMode(int32_t mode) { return mode >= 0 && mode <= 3 ? mode : 2; }

X509 *firstCertificate(const char *pem) {
    return pem ? x509FromPem(pem, (int32_t)strlen(pem), 0) : nullptr;
}

// The keys, the certificates and the trusted chain of the settings, parsed once: they stay the
// same from one transfer to the next, and OpenSSL 3 sets its decoders up anew for every key or
// certificate it parses (a few hundred microseconds each, a millisecond for a private key). A
// process may send and receive as more than one identity, and sends to the same peers again, so
// the last few keys and certificates are kept by their text; the chain keeps the last text.
// Whoever asks gets a reference of its own.
constexpr size_t kParsedKept = 4;
template <typename T, auto Free>
struct ParsedKind {
    struct Entry {
        std::string pem;
        CHandle<T, Free> parsed;
    };
    Entry entries[kParsedKept];  // the most recently used first
};
struct ParsedSettings {
    std::mutex lock;
    ParsedKind<EVP_PKEY, EVP_PKEY_free> keys;
    ParsedKind<X509, X509_free> certificates;
    std::string chainPem;
    std::vector<X509Ptr> chain;  // the certificates of the text in order, up to one that does not parse
};
ParsedSettings parsedSettings;

// What the text parses to, kept with the kind's recent ones: a reference of the caller's, or
// NULL when it does not parse.
template <typename T, auto Free>
T *parsedSetting(ParsedKind<T, Free> &kind, const char *pem, std::type_identity_t<T *(*)(const char *)> parse,
                 std::type_identity_t<int (*)(T *)> upRef) {
    if (!pem) return nullptr;
    {
        std::lock_guard<std::mutex> guard(parsedSettings.lock);
        for (size_t i = 0; i < kParsedKept; i++) {
            auto &entry = kind.entries[i];
            if (entry.parsed && entry.pem == pem && upRef(entry.parsed.get()) == 1) {
                std::rotate(kind.entries, kind.entries + i, kind.entries + i + 1);
                return kind.entries[0].parsed.get();
            }
        }
    }
    T *parsed = parse(pem);
    if (!parsed) return nullptr;
    std::lock_guard<std::mutex> guard(parsedSettings.lock);
    if (upRef(parsed) != 1) return parsed;
    try {
        std::string text(pem);
        // The least recently used makes room.
        std::rotate(kind.entries, kind.entries + kParsedKept - 1, kind.entries + kParsedKept);
        kind.entries[0].pem = std::move(text);
        kind.entries[0].parsed.reset(parsed);
    } catch (const std::bad_alloc &) {
        Free(parsed);  // not kept: only the caller's reference stays
    }
    return parsed;
}

// The private key of the settings' text, a reference of the caller's; NULL when it does not parse.
EVP_PKEY *settingsKey(const char *pem) {
    return parsedSetting(
        parsedSettings.keys, pem, [](const char *text) { return rsaFromPrivateKey(text, (int32_t)strlen(text)); },
        EVP_PKEY_up_ref);
}

// The first certificate of a text of the settings (the own one or the receiver's), a reference
// of the caller's; NULL when none parses.
X509 *settingsCertificate(const char *pem) {
    return parsedSetting(parsedSettings.certificates, pem, firstCertificate, X509_up_ref);
}

// Every certificate of the settings' chain text in order, up to one that does not parse, as
// references of the caller's; false when memory is short.
bool settingsChain(const char *pem, std::vector<X509Ptr> *chain) {
    chain->clear();
    try {
        std::lock_guard<std::mutex> guard(parsedSettings.lock);
        if (parsedSettings.chainPem != pem || parsedSettings.chain.empty()) {
            parsedSettings.chainPem.clear();
            parsedSettings.chain.clear();
            const int32_t length = (int32_t)strlen(pem);
            for (int32_t i = 0;; i++) {
                X509Ptr certificate(x509FromPem(pem, length, i));
                if (!certificate) break;
                parsedSettings.chain.push_back(std::move(certificate));
            }
            parsedSettings.chainPem = pem;
        }
        for (const X509Ptr &certificate : parsedSettings.chain) {
            if (X509_up_ref(certificate.get()) != 1) return false;
            chain->emplace_back(certificate.get());
        }
        return true;
    } catch (const std::bad_alloc &) {
        chain->clear();
        return false;
    }
}

}  // namespace

int doWeTrustThisCertificate(X509 *certificate, const T434CryptoParams *crypto, T434LogBuffer *logBuffer) {
    if (!certificate) {
        printLogBuf(logBuffer, "Certificate Check failed: no certificate");
        return -1;
    }
    if (!crypto || !crypto->rootCaChain || !crypto->remotePartyNumber) {
        printLogBuf(logBuffer, "Certificate Check failed: no root CA or no remote ID");
        return -1;
    }
    int mode = normalisedMode(crypto->securityMode);
    X509StackPtr trusted(sk_X509_new_null());
    if (!trusted) return -1;
    std::vector<X509Ptr> chain;
    if (!settingsChain(crypto->rootCaChain, &chain)) return -1;
    for (X509Ptr &ca : chain) {
        if (X509_check_ca(ca.get()) < 1) {
            printLogBuf(logBuffer, "Certificate Check failed: check of root CA failed");
            return -1;
        }
        char subject[256];
        X509_NAME_oneline(X509_get_subject_name(ca.get()), subject, sizeof subject);
        printLogBuf(logBuffer, "%s", subject);
        if (!sk_X509_push(trusted.get(), ca.get())) return -1;
        ca.release();
    }
    StorePtr store(X509_STORE_new());
    if (!store) return -1;
    X509_STORE_set_verify_cb(store.get(), verify_callback);
    for (int i = 0; i < sk_X509_num(trusted.get()); i++) {
        if (X509_STORE_add_cert(store.get(), sk_X509_value(trusted.get(), i)) != 1) {
            printLogBuf(logBuffer, "Certificate Check failed: could not add certificate to certificate store");
            return -1;
        }
    }
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    int verified = 0;
    if (ctx && X509_STORE_CTX_init(ctx.get(), store.get(), certificate, nullptr) == 1) {
        X509_STORE_CTX_set0_trusted_stack(ctx.get(), trusted.get());
        verified = X509_verify_cert(ctx.get());
    }
    if (verified != 1) {
        int err = ctx ? X509_STORE_CTX_get_error(ctx.get()) : X509_V_ERR_OUT_OF_MEM;
        printLogBuf(logBuffer, "Certificate Check failed: %s (%d)", X509_verify_cert_error_string(err), err);
        return mode > 1 ? -1 : 1;
    }

    ListHead uris;
    listInitHead(&uris, nullptr, nullptr, nullptr);
    if (getTelUriSanFieldFromCert(certificate, &uris, logBuffer) != 0) {
        printLogBuf(logBuffer, "Certificate Check failed: no telURI SAN field in certificate");
        return -1;
    }
    std::string compared;
    for (auto *e = static_cast<TelUriEntry *>(listGetFirst(&uris)); e; e = static_cast<TelUriEntry *>(listGetNext(e))) {
        const char *number = e->uri + 4;
        if (cmpNumbers(number, crypto->remotePartyNumber) == 0) {
            printLogBuf(logBuffer, "Certificate Check successful: telURI SAN field matches remote ID (%s)", number);
            freeTelUriList(&uris);
            return 0;
        }
        if (!compared.empty()) compared += ", ";
        compared += number;
    }
    freeTelUriList(&uris);
    if (compared.size() > 127) compared.resize(127);
    printLogBuf(logBuffer, "Certificate Check failed: telURI SAN field did not match remote ID ([%s] != %s)",
                compared.c_str(), crypto->remotePartyNumber);
    return mode == 3 ? -1 : 1;
}

// ---- sealing ----

// One document being sealed: each piece of its plain bytes is hashed and encrypted in order,
// the two passes one after the other while the piece is in the cache, into wherever the caller
// wants it (the coded message's blocks, or the content itself); the digest is signed once the
// transfer is finished.
struct T434SealDoc {
    T434DocDetails *doc = nullptr;
    const uint8_t *plain = nullptr;  // the content when sealing was prepared (the message owns it later)
    size_t length = 0;
    CipherCtx cipher;      // keyed with the transfer's key and this document's IV
    MdCtx hash;            // of the plain bytes encrypted so far
    size_t encrypted = 0;  // bytes hashed and encrypted so far
    char ivHex[2 * kIvBytes + 1] = {};
    std::string signature;  // hex, once signed
};

struct T434Seal {
    int trust = -1;  // of the receiver's certificate: 0 trusted, 1 accepted
    X509Ptr receiver;
    KeyPtr ownKey;
    const T434CryptoParams *crypto = nullptr;
    std::string wrappedHex;
    size_t signatureHexLength = 0;
    std::vector<std::unique_ptr<T434SealDoc>> docs;
};

namespace {

// The piece hashed and then encrypted: small enough that the cipher finds it still in the cache.
constexpr size_t kSealPiece = 64u << 10;

// RSASSA-PKCS1-v1_5 over the document's digest: the same signature as a one-shot sign of its
// bytes. 0, or -1.
int signDigest(T434Seal *seal, T434SealDoc *d) {
    const EVP_MD *md = findHash(hashtype);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digestLength = 0;
    CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(seal->ownKey.get(), nullptr));
    size_t size = 0;
    if (!md || EVP_DigestFinal_ex(d->hash.get(), digest, &digestLength) != 1 || !ctx ||
        EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &size, digest, digestLength) != 1 || 2 * size != seal->signatureHexLength)
        return -1;
    std::string bytes(size, '\0');
    auto *raw = reinterpret_cast<uint8_t *>(bytes.data());
    if (EVP_PKEY_sign(ctx.get(), raw, &size, digest, digestLength) != 1 || 2 * size != seal->signatureHexLength)
        return -1;
    d->signature.assign(2 * size + 1, '\0');
    toHex(raw, size, d->signature.data());
    d->signature.resize(2 * size);
    return 0;
}

// The info text; with draft set, every signature is as many zeros as it will have digits, so
// that the text is as long as the final one.
char *printInfo(const T434Seal *seal, bool draft) {
    JsonPtr info(cJSON_CreateObject());
    if (!info) return nullptr;
    bool ok = true;
    auto addString = [&](cJSON *object, const char *name, const char *text) {
        cJSON *item = cJSON_CreateString(text);
        if (!item) ok = false;
        cJSON_AddItemToObject(object, name, item);
    };
    addString(info.get(), "publicKeyCertificate", seal->crypto->ownCertificate);
    addString(info.get(), "asymmetricCipher", aciphertype);
    addString(info.get(), "symmetricCipher", ciphertype);
    addString(info.get(), "signatureAlgorithm", hashtype);
    addString(info.get(), "rsaOfSymmetricKey", seal->wrappedHex.c_str());
    addString(info.get(), "receiverCert", seal->crypto->remoteCertificate);
    cJSON *files = cJSON_CreateArray();
    if (!files) return nullptr;
    cJSON_AddItemToObject(info.get(), "files", files);
    std::string zeros(seal->signatureHexLength, '0');
    for (const auto &d : seal->docs) {
        cJSON *entry = cJSON_CreateObject();
        if (!entry) return nullptr;
        cJSON_AddItemToArray(files, entry);
        addString(entry, "hashvalue", draft ? zeros.c_str() : d->signature.c_str());
        addString(entry, "iv", d->ivHex);
        addString(entry, "filename", d->doc->presentedFilename ? d->doc->presentedFilename : "");
    }
    return ok ? cJSON_PrintUnformatted(info.get()) : nullptr;
}

}  // namespace

int t434SealBegin(ListHead *documents, const T434CryptoParams *crypto, T434Seal **sealOut) {
    if (!documents || !crypto || !sealOut) return -1048;
    *sealOut = nullptr;
    if (!crypto->remoteCertificate || !crypto->ownCertificate || !crypto->privateKey) return 1;
    std::unique_ptr<T434Seal> seal(new (std::nothrow) T434Seal);
    if (!seal) return -1083;
    seal->crypto = crypto;
    seal->receiver.reset(settingsCertificate(crypto->remoteCertificate));
    if (!seal->receiver) return -1058;
    for (auto *doc = static_cast<T434DocDetails *>(listGetFirst(documents)); doc;
         doc = static_cast<T434DocDetails *>(listGetNext(doc))) {
        auto d = std::unique_ptr<T434SealDoc>(new (std::nothrow) T434SealDoc);
        if (!d) return -1083;
        d->doc = doc;
        seal->docs.push_back(std::move(d));
    }
    *sealOut = seal.release();
    return 0;
}

int t434SealPrepare(T434Seal *seal, T434LogBuffer *logBuffer) {
    for (auto &d : seal->docs) {
        // A document whose file could not be read has no bytes to sign; the encoder refuses it.
        d->plain = d->doc->content;
        d->length = d->doc->content ? (size_t)d->doc->length : 0;
    }
    seal->ownKey.reset(settingsKey(seal->crypto->privateKey));
    int modulus = seal->ownKey ? EVP_PKEY_get_size(seal->ownKey.get()) : 0;
    seal->signatureHexLength = 2 * (size_t)std::max(modulus, 0);
    seal->trust = doWeTrustThisCertificate(seal->receiver.get(), seal->crypto, logBuffer);
    if (seal->trust < 0) return -1064;
    KeyPtr receiverKey(rsaFromX509(seal->receiver.get()));
    if (!receiverKey) return -1073;
    if (modulus <= 0) return -1078;
    int keyBits = getKeyLenFromCipherType(ciphertype);
    size_t keyBytes = (size_t)keyBits / 8;
    if (keyBits < 0 || keyBytes > 32) return -1089;
    uint8_t key[32];
    struct KeyWipe {
        uint8_t *key;
        ~KeyWipe() { OPENSSL_cleanse(key, 32); }
    } wipe{key};
    if (aesRandomKey(key, (int32_t)keyBytes) != 0) return -1089;
    uint8_t wrapped[1024];
    int wrappedLength = rsaEncrypt(receiverKey.get(), key, (int32_t)keyBytes, wrapped, (int32_t)sizeof wrapped);
    if (wrappedLength <= 0) return -1095;  // the receiver's key cannot wrap ours: nothing may go out
    char wrappedHex[2 * sizeof wrapped + 1];
    toHex(wrapped, (size_t)wrappedLength, wrappedHex);
    seal->wrappedHex = wrappedHex;

    const EVP_CIPHER *cipher = fetched().*findCipher(ciphertype)->cipher;
    const EVP_MD *md = findHash(hashtype);
    for (auto &d : seal->docs) {
        d->doc->authenticated = seal->trust == 0 ? 1 : 0;
        uint8_t iv[kIvBytes];
        if (aesRandomKey(iv, (int32_t)kIvBytes) != 0) return -1126;
        toHex(iv, kIvBytes, d->ivHex);
        d->cipher.reset(EVP_CIPHER_CTX_new());
        if (!d->cipher || EVP_CipherInit_ex2(d->cipher.get(), cipher, key, iv, 1, nullptr) != 1) return -1126;
        d->hash.reset(EVP_MD_CTX_new());
        if (!md || !d->hash || EVP_DigestInit_ex(d->hash.get(), md, nullptr) != 1) return -1126;
    }
    return 0;
}

char *t434SealInfoDraft(const T434Seal *seal) { return seal ? printInfo(seal, true) : nullptr; }

T434SealDoc *t434SealFind(T434Seal *seal, const void *bytes, size_t length) {
    if (!seal || !bytes) return nullptr;
    for (auto &d : seal->docs)
        if (d->plain == bytes && d->length == length) return d.get();
    return nullptr;
}

int t434SealEncrypt(T434SealDoc *d, const uint8_t *in, uint8_t *out, size_t n) {
    // CTR is a stream and the digest runs over the bytes in order: the pieces must come in order
    // and add up to the document.
    if (in != d->plain + d->encrypted || n > d->length - d->encrypted) return -1126;
    while (n > 0) {
        // Hashed before it is encrypted: in may be out.
        const size_t piece = std::min(n, kSealPiece);
        int got = 0;
        if (EVP_DigestUpdate(d->hash.get(), in, piece) != 1 ||
            EVP_CipherUpdate(d->cipher.get(), out, &got, in, (int)piece) != 1 || got != (int)piece)
            return -1126;
        in += piece;
        out += piece;
        n -= piece;
        d->encrypted += piece;
    }
    if (d->encrypted == d->length) d->doc->encrypted = 1;
    return 0;
}

int t434SealFinish(T434Seal *seal, char **infoTextOut) {
    *infoTextOut = nullptr;
    for (auto &d : seal->docs) {
        // The digest covers only the bytes encrypted: a document not encrypted whole is not signed.
        if (d->encrypted != d->length) return -1126;
        if (signDigest(seal, d.get()) != 0) return -1;
        d->doc->hashChecked = 1;
        d->doc->encrypted = 1;
    }
    *infoTextOut = printInfo(seal, false);
    return *infoTextOut ? 0 : -1132;
}

void t434SealFree(T434Seal *seal) { delete seal; }

int encryptAndSignDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                       char **infoTextOut) {
    if (!infoTextOut) return -1048;
    *infoTextOut = nullptr;
    T434Seal *raw = nullptr;
    int rc = t434SealBegin(documents, crypto, &raw);
    if (rc != 0) return rc;
    std::unique_ptr<T434Seal> seal(raw);
    if ((rc = t434SealPrepare(seal.get(), logBuffer)) != 0) return rc;
    for (auto &d : seal->docs) {
        if (d->length > 0 && t434SealEncrypt(d.get(), d->plain, const_cast<uint8_t *>(d->plain), d->length) != 0)
            return -1126;
    }
    return t434SealFinish(seal.get(), infoTextOut);
}

struct T434OwnKeys {
    const T434CryptoParams *crypto = nullptr;
    KeyPtr key;
    X509Ptr certificate;
    std::thread reader;
};

T434OwnKeys *t434StartReadingOwnKeys(const T434CryptoParams *crypto) {
    if (!crypto || !crypto->ownCertificate || !crypto->privateKey) return nullptr;
    std::unique_ptr<T434OwnKeys> own(new (std::nothrow) T434OwnKeys);
    if (!own) return nullptr;
    own->crypto = crypto;
    T434OwnKeys *raw = own.get();
    try {
        own->reader = std::thread([raw] {
            raw->key.reset(settingsKey(raw->crypto->privateKey));
            raw->certificate.reset(settingsCertificate(raw->crypto->ownCertificate));
        });
    } catch (...) {
        return nullptr;  // no thread: they are read when they are needed
    }
    return own.release();
}

void t434FreeOwnKeys(T434OwnKeys *own) {
    if (!own) return;
    if (own->reader.joinable()) own->reader.join();
    delete own;
}

int decryptAndVerifyDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                         int32_t *flagOut) {
    return t434DecryptAndVerifyDocs(documents, crypto, logBuffer, flagOut, nullptr, nullptr);
}

int t434DecryptAndVerifyDocs(ListHead *documents, const T434CryptoParams *crypto, T434LogBuffer *logBuffer,
                             int32_t *flagOut, const T434DecryptHooks *hooks, T434OwnKeys *own) {
    if (!documents || !crypto || !flagOut) return -854;
    *flagOut = 0;
    auto fail = [&](int32_t flag, int code) {
        *flagOut = flag;
        return code;
    };
    if (!crypto->ownCertificate || !crypto->privateKey) return 1;
    int mode = normalisedMode(crypto->securityMode);
    if (mode == 3 && !crypto->remotePartyNumber) return fail(T434_ERR_UNTRUSTED, -865);
    T434DocDetails *infoDoc = removeInfoDoc(documents);
    if (!infoDoc) return mode == 0 ? 1 : fail(T434_ERR_INSECURE, -875);
    std::string infoText;
    if (infoDoc->content) infoText.assign(reinterpret_cast<const char *>(infoDoc->content), (size_t)infoDoc->length);
    freeDocDetails(infoDoc);
    JsonPtr info(cJSON_Parse(infoText.c_str()));
    if (!info || (info->type & CJSON_KIND_MASK) != CJSON_OBJECT) return fail(T434_ERR_NO_CRYPTO_INFO, -894);
    // The own key and certificate, read now unless they were read aside (the same settings).
    if (own && own->reader.joinable()) own->reader.join();
    KeyPtr readKey;
    X509Ptr readCert;
    if (!own || own->crypto != crypto) {
        readKey.reset(settingsKey(crypto->privateKey));
        readCert.reset(settingsCertificate(crypto->ownCertificate));
    }
    EVP_PKEY *ownKey = readKey ? readKey.get() : own && own->crypto == crypto ? own->key.get() : nullptr;
    X509 *ownCert = readCert ? readCert.get() : own && own->crypto == crypto ? own->certificate.get() : nullptr;
    if (!ownKey) return fail(T434_ERR_ILLEGAL_ARGUMENTS, -900);

    auto text = [&](const char *name) -> const char * {
        const cJSON *item = cJSON_GetObjectItem(info.get(), name);
        return item && (item->type & CJSON_KIND_MASK) == CJSON_STRING ? item->valuestring : nullptr;
    };
    const char *symmetric = text("symmetricCipher");
    if (!symmetric) return fail(T434_ERR_MISSING_CRYPTO_DATA, -907);
    const char *asymmetric = text("asymmetricCipher");
    if (!asymmetric || strcmp(asymmetric, aciphertype) != 0) return fail(T434_ERR_MISSING_CRYPTO_DATA, -915);
    const char *wrappedHex = text("rsaOfSymmetricKey");
    if (!wrappedHex) return fail(T434_ERR_MISSING_CRYPTO_DATA, -921);
    uint8_t wrapped[kMaxWrappedKey];
    int64_t wrappedLength = hexBounded(wrappedHex, wrapped, sizeof wrapped);
    uint8_t key[4096];
    int keyLength = wrappedLength > 0 ? rsaDecrypt(ownKey, wrapped, (int32_t)wrappedLength, key, (int32_t)sizeof key)
                                      : -1;
    if (keyLength <= 0) return fail(T434_ERR_ILLEGAL_AES_KEY, -928);
    struct KeyWipe {
        uint8_t *key;
        ~KeyWipe() { OPENSSL_cleanse(key, 4096); }
    } wipe{key};

    // A sender names the receiver's certificate as it got it, most often the very text of the
    // settings: that one is the own certificate without parsing it again.
    const char *receiverPem = text("receiverCert");
    const bool ownText = receiverPem && ownCert && strcmp(receiverPem, crypto->ownCertificate) == 0;
    X509Ptr receiverCert(ownText ? nullptr : firstCertificate(receiverPem));
    if (!ownText && (!receiverCert || !ownCert || X509_cmp(receiverCert.get(), ownCert) != 0))
        return fail(T434_ERR_NOT_OWN_CERT, -946);
    const char *senderPem = text("publicKeyCertificate");
    if (!senderPem) return fail(T434_ERR_REMOTE_CERT_VERIFY, -954);
    X509Ptr sender(firstCertificate(senderPem));
    if (!sender) return fail(T434_ERR_REMOTE_CERT_VERIFY, -961);
    KeyPtr senderKey(rsaFromX509(sender.get()));
    if (!senderKey) return fail(T434_ERR_REMOTE_CERT_VERIFY, -967);
    int trust = doWeTrustThisCertificate(sender.get(), crypto, logBuffer);
    if (trust < 0) return fail(T434_ERR_UNTRUSTED, -974);

    for (auto *doc = static_cast<T434DocDetails *>(listGetFirst(documents)); doc;
         doc = static_cast<T434DocDetails *>(listGetNext(doc))) {
        const char *hash = nullptr, *iv = nullptr;
        if (!doc->presentedFilename ||
            findDocCryptInfo(info.get(), "files", doc->presentedFilename, &hash, &iv) != 0)
            return fail(T434_ERR_MISSING_CRYPTO_DATA, -986);
        doc->authenticated = trust == 0 ? 1 : 0;
        uint8_t empty = 0;
        uint8_t *content = doc->content ? doc->content : &empty;
        size_t length = doc->content ? (size_t)doc->length : 0;
        const uint8_t *received = hooks && hooks->received ? hooks->received(doc, hooks->user) : nullptr;
        if (cipherDecFrom(symmetric, received ? received : content, content, length, key, (size_t)keyLength, iv) !=
            (int64_t)length)
            return fail(T434_ERR_DECRYPT, -994);
        doc->encrypted = 1;
        if (hooks && hooks->decrypted) hooks->decrypted(doc, hooks->user);
        if (verifySignature(hashtype, senderKey.get(), content, length, hash) != 0)
            return fail(T434_ERR_INVALID_SIGNATURE, -1002);
        doc->hashChecked = 1;
    }
    return 0;
}

}  // namespace tarvik
