#pragma once
// SRTP keying by SDP crypto attributes (SDES, RFC 4568). The local a=crypto line gives the keys
// this side sends with, the remote line the keys the peer's packets are checked with; the two
// are paired by their tag. Each line holds up to three inline keys with their MKIs, and each key
// gets one SRTP context (media/srtp.h).
//
// A session hooks the protection into the RTP socket: a handler at layer 10 on the RTP and the
// RTCP UDP socket protects every outgoing RTP or RTCP datagram after the RTP stack built it, and
// checks and decrypts every incoming one before the stack decodes it. Nothing leaves or enters
// unprotected while a session stands: until its keys are running (or after a keying failed)
// every RTP or RTCP datagram is stopped in both directions.
//
// Re-keying keeps the previous receive keys as old keys, tried when the current ones fail, until
// a packet decrypts with the current keys; the send streams' packet counters carry over into the
// new send contexts. A receive line that did not change keeps its contexts as they are.
//
// Log lines go through the RTP driver's log function under log-name index 1. They name the suite,
// the MKI and at most an 8-digit fingerprint of a key (the start of its SHA-256), never the key.
// Everything runs on the event-loop thread.

#include <cstdint>

#include "engine/tk_types.h"
#include "media/rtpmap.h"
#include "media/srtp.h"

struct rtp_sock;

namespace tarvik {

constexpr int SRTP_KEY_SLOTS = 4;       // key slots of a line; slots 0 to 2 are used
constexpr int SRTP_MAX_LINE_KEYS = 3;   // inline keys one line may carry
constexpr int SRTP_HELPER_LAYER = 10;   // of the UDP handlers
constexpr int SRTP_MAX_MKI_LENGTH = 128;  // octets (RFC 4568); values fit 31 bits

// The suite a new session's key sets carry until a line has been decoded.
extern const char preferred_suite[];

// One key of an a=crypto line.
struct CryptoKeySlot {
    uint8_t key[32];      // master key followed by master salt (30 octets for AES_CM, 28 for GCM)
    char method[32];      // "inline"
    char keyText[64];     // the base64 text; empty marks an unused slot
    char lifetime[16];    // as written, or "2^31" when the key has an MKI but no lifetime; unused
    int32_t mkiValue;     // 0 without MKI
    int32_t mkiLength;    // octets; 0 without MKI
    char fingerprint[9];  // 8 hex digits of SHA-256(key): what log lines show of the key
};

// One decoded a=crypto line.
struct CryptoAttribute {
    int32_t tag;
    char suite[32];
    char sessionParams[128];  // the rest of the line after the key parameters; stored, unused
    CryptoKeySlot keys[SRTP_KEY_SLOTS];
    int32_t keyCount;
};

struct SrtpSession;

// --- suites ---

// The suite number of srtp_alloc for a keying suite name (AES_CM_128_HMAC_SHA1_32,
// AES_CM_128_HMAC_SHA1_80, AEAD_AES_128_GCM, compared without case), or -1.
int srtpSuiteByName(const char *name);
// Master key + salt octets of a keying suite number: 30 or 28; 0 for others.
int srtpMasterKeyLength(int suite);

// --- decoding ---

// crypto_decode decodes one a=crypto value (tag, suite, key parameters, session parameters; the
// text after "a=crypto:") into attr, keeping the keys whose method is `method`. Returns 0, -1
// for an unsupported suite or a line that breaks the rules below, -2 for more than three keys.
// Refused: a missing part, a key text that is not base64 of exactly the suite's key + salt
// octets, a line without a key, an MKI longer than 128 octets or with a value that does not fit
// it or 31 bits, several keys that do not all carry MKIs of one length with distinct values. log may be
// NULL.
int crypto_decode(CryptoAttribute *attr, const char *text, const char *method, TkLogFn log, TkChannel *logContext);

// --- sessions ---

// srtpUpdate pairs the crypto lines of the local and the remote map's audio media and keys the
// session in *slot for the RTP socket rs (srtp_createOrUpdate). Returns 0 when SRTP is keyed,
// and also when neither SDP asks for it (a line missing on one side and neither profile
// RTP/SAVP): a session in *slot is then released and media runs plain. Returns non-zero when
// SRTP is asked for and cannot be keyed (no lines with RTP/SAVP, several lines on both sides,
// tags that do not match, a line that does not decode): the caller fails the open or re-open,
// and a session in *slot stops all traffic until a later keying succeeds.
int srtpUpdate(SrtpSession **slot, struct rtp_sock *rs, const RtpMap *localMap, const RtpMap *remoteMap,
               TkLogFn log, TkChannel *logContext);

// srtp_createOrUpdate makes the session in *slot for rs (IPPROTO_UDP only), or re-keys the one
// there, from the local and the remote crypto value. Received RTP is taken only with a payload
// type that receiveMap (the local SDP's map: what the peer was told to send) lists; the session
// keeps its own copy of that list. sessionName shows only in log lines. Returns 0; 22 for
// missing arguments; 93 for another protocol; 12 without memory; the handler registration's
// error; 71 when the lines do not decode or their contexts cannot be made, in which case the
// session stays in *slot with all traffic stopped.
int srtp_createOrUpdate(SrtpSession **slot, struct rtp_sock *rs, int protocol, const char *localCrypto,
                        const char *remoteCrypto, const char *sessionName, const RtpMap *receiveMap, TkLogFn log,
                        TkChannel *logContext);

// srtpSessionFree releases the session: its handlers leave the sockets, its contexts and keys are
// wiped, and its counters are logged. NULL is ignored.
void srtpSessionFree(SrtpSession *session);

}  // namespace tarvik
