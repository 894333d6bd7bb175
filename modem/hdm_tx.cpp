#include "modem/hdm_tx.h"

#include <array>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "modem/hdm_tx_int.h"

namespace tarvik {
namespace {

// round(f x 2^32 / 8000): carrier phase advance per sample for f Hz.
constexpr uint32_t carrierStep(uint32_t hz) {
    return static_cast<uint32_t>(((static_cast<uint64_t>(hz) << 32) + 4000) / 8000);
}
static_assert(carrierStep(1800) == 966367642u && carrierStep(1650) == 885837005u);

// Gains by modem type: they bring the average power of every modulation to the same level
// (the V.29 and V.17 point tables differ in scale).
constexpr int32_t kGain[14] = {2768, 2768, 2768, 2768, 5474, 6988, 4060,
                               4060, 3962, 4010, 2768, 2768, 2768, 2768};
constexpr int32_t kDefaultGain = 2768;

// FSK modems: bit rate, mark (1) and space (0) frequencies, preamble of mark bit times.
struct FskSpec {
    int32_t bitRate;
    uint32_t markStep;
    uint32_t spaceStep;
    int32_t preambleBits;
};
constexpr FskSpec kV21 = {300, carrierStep(1650), carrierStep(1850), 0};
constexpr FskSpec kV23_600 = {600, carrierStep(1300), carrierStep(1700), 66};
constexpr FskSpec kV23_1200 = {1200, carrierStep(1300), carrierStep(2100), 5};

constexpr int32_t kFskPeriod = 8000;      // position units per bit: the rate is the step
constexpr int32_t kFskLeadingBits = 18;   // silent bit times before the signal
constexpr int32_t kFskTailBits = 5;       // silent bit times after the last bit
constexpr int32_t kToneStepSamples = 16;

// Steps of the FSK generator.
enum : int32_t {
    FSK_ST_LEADING = 0,   // silent bit times
    FSK_ST_PREAMBLE = 1,  // mark bit times (V.23)
    FSK_ST_DATA = 2,      // the owner's bits
    FSK_ST_TAIL = 3,      // silent bit times, then the end
};

const FskSpec &fskSpec(const HdmTx *tx) {
    switch (tx->modemType) {
    case HDM_MT_V23_600: return kV23_600;
    case HDM_MT_V23_1200: return kV23_1200;
    default: return kV21;
    }
}

// One bit time of the current carrier; the phase runs on from the previous bit.
void fskWriteBit(HdmTx *tx) {
    int16_t *out = tx->block + tx->samplesInBlock;
    while (tx->position < kFskPeriod) {
        *out++ = static_cast<int16_t>(hdmTxSineAt(tx->phase));
        tx->phase += tx->phaseStep;
        tx->position += tx->step;
    }
    tx->position -= kFskPeriod;
    tx->samplesInBlock = static_cast<int32_t>(out - tx->block);
}

// A silent bit time; the carrier after it starts again at phase 0.
void fskWriteSilentBit(HdmTx *tx) {
    tx->phase = 0;
    tx->phaseStep = 0;
    fskWriteBit(tx);
}

int fskStep(HdmTx *tx) {
    const FskSpec &spec = fskSpec(tx);
    switch (tx->state) {
    case FSK_ST_LEADING:
        fskWriteSilentBit(tx);
        if (++tx->stateCount == kFskLeadingBits) {
            tx->state = spec.preambleBits > 0 ? FSK_ST_PREAMBLE : FSK_ST_DATA;
            tx->stateCount = 0;
        }
        return HDM_TX_MORE;
    case FSK_ST_PREAMBLE:
        tx->phaseStep = spec.markStep;
        fskWriteBit(tx);
        if (++tx->stateCount == spec.preambleBits) {
            tx->state = FSK_ST_DATA;
            tx->stateCount = 0;
        }
        return HDM_TX_MORE;
    case FSK_ST_DATA: {
        const int bit = tx->getBit(tx->bitContext);
        if (bit == HDM_TX_BIT_END) {
            tx->state = FSK_ST_TAIL;
            tx->stateCount = 0;
            return HDM_TX_MORE;
        }
        if (bit < 0) {
            tx->generator = hdmTxFailed;
            return HDM_TX_FAILED;
        }
        tx->phaseStep = (bit & 1) ? spec.markStep : spec.spaceStep;
        fskWriteBit(tx);
        return HDM_TX_MORE;
    }
    default:
        fskWriteSilentBit(tx);
        if (++tx->stateCount < kFskTailBits) return HDM_TX_MORE;
        tx->generator = hdmTxEnded;
        return HDM_TX_DONE;
    }
}

// Tones and silence: 16 samples a step until the length (bitsCollected, in samples) is reached.
int toneStep(HdmTx *tx) {
    if (tx->stateCount >= tx->bitsCollected) return HDM_TX_DONE;
    int16_t *out = tx->block + tx->samplesInBlock;
    for (int32_t i = 0; i < kToneStepSamples; i++) {
        *out++ = static_cast<int16_t>(hdmTxSineAt(tx->phase));
        tx->phase += tx->phaseStep;
    }
    tx->samplesInBlock += kToneStepSamples;
    tx->stateCount += kToneStepSamples;
    return tx->stateCount < tx->bitsCollected ? 1 : 0;
}

void setupFsk(HdmTx *tx) {
    tx->generator = fskStep;
    tx->period = kFskPeriod;
    tx->step = fskSpec(tx).bitRate;
    tx->bitsPerSymbol = 1;
}

void setupTone(HdmTx *tx, uint32_t options, uint32_t hz) {
    tx->generator = toneStep;
    tx->period = kToneStepSamples;
    tx->step = 1;
    tx->phaseStep = hz == 0 ? 0 : carrierStep(hz);
    tx->bitsCollected = static_cast<int32_t>(options & HDM_TX_OPT_LENGTH_MS) * 8;
}

// Moves waiting samples of the block to the caller's buffer; an emptied block starts over.
void drainBlock(HdmTx *tx, int16_t *samples, int32_t want, int32_t *n) {
    int32_t take = tx->samplesInBlock - tx->samplesTaken;
    if (take > want - *n) take = want - *n;
    if (take > 0) {
        std::memcpy(samples + *n, tx->block + tx->samplesTaken, sizeof(int16_t) * take);
        *n += take;
        tx->samplesTaken += take;
    }
    if (tx->samplesTaken == tx->samplesInBlock) {
        tx->samplesInBlock = 0;
        tx->samplesTaken = 0;
    }
}

// Scales the samples of the block by the level: (sample x levelMul) >> 10, kept to 16 bits.
void scaleBlock(HdmTx *tx) {
    int16_t *block = tx->block;
    const int32_t filled = tx->samplesInBlock;
    const int32_t levelMul = tx->levelMul;
#if defined(__x86_64__)
    // Eight samples at a time: with a multiplier below 2^15 (it is at most 275), bits 10 to 25
    // of the 32-bit product come from the halves of the 16-bit products. The lanes past the
    // samples fall within the block and are written over before they are sent.
    static_assert(HDM_TX_BLOCK % 8 == 0);
    if (levelMul >= 0 && levelMul < 32768) {
        const __m128i mul = _mm_set1_epi16(static_cast<int16_t>(levelMul));
        for (int32_t i = 0; i < filled; i += 8) {
            auto *p = reinterpret_cast<__m128i *>(block + i);
            const __m128i x = _mm_loadu_si128(p);
            _mm_storeu_si128(p, _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(x, mul), 6),
                                             _mm_srli_epi16(_mm_mullo_epi16(x, mul), 10)));
        }
        return;
    }
#endif
    for (int32_t i = 0; i < filled; i++) block[i] = static_cast<int16_t>((block[i] * levelMul) >> 10);
}

// ---- Pulse rows of the symbol modulator ------------------------------------------------------

// Every block of the shaping tables starts at a multiple of 50 entries. A block's rows are
// twice its start apart, so a point's shaping offset, doubled, finds its row without a division;
// the 2400 table's last block starts at 1800.
constexpr int32_t kPulseUnit = 50;
constexpr int32_t kPulseBlocks = 37;
constexpr int32_t kPulsePhases = 3;  // start positions of a symbol: 0 to step - 1
constexpr int32_t kPulseRow = 2 * kPulseUnit;
// At most 67 samples in ten periods of 1200 baud, added in steps of 16 by the AVX2 modulator.
static_assert(kPulseRow >= 80);

// Row [p][b / 50][j]: the term of a symbol of block b that starts at position p, in the j-th
// sample from its start: shaping[b + 10 x position + k] of that sample, k the symbols since.
// Entries past the last sample are zero.
struct PulseSet {
    int32_t len = 0;
    int16_t v[kPulsePhases][kPulseBlocks][kPulseRow] = {};
};

struct PulseSets {
    PulseSet s1200;
    PulseSet s1600;
    PulseSet s2400;
};

void buildPulseSet(PulseSet &set, const int16_t *shaping, int32_t entries, int32_t period, int32_t step) {
    int32_t most = 0;
    for (int32_t phase = 0; phase < step; phase++) {
        int32_t rows[kPulseRow];
        int32_t n = 0;
        int32_t position = phase;
        for (int32_t k = 0; k < 10; k++) {
            for (; position < period; position += step) rows[n++] = 10 * position + k;
            position -= period;
        }
        for (int32_t b = 0; b < entries; b += 10 * period) {
            for (int32_t j = 0; j < n; j++) set.v[phase][b / kPulseUnit][j] = shaping[b + rows[j]];
        }
        if (n > most) most = n;
    }
    set.len = (most + 7) & ~7;
}

PulseSets buildPulseSets() {
    PulseSets sets;
    buildPulseSet(sets.s1200, hdmTxShape1200, 600, 20, 3);
    buildPulseSet(sets.s1600, hdmTxShape1600, 250, 5, 1);
    buildPulseSet(sets.s2400, hdmTxShape2400, 1900, 10, 3);
    return sets;
}

// acc[j] += row[j] for j < len (a multiple of 8). The shaping tables keep every sum of one
// coefficient per tap within 16 bits, so no partial sum overflows.
template <typename Len>
[[gnu::always_inline]] inline void addPulseOf(int16_t *acc, const int16_t *row, Len len) {
    using V8 = int16_t __attribute__((vector_size(16)));
    for (int32_t j = 0; j < len; j += 8) {
        V8 a;
        V8 r;
        std::memcpy(&a, acc + j, sizeof a);
        std::memcpy(&r, row + j, sizeof r);
        a += r;
        std::memcpy(acc + j, &a, sizeof a);
    }
}

// The rows of the 2400-baud table, which V.29 and V.17 send, with their length known, so that
// the loop is written out.
constexpr int32_t kPulseLen2400 = 40;
using Len2400 = std::integral_constant<int32_t, kPulseLen2400>;

void addPulse(int16_t *acc, const int16_t *row, int32_t len) {
    if (len == kPulseLen2400)
        addPulseOf(acc, row, Len2400{});
    else
        addPulseOf(acc, row, len);
}

// The symbol modulator's state while it sends a run of symbols, in locals: the samples go into
// the record's own block, and stores there would otherwise make every field be read again.
struct ModState {
    uint32_t phase;
    int32_t position;
    int32_t accBase;
    int32_t history;
    int16_t *out;  // the block's next sample
};

[[gnu::always_inline]] inline ModState modBegin(HdmTx *tx) {
    return {tx->phase, tx->position, tx->accBase, tx->historyIndex, tx->block + tx->samplesInBlock};
}

[[gnu::always_inline]] inline void modEnd(HdmTx *tx, const ModState &m) {
    tx->phase = m.phase;
    tx->position = m.position;
    tx->accBase = m.accBase;
    tx->historyIndex = m.history;
    tx->samplesInBlock = static_cast<int32_t>(m.out - tx->block);
}

// The newest symbol's shaping offsets, kept twice so that the last 16 read as one run.
[[gnu::always_inline]] inline void keepHistory(HdmTx *tx, ModState &m, int32_t bI, int32_t bQ) {
    const int32_t h = (m.history - 1) & 31;
    m.history = h;
    tx->historyI[h] = tx->historyI[(h + 16) & 31] = bI;
    tx->historyQ[h] = tx->historyQ[(h + 16) & 31] = bQ;
}

// Moves on by the `n` samples of a symbol, and slides the accumulators back once the spent
// front is large; entries past the pulse rows already added are zero, and stay so.
[[gnu::always_inline]] inline void spendSamples(HdmTx *tx, ModState &m, int32_t n) {
    m.out += n;
    m.accBase += n;
    if (m.accBase >= HDM_TX_ACC / 2) {
        const size_t keep = sizeof(int16_t) * static_cast<size_t>(tx->pulseLen);
        const size_t spent = sizeof(int16_t) * static_cast<size_t>(m.accBase);
        std::memmove(tx->accI, tx->accI + m.accBase, keep);
        std::memmove(tx->accQ, tx->accQ + m.accBase, keep);
        std::memset(tx->accI + tx->pulseLen, 0, spent);
        std::memset(tx->accQ + tx->pulseLen, 0, spent);
        m.accBase = 0;
    }
}

[[gnu::always_inline]] inline void sendPointPortable(HdmTx *tx, ModState &m, int32_t index) {
    const int32_t bI = tx->pointsI[index];
    const int32_t bQ = tx->pointsQ[index];
    keepHistory(tx, m, bI, bQ);

    // The sum over the ten newest symbols of shaping[10 x position + k + block] is built up
    // one symbol at a time: this symbol's pulse row holds its term for every sample it reaches.
    int16_t *accI = tx->accI + m.accBase;
    int16_t *accQ = tx->accQ + m.accBase;
    const int16_t *rows = tx->pulses + m.position * kPulseBlocks * kPulseRow;
    addPulse(accI, rows + 2 * bI, tx->pulseLen);
    addPulse(accQ, rows + 2 * bQ, tx->pulseLen);

    int16_t *out = m.out;
    int32_t n = 0;
    uint32_t phase = m.phase;
    const uint32_t phaseStep = tx->phaseStep;
    int32_t position = m.position;
    const int32_t period = tx->period;
    const int32_t step = tx->step;
    while (position < period) {
        const int32_t sumI = accI[n];
        const int32_t sumQ = accQ[n];
        n++;
        const uint32_t c = (phase + (1u << 21)) >> 22;
        phase += phaseStep;
        *out++ = static_cast<int16_t>((sumI * hdmTxSine[(c + 256) & 1023] + sumQ * hdmTxSine[c]) / 16384);
        position += step;
    }
    m.phase = phase;
    m.position = position - period;
    spendSamples(tx, m, n);
}

void sendPointsPortable(HdmTx *tx, const int32_t *indices, int32_t count) {
    ModState m = modBegin(tx);
    for (int32_t s = 0; s < count; s++) sendPointPortable(tx, m, indices[s]);
    modEnd(tx, m);
}

#if defined(__x86_64__)
// The AVX2 modulator: a pulse row is added 16 entries at a time (its entries past the last
// sample are zero, and so are the accumulators there), and four samples are mixed with the
// carrier at once, from the sums the first add leaves in a register. A symbol lasts at most
// seven samples (1200 baud), so two groups of four cover it; the block has room for the
// group's unused lanes, which the next symbol writes over.
static_assert(HDM_TX_STEP_FILL + 8 <= HDM_TX_BLOCK);

// Carrier of a sine-table phase c: cos (entry c + 256) in the low half, sin (entry c) in the
// high half, the order of an I, Q pair, so that one multiply-add mixes a sample.
struct CarrierTable {
    uint32_t v[1024];
};

CarrierTable buildCarrier() {
    CarrierTable t{};
    for (uint32_t c = 0; c < 1024; c++) {
        t.v[c] = static_cast<uint16_t>(hdmTxSine[(c + 256) & 1023]) |
                 static_cast<uint32_t>(static_cast<uint16_t>(hdmTxSine[c])) << 16;
    }
    return t;
}

const CarrierTable kCarrier = buildCarrier();

bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const bool wideModulator = hasAvx2();

// addPulse 16 entries at a time, `groups` of them; returns the first 8 new sums.
template <typename Groups>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m128i addPulseGroups(int16_t *acc, const int16_t *row,
                                                                                    Groups groups) {
    __m256i first = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(acc), first);
    for (int32_t g = 1; g < groups; g++) {
        __m256i *a = reinterpret_cast<__m256i *>(acc + 16 * g);
        _mm256_storeu_si256(a, _mm256_add_epi16(_mm256_loadu_si256(a),
                                                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + 16 * g))));
    }
    return _mm256_castsi256_si128(first);
}

// Four samples of I, Q pairs `iq` on the carrier at the rounded phases `p` (their table index
// is p >> 22): (I cos + Q sin) / 16384 toward zero, kept to 16 bits as a cast would.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void mixWide(int16_t *out, __m128i iq, __m128i p) {
    const __m128i cs = _mm_i32gather_epi32(reinterpret_cast<const int *>(kCarrier.v), _mm_srli_epi32(p, 22), 4);
    const __m128i x = _mm_madd_epi16(iq, cs);
    const __m128i q = _mm_srai_epi32(_mm_add_epi32(x, _mm_srli_epi32(_mm_srai_epi32(x, 31), 18)), 14);
    const __m128i low = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(q, low));
}

// The symbol clock of a run, position units per symbol and per sample, as constants for each
// symbol rate, so that a symbol's sample count comes without a loop or a division.
template <int32_t Period, int32_t Step>
struct Timing {
    static constexpr int32_t period = Period;
    static constexpr int32_t step = Step;
    // Samples of a symbol that starts at position p (0 to step - 1): p, p + step, ... < period.
    static constexpr std::array<int32_t, Step> samples = [] {
        std::array<int32_t, Step> t{};
        for (int32_t p = 0; p < Step; p++) t[static_cast<size_t>(p)] = (Period - p + Step - 1) / Step;
        return t;
    }();
};

template <typename Groups, typename Clock>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void sendPointsWideOf(HdmTx *tx, const int32_t *indices,
                                                                                   int32_t count, Groups groups,
                                                                                   Clock) {
    const int16_t *const pointsI = tx->pointsI;
    const int16_t *const pointsQ = tx->pointsQ;
    const int16_t *const pulses = tx->pulses;
    const uint32_t phaseStep = tx->phaseStep;
    const __m128i lanes = _mm_mullo_epi32(_mm_set1_epi32(static_cast<int>(phaseStep)), _mm_setr_epi32(0, 1, 2, 3));
    const __m128i fourOn = _mm_set1_epi32(static_cast<int>(4 * phaseStep));
    ModState m = modBegin(tx);
    for (int32_t s = 0; s < count; s++) {
        const int32_t bI = pointsI[indices[s]];
        const int32_t bQ = pointsQ[indices[s]];
        keepHistory(tx, m, bI, bQ);

        const int16_t *rows = pulses + m.position * kPulseBlocks * kPulseRow;
        const __m128i headI = addPulseGroups(tx->accI + m.accBase, rows + 2 * bI, groups);
        const __m128i headQ = addPulseGroups(tx->accQ + m.accBase, rows + 2 * bQ, groups);

        const int32_t n = Clock::samples[static_cast<size_t>(m.position)];
        m.position += n * Clock::step - Clock::period;

        const __m128i p = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(m.phase + (1u << 21))), lanes);
        mixWide(m.out, _mm_unpacklo_epi16(headI, headQ), p);
        if (n > 4) mixWide(m.out + 4, _mm_unpackhi_epi16(headI, headQ), _mm_add_epi32(p, fourOn));
        m.phase += static_cast<uint32_t>(n) * phaseStep;
        spendSamples(tx, m, n);
    }
    modEnd(tx, m);
}

// By symbol rate: 2400 baud (V.29 and V.17, whose rows take three adds), 1600 and 1200 baud
// (V.27ter 4800 and 2400); the portable modulator would take any other clock.
__attribute__((target("avx2"))) void sendPointsWide(HdmTx *tx, const int32_t *indices, int32_t count) {
    const int32_t groups = (tx->pulseLen + 15) >> 4;
    if (tx->period == 10 && tx->step == 3 && groups == 3) {
        sendPointsWideOf(tx, indices, count, std::integral_constant<int32_t, 3>{}, Timing<10, 3>{});
    } else if (tx->period == 5 && tx->step == 1) {
        sendPointsWideOf(tx, indices, count, groups, Timing<5, 1>{});
    } else if (tx->period == 20 && tx->step == 3) {
        sendPointsWideOf(tx, indices, count, groups, Timing<20, 3>{});
    } else {
        sendPointsPortable(tx, indices, count);
    }
}
#endif

}  // namespace

int hdmTxEnded(HdmTx *) { return HDM_TX_DONE; }

// A caller whose request was filled in the call that met the error learns of it here, once,
// before the signal reads as ended.
int hdmTxFailed(HdmTx *tx) {
    tx->generator = hdmTxEnded;
    return HDM_TX_FAILED;
}

void hdmTxSendPoints(HdmTx *tx, const int32_t *indices, int32_t count) {
#if defined(__x86_64__)
    if (wideModulator) {
        sendPointsWide(tx, indices, count);
        return;
    }
#endif
    sendPointsPortable(tx, indices, count);
}

void hdmTxSendPoint(HdmTx *tx, int32_t index) { hdmTxSendPoints(tx, &index, 1); }

void hdmTxSendPointPortable(HdmTx *tx, int32_t index) { sendPointsPortable(tx, &index, 1); }

// The k-th symbol from here ends ceil((k period - position) / step) samples on: the step ends
// with the first symbol that brings the block past the fill.
int32_t hdmTxSymbolsToFill(const HdmTx *tx) {
    const int32_t room = HDM_TX_STEP_FILL + 1 - tx->samplesInBlock;
    if (room <= 0) return 0;
    return ((room - 1) * tx->step + tx->position) / tx->period + 1;
}

void hdmTxUsePulses(HdmTx *tx) {
    static const PulseSets sets = buildPulseSets();
    const PulseSet *set = tx->shaping == hdmTxShape1200   ? &sets.s1200
                          : tx->shaping == hdmTxShape1600 ? &sets.s1600
                                                          : &sets.s2400;
    tx->pulses = &set->v[0][0][0];
    tx->pulseLen = set->len;
}

HdmTx *HDM_TX_Init(HdmTx *tx, void *owner, int32_t type, uint32_t options, int32_t levelDb,
                   HdmTxGetBit getBit) {
    std::memset(tx, 0, sizeof(*tx));
    tx->bitContext = owner;
    tx->savedBitContext = owner;
    tx->getBit = getBit;
    tx->savedGetBit = getBit;

    int64_t db = levelDb < 0 ? -static_cast<int64_t>(levelDb) : levelDb;
    if (db < 4) db = 4;
    if (db > 31) db = 31;

    tx->modemType = type;
    // The echo-protection segment is always sent, whatever the caller asked.
    tx->flags = static_cast<int32_t>(options & (HDM_TX_OPT_LONG_TRAIN | HDM_TX_OPT_TEP)) |
                HDM_TX_FLAG_TURNOFF_ONE | HDM_TX_FLAG_TEP;

    switch (type) {
    case HDM_MT_V21:
    case HDM_MT_V23_600:
    case HDM_MT_V23_1200: setupFsk(tx); break;
    case HDM_MT_V27_2400:
    case HDM_MT_V27_4800: hdmTxSetupV27(tx); break;
    case HDM_MT_V29_7200:
    case HDM_MT_V29_9600: hdmTxSetupV29(tx); break;
    case HDM_MT_V17_7200:
    case HDM_MT_V17_9600:
    case HDM_MT_V17_12000:
    case HDM_MT_V17_14400: hdmTxSetupV17(tx); break;
    case HDM_MT_CNG: setupTone(tx, options, 1100); break;
    case HDM_MT_CED: setupTone(tx, options, 2100); break;
    default: setupTone(tx, options, 0); break;  // silence, also for unknown types
    }
    const int32_t gain = (type >= 0 && type < 14) ? kGain[type] : kDefaultGain;
    tx->levelMul = (dBm0_muls[db] * gain) >> 18;
    return tx;
}

void HDM_TX_SetOctetSource(HdmTx *tx, HdmTxGetOctet getOctet) { tx->getOctet = getOctet; }

int HDM_TX_Modulate(HdmTx *tx, int16_t *samples, int32_t want, int32_t *written) {
    int32_t n = 0;
    int result = HDM_TX_MORE;
    drainBlock(tx, samples, want, &n);
    while (n < want) {
        // The block is empty here: fill it by generator steps, then scale what they wrote.
        result = HDM_TX_MORE;
        while (result == HDM_TX_MORE && tx->samplesInBlock < HDM_TX_STEP_FILL) result = tx->generator(tx);
        scaleBlock(tx);
        drainBlock(tx, samples, want, &n);
        if (n >= want) break;
        if (result != HDM_TX_MORE) {
            if (result < 0) {
                result = HDM_TX_FAILED;
                tx->generator = hdmTxEnded;  // reported now: later calls see the end
            }
            if (written != nullptr) *written = n;
            return result;
        }
    }
    if (written != nullptr) *written = n;
    return HDM_TX_MORE;
}

int32_t HDM_TX_MaxSpeed() { return HDM_MT_V17_14400; }

}  // namespace tarvik
