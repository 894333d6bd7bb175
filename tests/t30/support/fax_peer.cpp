// An independent fax machine for the engine's fax tests, built on spandsp: fax_state over G.711
// A-law RTP, or t38_terminal over UDPTL (framed here: spandsp has no UDPTL), on a loopback UDP
// socket. It calls or answers as its command line says and reports on standard output, one line
// per event:
//
//   ready                      the socket is bound; the machine runs
//   tone CED                   the answer tone heard (over RTP: spandsp's tone detector on the
//                              received audio; over T.38: the CED indicator as spandsp's core
//                              decoded it), once
//   rx FF C8 01 00 77 1F 22    a frame received, in the engine's bit order (first bit on the
//   tx FF C0 42 ...            line in the most significant bit), without check sequence
//   phase-b RESULT             phase B of spandsp's T.30 (the peer's capabilities are known)
//   phase-d RESULT             a page or document ended (spandsp's T30_ERR_* / frame type)
//   phase-e CODE TEXT          the call ended with spandsp's completion code (0 = T30_ERR_OK)
//   packets RX OCTETS TX OCTETS  datagrams received and sent, with their octets, in the whole run
//   outage begins              --outage: from here the line drops everything
//   outage ends RX TX          --outage: the line carries again; it dropped RX datagrams to the
//                              machine and TX from it
//   renumbered by DELTA        --renumber: from here the numbers of what the machine sends jump
//   stale copies N REUSED PAGE --stale-copies: the replay is over; it sent N datagrams again,
//                              REUSED of them sent first before the --renumber jump under a number
//                              the count has taken again since, PAGE of them carrying page data
//   lost tx FCF N              --lose-tx: the signal of that frame was lost on the way, N datagrams
//   line dead MS               --line-dead: from here on, MS after the start, the line carries nothing
//   end                        the run is over (phase E plus one second, or --seconds)
//
// Usage: fax_peer rtp|t38 LOCAL_PORT REMOTE_PORT [--calling] [--ident TEXT] [--no-ecm]
//        [--modems MASK] [--coding mh|mr|mmr] [--tx-tiff FILE] [--make-tiff FILE] [--pages N]
//        [--standard] [--rx-tiff FILE] [--seconds N] [--noisy-trainings N] [--mute-after FCF N]
//        [--dcn-for-post-page] [--fall-silent tcf|page] [--drop-page-packet N] [--lose-cfr]
//        [--spoil rx|tx FCF N] [--outage MS] [--renumber DELTA] [--secondaries N] [--lose-tx FCF N]
//        [--line-dead page-start|page-end] [--stale-copies AT_MS AGE_MS SPAN_MS]
// --make-tiff writes a TIFF that --tx-tiff can then send: --pages pages (default 1) of 1728 pels,
// each with its own pattern of text-like strokes, at fine resolution (196 lines per inch, 250
// lines) or with --standard at 98 lines per inch (125 lines). --coding limits the codings
// offered or accepted (default: MH, MR and MMR), and so the one spandsp sends with.
// --noisy-trainings adds white noise to what the G.711 machine hears after each of the first N
// DCS frames, so that their training fails and the caller falls back to a lower rate.
// --mute-after makes the machine fall silent 1.5 s after it has sent the Nth frame of FCF
// (hexadecimal, in the engine's bit order without the X bit: 01 DIS, 31 MCF), so the caller's
// next command gets no answer.
// --dcn-for-post-page (T.38 only) sends DCN instead of the first post-page command (MPS, EOP or
// PPS): spandsp's own frames are dropped from the moment it queues that command.
// --fall-silent (T.38 only) drops every packet from the training check on ("tcf"), or from the
// eleventh packet of the first page on ("page"), as a peer that went away.
// --drop-page-packet (T.38 only) drops the Nth packet of the first page's data once, as a line
// that lost it: with ECM the frame it belonged to is asked for again.
// --lose-cfr makes the machine deaf from the moment spandsp queues its first DCS until it queues
// the next one, so the answer to the first training (a CFR) never reaches spandsp and it trains
// again: over T.38 the datagrams of that time are dropped, over G.711 spandsp hears silence in
// place of the received audio (its timers run on the samples it is fed, so it is fed on).
// --spoil (T.38 only) spoils the Nth frame of FCF (as for --mute-after) that spandsp receives
// (rx) or sends (tx), as line noise would: every copy of the datagram that ends the frame, for
// 600 ms, says "FCS bad" in place of "FCS OK". The carrier's start and end still arrive.
// --outage (T.38 only, the machine sending) drops every datagram both ways for MS milliseconds,
// from one second after the training of the second page on, as a line that went down for a
// while: what the machine sends meanwhile takes its sequence numbers all the same.
// --renumber makes the sequence numbers of every packet the machine sends (RTP or UDPTL) jump by
// DELTA (modulo 65536) from 1.5 s after the first MCF it sends or receives on, as a media server
// or relay does that switches the source behind one stream: nothing is lost, the count goes on
// from there.
// --stale-copies (T.38 only) sends stale copies as a relay does that replays its buffer: from
// AT_MS after the moment --renumber jumps (1.5 s after the first MCF, with or without --renumber)
// and for SPAN_MS (all three in whole 20 ms ticks), each tick sends again, after the live datagrams of that tick, every
// datagram sent in the tick AGE_MS before, octet for octet (its sequence number and secondaries
// as they were then). With AT_MS 1500 and AGE_MS over 1500 copies carry numbers from before the
// jump; after a jump back, once the count has come that far again, other packets have taken
// those numbers since. Only what reached the line is copied, and only AGE_MS of it is kept.
// --secondaries (T.38 only) carries copies of the N IFP packets sent before in each datagram,
// newest first, as most T.38 peers do for redundancy (default 0).
// --lose-tx (T.38 only) loses the whole V.21 signal (its preamble to its end) of the Nth frame of
// FCF (as for --mute-after) that the machine sends, as a line that dropped its datagrams: they
// take their sequence numbers all the same, and the machine repeats its command when its T4 runs
// out.
// --line-dead (T.38 only) takes the line down both ways for good in the first page: right after
// its training indicator ("page-start": none of its data arrive), or at its carrier's end
// ("page-end": the end of its data arrives, the no-signal indicator after it does not), as a
// caller that vanished.
//
// Two helpers for the documents of the engine's fax tests, with libtiff and our BFF writer:
//   fax_peer make-bff FILE PAGES ROWS   a BFF document of text-like pages at fine resolution
//   fax_peer make-tiff FILE PAGES ROWS  the same pages as a G3 TIFF that spandsp can send
//   fax_peer compare BFF TIFF fine|standard
//                                       every page of the TIFF against the BFF page it came
//                                       from (standard: every other BFF row); prints "pages N"
//                                       or the first difference, exit 0 only when all are equal

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include <tiffio.h>

// The T.38 core's receive handlers are wrapped so that the CED indicator can be reported.
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
extern "C" {
#include <spandsp.h>
}

#include "faxdoc/bff.h"
#include "media/t38_codec.h"
#include "tests/faxdoc/support/pages.h"

namespace {

struct Options {
    bool t38 = false;
    int localPort = 0;
    int remotePort = 0;
    bool calling = false;
    const char *ident = "fax peer";
    bool ecm = true;
    int modems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
    const char *txTiff = nullptr;
    const char *rxTiff = nullptr;
    const char *makeTiff = nullptr;
    int pages = 1;
    bool standard = false;
    int compressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION | T30_SUPPORT_T6_COMPRESSION;
    bool dcnForPostPage = false;
    int fallSilentAt = 0;  // 1: at the training check, 2: in the first page
    int dropPagePacket = 0;
    int seconds = 60;
    int noisyTrainings = 0;
    int muteFcf = -1;
    int muteAfter = 0;
    bool loseCfr = false;
    int spoilDirection = 0;  // 1: a frame spandsp receives, 2: one it sends
    int spoilFcf = -1;
    int spoilNth = 0;
    int outageMs = 0;
    int renumber = 0;  // 0: none
    int secondaries = 0;
    int loseFcf = -1;
    int loseNth = 0;
    int lineDead = 0;  // 1: after the first page's training indicator, 2: at its carrier's end
    int staleAtMs = -1;  // --stale-copies (-1: none), from the moment of the jump
    int staleAgeMs = 0;
    int staleSpanMs = 0;
};

// A datagram that reached the line, kept for --stale-copies.
struct SentDatagram {
    int tick;
    bool beforeJump;  // numbered before --renumber's jump
    bool page;        // within the high-speed signal of a page
    std::vector<uint8_t> octets;
};

// What --spoil follows of one direction's HDLC frames over T.38.
struct Spoiler {
    std::vector<uint8_t> frame;  // the octets of the frame being carried, in our bit order
    int seen = 0;                // frames of the FCF carried so far
    int untilTick = -1;          // copies of the spoiled datagram are spoiled up to this tick
    int seq = -1;                // the sequence number of that datagram (-1: none yet)
    int lastSeq = -1;            // the last datagram followed (copies are not followed twice)
};

struct Peer {
    Options opt;
    int fd = -1;
    sockaddr_in remote{};
    uint16_t rtpSeq = 0;
    uint32_t rtpTs = 0;
    uint16_t udptlSeq = 0;
    int phaseE = -1;
    bool cedHeard = false;
    t38_rx_indicator_handler_t *t38Indicator = nullptr;  // the terminal's own handler
    int dcsSeen = 0;
    int dcsSent = 0;  // DCS frames spandsp queued
    bool deaf() const { return opt.loseCfr && dcsSent == 1; }
    int tick = 0;
    int muteFramesSeen = 0;
    int muteAt = -1;  // the tick from which nothing is sent
    bool muted() const { return muteAt >= 0 && tick >= muteAt; }
    int trainings = 0;      // high-speed training indicators sent (TCF, then the page)
    bool hijacked = false;  // spandsp's packets are dropped; the DCN is ours
    bool dcnSent = false;
    bool injecting = false;  // our own packets pass while spandsp's are dropped
    int pagePackets = 0;     // packets sent since the page's training
    Spoiler spoiler;
    int outageFrom = -1;  // ticks: the outage, once the second page's training is sent
    int outageUntil = -1;
    long outageRx = 0, outageTx = 0;  // datagrams it dropped each way
    bool inOutage() const { return outageFrom >= 0 && tick >= outageFrom && tick < outageUntil; }
    int renumberAt = -1;  // the tick of the jump (and of --stale-copies' start), once the first MCF is seen
    uint16_t jumpSeq = 0;  // the UDPTL number right after the jump
    bool highSpeed = false;  // a training indicator went out, and no other indicator since
    std::deque<SentDatagram> sentLog;  // oldest first, no older than --stale-copies' age
    bool staleOver = false;  // the replay has ended: nothing more is kept
    int staleSent = 0, staleReused = 0, stalePage = 0;
    std::vector<std::vector<uint8_t>> history;  // IFP packets sent, newest first (--secondaries)
    int loseFramesSeen = 0;
    bool loseArmed = false;  // the frame to lose is queued: its signal begins with the next preamble
    bool losing = false;     // within that signal
    int lost = 0;            // its datagrams dropped so far
    bool dead = false;       // --line-dead: nothing passes any more
    // Datagrams and their octets each way, for the "packets" line.
    long rxPackets = 0, rxOctets = 0, txPackets = 0, txOctets = 0;
    void sent(ssize_t n) {
        if (n <= 0) return;
        txPackets++;
        txOctets += n;
    }
};

void line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void line(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    putchar('\n');
    fflush(stdout);
}

void frameHandler(t30_state_t *, void *user, int incoming, const uint8_t *msg, int len) {
    // spandsp hands the frames in its bit order: a DCS reads 0x82 or 0x83 (X bit) there.
    auto *p = static_cast<Peer *>(user);
    if (len > 2 && (msg[2] & 0xFE) == 0x82) (incoming ? p->dcsSeen : p->dcsSent)++;
    const int fcf = len > 2 ? bit_reverse8(msg[2]) & 0x7F : -1;
    if (!incoming && fcf == p->opt.muteFcf && ++p->muteFramesSeen == p->opt.muteAfter)
        p->muteAt = p->tick + 75;  // the frame is queued now and sent over the next second
    if ((p->opt.renumber != 0 || p->opt.staleAtMs >= 0) && p->renumberAt < 0 && fcf == 0x31)
        p->renumberAt = p->tick + 75;
    // The frame is queued before its signal starts: the preamble goes out with the next tick.
    if (!incoming && fcf == p->opt.loseFcf && ++p->loseFramesSeen == p->opt.loseNth) p->loseArmed = true;
    std::string text = incoming ? "rx" : "tx";
    char hex[4];
    for (int i = 0; i < len; i++) {
        snprintf(hex, sizeof hex, " %02X", bit_reverse8(msg[i]));
        text += hex;
    }
    line("%s", text.c_str());
}

int phaseB(t30_state_t *, void *, int result) {
    line("phase-b %d", result);
    return T30_ERR_OK;
}

int phaseD(t30_state_t *, void *, int result) {
    line("phase-d %d", result);
    return T30_ERR_OK;
}

void heardCed(Peer *p) {
    if (p->cedHeard) return;
    p->cedHeard = true;
    line("tone CED");
}

void onTone(void *user, int code, int, int) {
    if (code == MODEM_CONNECT_TONES_FAX_CED) heardCed(static_cast<Peer *>(user));
}

// The core hands all its receive handlers one user pointer, the terminal's: the wrapper finds
// the peer through this one (the program runs one).
Peer *thePeer = nullptr;

int onIndicator(t38_core_state_t *core, void *user, int indicator) {
    if (indicator == T38_IND_CED) heardCed(thePeer);
    return thePeer->t38Indicator(core, user, indicator);
}

void phaseE(t30_state_t *, void *user, int code) {
    static_cast<Peer *>(user)->phaseE = code;
    line("phase-e %d %s", code, t30_completion_code_to_str(code));
}

void setUpT30(Peer *p, t30_state_t *t30) {
    t30_set_tx_ident(t30, p->opt.ident);
    t30_set_ecm_capability(t30, p->opt.ecm);
    t30_set_supported_modems(t30, p->opt.modems);
    t30_set_supported_compressions(t30, p->opt.compressions);
    if (p->opt.txTiff != nullptr) t30_set_tx_file(t30, p->opt.txTiff, -1, -1);
    if (p->opt.rxTiff != nullptr) t30_set_rx_file(t30, p->opt.rxTiff, -1);
    t30_set_phase_b_handler(t30, phaseB, p);
    t30_set_phase_d_handler(t30, phaseD, p);
    t30_set_phase_e_handler(t30, phaseE, p);
    t30_set_real_time_frame_handler(t30, frameHandler, p);
}

// ---- RTP (payload type 8) ----

void sendRtp(Peer *p, const int16_t *amp, int n) {
    uint8_t pkt[12 + 160];
    pkt[0] = 0x80;
    pkt[1] = 8;
    pkt[2] = static_cast<uint8_t>(p->rtpSeq >> 8);
    pkt[3] = static_cast<uint8_t>(p->rtpSeq);
    for (int i = 0; i < 4; i++) pkt[4 + i] = static_cast<uint8_t>(p->rtpTs >> (24 - 8 * i));
    const uint32_t ssrc = 0x5eed1234;
    for (int i = 0; i < 4; i++) pkt[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (int i = 0; i < n; i++) pkt[12 + i] = linear_to_alaw(amp[i]);
    p->rtpSeq++;
    p->rtpTs += static_cast<uint32_t>(n);
    p->sent(sendto(p->fd, pkt, static_cast<size_t>(12 + n), 0, reinterpret_cast<sockaddr *>(&p->remote),
                   sizeof p->remote));
}

// The A-law payload of an RTP datagram of type 8, or 0 bytes.
int rtpPayload(const uint8_t *d, int len, const uint8_t **payload) {
    if (len < 12 || (d[0] >> 6) != 2 || (d[1] & 0x7F) != 8) return 0;
    int at = 12 + 4 * (d[0] & 0x0F);
    if ((d[0] & 0x10) && len >= at + 4) at += 4 + 4 * ((d[at + 2] << 8) | d[at + 3]);
    int end = len;
    if ((d[0] & 0x20) && len > at) end -= d[len - 1];
    if (end <= at) return 0;
    *payload = d + at;
    return end - at;
}

// ---- UDPTL: sequence number, the IFP packet as an octet string, and redundancy without
// secondaries ----

// Follows the HDLC frames of one direction through their IFP packets and turns the "FCS OK" of
// the chosen frame into "FCS bad" (in place: the field type's value grows by one, so the
// encoding keeps its length). `ifp` is the packet of datagram `seq`. spandsp speaks the T.38
// of 1998 (version 0), as the engine does with peers that name no version.
void spoil(Peer *p, uint8_t *ifp, int len, int seq) {
    Spoiler &s = p->spoiler;
    const bool copy = seq == s.seq && p->tick <= s.untilTick;
    if (!copy && seq == s.lastSeq) return;
    if (!copy) s.lastSeq = seq;
    tarvik::IfpPacket packet;
    if (tarvik::t38DecodeIfp(ifp, len, 0, &packet) != 0) return;
    if (packet.msgType != tarvik::T38_MSG_DATA) {
        s.frame.clear();
        return;
    }
    bool changed = false;
    for (int i = 0; i < packet.fieldCount; i++) {
        tarvik::T38DataField &f = packet.fields[i];
        if (copy) {
            if (f.fieldType == tarvik::T38_FIELD_HDLC_FCS_OK || f.fieldType == tarvik::T38_FIELD_HDLC_FCS_OK_SIG_END) {
                f.fieldType++;
                changed = true;
            }
            continue;
        }
        if (f.fieldType == tarvik::T38_FIELD_HDLC_DATA) {
            s.frame.insert(s.frame.end(), f.data, f.data + f.dataLength);
            continue;
        }
        if (f.fieldType < tarvik::T38_FIELD_HDLC_SIG_END || f.fieldType > tarvik::T38_FIELD_HDLC_FCS_BAD_SIG_END) continue;
        const bool ok = f.fieldType == tarvik::T38_FIELD_HDLC_FCS_OK || f.fieldType == tarvik::T38_FIELD_HDLC_FCS_OK_SIG_END;
        if (ok && s.frame.size() >= 3 && (s.frame[2] & 0x7F) == p->opt.spoilFcf && ++s.seen == p->opt.spoilNth) {
            f.fieldType++;
            changed = true;
            s.seq = seq;
            s.untilTick = p->tick + 30;
            line("spoiled %s frame %02X", p->opt.spoilDirection == 1 ? "rx" : "tx", s.frame[2]);
        }
        s.frame.clear();
    }
    if (!changed) return;
    uint8_t out[2048];
    if (len > static_cast<int>(sizeof out) || tarvik::t38EncodeIfp(&packet, 0, out, sizeof out) != len) {
        line("spoil: the packet does not encode again to its length");
        return;
    }
    memcpy(ifp, out, static_cast<size_t>(len));
}

// An open type as UDPTL carries its IFP packets: a length determinant, then the octets.
void openType(std::vector<uint8_t> *d, const uint8_t *octets, int len) {
    if (len < 0x80) {
        d->push_back(static_cast<uint8_t>(len));
    } else {
        d->push_back(static_cast<uint8_t>(0x80 | (len >> 8)));
        d->push_back(static_cast<uint8_t>(len));
    }
    d->insert(d->end(), octets, octets + len);
}

// Keeps an IFP packet that took a sequence number, sent or lost on the way, for the secondaries
// of the datagrams after it.
void remember(Peer *p, const uint8_t *ifp, int len) {
    if (p->opt.secondaries <= 0) return;
    p->history.insert(p->history.begin(), std::vector<uint8_t>(ifp, ifp + len));
    if (static_cast<int>(p->history.size()) > p->opt.secondaries) p->history.pop_back();
}

// Lost on the way: the packet takes its number, and the receiver sees the gap when the next
// datagram comes.
void loseOnTheWay(Peer *p, const uint8_t *ifp, int len) {
    remember(p, ifp, len);
    p->udptlSeq++;
}

int sendUdptl(t38_core_state_t *, void *user, const uint8_t *ifp, int len, int count) {
    auto *p = static_cast<Peer *>(user);
    if (p->muted()) return 0;
    const bool indicator = len == 1 && (ifp[0] & 0xC0) == 0;
    const int indicatorNumber = indicator ? (ifp[0] >> 1) & 0x1F : -1;
    if (indicator) {
        // The V.21 preamble after the page's training starts the post-page command.
        if (indicatorNumber > T38_IND_V21_PREAMBLE && indicatorNumber <= T38_IND_V17_14400_LONG_TRAINING)
            p->trainings++;
        if (p->opt.dcnForPostPage && indicatorNumber == T38_IND_V21_PREAMBLE && p->trainings >= 2) p->hijacked = true;
        p->highSpeed = indicatorNumber > T38_IND_V21_PREAMBLE && indicatorNumber <= T38_IND_V17_14400_LONG_TRAINING;
    }
    if (p->trainings >= 2) p->pagePackets++;
    // The first page's training indicator goes out, or its carrier's end, and then nothing.
    if (!p->dead && p->trainings == 2 &&
        ((p->opt.lineDead == 1 && p->pagePackets > 1) || (p->opt.lineDead == 2 && indicatorNumber == T38_IND_NO_SIGNAL))) {
        p->dead = true;
        line("line dead %d", p->tick * 20);
    }
    if (p->dead) return 0;
    // Trainings: the TCF, the first page, the second page.
    if (p->opt.outageMs > 0 && p->trainings == 3 && p->outageFrom < 0) {
        p->outageFrom = p->tick + 50;
        p->outageUntil = p->outageFrom + p->opt.outageMs / 20;
    }
    if (p->inOutage()) {
        loseOnTheWay(p, ifp, len);
        p->outageTx += count > 0 ? count : 1;
        return 0;
    }
    if ((p->opt.fallSilentAt == 1 && p->trainings >= 1) || (p->opt.fallSilentAt == 2 && p->pagePackets > 10))
        return 0;
    if (p->opt.dropPagePacket > 0 && p->trainings == 2 && p->pagePackets == p->opt.dropPagePacket) {
        line("dropped page packet %d", p->pagePackets);
        loseOnTheWay(p, ifp, len);
        return 0;
    }
    if (p->hijacked && !p->injecting) return 0;
    if (p->loseArmed && indicatorNumber == T38_IND_V21_PREAMBLE) {
        p->loseArmed = false;
        p->losing = true;
    }
    if (p->losing) {
        loseOnTheWay(p, ifp, len);
        p->lost++;
        if (indicatorNumber == T38_IND_NO_SIGNAL) {
            p->losing = false;
            line("lost tx %02X %d", p->opt.loseFcf, p->lost);
        }
        return 0;
    }
    std::vector<uint8_t> primary(ifp, ifp + len);
    if (p->opt.spoilDirection == 2) spoil(p, primary.data(), len, p->udptlSeq);
    std::vector<uint8_t> d;
    d.push_back(static_cast<uint8_t>(p->udptlSeq >> 8));
    d.push_back(static_cast<uint8_t>(p->udptlSeq));
    openType(&d, primary.data(), len);
    d.push_back(0x00);  // error recovery: secondary packets
    d.push_back(static_cast<uint8_t>(p->history.size()));
    for (const std::vector<uint8_t> &older : p->history) openType(&d, older.data(), static_cast<int>(older.size()));
    remember(p, primary.data(), len);
    p->udptlSeq++;
    for (int i = 0; i < (count > 0 ? count : 1); i++) {
        p->sent(sendto(p->fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&p->remote), sizeof p->remote));
        if (p->opt.staleAtMs >= 0 && !p->staleOver)
            p->sentLog.push_back({p->tick, p->renumberAt < 0 || p->tick < p->renumberAt,
                                  p->highSpeed && p->trainings >= 2, d});
    }
    return 0;
}

// --stale-copies, once a tick after the live datagrams: sends again what went out AGE_MS ago
// while the replay lasts, and forgets what no copy can be due for any more.
void sendStaleCopies(Peer *p) {
    const int ageTicks = p->opt.staleAgeMs / 20;
    const int from = p->renumberAt < 0 ? -1 : p->renumberAt + p->opt.staleAtMs / 20;
    const int until = from + p->opt.staleSpanMs / 20;
    const bool replaying = from >= 0 && p->tick >= from && p->tick < until && !p->dead && !p->inOutage();
    while (!p->sentLog.empty() && p->sentLog.front().tick <= p->tick - ageTicks) {
        const SentDatagram &s = p->sentLog.front();
        if (replaying && s.tick == p->tick - ageTicks) {
            p->sent(sendto(p->fd, s.octets.data(), s.octets.size(), 0, reinterpret_cast<sockaddr *>(&p->remote),
                           sizeof p->remote));
            p->staleSent++;
            const uint16_t seq = static_cast<uint16_t>((s.octets[0] << 8) | s.octets[1]);
            p->staleReused += s.beforeJump && static_cast<uint16_t>(seq - p->jumpSeq) <
                                                  static_cast<uint16_t>(p->udptlSeq - p->jumpSeq);
            p->stalePage += s.page;
        }
        p->sentLog.pop_front();
    }
    if (from >= 0 && p->tick == until - 1) {
        line("stale copies %d %d %d", p->staleSent, p->staleReused, p->stalePage);
        p->staleOver = true;
        p->sentLog.clear();
    }
}

void receiveUdptl(Peer *p, t38_core_state_t *core, const uint8_t *d, int len) {
    if (len < 3) return;
    const uint16_t seq = static_cast<uint16_t>((d[0] << 8) | d[1]);
    int at = 2;
    int n = d[at++];
    if (n & 0x80) {
        if (at >= len) return;
        n = ((n & 0x3F) << 8) | d[at++];
    }
    if (at + n > len) return;
    if (p->opt.spoilDirection == 1) {
        std::vector<uint8_t> ifp(d + at, d + at + n);
        spoil(p, ifp.data(), n, seq);
        t38_core_rx_ifp_packet(core, ifp.data(), n, seq);
        return;
    }
    t38_core_rx_ifp_packet(core, d + at, n, seq);
}

// ---- test pages ----

// Rows of text-like strokes in bands, different on every page; the same physical height at
// either resolution.
int makeTiff(const char *path, int pages, bool standard) {
    TIFF *tif = TIFFOpen(path, "w");
    if (tif == nullptr) return -1;
    const int width = 1728, rows = standard ? 125 : 250;
    for (int page = 0; page < pages; page++) {
        tarvik::faxtest::setFaxPageFields(tif, width, rows, standard, page, pages);
        uint32_t seed = 12345u + 977u * static_cast<uint32_t>(page);
        auto next = [&seed]() {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7FFF;
        };
        std::vector<uint8_t> row(width / 8, 0);
        const int band = standard ? 10 : 20;
        for (int r = 0; r < rows; r++) {
            std::fill(row.begin(), row.end(), 0);
            if (r % band < band * 3 / 5 && r > band) {
                // About a dozen strokes of 2 to 30 pels, from the left margin onwards.
                int x = 100 + static_cast<int>(next() % 40);
                while (x < width - 140) {
                    const int len = 2 + static_cast<int>(next() % 29);
                    for (int i = x; i < x + len; i++) row[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
                    x += len + 20 + static_cast<int>(next() % 120);
                }
            }
            if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(r), 0) < 0) {
                TIFFClose(tif);
                return -1;
            }
        }
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    return 0;
}

// Sends DCN as V.21 over T.38, in place of spandsp's post-page command.
void sendDcn(Peer *p, t38_core_state_t *core) {
    p->dcnSent = true;
    p->injecting = true;
    const uint8_t dcn[3] = {0xFF, 0xC8, 0xDF};  // T.38 carries HDLC octets in line order
    t38_core_send_indicator(core, T38_IND_V21_PREAMBLE);
    t38_core_send_data(core, T38_DATA_V21, T38_FIELD_HDLC_DATA, dcn, 3, T38_PACKET_CATEGORY_CONTROL_DATA);
    t38_core_send_data(core, T38_DATA_V21, T38_FIELD_HDLC_FCS_OK_SIG_END, nullptr, 0,
                       T38_PACKET_CATEGORY_CONTROL_DATA_END);
    t38_core_send_indicator(core, T38_IND_NO_SIGNAL);
    p->injecting = false;
    line("tx FF C8 DF (instead of the post-page command)");
}

int parse(int argc, char **argv, Options *o) {
    if (argc < 4) return -1;
    if (strcmp(argv[1], "t38") == 0)
        o->t38 = true;
    else if (strcmp(argv[1], "rtp") != 0)
        return -1;
    o->localPort = atoi(argv[2]);
    o->remotePort = atoi(argv[3]);
    for (int i = 4; i < argc; i++) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--calling") o->calling = true;
        else if (a == "--no-ecm") o->ecm = false;
        else if (a == "--ident" && hasValue) o->ident = argv[++i];
        else if (a == "--modems" && hasValue) o->modems = atoi(argv[++i]);
        else if (a == "--tx-tiff" && hasValue) o->txTiff = argv[++i];
        else if (a == "--rx-tiff" && hasValue) o->rxTiff = argv[++i];
        else if (a == "--make-tiff" && hasValue) o->makeTiff = argv[++i];
        else if (a == "--seconds" && hasValue) o->seconds = atoi(argv[++i]);
        else if (a == "--noisy-trainings" && hasValue) o->noisyTrainings = atoi(argv[++i]);
        else if (a == "--mute-after" && i + 2 < argc) {
            o->muteFcf = static_cast<int>(strtol(argv[++i], nullptr, 16));
            o->muteAfter = atoi(argv[++i]);
        }
        else if (a == "--pages" && hasValue) o->pages = atoi(argv[++i]);
        else if (a == "--standard") o->standard = true;
        else if (a == "--dcn-for-post-page") o->dcnForPostPage = true;
        else if (a == "--lose-cfr") o->loseCfr = true;
        else if (a == "--spoil" && i + 3 < argc) {
            const std::string dir = argv[++i];
            o->spoilDirection = dir == "rx" ? 1 : dir == "tx" ? 2 : 0;
            o->spoilFcf = static_cast<int>(strtol(argv[++i], nullptr, 16));
            o->spoilNth = atoi(argv[++i]);
            if (o->spoilDirection == 0 || o->spoilNth < 1) return -1;
        }
        else if (a == "--drop-page-packet" && hasValue) o->dropPagePacket = atoi(argv[++i]);
        else if (a == "--outage" && hasValue) {
            o->outageMs = atoi(argv[++i]);
            if (o->outageMs < 20) return -1;
        }
        else if (a == "--renumber" && hasValue) {
            char *end = nullptr;
            const long delta = strtol(argv[++i], &end, 10);
            if (*end != '\0' || delta == 0 || delta <= -65536 || delta >= 65536) return -1;
            o->renumber = static_cast<int>(delta);
        }
        else if (a == "--stale-copies" && i + 3 < argc) {
            o->staleAtMs = atoi(argv[++i]);
            o->staleAgeMs = atoi(argv[++i]);
            o->staleSpanMs = atoi(argv[++i]);
            if (o->staleAtMs < 0 || o->staleAgeMs < 20 || o->staleSpanMs < 20) return -1;
        }
        else if (a == "--secondaries" && hasValue) {
            o->secondaries = atoi(argv[++i]);
            if (o->secondaries < 1 || o->secondaries > 4) return -1;
        }
        else if (a == "--lose-tx" && i + 2 < argc) {
            char *end = nullptr;
            o->loseFcf = static_cast<int>(strtol(argv[++i], &end, 16));
            o->loseNth = atoi(argv[++i]);
            if (*end != '\0' || o->loseFcf < 0 || o->loseFcf > 0x7F || o->loseNth < 1) return -1;
        }
        else if (a == "--line-dead" && hasValue) {
            const std::string at = argv[++i];
            o->lineDead = at == "page-start" ? 1 : at == "page-end" ? 2 : 0;
            if (o->lineDead == 0) return -1;
        }
        else if (a == "--fall-silent" && hasValue) {
            const std::string at = argv[++i];
            o->fallSilentAt = at == "tcf" ? 1 : at == "page" ? 2 : 0;
            if (o->fallSilentAt == 0) return -1;
        }
        else if (a == "--coding" && hasValue) {
            const std::string c = argv[++i];
            o->compressions = T30_SUPPORT_T4_1D_COMPRESSION;
            if (c == "mr" || c == "mmr") o->compressions |= T30_SUPPORT_T4_2D_COMPRESSION;
            if (c == "mmr") o->compressions |= T30_SUPPORT_T6_COMPRESSION;
            if (c != "mh" && c != "mr" && c != "mmr") return -1;
        }
        else return -1;
    }
    // Over RTP the machine neither loses datagrams nor sends secondaries or stale copies.
    return !o->t38 && (o->outageMs > 0 || o->secondaries > 0 || o->loseNth > 0 || o->lineDead > 0 ||
                       o->staleAtMs >= 0)
               ? -1
               : 0;
}

void addMs(timespec *t, int ms) {
    t->tv_nsec += static_cast<long>(ms) * 1000000;
    while (t->tv_nsec >= 1000000000) {
        t->tv_nsec -= 1000000000;
        t->tv_sec++;
    }
}

// ---- documents ----

int makeBff(const char *path, int pages, int rows) {
    std::vector<tarvik::faxtest::Bitmap> bitmaps;
    for (int i = 0; i < pages; i++) bitmaps.push_back(tarvik::faxtest::textPage(rows, static_cast<unsigned>(i + 1)));
    return tarvik::faxtest::writeBffDocument(path, bitmaps);
}

int makeTiffDocument(const char *path, int pages, int rows) {
    using namespace tarvik::faxtest;
    TIFF *tif = TIFFOpen(path, "w");
    if (tif == nullptr) return -1;
    int rc = 0;
    for (int i = 0; i < pages && rc == 0; i++) {
        const Bitmap b = textPage(rows, static_cast<unsigned>(i + 1));
        tarvik::faxtest::setFaxPageFields(tif, kWidth, rows, false, i, pages);
        for (int r = 0; r < rows && rc == 0; r++)
            if (TIFFWriteScanline(tif, const_cast<uint8_t *>(b.row(r)), static_cast<uint32_t>(r), 0) < 0) rc = -1;
        if (!TIFFWriteDirectory(tif)) rc = -1;
    }
    TIFFClose(tif);
    return rc;
}

int compareDocuments(const char *bffPath, const char *tiffPath, bool fine) {
    using namespace tarvik;
    FILE *bff = fopen(bffPath, "rb");
    TIFF *tif = TIFFOpen(tiffPath, "r");
    if (bff == nullptr || tif == nullptr) {
        printf("cannot open %s or %s\n", bffPath, tiffPath);
        return 1;
    }
    int page = 0, rc = 0;
    do {
        page++;
        int last = 0;
        BffStream *s = BffStreamCreateFromFile(bff, page, &last, nullptr, 0);
        if (s == nullptr) {
            printf("page %d: not in %s\n", page, bffPath);
            rc = 1;
            break;
        }
        bool ok = false;
        faxtest::Bitmap want = faxtest::bitmapFromBff(s, &ok);
        BffStreamDelete(s);
        uint32_t width = 0, rows = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
        const uint32_t wantRows = fine ? static_cast<uint32_t>(want.height) : static_cast<uint32_t>(want.height + 1) / 2;
        if (!ok || width != faxtest::kWidth || rows != wantRows) {
            printf("page %d: %ux%u received, %dx%u sent\n", page, width, rows, faxtest::kWidth, wantRows);
            rc = 1;
            break;
        }
        std::vector<uint8_t> row(TIFFScanlineSize(tif));
        for (uint32_t r = 0; r < rows && rc == 0; r++) {
            if (TIFFReadScanline(tif, row.data(), r, 0) < 0 ||
                memcmp(row.data(), want.row(static_cast<int>(fine ? r : 2 * r)), faxtest::kRowBytes) != 0) {
                printf("page %d: row %u differs\n", page, r);
                rc = 1;
            }
        }
        if (rc != 0) break;
        if (last != (TIFFReadDirectory(tif) ? 0 : 1)) {
            printf("page %d: the documents have different page counts\n", page);
            rc = 1;
            break;
        }
        if (last) break;
    } while (true);
    if (rc == 0) printf("pages %d\n", page);
    TIFFClose(tif);
    fclose(bff);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && strcmp(argv[1], "make-bff") == 0) return makeBff(argv[2], atoi(argv[3]), atoi(argv[4])) == 0 ? 0 : 1;
    if (argc == 5 && strcmp(argv[1], "make-tiff") == 0)
        return makeTiffDocument(argv[2], atoi(argv[3]), atoi(argv[4])) == 0 ? 0 : 1;
    if (argc == 5 && strcmp(argv[1], "compare") == 0)
        return compareDocuments(argv[2], argv[3], strcmp(argv[4], "fine") == 0);
    Peer p;
    if (parse(argc, argv, &p.opt) != 0) {
        fprintf(stderr, "usage: %s rtp|t38 LOCAL_PORT REMOTE_PORT [options]\n", argv[0]);
        return 2;
    }
    if (p.opt.makeTiff != nullptr && makeTiff(p.opt.makeTiff, p.opt.pages, p.opt.standard) != 0) {
        fprintf(stderr, "cannot write %s\n", p.opt.makeTiff);
        return 1;
    }
    p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(p.opt.localPort));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (p.fd < 0 || bind(p.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        fprintf(stderr, "cannot bind 127.0.0.1:%d: %s\n", p.opt.localPort, strerror(errno));
        return 1;
    }
    p.remote.sin_family = AF_INET;
    p.remote.sin_port = htons(static_cast<uint16_t>(p.opt.remotePort));
    p.remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    fax_state_t *fax = nullptr;
    modem_connect_tones_rx_state_t *tones = nullptr;
    t38_terminal_state_t *t38 = nullptr;
    t38_core_state_t *core = nullptr;
    if (p.opt.t38) {
        t38 = t38_terminal_init(nullptr, p.opt.calling, sendUdptl, &p);
        core = t38_terminal_get_t38_core_state(t38);
        thePeer = &p;
        p.t38Indicator = core->rx_indicator_handler;
        core->rx_indicator_handler = onIndicator;
        setUpT30(&p, t38_terminal_get_t30_state(t38));
    } else {
        fax = fax_init(nullptr, p.opt.calling);
        fax_set_transmit_on_idle(fax, 1);
        setUpT30(&p, fax_get_t30_state(fax));
        tones = modem_connect_tones_rx_init(nullptr, MODEM_CONNECT_TONES_FAX_CED_OR_PREAMBLE, onTone, &p);
    }
    line("ready");

    awgn_state_t *noise = awgn_init_dbm0(nullptr, 1234, -18.0f);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int ticks = p.opt.seconds * 50;
    int endTicks = -1;
    for (int tick = 0; tick < ticks && endTicks != 0; tick++) {
        if (p.tick == p.outageFrom) line("outage begins");
        if (p.tick == p.outageUntil) line("outage ends %ld %ld", p.outageRx, p.outageTx);
        if (p.tick == p.renumberAt && p.opt.renumber != 0) {
            p.rtpSeq = static_cast<uint16_t>(p.rtpSeq + p.opt.renumber);
            p.udptlSeq = static_cast<uint16_t>(p.udptlSeq + p.opt.renumber);
            line("renumbered by %d", p.opt.renumber);
        }
        if (p.tick == p.renumberAt) p.jumpSeq = p.udptlSeq;
        uint8_t d[2048];
        ssize_t n;
        while ((n = recv(p.fd, d, sizeof d, 0)) > 0) {
            if (p.dead) continue;
            if (p.inOutage()) {
                p.outageRx++;
                continue;
            }
            p.rxPackets++;
            p.rxOctets += n;
            if (p.opt.t38) {
                if (!p.deaf()) receiveUdptl(&p, core, d, static_cast<int>(n));
            } else {
                const uint8_t *payload = nullptr;
                const int count = rtpPayload(d, static_cast<int>(n), &payload);
                int16_t amp[2048];
                const bool noisy = p.dcsSeen > 0 && p.dcsSeen <= p.opt.noisyTrainings;
                for (int i = 0; i < count; i++)
                    amp[i] = p.deaf() ? 0 : saturate(alaw_to_linear(payload[i]) + (noisy ? awgn(noise) : 0));
                if (count > 0) {
                    fax_rx(fax, amp, count);
                    modem_connect_tones_rx(tones, amp, count);
                }
            }
        }
        if (p.opt.t38) {
            t38_terminal_send_timeout(t38, 160);
            if (p.hijacked && !p.dcnSent) sendDcn(&p, core);
            if (p.opt.staleAtMs >= 0 && !p.staleOver) sendStaleCopies(&p);
        } else {
            int16_t amp[160];
            const int made = fax_tx(fax, amp, 160);
            for (int i = p.muted() ? 0 : made; i < 160; i++) amp[i] = 0;
            sendRtp(&p, amp, 160);
        }
        p.tick++;
        if (p.phaseE >= 0 && endTicks < 0) endTicks = 50;
        if (endTicks > 0) endTicks--;
        addMs(&next, 20);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    line("packets %ld %ld %ld %ld", p.rxPackets, p.rxOctets, p.txPackets, p.txOctets);
    line("end");
    if (t38 != nullptr) t38_terminal_free(t38);
    if (fax != nullptr) fax_free(fax);
    if (tones != nullptr) modem_connect_tones_rx_free(tones);
    awgn_free(noise);
    close(p.fd);
    return 0;
}
