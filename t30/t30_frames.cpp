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

// Rate codes of DCS and CTC (FIF bits 11-14, byte 4 & 0x3C).
struct DcsRate {
    uint8_t code;
    int32_t rate;
    int32_t modem;
    int32_t rxMode;
    const char *text;
};
const DcsRate kDcsRates[] = {
    {0x00, 2400, T30_MODEM_V27_2400, TKM_V27_2400, "V27_2400"},
    {0x10, 4800, T30_MODEM_V27_4800, TKM_V27_4800, "V27_4800"},
    {0x20, 9600, T30_MODEM_V29, TKM_V29_9600, "V29_9600"},
    {0x30, 7200, T30_MODEM_V29, TKM_V29_7200, "V29_7200"},
    {0x04, 14400, T30_MODEM_V17, TKM_V17_14400, "V17_14400"},
    {0x14, 12000, T30_MODEM_V17, TKM_V17_12000, "V17_12000"},
    {0x24, 9600, T30_MODEM_V17, TKM_V17_9600, "V17_9600"},
    {0x34, 7200, T30_MODEM_V17, TKM_V17_7200, "V17_7200"},
};

const DcsRate *dcsRate(uint8_t byte4) {
    for (const DcsRate &r : kDcsRates)
        if (r.code == (byte4 & 0x3C)) return &r;
    return nullptr;
}

// The rate bits and text of DCS for a rate and modem (CTC differs at 9600 only in the text).
uint8_t dcsRateBits(int32_t rate, int32_t modem, const char **text) {
    const bool v17 = modem == T30_MODEM_V17;
    switch (rate) {
    case 4800: *text = "V27_4800"; return 0x10;
    case 7200: *text = v17 ? "V17_7200" : "V29_7200"; return v17 ? 0x34 : 0x30;
    case 9600: *text = v17 ? "V17_9600" : "V29_9600"; return v17 ? 0x24 : 0x20;
    case 12000: *text = "V17_12000"; return 0x14;
    case 14400: *text = "V17_14400"; return 0x04;
    default: *text = "V27_2400"; return 0x00;
    }
}

}  // namespace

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
    for (size_t i = n; i < T30_ID_LENGTH; i++) field[i] = 0x04;
}

int getFaxId(T30Instance *t, int code, const char *name) {
    if (t->v21.len <= 22) {
        t30Log(t, 0, "fax CSID block too short!");
        return T30_FR_INVALID;
    }
    int last = 22;
    while (last >= 3 && t->v21.frame[last] == 0x04) last--;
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
    t->remote.pollable = (f[4] & 0x80) != 0;
    const char *rateText = "V27_TER_FALLBACK_2400";
    switch (f[4] & 0x3C) {
    case 0x00:
        t->remote.maxBps = 2400;
        t->remote.modem = T30_MODEM_V27_2400;
        break;
    case 0x10:
        t->remote.maxBps = 4800;
        t->remote.modem = T30_MODEM_V27_4800;
        rateText = "V27_TER_4800";
        if (c.bps > 4799) t->session.modem = T30_MODEM_V27_4800;
        break;
    case 0x20:
        t->remote.maxBps = 9600;
        t->remote.modem = T30_MODEM_V29;
        rateText = "V29_9600";
        if (c.bps > 9599) t->session.modem = T30_MODEM_V29;
        break;
    case 0x30:
        t->remote.maxBps = 9600;
        t->remote.modem = T30_MODEM_V29;
        rateText = "V29_V27_9600";
        if (c.bps > 7199)
            t->session.modem = T30_MODEM_V29;
        else if (c.bps > 4799)
            t->session.modem = T30_MODEM_V27_4800;
        break;
    case 0x34:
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
    t->remote.fine = (f[4] & 0x02) != 0;
    if (f[4] & 0x01) t->remote.mr = 1;
    static const int32_t scanMs[8] = {20, 40, 10, -1, 5, -2, -3, 0};
    int32_t scan = scanMs[(f[5] & 0x0E) >> 1];
    if (scan == -1) scan = t->remote.fine ? 5 : 10;
    if (scan == -2) scan = t->remote.fine ? 20 : 40;
    if (scan == -3) scan = t->remote.fine ? 10 : 20;
    t->remote.minScanMs = scan;
    if (len > 6 && (f[5] & 0x01)) {
        t->remote.ecm = (f[6] & 0x20) != 0;
        if (t->remote.ecm) t->remote.ecmFrameSize = 256;
        t->remote.mmr = (f[6] & 0x02) != 0;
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
    if (len > 9 && c.enableBft && t->session.ecmOn && (f[6] & 0x01) && (f[7] & 0x01) && (f[8] & 0x01) && (f[9] & 0x08))
        t30UseBft(t, 1);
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
    if (const DcsRate *r = dcsRate(f[4])) {
        t->session.rate = r->rate;
        t->session.modem = r->modem;
        rateText = r->text;
    }
    t->session.fine = (f[4] & 0x02) != 0;
    if (f[4] & 0x01) t->session.mr = 1;
    if (len > 6 && (f[5] & 0x01)) {
        if (f[6] & 0x20) {
            t->session.ecmOn = 1;
            t30EcmRxNewSession(t);
            t->session.ecmFrameSize = (f[6] & 0x10) ? 64 : 256;
        }
        if (f[6] & 0x02) t->session.mmr = 1;
    }
    if (len > 9 && t->session.ecmOn && (f[6] & 0x01) && (f[7] & 0x01) && (f[8] & 0x01) && (f[9] & 0x08)) {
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
    const char *rateText = "V27_2400";
    if (const DcsRate *r = dcsRate(t->v21.frame[4])) {
        t->session.rate = r->rate;
        t->session.modem = r->modem;
        t->session.rxMode = r->rxMode;
        rateText = r->text;
    }
    setStatusText(t->status.speed, sizeof t->status.speed, rateText);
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
    case 0x00: text = "NULL"; break;
    case 0xF1: text = "EOM"; break;
    case 0xF2: text = "MPS"; break;
    case 0xF4: text = "EOP"; break;
    case 0xF9: text = "PRI-EOM"; break;
    case 0xFA: text = "PRI-MPS"; break;
    case 0xFC: text = "PRI-EOP"; break;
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
    if (fcf != 0x81 && fcf != 0x82 && fcf != 0x84) fcf ^= t->v21.xMask;
    t->v21.fcf = fcf;

    struct Simple {
        uint8_t fcf;
        int code;
        const char *log;  // NULL: no log
    };
    static const Simple kSimple[] = {
        {0x21, T30_FR_CFR, "Rx CFR"},     {0x22, T30_FR_FTT, "Rx FTT"},         {0x31, T30_FR_MCF, "Rx MCF"},
        {0xB1, T30_FR_MCF, "Rx MCF"},     {0x32, T30_FR_RTN, "Rx RTN"},         {0x33, T30_FR_RTP, "Rx RTP"},
        {0x34, T30_FR_PIN, "Rx PIN"},     {0x35, T30_FR_PIP, "Rx PIP"},         {0x37, T30_FR_RNR, "Rx RNR"},
        {0x38, T30_FR_ERR, "Rx ERR"},     {0x43, T30_FR_SUB, "Rx SUB"},         {0x45, T30_FR_SID, nullptr},
        {0x58, T30_FR_CRP, "Rx CRP"},     {0x5F, T30_FR_DCN, "Rx DCN"},         {0xDF, T30_FR_DCN, "Rx DCN"},
        {0x71, T30_FR_EOM, "Rx EOM"},     {0x72, T30_FR_MPS, "Rx MPS"},         {0x73, T30_FR_EOR, "Rx EOR"},
        {0x74, T30_FR_EOP, "Rx EOP"},     {0x76, T30_FR_RR, "Rx RR"},           {0x79, T30_FR_EOM, "Rx PRI_EOM"},
        {0x7A, T30_FR_MPS, "Rx PRI_MPS"}, {0x7C, T30_FR_EOP, "Rx PRI_EOP"},     {0x83, T30_FR_PWD, nullptr},
        {0x85, T30_FR_SEP, "Rx SEP"},
    };
    for (const Simple &s : kSimple) {
        if (s.fcf != fcf) continue;
        if (s.log != nullptr) logRxOnce(t, 1, "%s", s.log);
        return s.code;
    }
    int code;
    switch (fcf) {
    case 0x01:
        code = decodeDisDtc(t, T30_FR_DIS, "DIS");
        if (code == T30_FR_DIS) t->session.txXBit = 0x80;
        break;
    case 0x81: code = decodeDisDtc(t, T30_FR_DTC, "DTC"); break;
    case 0x41: code = decodeDcs(t); break;
    case 0x48: code = decodeCtc(t); break;
    case 0x7D: code = decodePps(t); break;
    case 0x3D: code = decodePpr(t); break;
    case 0x23:
        dumpV21RxBytes(t, 16);
        logRxOnce(t, 1, "Rx CTR %s", t->dumpText);
        code = T30_FR_CTR;
        break;
    case 0x02: code = getFaxId(t, T30_FR_CSI, "CSI"); break;
    case 0x42: code = getFaxId(t, T30_FR_TSI, "TSI"); break;
    case 0x82: code = getFaxId(t, T30_FR_CIG, "CIG"); break;
    case 0x04: code = decodeNsx(t, T30_FR_NSF, "NSF"); break;
    case 0x84: code = decodeNsx(t, T30_FR_NSC, "NSC"); break;
    case 0x44: code = decodeNsx(t, T30_FR_NSS, "NSS"); break;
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
    static const uint8_t kShort[7] = {0xFF, 0xC8, 0x01, 0x00, 0x40, 0x1F, 0x00};
    static const uint8_t kLong[10] = {0xFF, 0xC8, 0x01, 0x00, 0x40, 0x1F, 0x01, 0x01, 0x01, 0x08};
    const int len = c.enableBft ? 10 : 7;
    memcpy(out, c.enableBft ? kLong : kShort, static_cast<size_t>(len));
    if (dtc) out[2] = 0x81;
    if (c.enableBft && c.localCertificate[0] != '\0' && (dtc || t->session.cryptoOk)) out[4] |= 0x80;
    switch (c.bps) {
    case 2400: break;
    case 4800: out[4] |= 0x10; break;
    case 9600: out[4] |= 0x30; break;
    case 14400: out[4] |= 0x34; break;
    default:
        t30Log(t, 0, "Unsupported fax receive bit rate: %d", c.bps);
        break;
    }
    if (c.fineResolution) out[4] |= 0x02;
    if (c.coding2D) out[4] |= 0x01;
    if (c.ecm) {
        out[6] |= 0x20;
        if (c.coding2D) out[6] |= 0x02;
    }
    return len;
}

int buildDcs(T30Instance *t, uint8_t *out) {
    static const uint8_t kShort[7] = {0xFF, 0xC8, 0x41, 0x00, 0x40, 0x1F, 0x00};
    static const uint8_t kLong[10] = {0xFF, 0xC8, 0x41, 0x00, 0x40, 0x1F, 0x01, 0x01, 0x01, 0x08};
    int len = t->session.bftOn ? 10 : 7;
    memcpy(out, t->session.bftOn ? kLong : kShort, static_cast<size_t>(len));
    switch (t->remote.minScanMs) {
    case 5: out[5] = 0x19; break;
    case 10: out[5] = 0x15; break;
    case 20: out[5] = 0x11; break;
    case 40: out[5] = 0x13; break;
    default: out[5] = 0x1F; break;
    }
    const char *rateText;
    out[4] |= dcsRateBits(t->session.rate, t->session.modem, &rateText);
    if (t->session.fine) out[4] |= 0x02;
    if (t->session.ecmOn) out[6] |= 0x20;
    if (t->session.t4Mode == T30_T4_MR) out[4] |= 0x01;
    if (t->session.t4Mode == T30_T6_MMR) out[6] |= 0x02;
    if (out[6] == 0) {
        out[5] &= 0xFE;
        len = 6;
    }
    return len;
}

int buildCtc(const T30Instance *t, uint8_t *out) {
    out[0] = 0xFF;
    out[1] = 0xC8;
    out[2] = 0x48;
    out[3] = 0x00;
    const bool v17 = t->session.modem == T30_MODEM_V17;
    uint8_t bits;
    switch (t->session.rate) {
    case 2400: bits = 0x00; break;
    case 4800: bits = 0x10; break;
    case 7200: bits = v17 ? 0x34 : 0x30; break;
    case 12000: bits = 0x14; break;
    case 14400: bits = 0x04; break;
    default: bits = v17 ? 0x24 : 0x20; break;
    }
    out[4] = static_cast<uint8_t>(0x40 | bits | (t->session.fine ? 0x02 : 0) |
                                  (t->session.t4Mode == T30_T4_MR || t->session.t4Mode == T30_T6_MMR ? 0x01 : 0));
    return 5;
}

int buildPps(const T30Instance *t, uint8_t *out) {
    out[0] = 0xFF;
    out[1] = 0xC8;
    out[2] = 0x7D;
    if (t->session.bftOn) {
        out[3] = t->workers.txBlockFinal ? 0xF4 : 0x00;
        out[4] = 0;
    } else {
        out[3] = t->ecmTx.lastFrameSent ? (t->workers.txPageLast ? 0xF4 : 0xF2) : 0x00;
        out[4] = swap_table[static_cast<uint8_t>(t->workers.txPageNumber - 1)];
    }
    out[5] = swap_table[t->ecmTx.blockNumber];
    out[6] = swap_table[static_cast<uint8_t>(t->ecmTx.frameCount - 1)];
    return 7;
}

int buildPpr(const T30Instance *t, uint8_t *out, int *missing) {
    out[0] = 0xFF;
    out[1] = 0xC8;
    out[2] = 0x3D;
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
    uint8_t frame[3 + T30_ID_LENGTH] = {0xFF, 0xC0, fcf};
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
           (f[4] & 0x80) ? "POLL" : "NOPOLL");
}

void sendSingle(T30Instance *t, uint8_t fcf, const char *log) {
    sendSilence(t, 75);
    const uint8_t frame[3] = {0xFF, 0xC8, fcf};
    if (log != nullptr) t30Log(t, 1, "%s", log);
    (void)sendV21Frame(t, frame, 3, kSingle);
}

}  // namespace

void sendNsfCsiDis(T30Instance *t) {
    uint8_t dis[10];
    t->v21.xMask = 0x80;
    const int len = buildDisDtc(t, 0, dis);
    t30Log(t, 1, "Tx CSI");
    sendIdentity(t, 0x02);
    logDisDtc(t, "DIS", dis);
    (void)sendV21Frame(t, dis, len, kEndOfPair);
    t->session.disCount++;
}

void sendNscCigDtc(T30Instance *t) {
    uint8_t dtc[10];
    const int len = buildDisDtc(t, 1, dtc);
    t30Log(t, 1, "Tx CIG");
    sendIdentity(t, 0x82);
    logDisDtc(t, "Dtc", dtc);
    (void)sendV21Frame(t, dtc, len, kEndOfPair);
    t->session.dtcCount++;
}

void sendNssTsiDcs(T30Instance *t) {
    uint8_t dcs[10];
    const int len = buildDcs(t, dcs);
    const char *rateText;
    (void)dcsRateBits(t->session.rate, t->session.modem, &rateText);
    sendSilence(t, 75);
    t30Log(t, 1, "Tx TSI");
    sendIdentity(t, 0x42);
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
    const char *rateText;
    (void)dcsRateBits(t->session.rate, t->session.modem, &rateText);
    t30Log(t, 1, "Tx CTC %s", rateText);
    sendSilence(t, 75);
    (void)sendV21Frame(t, ctc, len, kSingle);
}

void sendPps(T30Instance *t) {
    uint8_t pps[7];
    (void)buildPps(t, pps);
    const char *text = pps[3] == 0xF4 ? "EOP" : pps[3] == 0xF2 ? "MPS" : "NULL";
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
    sendSingle(t, t->workers.txPageLast ? 0x74 : 0x72, t->workers.txPageLast ? "Tx EOP" : "Tx MPS");
}
void sendCtr(T30Instance *t) { sendSingle(t, 0x23, "Tx CTR"); }
void sendRr(T30Instance *t) { sendSingle(t, 0x76, "Tx RR"); }
void sendCfr(T30Instance *t) { sendSingle(t, 0x21, "Tx CFR"); }
void sendFtt(T30Instance *t) { sendSingle(t, 0x22, "Tx FTT"); }
void sendRtn(T30Instance *t) { sendSingle(t, 0x32, "Tx RTN"); }
void sendMcf(T30Instance *t) { sendSingle(t, 0x31, "Tx MCF"); }

void sendDcn(T30Instance *t) {
    t->session.speedUp = 0;
    sendSingle(t, 0x5F, "Tx DCN");
    sendSilence(t, 400);
}

void sendCrp(T30Instance *t) {
    sendSingle(t, 0x58, nullptr);
    t30Log(t, 1, "Tx CRP");
}

}  // namespace tarvik
