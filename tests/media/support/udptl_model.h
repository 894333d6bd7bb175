#pragma once
// A model of a T.38 stream through the UDPTL receiver, for the tests and the fuzz target.
//
//   peer's packets -> datagrams -> the line -> HandleUDPTL -> consumer -> judged
//
// The peer sends HDLC frames (V.21 signals, ECM pages) and page data, with runs of like packets
// (white areas) and the same "FCS OK" packet at every frame's end. Its datagrams carry numbers
// (with a count that may step back, jump or start again at 0), secondaries and repetitions of
// indicators and frame ends, as peers send them. The line loses, repeats and reorders datagrams
// and sends stale copies of earlier ones. The consumer reads the loss mark as the T.38 driver
// does and reports every frame it takes as good.
//
// What is judged:
//   (a) every frame reported good is, octet for octet, a frame that was sent;
//   (b) what was handed on is the sent stream with holes, nothing twice, nothing out of order,
//       and a loss is marked in front of every hole;
//   (c) a clean stream (no loss, distinct packets, reordering within the secondaries' reach):
//       every packet handed on once, in order, and with secondaries no loss marked.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "media/t38_codec.h"
#include "media/udptl.h"

namespace tarvik::udptl_model {

using Bytes = std::vector<uint8_t>;

// Where the model's choices come from: a seeded generator in the tests, the fuzzer's input in
// the fuzz target.
class Choices {
public:
    virtual ~Choices() = default;
    virtual uint32_t next() = 0;  // 32 bits
    int below(int n) { return n <= 1 ? 0 : static_cast<int>(next() % static_cast<uint32_t>(n)); }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
    bool percent(int p) { return below(100) < p; }
};

class SeededChoices : public Choices {
public:
    explicit SeededChoices(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() override {  // splitmix64
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
    }

private:
    uint64_t state_;
};

// Reads the choices from octets; zeros once they run out.
class TapeChoices : public Choices {
public:
    TapeChoices(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint32_t next() override {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 8 | (pos_ < size_ ? data_[pos_++] : 0);
        return v;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// ---- the peer's packets ----

enum class Kind : uint8_t { Indicator, HdlcData, FrameEnd, SignalEnd, PageData, PageEnd };

struct Packet {
    Bytes ifp;  // encoded
    Kind kind;
};

inline Bytes encode(const IfpPacket &p) {
    uint8_t out[UDPTL_MAX_IFP];
    const int n = t38EncodeIfp(&p, 0, out, sizeof out);
    return Bytes(out, out + (n > 0 ? n : 0));
}
inline Packet indicator(int value) {
    IfpPacket p{};
    p.msgType = T38_MSG_T30_INDICATOR;
    p.value = value;
    return {encode(p), Kind::Indicator};
}
inline Packet field(int dataType, int fieldType, const Bytes &octets, Kind kind) {
    IfpPacket p{};
    p.msgType = T38_MSG_DATA;
    p.value = dataType;
    p.dataFieldPresent = 1;
    p.fieldCount = 1;
    p.fields[0].fieldType = fieldType;
    p.fields[0].dataLength = static_cast<int32_t>(octets.size());
    p.fields[0].data = octets.empty() ? nullptr : octets.data();
    return {encode(p), kind};
}

struct StreamShape {
    bool distinct = false;  // every packet differs from every other (one page of data)
    int signals = 8;        // V.21 signals and pages, when not distinct
    int runPercent = 40;    // of the chunks that belong to a run of like ones
};

// Chunks of frame or page data: distinct ones carry a serial number; a run repeats one chunk.
class Chunks {
public:
    Chunks(Choices &c, int runPercent) : c_(c), runPercent_(runPercent) {}
    Bytes next() {
        if (runLeft_ > 0) {
            runLeft_--;
            return run_;
        }
        if (c_.percent(runPercent_)) {
            run_ = Bytes(static_cast<size_t>(c_.between(1, 12)), static_cast<uint8_t>(c_.percent(70) ? 0xFF : 0x00));
            runLeft_ = c_.between(1, 40);
            return run_;
        }
        Bytes b = {0xA5, static_cast<uint8_t>(serial_ >> 16), static_cast<uint8_t>(serial_ >> 8),
                   static_cast<uint8_t>(serial_)};
        serial_++;
        for (int n = c_.below(8); n > 0; n--) b.push_back(static_cast<uint8_t>(c_.next()));
        return b;
    }

private:
    Choices &c_;
    int runPercent_;
    Bytes run_;
    int runLeft_ = 0;
    uint32_t serial_ = 0;
};

inline void frames(std::vector<Packet> &out, Chunks &chunks, Choices &c, int dataType, int count, int maxChunks) {
    for (int f = 0; f < count; f++) {
        for (int n = c.between(1, maxChunks); n > 0; n--)
            out.push_back(field(dataType, T38_FIELD_HDLC_DATA, chunks.next(), Kind::HdlcData));
        out.push_back(field(dataType, T38_FIELD_HDLC_FCS_OK, {}, Kind::FrameEnd));
    }
    out.push_back(field(dataType, T38_FIELD_HDLC_SIG_END, {}, Kind::SignalEnd));
    out.push_back(indicator(T38_IND_NO_SIGNAL));
}

// Page data; its end carries the page's last octets or none, as peers send it (and repeat it).
inline void pageData(std::vector<Packet> &out, Chunks &chunks, int count, bool endWithData) {
    for (int n = 0; n < count; n++)
        out.push_back(field(T38_DATA_V17_14400, T38_FIELD_T4_NON_ECM_DATA, chunks.next(), Kind::PageData));
    out.push_back(field(T38_DATA_V17_14400, T38_FIELD_T4_NON_ECM_SIG_END, endWithData ? chunks.next() : Bytes{},
                        Kind::PageEnd));
}

// The peer's packets: a page of distinct data, or V.21 signals, ECM pages (frames at high
// speed) and pages without ECM.
inline std::vector<Packet> makeStream(Choices &c, const StreamShape &shape) {
    std::vector<Packet> out;
    Chunks chunks(c, shape.distinct ? 0 : shape.runPercent);
    if (shape.distinct) {
        out.push_back(indicator(T38_IND_V17_14400_LONG_TRAINING));
        pageData(out, chunks, c.between(150, 500), c.percent(50));
        return out;
    }
    for (int s = 0; s < shape.signals; s++) {
        switch (c.below(3)) {
        case 0:
            out.push_back(indicator(T38_IND_V21_PREAMBLE));
            frames(out, chunks, c, T38_DATA_V21, c.between(1, 3), 6);
            break;
        case 1:
            out.push_back(indicator(T38_IND_V17_14400_SHORT_TRAINING));
            frames(out, chunks, c, T38_DATA_V17_14400, c.between(2, 10), 40);
            break;
        default:
            out.push_back(indicator(T38_IND_V17_14400_SHORT_TRAINING));
            pageData(out, chunks, c.between(5, 80), c.percent(50));
            out.push_back(indicator(T38_IND_NO_SIGNAL));
            break;
        }
    }
    return out;
}

// ---- the datagrams and the line ----

enum class CountEvent : uint8_t { StepBack, Jump, Restart };

struct Numbering {
    CountEvent event;
    int at;  // the packet whose datagram first carries the new count
    int by;  // numbers back (StepBack) or ahead (Jump)
};

struct Stale {
    int at;    // after the datagram of this packet
    int back;  // copies of the datagrams from this many packets back
    int span;  // this many of them
    bool interleaved;  // one after each live datagram, as a relay replaying a buffer
};

struct LineShape {
    int secondaries = 2;
    uint16_t base = 1000;
    int repeats = 3;  // sendings of an indicator and of a frame's or signal's end
    std::vector<Numbering> numbering;
    std::vector<std::pair<int, int>> losses;  // packet, how many datagrams from its on
    std::vector<int> duplicates;              // packets whose datagram comes twice
    std::vector<std::pair<int, int>> reorders;  // packet, places it comes late
    std::vector<Stale> stale;
};

struct Datagram {
    int packet;  // whose primary it carries
    Bytes octets;
};

// The datagrams the peer sends, in order, repetitions included.
inline std::vector<Datagram> send(const std::vector<Packet> &stream, const LineShape &line) {
    std::vector<Datagram> out;
    uint16_t seq = line.base;
    for (int j = 0; j < static_cast<int>(stream.size()); j++) {
        for (const Numbering &n : line.numbering) {
            if (n.at != j) continue;
            if (n.event == CountEvent::StepBack) seq = static_cast<uint16_t>(seq - n.by);
            if (n.event == CountEvent::Jump) seq = static_cast<uint16_t>(seq + n.by);
            if (n.event == CountEvent::Restart) seq = 0;
        }
        UdptlPacket p{};
        p.seqNumber = seq;
        p.primary = {static_cast<int32_t>(stream[j].ifp.size()), stream[j].ifp.data()};
        p.recovery = UDPTL_RECOVERY_SECONDARY;
        for (int i = 1; i <= line.secondaries && j - i >= 0; i++)
            p.secondaries[p.secondaryCount++] = {static_cast<int32_t>(stream[j - i].ifp.size()),
                                                 stream[j - i].ifp.data()};
        uint8_t buffer[UDPTL_MAX_DATAGRAM];
        const int n = udptlEncodePacket(&p, buffer, sizeof buffer);
        const Kind kind = stream[j].kind;
        const bool repeated = kind == Kind::Indicator || kind == Kind::FrameEnd || kind == Kind::SignalEnd ||
                              kind == Kind::PageEnd;
        for (int r = 0; r < (repeated ? line.repeats : 1); r++) out.push_back({j, Bytes(buffer, buffer + n)});
        seq++;
    }
    return out;
}

// What the line delivers of them.
inline std::vector<Datagram> spoil(const std::vector<Datagram> &sent, const LineShape &line) {
    // The first sending of each packet's datagram, for the copies the line makes.
    std::vector<int> first;
    for (int i = 0; i < static_cast<int>(sent.size()); i++)
        if (i == 0 || sent[i].packet != sent[i - 1].packet) first.push_back(i);
    auto lost = [&](int packet) {
        for (const auto &[from, count] : line.losses)
            if (packet >= from && packet < from + count) return true;
        return false;
    };
    std::vector<Datagram> out;
    std::vector<Datagram> pendingStale;
    for (int i = 0; i < static_cast<int>(sent.size()); i++) {
        const Datagram &d = sent[i];
        const bool firstSending = i == 0 || sent[i - 1].packet != d.packet;
        if (!lost(d.packet)) {
            out.push_back(d);
            if (firstSending && std::find(line.duplicates.begin(), line.duplicates.end(), d.packet) != line.duplicates.end())
                out.push_back(d);
        }
        if (!pendingStale.empty()) {
            out.push_back(pendingStale.front());
            pendingStale.erase(pendingStale.begin());
        }
        if (!firstSending) continue;
        for (const Stale &s : line.stale) {
            if (s.at != d.packet) continue;
            for (int k = 0; k < s.span; k++) {
                const int packet = d.packet - s.back + k;
                if (packet < 0 || packet >= d.packet) continue;
                // A relay's copy of a datagram lost on the way, where nothing it carries reached
                // the receiver (it and the packets before it lost, or fewer than two secondaries
                // to tell them by), cannot be told from a count that jumped or stepped back:
                // nothing in it says where it was sent.
                bool unseen = lost(packet);
                for (int t = 1; unseen && line.secondaries >= 2 && t <= line.secondaries && packet - t >= 0; t++)
                    unseen = lost(packet - t);
                if (unseen) continue;
                const Datagram &copy = sent[first[packet]];
                if (s.interleaved)
                    pendingStale.push_back(copy);
                else
                    out.push_back(copy);
            }
        }
    }
    for (const Datagram &d : pendingStale) out.push_back(d);
    // Reordering: the first datagram of a packet comes `places` later.
    for (const auto &[packet, places] : line.reorders) {
        for (int i = 0; i < static_cast<int>(out.size()); i++) {
            if (out[i].packet != packet) continue;
            const int to = std::min(i + places, static_cast<int>(out.size()) - 1);
            std::rotate(out.begin() + i, out.begin() + i + 1, out.begin() + to + 1);
            break;
        }
    }
    return out;
}

// ---- the consumer and the judgement ----

struct Handed {
    Bytes ifp;
    bool markedBefore;  // a loss was marked since the packet handed on before it
};

struct Consumer {
    UdptlSession *session = nullptr;
    std::vector<Handed> handed;
    std::vector<Bytes> goodFrames;  // as the T.38 driver would report them
    // The driver's view of the mark: it drops HDLC data while it is set, and turns the frame's
    // end into a bad frame; an indicator or a frame's end clears it.
    bool discard = false;
    Bytes frame;
};

inline void consume(void *context, const IfpPacket *p) {
    auto *c = static_cast<Consumer *>(context);
    bool marked = false;
    if (c->session->discard) {
        marked = true;
        c->discard = true;
        c->session->discard = 0;
    }
    c->handed.push_back({encode(*p), marked});
    if (p->msgType == T38_MSG_T30_INDICATOR) {
        // A new signal ends the mark, and the fax layer drops a frame cut off before it. The end
        // of a signal does neither.
        if (p->value != T38_IND_NO_SIGNAL) {
            c->discard = false;
            c->frame.clear();
        }
        return;
    }
    for (int i = 0; i < p->fieldCount; i++) {
        const T38DataField &f = p->fields[i];
        if (f.dataLength > 0) {
            if (f.fieldType == T38_FIELD_HDLC_DATA && !c->discard)
                c->frame.insert(c->frame.end(), f.data, f.data + f.dataLength);
            continue;
        }
        switch (f.fieldType) {
        case T38_FIELD_HDLC_FCS_OK:
        case T38_FIELD_HDLC_FCS_OK_SIG_END:
            if (!c->discard) c->goodFrames.push_back(c->frame);
            [[fallthrough]];
        case T38_FIELD_HDLC_FCS_BAD:
        case T38_FIELD_HDLC_FCS_BAD_SIG_END:
            c->discard = false;
            c->frame.clear();
            break;
        default: break;
        }
    }
}

inline void noSend(void *, const uint8_t *, int, int64_t) {}

struct Verdict {
    std::string failure;  // empty: the promises held
    int marks = 0;
    int handed = 0;
    int sent = 0;
};

// Runs the datagrams through a receiver and judges what it handed on against the stream.
enum class Expect : uint8_t {
    Holes,   // (a) and (b)
    All,     // and every packet handed on once
    NoMark,  // and no loss marked
};

inline Verdict judge(const std::vector<Packet> &stream, const std::vector<Datagram> &received, int secondaries,
                     Expect expect, TkLogFn log = nullptr) {
    Verdict v;
    UdptlSession s;
    Consumer c;
    c.session = &s;
    udptlInit(&s, nullptr, log, &c, noSend, consume, secondaries <= UDPTL_MAX_SECONDARY_PACKETS ? secondaries : 0,
              0);
    for (const Datagram &d : received) HandleUDPTL(&s, d.octets.data(), static_cast<int>(d.octets.size()));
    v.sent = static_cast<int>(stream.size());
    v.handed = static_cast<int>(c.handed.size());
    for (const Handed &h : c.handed) v.marks += h.markedBefore;

    // (a) Every frame reported good was sent.
    std::vector<Bytes> sentFrames;
    Bytes frame;
    for (const Packet &p : stream) {
        IfpPacket ifp;
        t38DecodeIfp(p.ifp.data(), static_cast<int>(p.ifp.size()), 0, &ifp);
        if (p.kind == Kind::HdlcData) frame.insert(frame.end(), ifp.fields[0].data, ifp.fields[0].data + ifp.fields[0].dataLength);
        if (p.kind == Kind::FrameEnd) {
            sentFrames.push_back(frame);
            frame.clear();
        }
    }
    for (const Bytes &f : c.goodFrames) {
        if (std::find(sentFrames.begin(), sentFrames.end(), f) == sentFrames.end()) {
            v.failure = "(a) a frame of " + std::to_string(f.size()) + " octets reported good that was never sent";
            return v;
        }
    }

    // (b) Each stretch between two marks lies in the stream, after the one before it. Placing each
    // as early as it fits is as good as any placement.
    size_t from = 0;
    for (size_t i = 0; i < c.handed.size();) {
        size_t end = i + 1;
        while (end < c.handed.size() && !c.handed[end].markedBefore) end++;
        const size_t length = end - i;
        // The first stretch may begin anywhere: what was lost before the first datagram cannot be seen.
        bool placed = false;
        for (size_t at = from; at + length <= stream.size() && !placed; at++) {
            bool fits = true;
            for (size_t k = 0; k < length && fits; k++) fits = stream[at + k].ifp == c.handed[i + k].ifp;
            if (!fits) continue;
            placed = true;
            from = at + length;
        }
        if (!placed) {
            char text[160];
            snprintf(text, sizeof text,
                     "(b) packets %zu to %zu handed on do not follow the stream from packet %zu (a hole not marked, "
                     "a packet twice or out of order)",
                     i, end - 1, from);
            v.failure = text;
            return v;
        }
        i = end;
    }

    // (c) A clean stream: everything once, and where the secondaries tell it, no loss marked.
    if (expect != Expect::Holes && c.handed.size() != stream.size()) {
        v.failure = "(c) " + std::to_string(c.handed.size()) + " packets handed on of " + std::to_string(stream.size()) +
                    " sent, on a clean stream";
    } else if (expect == Expect::NoMark && v.marks > 0) {
        v.failure = "(c) a loss marked on a clean stream";
    }
    return v;
}

// A whole case: what the stream and the line are like, and its name for the report.
struct Case {
    StreamShape stream;
    LineShape line;
    int packets = 0;  // in the stream
    // What a clean stream (distinct packets, nothing lost, reordering within the secondaries'
    // reach) must give: every packet; and no loss marked with two secondaries or more, once the
    // receiver has a stretch of packets to go by (a count taken up after three of them). With
    // fewer, a join on one packet may be a run that goes on behind a hole, and without
    // secondaries a datagram lost right at a count that stepped back cannot be seen.
    Expect expect() const {
        if (!stream.distinct || !line.losses.empty()) return Expect::Holes;
        for (const auto &[packet, places] : line.reorders)
            if (places > line.secondaries) return Expect::Holes;
        if (line.secondaries == 0) return Expect::Holes;
        // A count taken up on probation needs a datagram after its first, and one whose first
        // datagram comes late is taken up by the next one.
        for (const Numbering &e : line.numbering) {
            if (e.at > packets - 4) return Expect::Holes;
            // A count that steps back to before the first number taken is taken up only where its
            // secondaries go on from the last packet beyond doubt; otherwise once it reaches
            // numbers taken.
            if (e.event == CountEvent::StepBack && e.by >= e.at && (line.secondaries < 2 || e.at < 8))
                return Expect::Holes;
            for (const auto &[packet, places] : line.reorders)
                if (packet >= e.at - 3 && packet <= e.at + 3) return Expect::Holes;
        }
        // A count taken up with a loss marked in front (with one secondary, or too early to be
        // sure) counts the numbers before it as lost, and a count that steps back into them soon
        // after is not heard until it reaches numbers taken.
        for (const Numbering &a : line.numbering)
            for (const Numbering &b : line.numbering)
                if (&a != &b && a.at <= b.at && b.at - a.at < UDPTL_RX_HANDED) return Expect::Holes;
        if (line.secondaries < 2) return Expect::All;
        // And the first datagram of a new count must bring two packets taken to go by: it may
        // come late by no more than leaves two of its secondaries on them.
        for (const auto &[packet, places] : line.reorders)
            if (places > line.secondaries - 2) return Expect::All;
        // And the receiver needs a few packets to go by first.
        for (const Numbering &n : line.numbering)
            if (n.at < 8) return Expect::All;
        for (const Stale &st : line.stale)
            if (st.at - st.back < 8) return Expect::All;
        for (int packet : line.duplicates)
            if (packet < 8) return Expect::All;
        for (const auto &[packet, places] : line.reorders)
            if (packet < 8) return Expect::All;
        return Expect::NoMark;
    }
    std::string describe() const {
        std::string d = stream.distinct ? "distinct page data" : "fax signals with runs";
        d += ", " + std::to_string(line.secondaries) + " secondaries, base " + std::to_string(line.base) + ", sent " +
             std::to_string(line.repeats) + "x";
        for (const Numbering &n : line.numbering)
            d += std::string(n.event == CountEvent::StepBack ? ", step back " : n.event == CountEvent::Jump ? ", jump "
                                                                                                          : ", restart") +
                 (n.event == CountEvent::Restart ? "" : std::to_string(n.by)) + " at " + std::to_string(n.at);
        for (const auto &[packet, count] : line.losses)
            d += ", " + std::to_string(count) + " lost at " + std::to_string(packet);
        for (int p : line.duplicates) d += ", duplicate " + std::to_string(p);
        for (const auto &[packet, places] : line.reorders)
            d += ", " + std::to_string(packet) + " late by " + std::to_string(places);
        for (const Stale &s : line.stale)
            d += ", " + std::to_string(s.span) + " stale from " + std::to_string(s.back) + " back at " +
                 std::to_string(s.at) + (s.interleaved ? " interleaved" : "");
        return d;
    }
};

// A case drawn from the choices: the stream, then the impairments the line and the peer bring
// to it.
inline Case drawCase(Choices &c, std::vector<Packet> *stream) {
    Case k;
    k.stream.distinct = c.percent(35);
    k.stream.signals = c.between(3, 14);
    k.stream.runPercent = c.between(10, 70);
    *stream = makeStream(c, k.stream);
    const int packets = static_cast<int>(stream->size());
    k.packets = packets;
    k.line.secondaries = c.between(0, 3);
    k.line.base = static_cast<uint16_t>(c.percent(25) ? 65536 - c.between(1, 200) : c.below(65536));
    k.line.repeats = c.between(1, 3);
    auto somewhere = [&] { return c.between(1, packets - 1); };
    // Changes of the count come one at a time: the receiver tells one from the next by the stretch
    // of stream between them, as many packets as it keeps.
    auto change = [&](CountEvent event, int by) {
        const int at = somewhere();
        for (const Numbering &n : k.line.numbering)
            if (std::abs(n.at - at) < UDPTL_RX_HANDED) return;
        k.line.numbering.push_back({event, at, by});
    };
    if (c.percent(45)) change(CountEvent::StepBack, c.between(1, 100));
    if (c.percent(20)) change(CountEvent::Jump, c.between(21, 40000));
    if (c.percent(20)) change(CountEvent::Restart, 0);
    if (!k.stream.distinct || c.percent(50))
        for (int n = c.between(0, 3); n > 0; n--) k.line.losses.push_back({somewhere(), c.between(1, 40)});
    // A hole across a change of the count that leaves the numbers looking like a gap exactly as
    // deep as the secondaries reach, or like no gap at all where the secondaries are alike either
    // way, is one no receiver can see: they fill the gap the numbers show and say nothing of what
    // lies before them.
    std::vector<uint16_t> number(packets);
    for (int j = 0; j < packets; j++) {
        uint16_t seq = j == 0 ? k.line.base : static_cast<uint16_t>(number[j - 1] + 1);
        for (const Numbering &n : k.line.numbering) {
            if (n.at != j) continue;
            if (n.event == CountEvent::StepBack) seq = static_cast<uint16_t>(seq - n.by);
            if (n.event == CountEvent::Jump) seq = static_cast<uint16_t>(seq + n.by);
            if (n.event == CountEvent::Restart) seq = 0;
        }
        number[j] = seq;
    }
    auto lost = [&](int packet) {
        for (const auto &[from, count] : k.line.losses)
            if (packet >= from && packet < from + count) return true;
        return false;
    };
    for (const Numbering &e : k.line.numbering) {
        int first = e.at, last = e.at - 1;  // the hole around the change
        while (first - 1 >= 0 && lost(first - 1)) first--;
        while (last + 1 < packets && lost(last + 1)) last++;
        if (first > last || first == 0 || last + 1 >= packets) continue;
        const int gap = static_cast<uint16_t>(number[last + 1] - number[first - 1]) - 1;  // as the numbers show it
        bool unseen = gap == k.line.secondaries;
        if (gap == 0) {
            unseen = true;
            for (int t = 1; t <= k.line.secondaries; t++)
                unseen &= first - t >= 0 && last + 1 - t >= 0 && (*stream)[first - t].ifp == (*stream)[last + 1 - t].ifp;
        }
        if (unseen)
            std::erase_if(k.line.losses, [&](const std::pair<int, int> &l) { return l.first <= last && l.first + l.second > first; });
    }
    for (int n = c.below(4); n > 0; n--) k.line.duplicates.push_back(somewhere());
    for (int n = c.below(3); n > 0; n--) {
        const int packet = somewhere(), places = c.between(1, 3);
        // A datagram that comes late across a change of the count, under a number the new count
        // has taken with a packet alike (no secondaries, or a run), cannot be told from a copy.
        bool across = false;
        for (const Numbering &e : k.line.numbering) across |= packet < e.at && packet + places >= e.at;
        if (!across) k.line.reorders.push_back({packet, places});
    }
    for (int n = c.below(3); n > 0; n--)
        k.line.stale.push_back({somewhere(), c.between(1, 100), c.between(1, 8), c.percent(50)});
    // Without secondaries only the numbers say where a datagram belongs: across a change of the
    // count, a loss, a late datagram or a stale copy near it can make them say anything. The
    // line is left alone there.
    if (k.line.secondaries == 0) {
        auto near = [&](int from, int to) {
            for (const Numbering &e : k.line.numbering)
                if (to >= e.at - UDPTL_RX_HANDED && from <= e.at + UDPTL_RX_HANDED) return true;
            return false;
        };
        std::erase_if(k.line.losses, [&](const std::pair<int, int> &l) { return near(l.first, l.first + l.second); });
        std::erase_if(k.line.reorders, [&](const std::pair<int, int> &r) { return near(r.first, r.first + r.second); });
        std::erase_if(k.line.stale, [&](const Stale &st) { return near(st.at - st.back, st.at + st.span); });
    }
    return k;
}

inline Verdict run(const std::vector<Packet> &stream, const Case &k, TkLogFn log = nullptr) {
    return judge(stream, spoil(send(stream, k.line), k.line), k.line.secondaries, k.expect(), log);
}

}  // namespace tarvik::udptl_model
