// SRTP protect and unprotect of one 172-octet RTP packet (12 header + 160 payload octets), per
// suite, for three implementations side by side: ours (media/srtp.h), libsrtp2, and libre's own
// SRTP module. Each iteration copies a fresh packet into the work buffer first, for all three
// alike. Goal for ours: at most 0.4 us each way for AES_CM_128_HMAC_SHA1_80 and 0.3 us for
// AEAD_AES_128_GCM.
#include <benchmark/benchmark.h>

#include "tools/bench/bench_table.h"
#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <re_types.h>
#include <re_mbuf.h>
#include <re_mem.h>
#include <re_srtp.h>
}

#include "media/srtp.h"

namespace {

// The work buffer in Side holds 256 octets, so a packet of this size leaves 84 for the tag that
// protection appends.
constexpr size_t kPacket = 172;
// Sixteen batches of this size span the whole 16-bit sequence range, so a long run crosses the
// wrap from 65535 to 0.
constexpr size_t kBatch = 4096;  // protected packets made ahead for the unprotect runs

enum class Lib { Tarvik, Libsrtp, Libre };

// One suite in the form each implementation asks for: a number for ours, an enum value for libre
// and a function that fills in a policy for libsrtp2.
struct SuiteDef {
    int tarvik;
    enum srtp_suite libre;
    void (*libsrtp)(srtp_crypto_policy_t *);
    // Octets of master key and salt together: 16 + 14 = 30 for the AES_CM suites, 16 + 12 = 28 for
    // GCM.
    size_t keyLength;
};

const SuiteDef kAesCm80 = {tarvik::SRTP_SUITE_AES_CM_128_HMAC_SHA1_80, SRTP_AES_CM_128_HMAC_SHA1_80,
                           [](srtp_crypto_policy_t *p) { srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(p); }, 30};
const SuiteDef kAesCm32 = {tarvik::SRTP_SUITE_AES_CM_128_HMAC_SHA1_32, SRTP_AES_CM_128_HMAC_SHA1_32,
                           [](srtp_crypto_policy_t *p) { srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(p); }, 30};
const SuiteDef kGcm128 = {tarvik::SRTP_SUITE_AEAD_AES_128_GCM, SRTP_AES_128_GCM,
                          [](srtp_crypto_policy_t *p) { srtp_crypto_policy_set_aes_gcm_128_16_auth(p); }, 28};

// One direction of one implementation over a work buffer of 256 octets.
class Side {
public:
    // Makes the context of the chosen library only; the other two pointers stay null. The key
    // comes from a fixed formula (5, 18, 31 and so on, modulo 256), so a sender and a receiver
    // built separately share it.
    Side(Lib lib, const SuiteDef &suite, bool inbound) : lib_(lib) {
        uint8_t key[64];
        for (size_t i = 0; i < sizeof key; i++) key[i] = static_cast<uint8_t>(i * 13 + 5);
        mb_ = mbuf_alloc(256);
        switch (lib) {
        case Lib::Tarvik:
            ok_ = tarvik::srtp_alloc(&ours_, suite.tarvik, key, suite.keyLength, 0) == 0;
            break;
        case Lib::Libre:
            ok_ = ::srtp_alloc(&libre_, suite.libre, key, suite.keyLength, 0) == 0;
            break;
        case Lib::Libsrtp: {
            // A function-local static, so srtp_init runs once per process however many Sides are
            // made, and its result decides ok_ for every libsrtp2 Side.
            static const bool initialised = srtp_init() == srtp_err_status_ok;
            // The braces zero the whole policy, which also leaves its next pointer null and so
            // ends the list that srtp_create walks.
            srtp_policy_t policy{};
            suite.libsrtp(&policy.rtp);
            suite.libsrtp(&policy.rtcp);
            // This points at the local array, so the context has to be created before the
            // constructor returns.
            policy.key = key;
            // Only libsrtp2 is told the direction here. The wildcard types accept whatever SSRC
            // the packets carry.
            policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
            policy.window_size = 128;
            ok_ = initialised && srtp_create(&libsrtp_, &policy) == srtp_err_status_ok;
            break;
        }
        }
    }
    // mem_deref accepts null, so the contexts that were not made need no test; srtp_dealloc is
    // called only for a session that exists.
    ~Side() {
        mem_deref(ours_);
        mem_deref(libre_);
        if (libsrtp_ != nullptr) srtp_dealloc(libsrtp_);
        mem_deref(mb_);
    }
    // Must be checked before run(), which uses the context without testing it.
    bool ok() const { return ok_; }

    // Copies the packet in and protects or unprotects it; 0 on success. The result stays in
    // the work buffer (data(), size()).
    int run(const uint8_t *packet, size_t length, bool protect) {
        // The length is not checked against the buffer: the packet and any tag added to it must
        // fit in 256 octets.
        memcpy(mb_->buf, packet, length);
        // The previous run left its own result bounds here. With the 80-bit tag, for example, end
        // stood at 182 after protecting 172 octets.
        mb_->pos = 0;
        mb_->end = length;
        switch (lib_) {
        case Lib::Tarvik:
            return protect ? tarvik::srtp_encrypt(ours_, mb_) : tarvik::srtp_decrypt(ours_, mb_);
        case Lib::Libre:
            return protect ? ::srtp_encrypt(libre_, mb_) : ::srtp_decrypt(libre_, mb_);
        case Lib::Libsrtp: {
            // libsrtp2 takes a bare pointer and an in/out length instead of an mbuf. The new
            // length goes back into end, so that size() works alike for all three.
            int n = static_cast<int>(length);
            srtp_err_status_t st =
                protect ? srtp_protect(libsrtp_, mb_->buf, &n) : srtp_unprotect(libsrtp_, mb_->buf, &n);
            mb_->end = static_cast<size_t>(n);
            // srtp_err_status_ok is 0, so the status already fits this method's convention.
            return st;
        }
        }
        return -1;
    }
    // Valid until the next run(), which overwrites the same buffer.
    const uint8_t *data() const { return mb_->buf + mb_->pos; }
    size_t size() const { return mb_->end - mb_->pos; }

private:
    Lib lib_;
    bool ok_ = false;
    struct mbuf *mb_ = nullptr;
    tarvik::SrtpContext *ours_ = nullptr;
    struct srtp *libre_ = nullptr;
    srtp_t libsrtp_ = nullptr;
};

// Fills all 172 octets with the payload value first, then writes the 12 header octets over the
// front: version 2, payload type 8, and sequence number and timestamp in network order.
void plainPacket(uint8_t *p, uint16_t seq) {
    memset(p, 0xD5, kPacket);
    p[0] = 0x80;
    p[1] = 8;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    // The timestamp advances 160 per packet: sequence number 300 gives 48000, written as 00 00 BB
    // 80. It starts again at 0 when the sequence number wraps.
    uint32_t ts = seq * 160u;
    for (int i = 0; i < 4; i++) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    // The SSRC is the same in every packet, so each context tracks a single stream.
    p[8] = 0x12;
    p[9] = 0x34;
    p[10] = 0x56;
    p[11] = 0x78;
}

// Building the packet and copying it are inside the timing. The sequence number rises on every
// iteration because libsrtp2 refuses to protect the same number twice under its default policy.
void BM_Protect(benchmark::State &state, Lib lib, const SuiteDef &suite) {
    Side side(lib, suite, false);
    if (!side.ok()) {
        state.SkipWithError("context not made");
        return;
    }
    uint8_t packet[kPacket];
    uint16_t seq = 1;
    for (auto _ : state) {
        plainPacket(packet, seq++);
        if (side.run(packet, kPacket, true) != 0) {
            state.SkipWithError("protect failed");
            break;
        }
        benchmark::DoNotOptimize(side.data());
    }
}

void BM_Unprotect(benchmark::State &state, Lib lib, const SuiteDef &suite) {
    // Two contexts with the same key: the sender only prepares input and the receiver alone is
    // measured.
    Side sender(lib, suite, false), receiver(lib, suite, true);
    if (!sender.ok() || !receiver.ok()) {
        state.SkipWithError("context not made");
        return;
    }
    // Every packet is new to the receiver: batches of fresh packets, made outside the timing.
    std::vector<std::vector<uint8_t>> batch(kBatch);
    // Starting at the end of the batch makes the first iteration fill it.
    size_t next = kBatch;
    uint16_t seq = 1;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            uint8_t packet[kPacket];
            // seq runs on from batch to batch, so the receiver's replay check never meets an old
            // number, and both contexts pass the sequence wrap at the same packet.
            for (auto &p : batch) {
                plainPacket(packet, seq++);
                sender.run(packet, kPacket, true);
                // A copy is needed because the sender's next run reuses its buffer. After the
                // first batch the vectors already have the capacity.
                p.assign(sender.data(), sender.data() + sender.size());
            }
            next = 0;
            state.ResumeTiming();
        }
        const std::vector<uint8_t> &p = batch[next++];
        if (receiver.run(p.data(), p.size(), false) != 0) {
            state.SkipWithError("unprotect failed");
            break;
        }
        benchmark::DoNotOptimize(receiver.data());
    }
}

}  // namespace

// The second argument becomes part of the registered name, as in
// BM_Protect/tarvik_AES_CM_128_HMAC_SHA1_80. main() builds the same strings to find the results,
// so prefixes and suite names must match there.
BENCHMARK_CAPTURE(BM_Protect, tarvik_AES_CM_128_HMAC_SHA1_80, Lib::Tarvik, kAesCm80);
BENCHMARK_CAPTURE(BM_Protect, libsrtp2_AES_CM_128_HMAC_SHA1_80, Lib::Libsrtp, kAesCm80);
BENCHMARK_CAPTURE(BM_Protect, libre_AES_CM_128_HMAC_SHA1_80, Lib::Libre, kAesCm80);
BENCHMARK_CAPTURE(BM_Unprotect, tarvik_AES_CM_128_HMAC_SHA1_80, Lib::Tarvik, kAesCm80);
BENCHMARK_CAPTURE(BM_Unprotect, libsrtp2_AES_CM_128_HMAC_SHA1_80, Lib::Libsrtp, kAesCm80);
BENCHMARK_CAPTURE(BM_Unprotect, libre_AES_CM_128_HMAC_SHA1_80, Lib::Libre, kAesCm80);

BENCHMARK_CAPTURE(BM_Protect, tarvik_AES_CM_128_HMAC_SHA1_32, Lib::Tarvik, kAesCm32);
BENCHMARK_CAPTURE(BM_Protect, libsrtp2_AES_CM_128_HMAC_SHA1_32, Lib::Libsrtp, kAesCm32);
BENCHMARK_CAPTURE(BM_Protect, libre_AES_CM_128_HMAC_SHA1_32, Lib::Libre, kAesCm32);
BENCHMARK_CAPTURE(BM_Unprotect, tarvik_AES_CM_128_HMAC_SHA1_32, Lib::Tarvik, kAesCm32);
BENCHMARK_CAPTURE(BM_Unprotect, libsrtp2_AES_CM_128_HMAC_SHA1_32, Lib::Libsrtp, kAesCm32);
BENCHMARK_CAPTURE(BM_Unprotect, libre_AES_CM_128_HMAC_SHA1_32, Lib::Libre, kAesCm32);

BENCHMARK_CAPTURE(BM_Protect, tarvik_AEAD_AES_128_GCM, Lib::Tarvik, kGcm128);
BENCHMARK_CAPTURE(BM_Protect, libsrtp2_AEAD_AES_128_GCM, Lib::Libsrtp, kGcm128);
BENCHMARK_CAPTURE(BM_Protect, libre_AEAD_AES_128_GCM, Lib::Libre, kGcm128);
BENCHMARK_CAPTURE(BM_Unprotect, tarvik_AEAD_AES_128_GCM, Lib::Tarvik, kGcm128);
BENCHMARK_CAPTURE(BM_Unprotect, libsrtp2_AEAD_AES_128_GCM, Lib::Libsrtp, kGcm128);
BENCHMARK_CAPTURE(BM_Unprotect, libre_AEAD_AES_128_GCM, Lib::Libre, kGcm128);

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("srtp", "our SRTP on a 172-octet RTP packet (time per packet)", "libsrtp2, and libre's SRTP");
    struct Suite {
        const char *name;
        double      goalSeconds;
    };
    // Three suites, two directions and two peers give twelve rows. Goals are in seconds, so 0.4e-6
    // is 0.4 us.
    for (const Suite &suite : {Suite{"AES_CM_128_HMAC_SHA1_80", 0.4e-6}, Suite{"AES_CM_128_HMAC_SHA1_32", 0.4e-6},
                               Suite{"AEAD_AES_128_GCM", 0.3e-6}}) {
        for (const char *way : {"Protect", "Unprotect"}) {
            const std::string base = std::string("BM_") + way + "/";
            const std::string what = std::string(way[0] == 'P' ? "protect " : "unprotect ") + suite.name;
            std::vector<Goal> goals;
            // The goals name the 80-bit tag and GCM; the 32-bit tag is shown beside them.
            if (std::string(suite.name) != "AES_CM_128_HMAC_SHA1_32") goals = {Goal::atMost(Figure::time(suite.goalSeconds))};
            // Our figure is looked up once and set against each peer in turn, with the same goals
            // in both rows.
            Figure ours = r.time(base + "tarvik_" + suite.name);
            t.row(what + ", libsrtp2 as peer", ours, r.time(base + "libsrtp2_" + suite.name), goals);
            t.row(what + ", libre as peer", ours, r.time(base + "libre_" + suite.name), goals);
        }
    }
    return t.print();
}
