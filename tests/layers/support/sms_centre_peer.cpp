// The SMS centre's modem for the SMS black-box tests: spandsp's V.23 (1200 bit/s forward channel)
// with its start-stop framing, on raw A-law files.
//
//   sms_centre_peer make OUT.rx SECONDS MS HEX [MS HEX ...]
//       writes SECONDS of line audio in which each message HEX (bytes as sent, checksum
//       included) starts MS milliseconds in: 80 ms of marks, the characters 8N1, 10 ms of marks,
//       then the carrier drops. The rest is silence.
//   sms_centre_peer read IN.tx
//       prints one line "MS HEX" for each carrier burst found in the audio: where it began and
//       the characters spandsp's receiver framed.
#include <spandsp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 8000;
constexpr int kBaud = 1200;
constexpr uint8_t kAlawSilence = 0xD5;

std::vector<uint8_t> fromHex(const char *hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        unsigned v = 0;
        if (sscanf(hex + i, "%2x", &v) != 1) break;
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// The bit source of one burst: marks, the characters through spandsp's async framer, marks.
struct Burst {
    std::vector<uint8_t> bytes;
    size_t next = 0;
    int preambleBits = kBaud * 80 / 1000;
    int dataBits = 0;  // still to come from the framer
    int tailBits = kBaud * 10 / 1000;
    async_tx_state_t *framer = nullptr;
};

int nextByte(void *user) {
    auto *b = static_cast<Burst *>(user);
    return b->next < b->bytes.size() ? b->bytes[b->next++] : 0xFF;
}

int nextBit(void *user) {
    auto *b = static_cast<Burst *>(user);
    if (b->preambleBits > 0) return b->preambleBits--, 1;
    if (b->dataBits > 0) return b->dataBits--, async_tx_get_bit(b->framer);
    if (b->tailBits > 0) b->tailBits--;
    return 1;
}

int make(int argc, char **argv) {
    if (argc < 4 || argc % 2 != 0) return 2;
    const double seconds = atof(argv[3]);
    std::vector<uint8_t> audio(static_cast<size_t>(seconds * kRate), kAlawSilence);
    for (int i = 4; i + 1 < argc; i += 2) {
        Burst b;
        b.bytes = fromHex(argv[i + 1]);
        b.dataBits = static_cast<int>(b.bytes.size()) * 10;
        b.framer = async_tx_init(nullptr, 8, ASYNC_PARITY_NONE, 1, 0, nextByte, &b);
        fsk_tx_state_t *tx = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V23CH1], nextBit, &b);
        const int bits = b.preambleBits + b.dataBits + b.tailBits;
        const size_t samples = static_cast<size_t>(bits) * kRate / kBaud + 1;
        std::vector<int16_t> amp(samples);
        fsk_tx(tx, amp.data(), static_cast<int>(samples));
        size_t at = static_cast<size_t>(atoi(argv[i])) * kRate / 1000;
        for (size_t k = 0; k < samples && at + k < audio.size(); k++) audio[at + k] = linear_to_alaw(amp[k]);
        fsk_tx_free(tx);
        async_tx_free(b.framer);
    }
    FILE *f = fopen(argv[2], "wb");
    if (f == nullptr) return 1;
    fwrite(audio.data(), 1, audio.size(), f);
    fclose(f);
    return 0;
}

struct Reader {
    long sample = 0;      // position of the block being demodulated
    long burstStart = -1;
    std::string hex;
    async_rx_state_t *framer = nullptr;
};

void gotByte(void *user, int byte) {
    auto *r = static_cast<Reader *>(user);
    if (byte < 0) return;
    char b[3];
    snprintf(b, sizeof b, "%02X", byte & 0xFF);
    r->hex += b;
}

void gotBit(void *user, int bit) {
    auto *r = static_cast<Reader *>(user);
    if (bit == SIG_STATUS_CARRIER_UP) {
        r->burstStart = r->sample;
        r->hex.clear();
    } else if (bit == SIG_STATUS_CARRIER_DOWN) {
        if (r->burstStart >= 0) printf("%ld %s\n", r->burstStart * 1000 / kRate, r->hex.empty() ? "-" : r->hex.c_str());
        r->burstStart = -1;
    }
    async_rx_put_bit(r->framer, bit);
}

int read(int argc, char **argv) {
    if (argc != 3) return 2;
    FILE *f = fopen(argv[2], "rb");
    if (f == nullptr) return 1;
    Reader r;
    r.framer = async_rx_init(nullptr, 8, ASYNC_PARITY_NONE, 1, 0, gotByte, &r);
    fsk_rx_state_t *rx = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V23CH1], FSK_FRAME_MODE_SYNC, gotBit, &r);
    uint8_t a[160];
    int16_t amp[160];
    size_t n;
    while ((n = fread(a, 1, sizeof a, f)) > 0) {
        for (size_t i = 0; i < n; i++) amp[i] = alaw_to_linear(a[i]);
        fsk_rx(rx, amp, static_cast<int>(n));
        r.sample += static_cast<long>(n);
    }
    // The line goes quiet after the file: a burst still up ends here.
    for (int i = 0; i < 20; i++) {
        int16_t quiet[160] = {};
        fsk_rx(rx, quiet, 160);
        r.sample += 160;
    }
    fclose(f);
    fsk_rx_free(rx);
    async_rx_free(r.framer);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "make") == 0) return make(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "read") == 0) return read(argc, argv);
    fprintf(stderr, "usage: sms_centre_peer make OUT.rx SECONDS MS HEX [MS HEX ...] | read IN.tx\n");
    return 2;
}
