#pragma once
// The remote side of a media test and the engine's loop that serves the code under test: a plain
// UDP socket on a loopback address standing for the peer, and the default libuv loop run until a
// condition holds or its closing handles are done.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// Runs the default loop until done() holds or about twenty seconds have passed; true when done()
// held. done() is asked once per turn, so it may consume what it checks.
inline bool runUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 4000; i++) {
        uv_run(uv_default_loop(), UV_RUN_NOWAIT);
        if (done()) return true;
        usleep(5000);
    }
    return false;
}

// Lets closing handles finish, so every handle's memory is back before the test ends.
inline void drainLoop() {
    for (int i = 0; i < 10; i++) uv_run(uv_default_loop(), UV_RUN_NOWAIT);
}

// A UDP socket bound to `address` (any port) standing for the remote side. It sends to
// 127.0.0.1 and reads without running the loop.
class LoopbackPeer {
public:
    explicit LoopbackPeer(const char *address = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~LoopbackPeer() { close(fd); }
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    void sendTo(uint16_t to, std::string_view data) const { sendOctets(to, data.data(), data.size()); }
    void sendTo(uint16_t to, const std::vector<uint8_t> &data) const { sendOctets(to, data.data(), data.size()); }

    // One datagram if one is waiting (`out` a std::string or std::vector<uint8_t>).
    template <typename Octets>
    bool tryReceive(Octets *out) const {
        uint8_t buffer[2048];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) return false;
        out->assign(buffer, buffer + n);
        return true;
    }

    // The next datagram, waiting at most timeoutMs; "" when none came.
    std::string receive(int timeoutMs = 1000, uint16_t *fromPort = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return "";
        char buffer[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

    // True when nothing arrives within 50 ms.
    bool idle() const { return receive(50).empty(); }

    // Every datagram waiting now, oldest first.
    std::vector<std::vector<uint8_t>> drain() const {
        std::vector<std::vector<uint8_t>> out;
        for (std::vector<uint8_t> d; tryReceive(&d);) out.push_back(d);
        return out;
    }

    int fd = -1;
    uint16_t port = 0;

private:
    void sendOctets(uint16_t to, const void *data, size_t length) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to);
        sendto(fd, data, length, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
};

}  // namespace tarvik
