// The signal analyser: while the receiver waits, the V.21 channel-2 demodulator runs with the
// analyser as its per-output callback. Its bits are searched for four HDLC flags in a row (300
// times a second); every 10 ms an 80-point transform of the same samples is judged for the
// start-up tones of the faster modems and for CNG and CED, or else for plain energy. The result
// changes only at those points, and every change ends the demodulation call, so the caller sees
// each transition in order.
//
// The transform's bins come from a Goertzel recurrence run across all bins at once after the
// block is full: exact to double precision, so each bin's integer parts are those of the
// transform truncated toward zero.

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

// 2 cos and cos, sin of 2 pi k / 80 for every k, in double.
struct Twiddles {
    double twoCos[HDM_RX_DFT_SIZE];
    double cosine[HDM_RX_DFT_SIZE];
    double sine[HDM_RX_DFT_SIZE];
    Twiddles() {
        for (int k = 0; k < HDM_RX_DFT_SIZE; k++) {
            const double w = 2.0 * M_PI * k / HDM_RX_DFT_SIZE;
            cosine[k] = std::cos(w);
            sine[k] = std::sin(w);
            twoCos[k] = 2.0 * cosine[k];
        }
    }
};
const Twiddles kTwiddles;

int32_t estimate(int32_t re, int32_t im) {
    const int32_t a = re < 0 ? -re : re;
    const int32_t b = im < 0 ? -im : im;
    return a > b ? a + (b >> 1) : b + (a >> 1);
}

// The 80-point transform of the block at every configured bin. Each bin runs the Goertzel
// recurrence; the bins advance together, sample by sample, so the loop over them vectorises.
void transform(Dftpc *d) {
    const int32_t n = d->bins;
    double c2[HDM_RX_BINS], s1[HDM_RX_BINS] = {}, s2[HDM_RX_BINS] = {};
    for (int32_t b = 0; b < n; b++) c2[b] = kTwiddles.twoCos[d->index[b]];
    for (int32_t t = 0; t < HDM_RX_DFT_SIZE; t++) {
        const double x = d->block[t];
        for (int32_t b = 0; b < n; b++) {
            const double s = x + c2[b] * s1[b] - s2[b];
            s2[b] = s1[b];
            s1[b] = s;
        }
    }
    for (int32_t b = 0; b < n; b++) {
        // X[k] = s[N] - e^(-jw) s[N-1], and e^(jwN) = 1 for a whole k: Re = cos s1 - s2,
        // Im = sin s1 (the sign of Im does not change the estimate).
        const int32_t k = d->index[b];
        const double re = kTwiddles.cosine[k] * s1[b] - s2[b];
        const double im = kTwiddles.sine[k] * s1[b];
        d->magnitude[b] = estimate(static_cast<int32_t>(re), static_cast<int32_t>(im));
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
