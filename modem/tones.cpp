/*
 * Turns packed tone descriptors into 16-bit samples using integer arithmetic. TxToneBuf gathers a
 * descriptor octet by octet, hands it to TxToneInit, and writes the samples that TxTone sums from
 * two oscillators. An oscillator gets its step from osc_freq and its amplitude from a decibel
 * table, and sine shapes the wave at its current phase. Progress through a tone or a split
 * descriptor is kept in TxToneState, so successive calls must pass the same state.
 */
#include "modem/tones.h"

#include <cstring>

namespace tarvik {

// Truncated, not rounded: the detector's thresholds and the tone levels are derived from these
// exact values.
const uint16_t dB2frac_amplification[128] = {
     8192,  9191, 10313, 11571, 12983, 14567, 16345, 18339, 20577, 23088,
    25905, 29066, 32612, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
};

// Entries reach 0 at index 79; an oscillator set to such a level takes the silent branch of
// oscNext.
const uint16_t dB2frac_attenuation[128] = {
     8192,  7301,  6507,  5799,  5168,  4606,  4105,  3659,  3261,  2906,
     2590,  2308,  2057,  1833,  1634,  1456,  1298,  1157,  1031,   919,
      819,   730,   650,   579,   516,   460,   410,   365,   326,   290,
      259,   230,   205,   183,   163,   145,   129,   115,   103,    91,
       81,    73,    65,    57,    51,    46,    41,    36,    32,    29,
       25,    23,    20,    18,    16,    14,    12,    11,    10,     9,
        8,     7,     6,     5,     5,     4,     4,     3,     3,     2,
        2,     2,     2,     1,     1,     1,     1,     1,     1,     0,
        0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
        0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
        0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
        0,     0,     0,     0,     0,     0,     0,     0,     0,     0,
        0,     0,     0,     0,     0,     0,     0,     0,
};

uint16_t dB2frac(int level) {
    const int n = static_cast<int8_t>(level);
    if (n >= 0) return dB2frac_amplification[n];
    // Negating -128 would give index 128, one past the table, so it shares the last entry.
    return dB2frac_attenuation[n == -128 ? 127 : -n];
}

// Works on the magnitude of the phase, folds it into the first quarter cycle and restores the sign
// at the end. Phase 0x6000, for example, folds to 0x2000 and gives the same value.
int16_t sine(int phase) {
    // Coefficients in Q28 of a fit of sin(pi t) for t = 0 to 0.5.
    constexpr int64_t c1 = 843055104;
    constexpr int64_t c2 = 5439487;
    constexpr int64_t c3 = -1429471416;
    constexpr int64_t c4 = 146210833;
    constexpr int64_t c5 = 483262472;

    const int p = static_cast<int16_t>(phase);
    int a = p < 0 ? -p : p;  // 0 to 0x8000
    if (a > 0x4000) a = 0x8000 - a;
    // Scales to Q28 half cycles: the peak 0x4000 becomes 2^27, which is 0.5. The 64-bit type is
    // needed for the products below.
    const int64_t x = static_cast<int64_t>(a) * 8192;
    const int64_t x2 = (x * x) >> 28;
    const int64_t x3 = (x2 * x) >> 28;
    const int64_t x4 = (x3 * x) >> 28;
    const int64_t x5 = (x4 * x) >> 28;
    const int64_t r = ((c1 * x) >> 28) + ((c2 * x2) >> 28) + ((c3 * x3) >> 28) + ((c4 * x4) >> 28) +
                      ((c5 * x5) >> 28);
    // Negating after the shift keeps the curve odd: sine(-p) == -sine(p).
    const int16_t s = static_cast<int16_t>(r >> 15);
    return p < 0 ? static_cast<int16_t>(-s) : s;
}

namespace {

// Both factors are Q13, so dividing by 8192 brings the product back to Q13. The phase plus 0x4000
// may pass 16 bits; sine wraps it.
void oscOutputs(Oscillator *osc) {
    osc->sin = static_cast<int16_t>(osc->ampl * sine(osc->phase) / 8192);
    osc->cos = static_cast<int16_t>(osc->ampl * sine(osc->phase + 0x4000) / 8192);
}

}  // namespace

void osc_freq(Oscillator *osc, int hz) {
    if (osc->ampl < 0) {
        osc->phase = 0;
        osc->ampl = 0;
    }
    // 67108 / 8192 approximates 65536 / 8000, and 4096 rounds to nearest: 1000 Hz gives 8192, or
    // eight samples per cycle. The step stays positive only below 4000 Hz; 4000 Hz gives 32768,
    // which wraps to a negative step.
    osc->step = static_cast<int16_t>((static_cast<int64_t>(hz) * 67108 + 4096) >> 13);
    oscOutputs(osc);
}

void osc_ampl(Oscillator *osc, int level) {
    if (osc->step < 0) {
        osc->phase = 0;
        osc->step = 0;
    }
    osc->ampl = static_cast<int16_t>(dB2frac(level));
    oscOutputs(osc);
}

void osc_phase(Oscillator *osc, int phase) {
    if (osc->step < 0 || osc->ampl < 0) {
        osc->step = 0;
        osc->ampl = 0;
    }
    osc->phase = static_cast<int16_t>(phase);
    oscOutputs(osc);
}

void TxToneInit(TxToneState *tone, uint64_t desc) {
    // Held as int after the sign extension, so that even -32768 can be negated below.
    int freq1 = static_cast<int16_t>(desc & 0xFFFF);
    int freq2 = static_cast<int16_t>((desc >> 16) & 0xFFFF);
    const int durationMs = static_cast<uint16_t>((desc >> 32) & 0xFFFF);
    const int level1 = static_cast<int8_t>((desc >> 48) & 0xFF);
    const int level2 = static_cast<int8_t>((desc >> 56) & 0xFF);

    // Eight samples per millisecond: 100 ms gives 800 samples. This replaces any count left from
    // an earlier tone.
    tone->samplesLeft = durationMs * 8;
    if (freq1 < 0 || freq2 < 0) {
        tone->osc1 = Oscillator{};
        tone->osc2 = Oscillator{};
        std::memset(tone->desc, 0, sizeof(tone->desc));
        tone->descFill = 0;
    }
    // Each frequency on its own: negating both would turn a positive partner into a negative
    // step, which osc_ampl then silences.
    if (freq1 < 0) freq1 = -freq1;
    if (freq2 < 0) freq2 = -freq2;
    // The frequency goes first because osc_ampl checks the step it finds. Neither call touches the
    // phase of a valid state, which is what joins consecutive tones.
    osc_freq(&tone->osc1, freq1);
    osc_ampl(&tone->osc1, level1);
    osc_freq(&tone->osc2, freq2);
    osc_ampl(&tone->osc2, level2);
}

namespace {

// Outputs are computed before the phase advances, so a tone restarted at phase 0 begins with a
// zero sample. The phase also advances while the amplitude is 0.
int oscNext(Oscillator *osc) {
    if (osc->ampl != 0) {
        oscOutputs(osc);
    } else {
        osc->sin = 0;
        osc->cos = 0;
    }
    osc->phase = static_cast<int16_t>(osc->phase + osc->step);
    return osc->sin;
}

}  // namespace

int16_t TxTone(TxToneState *tone) {
    const int sample = oscNext(&tone->osc1) + oscNext(&tone->osc2);
    return static_cast<int16_t>(sample);
}

namespace {

// Writes the samples left of the tone in progress; false when the output filled first.
bool toneProduce(TxToneState *tone, SigBuf *out) {
    while (tone->samplesLeft > 0) {
        // Checked before TxTone runs, so no sample is generated and then lost; phase and
        // samplesLeft stay in step and the next call resumes here.
        if (sigBufRoom(out) < 2) return false;
        const int16_t v = TxTone(tone);
        // Copied as octets because the write pointer need not be aligned for int16_t.
        std::memcpy(out->write, &v, sizeof(v));
        out->write += sizeof(v);
        tone->samplesLeft--;
    }
    return true;
}

}  // namespace

int TxToneBuf(TxToneState *tone, SigBuf *in, SigBuf *out) {
    if (out == nullptr) return 2;
    out->kind = SIGBUF_DATA;
    // The input has not been touched at this point, so the caller can offer it again with fresh
    // output room.
    if (!toneProduce(tone, out)) return 0;
    if (in == nullptr) return 2;
    if (in->kind == SIGBUF_END) {
        out->kind = SIGBUF_END;
        return 3;
    }
    if (in->kind != SIGBUF_FRAME) {
        out->kind = SIGBUF_NONE;
        return 2;
    }
    if (in->read >= in->write) return 2;
    for (;;) {
        while (tone->descFill < 8) {
            // Octets of a partial descriptor stay in the state. With 12 octets of input and
            // nothing held over, one tone is produced, 4 octets are kept and 2 is returned; the
            // next call needs only 4 more.
            if (in->read >= in->write) return tone->descFill == 0 ? 0 : 2;
            tone->desc[tone->descFill++] = *in->read++;
        }
        uint64_t desc = 0;
        // Starts from the last octet so that the first one received ends up in the lowest 8 bits.
        for (int i = 7; i >= 0; i--) desc = desc << 8 | tone->desc[i];
        tone->descFill = 0;
        TxToneInit(tone, desc);
        // A descriptor with duration 0 yields no samples, and the loop goes straight on to the
        // next one.
        if (!toneProduce(tone, out)) return 0;
    }
}

}  // namespace tarvik
