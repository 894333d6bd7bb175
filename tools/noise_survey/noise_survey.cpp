// noise_survey prints, for each modem type and training of the transmit peer tests and each SNR
// from 3 dB below to 2 dB above the level the tests use, the bit errors of our transmitter and of
// spandsp's in 1e6 bits with four noise seeds (-1 where spandsp's receiver did not train), as
// received by spandsp's receiver: how those levels were chosen. A line takes up to half a
// minute, the whole survey tens of minutes.
//
//   build/noise_survey
#include <cstdio>

#include "tests/modem/support/tx_link.h"

using namespace tarvik::modemtest;

int main() {
    for (const PeerCase &c : kPeerCases) {
        for (double snr = c.snrDb - 3; snr <= c.snrDb + 2; snr += 1) {
            std::printf("%-16s %4.1f dB  ours", c.name, snr);
            for (bool ours : {true, false}) {
                if (!ours) std::printf("  spandsp");
                for (int s = 1; s <= 4; s++) {
                    Impairments imp;
                    imp.noiseDbm0 = kLevel - snr;
                    imp.noiseSeed = kSeed * s;
                    bool longTrained = true;
                    const BitCompare r = transmit(c, ours, 1000000, imp, &longTrained);
                    std::printf(" %6lld", r.aligned ? static_cast<long long>(r.errors + r.missing) : -1LL);
                    if (!longTrained)
                        std::fprintf(stderr, "%s %.1f dB seed %d: the long training before the short one failed\n",
                                     c.name, snr, kSeed * s);
                }
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
