// The phase and amplitude modems of the transmitter: V.27ter, V.29 and V.17. Each has a
// training generator (its fixed start-up sequence) and shares the data generator, which
// scrambles bits, codes them into points and sends them through the symbol modulator. Between
// the two the transmitter feeds itself scrambled ones; after the owner's last bit come the
// turn-off bits and the zero points that let the shaping filter ring out.

#include <array>
#include <cstddef>

#include "modem/hdm_tx_int.h"

namespace tarvik {
namespace {

constexpr uint32_t kStep1800 = 966367642u;  // round(1800 x 2^32 / 8000)
constexpr uint32_t kStep1700 = 912680550u;  // round(1700 x 2^32 / 8000)

// Point indices: 0 the zero point, 1 to 4 the training points A, B, C, D, data from 5 on.
enum : int32_t { PT_ZERO = 0, PT_A = 1, PT_B = 2, PT_C = 3, PT_D = 4, PT_DATA = 5 };

// ---- Point tables -------------------------------------------------------------------------

// A point in amplitude units, turned into the start offsets of its shaping blocks below.
struct Pt {
    int8_t i;
    int8_t q;
};

template <size_t N>
struct PointTable {
    std::array<int16_t, N> i;
    std::array<int16_t, N> q;
};

// 2400-baud shaping table: block 0 amplitude 0, then -k at 100(2k-1) and +k at 200k.
constexpr int16_t off2400(int v) {
    return static_cast<int16_t>(v == 0 ? 0 : v < 0 ? 100 * (-2 * v - 1) : 200 * v);
}

template <size_t N>
constexpr PointTable<N> make2400(const std::array<Pt, N> &pts) {
    PointTable<N> t{};
    for (size_t n = 0; n < N; n++) {
        t.i[n] = off2400(pts[n].i);
        t.q[n] = off2400(pts[n].q);
    }
    return t;
}

// V.27ter 2400 (1200-baud table: blocks 0, -1 at 200, +1 at 400): training 1 = +1, 2 = -1;
// data phase k is cos(wt + 90k).
constexpr int16_t kV27_2400I[9] = {0, 400, 200, 0, 0, 400, 0, 200, 0};
constexpr int16_t kV27_2400Q[9] = {0, 0, 0, 0, 0, 0, 200, 0, 400};

// V.27ter 4800 (1600-baud table: 0, -1/sqrt2 at 50, +1/sqrt2 at 100, -1 at 150, +1 at 200):
// data phase k is cos(wt + 45k).
constexpr int16_t kV27_4800I[13] = {0, 200, 150, 0, 0, 200, 100, 0, 50, 150, 50, 0, 100};
constexpr int16_t kV27_4800Q[13] = {0, 0, 0, 0, 0, 0, 50, 150, 50, 0, 100, 200, 100};

constexpr auto kV29_7200 = make2400<13>({{{0, 0},
                                          {-6, 0}, {2, 2}, {6, 0}, {-2, -2},
                                          {6, 0}, {2, -2}, {0, -6}, {-2, -2},
                                          {-6, 0}, {-2, 2}, {0, 6}, {2, 2}}});

constexpr auto kV29_9600 = make2400<21>({{{0, 0},
                                          {-3, 0}, {3, 3}, {3, 0}, {-3, -3},
                                          {3, 0}, {1, -1}, {0, -3}, {-1, -1},
                                          {-3, 0}, {-1, 1}, {0, 3}, {1, 1},
                                          {5, 0}, {3, -3}, {0, -5}, {-3, -3},
                                          {-5, 0}, {-3, 3}, {0, 5}, {3, 3}}});

#define V17_TRAIN {0, 0}, {-6, 2}, {2, 6}, {6, -2}, {-2, -6}

constexpr auto kV17_7200 = make2400<21>({{V17_TRAIN,
    {6, 6}, {-2, -2}, {-6, -6}, {2, 2}, {6, -2}, {-2, 6}, {-6, 2}, {2, -6},
    {-2, -6}, {6, 2}, {2, 6}, {-6, -2}, {-6, 6}, {2, -2}, {6, -6}, {-2, 2}}});

constexpr auto kV17_9600 = make2400<37>({{V17_TRAIN,
    {-8, -2}, {0, 6}, {0, -2}, {8, -2}, {8, 2}, {0, -6}, {0, 2}, {-8, 2},
    {-4, -6}, {-4, 2}, {4, -6}, {4, 2}, {4, 6}, {4, -2}, {-4, 6}, {-4, -2},
    {-6, 4}, {2, 4}, {-6, -4}, {2, -4}, {6, -4}, {-2, -4}, {6, 4}, {-2, 4},
    {2, -8}, {-6, 0}, {2, 0}, {2, 8}, {-2, 8}, {6, 0}, {-2, 0}, {-2, -8}}});

constexpr auto kV17_12000 = make2400<69>({{V17_TRAIN,
    {7, -1}, {3, -5}, {7, 7}, {-5, -5}, {3, 3}, {-1, -1}, {-1, 7}, {-5, 3},
    {-7, 1}, {-3, 5}, {-7, -7}, {5, 5}, {-3, -3}, {1, 1}, {1, -7}, {5, -3},
    {-1, -5}, {-5, -1}, {7, -5}, {-5, 7}, {3, -1}, {-1, 3}, {7, 3}, {3, 7},
    {1, 5}, {5, 1}, {-7, 5}, {5, -7}, {-3, 1}, {1, -3}, {-7, -3}, {-3, -7},
    {-5, 1}, {-1, 5}, {-5, -7}, {7, 5}, {-1, -3}, {3, 1}, {3, -7}, {7, -3},
    {5, -1}, {1, -5}, {5, 7}, {-7, -5}, {1, 3}, {-3, -1}, {-3, 7}, {-7, 3},
    {1, 7}, {5, 3}, {-7, 7}, {5, -5}, {-3, 3}, {1, -1}, {-7, -1}, {-3, -5},
    {-1, -7}, {-5, -3}, {7, -7}, {-5, 5}, {3, -3}, {-1, 1}, {7, 1}, {3, 5}}});

constexpr auto kV17_14400 = make2400<133>({{V17_TRAIN,
    {-8, 3}, {8, 3}, {4, 3}, {4, 7}, {-4, 3}, {-4, 7}, {0, 3}, {0, 7},
    {-8, -1}, {8, -1}, {4, -1}, {4, -5}, {-4, -1}, {-4, -5}, {0, -1}, {0, -5},
    {8, -3}, {-8, -3}, {-4, -3}, {-4, -7}, {4, -3}, {4, -7}, {0, -3}, {0, -7},
    {8, 1}, {-8, 1}, {-4, 1}, {-4, 5}, {4, 1}, {4, 5}, {0, 1}, {0, 5},
    {2, 9}, {2, -7}, {2, -3}, {6, -3}, {2, 5}, {6, 5}, {2, 1}, {6, 1},
    {-2, 9}, {-2, -7}, {-2, -3}, {-6, -3}, {-2, 5}, {-6, 5}, {-2, 1}, {-6, 1},
    {-2, -9}, {-2, 7}, {-2, 3}, {-6, 3}, {-2, -5}, {-6, -5}, {-2, -1}, {-6, -1},
    {2, -9}, {2, 7}, {2, 3}, {6, 3}, {2, -5}, {6, -5}, {2, -1}, {6, -1},
    {9, -2}, {-7, -2}, {-3, -2}, {-3, -6}, {5, -2}, {5, -6}, {1, -2}, {1, -6},
    {9, 2}, {-7, 2}, {-3, 2}, {-3, 6}, {5, 2}, {5, 6}, {1, 2}, {1, 6},
    {-9, 2}, {7, 2}, {3, 2}, {3, 6}, {-5, 2}, {-5, 6}, {-1, 2}, {-1, 6},
    {-9, -2}, {7, -2}, {3, -2}, {3, -6}, {-5, -2}, {-5, -6}, {-1, -2}, {-1, -6},
    {-3, -8}, {-3, 8}, {-3, 4}, {-7, 4}, {-3, -4}, {-7, -4}, {-3, 0}, {-7, 0},
    {1, -8}, {1, 8}, {1, 4}, {5, 4}, {1, -4}, {5, -4}, {1, 0}, {5, 0},
    {3, 8}, {3, -8}, {3, -4}, {7, -4}, {3, 4}, {7, 4}, {3, 0}, {7, 0},
    {-1, 8}, {-1, -8}, {-1, -4}, {-5, -4}, {-1, 4}, {-5, 4}, {-1, 0}, {-5, 0}}});

#undef V17_TRAIN

// ---- Coder tables -------------------------------------------------------------------------

// Phase advance by dibit (quarter turns) and tribit (eighth turns), first bit most significant.
constexpr int32_t kDibitPhase[4] = {0, 1, 3, 2};
constexpr int32_t kTribitPhase[8] = {1, 0, 2, 3, 6, 7, 5, 4};

// V.17 trellis encoder: next state by state and input pair 2 Y1 + Y2.
constexpr int32_t kTrellisNext[8][4] = {
    {0, 3, 2, 1}, {4, 5, 7, 6}, {1, 2, 3, 0}, {7, 6, 4, 5},
    {2, 1, 0, 3}, {6, 7, 5, 4}, {3, 0, 1, 2}, {5, 4, 6, 7},
};

// V.17 conditioning: point by scrambled dibit (C, D, B, A); bridge: steps through A, B, C, D.
constexpr int32_t kV17CondPoint[4] = {PT_C, PT_D, PT_B, PT_A};
constexpr int32_t kV17BridgeAdvance[4] = {1, 0, 2, 3};

// ---- Segment lengths, in symbols -------------------------------------------------------------

constexpr int32_t kV27Reversals = 50;
constexpr int32_t kV27Conditioning = 1074;
constexpr int32_t kV27Scrambler = 0x3C0;
constexpr int32_t kV27OnesSymbols = 8;

constexpr int32_t kV29Silence1 = 133;
constexpr int32_t kV29Tep = 468;
constexpr int32_t kV29Silence2 = 48;
constexpr int32_t kV29Alternations = 128;
constexpr int32_t kV29Conditioning = 384;
constexpr int32_t kV29TrainReg = 0x2A;

constexpr int32_t kV17Silence1 = 133;
constexpr int32_t kV17Tep = 468;
constexpr int32_t kV17Silence2 = 54;
constexpr int32_t kV17Alternations = 256;
constexpr int32_t kV17ShortConditioning = 38;
constexpr int32_t kV17LongConditioning = 2976;
constexpr int32_t kV17Bridge = 64;
constexpr uint32_t kV17Scrambler = 0x55D9BA;
constexpr int32_t kV17BridgePattern = 0x8B80;

constexpr int32_t kQamOnesSymbols = 48;     // V.29 and V.17
constexpr int32_t kQamTurnoffSymbols = 32;  // V.29 and V.17
constexpr int32_t kQamCloseSymbols = 48;    // 20 ms at 2400 baud

// Training segments, in order. The training generators step through them with state and
// stateCount; each segment but the last has a fixed point or pattern.
enum : int32_t {
    TR_SILENCE1 = 0,  // zero points
    TR_TEP = 1,       // echo-protection carrier
    TR_SILENCE2 = 2,  // zero points
    TR_SYNC = 3,      // V.27ter phase reversals, V.29 and V.17 alternations A, B
    TR_CONDITION = 4, // scrambled equaliser conditioning
    TR_BRIDGE = 5,    // V.17 long training only
};

// ---- Scramblers ---------------------------------------------------------------------------

// V.27ter, 1 + x^-6 + x^-7, with the guard that breaks up repeating patterns: after 33 bits
// in a row whose output each equalled one of the outputs 8, 9 and 12 bits back, the next bit
// is inverted. Bit 12 - k of the register holds the output k bits back. One bit on the
// register `r` and the guard's count, kept by the caller; `flag` inverts the bit.
[[gnu::always_inline]] inline uint32_t v27ScrambleBit(uint32_t &r, int32_t &count, uint32_t flag, uint32_t in) {
    // Branch-free: on random data every branch here would be a coin toss.
    const uint32_t guard = static_cast<uint32_t>(count == 33) | flag;
    const uint32_t out = (in ^ (r >> 5) ^ (r >> 6) ^ guard) & 1;
    const uint32_t taps = (r & 0x19) | (out << 1);
    const bool reset = (taps == 2) | (taps == 25) | (guard != 0);
    count = reset ? 0 : count + 1;
    r = (r | (out << 12)) >> 1;
    return out;
}

}  // namespace

int hdmTxV27Scramble(HdmTx *tx, int in) {
    uint32_t r = tx->scrambler;
    int32_t count = tx->guardCount;
    const uint32_t out = v27ScrambleBit(r, count, static_cast<uint32_t>(tx->guardFlag), static_cast<uint32_t>(in));
    tx->scrambler = r;
    tx->guardCount = count;
    tx->guardFlag = 0;  // an inverted bit always restarts the count
    return static_cast<int>(out);
}

namespace {

// V.29 and V.17, 1 + x^-18 + x^-23. Bit 23 - k of the register holds the output k bits back.
int qamScramble(HdmTx *tx, int in) {
    const uint32_t r = tx->scrambler;
    const uint32_t out = (static_cast<uint32_t>(in) ^ r ^ (r >> 5)) & 1;
    tx->scrambler = (r | (out << 23)) >> 1;
    return static_cast<int>(out);
}

// Octets with their bits in the opposite order: the owner's come first bit most significant,
// the scrambler takes its bits first bit lowest.
constexpr std::array<uint8_t, 256> kReversed = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; b++)
        for (int i = 0; i < 8; i++)
            if (b & (1 << i)) t[b] |= static_cast<uint8_t>(0x80 >> i);
    return t;
}();

// qamScramble over `n` (1 to 8) bits at once on the register `r`, the first in bit 0 of `in`;
// returns the outputs likewise. Each output takes the outputs 18 and 23 bits back, all from
// before the group.
[[gnu::always_inline]] inline uint32_t qamScrambleGroup(uint32_t &r, uint32_t in, int32_t n) {
    const uint32_t out = (in ^ r ^ (r >> 5)) & ((1u << n) - 1);
    r = (r >> n) | (out << (23 - n));
    return out;
}

bool isV27(const HdmTx *tx) {
    return tx->modemType == HDM_MT_V27_2400 || tx->modemType == HDM_MT_V27_4800;
}

// ---- Data generator and its own bit sources ---------------------------------------------------

// The transmitter's own scrambled ones at the start of data; stateCount counts them down.
int onesSource(void *context) {
    auto *tx = static_cast<HdmTx *>(context);
    if (tx->stateCount <= 0) return HDM_TX_BIT_ONES_END;
    tx->stateCount--;
    return 1;
}

// The turn-off bits after the owner's last: flag bit 2 for stateCount bits.
int turnoffSource(void *context) {
    auto *tx = static_cast<HdmTx *>(context);
    if (tx->stateCount <= 0) return HDM_TX_BIT_TURNOFF_END;
    tx->stateCount--;
    return (tx->flags & HDM_TX_FLAG_TURNOFF_ONE) ? 1 : 0;
}

int32_t turnoffBits(const HdmTx *tx) {
    switch (tx->modemType) {
    case HDM_MT_V27_2400: return 20;  // 10 symbols
    case HDM_MT_V27_4800: return 39;  // 13 symbols
    default: return tx->bitsPerSymbol * kQamTurnoffSymbols;
    }
}

int32_t closeSymbols(const HdmTx *tx) {
    switch (tx->modemType) {
    case HDM_MT_V27_2400: return 24;
    case HDM_MT_V27_4800: return 32;
    default: return kQamCloseSymbols;
    }
}

// Zero points until the shaping filter has rung out, then the end.
int closeStep(HdmTx *tx) {
    const int32_t total = closeSymbols(tx);
    while (tx->samplesInBlock <= HDM_TX_STEP_FILL) {
        if (tx->stateCount >= total) {
            tx->generator = hdmTxEnded;
            return HDM_TX_DONE;
        }
        hdmTxSendPoint(tx, PT_ZERO);
        tx->stateCount++;
    }
    if (tx->stateCount < total) return HDM_TX_MORE;
    tx->generator = hdmTxEnded;
    return HDM_TX_DONE;
}

// V.17 coder state as one number, trellis state x 4 + differential state (Y1, Y2), and its next
// by input pair 2 Q1 + Q2: the differential and trellis coders of a symbol in one look-up.
constexpr std::array<uint8_t, 128> kV17CoderNext = [] {
    std::array<uint8_t, 128> t{};
    for (int32_t s = 0; s < 32; s++) {
        for (int32_t q = 0; q < 4; q++) {
            const int32_t q1 = q >> 1;
            const int32_t q2 = q & 1;
            const int32_t y1p = (s >> 1) & 1;
            const int32_t y2p = s & 1;
            const int32_t y1 = q1 ^ y1p;
            const int32_t y2 = (q1 & y1p) ^ y2p ^ q2;
            const int32_t diff = (y1 << 1) | y2;
            t[static_cast<size_t>(4 * s + q)] = static_cast<uint8_t>((kTrellisNext[s >> 2][diff] << 2) | diff);
        }
    }
    return t;
}();

// The coder through a data step, kept in locals like the symbol's bits: its state, put back
// when the step ends, and its constants.
struct Coder {
    int32_t point;  // the data phase (V.27ter, V.29)
    int32_t v17;    // V.17: trellis state x 4 + differential state
    int32_t type;
    int32_t v17Uncoded;
    int32_t v17UncodedMask;
};

// Codes one group of bitsPerSymbol scrambled bits (first bit most significant) into a point.
[[gnu::always_inline]] inline int32_t codeGroup(Coder &c, int32_t bits) {
    switch (c.type) {
    case HDM_MT_V27_2400:
        c.point = (c.point + kDibitPhase[bits & 3]) & 3;
        return PT_DATA + c.point;
    case HDM_MT_V27_4800:
        c.point = (c.point + kTribitPhase[bits & 7]) & 7;
        return PT_DATA + c.point;
    case HDM_MT_V29_7200:
        c.point = (c.point + kTribitPhase[bits & 7]) & 7;
        return PT_DATA + c.point;
    case HDM_MT_V29_9600:
        c.point = (c.point + kTribitPhase[bits & 7]) & 7;
        return PT_DATA + c.point + ((bits & 8) ? 8 : 0);
    default: {  // V.17: Q1 Q2 are the group's two first bits, Y0 the trellis state's lowest
        const int32_t s = c.v17;
        c.v17 = kV17CoderNext[static_cast<size_t>(4 * s + ((bits >> c.v17Uncoded) & 3))];
        return PT_DATA + (((s & 4) | (c.v17 & 3)) << c.v17Uncoded) + (bits & c.v17UncodedMask);
    }
    }
}

// hdmTxV27Scramble over `n` (1 to 3) bits at once, the first in bit 0 of `in`; returns the
// outputs likewise. Each output takes the outputs 6 and 7 bits back, and the guard compares it
// with those 8, 9 and 12 back, all from before the group: its count restarts after the last
// output that differs from all three. A group in which the guard could invert a bit goes one
// bit at a time.
uint32_t v27ScrambleGroup(HdmTx *tx, uint32_t &r, uint32_t in, int32_t n) {
    int32_t count = tx->guardCount;
    uint32_t out = 0;
    if (tx->guardFlag != 0 || count + n > 33) {
        uint32_t flag = static_cast<uint32_t>(tx->guardFlag);
        for (int32_t k = 0; k < n; k++) {
            out |= v27ScrambleBit(r, count, flag, (in >> k) & 1) << k;
            flag = 0;  // an inverted bit always restarts the count
        }
        tx->guardFlag = 0;
    } else {
        const uint32_t mask = (1u << n) - 1;
        out = (in ^ (r >> 5) ^ (r >> 6)) & mask;
        const uint32_t differ = (out ^ r) & (out ^ (r >> 3)) & (out ^ (r >> 4)) & mask;
        count = differ == 0 ? count + n : n - 1 - (31 - __builtin_clz(differ));
        r = (r >> n) | (out << (12 - n));
    }
    tx->guardCount = count;
    return out;
}

// Scrambles `n` (1 to 8, V.27ter 1 to 3) of the owner's bits, first bit most significant in
// `group`, on the scrambler's register `r`, and returns them likewise.
[[gnu::always_inline]] inline int32_t scrambleGathered(HdmTx *tx, uint32_t &r, bool v27, uint32_t group, int32_t n) {
    const uint32_t in = kReversed[group << (8 - n)];
    const uint32_t out = v27 ? v27ScrambleGroup(tx, r, in, n) : qamScrambleGroup(r, in, n);
    return kReversed[out] >> (8 - n);
}

// More than a step can send: every symbol has at least one sample.
constexpr int32_t kStepSymbols = HDM_TX_STEP_FILL + 1;
// The most bits a run gathers in its 64-bit word: from octets, 7 of the last may be left over.
constexpr int32_t kRunBits = 64;
constexpr int32_t kRunOctetBits = kRunBits - 7;

int dataStep(HdmTx *tx) {
    // A symbol's bits gather in locals, put back when the step ends: the bit source is a call
    // the compiler cannot see into, and kept in the record they would be stored and read again
    // around every bit. Nothing the source or the symbol's output runs reads them.
    const bool v27 = isV27(tx);
    const int32_t bitsPerSymbol = tx->bitsPerSymbol;
    int32_t bitAcc = tx->bitAcc;
    int32_t bitsCollected = tx->bitsCollected;
    Coder coder{tx->point, (tx->v17Trellis << 2) | tx->v17Diff, tx->modemType, tx->v17Uncoded, tx->v17UncodedMask};
    auto putBack = [&] {
        tx->bitAcc = bitAcc;
        tx->bitsCollected = bitsCollected;
        tx->point = coder.point;
        tx->v17Trellis = coder.v17 >> 2;
        tx->v17Diff = coder.v17 & 3;
    };
    int32_t points[kStepSymbols];
    while (tx->samplesInBlock <= HDM_TX_STEP_FILL) {
        // A run of the symbols the step sends: their bits are gathered first, then coded, then
        // modulated together. Nothing after the gathering calls out, so the sources are asked
        // just as one symbol at a time would ask them; one that ends or fails cuts the run short.
        const bool octets = !v27 && tx->getOctet != nullptr && tx->getBit == tx->savedGetBit;
        const int32_t most = ((octets ? kRunOctetBits : kRunBits) + bitsCollected) / bitsPerSymbol;
        const int32_t fill = hdmTxSymbolsToFill(tx);
        const int32_t symbols = fill < most ? fill : most;
        const int32_t need = symbols * bitsPerSymbol - bitsCollected;
        void *const context = tx->bitContext;
        int bit = HDM_TX_BIT_ERROR;
        uint64_t raw = 0;  // the gathered bits, the first most significant
        int32_t got = 0;
        if (octets) {
            // The owner's octets, the next asked for where its first bit is needed, as bit by
            // bit; the bits of the last that the run leaves wait for the next.
            got = tx->octetLeft;
            raw = kReversed[tx->octetBits & 0xFF] >> (8 - got);
            while (got < need) {
                bit = tx->getOctet(context);
                if (bit < 0) break;
                raw = (raw << 8) | static_cast<uint32_t>(bit & 0xFF);
                got += 8;
            }
            const int32_t left = got < need ? 0 : got - need;
            tx->octetBits = kReversed[(raw & ((1u << left) - 1)) << (8 - left)];
            tx->octetLeft = left;
            raw >>= left;
            got -= left;
        } else {
            const HdmTxGetBit getBit = tx->getBit;
            while (got < need) {
                bit = getBit(context);
                if (bit < 0) break;
                raw = (raw << 1) | static_cast<uint32_t>(bit & 1);
                got++;
            }
        }
        int32_t count = 0;
        int32_t at = 0;
        uint32_t scrambler = tx->scrambler;
        while (got - at > 0) {
            const int32_t wanted = bitsPerSymbol - bitsCollected;
            const int32_t n = got - at < wanted ? got - at : wanted;
            const uint32_t group = static_cast<uint32_t>(raw >> (got - at - n)) & ((1u << n) - 1);
            bitAcc = (bitAcc << n) | scrambleGathered(tx, scrambler, v27, group, n);
            bitsCollected += n;
            at += n;
            if (bitsCollected < bitsPerSymbol) break;
            points[count++] = codeGroup(coder, bitAcc);
            bitAcc = 0;
            bitsCollected = 0;
        }
        tx->scrambler = scrambler;
        hdmTxSendPoints(tx, points, count);
        if (got == need) continue;
        putBack();
        if (tx->getBit == onesSource) {
            // Our ones are sent: the owner's bits follow without a gap.
            tx->getBit = tx->savedGetBit;
            tx->bitContext = tx->savedBitContext;
            continue;
        }
        if (tx->getBit == turnoffSource) {
            tx->generator = closeStep;
            tx->stateCount = 0;
            return HDM_TX_MORE;
        }
        if (bit == HDM_TX_BIT_ERROR) {
            tx->generator = hdmTxFailed;
            return HDM_TX_FAILED;
        }
        // The owner's end: its last group is completed by turn-off bits.
        tx->getBit = turnoffSource;
        tx->bitContext = tx;
        tx->stateCount = turnoffBits(tx);
    }
    putBack();
    return HDM_TX_MORE;
}

// Hands over from training to data: `ones` bits of the transmitter's own ones come first.
void startData(HdmTx *tx, int32_t ones) {
    tx->generator = dataStep;
    tx->getBit = onesSource;
    tx->bitContext = tx;
    tx->stateCount = ones;
    tx->bitsCollected = 0;
    tx->bitAcc = 0;
}

void nextSegment(HdmTx *tx, int32_t state) {
    tx->state = state;
    tx->stateCount = 0;
}

// ---- Training generators ----------------------------------------------------------------------

int v27Train(HdmTx *tx) {
    const bool fast = tx->modemType == HDM_MT_V27_4800;
    const int32_t silence1 = fast ? 89 : 67;
    const int32_t tep = fast ? 308 : 231;
    const int32_t silence2 = fast ? 36 : 27;
    while (tx->samplesInBlock <= HDM_TX_STEP_FILL) {
        switch (tx->state) {
        case TR_SILENCE1:
            hdmTxSendPoint(tx, PT_ZERO);
            if (++tx->stateCount == silence1) nextSegment(tx, TR_TEP);
            break;
        case TR_TEP:
            hdmTxSendPoint(tx, PT_A);
            if (++tx->stateCount == tep) nextSegment(tx, TR_SILENCE2);
            break;
        case TR_SILENCE2:
            hdmTxSendPoint(tx, PT_ZERO);
            if (++tx->stateCount == silence2) nextSegment(tx, TR_SYNC);
            break;
        case TR_SYNC:
            tx->point = (tx->stateCount & 1) ? PT_B : PT_A;
            hdmTxSendPoint(tx, tx->point);
            if (++tx->stateCount == kV27Reversals) {
                nextSegment(tx, TR_CONDITION);
                tx->scrambler = kV27Scrambler;
                tx->guardFlag = 0;
                tx->guardCount = 0;
            }
            break;
        default: {
            if (tx->stateCount == kV27Conditioning) {
                tx->point = tx->point == PT_A ? 0 : (fast ? 4 : 2);
                startData(tx, tx->bitsPerSymbol * kV27OnesSymbols);
                return HDM_TX_MORE;
            }
            // Every third scrambled one decides a phase reversal.
            const int change = hdmTxV27Scramble(tx, 1);
            hdmTxV27Scramble(tx, 1);
            hdmTxV27Scramble(tx, 1);
            if (change) tx->point = tx->point == PT_A ? PT_B : PT_A;
            hdmTxSendPoint(tx, tx->point);
            tx->stateCount++;
            break;
        }
        }
    }
    return HDM_TX_MORE;
}

int v29Train(HdmTx *tx) {
    while (tx->samplesInBlock <= HDM_TX_STEP_FILL) {
        switch (tx->state) {
        case TR_SILENCE1:
            hdmTxSendPoint(tx, PT_ZERO);
            if (++tx->stateCount == kV29Silence1) {
                nextSegment(tx, (tx->flags & HDM_TX_FLAG_TEP) ? TR_TEP : TR_SILENCE2);
            }
            break;
        case TR_TEP:
            hdmTxSendPoint(tx, tx->modemType == HDM_MT_V29_7200 ? PT_B : PT_A);
            if (++tx->stateCount == kV29Tep) nextSegment(tx, TR_SILENCE2);
            break;
        case TR_SILENCE2:
            hdmTxSendPoint(tx, PT_ZERO);
            if (++tx->stateCount == kV29Silence2) nextSegment(tx, TR_SYNC);
            break;
        case TR_SYNC:
            hdmTxSendPoint(tx, (tx->stateCount & 1) ? PT_B : PT_A);
            if (++tx->stateCount == kV29Alternations) {
                nextSegment(tx, TR_CONDITION);
                tx->trainReg = kV29TrainReg;
            }
            break;
        default: {
            if (tx->stateCount == kV29Conditioning) {
                // C is data phase 0, D phase 3: data goes on from the point actually sent.
                tx->point = tx->point == PT_C ? 0 : 3;
                startData(tx, tx->bitsPerSymbol * kQamOnesSymbols);
                return HDM_TX_MORE;
            }
            const int32_t t = tx->trainReg;
            tx->point = (t & 1) ? PT_D : PT_C;
            tx->trainReg = (t >> 1) | (((t ^ (t >> 1)) & 1) << 6);
            hdmTxSendPoint(tx, tx->point);
            tx->stateCount++;
            break;
        }
        }
    }
    return HDM_TX_MORE;
}

int v17Train(HdmTx *tx) {
    const bool longTrain = (tx->flags & HDM_TX_FLAG_LONG_TRAIN) != 0;
    while (tx->samplesInBlock <= HDM_TX_STEP_FILL) {
        switch (tx->state) {
        case TR_SILENCE1:
            hdmTxSendPoint(tx, PT_ZERO);
            if (++tx->stateCount == kV17Silence1) {
                nextSegment(tx, (tx->flags & HDM_TX_FLAG_TEP) ? TR_TEP : TR_SILENCE2);
            }
            break;
        case TR_TEP:
            hdmTxSendPoint(tx, PT_A);
            if (++tx->stateCount == kV17Tep) nextSegment(tx, TR_SILENCE2);
            break;
        case TR_SILENCE2:
            hdmTxSendPoint(tx, PT_ZERO);
            if (++tx->stateCount == kV17Silence2) nextSegment(tx, TR_SYNC);
            break;
        case TR_SYNC:
            hdmTxSendPoint(tx, (tx->stateCount & 1) ? PT_B : PT_A);
            if (++tx->stateCount == kV17Alternations) {
                nextSegment(tx, TR_CONDITION);
                tx->scrambler = kV17Scrambler;
            }
            break;
        case TR_CONDITION: {
            const int b1 = qamScramble(tx, 1);
            const int b2 = qamScramble(tx, 1);
            tx->trainReg = (b1 << 1) | b2;
            tx->point = kV17CondPoint[tx->trainReg];
            hdmTxSendPoint(tx, tx->point);
            if (++tx->stateCount == (longTrain ? kV17LongConditioning : kV17ShortConditioning)) {
                if (!longTrain) {
                    tx->v17Diff = tx->trainReg;
                    tx->v17Trellis = 0;
                    startData(tx, tx->bitsPerSymbol * kQamOnesSymbols);
                    return HDM_TX_MORE;
                }
                nextSegment(tx, TR_BRIDGE);
                tx->trainPattern = kV17BridgePattern;
            }
            break;
        }
        default: {
            int32_t d = 0;
            for (int n = 0; n < 2; n++) {
                const int32_t p = tx->trainPattern & 1;
                tx->trainPattern = (tx->trainPattern >> 1) | (p << 15);
                d = (d << 1) | qamScramble(tx, p);
            }
            tx->trainReg = d;
            tx->point = PT_A + ((tx->point - PT_A + kV17BridgeAdvance[d]) & 3);
            hdmTxSendPoint(tx, tx->point);
            if (++tx->stateCount == kV17Bridge) {
                tx->v17Diff = tx->trainReg;
                tx->v17Trellis = 0;
                startData(tx, tx->bitsPerSymbol * kQamOnesSymbols);
                return HDM_TX_MORE;
            }
            break;
        }
        }
    }
    return HDM_TX_MORE;
}

template <size_t N>
void usePoints(HdmTx *tx, const PointTable<N> &t) {
    tx->pointsI = t.i.data();
    tx->pointsQ = t.q.data();
}

// Symbol timing: position units per symbol and per sample.
void setTiming(HdmTx *tx, int32_t period, int32_t step) {
    tx->period = period;
    tx->step = step;
    hdmTxUsePulses(tx);
}

}  // namespace

HdmTxPoints hdmTxPoints(int32_t type) {
    switch (type) {
    case HDM_MT_V27_2400: return {kV27_2400I, kV27_2400Q, 9};
    case HDM_MT_V27_4800: return {kV27_4800I, kV27_4800Q, 13};
    case HDM_MT_V29_7200: return {kV29_7200.i.data(), kV29_7200.q.data(), 13};
    case HDM_MT_V29_9600: return {kV29_9600.i.data(), kV29_9600.q.data(), 21};
    case HDM_MT_V17_7200: return {kV17_7200.i.data(), kV17_7200.q.data(), 21};
    case HDM_MT_V17_9600: return {kV17_9600.i.data(), kV17_9600.q.data(), 37};
    case HDM_MT_V17_12000: return {kV17_12000.i.data(), kV17_12000.q.data(), 69};
    case HDM_MT_V17_14400: return {kV17_14400.i.data(), kV17_14400.q.data(), 133};
    default: return {nullptr, nullptr, 0};
    }
}

void hdmTxSetupV27(HdmTx *tx) {
    const HdmTxPoints p = hdmTxPoints(tx->modemType);
    tx->generator = v27Train;
    tx->phaseStep = kStep1800;
    tx->pointsI = p.i;
    tx->pointsQ = p.q;
    if (tx->modemType == HDM_MT_V27_4800) {
        tx->shaping = hdmTxShape1600;
        setTiming(tx, 5, 1);
        tx->bitsPerSymbol = 3;
    } else {
        tx->shaping = hdmTxShape1200;
        setTiming(tx, 20, 3);
        tx->bitsPerSymbol = 2;
    }
}

void hdmTxSetupV29(HdmTx *tx) {
    tx->generator = v29Train;
    tx->phaseStep = kStep1700;
    tx->shaping = hdmTxShape2400;
    setTiming(tx, 10, 3);
    if (tx->modemType == HDM_MT_V29_7200) {
        usePoints(tx, kV29_7200);
        tx->bitsPerSymbol = 3;
    } else {
        usePoints(tx, kV29_9600);
        tx->bitsPerSymbol = 4;
    }
    tx->flags &= ~HDM_TX_FLAG_TURNOFF_ONE;  // V.29 turns off with zeros
}

void hdmTxSetupV17(HdmTx *tx) {
    const HdmTxPoints p = hdmTxPoints(tx->modemType);
    tx->generator = v17Train;
    tx->phaseStep = kStep1800;
    tx->shaping = hdmTxShape2400;
    tx->pointsI = p.i;
    tx->pointsQ = p.q;
    setTiming(tx, 10, 3);
    tx->bitsPerSymbol = 3 + (tx->modemType - HDM_MT_V17_7200);
    tx->v17Uncoded = tx->bitsPerSymbol - 2;
    tx->v17UncodedMask = (1 << tx->v17Uncoded) - 1;
}

}  // namespace tarvik
