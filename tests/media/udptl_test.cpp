#include "media/udptl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/media/support/driver_log.h"
#include "tests/media/support/udptl_forms.h"

namespace tarvik {
namespace {

struct Sent {
    Bytes datagram;
    int64_t wait;
};

// What a session hands out, and the log lines it writes.
struct Recorder {
    std::vector<Sent> sent;
    std::vector<std::string> packets;
};
void recordSent(void *context, const uint8_t *datagram, int length, int64_t wait) {
    static_cast<Recorder *>(context)->sent.push_back({Bytes(datagram, datagram + length), wait});
}

std::string describe(const IfpPacket &p) {
    if (p.msgType == T38_MSG_T30_INDICATOR) return "i" + std::to_string(p.value);
    std::string s = "d" + std::to_string(p.value);
    for (int i = 0; i < p.fieldCount; i++) {
        s += "/f" + std::to_string(p.fields[i].fieldType);
        for (int k = 0; k < p.fields[i].dataLength; k++) s += ":" + std::to_string(p.fields[i].data[k]);
    }
    return s;
}

void recordIfp(void *context, const IfpPacket *packet) {
    static_cast<Recorder *>(context)->packets.push_back(describe(*packet));
}

class Udptl : public testing::Test {
protected:
    void SetUp() override {
        logLines.clear();
        ASSERT_EQ(udptlInit(&s, nullptr, captureLog, &rec, recordSent, recordIfp, 2, 0), 0);
    }
    UdptlPacket decodeSent(size_t i) {
        UdptlPacket p{};
        EXPECT_EQ(udptlDecodePacket(rec.sent.at(i).datagram.data(), static_cast<int>(rec.sent.at(i).datagram.size()), &p),
                  0);
        return p;
    }
    std::string ifpOf(const UdptlOpenType &t) {
        IfpPacket p{};
        EXPECT_EQ(t38DecodeIfp(t.data, t.length, 0, &p), 0);
        return describe(p);
    }
    int handle(const Bytes &d) { return HandleUDPTL(&s, d.data(), static_cast<int>(d.size())); }
    UdptlSession s;
    Recorder rec;
};

TEST_F(Udptl, SecondariesFollowThePacketsSentBefore) {
    for (int i = 0; i < 5; i++) ASSERT_EQ(sendUdptl(&s, 0, i, nullptr, 0, 0, 0, 1000 + i), 0);
    ASSERT_EQ(rec.sent.size(), 5u);
    const int wantCount[] = {0, 1, 2, 2, 2};
    for (int n = 0; n < 5; n++) {
        SCOPED_TRACE(n);
        UdptlPacket p = decodeSent(static_cast<size_t>(n));
        EXPECT_EQ(p.seqNumber, n);
        EXPECT_EQ(rec.sent[static_cast<size_t>(n)].wait, 1000 + n);
        EXPECT_EQ(ifpOf(p.primary), "i" + std::to_string(n));
        ASSERT_EQ(p.secondaryCount, wantCount[n]);
        for (int k = 0; k < p.secondaryCount; k++) EXPECT_EQ(ifpOf(p.secondaries[k]), "i" + std::to_string(n - 1 - k));
    }
    // Data keeps its octets in the history.
    const uint8_t octets[] = {0xDE, 0xAD};
    sendUdptl(&s, 1, T38_DATA_V29_9600, octets, 2, T38_FIELD_HDLC_DATA, 0, 1);
    sendUdptl(&s, 1, T38_DATA_V29_9600, nullptr, 0, T38_FIELD_HDLC_FCS_OK, 0, 1);
    UdptlPacket p = decodeSent(6);
    EXPECT_EQ(ifpOf(p.primary), "d4/f2");
    EXPECT_EQ(ifpOf(p.secondaries[0]), "d4/f0:222:173");
    EXPECT_EQ(ifpOf(p.secondaries[1]), "i4");
}

TEST_F(Udptl, NoSecondariesStillSendsTheEmptySequence) {
    ASSERT_EQ(udptlInit(&s, nullptr, captureLog, &rec, recordSent, recordIfp, 0, 0), 0);
    for (int i = 0; i < 3; i++) sendUdptl(&s, 0, T38_IND_CED, nullptr, 0, 0, 0, 1);
    for (const Sent &d : rec.sent) {
        ASSERT_EQ(d.datagram.size(), 6u);
        EXPECT_EQ(d.datagram[4], 0);  // secondary-ifp-packets
        EXPECT_EQ(d.datagram[5], 0);  // none
    }
}

TEST_F(Udptl, RepetitionsAreCopiesWithoutRedundancy) {
    sendUdptl(&s, 0, T38_IND_CNG, nullptr, 0, 0, 1, 7);  // nothing sent yet: no copy
    EXPECT_TRUE(rec.sent.empty());
    sendUdptl(&s, 0, T38_IND_CNG, nullptr, 0, 0, 0, 5);
    sendUdptl(&s, 0, T38_IND_CNG, nullptr, 0, 0, 1, 5000);
    sendUdptl(&s, 0, T38_IND_CNG, nullptr, 0, 0, 1, 300000);
    sendUdptl(&s, 0, T38_IND_NO_SIGNAL, nullptr, 0, 0, 0, 5);
    ASSERT_EQ(rec.sent.size(), 4u);
    EXPECT_EQ(rec.sent[1].datagram, rec.sent[0].datagram);
    EXPECT_EQ(rec.sent[2].datagram, rec.sent[0].datagram);
    EXPECT_EQ(rec.sent[2].wait, 300000);
    UdptlPacket next = decodeSent(3);
    EXPECT_EQ(next.seqNumber, 1);
    ASSERT_EQ(next.secondaryCount, 1);
    EXPECT_EQ(ifpOf(next.secondaries[0]), "i1");
}

TEST_F(Udptl, RefusesWhatTheSlotsCannotHold) {
    uint8_t big[UDPTL_MAX_IFP_DATA + 1] = {};
    EXPECT_EQ(sendUdptl(&s, 1, T38_DATA_V21, big, UDPTL_MAX_IFP_DATA + 1, T38_FIELD_HDLC_DATA, 0, 1), -1);
    EXPECT_EQ(sendUdptl(&s, 1, T38_DATA_V21, nullptr, 3, T38_FIELD_HDLC_DATA, 0, 1), -1);
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_EQ(sendUdptl(&s, 1, T38_DATA_V21, big, UDPTL_MAX_IFP_DATA, T38_FIELD_HDLC_DATA, 0, 1), 0);
    EXPECT_EQ(decodeSent(0).seqNumber, 0);  // the refusals took no number
    UdptlSession bad;
    EXPECT_EQ(udptlInit(&bad, nullptr, nullptr, &rec, recordSent, recordIfp, UDPTL_MAX_SECONDARY_PACKETS + 1, 0), -1);
    EXPECT_EQ(sendUdptl(&bad, 0, 1, nullptr, 0, 0, 0, 1), -1);
}

// Receive: datagrams in, IFP packets out, with the session's state after them.
struct RxStep {
    uint16_t seq;
    const char *primary;
    std::vector<const char *> secondaries;
};
struct RxCase {
    const char *name;
    std::vector<RxStep> steps;
    std::vector<std::string> delivered;
    int discard;
    std::vector<const char *> logs = {};  // lines that must be among the session's
};

TEST_F(Udptl, ReceiveCases) {
    const RxCase cases[] = {
        {"the first datagram is taken whatever its number", {{300, "i1", {}}, {301, "i2", {}}}, {"i1", "i2"}, 0},
        {"duplicates and older datagrams are dropped",
         {{10, "i1", {}}, {10, "i1", {}}, {9, "i2", {}}, {11, "i3", {}}},
         {"i1", "i3"},
         0},
        {"one lost, recovered from the first secondary",
         {{10, "d0:1", {}}, {11, "d0:2", {"d0:1"}}, {13, "d2", {"d0:3", "d0:2"}}},
         {"d0/f0:1", "d0/f0:2", "d0/f0:3", "d0/f2"},
         0},
        {"two lost, recovered oldest first",
         {{20, "i3", {}}, {23, "d0:3", {"d0:2", "d0:1", "i3"}}},
         {"i3", "d0/f0:1", "d0/f0:2", "d0/f0:3"},
         0},
        {"a gap deeper than the secondaries recovers nothing",
         {{10, "i3", {}}, {14, "d2", {"d0:3", "d0:2"}}},
         {"i3", "d0/f2"},
         1},
        {"the window: 21 ahead is too far, 20 is taken",
         {{10, "i1", {}}, {31, "i2", {}}, {30, "i3", {}}},
         {"i1", "i3"},
         1},
        {"across the wrap with no loss", {{65535, "i1", {}}, {0, "i2", {}}}, {"i1", "i2"}, 0},
        {"a loss across the wrap is recovered",
         {{65534, "i1", {}}, {1, "i4", {"i3", "i2", "i1"}}},
         {"i1", "i2", "i3", "i4"},
         0},
        {"21 ahead across the wrap is taken, its loss counted",
         {{65530, "i1", {}}, {15, "i2", {"i5", "i6"}}},
         {"i1", "i2"},
         1},
        // After an outage longer than the window the peer's count has moved on: the datagram
        // that follows the first one ignored takes it up, with what its secondaries hold (the
        // ignored one's packet and the one before it) and the gap in front of them marked.
        {"a far jump ahead and its next: the count taken up, the gap counted",
         {{208, "i1", {}},
          {882, "d0:1", {"d0:a", "d0:b"}},
          {882, "d0:1", {"d0:a", "d0:b"}},  // a repetition, as of an indicator
          {883, "d0:2", {"d0:1", "d0:a"}},
          {884, "i3", {"d0:2", "d0:1"}}},
         {"i1", "d0/f0:10", "d0/f0:1", "d0/f0:2", "i3"},
         1,
         {"got udptl packet number 882 - ignore (too far away from 208)",
          "got udptl packet number 883 - numbering taken up from 882, the last taken was 208",
          "missing packets, count=674", "missing packets recovered in part: 2 of 674"}},
        // A peer that only renumbers its datagrams loses nothing: the secondary that holds the
        // last packet taken says so, and the deeper ones, taken already, are not handed on
        // again.
        {"a stream renumbered far ahead, nothing lost: every packet once, in order, no loss marked",
         {{10, "i1", {}},
          {11, "i2", {"i1"}},
          {12, "i3", {"i2", "i1"}},
          {30012, "i4", {"i3", "i2"}},
          {30013, "i5", {"i4", "i3"}},
          {30014, "i6", {"i5", "i4"}}},
         {"i1", "i2", "i3", "i4", "i5", "i6"},
         0},
        {"a stream renumbered 101 behind, nothing lost: every packet once, in order, no loss marked",
         {{200, "i1", {}}, {201, "i2", {"i1"}}, {100, "i3", {"i2", "i1"}}, {101, "i4", {"i3", "i2"}},
          {102, "i5", {"i4", "i3"}}},
         {"i1", "i2", "i3", "i4", "i5"},
         0,
         {"got udptl packet number 101 - numbering taken up from 100, the last taken was 201"}},
        {"a late copy of a packet recovered from the secondaries is a copy",
         {{10, "i1", {}}, {12, "i3", {"i2", "i1"}}, {11, "i2", {"i1"}}, {13, "i4", {"i3", "i2"}}},
         {"i1", "i2", "i3", "i4"},
         0},
        {"far datagrams that do not follow each other stay ignored, and so does one after a datagram taken",
         {{208, "i1", {}}, {882, "i2", {}}, {5000, "i3", {}}, {209, "i4", {}}, {5001, "i5", {"i3"}}, {210, "i6", {}}},
         {"i1", "i4", "i6"},
         0},
        {"a count started again far behind, and its next: taken up",
         {{5000, "i1", {}}, {0, "i2", {}}, {1, "i3", {"i2"}}, {2, "i4", {"i3", "i2"}}},
         {"i1", "i2", "i3", "i4"},
         1,
         {"got udptl packet number 1 - numbering taken up from 0, the last taken was 5000"}},
        {"a far jump across the wrap: taken up, the gap counted across it",
         {{65530, "i1", {}}, {100, "i2", {}}, {101, "i3", {"i2"}}},
         {"i1", "i2", "i3"},
         1,
         {"missing packets, count=106"}},
        // Late datagrams up to 100 behind the last one taken (a relay's stale copies) were
        // taken or counted when they first came: taken up as a new count, their packets would
        // be handed on again, and the live count after them too.
        {"four stale datagrams 30 behind, in a row: all ignored, the count kept",
         {{100, "i1", {}},
          {70, "i2", {"i3", "i4"}},
          {71, "i5", {"i2", "i3"}},
          {72, "i6", {"i5", "i2"}},
          {73, "i7", {"i6", "i5"}},
          {101, "i8", {"i1", "i9"}}},
         {"i1", "i8"},
         0},
        {"100 behind is still late: no count taken up",
         {{201, "i1", {}}, {101, "i2", {}}, {102, "i3", {"i2"}}, {202, "i4", {"i1"}}},
         {"i1", "i4"},
         0},
    };
    for (const RxCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(udptlInit(&s, nullptr, captureLog, &rec, recordSent, recordIfp, 2, 0), 0);
        rec.packets.clear();
        logLines.clear();
        for (const RxStep &step : c.steps) {
            std::vector<Bytes> secondaries;
            for (const char *form : step.secondaries) secondaries.push_back(ifpPacket(form));
            EXPECT_EQ(handle(udptlDatagram(step.seq, ifpPacket(step.primary), secondaries)), UDPTL_RX_OK);
        }
        EXPECT_EQ(rec.packets, c.delivered);
        EXPECT_EQ(s.discard, c.discard);
        for (const char *line : c.logs) EXPECT_TRUE(logged(line)) << line;
    }
}

// A peer whose count steps back `back` numbers after 110 datagrams, as a relay that renumbers,
// a new sending gateway or one restarted with its count kept: it sends new packets under numbers
// taken already. Datagram j carries packet j + 1 (V.21 data, one octet each: frames under way)
// and the `secondaries` packets before it; with `frameEnds`, every sixth packet is the same one
// (a frame's end, "FCS OK" without data), which recurs under reused numbers.
struct StepCase {
    const char *name;
    int back;
    int secondaries;
    std::vector<int> lost;     // datagrams lost on the way
    bool staleCopies;          // copies of datagrams from before the step come after it
    std::vector<int> missing;  // packets never handed on
    int discard;
    int frameEnds = -1;        // datagram j carries a frame's end when j % 6 is this
};

TEST_F(Udptl, AStepBackHidesNoLoss) {
    constexpr int kDatagrams = 200, kStep = 110, kBase = 1000;
    const StepCase cases[] = {
        {"10 back, no secondaries: taken up at once, nothing lost", 10, 0, {}, false, {}, 0},
        {"50 back, no secondaries", 50, 0, {}, false, {}, 0},
        {"100 back, no secondaries", 100, 0, {}, false, {}, 0},
        {"10 back, two secondaries", 10, 2, {}, false, {}, 0},
        {"50 back, two secondaries", 50, 2, {}, false, {}, 0},
        {"100 back, two secondaries", 100, 2, {}, false, {}, 0},
        {"1 back: the number taken last, with another packet", 1, 0, {}, false, {}, 0},
        {"the first datagram after the step lost: the secondaries bring it", 50, 2, {kStep}, false, {}, 0},
        {"three lost at the step: deeper than the secondaries, the loss marked", 50, 2,
         {kStep, kStep + 1, kStep + 2}, false, {kStep + 1}, 1},
        {"a relay's stale copies across the step hand nothing on twice", 50, 0, {}, true, {}, 0},
        {"a relay's stale copies with secondaries", 50, 2, {}, true, {}, 0},
        {"beyond the late ones, 120 back: the next datagram takes the count up, nothing lost", 120, 2, {}, false,
         {}, 0},
        // A frame's end at a reused number is no copy of the one taken there: the count goes on.
        {"30 back, no secondaries, frames' ends recurring at the reused numbers", 30, 0, {}, false, {}, 0, 5},
        {"30 back, two secondaries, frames' ends recurring at the reused numbers", 30, 2, {}, false, {}, 0, 5},
        // The first datagram after the step alike the one taken at its number: ignored as a copy,
        // and the datagram after it, which takes up the count, shows the gap.
        {"the step on a frame's end, no secondaries: the loss marked", 30, 0, {}, false, {kStep + 1}, 1, kStep % 6},
        {"the step on a frame's end, two secondaries: nothing lost", 30, 2, {}, false, {}, 0, kStep % 6},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> packets;  // packet j + 1 at j
        std::vector<std::string> want;
        for (int j = 0; j < kDatagrams; j++) {
            char form[8];
            snprintf(form, sizeof form, "d0:%x", j + 1);
            const bool frameEnd = j % 6 == c.frameEnds;
            packets.push_back(ifpPacket(frameEnd ? "d2" : form));
            if (std::find(c.missing.begin(), c.missing.end(), j + 1) == c.missing.end())
                want.push_back(frameEnd ? "d0/f2" : "d0/f0:" + std::to_string(j + 1));
        }
        ASSERT_EQ(udptlInit(&s, nullptr, captureLog, &rec, recordSent, recordIfp, 2, 0), 0);
        rec.packets.clear();
        logLines.clear();
        auto datagram = [&](int j) {
            std::vector<Bytes> secondaries;
            for (int k = 1; k <= c.secondaries && j - k >= 0; k++) secondaries.push_back(packets[j - k]);
            const int seq = kBase + j - (j >= kStep ? c.back : 0);
            return udptlDatagram(static_cast<uint16_t>(seq), packets[j], secondaries);
        };
        for (int j = 0; j < kDatagrams; j++) {
            if (std::find(c.lost.begin(), c.lost.end(), j) == c.lost.end()) {
                EXPECT_EQ(handle(datagram(j)), UDPTL_RX_OK);
            }
            // Copies of the datagrams 30 before the step, as a relay that sends late.
            if (c.staleCopies && j >= kStep - 5 && j < kStep + 10) {
                EXPECT_EQ(handle(datagram(j - 30)), UDPTL_RX_OK);
            }
        }
        EXPECT_EQ(rec.packets, want);
        EXPECT_EQ(s.discard, c.discard);
        EXPECT_TRUE(logged("numbering taken up"));
    }
}

TEST_F(Udptl, DamagedDatagramsDeliverNothing) {
    const Bytes junk = {0x5E};  // data type 15: no IFP packet
    ASSERT_EQ(handle(udptlDatagram(10, ifpPacket("i1"))), UDPTL_RX_OK);
    // A damaged secondary needed for the recovery stops the whole datagram.
    EXPECT_EQ(handle(udptlDatagram(12, ifpPacket("i3"), {junk, ifpPacket("i2")})), UDPTL_RX_BAD_SECONDARY);
    // One beyond the loss is never looked at.
    EXPECT_EQ(handle(udptlDatagram(14, ifpPacket("i5"), {ifpPacket("i4"), junk})), UDPTL_RX_OK);
    EXPECT_EQ(handle(udptlDatagram(15, junk)), UDPTL_RX_BAD_PRIMARY);
    const Bytes notUdptl = {0, 16, 0};
    EXPECT_EQ(handle(notUdptl), UDPTL_RX_BAD_DATAGRAM);
    EXPECT_EQ(rec.packets, (std::vector<std::string>{"i1", "i4", "i5"}));
    EXPECT_EQ(s.lastRxSeq, 15);
    // Forward error correction is not used: the loss stands.
    const Bytes fec = {0, 17, 1, 0x0C, 0x80, 1, 1, 0};
    EXPECT_EQ(handle(fec), UDPTL_RX_OK);
    EXPECT_EQ(s.discard, 1);
    EXPECT_EQ(rec.packets.back(), "i6");
    EXPECT_TRUE(logged("decode of UDPTLPacket failed"));
}

}  // namespace
}  // namespace tarvik
