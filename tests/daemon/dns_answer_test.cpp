// Decoding of DNS answers from hand-built messages: what is stored for which query, and
// where decoding has to stop.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/dns.h"
#include "daemon/dns_cache.h"
#include "tests/daemon/support/dns_fixture.h"
#include "tests/daemon/support/dns_packet.h"

namespace dorvel {
namespace {

using testing::Bytes;
using testing::DnsPacket;
using testing::encodeName;
using testing::rdataA;
using testing::rdataAAAA;
using testing::rdataNaptr;
using testing::rdataSrv;

// In a message this name starts right after the 12-byte header, which is why the pointer bytes c0
// 0c in one of the cases stand for it.
constexpr char N[] = "sip.example.test";

// What one stored record must hold.
struct Want {
    const char *type;
    std::string value;
    // The rows fill these fields by position, so their order must not change. An SRV row gives
    // port, priority and weight, while a NAPTR row puts three zeros there to reach order and
    // preference.
    int port = 0, prio = 0, weight = 0, order = 0, pref = 0;
    const char *flags = "";
    const char *service = "";
};

// Starts a message that holds only its question; the callers append the records they need.
DnsPacket answerTo(int32_t type, const char *name = N) {
    DnsPacket p;
    p.question(name, static_cast<unsigned>(type));
    return p;
}

DnsPacket manyA(int count) {
    DnsPacket p = answerTo(DNS_T_A);
    for (int k = 0; k < count; ++k) {
        std::string address = "10.0." + std::to_string(k / 256) + "." + std::to_string(k % 256);
        p.record(N, DNS_T_A, 300, rdataA(address.c_str()));
    }
    return p;
}

// Must build its addresses by the same formula as manyA(). The last decoder case puts 257 records
// in the message and expects the first 256.
std::vector<Want> wantA(int count) {
    std::vector<Want> w;
    for (int k = 0; k < count; ++k)
        w.push_back({"A", "10.0." + std::to_string(k / 256) + "." + std::to_string(k % 256)});
    return w;
}

struct Case {
    const char       *name;
    int32_t           queryType;
    Bytes             message;
    // An empty list does not mean that no entry is expected: the test demands an entry for every
    // case, here one without records.
    std::vector<Want> stored;
};

std::vector<Case> decoderCases() {
    // An owner that points at itself: the expansion must fail, not loop.
    DnsPacket loop = answerTo(DNS_T_A);
    // This must be read before the record is appended, because it is the offset at which that
    // record's owner will begin. With 12 bytes of header, 18 of name and 4 of type and class it is
    // 34, so the owner becomes c0 22, a compression pointer to itself.
    const unsigned at = static_cast<unsigned>(loop.bytes.size());
    Bytes loopOwner{static_cast<uint8_t>(0xc0 | (at >> 8)), static_cast<uint8_t>(at & 0xff)};
    loop.record(loopOwner, DNS_T_A, 300, rdataA("192.0.2.1"));

    // An SRV whose target runs past RDLENGTH into the next record.
    Bytes srvShort = rdataSrv(10, 60, 5060, "pbx.test");
    DnsPacket srvSpill = answerTo(DNS_T_SRV);
    // The last argument overrides the RDLENGTH written. The full data is 16 bytes, 6 for priority,
    // weight and port and 10 for the target, so 7 leaves just the length byte of "pbx" inside the
    // record.
    srvSpill.record(N, DNS_T_SRV, 300, srvShort, 7);

    // A CNAME whose RDLENGTH ends after the first label of "real.test".
    DnsPacket cnameSpill = answerTo(DNS_T_CNAME);
    cnameSpill.record(N, DNS_T_CNAME, 300, encodeName("real.test"), 5);

    // A NAPTR whose regexp string claims more bytes than RDLENGTH leaves.
    Bytes naptrLong = rdataNaptr(10, 50, "S", "SIP+D2U", "", "_sip._udp.x.test");
    DnsPacket naptrSpill = answerTo(DNS_T_NAPTR);
    // Order and preference take 4 bytes and the flags string 2. The service string, a length byte
    // and 7 characters, would then end at byte 14, past the 12 that the record claims.
    naptrSpill.record(N, DNS_T_NAPTR, 300, naptrLong, 12);

    DnsPacket truncated = answerTo(DNS_T_A).record(N, DNS_T_A, 300, rdataA("192.0.2.1"));
    // Two of the four address bytes are cut off while the record's RDLENGTH still says 4.
    truncated.bytes.resize(truncated.bytes.size() - 2);

    // Only the first 11 bytes of this message are used, one fewer than a DNS header has.
    const Bytes header = answerTo(DNS_T_A).bytes;

    Bytes badQuestion = answerTo(DNS_T_A).record(N, DNS_T_A, 300, rdataA("192.0.2.1")).bytes;
    // Offset 12 is the first byte after the header, the length of the label "sip". It changes from
    // 3 to 63, and the valid record behind the question must then not be stored either.
    badQuestion[12] = 0x3f;   // first label runs over the message

    return {
        {"A", DNS_T_A, answerTo(DNS_T_A).record(N, DNS_T_A, 300, rdataA("192.0.2.1")).bytes,
         {{"A", "192.0.2.1"}}},
        {"AAAA in its short form", DNS_T_AAAA,
         answerTo(DNS_T_AAAA).record(N, DNS_T_AAAA, 300, rdataAAAA("2001:db8:0:0::1")).bytes,
         {{"AAAA", "2001:db8::1"}}},
        {"owner as pointer to the question", DNS_T_A,
         answerTo(DNS_T_A).record(Bytes{0xc0, 0x0c}, DNS_T_A, 300, rdataA("192.0.2.2")).bytes,
         {{"A", "192.0.2.2"}}},
        {"owner in other letter case", DNS_T_A,
         answerTo(DNS_T_A).record("SIP.Example.TEST", DNS_T_A, 300, rdataA("192.0.2.3")).bytes,
         {{"A", "192.0.2.3"}}},
        {"CNAME for a CNAME query", DNS_T_CNAME,
         answerTo(DNS_T_CNAME).record(N, DNS_T_CNAME, 300, encodeName("real.test")).bytes,
         {{"CNAME", "real.test"}}},
        {"A query: CNAME and the target's A are not the name's", DNS_T_A,
         answerTo(DNS_T_A)
             .record(N, DNS_T_CNAME, 300, encodeName("real.test"))
             .record("real.test", DNS_T_A, 300, rdataA("192.0.2.4"))
             .bytes,
         {}},
        {"other owners skipped, later records kept", DNS_T_A,
         answerTo(DNS_T_A)
             .record("other.test", DNS_T_A, 300, rdataA("192.0.2.5"))
             .record(N, DNS_T_A, 300, rdataA("192.0.2.6"))
             .bytes,
         {{"A", "192.0.2.6"}}},
        {"AAAA record in an A answer is not stored", DNS_T_A,
         answerTo(DNS_T_A)
             .record(N, DNS_T_AAAA, 300, rdataAAAA("2001:db8::2"))
             .record(N, DNS_T_A, 300, rdataA("192.0.2.7"))
             .bytes,
         {{"A", "192.0.2.7"}}},
        {"SRV in message order", DNS_T_SRV,
         answerTo(DNS_T_SRV)
             .record(N, DNS_T_SRV, 300, rdataSrv(10, 60, 5060, "a.test"))
             .record(N, DNS_T_SRV, 300, rdataSrv(10, 40, 5062, "b.test"))
             .record(N, DNS_T_SRV, 300, rdataSrv(20, 0, 5064, "c.test"))
             .bytes,
         {{"SRV", "a.test", 5060, 10, 60}, {"SRV", "b.test", 5062, 10, 40},
          {"SRV", "c.test", 5064, 20, 0}}},
        {"NAPTR", DNS_T_NAPTR,
         answerTo(DNS_T_NAPTR)
             .record(N, DNS_T_NAPTR, 300,
                     rdataNaptr(10, 50, "S", "SIP+D2U", "", std::string("_sip._udp.") + N))
             .bytes,
         {{"NAPTR", std::string("_sip._udp.") + N, 0, 0, 0, 10, 50, "S", "SIP+D2U"}}},
        {"NAPTR flags and service cut to 15", DNS_T_NAPTR,
         answerTo(DNS_T_NAPTR)
             .record(N, DNS_T_NAPTR, 300,
                     rdataNaptr(1, 2, "ABCDEFGHIJKLMNOPQ", "SIP+D2U+E2U+SIPS+D2T", "!x!y!",
                                "r.test"))
             .bytes,
         {{"NAPTR", "r.test", 0, 0, 0, 1, 2, "ABCDEFGHIJKLMNO", "SIP+D2U+E2U+SIP"}}},
        {"log-only types are passed over", DNS_T_A,
         answerTo(DNS_T_A)
             .record(N, 15, 300, Bytes{0, 10, 2, 'm', 'x', 0})
             .record(N, 16, 300, Bytes{2, 'h', 'i', 1, '!'})
             .record(N, 99, 300, Bytes{1, 2, 3})
             .record(N, DNS_T_A, 300, rdataA("192.0.2.8"))
             .bytes,
         {{"A", "192.0.2.8"}}},
        {"A with RDLENGTH 5 ends decoding", DNS_T_A,
         answerTo(DNS_T_A)
             .record(N, DNS_T_A, 300, rdataA("192.0.2.9"))
             .record(N, DNS_T_A, 300, Bytes{192, 0, 2, 10, 0})
             .record(N, DNS_T_A, 300, rdataA("192.0.2.11"))
             .bytes,
         {{"A", "192.0.2.9"}}},
        {"AAAA with RDLENGTH 4 ends decoding", DNS_T_AAAA,
         answerTo(DNS_T_AAAA).record(N, DNS_T_AAAA, 300, rdataA("192.0.2.12")).bytes, {}},
        {"RDLENGTH beyond the message", DNS_T_A,
         answerTo(DNS_T_A).record(N, DNS_T_A, 300, rdataA("192.0.2.13"), 40).bytes, {}},
        {"SRV of 6 bytes", DNS_T_SRV,
         answerTo(DNS_T_SRV).record(N, DNS_T_SRV, 300, Bytes{0, 10, 0, 60, 0x13, 0xc4}).bytes, {}},
        {"SRV target ends outside its record", DNS_T_SRV, srvSpill.bytes, {}},
        {"CNAME name ends outside its record", DNS_T_CNAME, cnameSpill.bytes, {}},
        {"NAPTR of 7 bytes", DNS_T_NAPTR,
         answerTo(DNS_T_NAPTR).record(N, DNS_T_NAPTR, 300, Bytes{0, 1, 0, 2, 0, 0, 0}).bytes, {}},
        {"NAPTR string ends outside its record", DNS_T_NAPTR, naptrSpill.bytes, {}},
        {"owner pointing at itself", DNS_T_A, loop.bytes, {}},
        {"message cut inside the last record", DNS_T_A, truncated.bytes, {}},
        {"question that cannot be read: answers not read", DNS_T_A, badQuestion, {}},
        {"11-byte answer", DNS_T_A, Bytes(header.begin(), header.begin() + 11), {}},
        {"256 records stored, the 257th refused", DNS_T_A, manyA(257).bytes, wantA(256)},
    };
}

using Decoder = testing::DnsFixture;

TEST_F(Decoder, StoresTheRecordsOfTheQueriedNameAndStopsAtWhatDoesNotFit) {
    for (Case &c : decoderCases()) {
        SCOPED_TRACE(c.name);
        // Without this the answer would meet the entry of the previous case, and the result would
        // depend on how the two combine.
        dnsCacheFreeAll();
        // The null requester means that nobody waits for this query, which the check at the end of
        // the loop relies on.
        DnsQuery *query = queryNew(N, c.queryType, nullptr, N, "");
        digCallback(query, ARES_SUCCESS, 0, c.message.data(), static_cast<int>(c.message.size()));
        // The entry must exist even when the message could not be decoded at all, as with the
        // 11-byte answer.
        const DnsCacheEntry *entry = dnsCacheFind(N);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->name, N);
        // This has to abort on a mismatch, since the loop below indexes the entry's records by the
        // expected count.
        ASSERT_EQ(entry->records.size(), c.stored.size());
        // An entry without records carries type 0, not the type that was asked for.
        EXPECT_EQ(entry->queryType, c.stored.empty() ? 0 : c.queryType);
        for (size_t k = 0; k < c.stored.size(); ++k) {
            const DnsRecord &r = entry->records[k];
            const Want &w = c.stored[k];
            SCOPED_TRACE(k);
            EXPECT_STREQ(r.typeName, w.type);
            EXPECT_EQ(r.value, w.value);
            EXPECT_EQ(r.port, w.port);
            EXPECT_EQ(r.priority, w.prio);
            EXPECT_EQ(r.weight, w.weight);
            EXPECT_EQ(r.order, w.order);
            EXPECT_EQ(r.preference, w.pref);
            EXPECT_STREQ(r.naptrFlags, w.flags);
            EXPECT_STREQ(r.naptrService, w.service);
            EXPECT_EQ(r.expiryTime, testing::fakeNow + 300);
        }
        // Nobody asked: nobody is woken.
        EXPECT_TRUE(resumedRequesters().empty());
    }
}

// A TTL of zero or less counts as 60 seconds. The half-time is rounded down: 31 gives 15, and the
// substituted 60 gives 30.
TEST_F(Decoder, RecordTimesComeFromTheTtl) {
    DnsPacket p = answerTo(DNS_T_A);
    p.record(N, DNS_T_A, 300, rdataA("192.0.2.1"))
        .record(N, DNS_T_A, 0, rdataA("192.0.2.2"))
        .record(N, DNS_T_A, -5, rdataA("192.0.2.3"))
        .record(N, DNS_T_A, 31, rdataA("192.0.2.4"));
    digCallback(queryNew(N, DNS_T_A, nullptr, N, ""), ARES_SUCCESS, 0, p.bytes.data(),
                static_cast<int>(p.bytes.size()));
    const DnsCacheEntry *e = dnsCacheFind(N);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->records.size(), 4u);
    const int64_t t0 = testing::fakeNow;
    const int64_t expiry[] = {t0 + 300, t0 + 60, t0 + 60, t0 + 31};
    const int64_t half[] = {t0 + 150, t0 + 30, t0 + 30, t0 + 15};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(e->records[k].expiryTime, expiry[k]) << k;
        EXPECT_EQ(e->records[k].halfTtlTime, half[k]) << k;
    }
}

// The packet carries the plain lower-case name while the query has the dotted, mixed-case one. The
// owner must still match, and a lookup by the name as asked must find the address.
TEST_F(Decoder, AnEntryIsFiledUnderTheNameAskedFor) {
    // Asked with its final dot and in other letter case: the records are the name's.
    const char asked[] = "Sip.Example.Test.";
    DnsPacket p = answerTo(DNS_T_A, N);
    p.record(N, DNS_T_A, 300, rdataA("192.0.2.1"));
    digCallback(queryNew(asked, DNS_T_A, nullptr, asked, ""), ARES_SUCCESS, 0, p.bytes.data(),
                static_cast<int>(p.bytes.size()));
    EXPECT_EQ(valuesOf(asked), std::vector<std::string>{"192.0.2.1"});
}

// The second "Call:1" must not lead to a second wake-up, and the requesters are resumed in the
// order in which they first joined. No entry may remain, since a timeout says nothing about
// whether the name has addresses.
TEST_F(Decoder, AFailureWithoutAnswerWakesEveryWaiterAndStoresNothing) {
    DnsQuery *q = queryNew(N, DNS_T_A, "Call:1", N, "");
    dnsAddWaiter(q, "Call:2", N, "_sip._udp.");
    dnsAddWaiter(q, "Call:1", N, "");   // already waiting
    digCallback(q, ARES_ETIMEOUT, 1, nullptr, 0);
    EXPECT_EQ(resumedRequesters(), (std::vector<std::string>{"Call:1", "Call:2"}));
    EXPECT_EQ(dnsCacheFind(N), nullptr);
}

TEST_F(Decoder, AnAnswerWithoutRecordsLeavesAnEmptyEntryAndWakesTheWaiter) {
    // NXDOMAIN: nothing to store; the name reads as known without addresses.
    DnsPacket nx(0x1234, 3);
    nx.question(N, DNS_T_A);
    // The status reports an error here too, but unlike the timeout case there is an answer to
    // read, and that is what leaves an entry behind.
    digCallback(queryNew(N, DNS_T_A, "Call:1", N, ""), ARES_ENOTFOUND, 0, nx.bytes.data(),
                static_cast<int>(nx.bytes.size()));
    const DnsCacheEntry *e = dnsCacheFind(N);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->records.empty());
    // With no record to supply a TTL, the entry itself holds the time up to which the empty result
    // is valid.
    EXPECT_EQ(e->emptyUntil, testing::fakeNow + DNS_NEGATIVE_TTL);
    EXPECT_EQ(resumedRequesters(), std::vector<std::string>{"Call:1"});
}

// A number without a known name yields the text "(unknown)" and not a null pointer, so the result
// can be printed unchecked.
TEST_F(Decoder, TypeAndClassNames) {
    EXPECT_STREQ(digTypeName(35), "NAPTR");
    EXPECT_STREQ(digTypeName(42), "(unknown)");
    EXPECT_STREQ(digTypeName(255), "ANY");
    EXPECT_STREQ(digClassName(1), "IN");
    EXPECT_STREQ(digClassName(2), "(unknown)");
}

}  // namespace
}  // namespace dorvel
