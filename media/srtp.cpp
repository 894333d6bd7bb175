#include "media/srtp.h"

#include "media/srtp_int.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/modes.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

extern "C" {
#include <re_types.h>
#include <re_mbuf.h>
#include <re_list.h>
#include <re_mem.h>
}

namespace tarvik {
namespace {

enum class CipherMode { Ctr, Gcm };

struct SuiteInfo {
    size_t keyLen;   // master and session encryption key, octets
    size_t saltLen;  // master salt, octets
    size_t tagLen;   // SRTP's HMAC tag octets; 0 for GCM, whose tag is part of the AEAD output
    // SRTCP's: 80 bits also for the 32-bit suites, as RFC 4568 and RFC 3711 ask and libsrtp
    // does, so RTCP goes through to every such peer.
    size_t rtcpTagLen;
    CipherMode mode;
    const char *name;
};

const SuiteInfo kSuites[] = {
    {16, 14, 4, 10, CipherMode::Ctr, "AES_CM_128_HMAC_SHA1_32"},
    {16, 14, 10, 10, CipherMode::Ctr, "AES_CM_128_HMAC_SHA1_80"},
    {32, 14, 4, 10, CipherMode::Ctr, "AES_256_CM_HMAC_SHA1_32"},
    {32, 14, 10, 10, CipherMode::Ctr, "AES_256_CM_HMAC_SHA1_80"},
    {16, 12, 0, 0, CipherMode::Gcm, "AEAD_AES_128_GCM"},
    {32, 12, 0, 0, CipherMode::Gcm, "AEAD_AES_256_GCM"},
};
constexpr int kSuiteCount = sizeof(kSuites) / sizeof(kSuites[0]);

constexpr size_t kAuthKeyLen = 20;  // HMAC-SHA1 session authentication key
constexpr size_t kSha1Block = 64;
constexpr size_t kSessionSaltLen = 14;
constexpr size_t kGcmIvLen = 12;
constexpr size_t kRtpFixedHeader = 12;  // up to the SSRC

// Derivation labels (RFC 3711 section 4.3.1).
constexpr uint8_t kLabelRtpEncr = 0, kLabelRtpAuth = 1, kLabelRtpSalt = 2;
constexpr uint8_t kLabelRtcpEncr = 3, kLabelRtcpAuth = 4, kLabelRtcpSalt = 5;

// Algorithms are fetched once per process and never released (OpenSSL is never cleaned up).
struct SrtpAlgorithms {
    EVP_CIPHER *ctr128;  // key derivation
    EVP_CIPHER *ctr256;
    EVP_CIPHER *ecb128;  // per packet, both modes: keystream from counter blocks
    EVP_CIPHER *ecb256;
    bool ok;
};

const SrtpAlgorithms &algorithms() {
    static const SrtpAlgorithms a = [] {
        SrtpAlgorithms r{};
        r.ctr128 = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
        r.ctr256 = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
        r.ecb128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        r.ecb256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
        r.ok = r.ctr128 && r.ctr256 && r.ecb128 && r.ecb256;
        return r;
    }();
    return a;
}

// One replay window: bit n of the bitmap stands for index highest - n.
struct SrtpReplay {
    uint64_t bitmap;
    uint64_t highest;
};

// The keys of one direction.
struct SrtpComp {
    // AES-ECB, keyed once: both modes run it over counter blocks, so no packet re-initialises a
    // cipher. Null for an unencrypted direction of the HMAC suites.
    EVP_CIPHER_CTX *cipher;
    // GCM: OpenSSL's GCM mode over that AES (hash key computed once, per packet an IV, the
    // associated data, the counter blocks and the tag). The EVP GCM cipher would pass the IV
    // and the tag through the provider's parameter lookups on every packet, which cost more
    // than the AES and GHASH themselves on a voice packet. Null for the HMAC suites.
    GCM128_CONTEXT *gcm;
    // Set by the GCM callbacks when the AES failed, which they cannot report themselves.
    mutable bool cipherFailed;
    CipherMode mode;
    // HMAC-SHA1 as SHA-1 states that have taken the key's inner and outer pad; each packet
    // continues copies of them. Unused for GCM.
    SHA_CTX inner;
    SHA_CTX outer;
    uint8_t salt[16];  // 14 derived octets; GCM's IV uses the first 12
    size_t tagLen;     // 0 for GCM
    bool encrypted;    // SRTCP may be authenticated only (E = 0)
};

}  // namespace

struct SrtpStream {
    struct le le;  // in SrtpContext::streams
    SrtpReplay rtpReplay;
    SrtpReplay rtcpReplay;
    uint32_t ssrc;
    uint32_t roc;          // rollover counter
    uint16_t highestSeq;   // s_l
    bool highestSet;       // false until an RTP packet of the stream sets s_l
    uint32_t srtcpIndex;   // of the last SRTCP packet sent
};

struct SrtpContext {
    SrtpComp rtp;
    SrtpComp rtcp;
    struct list streams;  // SrtpStream, at most SRTP_MAX_STREAMS
};

namespace {

uint32_t readBe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void writeBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// SHA-1 through OpenSSL's own block functions on plain states. The EVP digest interface would
// have to duplicate a provider context (an allocation, a wipe and a free) for each of the two
// keyed states a packet's HMAC continues from, which cost more than the SHA-1 of a voice
// packet itself. These functions are deprecated only in favour of that interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void sha1Start(SHA_CTX *state, const uint8_t block[kSha1Block]) {
    SHA1_Init(state);
    SHA1_Update(state, block, kSha1Block);
}

void sha1Finish(SHA_CTX *state, const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen,
                uint8_t out[SHA_DIGEST_LENGTH]) {
    SHA1_Update(state, a, aLen);
    if (bLen > 0) SHA1_Update(state, b, bLen);
    SHA1_Final(out, state);
}
#pragma GCC diagnostic pop

void compFree(SrtpComp &c) {
    CRYPTO_gcm128_release(c.gcm);  // wipes the hash key
    c.gcm = nullptr;
    EVP_CIPHER_CTX_free(c.cipher);
    c.cipher = nullptr;
    OPENSSL_cleanse(&c.inner, sizeof(c.inner));  // each stands in for the authentication key
    OPENSSL_cleanse(&c.outer, sizeof(c.outer));
    OPENSSL_cleanse(c.salt, sizeof(c.salt));
}

void contextDestructor(void *arg) noexcept {
    auto *ctx = static_cast<SrtpContext *>(arg);
    compFree(ctx->rtp);
    compFree(ctx->rtcp);
    list_flush(&ctx->streams);
}

// The AES counter-mode keystream of the master key from x = salt (padded) with the label in
// octet 7: RFC 3711's key derivation with a derivation rate of 0.
int deriveKey(const EVP_CIPHER *ctr, const uint8_t *masterKey, const uint8_t *masterSalt, size_t saltLen,
              uint8_t label, uint8_t *out, size_t outLen) {
    uint8_t x[16] = {};
    memcpy(x, masterSalt, saltLen);
    x[7] ^= label;
    uint8_t zeros[32] = {};
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int outl = 0;
    bool ok = c != nullptr && EVP_EncryptInit_ex(c, ctr, nullptr, masterKey, x) == 1 &&
              EVP_EncryptUpdate(c, out, &outl, zeros, static_cast<int>(outLen)) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok ? 0 : EIO;
}

// XORs the AES keystream of the counter blocks ctr, ctr + 1, ... (the last four octets count,
// big-endian, modulo 2^32) over `length` octets from `in` to `out`, which may be the same
// place; false when the cipher failed. Counter mode's IV leaves its last two octets zero and a
// packet has far fewer than 2^16 blocks, so there the count is the block number in those two.
bool ctrXor(EVP_CIPHER_CTX *ecb, const uint8_t ctr[16], const uint8_t *in, uint8_t *out, size_t length) {
    uint8_t counters[256];
    uint8_t stream[256];
    uint32_t n = readBe32(ctr + 12);
    while (length > 0) {
        size_t chunk = length < sizeof(counters) ? length : sizeof(counters);
        size_t blocks = (chunk + 15) / 16;
        for (size_t b = 0; b < blocks; b++, n++) {
            memcpy(counters + 16 * b, ctr, 12);
            writeBe32(counters + 16 * b + 12, n);
        }
        int outl = 0;
        if (EVP_EncryptUpdate(ecb, stream, &outl, counters, static_cast<int>(16 * blocks)) != 1) return false;
        for (size_t i = 0; i < chunk; i++) out[i] = in[i] ^ stream[i];
        in += chunk;
        out += chunk;
        length -= chunk;
    }
    return true;
}

// The block and counter functions OpenSSL's GCM mode calls with the direction's SrtpComp as
// their key (which therefore never moves: it lives inside its context).
void gcmBlock(const unsigned char in[16], unsigned char out[16], const void *key) {
    const auto *c = static_cast<const SrtpComp *>(key);
    int outl = 0;
    if (EVP_EncryptUpdate(c->cipher, out, &outl, in, 16) != 1) c->cipherFailed = true;
}

void gcmCtr32(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
              const unsigned char ctr[16]) {
    const auto *c = static_cast<const SrtpComp *>(key);
    if (!ctrXor(c->cipher, ctr, in, out, 16 * blocks)) c->cipherFailed = true;
}

// Keys one direction from its session keys: encKey (the suite's key length), authKey (20
// octets, HMAC suites) and salt (14 octets; GCM uses 12).
int compKey(SrtpComp &c, const SuiteInfo &s, const SrtpAlgorithms &alg, const uint8_t *encKey,
            const uint8_t *authKey, const uint8_t *salt, size_t saltLen, size_t tagLen, bool encrypted) {
    memset(c.salt, 0, sizeof(c.salt));
    memcpy(c.salt, salt, saltLen);
    c.mode = s.mode;
    c.tagLen = tagLen;
    c.encrypted = encrypted;
    // GCM authenticates with its cipher, so even an unencrypted SRTCP direction needs it.
    if (encrypted || s.mode == CipherMode::Gcm) {
        c.cipher = EVP_CIPHER_CTX_new();
        if (c.cipher == nullptr) return ENOMEM;
        if (EVP_CipherInit_ex(c.cipher, s.keyLen == 32 ? alg.ecb256 : alg.ecb128, nullptr, encKey, nullptr, 1) != 1)
            return EIO;
        EVP_CIPHER_CTX_set_padding(c.cipher, 0);
    }
    if (s.mode == CipherMode::Gcm) {
        c.cipherFailed = false;
        c.gcm = CRYPTO_gcm128_new(&c, gcmBlock);  // takes the hash key from the AES
        if (c.gcm == nullptr) return ENOMEM;
        if (c.cipherFailed) return EIO;
    }
    if (s.mode == CipherMode::Ctr) {
        uint8_t pad[kSha1Block];
        for (SHA_CTX *state : {&c.inner, &c.outer}) {
            uint8_t x = state == &c.inner ? 0x36 : 0x5c;
            for (size_t i = 0; i < kSha1Block; i++) pad[i] = (i < kAuthKeyLen ? authKey[i] : 0) ^ x;
            sha1Start(state, pad);
        }
        OPENSSL_cleanse(pad, sizeof(pad));
    }
    return 0;
}

// Derives the session keys of one direction (labels base, base + 1, base + 2) and keys it.
int compInit(SrtpComp &c, const SuiteInfo &s, const SrtpAlgorithms &alg, const uint8_t *masterKey,
             const uint8_t *masterSalt, uint8_t base, bool encrypted) {
    const EVP_CIPHER *ctr = s.keyLen == 32 ? alg.ctr256 : alg.ctr128;
    uint8_t encKey[32];
    uint8_t authKey[kAuthKeyLen];
    uint8_t salt[kSessionSaltLen];
    int err = deriveKey(ctr, masterKey, masterSalt, s.saltLen, base, encKey, s.keyLen);
    if (err == 0) err = deriveKey(ctr, masterKey, masterSalt, s.saltLen, base + 1, authKey, sizeof(authKey));
    if (err == 0) err = deriveKey(ctr, masterKey, masterSalt, s.saltLen, base + 2, salt, sizeof(salt));
    if (err == 0)
        err = compKey(c, s, alg, encKey, authKey, salt, sizeof(salt), base == kLabelRtpEncr ? s.tagLen : s.rtcpTagLen,
                      encrypted);
    OPENSSL_cleanse(encKey, sizeof(encKey));
    OPENSSL_cleanse(authKey, sizeof(authKey));
    OPENSSL_cleanse(salt, sizeof(salt));
    return err;
}

SrtpContext *contextAlloc() {
    auto *ctx = static_cast<SrtpContext *>(mem_zalloc(sizeof(SrtpContext), contextDestructor));
    if (ctx != nullptr) list_init(&ctx->streams);
    return ctx;
}

// --- per-packet primitives ---

// Counter-mode IV: the salt with the SSRC in octets 4-7 and the index shifted left by 16 in
// octets 8-13.
void ctrIv(const SrtpComp &c, uint32_t ssrc, uint64_t index, uint8_t iv[16]) {
    memcpy(iv, c.salt, 16);
    iv[14] = iv[15] = 0;
    for (int i = 0; i < 4; i++) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 6; i++) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
}

// GCM IV: two salt octets, then the salt XORed with the SSRC and the 48-bit index.
void gcmIv(const SrtpComp &c, uint32_t ssrc, uint64_t index, uint8_t iv[kGcmIvLen]) {
    memcpy(iv, c.salt, kGcmIvLen);
    for (int i = 0; i < 4; i++) iv[2 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < 6; i++) iv[6 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
}

// Counter mode in place: the keystream of `iv` XORed over the data.
int ctrCrypt(EVP_CIPHER_CTX *ecb, const uint8_t iv[16], uint8_t *data, size_t length) {
    return ctrXor(ecb, iv, data, data, length) ? 0 : EIO;
}

// Seals `data` in place under two pieces of associated data and writes the tag.
int gcmSeal(const SrtpComp &c, const uint8_t iv[kGcmIvLen], const uint8_t *aad1, size_t aad1Len,
            const uint8_t *aad2, size_t aad2Len, uint8_t *data, size_t length, uint8_t *tag) {
    c.cipherFailed = false;
    CRYPTO_gcm128_setiv(c.gcm, iv, kGcmIvLen);
    if (CRYPTO_gcm128_aad(c.gcm, aad1, aad1Len) != 0) return EIO;
    if (aad2Len > 0 && CRYPTO_gcm128_aad(c.gcm, aad2, aad2Len) != 0) return EIO;
    if (length > 0 && CRYPTO_gcm128_encrypt_ctr32(c.gcm, data, data, length, gcmCtr32) != 0) return EIO;
    CRYPTO_gcm128_tag(c.gcm, tag, SRTP_GCM_TAG);
    return c.cipherFailed ? EIO : 0;
}

// Opens `data` in place; SRTP_ERR_AUTH when the tag does not verify (the data is then garbage).
int gcmOpen(const SrtpComp &c, const uint8_t iv[kGcmIvLen], const uint8_t *aad1, size_t aad1Len,
            const uint8_t *aad2, size_t aad2Len, uint8_t *data, size_t length, const uint8_t *tag) {
    c.cipherFailed = false;
    CRYPTO_gcm128_setiv(c.gcm, iv, kGcmIvLen);
    if (CRYPTO_gcm128_aad(c.gcm, aad1, aad1Len) != 0) return EIO;
    if (aad2Len > 0 && CRYPTO_gcm128_aad(c.gcm, aad2, aad2Len) != 0) return EIO;
    if (length > 0 && CRYPTO_gcm128_decrypt_ctr32(c.gcm, data, data, length, gcmCtr32) != 0) return EIO;
    // The comparison takes the same time wherever the tags differ.
    bool genuine = CRYPTO_gcm128_finish(c.gcm, tag, SRTP_GCM_TAG) == 0;
    if (c.cipherFailed) return EIO;
    return genuine ? 0 : SRTP_ERR_AUTH;
}

// HMAC-SHA1 over a followed by b (b may be empty), from the pre-keyed pad states. The copies
// end finished, holding digests only, so nothing of the key is left on the stack.
void hmacSha1(const SrtpComp &c, const uint8_t *a, size_t aLen, const uint8_t *b, size_t bLen, uint8_t out[20]) {
    uint8_t inner[SHA_DIGEST_LENGTH];
    SHA_CTX work = c.inner;
    sha1Finish(&work, a, aLen, b, bLen, inner);
    work = c.outer;
    sha1Finish(&work, inner, sizeof(inner), nullptr, 0, out);
}

bool replayAccepts(const SrtpReplay &r, uint64_t index) {
    if (index > r.highest) return true;
    uint64_t behind = r.highest - index;
    if (behind >= SRTP_REPLAY_WINDOW) return false;
    return (r.bitmap & (uint64_t{1} << behind)) == 0;
}

void replayAccept(SrtpReplay &r, uint64_t index) {
    if (index > r.highest) {
        uint64_t ahead = index - r.highest;
        r.bitmap = ahead < SRTP_REPLAY_WINDOW ? (r.bitmap << ahead) | 1 : 1;
        r.highest = index;
    } else {
        r.bitmap |= uint64_t{1} << (r.highest - index);
    }
}

// --- streams ---

SrtpStream *streamFind(const SrtpContext *ctx, uint32_t ssrc) {
    for (struct le *le = ctx->streams.head; le != nullptr; le = le->next) {
        auto *s = static_cast<SrtpStream *>(le->data);
        if (s->ssrc == ssrc) return s;
    }
    return nullptr;
}

// Makes the stream of a new SSRC; null with *err = 63 at the limit or 12 without memory.
SrtpStream *streamNew(SrtpContext *ctx, uint32_t ssrc, int *err) {
    if (list_count(&ctx->streams) >= SRTP_MAX_STREAMS) {
        *err = ENOSR;
        return nullptr;
    }
    auto *s = static_cast<SrtpStream *>(mem_zalloc(sizeof(SrtpStream), nullptr));
    if (s == nullptr) {
        *err = ENOMEM;
        return nullptr;
    }
    s->ssrc = ssrc;
    list_append(&ctx->streams, &s->le, s);
    return s;
}

SrtpStream *streamGet(SrtpContext *ctx, uint32_t ssrc, int *err) {
    SrtpStream *s = streamFind(ctx, ssrc);
    return s != nullptr ? s : streamNew(ctx, ssrc, err);
}

// Room behind the packet for what a transform appends; may move mb->buf.
int reserveTrailer(struct mbuf *mb, size_t octets) {
    if (mb->size >= mb->end + octets) return 0;
    return mbuf_resize(mb, mb->end + octets);
}

// What the transforms need of an RTP header: the sequence number, the SSRC and the header's
// length (fixed part, CSRCs, extension).
struct RtpFields {
    uint16_t seq;
    uint32_t ssrc;
    size_t headerLen;
};

// Reads the header of the RTP packet of `length` octets at p, in place. EBADMSG when the
// packet is shorter than the header it announces, as the RTP stack's decoder answers (which,
// like it, looks at no version field).
int rtpFields(const uint8_t *p, size_t length, RtpFields *f) {
    if (length < kRtpFixedHeader) return EBADMSG;
    size_t headerLen = kRtpFixedHeader + 4 * (p[0] & 0x0f);
    if (length < headerLen) return EBADMSG;
    if ((p[0] & 0x10) != 0) {
        if (length - headerLen < 4) return EBADMSG;
        size_t words = static_cast<size_t>(p[headerLen + 2]) << 8 | p[headerLen + 3];
        headerLen += 4;
        if (length - headerLen < 4 * words) return EBADMSG;
        headerLen += 4 * words;
    }
    f->seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    f->ssrc = readBe32(p + 8);
    f->headerLen = headerLen;
    return 0;
}

}  // namespace

int srtp_alloc(SrtpContext **out, int suite, const uint8_t *key, size_t keyBytes, int flags) {
    if (out == nullptr || key == nullptr) return EINVAL;
    if (suite < 0 || suite >= kSuiteCount) return ENOTSUP;
    const SuiteInfo &s = kSuites[suite];
    if (keyBytes != s.keyLen + s.saltLen) return EINVAL;
    const SrtpAlgorithms &alg = algorithms();
    if (!alg.ok) return EIO;
    SrtpContext *ctx = contextAlloc();
    if (ctx == nullptr) return ENOMEM;
    const uint8_t *salt = key + s.keyLen;
    int err = compInit(ctx->rtp, s, alg, key, salt, kLabelRtpEncr, true);
    if (err == 0)
        err = compInit(ctx->rtcp, s, alg, key, salt, kLabelRtcpEncr, (flags & SRTP_FLAG_UNENCRYPTED_SRTCP) == 0);
    static_assert(kLabelRtpAuth == kLabelRtpEncr + 1 && kLabelRtpSalt == kLabelRtpEncr + 2);
    static_assert(kLabelRtcpAuth == kLabelRtcpEncr + 1 && kLabelRtcpSalt == kLabelRtcpEncr + 2);
    if (err != 0) {
        mem_deref(ctx);
        return err;
    }
    *out = ctx;
    return 0;
}

int srtp_encrypt(SrtpContext *ctx, struct mbuf *mb) {
    if (ctx == nullptr || mb == nullptr) return EINVAL;
    RtpFields hdr;
    int err = rtpFields(mb->buf + mb->pos, mbuf_get_left(mb), &hdr);
    if (err != 0) return err;
    SrtpStream *s = streamGet(ctx, hdr.ssrc, &err);
    if (s == nullptr) return err;
    if ((err = reserveTrailer(mb, ctx->rtp.mode == CipherMode::Gcm ? SRTP_GCM_TAG : ctx->rtp.tagLen)) != 0)
        return err;

    if (!s->highestSet) {
        s->highestSeq = hdr.seq;
        s->highestSet = true;
    }
    int d = static_cast<int>(hdr.seq) - static_cast<int>(s->highestSeq);
    if (d <= -32768) {
        s->roc++;
        s->highestSeq = 0;
    }
    uint64_t index = static_cast<uint64_t>(s->roc) << 16 | hdr.seq;

    const SrtpComp &c = ctx->rtp;
    uint8_t *packet = mb->buf + mb->pos;
    size_t length = mb->end - mb->pos;
    size_t headerLen = hdr.headerLen;
    uint8_t *payload = packet + headerLen;
    size_t payloadLen = length - headerLen;
    if (c.mode == CipherMode::Ctr) {
        uint8_t iv[16];
        ctrIv(c, hdr.ssrc, index, iv);
        if ((err = ctrCrypt(c.cipher, iv, payload, payloadLen)) != 0) return err;
        uint8_t roc[4];
        writeBe32(roc, s->roc);
        uint8_t tag[20];
        hmacSha1(c, packet, length, roc, sizeof(roc), tag);
        memcpy(packet + length, tag, c.tagLen);
        mb->end += c.tagLen;
    } else {
        uint8_t iv[kGcmIvLen];
        gcmIv(c, hdr.ssrc, index, iv);
        err = gcmSeal(c, iv, packet, headerLen, nullptr, 0, payload, payloadLen, packet + length);
        if (err != 0) return err;
        mb->end += SRTP_GCM_TAG;
    }
    if (d > 0 && (s->roc == 0 || d <= 32767)) s->highestSeq = hdr.seq;
    return 0;
}

int srtp_decrypt(SrtpContext *ctx, struct mbuf *mb) {
    if (ctx == nullptr || mb == nullptr) return EINVAL;
    RtpFields hdr;
    if (rtpFields(mb->buf + mb->pos, mbuf_get_left(mb), &hdr) != 0) return EBADMSG;
    SrtpStream *s = streamFind(ctx, hdr.ssrc);
    if (s == nullptr && list_count(&ctx->streams) >= SRTP_MAX_STREAMS) return ENOSR;
    // Until the packet has proved genuine, work on a copy of the stream's state: a forged
    // packet must not move the rollover counter, and a junk SSRC must not take a stream slot.
    SrtpStream state{};
    if (s != nullptr) state = *s;
    if (!state.highestSet) state.highestSeq = hdr.seq;
    int d = static_cast<int>(hdr.seq) - static_cast<int>(state.highestSeq);
    if (d > 32768) return ETIMEDOUT;
    if (d <= -32768) {
        state.roc++;
        state.highestSeq = 0;
    }
    // RFC 3711's index guess: after the step above it is always the rollover counter itself.
    uint64_t index = static_cast<uint64_t>(state.roc) << 16 | hdr.seq;

    const SrtpComp &c = ctx->rtp;
    uint8_t *packet = mb->buf + mb->pos;
    size_t length = mb->end - mb->pos;
    size_t headerLen = hdr.headerLen;
    uint8_t *payload = packet + headerLen;
    size_t payloadLen = length - headerLen;
    int err = 0;
    if (c.mode == CipherMode::Ctr) {
        if (payloadLen < c.tagLen) return EBADMSG;
        size_t authLen = length - c.tagLen;
        uint8_t roc[4];
        writeBe32(roc, state.roc);
        uint8_t tag[20];
        hmacSha1(c, packet, authLen, roc, sizeof(roc), tag);
        if (CRYPTO_memcmp(tag, packet + authLen, c.tagLen) != 0) return SRTP_ERR_AUTH;
        if (!replayAccepts(state.rtpReplay, index)) return EALREADY;
        uint8_t iv[16];
        ctrIv(c, hdr.ssrc, index, iv);
        if ((err = ctrCrypt(c.cipher, iv, payload, payloadLen - c.tagLen)) != 0) return err;
        mb->end -= c.tagLen;
    } else {
        if (payloadLen < SRTP_GCM_TAG) return EBADMSG;
        size_t cipherLen = payloadLen - SRTP_GCM_TAG;
        uint8_t iv[kGcmIvLen];
        gcmIv(c, hdr.ssrc, index, iv);
        err = gcmOpen(c, iv, packet, headerLen, nullptr, 0, payload, cipherLen, payload + cipherLen);
        if (err != 0) return err;
        if (!replayAccepts(state.rtpReplay, index)) return EALREADY;
        mb->end -= SRTP_GCM_TAG;
    }

    if (s == nullptr && (s = streamNew(ctx, hdr.ssrc, &err)) == nullptr) return err;
    s->roc = state.roc;
    s->highestSeq = state.highestSeq;
    s->highestSet = true;
    if (hdr.seq > s->highestSeq) s->highestSeq = hdr.seq;
    replayAccept(s->rtpReplay, index);
    return 0;
}

int srtcp_encrypt(SrtpContext *ctx, struct mbuf *mb) {
    if (ctx == nullptr || mb == nullptr) return EINVAL;
    if (mb->end < mb->pos + 8) return EBADMSG;
    int err = 0;
    SrtpStream *s = streamGet(ctx, readBe32(mb->buf + mb->pos + 4), &err);
    if (s == nullptr) return err;
    if ((err = reserveTrailer(mb, 4 + (ctx->rtcp.mode == CipherMode::Gcm ? SRTP_GCM_TAG : ctx->rtcp.tagLen))) != 0)
        return err;
    s->srtcpIndex = (s->srtcpIndex + 1) & 0x7fffffffu;

    const SrtpComp &c = ctx->rtcp;
    uint8_t *packet = mb->buf + mb->pos;
    size_t length = mb->end - mb->pos;
    uint8_t word[4];
    writeBe32(word, (c.encrypted ? 0x80000000u : 0) | s->srtcpIndex);
    if (c.mode == CipherMode::Ctr) {
        if (c.encrypted) {
            uint8_t iv[16];
            ctrIv(c, s->ssrc, s->srtcpIndex, iv);
            if ((err = ctrCrypt(c.cipher, iv, packet + 8, length - 8)) != 0) return err;
        }
        memcpy(packet + length, word, 4);
        uint8_t tag[20];
        hmacSha1(c, packet, length + 4, nullptr, 0, tag);
        memcpy(packet + length + 4, tag, c.tagLen);
        mb->end += 4 + c.tagLen;
        return 0;
    }
    // GCM: header | ciphertext | tag | E and index. Unencrypted, the whole packet is associated
    // data and only the tag is added.
    uint8_t iv[kGcmIvLen];
    gcmIv(c, s->ssrc, s->srtcpIndex, iv);
    if (c.encrypted)
        err = gcmSeal(c, iv, packet, 8, word, 4, packet + 8, length - 8, packet + length);
    else
        err = gcmSeal(c, iv, packet, length, word, 4, nullptr, 0, packet + length);
    if (err != 0) return err;
    memcpy(packet + length + SRTP_GCM_TAG, word, 4);
    mb->end += SRTP_GCM_TAG + 4;
    return 0;
}

int srtcp_decrypt(SrtpContext *ctx, struct mbuf *mb) {
    if (ctx == nullptr || mb == nullptr) return EINVAL;
    if (mb->end < mb->pos + 8) return EBADMSG;
    const SrtpComp &c = ctx->rtcp;
    uint8_t *packet = mb->buf + mb->pos;
    size_t length = mb->end - mb->pos;
    if (length - 8 < c.tagLen + 4) return EBADMSG;
    uint32_t ssrc = readBe32(packet + 4);
    size_t wordAt = length - c.tagLen - 4;
    const uint8_t *word = packet + wordAt;
    bool e = (word[0] & 0x80) != 0;
    uint32_t index = readBe32(word) & 0x7fffffffu;
    SrtpStream *s = streamFind(ctx, ssrc);
    if (s == nullptr && list_count(&ctx->streams) >= SRTP_MAX_STREAMS) return ENOSR;
    SrtpReplay replay = s != nullptr ? s->rtcpReplay : SrtpReplay{};

    int err = 0;
    size_t clearEnd = wordAt;  // the packet's length once checked and decrypted
    if (c.mode == CipherMode::Ctr) {
        uint8_t tag[20];
        hmacSha1(c, packet, length - c.tagLen, nullptr, 0, tag);
        if (CRYPTO_memcmp(tag, packet + length - c.tagLen, c.tagLen) != 0) return SRTP_ERR_AUTH;
        if (!replayAccepts(replay, index)) return EALREADY;
        if (e) {
            if (c.cipher == nullptr) return EINVAL;
            uint8_t iv[16];
            ctrIv(c, ssrc, index, iv);
            if ((err = ctrCrypt(c.cipher, iv, packet + 8, wordAt - 8)) != 0) return err;
        }
    } else {
        if (wordAt - 8 < SRTP_GCM_TAG) return EBADMSG;
        clearEnd = wordAt - SRTP_GCM_TAG;
        uint8_t iv[kGcmIvLen];
        gcmIv(c, ssrc, index, iv);
        if (e)
            err = gcmOpen(c, iv, packet, 8, word, 4, packet + 8, clearEnd - 8, packet + clearEnd);
        else
            err = gcmOpen(c, iv, packet, clearEnd, word, 4, nullptr, 0, packet + clearEnd);
        if (err != 0) return err;
        if (!replayAccepts(replay, index)) return EALREADY;
    }

    if (s == nullptr && (s = streamNew(ctx, ssrc, &err)) == nullptr) return err;
    replayAccept(s->rtcpReplay, index);
    mb->end = mb->pos + clearEnd;
    return 0;
}

int srtp_copy_stream_list(SrtpContext *to, const SrtpContext *from) {
    if (to == nullptr || from == nullptr) return EINVAL;
    for (struct le *le = from->streams.head; le != nullptr; le = le->next) {
        const auto *old = static_cast<const SrtpStream *>(le->data);
        int err = 0;
        SrtpStream *s = streamGet(to, old->ssrc, &err);
        if (s == nullptr) return err;
        s->roc = old->roc;
        s->highestSeq = old->highestSeq;
        s->highestSet = old->highestSet;
        s->srtcpIndex = old->srtcpIndex;
        s->rtpReplay = SrtpReplay{};
        s->rtcpReplay = SrtpReplay{};
    }
    return 0;
}

int srtpAllocSessionKeys(SrtpContext **out, int suite, const uint8_t *encKey, const uint8_t *authKey,
                         const uint8_t *salt, int flags) {
    if (out == nullptr || encKey == nullptr || salt == nullptr) return EINVAL;
    if (suite < 0 || suite >= kSuiteCount) return ENOTSUP;
    const SuiteInfo &s = kSuites[suite];
    if (s.mode == CipherMode::Ctr && authKey == nullptr) return EINVAL;
    const SrtpAlgorithms &alg = algorithms();
    if (!alg.ok) return EIO;
    SrtpContext *ctx = contextAlloc();
    if (ctx == nullptr) return ENOMEM;
    size_t saltLen = s.mode == CipherMode::Gcm ? kGcmIvLen : kSessionSaltLen;
    int err = compKey(ctx->rtp, s, alg, encKey, authKey, salt, saltLen, s.tagLen, true);
    if (err == 0)
        err = compKey(ctx->rtcp, s, alg, encKey, authKey, salt, saltLen, s.rtcpTagLen,
                      (flags & SRTP_FLAG_UNENCRYPTED_SRTCP) == 0);
    if (err != 0) {
        mem_deref(ctx);
        return err;
    }
    *out = ctx;
    return 0;
}

const char *srtp_suite_name(int suite) {
    if (suite < 0 || suite >= kSuiteCount) return "?";
    return kSuites[suite].name;
}

}  // namespace tarvik
