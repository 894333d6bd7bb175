// The T.38 coding against spandsp's t38_core: what we encode, spandsp reads, and what spandsp
// encodes, we read; for both forms of field-type and through UDPTL framing with redundancy.
// spandsp has no UDPTL of its own, so the tests frame its IFP packets themselves.

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "media/t38_codec.h"
#include "media/udptl.h"
#include "tests/support/hex.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;

// One IFP packet as both sides see it: an indicator, or data of a type with one field.
struct Signal {
    bool isData;
    int type;  // indicator or data type
    // The field-type, used for data only. Indicators hold 0 here, and describe leaves it out.
    int field;
    Bytes data;
};

// Both directions are compared as these strings, so two signals count as equal when their text is
// equal. Data type 4, field 0 with octets 13 37 gives "data 4 field 0 1337". A field without
// octets keeps the trailing space, as in "data 4 field 4 ".
std::string describe(const Signal &s) {
    if (!s.isData) return "ind " + std::to_string(s.type);
    return "data " + std::to_string(s.type) + " field " + std::to_string(s.field) + " " +
           toHex(s.data);
}

// An indicator packet gives one string and a data packet one for each field, in packet order. A
// data packet without fields gives an empty list, which shows up as a missing entry when the whole
// lists are compared.
std::vector<std::string> describeAll(const IfpPacket &p) {
    if (p.msgType == T38_MSG_T30_INDICATOR) return {describe({false, p.value, 0, {}})};
    std::vector<std::string> out;
    for (int i = 0; i < p.fieldCount; i++) {
        const T38DataField &f = p.fields[i];
        out.push_back(describe({true, p.value, f.fieldType, Bytes(f.data, f.data + f.dataLength)}));
    }
    return out;
}

// The signals of a fax call: tones, a V.21 frame, ECM and non-ECM page data at every rate.
std::vector<Signal> faxSignals() {
    std::vector<Signal> v;
    // Counts through the enumerators, both ends included, so it relies on their values being
    // consecutive. The loop over the data types below does the same.
    for (int ind = T38_IND_NO_SIGNAL; ind <= T38_IND_V17_14400_LONG_TRAINING; ind++) v.push_back({false, ind, 0, {}});
    v.push_back({true, T38_DATA_V21, T38_FIELD_HDLC_DATA, {0xFF, 0xC8, 0x01}});
    for (int f : {T38_FIELD_HDLC_FCS_OK, T38_FIELD_HDLC_FCS_BAD, T38_FIELD_HDLC_SIG_END, T38_FIELD_HDLC_FCS_OK_SIG_END,
                  T38_FIELD_HDLC_FCS_BAD_SIG_END})
        v.push_back({true, T38_DATA_V21, f, {}});
    for (int type = T38_DATA_V27_2400; type <= T38_DATA_V17_14400; type++) {
        Bytes page(32);
        // The first octet depends on the type, so page data delivered under the wrong type cannot
        // match. Type 4, for example, gives 0x40 up to 0x5F.
        for (size_t i = 0; i < page.size(); i++) page[i] = static_cast<uint8_t>(type * 16 + i);
        v.push_back({true, type, T38_FIELD_HDLC_DATA, page});
        v.push_back({true, type, T38_FIELD_HDLC_FCS_OK, {}});
        v.push_back({true, type, T38_FIELD_T4_NON_ECM_DATA, page});
        v.push_back({true, type, T38_FIELD_T4_NON_ECM_SIG_END, {}});
    }
    return v;
}

// Wraps one signal in an IFP packet with at most one field. The packet only borrows the octets of
// `s`, but the result is a copy of its own. An encoder result of 0 or less comes back as an empty
// vector.
Bytes encode(const Signal &s, int version) {
    IfpPacket p{};
    p.value = s.type;
    if (s.isData) {
        p.msgType = T38_MSG_DATA;
        p.dataFieldPresent = 1;
        p.fieldCount = 1;
        p.fields[0].fieldType = s.field;
        p.fields[0].dataLength = static_cast<int32_t>(s.data.size());
        // data() of an empty vector need not be null, so a field without octets is given a null
        // pointer explicitly, with length 0.
        p.fields[0].data = s.data.empty() ? nullptr : s.data.data();
    } else {
        p.msgType = T38_MSG_T30_INDICATOR;
    }
    uint8_t out[200];
    int n = t38EncodeIfp(&p, version, out, sizeof out);
    return n > 0 ? Bytes(out, out + n) : Bytes{};
}

// spandsp's t38_core as receiver and sender, recording what it hands out.
class Peer {
public:
    // The core is given `this` twice, as user pointer for the receive callbacks and for the
    // transmit callback. A Peer must therefore stay at its address and must not be copied: a copy
    // would share the core, and both destructors would free it.
    explicit Peer(int version) {
        core_ = t38_core_init(nullptr, onIndicator, onData, onMissing, this, onTx, this);
        t38_set_t38_version(core_, version);
    }
    ~Peer() { t38_core_free(core_); }
    // Numbers the packets 0, 1, 2 and so on, so that spandsp sees no gap between calls.
    int receive(const Bytes &ifp) { return t38_core_rx_ifp_packet(core_, ifp.data(), static_cast<int>(ifp.size()), seq_++); }
    // Here the caller supplies the sequence number and seq_ does not advance, so the two overloads
    // should not be mixed on one Peer.
    int receive(const uint8_t *ifp, int length, uint16_t seq) { return t38_core_rx_ifp_packet(core_, ifp, length, seq); }
    void send(const Signal &s) {
        if (s.isData)
            t38_core_send_data(core_, s.type, s.field, s.data.empty() ? nullptr : s.data.data(),
                               static_cast<int>(s.data.size()), T38_PACKET_CATEGORY_IMAGE_DATA);
        else
            t38_core_send_indicator(core_, s.type);
    }
    t38_core_state_t *core() { return core_; }
    std::vector<std::string> received;
    std::vector<Bytes> sent;
    // Counts the calls of onMissing, not the packets lost; the tests only need it to stay 0.
    int missing = 0;

private:
    static int onIndicator(t38_core_state_t *, void *user, int indicator) {
        static_cast<Peer *>(user)->received.push_back(describe({false, indicator, 0, {}}));
        return 0;
    }
    // Adds one entry for each call, in the same form as describeAll, so that both sides' lists can
    // be compared directly.
    static int onData(t38_core_state_t *, void *user, int type, int field, const uint8_t *buf, int len) {
        static_cast<Peer *>(user)->received.push_back(describe({true, type, field, Bytes(buf, buf + len)}));
        return 0;
    }
    static int onMissing(t38_core_state_t *, void *user, int, int) {
        static_cast<Peer *>(user)->missing++;
        return 0;
    }
    // Copies the packet, so that `sent` does not depend on how long spandsp keeps its buffer.
    static int onTx(t38_core_state_t *, void *user, const uint8_t *buf, int len, int) {
        static_cast<Peer *>(user)->sent.emplace_back(buf, buf + len);
        return 0;
    }
    t38_core_state_t *core_;
    uint16_t seq_ = 0;
};

std::vector<std::string> expected(const std::vector<Signal> &signals) {
    std::vector<std::string> out;
    for (const Signal &s : signals) out.push_back(describe(s));
    return out;
}

// Our versions 0 (the 1998 form of field-type) and 2 against spandsp's of the same number.
const int kVersions[] = {0, 2};

TEST(T38Peer, SpandspReadsWhatWeEncode) {
    for (int version : kVersions) {
        SCOPED_TRACE(version);
        Peer peer(version);
        std::vector<Signal> signals = faxSignals();
        for (const Signal &s : signals) {
            SCOPED_TRACE(describe(s));
            EXPECT_EQ(peer.receive(encode(s, version)), 0);
        }
        // Comparing the whole list also catches packets that were dropped, doubled or reordered,
        // which the return values alone would not show.
        EXPECT_EQ(peer.received, expected(signals));
        EXPECT_EQ(peer.missing, 0);
    }
}

TEST(T38Peer, WeReadWhatSpandspEncodes) {
    for (int version : kVersions) {
        SCOPED_TRACE(version);
        Peer peer(version);
        std::vector<Signal> signals = faxSignals();
        for (const Signal &s : signals) peer.send(s);
        ASSERT_EQ(peer.sent.size(), signals.size());
        std::vector<std::string> got;
        for (const Bytes &ifp : peer.sent) {
            IfpPacket p{};
            ASSERT_EQ(t38DecodeIfp(ifp.data(), static_cast<int>(ifp.size()), version, &p), 0) << toHex(ifp);
            for (const std::string &d : describeAll(p)) got.push_back(d);
        }
        EXPECT_EQ(got, expected(signals));

        // Several fields in one packet, the one with data first.
        peer.sent.clear();
        uint8_t octets[] = {0x13, 0x37};
        t38_data_field_t fields[] = {{T38_FIELD_HDLC_DATA, octets, 2}, {T38_FIELD_HDLC_FCS_OK_SIG_END, nullptr, 0}};
        t38_core_send_data_multi_field(peer.core(), T38_DATA_V29_9600, fields, 2, T38_PACKET_CATEGORY_IMAGE_DATA);
        ASSERT_EQ(peer.sent.size(), 1u);
        IfpPacket p{};
        ASSERT_EQ(t38DecodeIfp(peer.sent[0].data(), static_cast<int>(peer.sent[0].size()), version, &p), 0);
        // The second string ends in a space because that field has no octets.
        EXPECT_EQ(describeAll(p), (std::vector<std::string>{"data 4 field 0 1337", "data 4 field 4 "}));
    }
}

// Datagrams lost: with k secondaries every run of at most k losses is recovered.
bool lost(size_t index, int secondaries) {
    // Keeps the indexes divisible by secondaries + 1. With 4 secondaries, 0, 5 and 10 arrive and
    // the four between them are lost; with 1, every odd index is lost; with 0, none is.
    return secondaries > 0 && index % static_cast<size_t>(secondaries + 1) != 0;
}

struct Collected {
    std::vector<Bytes> datagrams;
    std::vector<std::string> packets;
};

void collectDatagram(void *context, const uint8_t *datagram, int length, int64_t) {
    static_cast<Collected *>(context)->datagrams.emplace_back(datagram, datagram + length);
}

void collectIfp(void *context, const IfpPacket *packet) {
    for (const std::string &d : describeAll(*packet)) static_cast<Collected *>(context)->packets.push_back(d);
}

TEST(T38Peer, OurUdptlRedundancyFeedsSpandsp) {
    for (int k : {0, 1, 4}) {
        SCOPED_TRACE(k);
        Collected out;
        UdptlSession sender;
        ASSERT_EQ(udptlInit(&sender, nullptr, nullptr, &out, collectDatagram, collectIfp, k, 0), 0);
        std::vector<Signal> signals = faxSignals();
        for (const Signal &s : signals)
            ASSERT_EQ(sendUdptl(&sender, s.isData, s.type, s.data.data(), static_cast<int>(s.data.size()), s.field, 0, 0), 0);
        // A receiver of the datagrams that came through hands spandsp the lost IFP packets from
        // the secondaries, oldest first, then the primary.
        Peer peer(0);
        // Starting at -1 makes sequence number 0 the expected first one: 0 - (-1) - 1 = 0 missing.
        int last = -1;
        for (size_t i = 0; i < out.datagrams.size(); i++) {
            // The last datagram is delivered even if lost() picks it, because no later one could
            // carry its packet as a secondary.
            if (lost(i, k) && i + 1 < out.datagrams.size()) continue;
            UdptlPacket u{};
            ASSERT_EQ(udptlDecodePacket(out.datagrams[i].data(), static_cast<int>(out.datagrams[i].size()), &u), 0);
            int missing = static_cast<int>(u.seqNumber) - last - 1;
            // Must hold before the loop below, which reads secondaries[missing - 1] first.
            ASSERT_LE(missing, u.secondaryCount);
            // secondaries[0] is the packet just before the primary. With k = 4, last = 5 and
            // sequence number 10, missing is 4, so secondaries[3] goes in as number 6, then 7, 8
            // and 9, and the primary follows as 10.
            for (int pos = missing; pos >= 1; pos--)
                EXPECT_EQ(peer.receive(u.secondaries[pos - 1].data, u.secondaries[pos - 1].length,
                                       static_cast<uint16_t>(u.seqNumber - pos)),
                          0);
            EXPECT_EQ(peer.receive(u.primary.data, u.primary.length, u.seqNumber), 0);
            last = u.seqNumber;
        }
        EXPECT_EQ(peer.received, expected(signals));
        EXPECT_EQ(peer.missing, 0);
    }
}

TEST(T38Peer, SpandspPacketsRecoveredByOurUdptl) {
    for (int k : {0, 1, 4}) {
        SCOPED_TRACE(k);
        Peer peer(0);
        std::vector<Signal> signals = faxSignals();
        for (const Signal &s : signals) peer.send(s);
        Collected in;
        UdptlSession receiver;
        // This session is set up with 0 where the sender above gets k, although the datagrams it
        // receives carry up to k secondaries.
        ASSERT_EQ(udptlInit(&receiver, nullptr, nullptr, &in, collectDatagram, collectIfp, 0, 0), 0);
        for (size_t i = 0; i < peer.sent.size(); i++) {
            UdptlPacket u{};
            u.seqNumber = static_cast<uint16_t>(i);
            // Points into peer.sent, as the secondaries do, so that vector must not change until
            // the datagram is encoded.
            u.primary = {static_cast<int32_t>(peer.sent[i].size()), peer.sent[i].data()};
            u.recovery = UDPTL_RECOVERY_SECONDARY;
            // The first datagrams have fewer than k predecessors. With k = 4, datagram 2 carries
            // packets 1 and 0, newest first, and secondaryCount ends at 2.
            for (int j = 1; j <= k && static_cast<size_t>(j) <= i; j++) {
                const Bytes &older = peer.sent[i - static_cast<size_t>(j)];
                u.secondaries[j - 1] = {static_cast<int32_t>(older.size()), older.data()};
                u.secondaryCount = j;
            }
            uint8_t datagram[1500];
            int n = udptlEncodePacket(&u, datagram, sizeof datagram);
            ASSERT_GT(n, 0);
            // Skipped only after encoding, so the datagrams that get lost must encode correctly
            // too.
            if (lost(i, k) && i + 1 < peer.sent.size()) continue;
            EXPECT_EQ(HandleUDPTL(&receiver, datagram, n), UDPTL_RX_OK);
        }
        EXPECT_EQ(in.packets, expected(signals));
        EXPECT_EQ(receiver.discard, 0);
    }
}

}  // namespace
}  // namespace tarvik
