// Fax page coding per A4 fine page (1728 x 2200) in CPU time, ours beside libtiff on the same bitmaps: MH and
// MMR (G3 1-D and G4) of a blank, a text-like, a 1-pel checkerboard and a random page. Ours codes
// a BFF page into a BitStream and decodes into a BFF page; libtiff codes scanlines into an
// in-memory TIFF and reads them back with TIFFReadScanline. Goals: decode at least as fast as
// libtiff on every page class and twice as fast on text; encode text 1.5 times as fast.
//
// The transmit page worker: a 10-page text document (BFF file) coded page by page on libuv's
// pool with the header line laid over each page, in MH, MR and MMR, per page in process CPU
// time (all threads), beside libtiff coding the same 10 bitmaps. Goal: as fast as libtiff.
//
// The receive page worker: the whole job of an A4 fine text page (MH decode, BFF append, MH
// re-code, PDF image and its share of the document's MD5) in process CPU time from ProcessPage
// to the statistics, page by page over 100 pages, beside libtiff decoding the same page and
// coding it again in MH; then finishing the 100-page PDF (page tree, metadata,
// cross-references, the trailer with the ID, the BFF end, both files closed), against its goal
// alone: no library in Debian finishes a PDF whose pages are already written.
// Goals: <= 5 ms a page, <= 30 ms the finish.
//
// Every figure is CPU time over repetitions that alternate ours and the other side's, printed
// with their spread.
#include <tiffio.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "faxdoc/bff.h"
#include "faxdoc/bitstream.h"
#include "faxdoc/t4_decode.h"
#include "faxdoc/t4_encode.h"
#include "faxdoc/pdf_writer.h"
#include "faxdoc/t4_rx.h"
#include "faxdoc/t4_tx.h"
#include "runtime/log.h"
#include "tests/faxdoc/support/pages.h"
#include "tools/bench/bench_table.h"

using namespace tarvik;
using namespace tarvik::faxtest;
using namespace benchtable;

namespace {

constexpr int kA4Lines = 2200;

// A TIFF file in memory, for libtiff's client interface.
struct MemFile {
    std::vector<uint8_t> data;
    size_t pos = 0;
};

tmsize_t memRead(thandle_t h, void *buf, tmsize_t n) {
    auto *m = static_cast<MemFile *>(h);
    size_t take = m->pos >= m->data.size() ? 0 : std::min(static_cast<size_t>(n), m->data.size() - m->pos);
    memcpy(buf, m->data.data() + m->pos, take);
    m->pos += take;
    return static_cast<tmsize_t>(take);
}
tmsize_t memWrite(thandle_t h, void *buf, tmsize_t n) {
    auto *m = static_cast<MemFile *>(h);
    if (m->pos + static_cast<size_t>(n) > m->data.size()) m->data.resize(m->pos + static_cast<size_t>(n));
    memcpy(m->data.data() + m->pos, buf, static_cast<size_t>(n));
    m->pos += static_cast<size_t>(n);
    return n;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto *m = static_cast<MemFile *>(h);
    size_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->data.size();
    m->pos = base + off;
    return m->pos;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemFile *>(h)->data.size(); }
int memMap(thandle_t, void **, toff_t *) { return 0; }
void memUnmap(thandle_t, void *, toff_t) {}

TIFF *memOpen(MemFile *m, const char *mode) {
    m->pos = 0;
    return TIFFClientOpen("mem", mode, m, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
}

// How many repetitions each side's figure has.
constexpr int kRepetitions = 7;

// CPU seconds per call of ours and of theirs: kRepetitions batches of each, by turns, of about
// 0.05 s each (at least 3 calls), so that a spell of load elsewhere on the machine falls on both
// sides alike. Both sides run on this thread, or (a pool's jobs) while this thread waits for
// them: the process's CPU time counts either.
struct Pair {
    std::vector<double> ours, theirs;
};
Pair timePair(const std::function<void()> &ours, const std::function<void()> &theirs) {
    ours();  // warm up
    theirs();
    auto batch = [](const std::function<void()> &fn) {
        int n = 0;
        const double start = processCpuSeconds();
        double elapsed = 0;
        while (n < 3 || elapsed < 0.05) {
            fn();
            n++;
            elapsed = processCpuSeconds() - start;
        }
        return elapsed / n;
    };
    Pair p;
    for (int i = 0; i < kRepetitions; i++) {
        p.ours.push_back(batch(ours));
        p.theirs.push_back(batch(theirs));
    }
    return p;
}

Figure cpuFigure(std::vector<double> seconds, double per = 1) {
    for (double &v : seconds) v /= per;
    return Figure::samples(Kind::Time, std::move(seconds));
}

// A speed goal: ours at least `times` as fast as the peer, as a bound on ours / peer.
Goal fasterBy(double times) { return Goal::ratioAtMost(1.0 / times); }

// The transmit worker over a 10-page document in each code, per page.
void benchTransmitWorker(BenchTable &t) {
    constexpr int kPages = 10;
    char tmpl[] = "/tmp/faxdoc_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    std::string file = std::string(tmpl) + "/doc.bff";
    std::vector<Bitmap> pages;
    for (int i = 0; i < kPages; i++) pages.push_back(textPage(kA4Lines, 100 + static_cast<unsigned>(i)));
    if (writeBffDocument(file, pages) != 0) abort();
    const struct {
        const char *name;
        int t4Mode, k;
    } codes[] = {{"MH", 0, T4_K_MH}, {"MR", 1, 2}, {"MMR", 2, T4_K_MMR}};
    for (const auto &c : codes) {
        T4TxParams p{};
        p.bffPath = file.c_str();
        p.t4Mode = c.t4Mode;
        p.verticalResolution = 200;
        p.width = kWidth;
        p.headerMode = 2;
        p.idText = "+49 30 555";
        p.headerText = "Bench";
        p.dateText = "14 Dez 2026 10:00";
        p.totalPages = kPages;
        const Pair cpu = timePair([&] {
            t4ThreadTxContext *ctx = t4ThreadTxCreate(&p, nullptr);
            if (ctx == nullptr) abort();
            int got = 0;
            for (;;) {
                T4TxPage *page = t4ThreadTxGetNextPage(ctx);
                if (page == T4TX_PAGE_BUSY) {
                    uv_run(uv_default_loop(), UV_RUN_ONCE);
                    continue;
                }
                if (page == nullptr) break;
                if (page == T4TX_PAGE_FAILED) abort();
                got++;
            }
            if (got != kPages) abort();
            t4ThreadTxDestroy(ctx);
        }, [&] {
            for (const Bitmap &b : pages) {
                MemFile m;
                TIFF *t = memOpen(&m, "w");
                tiffSetFields(t, b.height, c.k);
                for (int y = 0; y < b.height; y++)
                    TIFFWriteScanline(t, const_cast<uint8_t *>(b.row(y)), static_cast<uint32_t>(y), 0);
                TIFFClose(t);
            }
        });
        t.row(std::string("tx worker page ") + c.name, cpuFigure(cpu.ours, kPages), cpuFigure(cpu.theirs, kPages),
              {fasterBy(1.0)});
    }
    std::filesystem::remove_all(tmpl);
}

// libtiff's side of a page job: decode the received page and code it again in MH, in memory.
void libtiffPageJob(MemFile *in, int height, std::vector<uint8_t> *row) {
    TIFF *r = memOpen(in, "r");
    MemFile out;
    TIFF *w = memOpen(&out, "w");
    tiffSetFields(w, height, T4_K_MH);
    for (int y = 0; y < height; y++) {
        TIFFReadScanline(r, row->data(), static_cast<uint32_t>(y), 0);
        TIFFWriteScanline(w, row->data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(w);
    TIFFClose(r);
}

void benchReceiveWorker(BenchTable &t) {
    constexpr int kPages = 100;
    constexpr int kDocuments = 5;  // finishes measured
    char tmpl[] = "/tmp/faxdoc_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    std::string dir = tmpl;
    Bitmap page = textPage(kA4Lines, 31);
    std::vector<uint8_t> coded = tiffEncode(dir + "/page.tif", page, T4_K_MH);
    MemFile in;
    {
        TIFF *t = memOpen(&in, "w");
        tiffSetFields(t, page.height, T4_K_MH);
        TIFFWriteRawStrip(t, 0, coded.data(), static_cast<tmsize_t>(coded.size()));
        TIFFClose(t);
    }
    std::vector<uint8_t> row(kRowBytes);

    // Each document's pages one by one, every page job of the first beside libtiff's.
    std::vector<double> oursPages, theirsPages, oursFinish;
    for (int doc = 0; doc < kDocuments; doc++) {
        const std::string bff = dir + "/rx" + std::to_string(doc) + ".bff";
        const std::string pdf = dir + "/rx" + std::to_string(doc) + ".pdf";
        T4RxParams p{};
        p.bffPath = bff.c_str();
        p.t4Mode = 0;
        p.verticalResolution = 200;
        p.width = kWidth;
        t4ThreadRxContext *c = t4ThreadRxCreate(&p, nullptr);
        if (c == nullptr) abort();
        for (int i = 0; i < kPages; i++) {
            if (t4ThreadRxBeginPage(c) != 0) abort();
            for (size_t at = 0; at < coded.size(); at += 4096)
                if (t4ThreadRxAddData(c, coded.data() + at,
                                      static_cast<int>(std::min<size_t>(4096, coded.size() - at))) != 0)
                    abort();
            // The job runs on the pool while this thread waits in the loop: the process's CPU.
            double start = processCpuSeconds();
            if (t4ThreadRxProcessPage(c) != 0) abort();
            T4PageStats stats;
            while (t4ThreadRxGetPageStats(c, &stats) != 0) uv_run(uv_default_loop(), UV_RUN_ONCE);
            if (doc == 0) oursPages.push_back(processCpuSeconds() - start);
            if (stats.pageStored != 1 || stats.rtcReceived != 1) abort();
            if (doc != 0) continue;
            start = processCpuSeconds();
            libtiffPageJob(&in, page.height, &row);
            theirsPages.push_back(processCpuSeconds() - start);
        }
        // The finish happens in the destroy: the PDF's end, the BFF's end marker, closing both.
        double start = processCpuSeconds();
        t4ThreadRxDestroy(c);
        oursFinish.push_back(processCpuSeconds() - start);
        std::filesystem::remove(bff);
        std::filesystem::remove(pdf);
    }
    t.row("rx worker page job", cpuFigure(oursPages), cpuFigure(theirsPages), {Goal::atMost(Figure::time(5e-3))});
    t.row("rx worker 100-page finish", cpuFigure(oursFinish), Figure::none(), {Goal::atMost(Figure::time(30e-3))});
    std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
    TIFFSetWarningHandler(nullptr);
    // The workers' library-log lines ("encode page", "queue work") would time the console.
    logLibCompatInit([](void *, const char *, va_list) { return 0; }, nullptr, 0);
    const struct {
        const char *name;
        Bitmap image;
        bool text;
    } pages[] = {
        {"blank", blankPage(kA4Lines), false},
        {"text", textPage(kA4Lines, 7), true},
        {"checkerboard", checkerPage(kA4Lines), false},
        {"random", randomPage(kA4Lines, 11), false},
    };
    const struct {
        const char *name;
        int k;
    } codings[] = {{"MH", T4_K_MH}, {"MMR", T4_K_MMR}};

    BenchTable t("faxdoc", "our page coders and page workers",
                 "libtiff on the same bitmaps");
    for (const auto &p : pages) {
        for (const auto &c : codings) {
            BffStream *page = bffFromBitmap(p.image);
            BitStream *bits = BitStreamCreate(1, 1);
            int lines;
            MemFile tiffFile;
            const Pair enc = timePair([&] {
                BitStreamDelete(bits);
                bits = BitStreamCreate(1, 1);
                int rc = T4Encode(page, bits, c.k, kWidth, 1, 0, 0, &lines);
                if (rc != T4E_OK) { fprintf(stderr, "encode %s %s: %d\n", p.name, c.name, rc); abort(); }
            }, [&] {
                tiffFile = MemFile();
                TIFF *t = memOpen(&tiffFile, "w");
                tiffSetFields(t, p.image.height, c.k);
                for (int y = 0; y < p.image.height; y++)
                    TIFFWriteScanline(t, const_cast<uint8_t *>(p.image.row(y)), static_cast<uint32_t>(y), 0);
                TIFFClose(t);
            });
            std::vector<uint8_t> coded = bitStreamBytes(bits);

            BitStream *in = bitStreamOf(coded);
            BffStream *out = BffStreamCreate();
            std::vector<uint8_t> row(kRowBytes);
            bool refused = false;
            TIFFErrorHandler saved = TIFFSetErrorHandler(nullptr);
            const Pair dec = timePair([&] {
                int total, errors, consecutive, rtc;
                int rc = T4Decode(in, out, c.k, kWidth, 1, &total, &errors, &consecutive, &rtc);
                if (rc != T4D_RESULT_RTC) { fprintf(stderr, "decode %s %s: %d lines %d errors %d\n", p.name, c.name, rc, total, errors); abort(); }
            }, [&] {
                TIFF *t = memOpen(&tiffFile, "r");
                for (int y = 0; y < p.image.height; y++) {
                    if (TIFFReadScanline(t, row.data(), static_cast<uint32_t>(y), 0) < 0) {
                        refused = true;
                        break;
                    }
                }
                TIFFClose(t);
            });
            TIFFSetErrorHandler(saved);

            std::string label = std::string(p.name) + " " + c.name;
            t.row(label + " encode", cpuFigure(enc.ours), cpuFigure(enc.theirs),
                  p.text ? std::vector<Goal>{fasterBy(1.5)} : std::vector<Goal>{});
            // libtiff's 1-D decoder overflows its run buffer on 1729-run lines.
            t.row(label + " decode", cpuFigure(dec.ours),
                  refused ? Figure::absent("libtiff refuses the page") : cpuFigure(dec.theirs),
                  {fasterBy(p.text ? 2.0 : 1.0)});
            BffStreamDelete(page);
            BffStreamDelete(out);
            BitStreamDelete(bits);
            BitStreamDelete(in);
        }
    }
    benchTransmitWorker(t);
    benchReceiveWorker(t);
    t.note("Coding rows: CPU time per A4 fine page (1728 x 2200); a goal of ratio <= 0.50 is twice libtiff's speed.");
    t.note("tx worker: per page of a 10-page text document, header line laid over each page, process CPU time.");
    t.note("rx worker: process CPU time of one A4 fine text page's job (MH decode, BFF, MH re-code, PDF image");
    t.note("and its bytes' share of the document's MD5), beside libtiff decoding it and coding it again in MH;");
    t.note("and of finishing the 100-page PDF (page tree, metadata, cross-references, trailer, both files");
    t.note("closed), against its goal alone: no Debian library finishes a PDF whose pages are already written.");
    return t.print();
}
