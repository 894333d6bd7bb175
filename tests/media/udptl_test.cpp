#include "media/udptl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/media/support/driver_log.h"
#include "tests/media/support/udptl_forms.h"
#include "tests/media/support/udptl_model.h"

namespace tarvik {
namespace {

using udptl_model::Case;
using udptl_model::CountEvent;
using udptl_model::Expect;
using udptl_model::Packet;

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
        // The datagram that follows the far one takes the count up; nothing tells how much was
        // lost in front of it, so the loss is marked, and the secondaries it held are handed on.
        {"a far jump ahead and its next: the count taken up, a loss marked",
         {{208, "i1", {}},
          {882, "d0:1", {"d0:a", "d0:b"}},
          {882, "d0:1", {"d0:a", "d0:b"}},  // a repetition, as of an indicator
          {883, "d0:2", {"d0:1", "d0:a"}},
          {884, "i3", {"d0:2", "d0:1"}}},
         {"i1", "d0/f0:11", "d0/f0:10", "d0/f0:1", "d0/f0:2", "i3"},
         1,
         {"got udptl packet number 882 - ignore (too far away from 208)",
          "numbering taken up from 882, the last taken was 208: a loss marked, 2 recovered"}},
        // A peer that only renumbers its datagrams loses nothing: its secondaries go on from the
        // last packet taken, on data seen once between two others, and the deeper ones, taken
        // already, are not handed on again.
        {"a stream renumbered far ahead, nothing lost: every packet once, in order, no loss marked",
         {{10, "d0:1", {}},
          {11, "d0:2", {"d0:1"}},
          {12, "d0:3", {"d0:2", "d0:1"}},
          {30012, "d0:4", {"d0:3", "d0:2"}},
          {30013, "d0:5", {"d0:4", "d0:3"}},
          {30014, "d0:6", {"d0:5", "d0:4"}}},
         {"d0/f0:1", "d0/f0:2", "d0/f0:3", "d0/f0:4", "d0/f0:5", "d0/f0:6"},
         0},
        {"a stream renumbered 101 behind, nothing lost: every packet once, in order, no loss marked",
         {{200, "d0:1", {}}, {201, "d0:2", {"d0:1"}}, {202, "d0:3", {"d0:2", "d0:1"}}, {101, "d0:4", {"d0:3", "d0:2"}},
          {102, "d0:5", {"d0:4", "d0:3"}}},
         {"d0/f0:1", "d0/f0:2", "d0/f0:3", "d0/f0:4", "d0/f0:5"},
         0,
         {"got udptl packet number 101 - numbering taken up, the last taken was 202"}},
        // Indicators recur: a renumbering that the secondaries join on them alone is not told
        // from a hole behind which they came again, and the loss is marked.
        {"a stream renumbered on indicators alone: every packet once, a loss marked",
         {{10, "i1", {}}, {11, "i2", {"i1"}}, {12, "i3", {"i2", "i1"}}, {30012, "i4", {"i3", "i2"}},
          {30013, "i5", {"i4", "i3"}}},
         {"i1", "i2", "i3", "i4", "i5"},
         1},
        {"a late copy of a packet recovered from the secondaries is a copy",
         {{10, "d0:1", {}}, {12, "d0:3", {"d0:2", "d0:1"}}, {11, "d0:2", {"d0:1"}}, {13, "d0:4", {"d0:3", "d0:2"}}},
         {"d0/f0:1", "d0/f0:2", "d0/f0:3", "d0/f0:4"},
         0},
        // A far datagram may be the first of a count that jumped: dropped when the next one
        // does not go on from it, it leaves a loss marked.
        {"far datagrams that do not follow each other stay ignored, and so does one after a datagram taken",
         {{208, "i1", {}}, {882, "i2", {}}, {5000, "i3", {}}, {209, "i4", {}}, {5001, "i5", {"i3"}}, {210, "i6", {}}},
         {"i1", "i4", "i6"},
         1},
        {"a count started again far behind, and its next: taken up",
         {{5000, "i1", {}}, {0, "i2", {}}, {1, "i3", {"i2"}}, {2, "i4", {"i3", "i2"}}},
         {"i1", "i2", "i3", "i4"},
         1,
         {"numbering taken up from 0, the last taken was 5000: a loss marked, 0 recovered"}},
        {"a far jump across the wrap: taken up, a loss marked",
         {{65530, "i1", {}}, {100, "i2", {}}, {101, "i3", {"i2"}}},
         {"i1", "i2", "i3"},
         1,
         {"numbering taken up from 100, the last taken was 65530: a loss marked, 0 recovered"}},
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
// taken already. Packet j is V.21 data of one octet, j + 1 (frames under way); with `frameEnds`,
// every sixth packet is the same one (a frame's end, "FCS OK" without data), which recurs under
// reused numbers. Every row must hand on the stream with its holes marked; a row that loses
// nothing, with distinct packets and secondaries to tell it, must hand on everything and mark
// nothing.
struct StepCase {
    const char *name;
    int back;
    int secondaries;
    std::vector<std::pair<int, int>> lost;  // packets lost on the way, from, count
    bool staleCopies;                       // copies of datagrams from 30 before come after the step
    Expect expect;
    int frameEnds = -1;  // packet j is a frame's end when j % 6 is this
};

TEST(UdptlStepBack, TheStreamWithItsHolesMarked) {
    constexpr int kPackets = 200, kStep = 110;
    const StepCase cases[] = {
        {"10 back, no secondaries", 10, 0, {}, false, Expect::Holes},
        {"50 back, no secondaries", 50, 0, {}, false, Expect::Holes},
        {"100 back, no secondaries", 100, 0, {}, false, Expect::Holes},
        {"10 back, two secondaries: nothing lost, no loss marked", 10, 2, {}, false, Expect::NoMark},
        {"50 back, two secondaries: nothing lost, no loss marked", 50, 2, {}, false, Expect::NoMark},
        {"100 back, two secondaries: nothing lost, no loss marked", 100, 2, {}, false, Expect::NoMark},
        {"1 back: the number taken last, with another packet", 1, 2, {}, false, Expect::NoMark},
        {"1 back, no secondaries", 1, 0, {}, false, Expect::Holes},
        {"the first datagram after the step lost", 50, 2, {{kStep, 1}}, false, Expect::Holes},
        {"three lost at the step: deeper than the secondaries", 50, 2, {{kStep, 3}}, false, Expect::Holes},
        {"a relay's stale copies across the step", 50, 0, {}, true, Expect::Holes},
        {"a relay's stale copies across the step, two secondaries: nothing twice, no loss marked", 50, 2, {}, true,
         Expect::NoMark},
        {"beyond the late ones, 120 back: nothing lost, no loss marked", 120, 2, {}, false, Expect::NoMark},
        {"30 back, no secondaries, frames' ends recurring at the reused numbers", 30, 0, {}, false, Expect::Holes, 5},
        {"30 back, two secondaries, frames' ends recurring at the reused numbers", 30, 2, {}, false, Expect::Holes, 5},
        {"the step on a frame's end, no secondaries", 30, 0, {}, false, Expect::Holes, kStep % 6},
        {"the step on a frame's end, two secondaries", 30, 2, {}, false, Expect::Holes, kStep % 6},
    };
    for (const StepCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Packet> stream;
        for (int j = 0; j < kPackets; j++) {
            if (j % 6 == c.frameEnds) {
                stream.push_back(udptl_model::field(T38_DATA_V21, T38_FIELD_HDLC_FCS_OK, {}, udptl_model::Kind::FrameEnd));
            } else {
                stream.push_back(udptl_model::field(T38_DATA_V21, T38_FIELD_HDLC_DATA, {static_cast<uint8_t>(j + 1)},
                                                    udptl_model::Kind::HdlcData));
            }
        }
        udptl_model::LineShape line;
        line.secondaries = c.secondaries;
        line.repeats = 1;
        line.numbering = {{CountEvent::StepBack, kStep, c.back}};
        line.losses = c.lost;
        if (c.staleCopies) line.stale = {{kStep - 5, 30, 15, true}};
        const udptl_model::Verdict v = udptl_model::judge(
            stream, udptl_model::spoil(udptl_model::send(stream, line), line), c.secondaries, c.expect);
        EXPECT_EQ(v.failure, "") << v.handed << " of " << v.sent << " handed on, " << v.marks << " marks";
    }
}

TEST_F(Udptl, DamagedDatagramsDeliverNothing) {
    const Bytes junk = {0x5E};  // data type 15: no IFP packet
    ASSERT_EQ(handle(udptlDatagram(10, ifpPacket("i1"))), UDPTL_RX_OK);
    // A damaged secondary needed for the recovery stops the whole datagram, and a datagram
    // refused changes nothing: the numbers and packets known stay as they were.
    EXPECT_EQ(handle(udptlDatagram(12, ifpPacket("i3"), {junk, ifpPacket("i1")})), UDPTL_RX_BAD_SECONDARY);
    EXPECT_EQ(s.lastRxSeq, 10);
    EXPECT_EQ(s.discard, 0);
    // The next one sees the whole gap: deeper than its secondaries, one beyond the loss is
    // never decoded.
    EXPECT_EQ(handle(udptlDatagram(14, ifpPacket("i5"), {ifpPacket("i4"), junk})), UDPTL_RX_OK);
    EXPECT_EQ(s.discard, 1);
    s.discard = 0;
    EXPECT_EQ(handle(udptlDatagram(15, junk)), UDPTL_RX_BAD_PRIMARY);
    const Bytes notUdptl = {0, 16, 0};
    EXPECT_EQ(handle(notUdptl), UDPTL_RX_BAD_DATAGRAM);
    EXPECT_EQ(rec.packets, (std::vector<std::string>{"i1", "i5"}));
    EXPECT_EQ(s.lastRxSeq, 14);
    // Forward error correction is not used: the loss stands.
    const Bytes fec = {0, 17, 1, 0x0C, 0x80, 1, 1, 0};
    EXPECT_EQ(handle(fec), UDPTL_RX_OK);
    EXPECT_EQ(s.discard, 1);
    EXPECT_EQ(rec.packets.back(), "i6");
    EXPECT_TRUE(logged("decode of UDPTLPacket failed"));
    EXPECT_TRUE(logged("decode of IFPPacket failed (secondary 1"));
}


// HDLC frames of one header octet and `like` alike data packets each, ended by "FCS OK", as a
// white area at high speed gives them: the fixture of the review that found packets that recur
// hiding a hole.
std::vector<Packet> framesOfLikePackets(int frames, int like) {
    using namespace udptl_model;
    std::vector<Packet> stream = {indicator(T38_IND_V17_14400_SHORT_TRAINING)};
    for (int f = 0; f < frames; f++) {
        stream.push_back(field(T38_DATA_V17_14400, T38_FIELD_HDLC_DATA, {static_cast<uint8_t>(f)}, Kind::HdlcData));
        for (int i = 0; i < like; i++)
            stream.push_back(field(T38_DATA_V17_14400, T38_FIELD_HDLC_DATA, {0xFF}, Kind::HdlcData));
        stream.push_back(field(T38_DATA_V17_14400, T38_FIELD_HDLC_FCS_OK, {}, Kind::FrameEnd));
    }
    stream.push_back(field(T38_DATA_V17_14400, T38_FIELD_HDLC_SIG_END, {}, Kind::SignalEnd));
    return stream;
}

// Page data whose every packet differs from every other.
std::vector<Packet> distinctPageData(int packets) {
    using namespace udptl_model;
    std::vector<Packet> stream = {indicator(T38_IND_V17_14400_SHORT_TRAINING)};
    for (int i = 0; i < packets; i++)
        stream.push_back(field(T38_DATA_V17_14400, T38_FIELD_T4_NON_ECM_DATA,
                               {0xA5, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}, Kind::PageData));
    stream.push_back(field(T38_DATA_V17_14400, T38_FIELD_T4_NON_ECM_SIG_END, {}, Kind::PageEnd));
    return stream;
}

struct Finding {
    std::string name;
    std::vector<Packet> stream;
    udptl_model::LineShape line;
};

// What the receiver hands on is the peer's stream with holes, each marked before what follows
// it, nothing twice and nothing out of order, and every frame taken as good was sent as such;
// a clean stream loses nothing and, where the secondaries tell it, marks nothing. First the
// cases the review found, with and without secondaries, then streams and impairments drawn from
// a fixed list of seeds.
TEST(UdptlModel, WhatIsHandedOnIsTheStreamWithMarkedHoles) {
    std::vector<Finding> findings;
    for (int secondaries : {0, 2}) {
        const std::string k = secondaries == 0 ? ", no secondaries" : ", two secondaries";
        udptl_model::LineShape line;
        line.secondaries = secondaries;
        line.repeats = 3;
        // An outage of 25 datagrams in a run: the secondaries after it fit the last packet
        // taken, a later copy of itself.
        line.losses = {{60, 25}};
        findings.push_back({"packets that recur hide no hole" + k, framesOfLikePackets(6, 38), line});
        line.losses.clear();
        for (int back : {10, 50}) {
            line.numbering = {{CountEvent::StepBack, 150, back}};
            findings.push_back({"a step back of " + std::to_string(back) + " in a run hides no hole" + k,
                                framesOfLikePackets(6, 38), line});
        }
        // After a step back, a relay's stale copies from before it, and a datagram of the new
        // count one place late.
        line.numbering = {{CountEvent::StepBack, 140, 50}};
        line.stale = {{150, 60, 3, true}};
        findings.push_back({"stale copies after a step back" + k, distinctPageData(240), line});
        line.stale.clear();
        line.reorders = {{145, 1}};
        findings.push_back({"a datagram one place late after a step back" + k, distinctPageData(240),
                            line});
        line.reorders.clear();
        line.numbering.clear();
    }
    for (const Finding &f : findings) {
        SCOPED_TRACE(f.name);
        Case k;
        k.stream.distinct = f.stream.front().kind == udptl_model::Kind::Indicator &&
                            f.stream[1].kind == udptl_model::Kind::PageData;
        k.line = f.line;
        k.packets = static_cast<int>(f.stream.size());
        const udptl_model::Verdict v = udptl_model::run(f.stream, k);
        EXPECT_EQ(v.failure, "") << v.handed << " of " << v.sent << " handed on, " << v.marks << " marks";
    }
    for (uint64_t seed = 0; seed < 2000; seed++) {
        udptl_model::SeededChoices c(seed);
        std::vector<Packet> stream;
        const Case k = udptl_model::drawCase(c, &stream);
        const udptl_model::Verdict v = udptl_model::run(stream, k);
        EXPECT_EQ(v.failure, "") << "seed " << seed << ": " << k.describe() << " (" << v.handed << " of " << v.sent
                                 << " handed on, " << v.marks << " marks)";
    }
}

}  // namespace
}  // namespace tarvik
