#include "runtime/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "tests/support/compat_log_sink.h"
#include "tests/support/python_script.h"

namespace tarvik {
namespace {

const sockaddr *sa(const sockaddr_storage &s) { return reinterpret_cast<const sockaddr *>(&s); }

sockaddr_storage parsed(const char *text, int port) {
    sockaddr_storage s;
    EXPECT_EQ(0, netSockAddrFromString(text, &s, port)) << text;
    return s;
}

std::string printed(const sockaddr_storage &s) {
    char buffer[INET6_ADDRSTRLEN];
    const char *p = netPrintSockAddr(buffer, sizeof(buffer), sa(s));
    return p != nullptr ? p : "<null>";
}

TEST(NetSockAddrFromString, FamiliesAndPorts) {
    sockaddr_storage s = parsed("::", 0);
    EXPECT_EQ(AF_INET6, s.ss_family);
    EXPECT_EQ(1, netIsAny(sa(s)));
    EXPECT_EQ(0, reinterpret_cast<sockaddr_in6 *>(&s)->sin6_port);

    s = parsed("192.0.2.1", 5004);
    EXPECT_EQ(AF_INET, s.ss_family);
    const auto *port = reinterpret_cast<const uint8_t *>(&reinterpret_cast<sockaddr_in *>(&s)->sin_port);
    EXPECT_EQ(0x13, port[0]);
    EXPECT_EQ(0x8C, port[1]);
    EXPECT_EQ(16, netGetAddrSize(sa(s)));

    s = parsed("::ffff:192.0.2.1", 7);
    EXPECT_EQ(AF_INET6, s.ss_family);
    EXPECT_EQ(28, netGetAddrSize(sa(s)));
    EXPECT_EQ("::ffff:192.0.2.1", printed(s));
}

TEST(NetSockAddrFromString, RefusedTextsLeaveTheRecord) {
    const char *refused[] = {"localhost", "192.0.2", "127.1", "0x7f.0.0.1", "[::1]", "fe80::1%eth0", "",
                             "1.2.3.4:80", " 1.2.3.4", "1.2.3.256", "::1::2", "01.2.3.4"};
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        sockaddr_storage s;
        memset(&s, 0xAB, sizeof(s));
        sockaddr_storage before = s;
        EXPECT_EQ(-1, netSockAddrFromString(text, &s, 80));
        EXPECT_EQ(0, memcmp(&before, &s, sizeof(s)));
        EXPECT_EQ(-1, netIsAddr(text));
        for (int family : {AF_INET, AF_INET6}) {
            SCOPED_TRACE(family == AF_INET ? "AF_INET" : "AF_INET6");
            uint8_t bytes[16], pattern[16];
            memset(pattern, 0xAB, sizeof(pattern));
            memcpy(bytes, pattern, sizeof(bytes));
            EXPECT_EQ(-1, netInetPToN(family, text, bytes));
            EXPECT_EQ(0, memcmp(pattern, bytes, sizeof(bytes)));
        }
    }
}

// Python's ipaddress module, an implementation that is not ours, writes random addresses as
// "v4|v6 text packed-hex canonical-text"; ours must parse each to the same bytes and print the
// same canonical text.
TEST(NetSockAddrFromString, RoundTripsAgainstPythonIpaddress) {
    const char *script =
        "import ipaddress, random\n"
        "r = random.Random(5)\n"
        "for i in range(300):\n"
        "    if i % 3 == 0:\n"
        "        a = ipaddress.IPv4Address(r.getrandbits(32)); forms = [str(a)]; canon = str(a); kind = 'v4'\n"
        "    else:\n"
        "        if i % 3 == 1:\n"
        "            a = ipaddress.IPv6Address(r.getrandbits(128) & r.choice([2**128-1, 0xffff0000ffff0000ffff0000ffff0000, 0xffffffff00000000000000000000ffff]))\n"
        "        else:\n"
        "            a = ipaddress.IPv6Address((0xffff << 32) | r.getrandbits(32))\n"
        "        if a.packed[:12] == bytes(12) and int(a) > 1: continue\n"
        "        canon = '::ffff:' + str(a.ipv4_mapped) if a.ipv4_mapped else a.compressed\n"
        "        forms = [a.compressed, a.exploded, a.exploded.upper()]\n"
        "        kind = 'v6'\n"
        "    for f in forms: print(kind, f, a.packed.hex(), canon)\n"
        "for t in ['::', '::1', '0.0.0.0', '255.255.255.255', '1::', '1:0:0:1::1', '::ffff:0.0.0.0']:\n"
        "    a = ipaddress.ip_address(t)\n"
        "    canon = '::ffff:' + str(a.ipv4_mapped) if getattr(a, 'ipv4_mapped', None) is not None else a.compressed\n"
        "    print('v%d' % a.version, t, a.packed.hex(), canon)\n";
    FILE *p = startPythonScript("net_ipaddress.py", script);
    ASSERT_NE(nullptr, p);
    char line[256];
    int checked = 0;
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::istringstream in(line);
        std::string kind, text, hex, canon;
        in >> kind >> text >> hex >> canon;
        SCOPED_TRACE(text);
        sockaddr_storage s;
        ASSERT_EQ(0, netSockAddrFromString(text.c_str(), &s, 4000));
        ASSERT_EQ(kind == "v4" ? AF_INET : AF_INET6, s.ss_family);
        const auto *bytes = kind == "v4" ? reinterpret_cast<const uint8_t *>(&reinterpret_cast<sockaddr_in *>(&s)->sin_addr)
                                         : reinterpret_cast<const uint8_t *>(&reinterpret_cast<sockaddr_in6 *>(&s)->sin6_addr);
        char got[33] = {};
        for (size_t i = 0; i < hex.size() / 2; i++) snprintf(got + 2 * i, 3, "%02x", bytes[i]);
        EXPECT_EQ(hex, got);
        EXPECT_EQ(canon, printed(s));
        checked++;
    }
    EXPECT_EQ(0, pclose(p));
    EXPECT_GT(checked, 500);
}

TEST(NetPrintSockAddr, RefusesWhatItCannotPrint) {
    sockaddr_storage s = parsed("2001:db8::1", 0);
    char small[8];
    EXPECT_EQ(nullptr, netPrintSockAddr(small, sizeof(small), sa(s)));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    char buffer[64];
    EXPECT_EQ(nullptr, netPrintSockAddr(buffer, sizeof(buffer), reinterpret_cast<sockaddr *>(&un)));
    EXPECT_EQ(nullptr, netPrintSockAddr(nullptr, 64, sa(s)));
    EXPECT_STREQ("2001:db8::1", netInetNToP(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&s)->sin6_addr, buffer,
                                            sizeof(buffer)));
}

TEST(NetCompare, HostsPortsAndFamilies) {
    struct Case {
        const char *a;
        int portA;
        const char *b;
        int portB;
        bool sameHost;
        bool sameAddr;
    };
    const Case cases[] = {
        // Ports of different families never compare equal.
        {"10.0.0.1", 5004, "::ffff:10.0.0.1", 5004, true, false},
        {"::ffff:10.0.0.1", 5004, "10.0.0.1", 5006, true, false},
        {"10.0.0.1", 1, "10.0.0.2", 1, false, false},
        {"255.255.255.255", 1, "0.0.0.0", 1, false, false},  // the difference wraps, still non-zero
        {"2001:db8::1", 9, "2001:db8::1", 9, true, true},
        {"2001:db8::1", 9, "2001:db8::2", 9, false, false},
        {"::1", 9, "127.0.0.1", 9, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        sockaddr_storage a = parsed(c.a, c.portA), b = parsed(c.b, c.portB);
        EXPECT_EQ(c.sameHost, netCmpHost(sa(a), sa(b)) == 0);
        EXPECT_EQ(c.sameAddr, netCmpAddr(sa(a), sa(b)) == 0);
    }

    sockaddr_un x{}, y{};
    x.sun_family = y.sun_family = AF_UNIX;
    CompatLogSink sink;
    logLibCompatInit(compatLogCollect, &sink, 2);
    EXPECT_EQ(-1, netCmpHost(reinterpret_cast<sockaddr *>(&x), reinterpret_cast<sockaddr *>(&y)));
    EXPECT_EQ(-1, netCmpPort(reinterpret_cast<sockaddr *>(&x), reinterpret_cast<sockaddr *>(&y)));
    EXPECT_EQ("netCmpHost: unsupported address family 1\nnetCmpPort: unsupported address family 1\n", sink.text);
    logLibCompatInit(compatLogCollect, &sink, 1);
    sink.calls = 0;
    EXPECT_EQ(-1, netCmpHost(reinterpret_cast<sockaddr *>(&x), reinterpret_cast<sockaddr *>(&y)));
    EXPECT_EQ(0, sink.calls);
    logLibCompatInit(nullptr, nullptr, 0);
}

TEST(NetAddressRecords, BuildersAndPredicates) {
    sockaddr_storage s;
    memset(&s, 0, sizeof(s));
    EXPECT_EQ(128, netGetAddrSize(sa(s)));

    struct MaskCase {
        int length;
        const char *mask;
    };
    const MaskCase masks[] = {{24, "255.255.255.0"}, {32, "255.255.255.255"}, {40, "255.255.255.255"},
                              {1, "128.0.0.0"},      {0, "0.0.0.0"},         {-3, "0.0.0.0"}};
    for (const MaskCase &m : masks) {
        SCOPED_TRACE(m.length);
        ASSERT_EQ(0, netGetMaskFromPrefixLength(m.length, &s));
        EXPECT_EQ(m.mask, printed(s));
    }

    struct Predicate {
        const char *text;
        int loopback;
        int any;
    };
    const Predicate predicates[] = {{"127.0.0.1", 1, 0}, {"127.0.0.2", 0, 0}, {"::1", 1, 0},
                                    {"0.0.0.0", 0, 1},   {"::", 0, 1},        {"192.0.2.1", 0, 0}};
    for (const Predicate &p : predicates) {
        SCOPED_TRACE(p.text);
        sockaddr_storage a = parsed(p.text, 0);
        EXPECT_EQ(p.loopback, netIsLoopback(sa(a)));
        EXPECT_EQ(p.any, netIsAny(sa(a)));
        EXPECT_EQ(1, netIsAddr(p.text));
    }
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_EQ(-1, netIsLoopback(reinterpret_cast<sockaddr *>(&un)));

    netInitAddrLoopback(&s, 1, 80);
    EXPECT_EQ("::1", printed(s));
    netInitAddrBroadcast(&s, 0, 80);
    EXPECT_EQ("255.255.255.255", printed(s));
    netInitAddrAny(&s, 0, 80);
    EXPECT_EQ("0.0.0.0", printed(s));
    netPortSet(reinterpret_cast<sockaddr *>(&s), 5060);
    EXPECT_EQ(5060, ntohs(reinterpret_cast<sockaddr_in *>(&s)->sin_port));

    sockaddr_storage v4 = parsed("192.0.2.1", 5004), mapped;
    netIpv4ToIpv6(reinterpret_cast<sockaddr_in *>(&v4), &mapped);
    EXPECT_EQ("::ffff:192.0.2.1", printed(mapped));
    EXPECT_EQ(0, netCmpHost(sa(v4), sa(mapped)));
    EXPECT_EQ(0, netCmpPort(sa(parsed("::ffff:192.0.2.1", 5004)), sa(mapped)));
}

TEST(NetResolve, NumericNamesAndFamilies) {
    sockaddr_storage s;
    ASSERT_EQ(0, netAddrResolve4(&s, "localhost", 5060));
    EXPECT_EQ("127.0.0.1", printed(s));
    EXPECT_EQ(5060, ntohs(reinterpret_cast<sockaddr_in *>(&s)->sin_port));
    ASSERT_EQ(0, netAddrResolve(&s, "::1", 0));
    EXPECT_EQ(AF_INET6, s.ss_family);
    // Nothing of the asked family: -1 and a cleared record.
    memset(&s, 0xAB, sizeof(s));
    EXPECT_EQ(-1, netAddrResolve4(&s, "::1", 80));
    EXPECT_EQ(0, s.ss_family);
    EXPECT_EQ(-1, netAddrResolve6(&s, nullptr, 80));

    ASSERT_EQ(0, netParseIpAddr(&s, "fe80::1%lo", 9));
    EXPECT_EQ("fe80::1", printed(s));
    EXPECT_EQ(0u, reinterpret_cast<sockaddr_in6 *>(&s)->sin6_scope_id);
    memset(&s, 0xAB, sizeof(s));
    EXPECT_EQ(-1, netParseIpAddr(&s, "localhost", 9));
    EXPECT_EQ(0xABAB, s.ss_family);

    sockaddr_storage dest = parsed("127.0.0.1", 9), local;
    ASSERT_EQ(0, netGetLocalAddrForDestAddr(sa(dest), &local));
    EXPECT_EQ("127.0.0.1", printed(local));
}

}  // namespace
}  // namespace tarvik
