#pragma once
// The IP transport in a test: a DorvelFixture whose transport is started and stopped,
// free loopback ports, and TLS files made with the openssl command line.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "daemon/ipsrv.h"
#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel::testing {

class IpFixture : public DorvelFixture {
protected:
    void SetUp() override {
        DorvelFixture::SetUp();
        // A peer that goes away during a write must not end the test program.
        signal(SIGPIPE, SIG_IGN);
        startIp(1);
    }

    void TearDown() override {
        stopIp();
        ipReadSettings();
        DorvelFixture::TearDown();
    }

    // The IPv4 loopback address with port.
    static sockaddr_in loopback(int port) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sin;
    }

    // A UDP socket bound to a free loopback port, which *port gets; -1 when none could be bound.
    static int boundUdpSocket(int *port) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = loopback(0);
        socklen_t length = sizeof local;
        if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
            if (s >= 0) close(s);
            return -1;
        }
        *port = ntohs(local.sin_port);
        return s;
    }

    // freePort returns a port that was free for TCP and UDP on the wildcard address.
    static int freePort() {
        for (int attempt = 0; attempt < 50; ++attempt) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof sin;
            bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
            getsockname(s, reinterpret_cast<sockaddr *>(&sin), &length);
            close(s);
            int port = ntohs(sin.sin_port);
            int u = socket(AF_INET, SOCK_DGRAM, 0);
            sin.sin_addr.s_addr = htonl(INADDR_ANY);
            bool free = bind(u, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
            close(u);
            // Servers of both families take the port, and other tests run at the same time: the
            // IPv6 wildcard must be free too.
            int t6 = socket(AF_INET6, SOCK_STREAM, 0);
            int only = 1;
            setsockopt(t6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            sockaddr_in6 sin6{};
            sin6.sin6_family = AF_INET6;
            sin6.sin6_addr = in6addr_any;
            sin6.sin6_port = htons(static_cast<uint16_t>(port));
            free = free && bind(t6, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6) == 0;
            close(t6);
            if (free) return port;
        }
        return -1;
    }

    // makeTlsFiles writes a self-signed certificate and its key (EC P-256) for
    // "localhost" as name.pem and name.key in the test folder. Returns true when made.
    bool makeTlsFiles(const std::string &name) const {
        std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                              " -nodes -days 2 -subj /CN=localhost -keyout '" +
                              path(name + ".key") + "' -out '" + path(name + ".pem") +
                              "' >/dev/null 2>&1 </dev/null";
        return std::system(command.c_str()) == 0;
    }
};

}  // namespace dorvel::testing
