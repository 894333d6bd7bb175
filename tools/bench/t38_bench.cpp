// T.38 costs: IFP and UDPTL encoding and decoding per second (a 32-octet V.17 piece with two
// secondaries, the driver's common datagram) beside spandsp's t38_core, which codes IFP packets
// only; and the pacing of a 60-second non-ECM page at 14400 bit/s sent by a "t.38-udptl"
// channel on the real loop: how far each datagram's arrival strays from the driver's schedule.
#include <benchmark/benchmark.h>

#include "tools/bench/bench_table.h"

extern "C" {
#include <spandsp.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/channel.h"
#include "engine/data_path.h"
#include "engine/dispatch.h"
#include "tarvik/parts.h"
#include "media/t38_codec.h"
#include "media/udptl.h"
#include "tests/media/support/t38_settings.h"

namespace tarvik {
namespace {

// Static storage makes this 32 zero octets, and nothing writes to it; the encoding runs and the
// prepared datagrams all share it.
uint8_t gPiece[32];

// The field points at gPiece rather than holding a copy, which works because the array lives as
// long as the program.
IfpPacket pieceIfp() {
    IfpPacket p{};
    p.msgType = T38_MSG_DATA;
    p.value = T38_DATA_V17_14400;
    p.dataFieldPresent = 1;
    p.fieldCount = 1;
    p.fields[0] = {T38_FIELD_HDLC_DATA, sizeof gPiece, gPiece};
    return p;
}

void dropDatagram(void *, const uint8_t *, int, int64_t) {}
// The context must be an int64_t for any session that receives. makeDatagrams passes a vector
// instead, since its session only sends.
void countIfp(void *context, const IfpPacket *) { ++*static_cast<int64_t *>(context); }

// sendUdptl: IFP encoding of the primary and two secondaries, the UDPTL encoding, the history.
void BM_UdptlEncode(benchmark::State &state) {
    int64_t sink = 0;
    UdptlSession s;
    udptlInit(&s, nullptr, nullptr, &sink, dropDatagram, countIfp, 2, 0);
    for (auto _ : state)
        sendUdptl(&s, 1, T38_DATA_V17_14400, gPiece, sizeof gPiece, T38_FIELD_HDLC_DATA, 0, 17777);
    state.counters["datagrams/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Encodes count datagrams through one sending session, whose output callback appends a copy of
// each to the vector passed as its context.
std::vector<std::vector<uint8_t>> makeDatagrams(int count) {
    std::vector<std::vector<uint8_t>> out;
    UdptlSession s;
    udptlInit(&s, nullptr, nullptr, &out,
              [](void *c, const uint8_t *d, int n, int64_t) {
                  static_cast<std::vector<std::vector<uint8_t>> *>(c)->emplace_back(d, d + n);
              },
              countIfp, 2, 0);
    for (int i = 0; i < count; i++) sendUdptl(&s, 1, T38_DATA_V17_14400, gPiece, sizeof gPiece, T38_FIELD_HDLC_DATA, 0, 1);
    return out;
}

// HandleUDPTL: UDPTL and IFP decoding, the window and the hand-over, in sequence.
void BM_UdptlDecode(benchmark::State &state) {
    // One datagram for each 16-bit UDPTL sequence number, made before the timed loop. When the
    // index wraps from 65535 to 0, the sequence number wraps with it, so the session sees an
    // unbroken stream however long the run is.
    const auto datagrams = makeDatagrams(65536);
    int64_t delivered = 0;
    UdptlSession s;
    udptlInit(&s, nullptr, nullptr, &delivered, dropDatagram, countIfp, 2, 0);
    size_t i = 0;
    for (auto _ : state) {
        const auto &d = datagrams[i];
        HandleUDPTL(&s, d.data(), static_cast<int>(d.size()));
        i = (i + 1) & 0xFFFF;
    }
    // In an unbroken stream each datagram hands over exactly its primary, the secondaries being
    // repeats. Any other count means the loop measured something else, so the result is rejected.
    if (delivered != static_cast<int64_t>(state.iterations())) state.SkipWithError("packets were lost");
    state.counters["datagrams/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_IfpEncode(benchmark::State &state) {
    IfpPacket p = pieceIfp();
    uint8_t out[UDPTL_MAX_IFP];
    for (auto _ : state) {
        benchmark::DoNotOptimize(t38EncodeIfp(&p, 0, out, sizeof out));
        // Makes the compiler treat the output buffer as read, so the writes to it cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_IfpDecode(benchmark::State &state) {
    IfpPacket p = pieceIfp();
    uint8_t in[UDPTL_MAX_IFP];
    // The packet is encoded once, outside the loop, so that only decoding is timed.
    int n = t38EncodeIfp(&p, 0, in, sizeof in);
    IfpPacket out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t38DecodeIfp(in, n, 0, &out));
        benchmark::ClobberMemory();
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// spandsp's output handler: it adds up the octets so that the result has a use, and returns 0 for
// success.
int spandspTx(t38_core_state_t *, void *user, const uint8_t *, int len, int) {
    *static_cast<int64_t *>(user) += len;
    return 0;
}
int spandspIndicator(t38_core_state_t *, void *, int) { return 0; }
int spandspData(t38_core_state_t *, void *user, int, int, const uint8_t *, int len) {
    *static_cast<int64_t *>(user) += len;
    return 0;
}
int spandspMissing(t38_core_state_t *, void *, int, int) { return 0; }

void BM_SpandspIfpEncode(benchmark::State &state) {
    int64_t octets = 0;
    // The counter is passed twice, once for the receive handlers and once for the transmit
    // handler. Only the latter is called on when encoding.
    t38_core_state_t *core = t38_core_init(nullptr, spandspIndicator, spandspData, spandspMissing, &octets, spandspTx, &octets);
    for (auto _ : state)
        t38_core_send_data(core, T38_DATA_V17_14400, T38_FIELD_HDLC_DATA, gPiece, sizeof gPiece,
                           T38_PACKET_CATEGORY_IMAGE_DATA);
    t38_core_free(core);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SpandspIfpDecode(benchmark::State &state) {
    IfpPacket p = pieceIfp();
    uint8_t in[UDPTL_MAX_IFP];
    // Our encoder makes the input here too, so both decoders are measured on the same octets.
    int n = t38EncodeIfp(&p, 0, in, sizeof in);
    int64_t octets = 0;
    t38_core_state_t *core = t38_core_init(nullptr, spandspIndicator, spandspData, spandspMissing, &octets, spandspTx, &octets);
    uint16_t seq = 0;
    // The sequence number has to advance: spandsp's core compares it with the one it expects, and
    // would pass over a repeat instead of decoding it. It wraps at 16 bits, as the core's own
    // does.
    for (auto _ : state) t38_core_rx_ifp_packet(core, in, n, seq++);
    t38_core_free(core);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// --- Pacing of a page on the wire ---

struct Arrival {
    // Microseconds of libuv's monotonic clock. Its origin is arbitrary, so only differences
    // between arrivals mean anything.
    int64_t atUs;
    std::vector<uint8_t> datagram;
};

// Lives on the heap because libuv needs the socket handle until its close callback has run; that
// callback deletes the object.
struct Receiver {
    uv_udp_t udp;
    std::vector<Arrival> arrivals;
    // One buffer serves every datagram, as the receive callback copies the octets out before the
    // next read.
    uint8_t buffer[2048];
    // Tells a page that ended from a loop stopped by the guard timer.
    bool done = false;
};

bool isNoSignal(const std::vector<uint8_t> &datagram) {
    // Both layers must decode, UDPTL first and then the IFP in its primary; a datagram that fails
    // either is simply not no-signal.
    UdptlPacket u{};
    IfpPacket p{};
    return udptlDecodePacket(datagram.data(), static_cast<int>(datagram.size()), &u) == 0 &&
           t38DecodeIfp(u.primary.data, u.primary.length, 0, &p) == 0 && p.msgType == T38_MSG_T30_INDICATOR &&
           p.value == T38_IND_NO_SIGNAL;
}

// The wait the driver puts after a datagram of this page (no repetitions, non-ECM at 14400).
int64_t waitAfter(const std::vector<uint8_t> &datagram, size_t index) {
    // Works from the decoded content, in microseconds, so the schedule is rebuilt from what
    // actually arrived.
    UdptlPacket u{};
    IfpPacket p{};
    if (udptlDecodePacket(datagram.data(), static_cast<int>(datagram.size()), &u) != 0 ||
        t38DecodeIfp(u.primary.data, u.primary.length, 0, &p) != 0)
        return -1;
    if (p.msgType == T38_MSG_T30_INDICATOR) {
        if (p.value == T38_IND_V17_14400_LONG_TRAINING) return 1450000;
        // The opening indicator is held for 50 ms, later ones for 5 ms.
        return index == 0 ? 50000 : 5000;
    }
    // The time the octets take at 14400 bit/s: 32 octets give 32 * 8000000 / 14400 = 17777 us. The
    // multiplication is done first, in 64 bits, to keep the precision without overflow.
    if (p.fields[0].fieldType == T38_FIELD_T4_NON_ECM_DATA) return int64_t{p.fields[0].dataLength} * 1000 * 8000 / 14400;
    return 5000;
}

// Sends a page over loopback to a socket on the same loop, records when each datagram arrives,
// then compares those times with the schedule that waitAfter rebuilds.
void BM_PagePacing(benchmark::State &state) {
    const int seconds = static_cast<int>(state.range(0));
    tkInit(nullptr, "bench", 0, "BENCH", nullptr, nullptr, nullptr);
    uv_loop_t *loop = uv_default_loop();
    auto *rx = new Receiver;
    uv_udp_init(loop, &rx->udp);
    rx->udp.data = rx;
    sockaddr_in local{};
    // Port 0 lets the system pick a free one; uv_udp_getsockname reads it back for the SDP below.
    uv_ip4_addr("127.0.0.1", 0, &local);
    uv_udp_bind(&rx->udp, reinterpret_cast<const sockaddr *>(&local), 0);
    int len = sizeof local;
    uv_udp_getsockname(&rx->udp, reinterpret_cast<sockaddr *>(&local), &len);
    uv_udp_recv_start(
        &rx->udp,
        [](uv_handle_t *h, size_t, uv_buf_t *buf) {
            auto *r = static_cast<Receiver *>(h->data);
            *buf = uv_buf_init(reinterpret_cast<char *>(r->buffer), sizeof r->buffer);
        },
        [](uv_udp_t *h, ssize_t n, const uv_buf_t *buf, const sockaddr *addr, unsigned) {
            auto *r = static_cast<Receiver *>(h->data);
            // libuv also calls this with 0 and no address when there is nothing more to read, and
            // with a negative value on error.
            if (n <= 0 || addr == nullptr) return;
            auto *d = reinterpret_cast<const uint8_t *>(buf->base);
            r->arrivals.push_back({static_cast<int64_t>(uv_hrtime() / 1000), std::vector<uint8_t>(d, d + n)});
            // The page ends with no-signal after its data.
            if (r->arrivals.size() > 2 && isNoSignal(r->arrivals.back().datagram)) {
                // The count in the condition includes this datagram, so a no-signal among the
                // first two is taken as part of the start. Stopping the loop returns control to
                // uv_run in the benchmark body.
                r->done = true;
                uv_stop(h->loop);
            }
        });

    MediaSettings s = t38DefaultSettings();
    // Indicators go out once each, as waitAfter assumes; repetitions would add datagrams that its
    // schedule does not describe.
    s.t38RepeatIndications = 0;
    snprintf(s.remoteSdp, sizeof s.remoteSdp,
             "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=image %d udptl t38\r\n",
             ntohs(local.sin_port));
    tkSetMediaDrivers(tarvikMediaDrivers());
    std::vector<int64_t> errors;
    for (auto _ : state) {
        rx->arrivals.clear();
        rx->done = false;
        TkChannel *ch = tkCreateChannel("page", "IN IP4 127.0.0.1", 40000, 49999, "t.38-udptl", TK_TIMING_MASTER, &s);
        if (ch == nullptr) {
            state.SkipWithError("cannot open the channel");
            break;
        }
        // At 14400 bit/s, 60 seconds take 108000 octets.
        const int octets = seconds * 14400 / 8;
        TkDataBuffer *page = tkDataBufferAlloc(octets);
        memset(page->payload, 0x00, static_cast<size_t>(octets));
        page->fill = octets;
        page->mode = TKM_V17_14400;
        page->flags = TKF_LONG_TRAIN | TKF_END_OF_MODE;
        tkEnqueueTxData(ch, page);
        uv_timer_t guard;
        uv_timer_init(loop, &guard);
        // Gives up ten seconds after the page should have ended, 70 seconds for a 60-second page.
        // done then stays false and the run is reported as failed.
        uv_timer_start(&guard, [](uv_timer_t *t) { uv_stop(t->loop); }, static_cast<uint64_t>(seconds + 10) * 1000, 0);
        uv_run(loop, UV_RUN_DEFAULT);
        uv_close(reinterpret_cast<uv_handle_t *>(&guard), nullptr);
        tkDestroyChannel(ch);
        // guard is a local of this loop body, so its close has to be completed by a turn of the
        // loop before it goes out of scope.
        uv_run(loop, UV_RUN_NOWAIT);
        if (!rx->done) {
            state.SkipWithError("the page did not arrive whole");
            break;
        }
        // The first arrival is the zero point, so its error is 0. Each later time is the sum of
        // all waits before it, not counted from the previous arrival, so lateness that accumulates
        // stays visible. If the schedule says 50000 us and the datagram comes at 50080, the error
        // is +80.
        int64_t expected = rx->arrivals[0].atUs;
        for (size_t i = 0; i < rx->arrivals.size(); i++) {
            errors.push_back(rx->arrivals[i].atUs - expected);
            expected += waitAfter(rx->arrivals[i].datagram, i);
        }
    }
    // The signed errors are kept for the median, where early and late differ; mean, p99 and
    // maximum use absolute values.
    std::vector<int64_t> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int64_t> magnitude;
    for (int64_t e : errors) magnitude.push_back(e < 0 ? -e : e);
    std::sort(magnitude.begin(), magnitude.end());
    double mean = 0;
    for (int64_t m : magnitude) mean += static_cast<double>(m);
    if (!magnitude.empty()) mean /= static_cast<double>(magnitude.size());
    state.counters["datagrams"] = static_cast<double>(magnitude.size());
    state.counters["mean_err_us"] = mean;
    // With 200 values this takes index 198. The integer division keeps the index below the size
    // for any non-empty list.
    state.counters["p99_err_us"] = magnitude.empty() ? 0 : static_cast<double>(magnitude[magnitude.size() * 99 / 100]);
    state.counters["max_err_us"] = magnitude.empty() ? 0 : static_cast<double>(magnitude.back());
    // The part of the error that every datagram shares: how late the first one went out.
    state.counters["median_err_us"] = sorted.empty() ? 0 : static_cast<double>(sorted[sorted.size() / 2]);
    // The signed error of the last arrival: how far the whole page ran behind or ahead of its
    // schedule.
    state.counters["final_drift_us"] = errors.empty() ? 0 : static_cast<double>(errors.back());
    // rx must not be used after this; the turn of the loop that follows runs the callback that
    // frees it.
    uv_close(reinterpret_cast<uv_handle_t *>(&rx->udp), [](uv_handle_t *h) { delete static_cast<Receiver *>(h->data); });
    uv_run(loop, UV_RUN_NOWAIT);
}

BENCHMARK(BM_UdptlEncode);
BENCHMARK(BM_UdptlDecode);
BENCHMARK(BM_IfpEncode);
BENCHMARK(BM_SpandspIfpEncode);
BENCHMARK(BM_IfpDecode);
BENCHMARK(BM_SpandspIfpDecode);
// A minute of real time: one run, whose figures are the spread of its datagrams.
BENCHMARK(BM_PagePacing)->Arg(60)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tarvik

int main(int argc, char **argv) {
    using namespace benchtable;
    BenchResults r = benchRun(argc, argv);
    BenchTable t("t38", "our T.38 coding of a 32-octet V.17 piece (per second)", "spandsp's t38_core (IFP only)");
    t.row("IFP + UDPTL encode, two secondaries", r.perSecond("BM_UdptlEncode"), Figure::none(),
          {Goal::atLeast(Figure::rate(5e6))});
    t.row("UDPTL + IFP decode, in sequence", r.perSecond("BM_UdptlDecode"), Figure::none(),
          {Goal::atLeast(Figure::rate(5e6))});
    t.row("IFP encode", r.perSecond("BM_IfpEncode"), r.perSecond("BM_SpandspIfpEncode"));
    t.row("IFP decode", r.perSecond("BM_IfpDecode"), r.perSecond("BM_SpandspIfpDecode"));
    // Google Benchmark builds this name from the registration's Arg, Iterations and Repetitions,
    // so changing any of those means changing this string too.
    const std::string pacing = "BM_PagePacing/60/iterations:1/repeats:1";
    for (const auto &[key, words] : {std::pair<const char *, const char *>{"mean_err_us", "mean"},
                                     {"p99_err_us", "p99"}, {"max_err_us", "largest"}}) {
        Figure f = r.counter(pacing, key, Kind::Time);
        // The counters are in microseconds and a Time figure is in seconds: 250 becomes 0.00025.
        // An absent counter is left alone.
        if (f.present) f.value /= 1e6;
        t.row(std::string(words) + " pacing error per datagram, 60-s page", f, Figure::none());
    }
    t.note("pacing (wall clock, a latency by nature): a non-ECM page at 14400 bit/s from a t.38-udptl channel, each");
    t.note("arrival against the driver's schedule");
    return t.print();
}
