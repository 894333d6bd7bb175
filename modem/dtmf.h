#pragma once
// DTMF (ITU-T Q.23) detector for 8-kHz linear samples: an energy gate that picks the samples
// worth analysing, eight Goertzel filters at the DTMF frequencies over blocks of 160 samples,
// eight more at their second harmonics to reject speech, and a decision that reports each digit
// once, 40 to 60 ms after it has ended. Integer arithmetic only; allocates nothing.
//
// How a receiver feeds it, block by block: test the gate with dtmfpretest sample by sample until
// it passes (a block where it never passes is not analysed: energy has stopped); when the gate
// opens after being closed, set `restart` so the first analysis block starts at that sample;
// then give every sample from there to the end of the block to dtmfrx. dtmfrx keeps the gate's
// count of quiet samples current, so the hangover ends 40 ms after the last loud sample however
// the samples are split between the two calls. dtmfpretestbuf and dtmfrxbuf (called until the
// block is used up) do the same over whole buffers, with the same results, for less CPU.

#include <cstdint>

namespace tarvik {

constexpr int DTMF_BLOCK = 160;  // samples per analysis block (20 ms)

struct DtmfDetector {
    int64_t twistA;         // Q15 power ratio: how much weaker the low tone may be than the high
    int64_t twistB;         // Q15 power ratio: how much weaker the high tone may be than the low
    int64_t relLimit;       // Q15: the other tones of a group may reach this fraction of the strongest
    int64_t minEnergy;      // the strongest tone of a group must reach this energy
    int32_t blockIndex;     // samples of the current block seen, 0 to 160
    int64_t gateThreshold;  // amplitude above which a sample counts as energy
    int32_t hangover;       // quiet samples after the last loud one during which the gate stays open
    int32_t quietCount;     // quiet samples since the last loud one
    int64_t tone[8][2];     // Goertzel s1, s2 at 697 ... 941, 1209 ... 1633 Hz, at a block's end
    int64_t lowEnergy;      // energies of the chosen low and high tone of the last block analysed
    int64_t highEnergy;
    int64_t lowMax;         // strongest energy of each group of the last block, 0 without a dominant tone
    int64_t highMax;
    int32_t candidate;      // digit found in the last block analysed, 0 for none
    int32_t reason;         // why it gave none: 2 no dominant tone in a group, 3 low tone too
                            // strong, 4 high tone too strong, 5 no energy in either group
    int16_t kept[DTMF_BLOCK];  // the current block's samples, for the harmonic check
    int64_t harm[8][2];     // Goertzel s1, s2 at the second harmonics, at a block's end
    int64_t spare[2];       // the maxima as a decision starts
    int32_t confirmed;      // last candidate that passed the harmonic check
    int32_t harmonicReject; // the harmonic check failed
    int32_t state;          // 0 idle, 1 candidate seen, 2 digit present, 3 digit possibly ended
    int32_t restart;        // the next sample starts a new block and clears all filters
    int32_t digit;          // the digit being followed
    int32_t gateCounted;    // dtmfpretest has counted the sample that dtmfrx gets next
    int16_t prevKept[DTMF_BLOCK];  // `kept` as the current block began, for the harmonic check
};

// dtmfinit zeroes `det` and sets the defaults: twist limits -10 dB (low weaker) and -9 dB (high
// weaker), relative limit -18 dB, minimum energy 70, gate threshold -50 dB (amplitude 100),
// hangover 320 samples; the gate starts closed. Returns 0.
int dtmfinit(DtmfDetector *det);

// dtmfparam changes one setting and returns the value used, or -1 for an unknown parameter.
// 0 twist limit A, 1 twist limit B, 2 relative limit, 4 gate threshold: a level in dB (signed
// 8-bit); 3 minimum energy, as given; for these a value above 0 selects the default. 5 sets the
// hangover to |value| samples (and closes the gate).
int dtmfparam(DtmfDetector *det, int param, int value);

// dtmfpretest returns 1 when `sample` should be analysed: it is loud, or the last loud sample is
// at most `hangover` quiet samples back, or a digit is in progress; else 0.
int dtmfpretest(DtmfDetector *det, int16_t sample);

// dtmfpretestbuf runs dtmfpretest over `count` samples up to the first that passes: returns 1
// with *index at that sample, or 0 with *index = count.
int dtmfpretestbuf(DtmfDetector *det, const int16_t *samples, int count, int *index);

// dtmfrx analyses one sample and returns a digit character ('0'-'9', '*', '#', 'A'-'D') when a
// digit has just ended, else 0.
int dtmfrx(DtmfDetector *det, int16_t sample);

// dtmfrxbuf analyses up to `count` samples and returns the first digit decided, with *consumed
// the samples used up to and including the block that decided it; or 0 with all consumed.
int dtmfrxbuf(DtmfDetector *det, const int16_t *samples, int count, int *consumed);

// dtmfDecide ends a block: it judges the block before, runs the digit state machine and analyses
// this block. Returns a digit character or 0. dtmfrx calls it after every 160th sample.
int dtmfDecide(DtmfDetector *det);

}  // namespace tarvik
