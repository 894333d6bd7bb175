/*
 * Checks the address and IPv4 interface functions of the runtime, first as plain computations on
 * address records and then against live interfaces. Small helpers turn text into records and back,
 * so most tests are tables of texts run through one loop. Buffers are often filled with a pattern
 * beforehand, which shows whether a refused call wrote to them. Tests that only read use the
 * host's own loopback interface. Tests that change configuration build a text report in a forked
 * child with its own namespaces, and the parent checks that report.
 */
#include "runtime/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <resolv.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "tests/support/compat_log_sink.h"
#include "tests/support/python_script.h"
#include "tests/support/stderr_capture.h"

namespace tarvik {
namespace {

// The result points into the argument. Passing the temporary returned by parsed works only within
// the same full expression, as in the one-line calls below; a pointer kept longer would dangle.
const sockaddr *sa(const sockaddr_storage &s) { return reinterpret_cast<const sockaddr *>(&s); }

// EXPECT is used because ASSERT cannot return from a non-void function. A refused text is recorded
// as a failure and the test goes on, so pass only texts that are meant to parse.
sockaddr_storage parsed(const char *text, int port) {
    sockaddr_storage s;
    EXPECT_EQ(0, netSockAddrFromString(text, &s, port)) << text;
    return s;
}

// A null result becomes "<null>", since building a std::string from a null pointer is undefined. A
// failed print then shows up as an ordinary mismatch.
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
    // The port is read byte by byte to check network order on any host: 5004 is 0x138C, so 0x13
    // must come first in memory.
    const auto *port = reinterpret_cast<const uint8_t *>(&reinterpret_cast<sockaddr_in *>(&s)->sin_port);
    EXPECT_EQ(0x13, port[0]);
    EXPECT_EQ(0x8C, port[1]);
    EXPECT_EQ(16, netGetAddrSize(sa(s)));

    s = parsed("::ffff:192.0.2.1", 7);
    EXPECT_EQ(AF_INET6, s.ss_family);
    // The sizes are those of the family's own record, 16 for sockaddr_in and 28 for sockaddr_in6,
    // not the size of the storage that holds it. A mapped IPv4 address counts as IPv6.
    EXPECT_EQ(28, netGetAddrSize(sa(s)));
    EXPECT_EQ("::ffff:192.0.2.1", printed(s));
}

TEST(NetSockAddrFromString, RefusedTextsLeaveTheRecord) {
    // Each entry breaks the strict form in its own way: a host name, too few parts, hexadecimal,
    // brackets, a zone, an empty text, a port, a leading space, a part over 255, a second "::" and
    // a leading zero. A more lenient parser such as inet_aton takes some of these, for example
    // "127.1".
    const char *refused[] = {"localhost", "192.0.2", "127.1", "0x7f.0.0.1", "[::1]", "fe80::1%eth0", "",
                             "1.2.3.4:80", " 1.2.3.4", "1.2.3.256", "::1::2", "01.2.3.4"};
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        sockaddr_storage s;
        // With every byte set to 0xAB, any write shows in the memcmp below, including one that
        // merely clears the record before parsing fails.
        memset(&s, 0xAB, sizeof(s));
        sockaddr_storage before = s;
        EXPECT_EQ(-1, netSockAddrFromString(text, &s, 80));
        EXPECT_EQ(0, memcmp(&before, &s, sizeof(s)));
        EXPECT_EQ(-1, netIsAddr(text));
        // Every text has to be refused for both families, so an IPv4 mistake must not get through
        // as IPv6 either.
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
    // The fixed seed gives the same addresses on each run. A third are IPv4, a third IPv6 and a
    // third mapped IPv4. The masks shape the IPv6 ones: one leaves isolated zero groups, which
    // canonical text does not shorten to "::", and another leaves one long run of zeros, which it
    // does. Addresses whose first 12 bytes are zero are skipped, except "::" and "::1", because C
    // libraries may print those in dotted form while Python prints hexadecimal. Each IPv6 address
    // is tried compressed, exploded and in upper case.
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
    // The longest line holds a 39-character address, 32 hex digits and the canonical text, well
    // under 256, so each fgets call returns a whole line.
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
        // Room for 16 bytes as 32 digits and the terminator. The loop length comes from Python's
        // hex text, so an IPv4 address compares 4 bytes and an IPv6 address 16.
        char got[33] = {};
        for (size_t i = 0; i < hex.size() / 2; i++) snprintf(got + 2 * i, 3, "%02x", bytes[i]);
        EXPECT_EQ(hex, got);
        EXPECT_EQ(canon, printed(s));
        checked++;
    }
    // A non-zero status means the script did not end normally, in which case the lines read so far
    // prove little.
    EXPECT_EQ(0, pclose(p));
    // 100 IPv4 lines, up to 200 x 3 IPv6 lines and the 7 fixed ones make at most 707. The bound
    // leaves room for skipped addresses but fails if the output was cut short.
    EXPECT_GT(checked, 500);
}

TEST(NetPrintSockAddr, RefusesWhatItCannotPrint) {
    sockaddr_storage s = parsed("2001:db8::1", 0);
    // "2001:db8::1" needs 12 bytes with its terminator, so 8 are too few. The answer must be null
    // rather than a shortened text.
    char small[8];
    EXPECT_EQ(nullptr, netPrintSockAddr(small, sizeof(small), sa(s)));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    char buffer[64];
    EXPECT_EQ(nullptr, netPrintSockAddr(buffer, sizeof(buffer), reinterpret_cast<sockaddr *>(&un)));
    EXPECT_EQ(nullptr, netPrintSockAddr(nullptr, 64, sa(s)));
    // The same address prints once the buffer is large enough, so the first refusal above was due
    // to the size and not to the address.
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
        // Only zero against non-zero is compared, as the size and sign of a difference are not
        // part of what the test fixes. A mapped IPv4 address is the same host as its plain form,
        // while netCmpAddr needs the port comparison to agree as well.
        EXPECT_EQ(c.sameHost, netCmpHost(sa(a), sa(b)) == 0);
        EXPECT_EQ(c.sameAddr, netCmpAddr(sa(a), sa(b)) == 0);
    }

    sockaddr_un x{}, y{};
    x.sun_family = y.sun_family = AF_UNIX;
    CompatLogSink sink;
    // With 2 as the last argument both messages reach the sink; with 1, further down, the result
    // is still -1 but the sink is not called. The "1" in the expected texts is the value of
    // AF_UNIX.
    logLibCompatInit(compatLogCollect, &sink, 2);
    EXPECT_EQ(-1, netCmpHost(reinterpret_cast<sockaddr *>(&x), reinterpret_cast<sockaddr *>(&y)));
    EXPECT_EQ(-1, netCmpPort(reinterpret_cast<sockaddr *>(&x), reinterpret_cast<sockaddr *>(&y)));
    EXPECT_EQ("netCmpHost: unsupported address family 1\nnetCmpPort: unsupported address family 1\n", sink.text);
    logLibCompatInit(compatLogCollect, &sink, 1);
    // Resets the count left by the two logged calls, so the check below sees only the call that
    // must stay silent.
    sink.calls = 0;
    EXPECT_EQ(-1, netCmpHost(reinterpret_cast<sockaddr *>(&x), reinterpret_cast<sockaddr *>(&y)));
    EXPECT_EQ(0, sink.calls);
    // The sink is a local variable, so the collector that refers to it is taken out before the
    // test returns. Otherwise a later message could be written to a dead object.
    logLibCompatInit(nullptr, nullptr, 0);
}

TEST(NetAddressRecords, BuildersAndPredicates) {
    sockaddr_storage s;
    memset(&s, 0, sizeof(s));
    // The zeroed record has family 0, which is neither IPv4 nor IPv6, and the answer is then the
    // size of the whole sockaddr_storage.
    EXPECT_EQ(128, netGetAddrSize(sa(s)));

    struct MaskCase {
        int length;
        const char *mask;
    };
    // Lengths outside 0 to 32 are clamped: 40 gives the /32 mask and -3 the /0 mask.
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
    // An unsupported family answers -1, which is non-zero: a caller that tests the result as a
    // plain truth value would take it for a loopback address.
    EXPECT_EQ(-1, netIsLoopback(reinterpret_cast<sockaddr *>(&un)));

    // The second argument picks the family: 1 gives the IPv6 address, 0 the IPv4 one.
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
    // Checks that the conversion carried the port over. The reference is an IPv6 record because
    // netCmpPort does not find ports of different families equal.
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

    // Unlike netSockAddrFromString, which refuses a zone, this parser accepts "%lo" but drops it:
    // the scope id stays 0.
    ASSERT_EQ(0, netParseIpAddr(&s, "fe80::1%lo", 9));
    EXPECT_EQ("fe80::1", printed(s));
    EXPECT_EQ(0u, reinterpret_cast<sockaddr_in6 *>(&s)->sin6_scope_id);
    memset(&s, 0xAB, sizeof(s));
    EXPECT_EQ(-1, netParseIpAddr(&s, "localhost", 9));
    // The family field still holds its two pattern bytes, so a refused name leaves the record
    // alone here, whereas the failed netAddrResolve4 above cleared it.
    EXPECT_EQ(0xABAB, s.ss_family);

    sockaddr_storage dest = parsed("127.0.0.1", 9), local;
    ASSERT_EQ(0, netGetLocalAddrForDestAddr(sa(dest), &local));
    EXPECT_EQ("127.0.0.1", printed(local));
}

// --- IPv4 arithmetic and interfaces ---

uint32_t ip(const char *text) {
    // The value is in network byte order, as the interface functions take it. It comes from the C
    // library's parser, so these tests do not lean on the runtime's own.
    in_addr a{};
    EXPECT_EQ(1, inet_pton(AF_INET, text, &a)) << text;
    return a.s_addr;
}

std::string dotted(uint32_t address) {
    char buffer[INET_ADDRSTRLEN];
    // Cannot return null here: the family is fixed and the buffer holds the longest dotted address
    // with its terminator.
    return inet_ntop(AF_INET, &address, buffer, sizeof(buffer));
}

TEST(NetIp4Arithmetic, SubnetsAndBroadcasts) {
    struct Case {
        const char *address;
        const char *mask;
        const char *network;
        const char *broadcast;
    };
    const Case cases[] = {
        {"192.0.2.10", "255.255.255.0", "192.0.2.0", "192.0.2.255"},
        {"10.1.2.3", "255.0.0.0", "10.0.0.0", "10.255.255.255"},
        {"172.16.5.77", "255.255.255.252", "172.16.5.76", "172.16.5.79"},
        {"198.51.100.9", "255.255.255.255", "198.51.100.9", "198.51.100.9"},
        {"198.51.100.9", "0.0.0.0", "0.0.0.0", "255.255.255.255"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + c.mask);
        uint32_t mask = ip(c.mask);
        uint32_t network = networkaddr(ip(c.address), mask);
        EXPECT_EQ(c.network, dotted(network));
        EXPECT_EQ(c.broadcast, dotted(netGetBroadcastAddr(ip(c.address), mask)));
        EXPECT_EQ(1, netIsBroadcastAddr(ip(c.broadcast), network, mask));
        EXPECT_EQ(1, netIsBroadcastAddr(ip("255.255.255.255"), network, mask));
        EXPECT_EQ(1, netIsInOurIp4Mask(ip(c.address), network, mask));
    }
    EXPECT_EQ(0, netIsBroadcastAddr(ip("192.0.2.254"), ip("192.0.2.0"), ip("255.255.255.0")));
    // The network's own broadcast, not that of another subnet of the same size.
    EXPECT_EQ(0, netIsBroadcastAddr(ip("192.0.3.255"), ip("192.0.2.0"), ip("255.255.255.0")));
    // 2 and 3 differ only in their lowest bit. A last mask part of 255 covers that bit in the
    // third byte and keeps the addresses apart, while 254 ignores it and puts them in one subnet.
    EXPECT_EQ(0, netIsInOurIp4Mask(ip("192.0.2.10"), ip("192.0.3.10"), ip("255.255.255.0")));
    EXPECT_EQ(1, netIsInOurIp4Mask(ip("192.0.2.10"), ip("192.0.3.10"), ip("255.255.254.0")));
}

TEST(NetIp4Arithmetic, NearbyAddressesPairUp) {
    // The pairs follow the last two bits of the address: 0 and 1 go up by one, 2 and 3 go down by
    // one. So 5 (binary 101) gives 6 and 254 (ending in 10) gives 253, and the partner is always
    // one of the two host addresses of the same /30.
    const char *pairs[][2] = {{"192.0.2.1", "192.0.2.2"}, {"192.0.2.2", "192.0.2.1"}, {"192.0.2.0", "192.0.2.1"},
                              {"192.0.2.3", "192.0.2.2"}, {"192.0.2.5", "192.0.2.6"}, {"192.0.2.255", "192.0.2.254"},
                              {"192.0.2.254", "192.0.2.253"}, {"10.0.1.0", "10.0.1.1"}};
    for (const auto &p : pairs) {
        SCOPED_TRACE(p[0]);
        EXPECT_EQ(p[1], dotted(netGetNearbyAddr(ip(p[0]))));
    }
}

TEST(NetInterfaces, LoopbackIsListedAndFound) {
    // Starts as a non-null value that is no valid pointer, so the call has to set it. The ASSERT
    // keeps the loop from following it if the call fails.
    NetIfAddr *list = reinterpret_cast<NetIfAddr *>(1);
    ASSERT_EQ(0, netGetIfAddrs(&list));
    bool found = false;
    for (const NetIfAddr *e = list; e != nullptr; e = e->next) {
        if (strcmp(e->name, "lo") != 0 || e->address.ss_family != AF_INET) continue;
        if (printed(e->address) != "127.0.0.1") continue;
        found = true;
        EXPECT_NE(0u, e->flags & IFF_UP);
        EXPECT_EQ("255.0.0.0", printed(e->netmask));
    }
    // Without this check a list lacking lo would pass, because the expectations in the loop would
    // never run.
    EXPECT_TRUE(found);
    netFreeIfAddrs(list);
    netFreeIfAddrs(nullptr);

    struct Case {
        const char *address;
        int rc;
    };
    const Case cases[] = {{"127.0.0.1", 0}, {"::ffff:127.0.0.1", 0}, {"::1", 0}, {"192.0.2.123", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        char name[256] = "unchanged";
        EXPECT_EQ(c.rc, netGetItrfFromAddr(sa(parsed(c.address, 0)), name));
        EXPECT_STREQ(c.rc == 0 ? "lo" : "unchanged", name);
    }
}

TEST(NetInterfaces, LoopbackConfiguration) {
    StderrCapture err;
    EXPECT_EQ("127.0.0.1", dotted(netGetIp4("lo")));
    EXPECT_EQ("255.0.0.0", dotted(netGetMask4("lo")));
    uint8_t mac[6];
    // lo's hardware address is all zeros, so the buffer starts as something else to show that the
    // zeros were written.
    memset(mac, 0xAB, sizeof(mac));
    EXPECT_EQ(0, netGetMac("lo", mac));
    const uint8_t zero[6] = {};
    EXPECT_EQ(0, memcmp(zero, mac, sizeof(mac)));
    EXPECT_EQ(0u, netGetGateway4("lo"));

    // A destination in lo's subnet is answered with lo's own address, any other with its partner.
    EXPECT_EQ("127.0.0.1", dotted(netGetValidSourceIp4Addr("lo", ip("127.4.5.6"))));
    EXPECT_EQ("192.0.2.2", dotted(netGetValidSourceIp4Addr("lo", ip("192.0.2.1"))));
    // A broadcast destination is answered with the interface's own hardware address, zeros for lo;
    // any other destination is handed back unchanged.
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, peer[6] = {2, 0, 0, 0, 0, 1};
    uint8_t out[6];
    netGetValidSourceMacAddresses("lo", broadcast, out);
    EXPECT_EQ(0, memcmp(zero, out, sizeof(out)));
    netGetValidSourceMacAddresses("lo", peer, out);
    EXPECT_EQ(0, memcmp(peer, out, sizeof(out)));

    NetItrfIp4Config config;
    memset(&config, 0xAB, sizeof(config));
    EXPECT_EQ(0, netGetIp4OfItrf("lo", &config));
    EXPECT_EQ("127.0.0.1", dotted(config.address));
    EXPECT_EQ("255.0.0.0", dotted(config.netmask));
    EXPECT_EQ(0u, config.gateway);
    // Which servers are configured depends on the host, so the test only asks that the pattern in
    // the family field was replaced.
    EXPECT_NE(0xABAB, config.dns1.ss_family);
    EXPECT_EQ("", err.text());
}

TEST(NetInterfaces, UnknownInterfacesFailWithTheSystemError) {
    // 16 characters: the kernel would take only the first 15, so the name must not reach it.
    const char *names[] = {"nosuchitf0", "lo_padding_to_16"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        struct Case {
            const char *text;
            std::function<bool()> failed;
        };
        // mac starts as non-zero values so that mac[0] == 1 below shows a failed request left the
        // caller's buffer alone.
        uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
        const Case cases[] = {
            {"ioctl(SIOCGIFADDR) : No such device\n", [&] { return netGetIp4(name) == 0; }},
            {"ioctl(SIOCGIFNETMASK) : No such device\n", [&] { return netGetMask4(name) == 0; }},
            {"ioctl(SIOCGIFBRDADDR) : No such device\n", [&] { return netGetBroadcast4(name) == 0; }},
            {"ioctl(SIOCGIFHWADDR) : No such device\n", [&] { return netGetMac(name, mac) == -1 && mac[0] == 1; }},
            {"", [&] { return netGetGateway4(name) == 0; }},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.text);
            // A new capture for each call keeps one call's message from counting for the next.
            // netGetGateway4 is the exception in the table: it answers 0 and prints nothing.
            StderrCapture err;
            EXPECT_TRUE(c.failed());
            EXPECT_EQ(c.text, err.text());
        }
    }
}

TEST(NetInterfaces, DnsIndexPastTheServers) {
    res_init();
    const int count = _res.nscount;
    // Valid indexes run from 0 to count - 1, so these are the nearest values outside on each side.
    for (int index : {count, -1}) {
        SCOPED_TRACE(index);
        sockaddr_storage s;
        memset(&s, 0xAB, sizeof(s));
        EXPECT_EQ(-1, netGetDns4(index, &s));
        sockaddr_storage cleared{};
        // A failed lookup still leaves a defined record, all zeros except for the family AF_INET.
        cleared.ss_family = AF_INET;
        EXPECT_EQ(0, memcmp(&cleared, &s, sizeof(s)));
    }
    if (count > 0) {
        sockaddr_storage s;
        int rc = netGetDns4(0, &s);
        EXPECT_TRUE((rc == AF_INET && s.ss_family == AF_INET) || (rc == AF_INET6 && s.ss_family == AF_INET6)) << rc;
    }
}

TEST(NetInterfaces, GatewayOutsideTheSubnetChangesNothing) {
    StderrCapture err;
    // -22 is -EINVAL, negative, while a failing system request comes back as a positive errno (see
    // the ENODEV cases below). This runs on the host's real lo, so the gateway must be checked
    // before anything is changed; the reads at the end confirm it.
    EXPECT_EQ(-22, netSetIp4OnItrf("lo", ip("192.0.2.10"), ip("255.255.255.0"), ip("198.51.100.1")));
    EXPECT_EQ(-22, netSetIp4OnItrf("lo", ip("127.0.0.1"), ip("255.0.0.0"), ip("128.0.0.1")));
    EXPECT_EQ("", err.text());
    EXPECT_EQ("127.0.0.1", dotted(netGetIp4("lo")));
    EXPECT_EQ("255.0.0.0", dotted(netGetMask4("lo")));
}

// --- Configuration inside a network namespace of our own ---
//
// Every call that changes the network runs in a child process that first moved into new
// namespaces, where only its own "lo" exists: the host's configuration is never touched. The
// child reports "key=value" lines through a pipe.

struct ChildReport {
    // Set only when the child entered its namespaces and exited with status 0. Otherwise values
    // stays empty and why holds the reason.
    bool unshared = false;
    std::string why;  // when not unshared
    std::map<std::string, std::string> values;
};

// Runs body in a forked child and returns the lines it produced. A failed EXPECT inside body marks
// only the child's copy of the test state, which is lost, so body has to report results as
// "key=value" text for the parent to check.
ChildReport runUnshared(int flags, const std::function<std::string()> &body) {
    ChildReport report;
    int fds[2];
    if (pipe(fds) != 0) {
        report.why = "pipe failed";
        return report;
    }
    // Pending stdio output would be copied into the child by fork and could then be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        int status = 0;
        if (unshare(flags) != 0) {
            // The reason travels through the same pipe as a normal report; the non-zero status
            // tells the parent to store it in why.
            out = std::string("unshare: ") + strerror(errno);
            status = 77;
        } else {
            out = body();
        }
        const char *p = out.data();
        size_t left = out.size();
        // A write to a pipe may take only part of the data, so the loop goes on from where the
        // last one stopped.
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        // Leaves without running exit handlers or static destructors, which belong to the parent's
        // test run.
        _exit(status);
    }
    // The parent's copy of the write end must be closed before reading, or the read loop would
    // never see the end of the data.
    close(fds[1]);
    std::string text;
    // The pipe is drained before waitpid. The other way round, a child with more output than the
    // pipe can hold would block in write while the parent waited for it to exit.
    char buffer[1024];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report.why = text.empty() ? "child failed" : text;
        return report;
    }
    report.unshared = true;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first "=", so a value may itself contain one. Lines without "=" are
        // dropped, and a repeated key keeps its last value.
        size_t eq = line.find('=');
        if (eq != std::string::npos) report.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// body. Use it before reading any values.
#define SKIP_UNLESS_UNSHARED(report) \
    if (!(report).unshared) GTEST_SKIP() << "needs root or CAP_SYS_ADMIN for new namespaces (" << (report).why << ")"

// Shows the effect of the routing table: the local address chosen for the destination, or
// "unreachable" when the lookup fails.
std::string localAddrTowards(const char *destination) {
    sockaddr_storage local;
    if (netGetLocalAddrForDestAddr(sa(parsed(destination, 9)), &local) != 0) return "unreachable";
    return printed(local);
}

TEST(NetNamespace, SetAddressMaskAndRoutesOnLoopback) {
    ChildReport r = runUnshared(CLONE_NEWNET, [] {
        std::ostringstream out;
        {
            StderrCapture err;
            // A new network namespace starts with lo down and no routes, so this must report
            // "unreachable"; the later answers are then due to the calls below.
            out << "before=" << localAddrTowards("198.51.100.20") << "\n";
            // lo gains 127.0.0.1/8 ahead of any other address when it comes up, and the address
            // requests work on an interface's first address: bring it up with that one, then
            // move it to ours.
            out << "up=" << netSetIp4OnItrf("lo", ip("127.0.0.1"), ip("255.0.0.0"), 0) << "\n";
            out << "rc=" << netSetIp4OnItrf("lo", ip("10.9.8.7"), ip("255.255.255.0"), ip("10.9.8.1")) << "\n";
            // lo's prefix routes live in the local table, so there is no subnet route to delete.
            std::string text = err.text();
            out << "deleteReported=" << (text.find("ioctl SIOCDELRT (can be ignored): ") != std::string::npos) << "\n";
        }
        // The first capture has ended, so the expected message about the route deletion is not
        // part of the size reported as "stderr".
        StderrCapture err;
        out << "ip=" << dotted(netGetIp4("lo")) << "\n";
        out << "mask=" << dotted(netGetMask4("lo")) << "\n";
        out << "broadcast=" << dotted(netGetBroadcast4("lo")) << "\n";
        out << "gateway=" << dotted(netGetGateway4("lo")) << "\n";
        out << "subnetRoute=" << localAddrTowards("10.9.8.50") << "\n";
        out << "defaultRoute=" << localAddrTowards("198.51.100.20") << "\n";
        char name[256] = "";
        out << "itrf=" << netGetItrfFromAddr(sa(parsed("10.9.8.7", 0)), name) << " " << name << "\n";
        NetItrfIp4Config config;
        netGetIp4OfItrf("lo", &config);
        out << "config=" << dotted(config.address) << " " << dotted(config.netmask) << " " << dotted(config.gateway)
            << "\n";
        out << "upFlags=" << netSetIp4OnItrf("lo", ip("10.9.8.7"), ip("255.255.255.0"), 0) << "\n";
        out << "gatewayAfterNoGateway=" << dotted(netGetGateway4("lo")) << "\n";
        out << "stderr=" << err.text().size() << "\n";
        return out.str();
    });
    SKIP_UNLESS_UNSHARED(r);
    // Indexing a missing key yields an empty string, so a line the child never wrote fails its
    // comparison.
    auto &v = r.values;
    EXPECT_EQ("unreachable", v["before"]);
    EXPECT_EQ("0", v["up"]);
    EXPECT_EQ("0", v["rc"]);
    EXPECT_EQ("1", v["deleteReported"]);
    EXPECT_EQ("10.9.8.7", v["ip"]);
    EXPECT_EQ("255.255.255.0", v["mask"]);
    EXPECT_EQ("0.0.0.0", v["broadcast"]);  // lo has no broadcast capability
    EXPECT_EQ("10.9.8.1", v["gateway"]);
    EXPECT_EQ("10.9.8.7", v["subnetRoute"]);
    EXPECT_EQ("10.9.8.7", v["defaultRoute"]);
    EXPECT_EQ("0 lo", v["itrf"]);
    EXPECT_EQ("10.9.8.7 255.255.255.0 10.9.8.1", v["config"]);
    // Without a gateway the default route is left as it stands.
    EXPECT_EQ("0", v["upFlags"]);
    EXPECT_EQ("10.9.8.1", v["gatewayAfterNoGateway"]);
}

// lo is renamed to a 15-character name; a 16-character name that begins with it must reach
// neither the reading nor the configuring requests, which the kernel would cut to 15.
TEST(NetNamespace, FailingStepsReturnTheirErrno) {
    ChildReport r = runUnshared(CLONE_NEWNET, [] {
        std::ostringstream out;
        ifreq rename{};
        strcpy(rename.ifr_name, "lo");
        // Fifteen characters and the terminator fill the 16 bytes of the name field exactly.
        strcpy(rename.ifr_newname, "lo_padding_to_1");
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        out << "renamed=" << ioctl(fd, SIOCSIFNAME, &rename) << "\n";
        close(fd);
        {
            StderrCapture err;
            out << "noDevice=" << netSetIp4OnItrf("nosuchitf0", ip("10.9.8.7"), ip("255.255.255.0"), 0) << "\n";
            // No newline is added after the text, because the captured message brings its own and
            // so ends the report line.
            out << "noDeviceText=" << err.text();
        }
        {
            StderrCapture err;
            out << "tooLong=" << netSetIp4OnItrf("lo_padding_to_16", ip("10.9.8.7"), ip("255.255.255.0"), 0) << "\n";
            out << "tooLongText=" << err.text();
        }
        StderrCapture err;
        uint8_t mac[6];
        // The 15-character name must work, which proves the interface exists under it; only then
        // does the refusal of the longer name mean anything.
        out << "mac15=" << netGetMac("lo_padding_to_1", mac) << "\n";
        out << "mac16=" << netGetMac("lo_padding_to_16", mac) << "\n";
        char name[256] = "";
        out << "untouched=" << dotted(netGetIp4("lo_padding_to_1")) << " "
            << netGetItrfFromAddr(sa(parsed("10.9.8.7", 0)), name) << "\n";
        return out.str();
    });
    SKIP_UNLESS_UNSHARED(r);
    ASSERT_EQ("0", r.values["renamed"]);
    EXPECT_EQ(std::to_string(ENODEV), r.values["noDevice"]);
    EXPECT_EQ("ioctl SIOCSIFADDR: No such device", r.values["noDeviceText"]);
    EXPECT_EQ(std::to_string(ENODEV), r.values["tooLong"]);
    EXPECT_EQ("ioctl SIOCSIFADDR: No such device", r.values["tooLongText"]);
    EXPECT_EQ("0", r.values["mac15"]);
    EXPECT_EQ("-1", r.values["mac16"]);
    EXPECT_EQ("0.0.0.0 -1", r.values["untouched"]);
}

// Adds dst/24 through lo by the routing ioctl, to grow the routing table.
int addLoRoute(int fd, uint32_t destination) {
    char device[] = "lo";
    rtentry route{};
    auto set = [](sockaddr *s, uint32_t a) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = a;
        // The route's address fields are generic sockaddr records of the same size as sockaddr_in,
        // so the filled record is copied in whole.
        memcpy(s, &in, sizeof(in));
    };
    set(&route.rt_dst, destination);
    set(&route.rt_genmask, ip("255.255.255.0"));
    set(&route.rt_gateway, 0);
    // RTF_GATEWAY is not set, so the destination counts as directly reachable through the device
    // and the zero gateway is not used.
    route.rt_flags = RTF_UP;
    route.rt_dev = device;
    return ioctl(fd, SIOCADDRT, &route);
}

TEST(NetNamespace, RoutingDumpLargerThanTheBufferFails) {
    ChildReport r = runUnshared(CLONE_NEWNET, [] {
        std::ostringstream out;
        {
            StderrCapture err;
            // What the set leaves behind is read below, whatever it answered.
            (void)netSetIp4OnItrf("lo", ip("10.9.8.7"), ip("255.255.255.0"), ip("10.9.8.1"));
        }
        out << "small=" << dotted(netGetGateway4("lo")) << "\n";
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int added = 0;
        for (uint32_t i = 0; i < 400; i++) added += addLoRoute(fd, htonl(0xAC100000u | (i << 8))) == 0;
        close(fd);
        out << "added=" << added << "\n";
        StderrCapture err;
        out << "large=" << dotted(netGetGateway4("lo")) << "\n";
        std::string text = err.text();
        out << "readFailed=" << (text.find("Read From Socket Failed...\n") != std::string::npos) << "\n";
        // The position must be 0: this message comes first, ahead of the one about the failed
        // read.
        out << "packetError=" << (text.find("Error in received packet: ") == 0) << "\n";
        return out.str();
    });
    SKIP_UNLESS_UNSHARED(r);
    EXPECT_EQ("10.9.8.1", r.values["small"]);
    EXPECT_EQ("400", r.values["added"]);
    EXPECT_EQ("0.0.0.0", r.values["large"]);
    EXPECT_EQ("1", r.values["readFailed"]);
    EXPECT_EQ("1", r.values["packetError"]);
}

// The resolver configuration is swapped by a bind mount that only the child's own mount
// namespace sees.
TEST(NetNamespace, DnsServersOfBothFamilies) {
    // A writable array, as mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/net_test_resolv_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char conf[] = "nameserver 192.0.2.53\nnameserver 2001:db8::53\n";
    ASSERT_EQ(static_cast<ssize_t>(sizeof(conf) - 1), write(fd, conf, sizeof(conf) - 1));
    close(fd);
    std::string file = path;
    ChildReport r = runUnshared(CLONE_NEWNS, [file] {
        std::ostringstream out;
        // Making all mounts private comes first. With shared propagation, the bind mount after it
        // would also appear in the host's mount namespace. A failure is reported as a value with
        // exit status 0, so the test fails on it instead of being skipped.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return std::string("mount=failed\n");
        NetItrfIp4Config config;
        StderrCapture err;
        netGetIp4OfItrf("lo", &config);
        err.text();
        out << "dns1=" << config.dns1.ss_family << " " << printed(config.dns1) << "\n";
        out << "dns2=" << config.dns2.ss_family << " " << printed(config.dns2) << "\n";
        sockaddr_storage s;
        // Since C++17 the operands of << are evaluated from left to right, so s is left as index 2
        // made it, and the family printed next belongs to that failed lookup.
        out << "rc=" << netGetDns4(0, &s) << " " << netGetDns4(1, &s) << " " << netGetDns4(2, &s) << "\n";
        out << "thirdFamily=" << s.ss_family << "\n";
        return out.str();
    });
    // The child has ended by now, as runUnshared waits for it. Removing the file before the skip
    // check cleans up on that path too.
    unlink(path);
    SKIP_UNLESS_UNSHARED(r);
    ASSERT_EQ(0u, r.values.count("mount")) << "bind mount over /etc/resolv.conf failed";
    EXPECT_EQ(std::to_string(AF_INET) + " 192.0.2.53", r.values["dns1"]);
    EXPECT_EQ(std::to_string(AF_INET6) + " 2001:db8::53", r.values["dns2"]);
    // On Linux 2 is AF_INET and 10 is AF_INET6: a found server answers with its family, and an
    // index past the two servers answers -1.
    EXPECT_EQ("2 10 -1", r.values["rc"]);
    EXPECT_EQ(std::to_string(AF_INET), r.values["thirdFamily"]);
}

}  // namespace
}  // namespace tarvik
