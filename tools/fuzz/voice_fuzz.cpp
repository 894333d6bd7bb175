// Fuzzes the VOICE layer's gateway mode with the gateway's datagrams: a "voiceConnectToQuorvant"
// job on a channel, whose socket's receive handler is handed each datagram as libuv hands it a
// received one (from the gateway's address, or from another), with the line's audio and digits
// pushed up, the transmit queue taken off as the modem would and the timers run as the clock
// moves. What the job sends goes to a socket of ours on loopback standing for the gateway.
//
// The first octet: bit 0 the session debug level 3 (every packet dumped). Then records, each an
// octet whose low three bits say what it is:
//   0 length bytes   a datagram from the gateway
//   1 length bytes   a datagram from another address
//   2 signal length bytes   a receive event of the line (data, TKRS_VXX or TKRS_DTMF by signal)
//   3                the modem takes every queued transmit block
//   4 n              the clock moves on n * 100 ms (timers)
//   5                the loop runs (send completions)
//   6                "voiceUserAbort"
//   7                nothing
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "layers/layers.h"
#include "layers/voice_int.h"
#include "tools/fuzz/layer_bench.h"

using namespace tarvik;
using namespace tarvik::fuzz;

namespace {

int gatewayFd = -1;
sockaddr_in gateway{};

void openGateway() {
    if (gatewayFd >= 0) return;
    gatewayFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    gateway.sin_family = AF_INET;
    gateway.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof gateway;
    if (gatewayFd < 0 || bind(gatewayFd, reinterpret_cast<sockaddr *>(&gateway), sizeof gateway) != 0 ||
        getsockname(gatewayFd, reinterpret_cast<sockaddr *>(&gateway), &length) != 0)
        abort();
}

void drainGateway() {
    char buffer[2048];
    while (recv(gatewayFd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

// The job's socket while it has one.
uv_udp_t *jobSocket() {
    for (auto *e = static_cast<SessionEntry *>(listGetFirst(&benchIo.sessions)); e != nullptr;
         e = static_cast<SessionEntry *>(listGetNext(e)))
        if (e->interface == &voiceInterface) return static_cast<VoiceInstance *>(e->instance)->udpHandle;
    return nullptr;
}

// Hands the datagram to the socket's receive handler in a buffer of the socket's allocator, as
// libuv does, cut to what the buffer holds.
void receive(std::span<const uint8_t> datagram, bool fromGateway) {
    uv_udp_t *h = jobSocket();
    if (h == nullptr || h->recv_cb == nullptr) return;
    uv_buf_t buffer = uv_buf_init(nullptr, 0);
    h->alloc_cb(reinterpret_cast<uv_handle_t *>(h), 65536, &buffer);
    if (buffer.base == nullptr) return;
    const size_t length = datagram.size() < buffer.len ? datagram.size() : buffer.len;
    memcpy(buffer.base, datagram.data(), length);
    sockaddr_in from = gateway;
    if (!fromGateway) from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    h->recv_cb(h, static_cast<ssize_t>(length), &buffer, reinterpret_cast<const sockaddr *>(&from), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    benchInit({&voiceInterface});
    TrackedBlocks tracked;
    openGateway();
    Reader in{data, size};
    const uint8_t options = in.byte();
    TkChannel *channel = benchChannel("line");
    if (channel == nullptr) abort();
    benchCommand(std::string(R"({"command":"voiceConnectToQuorvant","jobId":"fuzz","channelName":"line",)") +
                 R"("address":"127.0.0.1","port":)" + std::to_string(ntohs(gateway.sin_port)) +
                 R"(,"calledPartyNumber":"123","dataId":"7","debugSession":)" + ((options & 1) ? "3" : "0") + "}");

    uint8_t op;
    while (in.next(&op)) {
        switch (op & 7) {
        case 0:
        case 1: {
            const size_t want = static_cast<size_t>(in.byte()) << 2 | (op >> 6);  // up to 1023 octets
            receive(in.take(want), (op & 7) == 0);
            break;
        }
        case 2: {
            const int signal = (in.byte() & 1) ? TKRS_DTMF : TKRS_VXX;
            benchPush(channel, TKRE_DATA, signal, in.counted());
            break;
        }
        case 3: benchDrainTx(channel); break;
        case 4: benchAdvanceMs(in.byte() * 100); break;
        case 5: benchRunLoop(); break;
        case 6: benchCommand(R"({"command":"voiceUserAbort","jobId":"fuzz","channelName":"line"})"); break;
        default: break;
        }
    }
    benchEnd();
    drainGateway();
    return 0;
}
