// T.30 frames as the layer holds them: address, control, FCF and FIF bytes without flags and
// check sequence, the first bit on the line in the most significant bit of each byte. So T.30
// bit n of the FIF (from 1) is byte 2 + ceil(n / 8) under mask 0x80 >> ((n - 1) % 8):
//
//   FF C8 01 00 40 1F 00      a DIS: final frame, FCF 0x01, FIF bits 1-24
//         |  |  |  |  `-- bits 17-24: 0x0E minimum scan time 0 ms, 0x01 extension
//         |  |  |  `----- bits 9-16: 0x80 pollable, 0x3C rate, 0x02 fine, 0x01 2-D
//         |  |  `-------- bits 1-8 (non-standard facilities: none)
//         |  `----------- FCF (0x80 is the X bit)
//         `-------------- control: 0xC0 another frame follows, 0xC8 the final frame
//
// What T.30 sends least significant bit first (identity characters, ECM frame numbers, PPS
// counters) is bit-reversed through swap_table.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/strings.h"
#include "t30/t30_int.h"

namespace tarvik {

namespace {

constexpr uint8_t reverse8(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i)) r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}

struct SwapTable {
    uint8_t v[256];
    constexpr SwapTable() : v() {
        for (int i = 0; i < 256; i++) v[i] = reverse8(static_cast<uint8_t>(i));
    }
};
constexpr SwapTable kSwap;

}  // namespace

const uint8_t swap_table[256] = {
#define R(i) kSwap.v[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
#undef R
};
static_assert(kSwap.v[0x01] == 0x80 && kSwap.v[0x20] == 0x04 && kSwap.v[0x06] == 0x60);

namespace {

// Logs a received frame once: the readers may see the same frame more than once.
void logRxOnce(T30Instance *t, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void logRxOnce(T30Instance *t, int level, const char *fmt, ...) {
    if (t->v21.logged) return;
    t->v21.logged = 1;
    char line[768];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    t30Log(t, level, "%s", line);
}

void setStatusText(char *field, size_t size, const char *text) { strncpy4(field, static_cast<ssize_t>(size), text, 0); }

// The FIF bits the layer reads and writes: the octet of the frame they stand in and their mask
// there. The same bits mean what the peer can do in DIS and DTC, what the session uses in DCS.
struct FifBits {
    int octet;
    uint8_t mask;
};
constexpr FifBits kPollable = {4, 0x80};  // DIS and DTC: a document or certificate to poll
constexpr FifBits kReceiving = {4, 0x40};
constexpr FifBits kRate = {4, 0x3C};      // DIS and DTC: the modems; DCS and CTC: a T30Rate code
constexpr FifBits kFine = {4, 0x02};
constexpr FifBits kTwoD = {4, 0x01};
constexpr FifBits kScanTime = {5, 0x0E};  // an index into kScanMs
constexpr FifBits kMore24 = {5, 0x01};    // the extension bits: another FIF octet follows
constexpr FifBits kEcm = {6, 0x20};
constexpr FifBits kEcm64 = {6, 0x10};     // DCS: frames of 64 octets, else 256
constexpr FifBits kT6 = {6, 0x02};
constexpr FifBits kMore32 = {6, 0x01};
constexpr FifBits kMore40 = {7, 0x01};
constexpr FifBits kMore48 = {8, 0x01};
constexpr FifBits kBft = {9, 0x08};

// The modems a DIS or DTC offers (kRate), each code with those before it.
constexpr uint8_t kOffersV27Fallback = 0x00;  // V.27ter at 2400 bit/s only
constexpr uint8_t kOffersV27 = 0x10;
constexpr uint8_t kOffersV29 = 0x20;
constexpr uint8_t kOffersV29V27 = 0x30;
constexpr uint8_t kOffersV17 = 0x34;          // V.17, V.29 and V.27ter

// The identity fill: a space, sent least significant bit first.
constexpr uint8_t kIdFill = kSwap.v[static_cast<uint8_t>(' ')];
static_assert(kIdFill == 0x04);

bool has(const uint8_t *f, FifBits b) { return (f[b.octet] & b.mask) != 0; }
void set(uint8_t *f, FifBits b) { f[b.octet] |= b.mask; }

// The minimum scan time of a line in ms by its code; the negative ones depend on the resolution:
// -1 5 ms fine or 10 ms std, -2 20 or 40, -3 10 or 20.
constexpr int32_t kScanMs[8] = {20, 40, 10, -1, 5, -2, -3, 0};

// Whether a DIS, DTC or DCS of `length` octets offers or chooses binary file transfer.
bool bftBits(const uint8_t *f, int length) {
    return length > kBft.octet && has(f, kMore32) && has(f, kMore40) && has(f, kMore48) && has(f, kBft);
}

// The session rates by their code; 7200 and 9600 bit/s have one on V.29 and one on V.17.
const T30Rate kRates[] = {
    {0x00, 2400, T30_MODEM_V27_2400, TKM_V27_2400, "V27_2400"},
    {0x10, 4800, T30_MODEM_V27_4800, TKM_V27_4800, "V27_4800"},
    {0x20, 9600, T30_MODEM_V29, TKM_V29_9600, "V29_9600"},
    {0x30, 7200, T30_MODEM_V29, TKM_V29_7200, "V29_7200"},
    {0x04, 14400, T30_MODEM_V17, TKM_V17_14400, "V17_14400"},
    {0x14, 12000, T30_MODEM_V17, TKM_V17_12000, "V17_12000"},
    {0x24, 9600, T30_MODEM_V17, TKM_V17_9600, "V17_9600"},
    {0x34, 7200, T30_MODEM_V17, TKM_V17_7200, "V17_7200"},
};

// The frame our DIS, DTC and DCS start from (kLongLength octets written): the receiving bit, bit
// 20 (recording length), scan time code 7 (0 ms) and the extension to the ECM octet; with binary
// file transfer the extensions that lead to its bit.
constexpr int kShortLength = 7;
constexpr int kLongLength = 10;
void writeParameters(uint8_t *out, uint8_t fcf, bool bft) {
    const uint8_t head[kLongLength] = {
        T30_ADDRESS, T30_CONTROL_FINAL, fcf, 0x00, kReceiving.mask, 0x10 | kScanTime.mask | kMore24.mask, 0x00};
    memcpy(out, head, sizeof head);
    if (!bft) return;
    set(out, kMore32);
    set(out, kMore40);
    set(out, kMore48);
    set(out, kBft);
}

// The session rate of a DCS or CTC, or NULL for a code we do not know.
const T30Rate *rateOfCode(const uint8_t *f) {
    for (const T30Rate &r : kRates)
        if (r.code == (f[kRate.octet] & kRate.mask)) return &r;
    return nullptr;
}

// The session rate our DCS announces: 2400 bit/s for a rate no DCS names.
const T30Rate &dcsRate(const T30Instance *t) {
    const T30Rate *r = t30RateOf(t->session.rate, t->session.modem);
    return r != nullptr ? *r : kRates[0];
}

}  // namespace

const T30Rate *t30RateOf(int32_t rate, int32_t modem) {
    const T30Rate *any = nullptr;
    for (const T30Rate &r : kRates) {
        if (r.rate != rate) continue;
        if ((r.modem == T30_MODEM_V17) == (modem == T30_MODEM_V17)) return &r;
        if (any == nullptr) any = &r;
    }
    return any;
}

// ---- dumps ----

void dumpHex(char *text, size_t size, const uint8_t *bytes, int count, int limit) {
    if (size == 0) return;
    if (limit > 168) limit = 168;
    const int shown = count < limit ? count : limit;
    size_t at = 0;
    text[at++] = '(';
    for (int i = 0; i < shown && at + 4 < size; i++)
        at += static_cast<size_t>(snprintf(text + at, size - at, i == 0 ? "%02x" : " %02x", bytes[i]));
    snprintf(text + at, size - at, "%s", shown < count ? "...)" : ")");
}

void dumpV21RxBytes(T30Instance *t, int limit) {
    if (t->logLevels[TK_LOG_LAYER] > 1)
        dumpHex(t->dumpText, sizeof t->dumpText, t->v21.frame, t->v21.len, limit);
    else
        t->dumpText[0] = '\0';
}

void dumpV21TxBytes(T30Instance *t, const uint8_t *bytes, int count) {
    if (t->logLevels[TK_LOG_LAYER] != 0)
        dumpHex(t->dumpText, sizeof t->dumpText, bytes, count, 168);
    else
        t->dumpText[0] = '\0';
}

// ---- identities ----

void setFaxId(const char *text, uint8_t field[T30_ID_LENGTH]) {
    size_t n = strlen(text);
    if (n > T30_ID_LENGTH) n = T30_ID_LENGTH;
    for (size_t i = 0; i < n; i++) field[i] = swap_table[static_cast<uint8_t>(text[n - 1 - i])];
    for (size_t i = n; i < T30_ID_LENGTH; i++) field[i] = kIdFill;
}

int getFaxId(T30Instance *t, int code, const char *name) {
    if (t->v21.len <= 22) {
        t30Log(t, 0, "fax CSID block too short!");
        return T30_FR_INVALID;
    }
    int last = 22;
    while (last >= 3 && t->v21.frame[last] == kIdFill) last--;
    char id[T30_ID_LENGTH + 1];
    int n = 0;
    for (int i = last; i >= 3 && n < T30_ID_LENGTH; i--) id[n++] = static_cast<char>(swap_table[t->v21.frame[i]]);
    id[n] = '\0';
    // A status line must stay valid UTF-8 JSON whatever the peer sends.
    t30FilterIdentity(id);
    setStatusText(t->status.remoteCsid, sizeof t->status.remoteCsid, id);
    logRxOnce(t, 1, "Rx %s '%s'", name, id);
    return code;
}

// ---- decoders ----

int decodeDisDtc(T30Instance *t, int code, const char *name) {
    const uint8_t *f = t->v21.frame;
    const int len = t->v21.len;
    if (len <= 5) {
        t30Log(t, 0, "DIS/DTC too short!");
        return T30_FR_INVALID;
    }
    const T30Command &c = t->command;
    t->session.modem = 0;
    t->remote.pollable = has(f, kPollable);
    const char *rateText = "V27_TER_FALLBACK_2400";
    switch (f[kRate.octet] & kRate.mask) {
    case kOffersV27Fallback:
        t->remote.maxBps = 2400;
        t->remote.modem = T30_MODEM_V27_2400;
        break;
    case kOffersV27:
        t->remote.maxBps = 4800;
        t->remote.modem = T30_MODEM_V27_4800;
        rateText = "V27_TER_4800";
        if (c.bps > 4799) t->session.modem = T30_MODEM_V27_4800;
        break;
    case kOffersV29:
        t->remote.maxBps = 9600;
        t->remote.modem = T30_MODEM_V29;
        rateText = "V29_9600";
        if (c.bps > 9599) t->session.modem = T30_MODEM_V29;
        break;
    case kOffersV29V27:
        t->remote.maxBps = 9600;
        t->remote.modem = T30_MODEM_V29;
        rateText = "V29_V27_9600";
        if (c.bps > 7199)
            t->session.modem = T30_MODEM_V29;
        else if (c.bps > 4799)
            t->session.modem = T30_MODEM_V27_4800;
        break;
    case kOffersV17:
        t->remote.maxBps = 14400;
        t->remote.modem = T30_MODEM_V17;
        rateText = "V17_14400";
        if (c.bps >= 12000)
            t->session.modem = T30_MODEM_V17;
        else if (c.bps > 7199)
            t->session.modem = T30_MODEM_V29;
        else if (c.bps > 4799)
            t->session.modem = T30_MODEM_V27_4800;
        break;
    default: break;
    }
    t->remote.fine = has(f, kFine);
    if (has(f, kTwoD)) t->remote.mr = 1;
    int32_t scan = kScanMs[(f[kScanTime.octet] & kScanTime.mask) >> 1];
    if (scan == -1) scan = t->remote.fine ? 5 : 10;
    if (scan == -2) scan = t->remote.fine ? 20 : 40;
    if (scan == -3) scan = t->remote.fine ? 10 : 20;
    t->remote.minScanMs = scan;
    if (len > kEcm.octet && has(f, kMore24)) {
        t->remote.ecm = has(f, kEcm);
        if (t->remote.ecm) t->remote.ecmFrameSize = 256;
        t->remote.mmr = has(f, kT6);
    }
    if (!t->remote.mr)
        t->remote.t4Mode = T30_T4_MH;
    else if (t->remote.mmr && t->remote.ecm && c.ecm)
        t->remote.t4Mode = T30_T6_MMR;
    else
        t->remote.t4Mode = T30_T4_MR;

    t->session.rate = t->remote.maxBps < c.bps ? t->remote.maxBps : c.bps;
    t->session.fine = t->remote.fine < c.fineResolution ? t->remote.fine : c.fineResolution;
    t->session.ecmOn = t->remote.ecm < c.ecm ? t->remote.ecm : c.ecm;
    if (c.enableBft && t->session.ecmOn && bftBits(f, len)) t30UseBft(t, 1);
    t->session.ecmFrameSize = t->remote.ecmFrameSize;
    t->session.t4Mode = static_cast<uint32_t>(t->remote.t4Mode) < static_cast<uint32_t>(c.maxCompression)
                            ? t->remote.t4Mode
                            : c.maxCompression;
    t->session.mr = t->session.t4Mode == T30_T4_MR || t->session.t4Mode == T30_T6_MMR;
    t->session.mmr = t->session.t4Mode == T30_T6_MMR;

    setStatusText(t->status.compression, sizeof t->status.compression, t4Names[t->session.t4Mode]);
    setStatusText(t->status.speed, sizeof t->status.speed, rateText);
    t->status.fineResolution = t->session.fine;
    t->status.ecm = t->session.ecmOn;
    dumpV21RxBytes(t, 16);
    logRxOnce(t, 1, "Rx %s %s %s %s %s %s %s %s", name, rateText, t->remote.ecm ? "ECM" : "NOECM",
              t->remote.fine ? "fine" : "std", t4Names[t->remote.t4Mode], t->session.bftOn ? "BFT" : "NOBFT",
              t->remote.pollable ? "POLL" : "NOPOLL", t->dumpText);
    return code;
}

int decodeDcs(T30Instance *t) {
    const uint8_t *f = t->v21.frame;
    const int len = t->v21.len;
    if (len <= 5) {
        t30Log(t, 0, "DCS too short!");
        return T30_FR_INVALID;
    }
    T30Session &s = t->session;
    s.cryptoOk = s.rate = s.modem = s.fine = s.mr = s.minScanMs = 0;
    s.ecmOn = s.ecmFrameSize = s.mmr = s.t4Mode = 0;
    t30UseBft(t, 0);
    const char *rateText = "V27_2400";
    // An unknown rate code leaves rate 0: the training is then refused rather than checked at
    // a rate the sender never announced.
    if (const T30Rate *r = rateOfCode(f)) {
        t->session.rate = r->rate;
        t->session.modem = r->modem;
        rateText = r->text;
    }
    t->session.fine = has(f, kFine);
    if (has(f, kTwoD)) t->session.mr = 1;
    if (len > kEcm.octet && has(f, kMore24)) {
        if (has(f, kEcm)) {
            t->session.ecmOn = 1;
            t30EcmRxNewSession(t);
            t->session.ecmFrameSize = has(f, kEcm64) ? 64 : 256;
        }
        if (has(f, kT6)) t->session.mmr = 1;
    }
    if (t->session.ecmOn && bftBits(f, len)) {
        t30UseBft(t, 1);
        if (!t->command.enableBft) t30Log(t, 0, "Sender tries BFT which is not enabled locally!");
    }
    t->session.t4Mode = t->session.ecmOn && t->session.mmr ? T30_T6_MMR : t->session.mr ? T30_T4_MR : T30_T4_MH;
    setStatusText(t->status.compression, sizeof t->status.compression, t4Names[t->session.t4Mode]);
    setStatusText(t->status.speed, sizeof t->status.speed, rateText);
    t->status.fineResolution = t->session.fine;
    t->status.ecm = t->session.ecmOn;
    dumpV21RxBytes(t, 16);
    logRxOnce(t, 1, "Rx DCS %s %s %s %s %s %s", rateText, t->session.ecmOn ? "ECM" : "NOECM",
              t->session.fine ? "fine" : "std", t4Names[t->session.t4Mode], t->session.bftOn ? "BFT" : "NOBFT",
              t->dumpText);
    return T30_FR_DCS;
}

int decodeCtc(T30Instance *t) {
    if (t->v21.len <= 4) {
        t30Log(t, 0, "CTC too short!");
        return T30_FR_INVALID;
    }
    // A rate code we do not know changes nothing: the modulation in use stays.
    const char *rateText = t->status.speed;
    if (const T30Rate *r = rateOfCode(t->v21.frame)) {
        t->session.rate = r->rate;
        t->session.modem = r->modem;
        t->session.rxMode = r->mode;
        rateText = r->text;
        setStatusText(t->status.speed, sizeof t->status.speed, rateText);
    }
    dumpV21RxBytes(t, 16);
    logRxOnce(t, 1, "Rx CTC %s %s", rateText, t->dumpText);
    return T30_FR_CTC;
}

int decodePps(T30Instance *t) {
    // Post-message, page, block and frame count: a shorter frame is no PPS.
    if (t->v21.len < 7) {
        t30Log(t, 0, "PPS too short!");
        return T30_FR_INVALID;
    }
    const uint8_t *f = t->v21.frame;
    t->session.postMessage = f[3];
    const char *text = "???";
    switch (f[3]) {
    case T30_PPS_NULL: text = "NULL"; break;
    case T30_PPS_EOM: text = "EOM"; break;
    case T30_PPS_MPS: text = "MPS"; break;
    case T30_PPS_EOP: text = "EOP"; break;
    case T30_PPS_PRI_EOM: text = "PRI-EOM"; break;
    case T30_PPS_PRI_MPS: text = "PRI-MPS"; break;
    case T30_PPS_PRI_EOP: text = "PRI-EOP"; break;
    default: break;
    }
    t30EcmRxNotePps(t, swap_table[f[4]], swap_table[f[5]], swap_table[f[6]]);
    dumpV21RxBytes(t, 16);
    logRxOnce(t, 1, "Rx PPS-%s PC=%d BC=%d FC=%d %s", text, t->ecmRx.ppsPageCount, t->ecmRx.ppsBlockCount,
              swap_table[f[6]], t->dumpText);
    return T30_FR_PPS;
}

int decodePpr(T30Instance *t) {
    // Address, control, FCF and the whole 256-bit map: a shorter frame is no PPR.
    if (t->v21.len < 35) {
        t30Log(t, 0, "PPR too short!");
        return T30_FR_INVALID;
    }
    const int missing = t30EcmTxTakePpr(t, t->v21.frame + 3);
    dumpV21RxBytes(t, 35);
    logRxOnce(t, 1, "Rx PPR %d bad blocks %s", missing, t->dumpText);
    return T30_FR_PPR;
}

int decodeNsx(T30Instance *t, int code, const char *name) {
    dumpV21RxBytes(t, 16);
    logRxOnce(t, 1, "Rx %s %s", name, t->dumpText);
    return code;
}

int analyzeV21Frame(T30Instance *t) {
    dumpV21RxBytes(t, 64);
    t30Log(t, 2, "analyze V21 frame %s", t->dumpText);
    t->v21.finalFrame = 1;
    if (t->v21.len <= 2) {
        t30Log(t, 0, "V.21 frame too short! Len = %d", t->v21.len);
        t->v21.finalFrame = 0;
        return T30_FR_INVALID;
    }
    uint8_t fcf = t->v21.frame[2];
    if (fcf != T30_FCF_DTC && fcf != T30_FCF_CIG && fcf != T30_FCF_NSC) fcf ^= t->v21.xMask;
    t->v21.fcf = fcf;

    struct Simple {
        uint8_t fcf;
        int code;
        const char *log;  // NULL: no log
    };
    static const Simple kSimple[] = {
        // MCF and DCN are taken with or without the X bit, whoever sent the DIS.
        {T30_FCF_CFR, T30_FR_CFR, "Rx CFR"},
        {T30_FCF_FTT, T30_FR_FTT, "Rx FTT"},
        {T30_FCF_MCF, T30_FR_MCF, "Rx MCF"},
        {T30_FCF_X | T30_FCF_MCF, T30_FR_MCF, "Rx MCF"},
        {T30_FCF_RTN, T30_FR_RTN, "Rx RTN"},
        {T30_FCF_RTP, T30_FR_RTP, "Rx RTP"},
        {T30_FCF_PIN, T30_FR_PIN, "Rx PIN"},
        {T30_FCF_PIP, T30_FR_PIP, "Rx PIP"},
        {T30_FCF_RNR, T30_FR_RNR, "Rx RNR"},
        {T30_FCF_ERR, T30_FR_ERR, "Rx ERR"},
        {T30_FCF_SUB, T30_FR_SUB, "Rx SUB"},
        {T30_FCF_SID, T30_FR_SID, nullptr},
        {T30_FCF_CRP, T30_FR_CRP, "Rx CRP"},
        {T30_FCF_DCN, T30_FR_DCN, "Rx DCN"},
        {T30_FCF_X | T30_FCF_DCN, T30_FR_DCN, "Rx DCN"},
        {T30_FCF_EOM, T30_FR_EOM, "Rx EOM"},
        {T30_FCF_MPS, T30_FR_MPS, "Rx MPS"},
        {T30_FCF_EOR, T30_FR_EOR, "Rx EOR"},
        {T30_FCF_EOP, T30_FR_EOP, "Rx EOP"},
        {T30_FCF_RR, T30_FR_RR, "Rx RR"},
        {T30_FCF_PRI_EOM, T30_FR_EOM, "Rx PRI_EOM"},
        {T30_FCF_PRI_MPS, T30_FR_MPS, "Rx PRI_MPS"},
        {T30_FCF_PRI_EOP, T30_FR_EOP, "Rx PRI_EOP"},
        {T30_FCF_PWD, T30_FR_PWD, nullptr},
        {T30_FCF_SEP, T30_FR_SEP, "Rx SEP"},
    };
    for (const Simple &s : kSimple) {
        if (s.fcf != fcf) continue;
        if (s.log != nullptr) logRxOnce(t, 1, "%s", s.log);
        return s.code;
    }
    int code;
    switch (fcf) {
    case T30_FCF_DIS:
        code = decodeDisDtc(t, T30_FR_DIS, "DIS");
        // We answer a DIS: our frames carry the X bit from now on.
        if (code == T30_FR_DIS) t->session.txXBit = T30_FCF_X;
        break;
    case T30_FCF_DTC: code = decodeDisDtc(t, T30_FR_DTC, "DTC"); break;
    case T30_FCF_DCS: code = decodeDcs(t); break;
    case T30_FCF_CTC: code = decodeCtc(t); break;
    case T30_FCF_PPS: code = decodePps(t); break;
    case T30_FCF_PPR: code = decodePpr(t); break;
    case T30_FCF_CTR:
        dumpV21RxBytes(t, 16);
        logRxOnce(t, 1, "Rx CTR %s", t->dumpText);
        code = T30_FR_CTR;
        break;
    case T30_FCF_CSI: code = getFaxId(t, T30_FR_CSI, "CSI"); break;
    case T30_FCF_TSI: code = getFaxId(t, T30_FR_TSI, "TSI"); break;
    case T30_FCF_CIG: code = getFaxId(t, T30_FR_CIG, "CIG"); break;
    case T30_FCF_NSF: code = decodeNsx(t, T30_FR_NSF, "NSF"); break;
    case T30_FCF_NSC: code = decodeNsx(t, T30_FR_NSC, "NSC"); break;
    case T30_FCF_NSS: code = decodeNsx(t, T30_FR_NSS, "NSS"); break;
    default:
        dumpV21RxBytes(t, 16);
        logRxOnce(t, 0, "Rx INVALID CMD %02X %s", t->v21.frame[2], t->dumpText);
        code = T30_FR_INVALID;
        break;
    }
    switch (code) {
    case T30_FR_CSI: case T30_FR_TSI: case T30_FR_CIG: case T30_FR_NSF: case T30_FR_NSC: case T30_FR_NSS:
    case T30_FR_INVALID:
        t->v21.finalFrame = 0;
        break;
    default: break;
    }
    return code;
}

// ---- builders ----

int buildDisDtc(T30Instance *t, int dtc, uint8_t *out) {
    const T30Command &c = t->command;
    const int len = c.enableBft ? kLongLength : kShortLength;
    writeParameters(out, dtc ? T30_FCF_DTC : T30_FCF_DIS, c.enableBft);
    if (c.enableBft && c.localCertificate[0] != '\0' && (dtc || t->session.cryptoOk)) set(out, kPollable);
    switch (c.bps) {
    case 2400: break;
    case 4800: out[kRate.octet] |= kOffersV27; break;
    case 9600: out[kRate.octet] |= kOffersV29V27; break;
    case 14400: out[kRate.octet] |= kOffersV17; break;
    default:
        t30Log(t, 0, "Unsupported fax receive bit rate: %d", c.bps);
        break;
    }
    if (c.fineResolution) set(out, kFine);
    if (c.coding2D) set(out, kTwoD);
    if (c.ecm) {
        set(out, kEcm);
        if (c.coding2D) set(out, kT6);
    }
    return len;
}

int buildDcs(T30Instance *t, uint8_t *out) {
    int len = t->session.bftOn ? kLongLength : kShortLength;
    writeParameters(out, T30_FCF_DCS, t->session.bftOn);
    // The peer's own scan time, 0 ms for any we have no code for.
    int scanCode = 7;
    for (int i = 0; i < 8; i++)
        if (kScanMs[i] == t->remote.minScanMs) scanCode = i;
    out[kScanTime.octet] = static_cast<uint8_t>((out[kScanTime.octet] & ~kScanTime.mask) | scanCode << 1);
    out[kRate.octet] |= dcsRate(t).code;
    if (t->session.fine) set(out, kFine);
    if (t->session.ecmOn) set(out, kEcm);
    if (t->session.t4Mode == T30_T4_MR) set(out, kTwoD);
    if (t->session.t4Mode == T30_T6_MMR) set(out, kT6);
    // Nothing in the octet after the extension: the frame ends before it.
    if (out[kEcm.octet] == 0) {
        out[kMore24.octet] &= static_cast<uint8_t>(~kMore24.mask);
        len = kEcm.octet;
    }
    return len;
}

int buildCtc(const T30Instance *t, uint8_t *out) {
    out[0] = T30_ADDRESS;
    out[1] = T30_CONTROL_FINAL;
    out[2] = T30_FCF_CTC;
    out[3] = 0x00;
    // A rate no DCS names goes as 9600 bit/s.
    const T30Rate *rate = t30RateOf(t->session.rate, t->session.modem);
    if (rate == nullptr) rate = t30RateOf(9600, t->session.modem);
    out[4] = static_cast<uint8_t>(kReceiving.mask | rate->code);
    if (t->session.fine) set(out, kFine);
    if (t->session.t4Mode == T30_T4_MR || t->session.t4Mode == T30_T6_MMR) set(out, kTwoD);
    return 5;
}

int buildPps(const T30Instance *t, uint8_t *out) {
    out[0] = T30_ADDRESS;
    out[1] = T30_CONTROL_FINAL;
    out[2] = T30_FCF_PPS;
    if (t->session.bftOn) {
        out[3] = t->workers.txBlockFinal ? T30_PPS_EOP : T30_PPS_NULL;
        out[4] = 0;
    } else {
        out[3] = t->ecmTx.lastFrameSent ? (t->workers.txPageLast ? T30_PPS_EOP : T30_PPS_MPS) : T30_PPS_NULL;
        out[4] = swap_table[static_cast<uint8_t>(t->workers.txPageNumber - 1)];
    }
    out[5] = swap_table[t->ecmTx.blockNumber];
    out[6] = swap_table[static_cast<uint8_t>(t->ecmTx.frameCount - 1)];
    return 7;
}

int buildPpr(const T30Instance *t, uint8_t *out, int *missing) {
    out[0] = T30_ADDRESS;
    out[1] = T30_CONTROL_FINAL;
    out[2] = T30_FCF_PPR;
    memset(out + 3, 0, 32);
    int count = 0;
    for (int i = 0; i < T30_ECM_FRAMES; i++) {
        const bool lost = t->ecmRx.frameLens[i] == 0;
        if (i > t->ecmRx.ppsFrameCount || lost) out[3 + i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        if (lost && i <= t->ecmRx.ppsFrameCount) count++;
    }
    *missing = count;
    return 35;
}

// ---- sending ----

int sendV21Frame(T30Instance *t, const uint8_t *bytes, int length, int flags) {
    TkDataBuffer *block = tkDataBufferAlloc(length);
    if (block == nullptr) {
        t30Log(t, 0, "out of memory in %s", __func__);
        return -1;
    }
    uint8_t *out = tkDataBufferGetWrAddress(block, nullptr);
    memcpy(out, bytes, static_cast<size_t>(length));
    if (length > 2) out[2] |= t->session.txXBit;
    tkDataBufferAddBufferFill(block, length);
    tkDataBufferSetMode(block, TKM_V21_C2);
    tkDataBufferSetFlags(block, flags);
    tkDataBufferSetSpeedUp(block, t->session.speedUp);
    dumpV21TxBytes(t, out, length);
    t30Log(t, 2, "sendV21Frame, len=%d %s", length, t->dumpText);
    return tkEnqueueTxData(t->channel, block) == 0 ? 0 : -1;
}

namespace {

constexpr int kFirstOfPair = TKF_HDLC | TKF_LONG_TRAIN;  // 0x05
constexpr int kEndOfPair = TKF_END_OF_MODE | TKF_HDLC;   // 0x14
constexpr int kSingle = TKF_END_OF_MODE | TKF_HDLC | TKF_LONG_TRAIN;

void sendIdentity(T30Instance *t, uint8_t fcf) {
    uint8_t frame[3 + T30_ID_LENGTH] = {T30_ADDRESS, T30_CONTROL_MORE, fcf};
    setFaxId(t->command.csid, frame + 3);
    (void)sendV21Frame(t, frame, sizeof frame, kFirstOfPair);
}

// The texts a DIS or DTC log line names.
void logDisDtc(T30Instance *t, const char *what, const uint8_t *f) {
    const T30Command &c = t->command;
    const char *rate = "V17_14400";
    switch (c.bps) {
    case 2400: rate = "V27_2400"; break;
    case 4800: rate = "V27_4800"; break;
    case 9600: rate = "V29_9600"; break;
    default: break;
    }
    t30Log(t, 1, "Tx %s %s %s %s %s %s %s", what, rate, c.ecm ? "ECM" : "NOECM", c.fineResolution ? "fine" : "std",
           c.coding2D ? (c.ecm ? "T.4-MR/T.6-MMR" : "T.4-MR") : "T.4-MH", c.enableBft ? "BFT" : "NOBFT",
           has(f, kPollable) ? "POLL" : "NOPOLL");
}

void sendSingle(T30Instance *t, uint8_t fcf, const char *log) {
    sendSilence(t, 75);
    const uint8_t frame[3] = {T30_ADDRESS, T30_CONTROL_FINAL, fcf};
    if (log != nullptr) t30Log(t, 1, "%s", log);
    (void)sendV21Frame(t, frame, 3, kSingle);
}

}  // namespace

void sendNsfCsiDis(T30Instance *t) {
    uint8_t dis[10];
    t->v21.xMask = T30_FCF_X;
    const int len = buildDisDtc(t, 0, dis);
    t30Log(t, 1, "Tx CSI");
    sendIdentity(t, T30_FCF_CSI);
    logDisDtc(t, "DIS", dis);
    (void)sendV21Frame(t, dis, len, kEndOfPair);
    t->session.disCount++;
}

void sendNscCigDtc(T30Instance *t) {
    uint8_t dtc[10];
    const int len = buildDisDtc(t, 1, dtc);
    t30Log(t, 1, "Tx CIG");
    sendIdentity(t, T30_FCF_CIG);
    logDisDtc(t, "Dtc", dtc);
    (void)sendV21Frame(t, dtc, len, kEndOfPair);
    t->session.dtcCount++;
}

void sendNssTsiDcs(T30Instance *t) {
    uint8_t dcs[10];
    const int len = buildDcs(t, dcs);
    const char *rateText = dcsRate(t).text;
    sendSilence(t, 75);
    t30Log(t, 1, "Tx TSI");
    sendIdentity(t, T30_FCF_TSI);
    setStatusText(t->status.speed, sizeof t->status.speed, rateText);
    t30Log(t, 1, "Tx DCS %s %s %s %s %s", rateText, t->session.ecmOn ? "ECM" : "NOECM",
           t->session.fine ? "fine" : "std",
           t4Names[t->session.t4Mode >= 0 && t->session.t4Mode <= 2 ? t->session.t4Mode : 0],
           t->session.bftOn ? "BFT" : "NOBFT");
    (void)sendV21Frame(t, dcs, len, kEndOfPair);
}

void sendCtc(T30Instance *t) {
    uint8_t ctc[5];
    const int len = buildCtc(t, ctc);
    // The pages go on at the rate the CTC names: the status says so from now on.
    setStatusText(t->status.speed, sizeof t->status.speed, dcsRate(t).text);
    t30Log(t, 1, "Tx CTC %s", dcsRate(t).text);
    sendSilence(t, 75);
    (void)sendV21Frame(t, ctc, len, kSingle);
}

void sendPps(T30Instance *t) {
    uint8_t pps[7];
    (void)buildPps(t, pps);
    const char *text = pps[3] == T30_PPS_EOP ? "EOP" : pps[3] == T30_PPS_MPS ? "MPS" : "NULL";
    t30Log(t, 1, "Tx PPS-%s PC=%d BC=%d FC=%d", text, t->session.bftOn ? 0 : t->workers.txPageNumber - 1,
           t->ecmTx.blockNumber, t->ecmTx.frameCount - 1);
    sendSilence(t, 75);
    (void)sendV21Frame(t, pps, 7, kSingle);
}

void sendPpr(T30Instance *t) {
    uint8_t ppr[35];
    int missing = 0;
    (void)buildPpr(t, ppr, &missing);
    sendSilence(t, 75);
    if (t->pprDropCount > 0) {
        // A broken PPR on purpose, so that the peer repeats its PPS.
        t->pprDropCount--;
        (void)sendV21Frame(t, ppr, 1, kSingle);
    } else {
        t->status.ecmErrorBlocks += missing;
        t->status.ecmRetransmissions++;
        (void)sendV21Frame(t, ppr, 35, kSingle);
    }
    dumpV21TxBytes(t, ppr + 3, 32);
    t30Log(t, 1, "Tx PPR %d bad block(s) %s", missing, t->dumpText);
}

void sendMpsEop(T30Instance *t) {
    sendSingle(t, t->workers.txPageLast ? T30_FCF_EOP : T30_FCF_MPS, t->workers.txPageLast ? "Tx EOP" : "Tx MPS");
}
void sendCtr(T30Instance *t) { sendSingle(t, T30_FCF_CTR, "Tx CTR"); }
void sendRr(T30Instance *t) { sendSingle(t, T30_FCF_RR, "Tx RR"); }
void sendCfr(T30Instance *t) { sendSingle(t, T30_FCF_CFR, "Tx CFR"); }
void sendFtt(T30Instance *t) { sendSingle(t, T30_FCF_FTT, "Tx FTT"); }
void sendRtn(T30Instance *t) { sendSingle(t, T30_FCF_RTN, "Tx RTN"); }
void sendMcf(T30Instance *t) { sendSingle(t, T30_FCF_MCF, "Tx MCF"); }

void sendDcn(T30Instance *t) {
    t->session.speedUp = 0;
    sendSingle(t, T30_FCF_DCN, "Tx DCN");
    sendSilence(t, 400);
}

void sendCrp(T30Instance *t) {
    sendSingle(t, T30_FCF_CRP, nullptr);
    t30Log(t, 1, "Tx CRP");
}

}  // namespace tarvik
