/*
 * Turns SDP crypto lines into SRTP contexts and runs them on the UDP sockets of an RTP session.
 * srtpUpdate picks one local and one remote line, srtp_createOrUpdate finds or makes the session,
 * and sdpCryptoInit decodes both lines and fills the session's send and receive key sets. From
 * then on the socket helpers send_handler and recv_handler work from those sets, protecting or
 * checking each RTP and RTCP datagram in place and adding or removing its MKI. A changed receive
 * key leaves the previous set in use until the new one has decrypted a packet. A keying that fails
 * disables the sets while the handlers stay registered, so RTP is then refused rather than sent in
 * the clear.
 */
#include "media/srtp_keying.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" {
#include <re_types.h>
#include <re_mbuf.h>
#include <re_list.h>
#include <re_mem.h>
#include <re_sa.h>
#include <re_udp.h>
#include <re_rtp.h>
}

#include "media/sdp.h"
#include "runtime/time.h"

namespace tarvik {

const char preferred_suite[] = "AES_CM_128_HMAC_SHA1_80";

namespace {

// One row ties an SDP suite name to the number and key length srtp_alloc wants and to the place of
// the MKI. The two tag lengths differ for the 32-bit HMAC suite: its RTP tag has 4 octets, its
// RTCP tag 10.
struct KeyingSuite {
    const char *name;
    int suite;         // srtp_alloc's number
    int masterLength;  // key + salt octets
    size_t tagLength;      // SRTP octets behind which an MKI goes: the HMAC tag; 0 for GCM (MKI last)
    size_t rtcpTagLength;  // the same for SRTCP
};

// Master lengths are key plus salt: 16 + 14 = 30 for counter mode, 16 + 12 = 28 for GCM. The
// 256-bit suites of srtp_alloc have no row, so crypto_decode refuses a line that names one.
const KeyingSuite kKeyingSuites[] = {
    {"AES_CM_128_HMAC_SHA1_32", SRTP_SUITE_AES_CM_128_HMAC_SHA1_32, 30, 4, 10},
    {"AES_CM_128_HMAC_SHA1_80", SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, 30, 10, 10},
    {"AEAD_AES_128_GCM", SRTP_SUITE_AEAD_AES_128_GCM, 28, 0, 0},
};

// Process-wide state of the keying: the C library's generator spreads datagrams over the keys.
struct SrtpKeyingState {
    // Set after the first srand, so that later keyings do not restart the sequence rand() gives to
    // send_handler.
    bool seeded;
};
SrtpKeyingState keyingState;

// Datagrams up to this size are kept for a second try with the old receive keys.
constexpr size_t kRetryMax = 1500;

// Names match without regard to case. The result points into the static table, so two spellings of
// one suite give the same pointer, which sameKeys relies on.
const KeyingSuite *keyingSuite(const char *name) {
    if (name == nullptr) return nullptr;
    for (const KeyingSuite &s : kKeyingSuites)
        if (strcasecmp(s.name, name) == 0) return &s;
    return nullptr;
}

}  // namespace

// The keys of one direction, running or retired. The slots of ctx and attr.keys correspond:
// context i was made from key i and is chosen by that key's MKI.
struct SrtpKeySet {
    SrtpContext *ctx[SRTP_KEY_SLOTS];  // owned (mem_deref); null when unused
    CryptoAttribute attr;
    // A copy beside attr.suite. The handlers look up the tag lengths by it, and it outlasts the
    // wiping of attr in keySetRelease.
    char suite[32];
    // Receive sets: only payload types the local SDP lists are taken. The set owns this copy, so
    // an old set never reads a map that a new SDP has replaced.
    bool checkPayloadTypes;
    // Indexed by payload type and read only when checkPayloadTypes is set.
    bool listed[RTPMAP_PAYLOAD_TYPES];
    // The handlers' gate. Contexts may exist while this is false: sessionStop clears the flag and
    // leaves the keys in place.
    bool enabled;
};

// The object passed to both UDP handlers as their argument. It is reference-counted and
// sessionDestructor takes it apart.
struct SrtpSession {
    SrtpKeySet rx;     // current receive keys
    SrtpKeySet rxOld;  // previous receive keys, until the current ones have decrypted a packet
    SrtpKeySet tx;
    // Kept to notice in srtp_createOrUpdate that the caller has moved to another socket, which
    // needs a new session.
    struct rtp_sock *rs;         // not owned: the RTP driver's socket
    struct udp_sock *usRtp;      // a reference
    struct udp_sock *usRtcp;     // a reference; null when the stack has one socket for both
    struct udp_helper *uhRtp;    // owned registration
    struct udp_helper *uhRtcp;   // owned registration
    // The four counters run for the life of the session, across rekeyings, and are logged by
    // sessionDestructor.
    uint32_t srtpDecrypted;
    uint32_t srtpErrors;
    uint32_t srtcpDecrypted;
    uint32_t srtcpErrors;
    bool srtpFailureLogged;   // since the last keying
    bool srtcpFailureLogged;
    TkLogFn log;
    TkChannel *logContext;
};

namespace {

template <typename... Args>
void keyLog(TkLogFn log, TkChannel *ctx, int level, const char *fmt, Args... args) {
    if (log != nullptr) log(ctx, 1, level, fmt, args...);
}

template <typename... Args>
void sessionLog(const SrtpSession *s, int level, const char *fmt, Args... args) {
    keyLog(s->log, s->logContext, level, fmt, args...);
}

// 217 is not an errno value, so strerror is not asked for it.
const char *errorText(int err) { return err == SRTP_ERR_AUTH ? "authentication failed" : strerror(err); }

// --- decoding helpers ---

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with optional padding. The octet count, or -1 for a character outside the
// alphabet, a length no base64 text has, or more than `capacity` octets.
int base64Decode(std::string_view text, uint8_t *out, size_t capacity) {
    size_t n = text.size();
    size_t pad = 0;
    // At most two '=' are stripped; a third stays in the text and fails as a character outside the
    // alphabet.
    while (n > 0 && text[n - 1] == '=' && pad < 2) {
        n--;
        pad++;
    }
    // Padded text must fill whole groups of four. One character left over carries 6 bits, less
    // than an octet, so that length cannot occur.
    if ((pad > 0 && text.size() % 4 != 0) || n % 4 == 1) return -1;
    // Full groups give three octets, a rest of two or three characters gives one or two. A
    // 28-octet key is 38 characters and "==": 38 / 4 * 3 = 27, plus 2 - 1, makes 28.
    size_t octets = n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
    // Checked before the first write, so the loop below needs no bound on o.
    if (octets > capacity) return -1;
    uint32_t bits = 0;
    int held = 0;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        int v = base64Value(text[i]);
        if (v < 0) return -1;
        // At most 6 bits are left over from the step before, so the accumulator holds 12 at the
        // most. Bits still held after the last character are ignored.
        bits = bits << 6 | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[o++] = static_cast<uint8_t>(bits >> held);
            bits &= (1u << held) - 1;
        }
    }
    return static_cast<int>(o);
}

// A decimal number of at most `maxDigits` digits, or -1.
int64_t decimal(std::string_view text, size_t maxDigits) {
    // The digit limit also rules out overflow: the callers allow at most 10 digits, far below the
    // range of int64_t.
    if (text.empty() || text.size() > maxDigits) return -1;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Cuts text that does not fit and terminates it in every case; size must be at least 1. Callers
// for whom a cut would matter check the length themselves.
void copyText(char *out, size_t size, std::string_view text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // octets.
    if (n > 0) memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Lets the log tell keys apart without showing them: the first four octets of the key's SHA-256 as
// eight hex digits, which with the terminator fill the 9 characters. If the digest fails, question
// marks take their place and keying goes on.
void fingerprintOf(const uint8_t *key, size_t length, char out[9]) {
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (EVP_Digest(key, length, md, &mdLength, EVP_sha256(), nullptr) != 1 || mdLength < 4) {
        snprintf(out, 9, "????????");
        return;
    }
    snprintf(out, 9, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
    OPENSSL_cleanse(md, sizeof(md));
}

// Cuts the next word off the front of rest. Only the space separates, and runs of spaces count as
// one. An empty result means nothing was left.
std::string_view nextToken(std::string_view &rest) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return token;
}

// One key parameter: method ':' key text ['|' lifetime] ['|' MKI ':' length]. Fills the slot
// apart from key and fingerprint; -1 when it breaks that form.
int parseKeyParameter(std::string_view param, CryptoKeySlot *slot, std::string_view *keyText) {
    size_t colon = param.find(':');
    if (colon == std::string_view::npos || colon == 0) return -1;
    std::string_view method = param.substr(0, colon);
    std::string_view rest = param.substr(colon + 1);
    std::string_view parts[3];
    int count = 0;
    // Splits at '|' into at most three parts. "KEY|2^20|1:4" gives the key text, the lifetime and
    // the MKI; a part that is absent stays empty.
    while (count < 3) {
        size_t bar = rest.find('|');
        parts[count++] = rest.substr(0, bar);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
        if (count == 3) return -1;  // a third '|'
    }
    std::string_view lifetime = count > 1 ? parts[1] : std::string_view{};
    std::string_view mki = count > 2 ? parts[2] : std::string_view{};
    // With two parts the second may be either field, and only an MKI has a colon. "KEY|1:4"
    // therefore means MKI 1 in 4 octets and no lifetime.
    if (count == 2 && lifetime.find(':') != std::string_view::npos) {
        mki = lifetime;
        lifetime = {};
    }
    // An MKI without a lifetime is recorded with 2^31. The lifetime is kept as text and logged; no
    // packet count is checked against it here.
    if (!mki.empty() && lifetime.empty()) lifetime = "2^31";
    copyText(slot->method, sizeof(slot->method), method);
    copyText(slot->lifetime, sizeof(slot->lifetime), lifetime);
    // Key text that would be cut by copyText is refused. Text that is kept is never empty, so
    // keySetRelease can tell a used slot by it.
    if (parts[0].empty() || parts[0].size() >= sizeof(slot->keyText)) return -1;
    copyText(slot->keyText, sizeof(slot->keyText), parts[0]);
    *keyText = parts[0];
    slot->mkiValue = 0;
    slot->mkiLength = 0;
    if (!mki.empty()) {
        size_t sep = mki.find(':');
        if (sep == std::string_view::npos) return -1;
        int64_t value = decimal(mki.substr(0, sep), 10);
        int64_t length = decimal(mki.substr(sep + 1), 3);
        if (value < 0 || length < 1 || length > SRTP_MAX_MKI_LENGTH) return -1;
        // The value must fit its octets: "300:1" is refused because one octet ends at 255. From
        // four octets up the INT32_MAX test below is the tighter limit, and skipping this one
        // keeps the shift within 64 bits.
        if (length < 4 && value >= (int64_t{1} << (8 * length))) return -1;
        // Keeping values non-negative in 32 bits leaves UINT32_MAX free as removeMki's mark for a
        // value no key can have.
        if (value > INT32_MAX) return -1;
        slot->mkiValue = static_cast<int32_t>(value);
        slot->mkiLength = static_cast<int32_t>(length);
    }
    return 0;
}

// Several keys need MKIs of one length with distinct values: the receiver picks the key by it.
bool mkisUsable(const CryptoAttribute &a) {
    // A single key may come with or without an MKI, since there is nothing to choose between.
    if (a.keyCount < 2) return true;
    for (int i = 0; i < a.keyCount; i++) {
        if (a.keys[i].mkiLength == 0 || a.keys[i].mkiLength != a.keys[0].mkiLength) return false;
        for (int j = 0; j < i; j++)
            if (a.keys[j].mkiValue == a.keys[i].mkiValue) return false;
    }
    return true;
}

// Tells whether two lines would give the same contexts. Tag, lifetime and session parameters do
// not count; the order of the keys does, because slots are compared pairwise.
bool sameKeys(const CryptoAttribute &a, const CryptoAttribute &b) {
    const KeyingSuite *s = keyingSuite(a.suite);
    if (s == nullptr || keyingSuite(b.suite) != s || a.keyCount != b.keyCount) return false;
    for (int i = 0; i < a.keyCount; i++) {
        const CryptoKeySlot &x = a.keys[i];
        const CryptoKeySlot &y = b.keys[i];
        // Only the suite's key and salt octets are compared, in time that does not depend on where
        // they differ.
        if (CRYPTO_memcmp(x.key, y.key, static_cast<size_t>(s->masterLength)) != 0 || x.mkiValue != y.mkiValue ||
            x.mkiLength != y.mkiLength)
            return false;
    }
    return true;
}

// --- key sets ---

void keySetRelease(const SrtpSession *s, SrtpKeySet &set, const char *which) {
    for (int i = 0; i < SRTP_KEY_SLOTS; i++) {
        if (set.attr.keys[i].keyText[0] != '\0')
            sessionLog(s, 2, "srtp: %s:%d: srtp_free %s key crypto_index=%d key=%s", __func__, __LINE__, which, i,
                       set.attr.keys[i].fingerprint);
        // mem_deref returns null, so the slot is cleared in the same step and releasing a set
        // twice does no harm.
        set.ctx[i] = static_cast<SrtpContext *>(mem_deref(set.ctx[i]));
    }
    // Wipes the master keys and also zeroes keyCount and the key texts, so the set then counts as
    // empty.
    OPENSSL_cleanse(&set.attr, sizeof(set.attr));
    set.enabled = false;
}

// Makes the contexts of attr's keys. A send set carries each stream's packet counters over from
// the context the slot had (or slot 0's), so packet indexes continue under the new keys. On
// failure the set keeps its previous contexts.
int keySetStart(const SrtpSession *s, SrtpKeySet &set, const CryptoAttribute &attr, bool send) {
    const KeyingSuite *suite = keyingSuite(attr.suite);
    if (suite == nullptr) return EINVAL;
    // New contexts are gathered here first and moved into the set only when all of them exist.
    SrtpContext *fresh[SRTP_KEY_SLOTS] = {};
    int err = 0;
    for (int i = 0; i < attr.keyCount && err == 0; i++) {
        const CryptoKeySlot &k = attr.keys[i];
        err = srtp_alloc(&fresh[i], suite->suite, k.key, static_cast<size_t>(suite->masterLength), 0);
        if (err != 0) {
            sessionLog(s, 0, send ? "srtp: srtp_alloc TX failed (%s)" : "srtp: srtp_alloc RX failed (%s)",
                       errorText(err));
            break;
        }
        // A slot that had no context takes slot 0's counters. Going from one key to two, the
        // second key's context thus continues the streams from the first one's counters.
        const SrtpContext *from = set.ctx[i] != nullptr ? set.ctx[i] : set.ctx[0];
        // Matters most when the same key is used again: starting its packet indexes over would
        // repeat keystream under counter mode and GCM. Receive contexts start without any streams.
        if (send && from != nullptr) err = srtp_copy_stream_list(fresh[i], from);
        sessionLog(s, 1, "srtp: %s:%d: srtp_alloc %s key crypto_index=%d suite=%d key=%s %d:%d", __func__, __LINE__,
                   send ? "send" : "receive", i, suite->suite, k.fingerprint, k.mkiValue, k.mkiLength);
    }
    if (err != 0) {
        // Frees the contexts made before the failure; the slots not reached are still null.
        for (SrtpContext *c : fresh) mem_deref(c);
        return err;
    }
    // Runs over all slots, not just attr.keyCount, so contexts of keys the new line no longer has
    // are released too.
    for (int i = 0; i < SRTP_KEY_SLOTS; i++) {
        mem_deref(set.ctx[i]);
        set.ctx[i] = fresh[i];
    }
    set.attr = attr;
    copyText(set.suite, sizeof(set.suite), attr.suite);
    return 0;
}

// A null map turns the check off and lets every payload type through to decryption.
void keySetTakePayloadTypes(SrtpKeySet &set, const RtpMap *map) {
    set.checkPayloadTypes = map != nullptr;
    for (int pt = 0; pt < RTPMAP_PAYLOAD_TYPES; pt++) set.listed[pt] = sdphFindByPayloadType(map, pt) != nullptr;
}

// After a failed keying nothing may pass until a keying succeeds.
void sessionStop(SrtpSession *s) {
    s->tx.enabled = false;
    s->rx.enabled = false;
    s->rxOld.enabled = false;
}

// --- datagrams ---

bool isRtpOrRtcp(const struct mbuf *mb) { return mb->end > mb->pos && (mb->buf[mb->pos] & 0xC0) == 0x80; }

// Tells RTCP from RTP on a shared socket by the second octet. RTCP types 192 to 223 become 64 to
// 95 once the top bit is masked: a sender report, 200, gives 72. RTP must therefore not use
// payload types 64 to 95.
bool isRtcpPacket(const struct mbuf *mb) {
    if (mb->end < mb->pos + 2) return false;
    uint8_t pt = mb->buf[mb->pos + 1] & 0x7F;
    return pt >= 64 && pt <= 95;
}

// Puts the MKI in front of the last tagLength octets (RFC 3711; for GCM at the very end, RFC
// 7714), big-endian in `length` octets. A datagram shorter than the tag gets none.
int addMki(struct mbuf *mb, uint32_t value, int length, size_t tagLength) {
    size_t packetLength = mb->end - mb->pos;
    if (packetLength < tagLength) return 0;
    if (mb->size < mb->end + static_cast<size_t>(length)) {
        int err = mbuf_resize(mb, mb->end + static_cast<size_t>(length));
        if (err != 0) return err;
    }
    // Computed after the resize, which may move the buffer.
    uint8_t *at = mb->buf + mb->end - tagLength;
    memmove(at + length, at, tagLength);
    for (int i = 0; i < length; i++) {
        int shift = 8 * (length - 1 - i);
        // An MKI longer than four octets has leading zeros; shifting a 32-bit value by 32 or more
        // is undefined. Value 258 in 2 octets is written as 1, 2.
        at[i] = shift < 32 ? static_cast<uint8_t>(value >> shift) : 0;
    }
    mb->end += static_cast<size_t>(length);
    return 0;
}

// Takes the MKI out from in front of the tag; 0 when the set has no MKIs or the datagram is too
// short to hold one, and a value no key has when it does not fit 32 bits.
uint32_t removeMki(struct mbuf *mb, int length, size_t tagLength, size_t headerLength) {
    // Ensures that header, MKI and tag all fit before anything is moved. RTP with a 4-octet MKI
    // and a 10-octet tag needs at least 12 + 4 + 10 = 26 octets.
    if (length <= 0 || mb->end - mb->pos < headerLength + static_cast<size_t>(length) + tagLength) return 0;
    uint8_t *at = mb->buf + mb->end - tagLength - static_cast<size_t>(length);
    uint32_t value = 0;
    bool fits = true;
    for (int i = 0; i < length; i++) {
        // Octets above the low four are shifted out of value, so a nonzero one is noted here.
        // Otherwise a long MKI could match a key by its low 32 bits alone.
        if (length - i > 4 && at[i] != 0) fits = false;
        value = value << 8 | at[i];
    }
    memmove(at, at + length, tagLength);
    mb->end -= static_cast<size_t>(length);
    return fits ? value : UINT32_MAX;
}

// Checks and decrypts one datagram with a key set: 0, -1 (payload type not taken, no key with
// the packet's MKI, set not running) or the transform's error.
int decryptPacket(const SrtpKeySet &set, struct mbuf *mb, bool rtcp) {
    if (!set.enabled) return -1;
    if (!rtcp && set.checkPayloadTypes) {
        struct rtp_header hdr;
        size_t start = mb->pos;
        int err = rtp_hdr_decode(&hdr, mb);
        // rtp_hdr_decode moves the read position past the header, while the transforms expect it
        // at the packet's start.
        mb->pos = start;
        if (err != 0 || hdr.pt >= RTPMAP_PAYLOAD_TYPES || !set.listed[hdr.pt]) return -1;
    }
    const KeyingSuite *suite = keyingSuite(set.suite);
    if (suite == nullptr) return -1;
    // The length of key 0 stands for all: mkisUsable has ensured that several keys share one
    // length. The MKI must be out before the transform looks for the tag at the packet's end.
    uint32_t mki = removeMki(mb, set.attr.keys[0].mkiLength, rtcp ? suite->rtcpTagLength : suite->tagLength,
                             rtcp ? 8 : 12);
    for (int i = 0; i < SRTP_KEY_SLOTS; i++) {
        // Unused slots also have MKI value 0, hence the test for a context. Without MKIs removeMki
        // returns 0 and the single key, whose value is 0, matches.
        if (set.ctx[i] == nullptr || static_cast<uint32_t>(set.attr.keys[i].mkiValue) != mki) continue;
        // The first match decides. A packet that fails under it is not tried with the other keys
        // of the set.
        return rtcp ? srtcp_decrypt(set.ctx[i], mb) : srtp_decrypt(set.ctx[i], mb);
    }
    return -1;
}

// Called for datagrams leaving the socket. Returning false lets the datagram go on to be sent
// unless *err is set, which stops it; what is not RTP or RTCP passes unchanged.
bool send_handler(int *err, struct sa *, struct mbuf *mb, void *arg) noexcept {
    auto *s = static_cast<SrtpSession *>(arg);
    if (!isRtpOrRtcp(mb)) return false;
    const SrtpKeySet &tx = s->tx;
    // The count is tested as well because it is the divisor in the choice of the slot below.
    if (!tx.enabled || tx.attr.keyCount < 1) {
        *err = EPERM;  // keying failed or has not happened: nothing leaves in the clear
        return false;
    }
    bool rtcp = isRtcpPacket(mb);
    // RTP is spread over the keys; RTCP keeps to the first, so that the SRTCP index a receiver
    // checks per stream never repeats across keys.
    int slot = rtcp ? 0 : rand() % tx.attr.keyCount;
    SrtpContext *ctx = tx.ctx[slot];
    // Taken before encryption so that the failure message gives the size of the plain packet.
    size_t length = mb->end - mb->pos;
    // Stands as the result when the chosen slot has no context.
    int e = EINVAL;
    if (rtcp) {
        sessionLog(s, 2, "srtp: %s:%d: rtcp encrypt and send crypto_index=%d key=%s", __func__, __LINE__, slot,
                   tx.attr.keys[slot].fingerprint);
        if (ctx != nullptr) e = srtcp_encrypt(ctx, mb);
    } else {
        sessionLog(s, 2, "srtp: %s:%d: rtp encrypt and send crypto_index=%d", __func__, __LINE__, slot);
        if (ctx != nullptr) e = srtp_encrypt(ctx, mb);
    }
    // The MKI goes in after the transform, since the tag does not cover it and must already be at
    // the end of the datagram.
    if (e == 0 && tx.attr.keys[slot].mkiLength > 0) {
        const KeyingSuite *suite = keyingSuite(tx.suite);
        e = addMki(mb, static_cast<uint32_t>(tx.attr.keys[slot].mkiValue), tx.attr.keys[slot].mkiLength,
                   suite == nullptr ? 0 : rtcp ? suite->rtcpTagLength : suite->tagLength);
    }
    if (e != 0) {
        sessionLog(s, 0, "srtp: failed to encrypt %s-packet with %zu bytes (%s)", rtcp ? "RTCP" : "RTP", length,
                   errorText(e));
        *err = e;
    }
    return false;
}

// Called for datagrams arriving on the socket. True consumes the datagram, so it is dropped; false
// passes the decrypted packet on. What is neither RTP nor RTCP is consumed without being counted.
bool recv_handler(struct sa *, struct mbuf *mb, void *arg) noexcept {
    auto *s = static_cast<SrtpSession *>(arg);
    if (!isRtpOrRtcp(mb)) return true;
    bool rtcp = isRtcpPacket(mb);
    size_t length = mb->end - mb->pos;
    uint8_t copy[kRetryMax];
    // The first try may take out the MKI or alter the payload, so a second try needs the octets as
    // they arrived. Longer datagrams get no second try.
    bool haveCopy = s->rxOld.enabled && length <= sizeof(copy);
    if (haveCopy) memcpy(copy, mb->buf + mb->pos, length);

    int err = decryptPacket(s->rx, mb, rtcp);
    if (err == 0) {
        // The first packet that decrypts shows the peer has switched, and the old keys go at once.
        // Packets under them that arrive later are counted as errors.
        if (s->rxOld.enabled) keySetRelease(s, s->rxOld, "remote");
    } else if (haveCopy) {
        // A buffer header on the stack around the copy, not an object of the stack's allocator:
        // nothing may keep a reference to it or resize it.
        struct mbuf retry {};
        retry.buf = copy;
        retry.size = sizeof(copy);
        retry.end = length;
        if (decryptPacket(s->rxOld, &retry, rtcp) == 0) {
            // Decryption removes octets and adds none, so the result fits where the datagram was.
            memcpy(mb->buf + mb->pos, copy + retry.pos, retry.end - retry.pos);
            mb->end = mb->pos + (retry.end - retry.pos);
            err = 0;
        }
    }
    if (err != 0) {
        // Anyone can send packets that fail: after a keying only the first of each kind is logged, the
        // closing line has the count.
        bool &logged = rtcp ? s->srtcpFailureLogged : s->srtpFailureLogged;
        if (!logged)
            sessionLog(s, 1, "srtp: %s:%d: %s: decryption of packet (size %d) failed, error=%d; further failures are "
                       "only counted", __func__, __LINE__, rtcp ? "rtcp" : "rtp", static_cast<int>(length), err);
        logged = true;
        if (rtcp) s->srtcpErrors++;
        else s->srtpErrors++;
        return true;
    }
    if (rtcp) s->srtcpDecrypted++;
    else s->srtpDecrypted++;
    return false;
}

// Also runs for a session sessionAlloc gave up half way: mem_zalloc has zeroed the fields not yet
// reached, so they count as unused.
void sessionDestructor(void *arg) noexcept {
    auto *s = static_cast<SrtpSession *>(arg);
    // Off the sockets first, so no handler runs on a session being taken apart.
    s->uhRtp = static_cast<struct udp_helper *>(mem_deref(s->uhRtp));
    s->uhRtcp = static_cast<struct udp_helper *>(mem_deref(s->uhRtcp));
    s->usRtp = static_cast<struct udp_sock *>(mem_deref(s->usRtp));
    s->usRtcp = static_cast<struct udp_sock *>(mem_deref(s->usRtcp));
    keySetRelease(s, s->tx, "local");
    keySetRelease(s, s->rx, "remote");
    keySetRelease(s, s->rxOld, "remote");
    sessionLog(s, 0, "srtp: %s:%d: srtp_free %p, SRTP decrypted %d (errors=%d), SRTCP decrypted %d (errors=%d)",
               __func__, __LINE__, static_cast<void *>(s), static_cast<int>(s->srtpDecrypted),
               static_cast<int>(s->srtpErrors), static_cast<int>(s->srtcpDecrypted),
               static_cast<int>(s->srtcpErrors));
}

// A new session with its handlers on the RTP socket's UDP sockets; null with *err set.
SrtpSession *sessionAlloc(struct rtp_sock *rs, TkLogFn log, TkChannel *logContext, int *err) {
    auto *s = static_cast<SrtpSession *>(mem_zalloc(sizeof(SrtpSession), sessionDestructor));
    if (s == nullptr) {
        keyLog(log, logContext, 0, "srtp %s:%d: mem_zalloc failed", __func__, __LINE__);
        *err = ENOMEM;
        return nullptr;
    }
    s->log = log;
    s->logContext = logContext;
    s->rs = rs;
    auto *rtpUdp = static_cast<struct udp_sock *>(rtp_sock(rs));
    auto *rtcpUdp = static_cast<struct udp_sock *>(rtcp_sock(rs));
    *err = EINVAL;
    // Without an RTP socket the EINVAL set above stands and no session is made.
    if (rtpUdp != nullptr) {
        s->usRtp = static_cast<struct udp_sock *>(mem_ref(rtpUdp));
        *err = udp_register_helper(&s->uhRtp, rtpUdp, SRTP_HELPER_LAYER, send_handler, recv_handler, s);
    }
    // With RTP and RTCP on one socket a second registration would run both handlers twice and
    // encrypt each datagram twice.
    if (*err == 0 && rtcpUdp != nullptr && rtcpUdp != rtpUdp) {
        s->usRtcp = static_cast<struct udp_sock *>(mem_ref(rtcpUdp));
        *err = udp_register_helper(&s->uhRtcp, rtcpUdp, SRTP_HELPER_LAYER, send_handler, recv_handler, s);
    }
    if (*err != 0) {
        keyLog(log, logContext, 1, "srtp %s:%d: udp_register_helper failed", __func__, __LINE__);
        // The destructor undoes whatever was registered or referenced so far.
        mem_deref(s);
        return nullptr;
    }
    copyText(s->tx.suite, sizeof(s->tx.suite), preferred_suite);
    copyText(s->rx.suite, sizeof(s->rx.suite), preferred_suite);
    return s;
}

// Decodes both lines and starts their contexts; -1 after logging why. A receive line whose keys
// did not change keeps its running contexts (and their rollover counters and replay windows).
int sdpCryptoInit(SrtpSession *s, const char *localCrypto, const char *remoteCrypto, const char *sessionName,
                  const RtpMap *receiveMap) {
    CryptoAttribute local;
    CryptoAttribute remote;
    int result = 0;
    if (crypto_decode(&local, localCrypto, "inline", s->log, s->logContext) != 0) {
        sessionLog(s, 0, "srtp: %s:%d: rtp: decode of key %d failed", __func__, __LINE__, 0);
        result = -1;
    } else if (crypto_decode(&remote, remoteCrypto, "inline", s->log, s->logContext) != 0) {
        sessionLog(s, 0, "srtp: %s:%d: rtp: decode of key %d failed", __func__, __LINE__, 1);
        result = -1;
    }
    if (result == 0) {
        // A stopped set is not kept even for the same keys: sessionStop has disabled it, and it is
        // started afresh.
        bool keepReceive = s->rx.enabled && sameKeys(s->rx.attr, remote);
        if (!keepReceive && s->rx.attr.keyCount > 0) {
            sessionLog(s, 1, "srtp: %s:%d: %s", __func__, __LINE__, "setting current keys as old keys");
            // There is room for one previous set. One still waiting from an earlier rekeying is
            // released before it is overwritten.
            keySetRelease(s, s->rxOld, "remote");
            // The plain copy moves ownership of the contexts, and rx is then emptied without
            // mem_deref so that no context has two owners. The enabled flag moves along, so a
            // stopped set is not tried again.
            s->rxOld = s->rx;
            s->rx = SrtpKeySet{};
        }
        // The send set is rebuilt on every keying, changed or not, with its counters carried over.
        // If the receive set then fails, the new send contexts are already in place but
        // sessionStop keeps them from use.
        if (keySetStart(s, s->tx, local, true) != 0 || (!keepReceive && keySetStart(s, s->rx, remote, false) != 0)) {
            sessionLog(s, 0, "srtp: %s:%d: rtp: start_crypto for '%s' failed", __func__, __LINE__,
                       sessionName != nullptr ? sessionName : "");
            result = -1;
        } else if (keepReceive) {
            // The keys are the same, so only the line's tag needs to be brought up to date.
            s->rx.attr.tag = remote.tag;
        }
    }
    // Both hold master keys on the stack and are wiped on success and failure alike.
    OPENSSL_cleanse(&local, sizeof(local));
    OPENSSL_cleanse(&remote, sizeof(remote));
    if (result != 0) {
        sessionStop(s);
        return -1;
    }
    // Done for a kept receive set as well, because a new SDP can change the payload types without
    // changing the keys. The retired set keeps its own list.
    keySetTakePayloadTypes(s->rx, receiveMap);
    s->tx.enabled = true;
    s->rx.enabled = true;
    sessionLog(s, 0, "srtp: %s: SRTP is Enabled (cryptosuite=%s)", sessionName != nullptr ? sessionName : "",
               s->tx.suite);
    return 0;
}

// The first audio media's profile asks for SRTP (RTP/SAVP, RTP/SAVPF, UDP/TLS/RTP/SAVP...).
bool profileIsSecure(const AssocTreeElement *tree) {
    for (int m = 0; tree != nullptr; m++) {
        char path[64];
        snprintf(path, sizeof(path), "MediaDescription:%d:MediaType", m);
        const char *type = assocTreeGetString(assocTreeGet(tree, path));
        if (type == nullptr) return false;
        if (strcmp(type, "audio") != 0) continue;
        snprintf(path, sizeof(path), "MediaDescription:%d:Protocol", m);
        const char *protocol = assocTreeGetString(assocTreeGet(tree, path));
        // The substring test also covers the feedback and DTLS profiles, all of which contain
        // SAVP.
        return protocol != nullptr && strcasestr(protocol, "SAVP") != nullptr;
    }
    return false;
}

}  // namespace

int srtpSuiteByName(const char *name) {
    const KeyingSuite *s = keyingSuite(name);
    return s != nullptr ? s->suite : -1;
}

// 0 for a suite without a row in the table, the 256-bit ones included.
int srtpMasterKeyLength(int suite) {
    for (const KeyingSuite &s : kKeyingSuites)
        if (s.suite == suite) return s.masterLength;
    return 0;
}

// Reads "tag suite key-parameters [session parameters]", the key parameters separated by ';'.
// Returns 0, -1 for a line that cannot be used, or -2 for too many keys. On every failure with a
// non-null attr its keyCount is 0 and it holds no key.
int crypto_decode(CryptoAttribute *attr, const char *text, const char *method, TkLogFn log, TkChannel *logContext) {
    if (attr == nullptr) return -1;
    memset(attr, 0, sizeof(*attr));
    if (text == nullptr || method == nullptr) return -1;
    std::string_view rest(text);
    std::string_view tag = nextToken(rest);
    std::string_view suiteName = nextToken(rest);
    std::string_view keyField = nextToken(rest);
    size_t paramsAt = rest.find_first_not_of(' ');
    std::string_view params = paramsAt == std::string_view::npos ? std::string_view{} : rest.substr(paramsAt);
    int64_t tagValue = decimal(tag, 9);
    if (tagValue < 0 || keyField.empty()) return -1;
    char suiteText[32];
    copyText(suiteText, sizeof(suiteText), suiteName);
    // A name that does not fit has been cut by copyText, and the cut form must not be taken for a
    // known suite.
    const KeyingSuite *suite = suiteName.size() < sizeof(suiteText) ? keyingSuite(suiteText) : nullptr;
    if (suite == nullptr) return -1;
    attr->tag = static_cast<int32_t>(tagValue);
    copyText(attr->suite, sizeof(attr->suite), suiteName);
    copyText(attr->sessionParams, sizeof(attr->sessionParams), params);

    // A first pass counts the keys of the wanted method, so a line with too many is refused before
    // any of them is decoded.
    int keys = 0;
    for (std::string_view f = keyField; !f.empty();) {
        size_t semi = f.find(';');
        std::string_view p = f.substr(0, semi);
        if (p.size() > strlen(method) && p.substr(0, strlen(method)) == method && p[strlen(method)] == ':') keys++;
        f.remove_prefix(semi == std::string_view::npos ? f.size() : semi + 1);
    }
    if (keys > SRTP_MAX_LINE_KEYS) return -2;

    int index = 0;
    // index numbers the parameters for the log, while keyCount advances only for keys that are
    // taken. A trailing ';' is harmless; an empty parameter between two others fails to parse and
    // refuses the line.
    for (std::string_view f = keyField; !f.empty(); index++) {
        size_t semi = f.find(';');
        std::string_view param = f.substr(0, semi);
        f.remove_prefix(semi == std::string_view::npos ? f.size() : semi + 1);
        CryptoKeySlot &slot = attr->keys[attr->keyCount];
        std::string_view keyText;
        int err = parseKeyParameter(param, &slot, &keyText);
        keyLog(log, logContext, 2, "srtp: %s:%d: 1st regex err=%d key[%d]", __func__, __LINE__, err, index);
        if (err != 0) {
            OPENSSL_cleanse(attr, sizeof(*attr));
            return -1;
        }
        // Another method's parameter must be well formed but is not used; its slot is cleared for
        // the next one.
        if (strcmp(slot.method, method) != 0) {
            slot = CryptoKeySlot{};
            continue;
        }
        // A result of -1 for bad base64 also differs from the master length and ends in the
        // refusal below.
        int octets = base64Decode(keyText, slot.key, sizeof(slot.key));
        if (octets != suite->masterLength) {
            // A key of the wrong length is refused, never padded or cut (RFC 4568).
            keyLog(log, logContext, 0, "srtp: %s: srtp keylen is %u (should be %zu)", attr->suite,
                   static_cast<unsigned>(octets < 0 ? 0 : octets), static_cast<size_t>(suite->masterLength));
            OPENSSL_cleanse(attr, sizeof(*attr));
            return -1;
        }
        fingerprintOf(slot.key, static_cast<size_t>(octets), slot.fingerprint);
        keyLog(log, logContext, 2, "srtp: %s:%d: method=%s, fingerprint=%s, lifetime=%s  key[%d] mki=%d:%d", __func__,
               __LINE__, slot.method, slot.fingerprint, slot.lifetime, index, slot.mkiValue, slot.mkiLength);
        attr->keyCount++;
    }
    if (attr->keyCount == 0 || !mkisUsable(*attr)) {
        keyLog(log, logContext, 0, "srtp: %s:%d: %s: no usable %s key", __func__, __LINE__, attr->suite, method);
        OPENSSL_cleanse(attr, sizeof(*attr));
        return -1;
    }
    return 0;
}

int srtp_createOrUpdate(SrtpSession **slot, struct rtp_sock *rs, int protocol, const char *localCrypto,
                        const char *remoteCrypto, const char *sessionName, const RtpMap *receiveMap, TkLogFn log,
                        TkChannel *logContext) {
    // The microseconds of the clock are enough here: the numbers only choose among keys and are
    // not secret.
    if (!keyingState.seeded) {
        srand(static_cast<unsigned>(gettime().tv_usec));
        keyingState.seeded = true;
    }
    if (slot == nullptr || rs == nullptr || localCrypto == nullptr || remoteCrypto == nullptr) {
        keyLog(log, logContext, 0, "srtp %s:%d: failed argument test", __func__, __LINE__);
        return EINVAL;
    }
    if (protocol != IPPROTO_UDP) {
        keyLog(log, logContext, 0, "srtp %s:%d: failed IP protocol==UDP test", __func__, __LINE__);
        return EPROTONOSUPPORT;
    }
    SrtpSession *s = *slot;
    // The handlers are registered on the old socket's UDP sockets, so the session cannot follow.
    // It is released and a new one starts without the old contexts and counters.
    if (s != nullptr && s->rs != rs) {
        keyLog(log, logContext, 1, "srtp %s:%d: rtp_sock pointer has changed %p/%p", __func__, __LINE__,
               static_cast<void *>(s->rs), static_cast<void *>(rs));
        *slot = nullptr;
        mem_deref(s);
        s = nullptr;
    }
    if (s == nullptr) {
        int err = 0;
        s = sessionAlloc(rs, log, logContext, &err);
        if (s == nullptr) return err;
    }
    // Set again on each call, since the caller's log or channel may differ from the one at
    // creation. The session is stored in *slot before keying, so one that fails to key stays
    // there, stopped, and its send_handler goes on refusing packets.
    s->log = log;
    s->logContext = logContext;
    *slot = s;
    return sdpCryptoInit(s, localCrypto, remoteCrypto, sessionName, receiveMap) == 0 ? 0 : EPROTO;
}

// Returns 0 when media may flow, protected or by agreement plain. Otherwise the result is -1 or an
// errno value from srtp_createOrUpdate, and an existing session is left stopped when no usable
// pair of lines was found.
int srtpUpdate(SrtpSession **slot, struct rtp_sock *rs, const RtpMap *localMap, const RtpMap *remoteMap,
               TkLogFn log, TkChannel *logContext) {
    const AssocTreeElement *localTree = sdphGetSdpTree(localMap);
    const AssocTreeElement *remoteTree = sdphGetSdpTree(remoteMap);
    int localCount = getCryptoParameterCount(localTree);
    int remoteCount = getCryptoParameterCount(remoteTree);
    // One side asking is enough: missing crypto lines then count as a failure and not as an
    // agreement on plain RTP.
    bool asked = profileIsSecure(localTree) || profileIsSecure(remoteTree);
    int result = -1;
    // Each keying attempt allows one failure message per kind again.
    if (slot != nullptr && *slot != nullptr) (*slot)->srtpFailureLogged = (*slot)->srtcpFailureLogged = false;
    if (localCount < 1 || remoteCount < 1) {
        keyLog(log, logContext, 0, "(%s) no crypto attribute either local or remote SDP", __func__);
        if (!asked) {
            // The SDPs now agree on plain RTP: protecting on would send media the peer cannot
            // read, and drop all it sends.
            if (slot != nullptr && *slot != nullptr) {
                keyLog(log, logContext, 0, "(%s) SRTP ends: neither SDP asks for it", __func__);
                srtpSessionFree(*slot);
                *slot = nullptr;
            }
            return 0;
        }
        keyLog(log, logContext, 0, "(%s) the SDP asks for SRTP and cannot key it", __func__);
    } else {
        const char *localText = nullptr;
        const char *remoteText = nullptr;
        // Shared by the two lookups. The side with a single line is read first and its tag
        // variable is handed to the search on the other side, so one local line can be matched
        // against several remote ones, or the reverse.
        int tag = -1;
        if (localCount == 1) {
            localText = getCryptoParameter(localTree, &tag, nullptr);
            if (localText != nullptr) remoteText = getCryptoParameter(remoteTree, &tag, nullptr);
        } else if (remoteCount == 1) {
            remoteText = getCryptoParameter(remoteTree, &tag, nullptr);
            if (remoteText != nullptr) localText = getCryptoParameter(localTree, &tag, nullptr);
        } else {
            keyLog(log, logContext, 0, "(%s) multiple crypto lines in both local and remote SDP", __func__);
        }
        // With several lines on both sides nothing has been looked up, and control falls through
        // to the stop below.
        if (localCount == 1 || remoteCount == 1) {
            if (localText == nullptr || remoteText == nullptr)
                keyLog(log, logContext, 0, "(%s) crypto attribute tags do not match", __func__);
            else
                return srtp_createOrUpdate(slot, rs, IPPROTO_UDP, localText, remoteText, getMediaName(localTree),
                                           localMap, log, logContext);
        }
    }
    // If there is no session yet, no handler stands on the socket to refuse packets, and only the
    // result tells the caller that SRTP is not running.
    if (slot != nullptr && *slot != nullptr) sessionStop(*slot);
    return result;
}

// Drops the caller's reference; sessionDestructor runs when it was the last.
void srtpSessionFree(SrtpSession *session) { mem_deref(session); }

}  // namespace tarvik
