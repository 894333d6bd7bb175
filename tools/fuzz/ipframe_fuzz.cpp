// Fuzzes how the daemon cuts a TCP or TLS byte stream into SIP messages or lines
// (ipFrameInput, all that the stream sockets' read callback does with what arrives).
//
// The input's first three bytes set the case up, the rest is the stream:
//   byte 0  'L': line framing, anything else: SIP framing
//   byte 1  the mark of a read's end: the stream arrives in the pieces it separates
//   byte 2  the mark of a run: it and the two bytes after it stand for (count + 1) x 4096
//           copies of the first, count being the second; so the 64 KiB bounds are in reach
//           of a short input (the stream is cut at kStreamMax)
// A read never takes more than the socket's high-water mark lets into the input buffer, as
// libevent reads.
//
// Every message handed on must be whole, terminated and within the bound; what is left in
// the input must never keep the socket from reading on; and the same stream must give the
// same messages whether it arrives in those pieces, in reads as large as can be or (when
// short) byte by byte.
#include <event2/buffer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/ipsrv.h"
#include "tools/fuzz/dorvel_log_sink.h"

using namespace dorvel;

namespace {

constexpr size_t kRunUnit = 4096;
constexpr size_t kStreamMax = 4 * IP_MESSAGE_MAX;
constexpr size_t kByteByByteMax = 2048;   // longer streams are not fed byte by byte

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "ipframe_fuzz: %s\n", what);
    std::abort();
}

struct Framed {
    int                      framing;
    std::vector<std::string> messages;
    int                      rc = IP_FRAME_MORE;
};

void check(const Framed &f, const char *text, size_t length) {
    if (length > IP_MESSAGE_MAX) fail("message above the bound");
    if (text[length] != '\0') fail("message not terminated");
    std::string_view m(text, length);
    if (f.framing == IP_FRAMING_LINE) {
        if (length < 3 || m.substr(length - 2) != "\r\n") fail("line without its CR LF");
        if (m.substr(0, length - 2).find_first_of("\r\n") != std::string_view::npos)
            fail("line holding a line end");
    } else {
        if (m.substr(0, 2) == "\r\n") fail("SIP message starting with an empty line");
        if (m.find("\r\n\r\n") == std::string_view::npos) fail("SIP message without its header end");
    }
}

void collect(Peer *, const char *text, size_t length, void *arg) {
    auto *f = static_cast<Framed *>(arg);
    check(*f, text, length);
    f->messages.emplace_back(text, length);
}

// frame feeds the stream to a fresh connection record in reads that end at the offsets of
// ends (the last one is the stream's end).
Framed frame(int framing, std::string_view stream, const std::vector<size_t> &ends) {
    Framed result{framing, {}, IP_FRAME_MORE};
    Peer *peer = peerNew();
    if (peer == nullptr) fail("no memory");
    peer->framing = framing;
    snprintf(peer->tag, sizeof peer->tag, "%s", "TCP4");
    snprintf(peer->key, sizeof peer->key, "%s", "TCP4 127.0.0.1 5060");
    evbuffer *input = evbuffer_new();
    size_t at = 0;
    for (size_t end : ends) {
        while (at < end && result.rc == IP_FRAME_MORE) {
            const size_t held = evbuffer_get_length(input);
            if (held >= IP_READ_HIGH_WATER) fail("the input stays at the high-water mark");
            const size_t n = std::min(end - at, IP_READ_HIGH_WATER - held);
            evbuffer_add(input, stream.data() + at, n);
            at += n;
            result.rc = ipFrameInput(peer, input, collect, &result);
        }
        if (result.rc != IP_FRAME_MORE) break;
    }
    evbuffer_free(input);
    peerFree(peer);
    return result;
}

bool same(const Framed &a, const Framed &b) { return a.rc == b.rc && a.messages == b.messages; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool logReady = fuzzing::logSinkStart();
    (void)logReady;
    if (size < 3 || size > 1 << 16) return 0;
    const int framing = data[0] == 'L' ? IP_FRAMING_LINE : IP_FRAMING_SIP;
    const uint8_t cut = data[1];
    const uint8_t run = data[2];

    // Kept from input to input: a stream this large would otherwise be mapped and unmapped
    // each time.
    static std::string stream;
    stream.clear();
    std::vector<size_t> cuts;
    for (size_t k = 3; k < size && stream.size() < kStreamMax; ++k) {
        if (data[k] == cut) {
            cuts.push_back(stream.size());
            continue;
        }
        size_t count = 1;
        char c = static_cast<char>(data[k]);
        if (data[k] == run && k + 2 < size) {
            count = (data[k + 2] + 1) * kRunUnit;
            c = static_cast<char>(data[k + 1]);
            k += 2;
        }
        stream.append(std::min(count, kStreamMax - stream.size()), c);
    }
    cuts.push_back(stream.size());

    const Framed asCut = frame(framing, stream, cuts);
    if (!same(asCut, frame(framing, stream, {stream.size()})))
        fail("the largest reads frame otherwise than the pieces");
    if (stream.size() <= kByteByByteMax) {
        std::vector<size_t> bytes(stream.size());
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = k + 1;
        if (!same(asCut, frame(framing, stream, bytes)))
            fail("byte by byte frames otherwise than the pieces");
    }
    debugFlush();
    return 0;
}
