// Fuzzes the UDPTL and IFP decoders and the receive side of a UDPTL session, two ways, picked by
// the top bit of the first octet:
// - clear: the input is a run of datagrams, each a length octet and that many octets; the first
//   octet's low bits pick the T.38 version. Every datagram goes through one session (window,
//   duplicates, recovery), and what decodes must encode again to an encoding that decodes to the
//   same packet.
// - set: the rest of the input draws a peer's stream and what the line does to it (loss,
//   repetitions, reordering, stale copies, a count that steps back, jumps or starts again), as
//   the model of tests/media/support/udptl_model.h does from a seed; the receiver must hand on
//   the stream with its holes marked, nothing twice or out of order, and report no frame good
//   that was not sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/t38_codec.h"
#include "media/udptl.h"
#include "tests/media/support/udptl_model.h"

using namespace tarvik;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "udptl_fuzz: %s\n", what);
    std::abort();
}

bool sameIfp(const IfpPacket &a, const IfpPacket &b) {
    if (a.msgType != b.msgType || a.value != b.value || a.dataFieldPresent != b.dataFieldPresent ||
        a.fieldCount != b.fieldCount)
        return false;
    for (int i = 0; i < a.fieldCount; i++) {
        const T38DataField &x = a.fields[i], &y = b.fields[i];
        if (x.fieldType != y.fieldType || x.dataLength != y.dataLength) return false;
        if (x.dataLength > 0 && memcmp(x.data, y.data, static_cast<size_t>(x.dataLength)) != 0) return false;
    }
    return true;
}

void checkIfp(const uint8_t *data, int length, int version) {
    IfpPacket p;
    if (t38DecodeIfp(data, length, version, &p) != 0) return;
    static uint8_t again[70000];
    int n = t38EncodeIfp(&p, version, again, sizeof again);
    if (n <= 0) fail("a decoded IFP packet does not encode");
    IfpPacket q;
    if (t38DecodeIfp(again, n, version, &q) != 0 || !sameIfp(p, q)) fail("IFP round trip differs");
}

void checkUdptl(const uint8_t *data, int length, int version) {
    UdptlPacket p;
    if (udptlDecodePacket(data, length, &p) != 0) return;
    checkIfp(p.primary.data, p.primary.length, version);
    for (int i = 0; i < p.secondaryCount; i++) checkIfp(p.secondaries[i].data, p.secondaries[i].length, version);
    if (p.recovery != UDPTL_RECOVERY_SECONDARY) return;
    static uint8_t again[70000];
    int n = udptlEncodePacket(&p, again, sizeof again);
    if (n <= 0) fail("a decoded UDPTL packet does not encode");
    UdptlPacket q;
    if (udptlDecodePacket(again, n, &q) != 0 || q.seqNumber != p.seqNumber || q.secondaryCount != p.secondaryCount ||
        q.primary.length != p.primary.length || memcmp(q.primary.data, p.primary.data, static_cast<size_t>(p.primary.length)) != 0)
        fail("UDPTL round trip differs");
}

// Reads every octet handed on, so the sanitizer sees any that lies outside the datagram.
void touchIfp(void *context, const IfpPacket *packet) {
    auto *sum = static_cast<unsigned *>(context);
    for (int i = 0; i < packet->fieldCount; i++)
        for (int k = 0; k < packet->fields[i].dataLength; k++) *sum += packet->fields[i].data[k];
}

void noSend(void *, const uint8_t *, int, int64_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 0x80) {
        udptl_model::TapeChoices choices(data + 1, size - 1);
        std::vector<udptl_model::Packet> stream;
        const udptl_model::Case k = udptl_model::drawCase(choices, &stream);
        const udptl_model::Verdict v = udptl_model::run(stream, k);
        if (!v.failure.empty()) {
            std::fprintf(stderr, "udptl_fuzz: %s\n  %s\n", v.failure.c_str(), k.describe().c_str());
            std::abort();
        }
        return 0;
    }
    int version = data[0] & 3;
    unsigned sum = 0;
    UdptlSession s;
    udptlInit(&s, nullptr, nullptr, &sum, noSend, touchIfp, 2, version);
    size_t pos = 1;
    while (pos < size) {
        size_t length = data[pos++];
        if (length > size - pos) length = size - pos;
        // A copy of exactly the datagram's length, so reads past it are caught.
        auto *datagram = static_cast<uint8_t *>(std::malloc(length > 0 ? length : 1));
        if (length > 0) memcpy(datagram, data + pos, length);
        checkUdptl(datagram, static_cast<int>(length), version);
        checkIfp(datagram, static_cast<int>(length), version);
        HandleUDPTL(&s, datagram, static_cast<int>(length));
        std::free(datagram);
        pos += length;
    }
    return 0;
}
