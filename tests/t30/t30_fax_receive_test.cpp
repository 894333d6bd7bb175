// Receiving faxes end to end: the engine (build/Tarvik) answers an independent fax machine
// (build/tests/fax_peer on spandsp) that sends a multi-page TIFF over G.711 RTP or T.38, with and
// without ECM, in MH, MR or MMR, at standard or fine resolution. Every page we store must equal
// the peer's TIFF page, in the BFF file (read with our reader) and in the PDF (read back with
// poppler's pdfimages), and spandsp must call the call a success. A second group lets the peer
// fall silent or hang up in the middle, and checks how the job ends; a third loses or renumbers
// what the caller sends in the middle of the document, and the receiver must hear again. A last
// call runs while hostile binary file transfers decode on the engine's worker pool.
//
// Calls run in real time, so each group runs its calls in parallel threads, each call with its
// own engine, peer and folder.

#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faxdoc/bff.h"
#include "faxdoc/t434.h"
#include "tests/faxdoc/support/pages.h"
#include "tests/t30/support/fax_call.h"

namespace tarvik {
namespace {

using faxcall::CallResult;
using faxcall::CallSetup;
using faxtest::Bitmap;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/t30_fax_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::vector<Bitmap> tiffPages(const std::string &path) {
    std::vector<Bitmap> pages;
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) return pages;
    do {
        uint32_t width = 0, height = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
        if (width != faxtest::kWidth) break;
        Bitmap b(static_cast<int>(height));
        for (uint32_t y = 0; y < height; y++)
            if (TIFFReadScanline(t, b.row(static_cast<int>(y)), y, 0) < 0) break;
        pages.push_back(b);
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return pages;
}

Bitmap doubledRows(const Bitmap &b) {
    Bitmap d(b.height * 2);
    for (int y = 0; y < b.height; y++) {
        memcpy(d.row(2 * y), b.row(y), faxtest::kRowBytes);
        memcpy(d.row(2 * y + 1), b.row(y), faxtest::kRowBytes);
    }
    return d;
}

// The pages of a BFF document; empty when it is not a valid document.
std::vector<Bitmap> bffPages(const std::string &path) {
    std::vector<Bitmap> pages;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return pages;
    BffStream *whole = BffStreamReadFromFile(f);
    const bool valid = whole != nullptr && BffValidate(whole, nullptr, nullptr) == 0;
    BffStreamDelete(whole);
    for (int n = 1; valid; n++) {
        int last = 1;
        BffStream *page = BffStreamCreateFromFile(f, n, &last, nullptr, 0);
        if (page == nullptr) break;
        bool ok;
        pages.push_back(faxtest::bitmapFromBff(page, &ok));
        BffStreamDelete(page);
        if (last) break;
    }
    fclose(f);
    return pages;
}

// The page images of a PDF as pdfimages writes them (PBM, 1 = black).
std::vector<Bitmap> pdfPages(const std::string &pdf, const std::string &dir) {
    std::vector<Bitmap> pages;
    const std::string prefix = dir + "/pdfimg";
    if (system(("pdfimages '" + pdf + "' '" + prefix + "' 2>/dev/null").c_str()) != 0) return pages;
    for (int i = 0;; i++) {
        char name[32];
        snprintf(name, sizeof name, "-%03d.pbm", i);
        std::ifstream in(prefix + name, std::ios::binary);
        if (!in) break;
        std::string magic;
        int w = 0, h = 0;
        in >> magic >> w >> h;
        in.get();
        if (magic != "P4" || w != faxtest::kWidth) break;
        Bitmap b(h);
        in.read(reinterpret_cast<char *>(b.bits.data()), static_cast<std::streamsize>(b.bits.size()));
        pages.push_back(b);
    }
    return pages;
}

// The status texts in order, repeats of one text in a row counted once, without the calling
// tone an answering modem may hear, and without the trainings that FTT refused (the caller then
// sends its DCS again): "303 RX DCS", "304 RX TCF", "303 RX DCS" counts as "303 RX DCS".
std::vector<std::string> statusSequence(const CallResult &r) {
    std::vector<std::string> seq;
    for (const faxcall::Status &s : r.statuses) {
        if (s.status == "301 RX CNG") continue;
        if (s.status == "303 RX DCS" && seq.size() >= 2 && seq.back() == "304 RX TCF" &&
            seq[seq.size() - 2] == "303 RX DCS") {
            seq.pop_back();
            continue;
        }
        if (seq.empty() || seq.back() != s.status) seq.push_back(s.status);
    }
    return seq;
}

int trainings(const CallResult &r) {
    int n = 0;
    for (const faxcall::Status &s : r.statuses) n += s.status == "304 RX TCF";
    return n;
}

// The FCF (X bit aside) of a peer's line when it reports a frame the peer sent (`direction`
// "tx") or received ("rx"), or -1.
int fcfOf(const std::string &l, const std::string &direction) {
    unsigned ff = 0, c8 = 0, fcf = 0;
    return l.rfind(direction + " FF ", 0) == 0 && sscanf(l.c_str() + 3, "%x %x %x", &ff, &c8, &fcf) == 3
               ? static_cast<int>(fcf & 0x7F)
               : -1;
}

// The bytes after the FCF of each frame the peer sent ("tx") or received ("rx") with FCF `fcf`
// (X bit aside), in our bit order.
std::vector<std::vector<int>> peerFrames(const CallResult &r, const std::string &direction, int fcf) {
    std::vector<std::vector<int>> frames;
    for (const std::string &l : r.peerLines) {
        if (fcfOf(l, direction) != fcf) continue;
        std::istringstream in(l.substr(3));
        std::vector<int> bytes;
        unsigned b;
        while (in >> std::hex >> b) bytes.push_back(static_cast<int>(b));
        frames.emplace_back(bytes.begin() + 3, bytes.end());
    }
    return frames;
}
std::vector<std::vector<int>> peerSent(const CallResult &r, int fcf) { return peerFrames(r, "tx", fcf); }

uint8_t reversed(int b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; i++) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
}

// The ECM frames spandsp sent, block by block, as its PPS frames count them: the frame count
// (less one) of each page and block, a repeated PPS counted once.
int peerEcmFrames(const CallResult &r) {
    std::set<std::pair<int, int>> blocks;
    int frames = 0;
    for (const std::vector<int> &pps : peerSent(r, 0x7D))
        if (pps.size() >= 4 && blocks.insert({reversed(pps[1]), reversed(pps[2])}).second)
            frames += reversed(pps[3]) + 1;
    return frames;
}

// The received documents in `dir`: its .bff and .pdf files.
std::vector<std::string> documents(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".bff" || ext == ".pdf") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string peerTail(const CallResult &r) {
    std::string text;
    const size_t from = r.peerLines.size() > 12 ? r.peerLines.size() - 12 : 0;
    for (size_t i = from; i < r.peerLines.size(); i++) text += r.peerLines[i].substr(0, 80) + "\n";
    return text;
}

// The received document in `dir` (the BFF file and the PDF beside it, nothing else) holds the
// pages of the TIFF the peer sent, `pages` of them.
void expectPagesAsSent(const std::string &dir, const std::string &bffFile, bool fine, size_t pages) {
    const std::vector<Bitmap> sent = tiffPages(dir + "/sent.tif");
    ASSERT_EQ(sent.size(), pages);
    const std::string bff = dir + "/" + bffFile;
    const std::vector<Bitmap> stored = bffPages(bff);
    ASSERT_EQ(stored.size(), sent.size());
    const std::string pdf = bff.substr(0, bff.size() - 4) + ".pdf";
    // One document however often the caller trained.
    EXPECT_EQ(documents(dir), (std::vector<std::string>{bffFile, std::filesystem::path(pdf).filename().string()}));
    const std::vector<Bitmap> inPdf = pdfPages(pdf, dir);
    ASSERT_EQ(inPdf.size(), sent.size());
    for (size_t p = 0; p < sent.size(); p++) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        // BFF pages are always fine: a standard page has every line twice.
        EXPECT_TRUE(stored[p] == (fine ? sent[p] : doubledRows(sent[p]))) << stored[p].height << " lines stored";
        EXPECT_TRUE(inPdf[p] == sent[p]) << inPdf[p].height << " lines in the PDF";
    }
}

struct Scenario {
    const char *name;
    bool t38;
    bool ecm;
    const char *coding;  // what the peer offers: "mh", "mr" or "mmr"
    bool fine;
    const char *compression;
    const char *bffFile;  // "" lets the job name the file
    int dropPacket = 0;       // T.38: the peer loses this packet of the first page once
    int retransmissions = 0;  // PPR frames we send
    bool loseCfr = false;     // the peer does not hear our first CFR and trains again
    // T.38: "rx FCF N" spoils (FCS bad) the Nth frame of FCF the peer receives, "tx FCF N" one it
    // sends, as line noise would.
    const char *spoil = "";
};

// Every pair of {RTP, T.38} x {ECM, none} x {MH, MR, MMR} x {standard, fine} at least once (MMR
// needs ECM).
const Scenario kScenarios[] = {
    {"T.38 ECM MH standard", true, true, "mh", false, "T.4-MH", ""},
    {"T.38 ECM MR fine", true, true, "mr", true, "T.4-MR", "named.bff"},
    {"T.38 MH fine", true, false, "mh", true, "T.4-MH", ""},
    {"T.38 MR standard", true, false, "mr", false, "T.4-MR", ""},
    {"T.38 ECM MMR fine", true, true, "mmr", true, "T.6-MMR", ""},
    {"RTP ECM MMR standard", false, true, "mmr", false, "T.6-MMR", ""},
    {"RTP MH standard", false, false, "mh", false, "T.4-MH", ""},
    {"RTP ECM MR fine", false, true, "mr", true, "T.4-MR", ""},
    // A frame lost on the way is asked for again.
    {"T.38 ECM lost frame", true, true, "mr", true, "T.4-MR", "", 40, 1},
    // The caller does not hear our CFR: it sends DCS and TCF again, and we train anew.
    {"T.38 ECM lost CFR", true, true, "mmr", false, "T.6-MMR", "", 0, 0, true},
    {"T.38 lost CFR", true, false, "mh", false, "T.4-MH", "named.bff", 0, 0, true},
    {"RTP lost CFR", false, false, "mr", true, "T.4-MR", "", 0, 0, true},
    // The caller does not hear our MCF: it repeats MPS (EOP, PPS) and gets MCF again.
    {"T.38 lost MCF after page 1", true, false, "mh", true, "T.4-MH", "", 0, 0, false, "rx 31 1"},
    {"T.38 lost MCF after the last page", true, false, "mr", false, "T.4-MR", "", 0, 0, false, "rx 31 2"},
    {"T.38 ECM lost MCF after the last page", true, true, "mmr", true, "T.6-MMR", "", 0, 0, false, "rx 31 2"},
    // We do not get the caller's DCS whole: it trains for nothing, and repeats its DCS.
    {"T.38 spoiled DCS", true, false, "mh", false, "T.4-MH", "", 0, 0, false, "tx 41 1"},
    {"T.38 ECM spoiled DCS", true, true, "mr", true, "T.4-MR", "", 0, 0, false, "tx 41 1"},
};
constexpr int kPages = 2;

TEST(T30FaxReceive, PagesFromAnIndependentFaxMachine) {
    constexpr size_t n = std::size(kScenarios);
    std::vector<TempDir> dirs(n);
    std::vector<CallResult> results(n);
    std::vector<std::thread> calls;
    for (size_t i = 0; i < n; i++) {
        const Scenario &s = kScenarios[i];
        CallSetup setup;
        setup.t38 = s.t38;
        const std::string tiff = dirs[i].path() + "/sent.tif";
        setup.peerArgs = {"--calling", "--ident", "PEER 1", "--make-tiff", tiff, "--tx-tiff", tiff,
                          "--pages", std::to_string(kPages), "--coding", s.coding, "--seconds", "80"};
        if (!s.fine) setup.peerArgs.push_back("--standard");
        if (!s.ecm) setup.peerArgs.push_back("--no-ecm");
        if (s.dropPacket > 0) setup.peerArgs.insert(setup.peerArgs.end(), {"--drop-page-packet", std::to_string(s.dropPacket)});
        if (s.loseCfr) setup.peerArgs.push_back("--lose-cfr");
        if (s.spoil[0] != '\0') {
            setup.peerArgs.push_back("--spoil");
            std::istringstream words(s.spoil);
            for (std::string w; words >> w;) setup.peerArgs.push_back(w);
        }
        setup.keepAs = s.name;
        setup.jobJson = std::string("{\"command\":\"faxReceive\",\"jobId\":\"rx\",\"channelName\":\"line\","
                                    "\"maxCompression\":\"T.6-MMR\",\"csid\":\"OUR 2\",\"cmdId\":\"c1\"") +
                        (s.bffFile[0] != '\0' ? std::string(",\"bffFile\":\"") + s.bffFile + "\"" : "");
        calls.emplace_back([&, i, setup] { results[i] = faxcall::runCall(dirs[i].path(), setup); });
    }
    for (std::thread &c : calls) c.join();

    for (size_t i = 0; i < n; i++) {
        const Scenario &s = kScenarios[i];
        const CallResult &r = results[i];
        SCOPED_TRACE(s.name);
        ASSERT_EQ(r.failure, "") << peerTail(r);
        EXPECT_EQ(r.phaseE, 0) << peerTail(r);
        const std::vector<std::string> expected = {"300 TX CED",  "302 TX V21 PREAMBLE", "303 RX DCS", "304 RX TCF",
                                                   "305 RX PAGE", "306 RX END OK",       "105 OPERATION FINISHED"};
        EXPECT_EQ(statusSequence(r), expected) << peerTail(r);
        if (trainings(r) > 1) printf("[ NOTE     ] %s: %d trainings\n", s.name, trainings(r));
        int pageStatuses = 0;
        for (const faxcall::Status &st : r.statuses) {
            EXPECT_EQ(st.errorText, "") << st.status;
            if (st.status == "305 RX PAGE") pageStatuses++;
        }
        EXPECT_GE(pageStatuses, kPages);
        ASSERT_GE(r.statuses.size(), 2u);
        const faxcall::Status &end = r.statuses[r.statuses.size() - 2];
        EXPECT_EQ(end.pagesCompleted, kPages);
        EXPECT_EQ(end.ecm, s.ecm ? 1 : 0);
        EXPECT_EQ(end.compression, s.compression);
        EXPECT_EQ(end.fineResolution, s.fine ? 1 : 0);
        EXPECT_EQ(end.ecmRetransmissions, s.retransmissions);
        if (s.retransmissions > 0) {
            EXPECT_GE(end.ecmErrorBlocks, 1);
        }
        EXPECT_EQ(end.ecmTotalBlocks, peerEcmFrames(r));
        if (s.loseCfr) {
            EXPECT_GE(peerSent(r, 0x41).size(), 2u) << "the peer never trained again";
        }
        if (s.spoil[0] != '\0') {
            const std::string spoiled = std::string("spoiled ") + std::string(s.spoil, 2) + " frame";
            EXPECT_TRUE(std::any_of(r.peerLines.begin(), r.peerLines.end(),
                                    [&](const std::string &l) { return l.rfind(spoiled, 0) == 0; }))
                << "nothing was spoiled\n" << peerTail(r);
        }
        if (s.bffFile[0] != '\0') {
            EXPECT_EQ(end.bffFile, s.bffFile);
        } else {
            EXPECT_EQ(end.bffFile.rfind("doc-", 0), 0u) << end.bffFile;
        }
        ASSERT_NE(end.bffFile, "");
        expectPagesAsSent(dirs[i].path(), end.bffFile, s.fine, kPages);
    }
}

// The position of the first peer line at or after `from` that begins with `prefix`.
std::vector<std::string>::const_iterator peerLine(const CallResult &r, std::vector<std::string>::const_iterator from,
                                                 const std::string &prefix) {
    return std::find_if(from, r.peerLines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
}

bool isPostPage(int fcf) { return fcf == 0x72 || fcf == 0x74 || fcf == 0x7D; }  // MPS, EOP, PPS
bool isAnswer(int fcf) { return fcf == 0x31 || fcf == 0x32 || fcf == 0x33 || fcf == 0x3D; }  // MCF, RTN, RTP, PPR

// The line loses or changes what the caller sends in the middle of a 3-page document, and the
// receiver must hear it again and keep every page it can: the line down for a second both ways
// (the caller's count of datagrams moves on by more than the window meanwhile), every datagram
// renumbered with nothing lost, the whole post-page command after the last page lost (the caller
// repeats it after its T4), the caller's count stepping back 50 numbers in the middle of a page
// (it reuses numbers taken already), that step followed by a relay's stale copies still
// numbered from before it, and over RTP the caller's count starting again 1000 back. With ECM
// every page arrives whole; without, a page with a hole is judged, and the call goes on.
TEST(T30FaxReceive, HearsAgainAfterALoss) {
    enum class Loss { Outage, Renumbered, PostPageLost, CountBack, StepBack, StaleCopies };
    struct Case {
        const char *name;
        bool t38;
        bool ecm;
        Loss loss;
        std::vector<std::string> peerArgs;
        bool noRepeat = false;  // with ECM: not even a frame is asked for again
    };
    const Case cases[] = {
        {"T.38 line down 1 s, ECM", true, true, Loss::Outage, {"--outage", "1000"}},
        {"T.38 line down 1 s, no ECM", true, false, Loss::Outage, {"--outage", "1000"}},
        // A relay that renumbers, the datagrams carrying two secondaries as most peers send them.
        {"T.38 renumbered, no ECM", true, false, Loss::Renumbered, {"--renumber", "30000", "--secondaries", "2"}},
        {"T.38 PPS-EOP lost, ECM", true, true, Loss::PostPageLost, {"--lose-tx", "7D", "3"}},
        // The caller reuses numbers taken already: nothing is lost. Without secondaries a datagram
        // lost right at the step could not be told from none, so the frame across the step may be
        // asked for again; with three, whatever frame's end or chunk the step falls next to, the
        // secondaries go on from the last packet taken beyond doubt and the step costs nothing.
        {"T.38 count 50 back, ECM", true, true, Loss::StepBack, {"--renumber", "-50"}},
        {"T.38 count 30 back, ECM", true, true, Loss::StepBack, {"--renumber", "-30"}},
        {"T.38 count 50 back, ECM, 3 secondaries", true, true, Loss::StepBack,
         {"--renumber", "-50", "--secondaries", "3"}, true},
        // 1.5 s after the step a relay sends again, for 150 ms, what went out 1.6 s earlier (the
        // last 100 ms before the step and the first 50 ms after it) or 2 s earlier (all before
        // it). The page's data take 50 to 60 numbers in those 1.5 s, so the count is back where
        // it stood at the step, and the copies from before it carry numbers it has taken again
        // for other packets. They are copies all the same: the page must come out as sent.
        {"T.38 count 50 back, stale copies, no ECM", true, false, Loss::StaleCopies,
         {"--renumber", "-50", "--stale-copies", "1500", "1600", "150"}},
        {"T.38 count 50 back, stale copies, no ECM, 2 secondaries", true, false, Loss::StaleCopies,
         {"--renumber", "-50", "--stale-copies", "1500", "2000", "150", "--secondaries", "2"}},
        {"T.38 count 50 back, stale copies, ECM", true, true, Loss::StaleCopies,
         {"--renumber", "-50", "--stale-copies", "1500", "2000", "150"}},
        {"T.38 count 50 back, stale copies, ECM, 3 secondaries", true, true, Loss::StaleCopies,
         {"--renumber", "-50", "--stale-copies", "1500", "1600", "150", "--secondaries", "3"}, true},
        {"RTP count 1000 back, ECM", false, true, Loss::CountBack, {"--renumber", "-1000"}},
    };
    constexpr int kLossPages = 3;
    std::vector<TempDir> dirs(std::size(cases));
    std::vector<CallResult> results(std::size(cases));
    std::vector<std::thread> calls;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        CallSetup setup;
        setup.t38 = c.t38;
        const std::string tiff = dirs[i].path() + "/sent.tif";
        setup.peerArgs = {"--calling", "--make-tiff", tiff,     "--tx-tiff", tiff,
                          "--pages",   std::to_string(kLossPages), "--seconds", "100"};
        setup.peerArgs.insert(setup.peerArgs.end(), c.peerArgs.begin(), c.peerArgs.end());
        if (!c.ecm) setup.peerArgs.push_back("--no-ecm");
        setup.jobJson = "{\"command\":\"faxReceive\",\"jobId\":\"rx\",\"channelName\":\"line\","
                        "\"maxCompression\":\"T.6-MMR\"";
        setup.seconds = 100;
        setup.keepAs = c.name;
        calls.emplace_back([&, i, setup] { results[i] = faxcall::runCall(dirs[i].path(), setup); });
    }
    for (std::thread &c : calls) c.join();
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        const CallResult &r = results[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(r.failure, "") << peerTail(r);
        const auto begin = r.peerLines.begin(), end = r.peerLines.end();
        switch (c.loss) {
        case Loss::Outage: {
            // The caller's count moved on by more than the window meanwhile.
            const auto ends = peerLine(r, begin, "outage ends ");
            ASSERT_NE(ends, end) << peerTail(r);
            long droppedRx = 0, droppedTx = 0;
            ASSERT_EQ(sscanf(ends->c_str(), "outage ends %ld %ld", &droppedRx, &droppedTx), 2);
            EXPECT_GT(droppedTx, 20) << *ends;
            // The first post-page command the caller sent after the outage is answered before
            // the caller sends anything more: a loss left from the page must not spoil it.
            const auto command =
                std::find_if(ends, end, [](const std::string &l) { return isPostPage(fcfOf(l, "tx")); });
            ASSERT_NE(command, end) << peerTail(r);
            const auto next = std::find_if(command + 1, end, [](const std::string &l) {
                return isAnswer(fcfOf(l, "rx")) || fcfOf(l, "tx") >= 0;
            });
            ASSERT_NE(next, end) << peerTail(r);
            EXPECT_TRUE(isAnswer(fcfOf(*next, "rx"))) << "no answer to " << *command << " before " << *next;
            break;
        }
        case Loss::Renumbered:
        case Loss::CountBack:
        case Loss::StepBack:
        case Loss::StaleCopies: {
            // The jump came between the ends of the first and the second page.
            const auto firstPage = peerLine(r, begin, "phase-d ");
            ASSERT_NE(firstPage, end) << peerTail(r);
            const auto jump = peerLine(r, firstPage, "renumbered by ");
            ASSERT_NE(jump, end) << peerTail(r);
            EXPECT_NE(peerLine(r, jump, "phase-d "), end) << peerTail(r);
            if (c.loss != Loss::StaleCopies) break;
            // Copies of page data from before the jump, under numbers taken again since, went out
            // while the page's data still did: before the caller's post-page command.
            const auto copies = peerLine(r, jump, "stale copies ");
            ASSERT_NE(copies, end) << peerTail(r);
            int sent = 0, reused = 0, page = 0;
            ASSERT_EQ(sscanf(copies->c_str(), "stale copies %d %d %d", &sent, &reused, &page), 3) << *copies;
            EXPECT_GT(reused, 0) << *copies;
            EXPECT_GT(page, 0) << *copies;
            const auto command =
                std::find_if(jump, end, [](const std::string &l) { return isPostPage(fcfOf(l, "tx")); });
            EXPECT_LT(copies, command) << peerTail(r);
            break;
        }
        case Loss::PostPageLost: {
            // The whole command was lost, and its repeat was answered with MCF.
            const auto lost = peerLine(r, begin, "lost tx 7D ");
            ASSERT_NE(lost, end) << peerTail(r);
            const auto repeat = std::find_if(lost, end, [](const std::string &l) { return fcfOf(l, "tx") == 0x7D; });
            ASSERT_NE(repeat, end) << peerTail(r);
            EXPECT_NE(std::find_if(repeat, end, [](const std::string &l) { return fcfOf(l, "rx") == 0x31; }), end)
                << peerTail(r);
            break;
        }
        }
        // And the call goes on to the end of the document, at both ends.
        EXPECT_EQ(r.phaseE, 0) << peerTail(r);
        ASSERT_GE(r.statuses.size(), 2u);
        const faxcall::Status &last = r.statuses[r.statuses.size() - 2];
        EXPECT_EQ(last.status, "306 RX END OK");
        EXPECT_EQ(last.errorText, "");
        EXPECT_EQ(last.pagesCompleted, kLossPages);
        // Without ECM a page with a hole is judged as any page: only an outage leaves one.
        if (!c.ecm && c.loss == Loss::Outage) continue;
        if (c.ecm && c.loss == Loss::Outage) {
            EXPECT_GE(last.ecmRetransmissions, 1);  // the frames of the hole are asked for again
        }
        if (c.noRepeat) {
            EXPECT_EQ(last.ecmRetransmissions, 0);
        }
        expectPagesAsSent(dirs[i].path(), last.bffFile, true, kLossPages);
    }
}

struct Disturbance {
    const char *name;
    std::vector<std::string> peerArgs;  // empty: nobody calls
    std::vector<std::string> statuses;  // in order, repeats counted once
    const char *error;                  // errorText of the status before "105 OPERATION FINISHED"
    std::vector<std::string> orStatuses = {};  // another order the timers may give
    bool lineDead = false;  // the job ends within T2 of the moment the peer reports "line dead"
};

// Over T.38, where a peer that goes away simply stops sending.
TEST(T30FaxReceive, SilentOrHangingUpPeer) {
    const std::vector<std::string> upToPage = {"300 TX CED", "302 TX V21 PREAMBLE", "303 RX DCS", "304 RX TCF",
                                               "305 RX PAGE"};
    auto with = [](std::vector<std::string> v, std::initializer_list<const char *> more) {
        for (const char *m : more) v.push_back(m);
        return v;
    };
    const char *timeout = "405 Timeout, no fax communication established";
    const std::vector<Disturbance> cases = {
        // Nobody calls: CSI and DIS are repeated until T1 or the sixth repeat ends the job. When
        // T1 expires while the DCN after the sixth repeat is still going out, "100 IDLE" says so.
        {"no caller", {}, {"300 TX CED", "302 TX V21 PREAMBLE", "307 RX END ERROR", "105 OPERATION FINISHED"}, timeout,
         {"300 TX CED", "302 TX V21 PREAMBLE", "307 RX END ERROR", "100 IDLE", "105 OPERATION FINISHED"}},
        // The caller is gone after its DCS: no training check comes, CSI and DIS go unanswered.
        {"silent after DCS", {"--fall-silent", "tcf"},
         {"300 TX CED", "302 TX V21 PREAMBLE", "303 RX DCS", "307 RX END ERROR", "105 OPERATION FINISHED"}, timeout},
        // The caller falls silent inside an ECM block: the block timer ends the job.
        {"silent in an ECM page", {"--fall-silent", "page"},
         with(upToPage, {"307 RX END ERROR", "105 OPERATION FINISHED"}), "408 Received Page bad"},
        // The caller hangs up in place of its post-page command.
        {"DCN after an ECM page", {"--dcn-for-post-page"}, with(upToPage, {"105 OPERATION FINISHED"}),
         "406 Received disconnect (DCN)"},
        {"DCN after a page", {"--no-ecm", "--dcn-for-post-page"},
         with(upToPage, {"204 TX PAGE", "105 OPERATION FINISHED"}), "406 Received disconnect (DCN)"},
        // The line goes dead both ways for good in the first page: no page data and no
        // post-page command come, and T2 ends the job however far the page had come.
        {"line dead after the page's training", {"--no-ecm", "--line-dead", "page-start"},
         with(upToPage, {"307 RX END ERROR", "105 OPERATION FINISHED"}), "408 Received Page bad", {}, true},
        {"line dead at the page's carrier end", {"--no-ecm", "--line-dead", "page-end"},
         with(upToPage, {"307 RX END ERROR", "105 OPERATION FINISHED"}), "408 Received Page bad", {}, true},
    };
    std::vector<TempDir> dirs(cases.size());
    std::vector<CallResult> results(cases.size());
    std::vector<std::thread> calls;
    for (size_t i = 0; i < cases.size(); i++) {
        CallSetup setup;
        setup.t38 = true;
        setup.noPeer = cases[i].peerArgs.empty();
        const std::string tiff = dirs[i].path() + "/sent.tif";
        setup.peerArgs = {"--calling", "--make-tiff", tiff, "--tx-tiff", tiff, "--seconds", "100"};
        setup.peerArgs.insert(setup.peerArgs.end(), cases[i].peerArgs.begin(), cases[i].peerArgs.end());
        setup.jobJson = "{\"command\":\"faxReceive\",\"jobId\":\"rx\",\"channelName\":\"line\","
                        "\"maxCompression\":\"T.6-MMR\"";
        setup.seconds = 100;
        setup.peerGraceSeconds = 0;
        setup.keepAs = cases[i].name;
        calls.emplace_back([&, i, setup] { results[i] = faxcall::runCall(dirs[i].path(), setup); });
    }
    for (std::thread &c : calls) c.join();
    for (size_t i = 0; i < cases.size(); i++) {
        const Disturbance &c = cases[i];
        const CallResult &r = results[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(r.failure, "") << peerTail(r);
        const std::vector<std::string> seq = statusSequence(r);
        if (c.orStatuses.empty() || seq != c.orStatuses) {
            EXPECT_EQ(seq, c.statuses) << peerTail(r);
        }
        ASSERT_GE(r.statuses.size(), 2u);
        EXPECT_EQ(r.statuses[r.statuses.size() - 2].errorText, c.error);
        EXPECT_EQ(r.statuses.back().errorText, "");
        if (c.lineDead) {
            const auto dead = peerLine(r, r.peerLines.begin(), "line dead ");
            ASSERT_NE(dead, r.peerLines.end()) << peerTail(r);
            // T2 (6 s), with room for a loaded machine; the peer's clock started before the job.
            const int endedMs = r.statuses[r.statuses.size() - 2].ms - atoi(dead->c_str() + 10);
            EXPECT_LE(endedMs, 6000 + 3000) << *dead;
            printf("[ NOTE     ] %s: the job ended %.1f s after the line died\n", c.name, endedMs / 1000.0);
        }
    }
}

// A receive job whose file cannot be made (a FIFO or a folder holds its name) ends at the DCS
// and sends DCN once the caller's training is over, so that the caller hears it: spandsp ends at
// once, as after any DCN in reply to its training, instead of training again until it gives up
// some 30 s later.
TEST(T30FaxReceive, CallerHearsTheDcnOfAReceiverWithoutItsFile) {
    struct Case {
        const char *name;
        bool t38;
        const char *at;  // "fifo" or "folder"
    };
    const Case cases[] = {
        {"RTP, a FIFO at the name", false, "fifo"},
        {"T.38, a folder at the name", true, "folder"},
    };
    std::vector<TempDir> dirs(std::size(cases));
    std::vector<CallResult> results(std::size(cases));
    std::vector<double> seconds(std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const std::string taken = dirs[i].path() + "/in.bff";
        if (std::string(cases[i].at) == "fifo") {
            ASSERT_EQ(mkfifo(taken.c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(std::filesystem::create_directory(taken));
        }
    }
    std::vector<std::thread> calls;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        CallSetup setup;
        setup.t38 = c.t38;
        const std::string tiff = dirs[i].path() + "/sent.tif";
        setup.peerArgs = {"--calling", "--make-tiff", tiff, "--tx-tiff", tiff, "--pages", "1", "--seconds", "80"};
        setup.jobJson = "{\"command\":\"faxReceive\",\"jobId\":\"rx\",\"channelName\":\"line\","
                        "\"maxCompression\":\"T.6-MMR\",\"bffFile\":\"in.bff\"";
        setup.seconds = 80;
        // The peer ends within moments of our DCN; one that trains again needs 30 s more.
        setup.peerGraceSeconds = 10;
        setup.keepAs = c.name;
        calls.emplace_back([&, i, setup] {
            const auto start = std::chrono::steady_clock::now();
            results[i] = faxcall::runCall(dirs[i].path(), setup);
            seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
    }
    for (std::thread &c : calls) c.join();
    for (size_t i = 0; i < std::size(cases); i++) {
        const CallResult &r = results[i];
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(r.failure, "") << peerTail(r);
        EXPECT_EQ(statusSequence(r), (std::vector<std::string>{"300 TX CED", "302 TX V21 PREAMBLE", "303 RX DCS",
                                                               "105 OPERATION FINISHED"}));
        ASSERT_GE(r.statuses.size(), 2u);
        EXPECT_EQ(r.statuses[r.statuses.size() - 2].errorText, "412 Cannot create Rx-File");
        // One training, answered by our DCN.
        EXPECT_EQ(peerSent(r, 0x41).size(), 1u) << peerTail(r);
        EXPECT_EQ(peerFrames(r, "rx", 0x5F).size(), 1u) << peerTail(r);
        EXPECT_NE(r.phaseE, -1) << "the peer did not end\n" << peerTail(r);
        printf("[ NOTE     ] %s: phase E %d after %.1f s\n", cases[i].name, r.phaseE, seconds[i]);
    }
}

// Received binary file transfers decode on the engine's worker pool, where the page workers of
// every call run too. Four that once kept the whole pool busy for ever are decoding (through the
// receive job a call uses, started by the test layer) while an ordinary fax comes in on a
// channel: its page is confirmed, the four end as undecodable, and "exit" ends the engine.
TEST(T30FaxReceive, PageConfirmedAndExitWhileFourHostileTransfersDecode) {
    TempDir dir;
    CallSetup setup;
    setup.engine = "Tarvik-testlayer";
    const std::string tiff = dir.path() + "/sent.tif";
    setup.peerArgs = {"--calling", "--make-tiff", tiff, "--tx-tiff", tiff, "--pages", "1", "--seconds", "60"};
    setup.jobJson = "{\"command\":\"faxReceive\",\"jobId\":\"rx\",\"channelName\":\"line\","
                    "\"maxCompression\":\"T.6-MMR\"";
    setup.seconds = 60;
    // An indefinite-length content [30] followed by 00 20 where its end-of-contents belongs.
    const std::string hostile = "77803080bc0403020600be800401410020";
    constexpr int kHostile = 4;
    for (int i = 0; i < kHostile; i++) {
        const std::string job = "\"jobId\":\"bft" + std::to_string(i) + "\"";
        setup.firstLines.push_back("{\"command\":\"testT434Receive\"," + job + ",\"data\":\"" + hostile + "\"}");
        setup.lastLines.push_back("{\"command\":\"testT434Result\"," + job + "}");
    }
    const CallResult r = faxcall::runCall(dir.path(), setup);
    ASSERT_EQ(r.failure, "") << peerTail(r);
    EXPECT_EQ(r.phaseE, 0) << peerTail(r);
    int started = 0, undecodable = 0, confirmed = 0;
    for (const faxcall::Status &s : r.statuses) {
        started += s.status == "testT434Receive" && s.result == 0;
        undecodable += s.status == "testT434Result" && s.result == T434_ERR_ASN1;
        confirmed += s.status == "306 RX END OK" && s.pagesCompleted == 1;
    }
    EXPECT_EQ(started, kHostile);
    EXPECT_EQ(undecodable, kHostile);
    EXPECT_GE(confirmed, 1);
    // The peer heard MCF (FCF 31), never RTN (32), for its page.
    bool mcf = false;
    for (const std::string &l : r.peerLines) {
        EXPECT_NE(l, "rx FF C8 32");
        mcf |= l == "rx FF C8 31";
    }
    EXPECT_TRUE(mcf) << peerTail(r);
    // A pool kept busy holds the engine after "exit" for ever, and the call kills it (-1). How
    // long it takes to end otherwise is no measure of that: the exit waits for the work still on
    // the pool and, in a sanitized build, scans the memory for leaks, 2.5 s on a loaded machine.
    EXPECT_GE(r.exitMs, 0) << "the engine did not end after \"exit\"";
}

}  // namespace
}  // namespace tarvik
