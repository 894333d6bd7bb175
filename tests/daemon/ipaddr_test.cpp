// The IP transport's address forms, keys and address texts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "daemon/ipsrv.h"

namespace dorvel {
namespace {

// Runs the address functions of the IP transport over fixed inputs and compares their results
// field by field. parseAddress is checked on two layers: the text fields it splits out, and the
// binary socket address it builds from them. The other tests cover the texts and keys made from
// addresses, including what is left in the output buffer when there is nothing to write. No test
// relies on another having run, so rows and tests can be added in any order.
struct ParseCase {
    const char *name;
    const char *text;
    // 0 on success. In the table a key form with fewer than two blanks gives -2; other malformed
    // texts give -1.
    int         rc;
    const char *tag;
    const char *address;
    // A port that is not decimal or is out of range leaves 0 here, as with "0x50" and 70000.
    int         port;
    int         family;       // of the socket address; 0: none
    // At most six characters are kept: "identifier" comes out as "identi".
    const char *identifier;
    const char *trailing;
};

const ParseCase kParseCases[] = {
    {"colon form, IPv6 in brackets", "ip:call1:tcp:[2001:db8::1]:5060:v6:rest", 0, "TCP6",
     "2001:db8::1", 5060, AF_INET6, "call1", "rest"},
    {"colon form, empty fields skipped", "ip::x::udp:10.0.0.1::5060:i4:t", 0, "UDP4",
     "10.0.0.1", 5060, AF_INET, "x", "t"},
    {"colon form, TLS, long fields cut", "ip:identifier:S:1.2.3.4:5061:x4:" 
     "a-trailing-field-longer-than-31-characters", 0, "SSL4", "1.2.3.4", 5061, AF_INET,
     "identi", "a-trailing-field-longer-than-31"},
    {"colon form, further fields ignored", "ip:a:T:1.2.3.4:1:v4:b:c:d", 0, "TCP4", "1.2.3.4", 1,
     AF_INET, "a", "b"},
    {"colon form, six fields", "ip:a:udp:10.0.0.1:5060:v4", -1, "", "", 0, 0, "", ""},
    {"colon form, version 5", "ip:a:udp:10.0.0.1:5060:v5:t", -1, "", "", 0, 0, "", ""},
    {"colon form, bad port", "ip:a:udp:10.0.0.1:50x:v4:t", -1, "", "", 0, 0, "", ""},
    {"key form", "UDP4 10.0.0.1 5060", 0, "UDP4", "10.0.0.1", 5060, AF_INET, "", ""},
    {"key form, IPv6 canonical", "UDP6 [2001:DB8:0::0001] 5070", 0, "UDP6", "2001:db8::1", 5070,
     AF_INET6, "", ""},
    {"key form, a name stays", "TCP4 sip.example.org 5060", 0, "TCP4", "sip.example.org", 5060,
     AF_INET, "", ""},
    {"key form, no blank", "UDP4-10.0.0.1-5060", -2, "", "", 0, 0, "", ""},
    {"key form, one blank", "UDP4 10.0.0.1", -2, "", "", 0, 0, "", ""},
    {"key form, version 5 keeps the fields", "UDP5 10.0.0.1 5060", -1, "UDP5", "10.0.0.1", 5060,
     0, "", ""},
    {"key form, version 0", "TCP0 10.0.0.1 5060", -1, "TCP0", "10.0.0.1", 5060, 0, "", ""},
    {"key form, port out of range", "UDP4 10.0.0.1 70000", -1, "UDP4", "10.0.0.1", 0, 0, "", ""},
    {"key form, port not decimal", "UDP4 10.0.0.1 0x50", -1, "UDP4", "10.0.0.1", 0, 0, "", ""},
};

TEST(ParseAddress, Forms) {
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.name);
        // A new destination for each row, so that fields of one row cannot satisfy the checks of
        // the next.
        IpDestination d;
        EXPECT_EQ(parseAddress(c.text, &d, "test", __func__, __LINE__), c.rc);
        EXPECT_STREQ(d.tag, c.tag);
        EXPECT_STREQ(d.address, c.address);
        EXPECT_EQ(d.port, c.port);
        EXPECT_STREQ(d.identifier, c.identifier);
        EXPECT_STREQ(d.trailing, c.trailing);
        EXPECT_EQ(d.socketAddress.ss_family, c.family);
        // The family follows the version digit of the tag, not the address text: "TCP4
        // sip.example.org 5060" is AF_INET although the name is not resolved.
        if (c.family == AF_INET) {
            auto *sin = reinterpret_cast<const sockaddr_in *>(&d.socketAddress);
            EXPECT_EQ(d.length, 16u);
            // The port is stored in network byte order; read without ntohs on a little-endian
            // machine, 5060 (0x13C4) would appear as 50195 (0xC413).
            EXPECT_EQ(ntohs(sin->sin_port), c.port);
            in_addr expected{};
            inet_pton(AF_INET, c.address, &expected);  // a name leaves the zero address
            EXPECT_EQ(sin->sin_addr.s_addr, expected.s_addr);
        } else if (c.family == AF_INET6) {
            auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&d.socketAddress);
            EXPECT_EQ(d.length, 28u);
            EXPECT_EQ(ntohs(sin6->sin6_port), c.port);
            in6_addr expected{};
            inet_pton(AF_INET6, c.address, &expected);
            // Comparing the 16 raw bytes shows that "2001:DB8:0::0001" became the same address as
            // its canonical writing, not just the same text.
            EXPECT_EQ(memcmp(&sin6->sin6_addr, &expected, sizeof expected), 0);
        } else {
            EXPECT_EQ(d.length, 0u);
        }
    }
}

TEST(ParseAddress, ReadsAtMost102Characters) {
    // The tag and its blank take 5 characters and the name 100, so the second blank is the 106th.
    // The first 102 hold one blank only, and the text fails like a key with a missing port.
    std::string text = "TCP4 " + std::string(100, 'a') + " 5060";  // the port is beyond
    IpDestination d;
    EXPECT_EQ(parseAddress(text.c_str(), &d, "test", __func__, __LINE__), IP_PARSE_NO_BLANKS);
}

TEST(CanonicalAddress, WritingsOfOneAddressGiveOneKey) {
    struct Case {
        const char *text;
        const char *canonical;
        int         family;
    };
    const Case cases[] = {
        {"::1", "::1", AF_INET6},
        {"[::1]", "::1", AF_INET6},
        {"0:0:0:0:0:0:0:1", "::1", AF_INET6},
        {"[2001:DB8::A]", "2001:db8::a", AF_INET6},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", AF_INET6},
        {"127.0.0.1", "127.0.0.1", AF_INET},
        {"localhost", "localhost", 0},
        {"", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char out[IP_DESTINATION_MAX + 1];
        EXPECT_EQ(canonicalAddress(c.text, out, sizeof out), c.family);
        EXPECT_STREQ(out, c.canonical);
    }
}

// Stricter than canonicalAddress: an address in brackets counts as no address here. The result is
// the version digit, not an AF_ constant, and null is accepted as "no address".
TEST(IsIp, Cases) {
    struct Case {
        const char *text;
        int         version;
    };
    const Case cases[] = {{"127.0.0.1", 4}, {"::1", 6},        {"2001:db8::1", 6},
                          {"localhost", 0}, {"[::1]", 0},      {"1.2.3", 0},
                          {"", 0},          {nullptr, 0},      {"256.1.1.1", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(isIp(c.text), c.version);
    }
}

TEST(AddressTexts, FromSocketAddresses) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5060);
    inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(5061);
    inet_pton(AF_INET6, "2001:db8::7", &sin6.sin6_addr);

    char text[64];
    int port = -1;
    convertAddress(reinterpret_cast<sockaddr *>(&sin), text, sizeof text, &port);
    EXPECT_STREQ(text, "192.0.2.7");
    EXPECT_EQ(port, 5060);
    convertAddress(reinterpret_cast<sockaddr *>(&sin6), text, sizeof text, &port);
    EXPECT_STREQ(text, "2001:db8::7");
    EXPECT_EQ(port, 5061);
    sockaddr other{};
    other.sa_family = AF_UNIX;
    // A marker value: for a family other than IPv4 or IPv6 the text is emptied but the port is
    // left alone, so a caller must not take the port as set.
    port = 9;
    convertAddress(&other, text, sizeof text, &port);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(port, 9);

    // Zeroed first, so ai_canonname is null and is printed as "(null)" below.
    addrinfo info{};
    info.ai_family = AF_INET6;
    info.ai_socktype = SOCK_STREAM;
    info.ai_protocol = IPPROTO_TCP;
    info.ai_addr = reinterpret_cast<sockaddr *>(&sin6);
    info.ai_addrlen = sizeof sin6;
    // Brackets are added here for IPv6, whereas convertAddress gives the bare address.
    EXPECT_STREQ(addressToString(&info, text, sizeof text), "[2001:db8::7]");
    char line[256];
    EXPECT_STREQ(addrinfoToString(&info, line, sizeof line),
                 "family=AF_INET6, address=[2001:db8::7], port=5061, socketType=SOCK_STREAM, "
                 "protocol=IPPROTO_TCP, canonical name=(null)");
    // ai_addr still points to the IPv6 address, so this shows that ai_family alone selects the
    // text.
    info.ai_family = AF_UNSPEC;
    EXPECT_STREQ(addressToString(&info, text, sizeof text), "Unspecified");
    info.ai_family = AF_UNIX;
    EXPECT_STREQ(addressToString(&info, text, sizeof text), "unknown");
}

TEST(IpMakeKey, CutKeysAreEmpty) {
    char key[IP_KEY_MAX + 1];
    EXPECT_TRUE(ipMakeKey(key, sizeof key, "UDP6", "2001:db8::1", 5060));
    EXPECT_STREQ(key, "UDP6 2001:db8::1 5060");
    std::string longName(120, 'n');
    // The key would need 5 + 120 + 5 = 130 characters. It is refused rather than shortened, since
    // cut keys of different addresses could be equal; the buffer, which still held the UDP6 key,
    // must end up empty.
    EXPECT_FALSE(ipMakeKey(key, sizeof key, "TCP4", longName.c_str(), 5060));
    EXPECT_STREQ(key, "");
}

}  // namespace
}  // namespace dorvel
