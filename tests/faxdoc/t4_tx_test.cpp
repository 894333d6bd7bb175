// The transmit page worker on libuv's pool: a BFF file coded page by page in MH, MR and MMR at
// fine and standard resolution with the header line in each mode, read back by libtiff; the
// page sequence; refusal of a damaged file; dump files; a destroy while the job runs (the
// *Concurrent case also runs under ThreadSanitizer from scripts/test).
#include "faxdoc/t4_tx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <uv.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "faxdoc/header_line.h"
#include "tests/faxdoc/support/pages.h"
#include "tests/faxdoc/support/worker_fixture.h"

namespace tarvik {
namespace {

using namespace faxtest;

// Row count of the pages that most tests use. Without a header line a page codes to 300 lines at
// fine resolution and 150 at standard, where every other row is dropped.
constexpr int kPageHeight = 300;

// Leading all-white rows.
int topMargin(const Bitmap &b) {
    // A row is white when all its bytes are zero. The height check comes first, so an all-white
    // page ends the scan at b.height and no row past the bitmap is read.
    int m = 0;
    while (m < b.height && std::all_of(b.row(m), b.row(m) + kRowBytes, [](uint8_t v) { return v == 0; })) m++;
    return m;
}

// Three pages whose blank top margins are long (150 rows), short (10) and none.
std::vector<Bitmap> threePages() {
    Bitmap a = textPage(kPageHeight, 1);
    Bitmap b = textPage(kPageHeight, 2);
    // Ink in row 10 ends the blank margin there, so topMargin gives 10 for this page. The ink in
    // row 0 of the third page brings its margin to 0.
    for (int x = 100; x < 900; x++) b.set(x, 10);
    Bitmap c = textPage(kPageHeight, 3);
    for (int x = 0; x < 40; x++) c.set(x, 0);
    return {a, b, c};
}

// A test's own copy of a page handed out. The tests look at the pages after t4ThreadTxDestroy,
// when the worker's T4TxPage may no longer be read.
struct TxPageCopy {
    int pageNumber, lastPage, lineCount, k;
    std::vector<uint8_t> bytes;
};

class T4TxWorker : public PageWorkerTest {
protected:
    T4TxParams params(const std::string &file) {
        // bffPath is a bare pointer into file_, so the string is kept in the fixture and outlives
        // the caller's temporary. A second call to params() reassigns file_, so the bffPath of an
        // earlier result must not be used after it.
        file_ = file;
        // Value initialisation zeroes what is not set below. The tests rely on that for t4Mode,
        // headerMode, startPage and logLevel, and change only the ones they are about.
        T4TxParams p{};
        p.bffPath = file_.c_str();
        p.verticalResolution = 200;
        p.width = kWidth;
        p.idText = "+49 30 555";
        // The two escapes are the UTF-8 bytes of a u with umlaut. The r behind them is no hex
        // digit, so it ends the second escape and the literal needs no split.
        p.headerText = "Fax f\xC3\xBCr Sie";
        p.dateText = "14 Dez 2026 10:00";
        // Stays 3 even for the one-page documents. Their expected "1L" shows that the last page is
        // found from the file and not from this number.
        p.totalPages = 3;
        return p;
    }

    // Drains the worker: every page handed out, waiting on the loop while a job runs. "B" stands
    // for busy (each wait once), "F" for a failed job, "E" for the end, a number for a page
    // ("L" behind it when it is the last); stops after the end was seen twice or `maxSteps`.
    std::string drain(t4ThreadTxContext *c, std::vector<TxPageCopy> *pages = nullptr, int maxSteps = 20) {
        std::string seq;
        int ends = 0;
        for (int i = 0; i < maxSteps && ends < 2; i++) {
            // The busy and failed results are marker pointers. Both are compared before the page
            // branch, since only a real page may be dereferenced.
            T4TxPage *p = t4ThreadTxGetNextPage(c);
            if (p == T4TX_PAGE_BUSY) {
                seq += "B ";
                // Blocks until the loop has something to deliver. libuv calls a job's after-work
                // callback only from within uv_run, so a job that finishes early still shows as
                // busy until this line runs, which keeps the expected sequences independent of
                // timing.
                uv_run(uv_default_loop(), UV_RUN_ONCE);
            } else if (p == T4TX_PAGE_FAILED) {
                // A failure does not count as an end. The loop goes on, so the sequence also shows
                // what follows it, as in "B F E E".
                seq += "F ";
            } else if (p == nullptr) {
                seq += "E ";
                ends++;
            } else {
                seq += std::to_string(p->pageNumber) + (p->lastPage ? "L " : " ");
                if (pages != nullptr)
                    pages->push_back({p->pageNumber, p->lastPage, p->lineCount, p->k,
                                      std::vector<uint8_t>(p->bytes, p->bytes + p->byteLength)});
            }
        }
        // Each token adds a trailing space. Dropping the last one lets the expected strings be
        // written without it.
        if (!seq.empty()) seq.pop_back();
        return seq;
    }

    // Backing storage for T4TxParams::bffPath.
    std::string file_;
};

// What page n must look like after the header merge, at fine resolution.
Bitmap mergedPage(const Bitmap &page, const T4TxParams &p, int n) {
    // Outside modes 1 to 3 no header is added and the page is expected unchanged.
    if (p.headerMode < 1 || p.headerMode > 3) return page;
    BffStream *h = printHeaderToBffStream(&p, n);
    bool ok;
    Bitmap header = bitmapFromBff(h, &ok);
    BffStreamDelete(h);
    // Rows of the page that the header replaces. Mode 1 gives up blank rows only, so the page with
    // ink in row 0 loses nothing and grows by the whole header. Mode 2 drops HDR_LINES rows
    // whether blank or not, and mode 3 drops none and puts the header on top of the full page.
    int skip = p.headerMode == 1 ? std::min(topMargin(page), HDR_LINES) : p.headerMode == 2 ? HDR_LINES : 0;
    return stacked(header, rowsOf(page, skip, page.height));
}

TEST_F(T4TxWorker, CodesEveryPageInEachModeAndHeaderMode) {
    std::vector<Bitmap> source = threePages();
    ASSERT_EQ(writeBffDocument(path("doc.bff"), source), 0);
    const struct {
        const char *name;
        int t4Mode, k;
    } codes[] = {{"MH", 0, 0}, {"MR", 1, 2}, {"MMR", 2, 1}};
    // 3 codes, 4 header modes and 2 resolutions give 24 runs over the same document, each with a
    // context of its own.
    for (const auto &code : codes) {
        for (int headerMode = 0; headerMode <= 3; headerMode++) {
            for (int resolution : {200, 100}) {
                SCOPED_TRACE(std::string(code.name) + " header mode " + std::to_string(headerMode) + " at " +
                             std::to_string(resolution));
                T4TxParams p = params(path("doc.bff"));
                p.t4Mode = code.t4Mode;
                p.headerMode = headerMode;
                p.verticalResolution = resolution;
                // Fill to a minimum line length in one header mode of each code.
                p.minScanLineTime = headerMode == 2 ? 10 : 0;
                p.bitRate = 14400;
                t4ThreadTxContext *c = t4ThreadTxCreate(&p, &log_);
                ASSERT_NE(c, nullptr);
                std::vector<TxPageCopy> pages;
                // One wait before each page and none before the end, because the third page is
                // already marked as the last. The second E shows that asking again after the end
                // is harmless.
                EXPECT_EQ(drain(c, &pages), "B 1 B 2 B 3L E E");
                t4ThreadTxDestroy(c);
                ASSERT_EQ(pages.size(), 3u);
                for (int i = 0; i < 3; i++) {
                    SCOPED_TRACE("page " + std::to_string(i + 1));
                    Bitmap want = mergedPage(source[i], p, i + 1);
                    // Rows are dropped after the merge, so the header is thinned together with the
                    // page. The other order would expect a header of full height.
                    if (resolution == 100) want = everyOtherRow(want);
                    EXPECT_EQ(pages[i].k, code.k);
                    EXPECT_EQ(pages[i].lineCount, want.height);
                    Bitmap got = tiffDecode(path("page.tif"), pages[i].bytes, want.height, code.k);
                    EXPECT_TRUE(got == want);
                }
            }
        }
    }
}

TEST_F(T4TxWorker, PageSequence) {
    std::vector<Bitmap> source = threePages();
    ASSERT_EQ(writeBffDocument(path("doc.bff"), source), 0);
    ASSERT_EQ(writeBffDocument(path("one.bff"), {source[0]}), 0);
    // A file the engine may only read is sent all the same.
    ASSERT_EQ(chmod(path("doc.bff").c_str(), 0444), 0);
    struct Case {
        const char *name;
        const char *file;
        int startPage;
        const char *sequence;
    };
    // Start pages 0 and 1 both mean the first page. A start page past the end is not refused by
    // t4ThreadTxCreate; it shows up only when the job looks for the page, hence the wait before
    // the F.
    const Case cases[] = {
        {"from the start", "doc.bff", 0, "B 1 B 2 B 3L E E"},
        {"start page 1", "doc.bff", 1, "B 1 B 2 B 3L E E"},
        {"start page 3", "doc.bff", 3, "B 3L E E"},
        {"start page beyond the end", "doc.bff", 4, "B F E E"},
        {"a single page", "one.bff", 0, "B 1L E E"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sinkLines.clear();
        T4TxParams p = params(path(c.file));
        p.startPage = c.startPage;
        t4ThreadTxContext *ctx = t4ThreadTxCreate(&p, &log_);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(drain(ctx), c.sequence);
        t4ThreadTxDestroy(ctx);
        if (c.startPage == 4) {
            EXPECT_TRUE(logged("(t4TxAfterWorkFn) (t4TxWorkFn) error while reading page 4 from " + path(c.file)));
        }
    }
    // Without a context the answer is a failure and not nullptr, which would read as a normal end
    // of the document. Destroying a null context does nothing.
    EXPECT_EQ(t4ThreadTxGetNextPage(nullptr), T4TX_PAGE_FAILED);
    t4ThreadTxDestroy(nullptr);
}

TEST_F(T4TxWorker, RefusesWhatItCannotSend) {
    std::vector<Bitmap> source = threePages();
    ASSERT_EQ(writeBffDocument(path("noeod.bff"), source, 1, false), 0);
    ASSERT_EQ(writeBffDocument(path("empty.bff"), {}, 1, false), 0);
    struct Case {
        const char *name;
        const char *file;
        std::vector<std::string> lines;
    };
    // The log lines expected in order, given as beginnings only. A file that can be read but not
    // validated logs two lines, the validator's and then the refusal.
    const Case cases[] = {
        {"no end marker", "noeod.bff",
         {"(t4ThreadTxContext) bff validate: Could not read SOP @0x", "(t4ThreadTxCreate) illegal bff file "}},
        {"missing file", "missing.bff", {"(t4ThreadTxCreate) could not open "}},
        {"empty file", "empty.bff", {"(t4ThreadTxCreate) could not read bff stream from  "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sinkLines.clear();
        T4TxParams p = params(path(c.file));
        EXPECT_EQ(t4ThreadTxCreate(&p, &log_), nullptr);
        // An exact count rules out extra messages and keeps the indexing below in range.
        ASSERT_EQ(sinkLines.size(), c.lines.size());
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        for (size_t i = 0; i < c.lines.size(); i++) EXPECT_EQ(sinkLines[i].text.rfind(c.lines[i], 0), 0u) << sinkLines[i].text;
        // Only the last line has to name the file; the validator's line before it need not.
        EXPECT_NE(sinkLines.back().text.find(path(c.file)), std::string::npos);
    }
}

TEST_F(T4TxWorker, DumpFilesAtDebugLevel) {
    std::vector<Bitmap> source = threePages();
    ASSERT_EQ(writeBffDocument(path("doc.bff"), {source[1]}), 0);
    std::filesystem::create_directory(path("tmp"));
    const char *saved = getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer from getenv. From here on,
    // saved is only compared with null, to tell an unset variable from an empty one.
    std::string savedValue = saved != nullptr ? saved : "";
    setenv("TMPDIR", path("tmp").c_str(), 1);
    // Level 2 has to come first. Both rounds share the directory, and the dumps of level 3 would
    // break the check that level 2 leaves it empty.
    for (int level : {2, 3}) {
        SCOPED_TRACE(level);
        sinkLines.clear();
        T4TxParams p = params(path("doc.bff"));
        p.t4Mode = 1;
        p.logLevel = level;
        t4ThreadTxContext *c = t4ThreadTxCreate(&p, &log_);
        ASSERT_NE(c, nullptr);
        std::vector<TxPageCopy> pages;
        EXPECT_EQ(drain(c, &pages), "B 1L E E");
        t4ThreadTxDestroy(c);
        std::vector<std::filesystem::path> dumps;
        for (const auto &e : std::filesystem::directory_iterator(path("tmp"))) dumps.push_back(e.path());
        std::sort(dumps.begin(), dumps.end());
        if (level == 2) {
            EXPECT_TRUE(dumps.empty());
            continue;
        }
        ASSERT_EQ(dumps.size(), 2u);
        std::string pid = std::to_string(getpid());
        for (const auto &d : dumps) {
            struct stat st;
            // lstat looks at the entry itself, so a symbolic link in place of the dump would not
            // pass with the mode of its target.
            ASSERT_EQ(lstat(d.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(d.filename().string().rfind(pid + "-", 0), 0u);
            EXPECT_TRUE(logged("(t4TxWorkFn) created dump file " + d.string() + "."));
        }
        std::string bffDump = dumps[0].string(), codedDump = dumps[1].string();
        // The sort makes the order repeatable but does not say which dump is which, so the
        // extension decides.
        if (bffDump.find(".bff") == std::string::npos) std::swap(bffDump, codedDump);
        EXPECT_NE(bffDump.find("-debugTxPage-1.bff"), std::string::npos);
        EXPECT_NE(codedDump.find("-debugTxPage-1.mr2"), std::string::npos);
        FILE *f = fopen(bffDump.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        BffStream *s = BffStreamReadFromFile(f);
        fclose(f);
        EXPECT_EQ(BffValidate(s, nullptr, nullptr), 0);
        bool ok;
        // headerMode is 0 here, so mergedPage returns the source page itself.
        EXPECT_TRUE(bitmapFromBff(s, &ok) == mergedPage(source[1], p, 1));
        BffStreamDelete(s);
        std::vector<uint8_t> coded(std::filesystem::file_size(codedDump));
        f = fopen(codedDump.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fread(coded.data(), 1, coded.size(), f), coded.size());
        fclose(f);
        // The dump must match byte for byte what was handed out. The copy in pages is needed
        // because the context is already destroyed.
        EXPECT_EQ(coded, pages[0].bytes);
    }
    if (saved != nullptr) setenv("TMPDIR", savedValue.c_str(), 1);
    else unsetenv("TMPDIR");
}

// A destroy while the job codes a page defers the freeing to the job's end: the page handed out
// before stays readable until then, and nothing leaks (AddressSanitizer) or races
// (ThreadSanitizer).
TEST_F(T4TxWorker, DestroyWhileTheJobRunsConcurrent) {
    // With 1200 rows, four times the usual page, the job has more work and is more likely to be
    // still running when the destroy comes.
    std::vector<Bitmap> pages = {randomPage(1200, 5), randomPage(1200, 6), randomPage(1200, 7)};
    ASSERT_EQ(writeBffDocument(path("big.bff"), pages), 0);
    // In the first round page stays null and the destroy meets the job for page 1. In the second
    // it meets the job started after page 1 was handed out.
    for (int handOut : {0, 1}) {
        SCOPED_TRACE(handOut ? "after a page was handed out" : "before the first page");
        T4TxParams p = params(path("big.bff"));
        p.t4Mode = 1;
        p.headerMode = 2;
        t4ThreadTxContext *c = t4ThreadTxCreate(&p, &log_);
        ASSERT_NE(c, nullptr);
        T4TxPage *page = nullptr;
        if (handOut) {
            while ((page = t4ThreadTxGetNextPage(c)) == T4TX_PAGE_BUSY) uv_run(uv_default_loop(), UV_RUN_ONCE);
            ASSERT_NE(page, nullptr);
            ASSERT_NE(page, T4TX_PAGE_FAILED);
        }
        t4ThreadTxDestroy(c);  // the job for the next page runs now
        if (page != nullptr) {
            // This read has to come before the loop runs again, since the deferred freeing happens
            // in a callback that uv_run delivers on this thread.
            unsigned sum = 0;
            for (int i = 0; i < page->byteLength; i++) sum += page->bytes[i];
            EXPECT_GT(sum, 0u);
        }
        // uv_run returns 0 once no active handles or requests are left. Running it that far lets
        // the deferred freeing finish before the next round and before the leak check at exit.
        while (uv_run(uv_default_loop(), UV_RUN_ONCE) != 0) {
        }
    }
}

}  // namespace
}  // namespace tarvik
