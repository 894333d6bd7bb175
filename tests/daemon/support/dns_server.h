#pragma once
// A DNS server inside the test: a UDP socket on 127.0.0.1 that the daemon's c-ares
// channel is pointed at. The test reads the queries that arrive and answers each with a
// hand-built message, or not at all.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/dns.h"
#include "daemon/dorvel.h"
#include "tests/daemon/support/dns_packet.h"

namespace dorvel::testing {

struct AskedQuery {
    unsigned    id;
    std::string name;
    unsigned    type;
    sockaddr_in from;

    std::string text() const { return std::string(digTypeName(static_cast<int>(type))) + " " + name; }
};

class DnsServer {
public:
    DnsServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~DnsServer() { close(fd_); }

    int port() const { return port_; }

    // take returns the queries that have arrived since the last call.
    std::vector<AskedQuery> take() {
        std::vector<AskedQuery> asked;
        for (;;) {
            uint8_t buffer[1500];
            AskedQuery q{};
            socklen_t len = sizeof q.from;
            ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr *>(&q.from), &len);
            if (n < 0) break;
            if (n < 17) continue;
            q.id = static_cast<unsigned>((buffer[0] << 8) | buffer[1]);
            size_t p = 12;
            while (p < static_cast<size_t>(n) && buffer[p] != 0) {
                if (!q.name.empty()) q.name += '.';
                q.name.append(reinterpret_cast<char *>(buffer + p + 1), buffer[p]);
                p += buffer[p] + 1u;
            }
            if (p + 5 > static_cast<size_t>(n)) continue;
            q.type = static_cast<unsigned>((buffer[p + 1] << 8) | buffer[p + 2]);
            asked.push_back(q);
        }
        return asked;
    }

    // answer sends an answer to q: its question, then records added by fill.
    template <typename Fill>
    void answer(const AskedQuery &q, unsigned rcode, Fill fill) {
        DnsPacket p(q.id, rcode);
        p.question(q.name, q.type);
        fill(p);
        sendto(fd_, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&q.from),
               sizeof q.from);
    }

    // answerEmpty answers "no such data" (NOERROR without records).
    void answerEmpty(const AskedQuery &q) {
        answer(q, 0, [](DnsPacket &) {});
    }

    static std::multiset<std::string> texts(const std::vector<AskedQuery> &asked) {
        std::multiset<std::string> out;
        for (const AskedQuery &q : asked) out.insert(q.text());
        return out;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// openTestChannel gives the daemon a c-ares channel that asks only server, gives up
// after one try of timeoutMs, and is driven by dorvelLibEventBase like the real one.
inline void openTestChannel(const DnsServer &server, int timeoutMs) {
    ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS);
    ares_options options{};
    options.flags = ARES_FLAG_NOCHECKRESP;
    options.timeout = timeoutMs;
    options.tries = 1;
    options.sock_state_cb = aresSockStateCb;
    options.sock_state_cb_data = &dns;
    ASSERT_EQ(ares_init_options(&dns.channel, &options,
                                ARES_OPT_FLAGS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS |
                                    ARES_OPT_TRIES),
              ARES_SUCCESS);
    std::string servers = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(ares_set_servers_ports_csv(dns.channel, servers.c_str()), ARES_SUCCESS);
}

}  // namespace dorvel::testing
