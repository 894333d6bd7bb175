#pragma once
// Test support for the modem library: a pseudo-random bit pattern, a telephone line with
// impairments (level, frequency offset, clock skew, white noise), spandsp's receivers and
// transmitters behind one small interface, and the comparison of received with sent bits.
// Header-only so that any modem test can include it.

#include <samplerate.h>
#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "g711/g711.h"
#include "modem/hdm_tx.h"

namespace tarvik::modemtest {

// ---- Bit pattern ------------------------------------------------------------------------------

// The O.152 pattern, x^11 + x^9 + 1 (period 2047).
class Prbs11 {
  public:
    int next() {
        const int bit = static_cast<int>(((reg_ >> 10) ^ (reg_ >> 8)) & 1);
        reg_ = ((reg_ << 1) | static_cast<uint32_t>(bit)) & 0x7FF;
        return bit;
    }

  private:
    uint32_t reg_ = 0x7FF;
};

// An endless bit source of the pattern (`context` a Prbs11), for our transmitter and spandsp's.
inline int prbsGetBit(void *context) { return static_cast<Prbs11 *>(context)->next(); }

// A bit source for our transmitter and spandsp's: `count` bits of the pattern, recorded in
// `sent`, then the end (-1 for ours, SIG_STATUS_END_OF_DATA for spandsp's).
struct PatternSource {
    Prbs11 prbs;
    int64_t left = 0;
    std::vector<uint8_t> sent;
    int endValue = HDM_TX_BIT_END;
};

inline int patternGetBit(void *context) {
    auto *s = static_cast<PatternSource *>(context);
    if (s->left <= 0) return s->endValue;
    s->left--;
    const int bit = s->prbs.next();
    s->sent.push_back(static_cast<uint8_t>(bit));
    return bit;
}

// ---- Comparing bits ------------------------------------------------------------------------

struct BitCompare {
    bool aligned = false;  // the first 64 sent bits were found near the start of the received
    int64_t offset = 0;    // received bits before the first sent one
    int64_t compared = 0;
    int64_t errors = 0;
    int64_t missing = 0;   // sent bits that never arrived
};

// Finds the sent bits in the received stream (after the receiver's start-up bits) and counts
// the differences bit for bit: a slipped or lost bit shows as errors or missing bits.
inline BitCompare compareBits(const std::vector<uint8_t> &sent, const std::vector<uint8_t> &got) {
    BitCompare r;
    constexpr size_t kWindow = 64;
    if (sent.size() < kWindow) return r;
    const size_t searchEnd = got.size() < 8192 + kWindow ? got.size() : 8192 + kWindow;
    for (size_t off = 0; off + kWindow <= searchEnd; off++) {
        size_t k = 0;
        while (k < kWindow && got[off + k] == sent[k]) k++;
        if (k == kWindow) {
            r.aligned = true;
            r.offset = static_cast<int64_t>(off);
            break;
        }
    }
    if (!r.aligned) return r;
    const size_t avail = got.size() - static_cast<size_t>(r.offset);
    const size_t n = avail < sent.size() ? avail : sent.size();
    for (size_t k = 0; k < n; k++) r.errors += got[r.offset + k] != sent[k];
    r.compared = static_cast<int64_t>(n);
    r.missing = static_cast<int64_t>(sent.size() - n);
    return r;
}

// ---- The line ---------------------------------------------------------------------------------

inline int16_t saturate16(double v) {
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<int16_t>(std::floor(v + 0.5));
}

// What our modem driver puts on the line: A-law of the library's samples at its 14-bit scale,
// read back as 16-bit linear by spandsp.
inline void oursToLine(const int16_t *in, int n, int16_t *out) {
    for (int i = 0; i < n; i++) {
        out[i] = static_cast<int16_t>(alaw_to_linear(ling711(G711_ALAW, 2, G711_RTP_ORDER, in[i])));
    }
}

// spandsp's transmitters write 16-bit linear samples: through A-law and back, as on the line.
inline void peerToLine(const int16_t *in, int n, int16_t *out) {
    for (int i = 0; i < n; i++) out[i] = static_cast<int16_t>(alaw_to_linear(linear_to_alaw(in[i])));
}

struct Impairments {
    double gainDb = 0.0;
    double freqOffsetHz = 0.0;
    double clockPpm = 0.0;       // the receiver's clock relative to the sender's
    double noiseDbm0 = -200.0;   // white noise; below -100 none
    int noiseSeed = 1234567;
};

// A one-way line: level, frequency offset (a Hilbert pair turned by a rotating phase), clock
// skew (libsamplerate) and additive white noise, in that order. Streams any block size.
class Line {
  public:
    explicit Line(const Impairments &imp) : imp_(imp) {
        gain_ = std::pow(10.0, imp.gainDb / 20.0);
        if (imp.noiseDbm0 > -100.0) noise_ = awgn_init_dbm0(nullptr, imp.noiseSeed, static_cast<float>(imp.noiseDbm0));
        if (imp.freqOffsetHz != 0.0) {
            // Windowed Hilbert transformer of kTaps (odd) taps; the real path is delayed alike.
            for (int k = 0; k < kTaps; k++) {
                const int m = k - kTaps / 2;
                const double w = 0.54 - 0.46 * std::cos(2.0 * M_PI * k / (kTaps - 1));
                hilbert_[k] = (m % 2 != 0) ? w * 2.0 / (M_PI * m) : 0.0;
            }
        }
        if (imp.clockPpm != 0.0) {
            int err = 0;
            src_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &err);
        }
    }
    ~Line() {
        if (src_ != nullptr) src_delete(src_);
        if (noise_ != nullptr) awgn_free(noise_);
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Passes n samples; the received samples are appended to out (fewer or more than n when
    // the clocks differ).
    void pass(const int16_t *in, int n, std::vector<int16_t> &out) {
        std::vector<float> stage(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) stage[i] = static_cast<float>(in[i] * gain_);
        if (imp_.freqOffsetHz != 0.0) shiftFrequency(stage);
        if (src_ != nullptr) stage = resample(stage);
        for (float v : stage) {
            double s = v;
            if (noise_ != nullptr) s += awgn(noise_);
            out.push_back(saturate16(s));
        }
    }

  private:
    static constexpr int kTaps = 127;

    void shiftFrequency(std::vector<float> &x) {
        const double dphi = 2.0 * M_PI * imp_.freqOffsetHz / 8000.0;
        for (float &v : x) {
            hist_[histPos_] = v;
            double h = 0.0;
            for (int k = 0; k < kTaps; k++) h += hilbert_[k] * hist_[(histPos_ + kTaps - k) % kTaps];
            const double re = hist_[(histPos_ + kTaps - kTaps / 2) % kTaps];
            histPos_ = (histPos_ + 1) % kTaps;
            v = static_cast<float>(re * std::cos(phi_) - h * std::sin(phi_));
            phi_ = std::fmod(phi_ + dphi, 2.0 * M_PI);
        }
    }

    std::vector<float> resample(const std::vector<float> &x) {
        std::vector<float> y(x.size() + 64);
        SRC_DATA d{};
        d.data_in = x.data();
        d.input_frames = static_cast<long>(x.size());
        d.data_out = y.data();
        d.output_frames = static_cast<long>(y.size());
        d.src_ratio = 1.0 + imp_.clockPpm * 1e-6;
        d.end_of_input = 0;
        src_process(src_, &d);
        y.resize(static_cast<size_t>(d.output_frames_gen));
        return y;
    }

    Impairments imp_;
    double gain_ = 1.0;
    awgn_state_t *noise_ = nullptr;
    double hilbert_[kTaps] = {};
    double hist_[kTaps] = {};
    int histPos_ = 0;
    double phi_ = 0.0;
    SRC_STATE *src_ = nullptr;
};

// ---- Level ------------------------------------------------------------------------------------

// Mean level in dBm0 of 16-bit line samples, read from spandsp's power meter every 80 samples
// once it has settled.
inline double levelDbm0(const int16_t *amp, int n) {
    power_meter_t pm;
    power_meter_init(&pm, 10);
    double sum = 0.0;
    int reads = 0;
    for (int i = 0; i < n; i++) {
        power_meter_update(&pm, amp[i]);
        if (i >= 4000 && i % 80 == 0) {
            sum += power_meter_current_dbm0(&pm);
            reads++;
        }
    }
    return reads > 0 ? sum / reads : -100.0;
}

// ---- spandsp's modems -----------------------------------------------------------------------

// One spandsp receiver for one of our modem types (1 V.21 channel 2, 13 V.23 1200, 2 to 9).
// `putBit` receives bits and, as negative values, status changes.
class PeerRx {
  public:
    PeerRx(int32_t type, put_bit_func_t putBit, void *user) : type_(type) {
        switch (type) {
        case HDM_MT_V21:
            fsk_ = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC, putBit, user);
            break;
        case HDM_MT_V23_1200:
            fsk_ = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V23CH1], FSK_FRAME_MODE_SYNC, putBit, user);
            break;
        case HDM_MT_V27_2400:
        case HDM_MT_V27_4800: v27_ = v27ter_rx_init(nullptr, rate(), putBit, user); break;
        case HDM_MT_V29_7200:
        case HDM_MT_V29_9600: v29_ = v29_rx_init(nullptr, rate(), putBit, user); break;
        default: v17_ = v17_rx_init(nullptr, rate(), putBit, user); break;
        }
    }
    ~PeerRx() {
        if (fsk_ != nullptr) fsk_rx_free(fsk_);
        if (v27_ != nullptr) v27ter_rx_free(v27_);
        if (v29_ != nullptr) v29_rx_free(v29_);
        if (v17_ != nullptr) v17_rx_free(v17_);
    }
    PeerRx(const PeerRx &) = delete;
    PeerRx &operator=(const PeerRx &) = delete;

    int rate() const {
        static const int kRates[10] = {0, 300, 2400, 4800, 7200, 9600, 7200, 9600, 12000, 14400};
        return type_ >= 0 && type_ < 10 ? kRates[type_] : 1200;
    }

    // Restarts the receiver for the next transmission; a short train reuses the equaliser.
    void restart(bool shortTrain) {
        if (v17_ != nullptr) v17_rx_restart(v17_, rate(), shortTrain ? 1 : 0);
        if (v29_ != nullptr) v29_rx_restart(v29_, rate(), shortTrain ? 1 : 0);
        if (v27_ != nullptr) v27ter_rx_restart(v27_, rate(), shortTrain ? 1 : 0);
    }

    // Carrier detection threshold; in noise it must sit above the noise for the receiver to see
    // the gap after the echo-protection tone.
    void cutoff(double dbm0) {
        const float c = static_cast<float>(dbm0);
        if (fsk_ != nullptr) fsk_rx_signal_cutoff(fsk_, c);
        if (v27_ != nullptr) v27ter_rx_signal_cutoff(v27_, c);
        if (v29_ != nullptr) v29_rx_signal_cutoff(v29_, c);
        if (v17_ != nullptr) v17_rx_signal_cutoff(v17_, c);
    }

    void rx(const int16_t *amp, int n) {
        if (fsk_ != nullptr) fsk_rx(fsk_, amp, n);
        if (v27_ != nullptr) v27ter_rx(v27_, amp, n);
        if (v29_ != nullptr) v29_rx(v29_, amp, n);
        if (v17_ != nullptr) v17_rx(v17_, amp, n);
    }

  private:
    int32_t type_;
    fsk_rx_state_t *fsk_ = nullptr;
    v27ter_rx_state_t *v27_ = nullptr;
    v29_rx_state_t *v29_ = nullptr;
    v17_rx_state_t *v17_ = nullptr;
};

// spandsp's transmitter of the same modem, at `dbm0`, for side-by-side comparisons.
class PeerTx {
  public:
    PeerTx(int32_t type, bool longTrain, double dbm0, get_bit_func_t getBit, void *user) {
        const float p = static_cast<float>(dbm0);
        switch (type) {
        case HDM_MT_V21:
            fsk_ = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], getBit, user);
            fsk_tx_power(fsk_, p);
            break;
        case HDM_MT_V23_1200:
            fsk_ = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V23CH1], getBit, user);
            fsk_tx_power(fsk_, p);
            break;
        case HDM_MT_V27_2400:
        case HDM_MT_V27_4800:
            v27_ = v27ter_tx_init(nullptr, type == HDM_MT_V27_2400 ? 2400 : 4800, 1, getBit, user);
            v27ter_tx_power(v27_, p);
            break;
        case HDM_MT_V29_7200:
        case HDM_MT_V29_9600:
            v29_ = v29_tx_init(nullptr, type == HDM_MT_V29_7200 ? 7200 : 9600, 1, getBit, user);
            v29_tx_power(v29_, p);
            break;
        default: {
            static const int kRates[4] = {7200, 9600, 12000, 14400};
            const int r = kRates[(type - HDM_MT_V17_7200) & 3];
            v17_ = v17_tx_init(nullptr, r, 1, getBit, user);
            v17_tx_restart(v17_, r, 1, longTrain ? 0 : 1);
            v17_tx_power(v17_, p);
            break;
        }
        }
    }
    ~PeerTx() {
        if (fsk_ != nullptr) fsk_tx_free(fsk_);
        if (v27_ != nullptr) v27ter_tx_free(v27_);
        if (v29_ != nullptr) v29_tx_free(v29_);
        if (v17_ != nullptr) v17_tx_free(v17_);
    }
    PeerTx(const PeerTx &) = delete;
    PeerTx &operator=(const PeerTx &) = delete;

    // Returns the samples written; fewer than n once the transmitter has shut down.
    int tx(int16_t *amp, int n) {
        if (fsk_ != nullptr) return fsk_tx(fsk_, amp, n);
        if (v27_ != nullptr) return v27ter_tx(v27_, amp, n);
        if (v29_ != nullptr) return v29_tx(v29_, amp, n);
        return v17_tx(v17_, amp, n);
    }

  private:
    fsk_tx_state_t *fsk_ = nullptr;
    v27ter_tx_state_t *v27_ = nullptr;
    v29_tx_state_t *v29_ = nullptr;
    v17_tx_state_t *v17_ = nullptr;
};

// Collects a receiver's bits; negative values are status reports and are counted apart.
struct BitSink {
    std::vector<uint8_t> bits;
    int carrierUp = 0;
    int carrierDown = 0;
    int trainingOk = 0;
};

inline void bitSinkPut(void *user, int bit) {
    auto *s = static_cast<BitSink *>(user);
    if (bit >= 0) {
        s->bits.push_back(static_cast<uint8_t>(bit & 1));
        return;
    }
    if (bit == SIG_STATUS_CARRIER_UP) s->carrierUp++;
    if (bit == SIG_STATUS_CARRIER_DOWN) s->carrierDown++;
    if (bit == SIG_STATUS_TRAINING_SUCCEEDED) s->trainingOk++;
}

}  // namespace tarvik::modemtest
