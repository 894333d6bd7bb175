// The signal analyser: while the receiver waits, the V.21 channel-2 demodulator runs with the
// analyser as its per-output callback. Its bits are searched for four HDLC flags in a row (300
// times a second); every 10 ms an 80-point transform of the same samples is judged for the
// start-up tones of the faster modems and for CNG and CED, or else for plain energy. The result
// changes only at those points, and every change ends the demodulation call, so the caller sees
// each transition in order.
//
// The transform is computed in double precision once its block is full, so each bin's integer
// parts are those of the transform truncated toward zero.

#include <cmath>
#include <cstring>

#include "modem/hdm_rx_int.h"

namespace tarvik {
namespace {

constexpr int32_t kFirstBinK = 4;  // bin 0 is 400 Hz
constexpr int32_t kBinCount = 28;  // to 3100 Hz
constexpr int32_t kComparedBins = 27;  // 3100 Hz is measured but never compared
constexpr uint32_t kThresholdStart = 256;
constexpr uint32_t kFourFlags = 0x7E7E7E7E;
constexpr int32_t kPatternMinimum = 255;  // (sum * 409) >> 10 must exceed it
constexpr int32_t kNoLimit = 0xFFFFFF;

constexpr int bin(int hz) { return hz / 100 - kFirstBinK; }

struct TonePattern {
    int a, b, c;
    int32_t result;
};
// Tried in this order; the first that matches gives the result.
constexpr TonePattern kPatterns[] = {
    {bin(1000), bin(2600), -1, HDM_RX_V27_4800},
    {bin(1200), bin(2400), -1, HDM_RX_V27_2400},
    {bin(500), bin(1700), bin(2900), HDM_RX_V29},
    {bin(600), bin(1800), bin(3000), HDM_RX_V17},
    {bin(1100), -1, -1, HDM_RX_CNG},
    {bin(2100), -1, -1, HDM_RX_CED},
};

constexpr int kSub = 16;               // the transform is 5 interleaved transforms of 16
constexpr int kParts = HDM_RX_DFT_SIZE / kSub;
constexpr int kSubHalf = kSub / 2 + 1;  // outputs 0 to 8 of a real 16-point transform

// The twiddles of both stages, in double.
struct Twiddles {
    // Row m: cos(2 pi j m / 16) for j = 0 to 8, then -sin of the same, so that a sample adds
    // into all 18 outputs of its sub-transform at once.
    double sub[kSub][2 * kSubHalf];
    double cosine[HDM_RX_DFT_SIZE];  // cos and sin of 2 pi i / 80
    double sine[HDM_RX_DFT_SIZE];
    // The second stage's twiddles of bin k, sub-block r = 1 to 4: cos and sin of 2 pi rk / 80,
    // the same values as above, laid out in the order the bin's sum takes them.
    double turn[HDM_RX_DFT_SIZE][kParts - 1][2];
    Twiddles() {
        for (int m = 0; m < kSub; m++)
            for (int j = 0; j < kSubHalf; j++) {
                sub[m][j] = std::cos(2.0 * M_PI * j * m / kSub);
                sub[m][kSubHalf + j] = -std::sin(2.0 * M_PI * j * m / kSub);
            }
        for (int i = 0; i < HDM_RX_DFT_SIZE; i++) {
            cosine[i] = std::cos(2.0 * M_PI * i / HDM_RX_DFT_SIZE);
            sine[i] = std::sin(2.0 * M_PI * i / HDM_RX_DFT_SIZE);
        }
        for (int k = 0; k < HDM_RX_DFT_SIZE; k++)
            for (int r = 1; r < kParts; r++) {
                turn[k][r - 1][0] = cosine[r * k % HDM_RX_DFT_SIZE];
                turn[k][r - 1][1] = sine[r * k % HDM_RX_DFT_SIZE];
            }
    }
};
const Twiddles kTwiddles;

// Truncation toward zero of a transform output that may lie a rounding error below a whole
// number it equals exactly.
int32_t wholePart(double v) { return static_cast<int32_t>(v + (v >= 0 ? 1e-6 : -1e-6)); }

int32_t estimate(int32_t re, int32_t im) {
    const int32_t a = re < 0 ? -re : re;
    const int32_t b = im < 0 ? -im : im;
    return a > b ? a + (b >> 1) : b + (a >> 1);
}

// The 80-point transform of the block at every configured bin, as 80 = 5 x 16: the real
// 16-point transform of each sub-block x[5m + r] (outputs 9 to 15 are the conjugates of 7 to
// 1), then bin k = sum over r of e^(-j2 pi rk/80) Y_r[k mod 16]. A third of the work of a
// recurrence per bin. Built for AVX2 too where the processor has it: the sums of the first
// stage run in wider vectors, each output with the same products and additions in the same
// order (AVX2 alone fuses no multiply into an add), so the bins come out the same.
__attribute__((target_clones("avx2", "default"))) void transform(Dftpc *d) {
    double yr[kParts][kSub], yi[kParts][kSub];
    for (int r = 0; r < kParts; r++) {
        double acc[2 * kSubHalf] = {};
        for (int m = 0; m < kSub; m++) {
            const double x = d->block[kParts * m + r];
            for (int o = 0; o < 2 * kSubHalf; o++) acc[o] += x * kTwiddles.sub[m][o];
        }
        for (int j = 0; j < kSubHalf; j++) {
            yr[r][j] = acc[j];
            yi[r][j] = acc[kSubHalf + j];
        }
        for (int j = kSubHalf; j < kSub; j++) {
            yr[r][j] = yr[r][kSub - j];
            yi[r][j] = -yi[r][kSub - j];
        }
    }
    for (int32_t b = 0; b < d->bins; b++) {
        const int32_t k = d->index[b];
        const int j = k % kSub;
        double re = yr[0][j], im = yi[0][j];
        for (int r = 1; r < kParts; r++) {
            const double wc = kTwiddles.turn[k][r - 1][0], ws = kTwiddles.turn[k][r - 1][1];
            re += yr[r][j] * wc + yi[r][j] * ws;
            im += yi[r][j] * wc - yr[r][j] * ws;
        }
        d->magnitude[b] = estimate(wholePart(re), wholePart(im));
    }
    d->completed = 1;
}

int32_t analyserAcceptor(VxxRxState *st) {
    auto *an = static_cast<HdmAnalyser *>(st->acceptorContext);
    int32_t candidate = an->result;
    if (st->bitOut >= 0) {
        an->shift = (an->shift << 1) | static_cast<uint32_t>(st->bitOut);
        if (an->shift == kFourFlags && st->level >= an->threshold) {
            candidate = HDM_RX_V21_FLAGS;
            uint32_t t = an->threshold > kThresholdStart ? an->threshold : kThresholdStart;
            if (st->level / 4 > t) t = st->level / 4;
            an->threshold = t;
            if (an->result != HDM_RX_V21_FLAGS) {
                an->result = HDM_RX_V21_FLAGS;
                return 1;
            }
        }
    }
    Dftpc *d = &st->dft;
    if (d->completed) {
        d->completed = 0;
        candidate = st->level < an->threshold ? HDM_RX_NOTHING : HDM_RX_SIGNAL;
        for (const TonePattern &p : kPatterns) {
            if (DetectSine(d->magnitude, p.a, p.b, p.c)) {
                candidate = p.result;
                break;
            }
        }
    }
    if (candidate == an->result) return 0;
    an->result = candidate;
    return 1;
}

}  // namespace

void DftpcConstructor(Dftpc *d) { memset(d, 0, sizeof *d); }

void DftpcSetFreq100Hz(Dftpc *d, int32_t k) {
    if (d->bins >= HDM_RX_BINS || k < 0 || k >= HDM_RX_DFT_SIZE) return;
    d->index[d->bins] = k;
    d->kind[d->bins] = -1;
    d->bins++;
}

void dftpcTransform(Dftpc *d) { transform(d); }

int DetectSine(const int32_t *m, int a, int b, int c) {
    int32_t sum = m[a];
    if (b >= 0) sum += m[b];
    if (c >= 0) sum += m[c];
    if (((static_cast<int64_t>(sum) * 409) >> 10) <= kPatternMinimum) return 0;
    const int32_t limitA = m[a] >> 2;
    const int32_t limitB = b >= 0 ? m[b] >> 2 : kNoLimit;
    const int32_t limitC = c >= 0 ? m[c] >> 2 : kNoLimit;
    for (int j = 0; j < kComparedBins; j++) {
        if (j == a || j == b || j == c) continue;
        if (m[j] > limitA || m[j] > limitB || m[j] > limitC) return 0;
    }
    return 1;
}

void hdm_rx_AnalysisReset(HdmAnalyser *an) { an->threshold = kThresholdStart; }

void hdm_rx_AnalysisInit(HdmAnalyser *an, VxxRxState *st, int32_t opaque) {
    an->demod = st;
    an->opaque = opaque;
    an->result = HDM_RX_NOTHING;
    an->shift = 0;
    DftpcConstructor(&st->dft);
    for (int32_t k = kFirstBinK; k < kFirstBinK + kBinCount; k++) DftpcSetFreq100Hz(&st->dft, k);
    vxx_rx_Init(st, 300, 1750, 0, 0);
    vxx_rx_SetAcceptor(st, analyserAcceptor, an);
    st->flags |= VXX_FLAG_FEED_SPECTRUM;
}

int32_t hdm_rx_Analysis(HdmAnalyser *an, const int16_t *samples, int32_t count, int32_t *consumed) {
    vxx_fsk_Demodulate(an->demod, samples, count, consumed);
    return an->result;
}

}  // namespace tarvik
