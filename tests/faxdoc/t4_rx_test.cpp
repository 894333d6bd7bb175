// The receive page worker and the PDF/A-1b writer: pages coded by libtiff received into a BFF
// file and a PDF that qpdf, poppler and PDFBox Preflight accept and give back bit for bit; the
// page geometry of the edge pages; the trailer ID; locale independence; statistics and the
// failures that must leave no files or report a page as not stored.
#include "faxdoc/t4_rx.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <uv.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "faxdoc/pdf_writer.h"
#include "runtime/my_malloc.h"
#include "tests/faxdoc/support/pages.h"
#include "tests/faxdoc/support/worker_fixture.h"

namespace tarvik {
namespace {

using namespace faxtest;

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell command; its exit status and what it printed (both streams).
int run(const std::string &command, std::string *output = nullptr) {
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    int status = pclose(p);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A PBM (P4) file as written by pdfimages: 1 is black, rows padded to whole bytes.
Bitmap readPbm(const std::string &path) {
    std::string data = readFile(path);
    std::istringstream in(data);
    std::string magic;
    int w = 0, h = 0;
    in >> magic >> w >> h;
    if (magic != "P4" || w != kWidth) return Bitmap();
    in.get();
    Bitmap b(h);
    in.read(reinterpret_cast<char *>(b.bits.data()), static_cast<std::streamsize>(b.bits.size()));
    return in ? b : Bitmap();
}

std::string md5Hex(const std::string &bytes) {
    unsigned char digest[16];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

const char *kPreflight =
    "java -cp /usr/share/java/preflight.jar:/usr/share/java/pdfbox2.jar:/usr/share/java/fontbox2.jar:"
    "/usr/share/java/xmpbox.jar:/usr/share/java/commons-logging.jar:/usr/share/java/javax.activation.jar:"
    "/usr/share/java/jaxb-api.jar org.apache.pdfbox.preflight.Validator_A1b ";

// The value pdfinfo prints after `label`, without the blanks before it.
std::string infoField(const std::string &out, const std::string &label) {
    size_t at = out.find(label);
    if (at == std::string::npos) return std::string();
    at = out.find_first_not_of(' ', at + label.size());
    size_t end = out.find('\n', at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The text between <tag> and </tag>, or "" when the tag is missing.
std::string xmlText(const std::string &xml, const std::string &tag) {
    const size_t open = xml.find("<" + tag + ">");
    if (open == std::string::npos) return std::string();
    const size_t from = open + tag.size() + 2;
    const size_t close = xml.find("</" + tag + ">", from);
    return close == std::string::npos ? std::string() : xml.substr(from, close - from);
}

class T4RxWorker : public PageWorkerTest {
protected:
    T4RxParams params(const std::string &file, int t4Mode, int resolution) {
        file_ = file;
        T4RxParams p{};
        p.bffPath = file_.c_str();
        p.t4Mode = t4Mode;
        p.verticalResolution = resolution;
        p.width = kWidth;
        return p;
    }
    static void waitIdle() {
        while (uv_run(uv_default_loop(), UV_RUN_ONCE) != 0) {
        }
    }

    // Receives each page in blocks of `block` bytes and returns every page's statistics.
    std::vector<T4PageStats> receive(t4ThreadRxContext *c, const std::vector<std::vector<uint8_t>> &pages,
                                     size_t block = 1000) {
        std::vector<T4PageStats> all;
        for (const auto &data : pages) {
            EXPECT_EQ(t4ThreadRxBeginPage(c), 0);
            for (size_t at = 0; at < data.size(); at += block)
                EXPECT_EQ(t4ThreadRxAddData(c, data.data() + at, static_cast<int>(std::min(block, data.size() - at))), 0);
            EXPECT_EQ(t4ThreadRxProcessPage(c), 0);
            T4PageStats s;
            while (t4ThreadRxGetPageStats(c, &s) != 0) uv_run(uv_default_loop(), UV_RUN_ONCE);
            all.push_back(s);
        }
        return all;
    }

    std::string file_;
};

// The BFF document's pages as bitmaps; empty when the file is not a valid document.
std::vector<Bitmap> bffPages(const std::string &path) {
    std::vector<Bitmap> pages;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return pages;
    BffStream *whole = BffStreamReadFromFile(f);
    bool valid = whole != nullptr && BffValidate(whole, nullptr, nullptr) == 0;
    BffStreamDelete(whole);
    for (int n = 1; valid; n++) {
        int last = 1;
        BffStream *page = BffStreamCreateFromFile(f, n, &last, nullptr, 0);
        if (page == nullptr) break;
        bool ok;
        pages.push_back(bitmapFromBff(page, &ok));
        BffStreamDelete(page);
        if (last) break;
    }
    fclose(f);
    return pages;
}

TEST_F(T4RxWorker, PagesBecomeBffAndPdfA) {
    struct Case {
        const char *name;
        int t4Mode, k, resolution;
        bool preflight;  // one run per resolution: the JVM takes seconds
    };
    const Case cases[] = {
        {"MH fine", 0, 0, 200, true},
        {"MR fine", 1, 2, 200, false},
        {"MMR standard", 2, 1, 100, true},
        {"MH standard", 0, 0, 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int lines = c.resolution == 200 ? 600 : 300;
        std::vector<Bitmap> source = {textPage(lines, 21), checkerPage(lines / 3), textPage(lines, 22)};
        std::vector<std::vector<uint8_t>> coded;
        for (const Bitmap &b : source) coded.push_back(tiffEncode(path("in.tif"), b, c.k));
        std::string stem = std::string("fax-") + std::to_string(c.t4Mode) + "-" + std::to_string(c.resolution);
        T4RxParams p = params(path(stem + ".bff"), c.t4Mode, c.resolution);
        t4ThreadRxContext *ctx = t4ThreadRxCreate(&p, &log_);
        ASSERT_NE(ctx, nullptr);
        std::vector<T4PageStats> stats = receive(ctx, coded);
        t4ThreadRxDestroy(ctx);
        waitIdle();
        for (size_t i = 0; i < stats.size(); i++) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            EXPECT_EQ(stats[i].pageNumber, static_cast<int>(i + 1));
            EXPECT_EQ(stats[i].totalLines, source[i].height);
            EXPECT_EQ(stats[i].errorLines, 0);
            EXPECT_EQ(stats[i].rtcReceived, 1);
            EXPECT_EQ(stats[i].decoderResult, 0);
            EXPECT_EQ(stats[i].pageStored, 1);
        }

        // BFF: the pages at fine resolution (standard lines twice).
        std::vector<Bitmap> stored = bffPages(path(stem + ".bff"));
        ASSERT_EQ(stored.size(), source.size());
        for (size_t i = 0; i < source.size(); i++) {
            Bitmap want = source[i];
            if (c.resolution == 100) {
                Bitmap d(want.height * 2);
                for (int y = 0; y < want.height; y++) {
                    std::copy(want.row(y), want.row(y) + kRowBytes, d.row(2 * y));
                    std::copy(want.row(y), want.row(y) + kRowBytes, d.row(2 * y + 1));
                }
                want = d;
            }
            EXPECT_TRUE(stored[i] == want) << "BFF page " << i + 1;
        }

        // PDF: the independent readers.
        std::string pdf = path(stem + ".pdf"), out;
        EXPECT_EQ(run("qpdf --check " + pdf, &out), 0) << out;
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
        ASSERT_EQ(run("pdfinfo " + pdf, &out), 0) << out;
        EXPECT_EQ(infoField(out, "PDF version:"), "1.6") << out;
        EXPECT_EQ(infoField(out, "Pages:"), "3") << out;
        EXPECT_EQ(infoField(out, "Page size:").rfind("595.276 x 841.89 pts (A4)", 0), 0u) << out;
        ASSERT_EQ(run("pdfimages " + pdf + " " + path(stem), &out), 0) << out;
        for (size_t i = 0; i < source.size(); i++) {
            char name[32];
            snprintf(name, sizeof name, "-%03zu.pbm", i);
            EXPECT_TRUE(readPbm(path(stem + name)) == source[i]) << "PDF image " << i;
        }
        if (c.preflight) {
            EXPECT_EQ(run(kPreflight + pdf, &out), 0) << out;
        }

        // The trailer: ID the MD5 of everything before it, /Size 5N+10, startxref at "xref".
        std::string bytes = readFile(pdf);
        size_t trailer = bytes.rfind("trailer\n");
        ASSERT_NE(trailer, std::string::npos);
        std::string id = md5Hex(bytes.substr(0, trailer));
        EXPECT_NE(bytes.find("/ID [(" + id + ") (" + id + ")]", trailer), std::string::npos);
        EXPECT_NE(bytes.find("/Size 25\n", trailer), std::string::npos);
        std::string tail = bytes.substr(trailer);
        size_t startxref = tail.rfind("startxref\n");
        ASSERT_NE(startxref, std::string::npos);
        const std::string offset = tail.substr(startxref + 10);
        ASSERT_TRUE(offset.size() > 7 && offset.compare(offset.size() - 7, 7, "\n%%EOF\n") == 0) << offset;
        ASSERT_EQ(offset.find_first_not_of("0123456789"), offset.size() - 7) << offset;
        EXPECT_EQ(bytes.compare(std::stoul(offset), 5, "xref\n"), 0);
        // The XMP packet.
        ASSERT_EQ(run("pdfinfo -meta " + pdf, &out), 0);
        EXPECT_NE(out.find("<pdfaid:part>1</pdfaid:part>"), std::string::npos) << out;
        EXPECT_NE(out.find("<pdfaid:conformance>B</pdfaid:conformance>"), std::string::npos);
        EXPECT_NE(out.find("<dc:format>application/pdf</dc:format>"), std::string::npos);
        // The three dates are one instant in UTC, "YYYY-MM-DDThh:mm:ss+00:00".
        const std::string created = xmlText(out, "xmp:CreateDate");
        EXPECT_EQ(created.size(), 25u) << out;
        EXPECT_EQ(created.find_first_not_of("0123456789-:T+"), std::string::npos) << created;
        EXPECT_EQ(created.compare(10, 1, "T"), 0) << created;
        EXPECT_EQ(created.rfind("+00:00"), 19u) << created;
        EXPECT_EQ(xmlText(out, "xmp:ModifyDate"), created) << out;
        EXPECT_EQ(xmlText(out, "xmp:MetadataDate"), created) << out;
    }
}

// One-page documents of the edge pages: where the image goes and which pages get a MediaBox.
std::string onePage(const std::string &file, int width, int height, int fine) {
    FILE *f = fopen(file.c_str(), "wb+");
    PdfWriterDocument *d = PdfCreateDocument(f);
    const uint8_t data[4] = {0, 1, 0, 1};
    int rc = d == nullptr ? -1 : PdfCCITTImage(d, 0, fine, width, height, data, sizeof data);
    if (rc == 0) rc = PdfFinishDocument(d);
    PdfCloseDocument(d);
    fclose(f);
    return rc == 0 ? readFile(file) : std::string();
}

TEST_F(T4RxWorker, PdfPagePlacement) {
    struct Case {
        const char *name;
        int width, height, fine;
        const char *transform;
        const char *mediaBox;  // of the page; "" when it inherits A4
    };
    const Case cases[] = {
        {"A4 fine", 1728, 2286, 1, "595.275591 0 0 821.987315 0 10.113033 cm", ""},
        {"A4 standard", 1728, 1143, 0, "595.275591 0 0 821.987315 0 10.113033 cm", ""},
        {"just A4, past the bottom", 1728, 2339, 1, "0 -8.944416 cm", ""},
        {"long page", 1728, 3000, 1, "0 9.789416 cm", "0 0 595.275591 1098.302342"},
        {"long by its width", 2048, 2286, 1, "cm", "0 0 705.511811 841.566147"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string pdf = onePage(path("one.pdf"), c.width, c.height, c.fine);
        ASSERT_FALSE(pdf.empty());
        EXPECT_NE(pdf.find(std::string(c.transform) + "\n/Im0 Do"), std::string::npos);
        size_t page = pdf.find("8 0 obj\n<<\n/Type /Page\n/Parent 7 0 R\n");
        ASSERT_NE(page, std::string::npos);
        size_t end = pdf.find("endobj", page);
        std::string pageObject = pdf.substr(page, end - page);
        if (c.mediaBox[0] == '\0') EXPECT_EQ(pageObject.find("/MediaBox"), std::string::npos);
        else EXPECT_NE(pageObject.find(std::string("/MediaBox [0 0 ") + (c.mediaBox + 4) + "]"), std::string::npos);
        EXPECT_NE(pdf.find("7 0 obj\n<<\n/Type /Pages\n/Kids [8 0 R ]\n/Count 1\n/MediaBox [0 0 595.275591 841.889764]"),
                  std::string::npos);
        EXPECT_NE(pdf.find("/Size 15\n/Root 14 0 R\n"), std::string::npos);
        EXPECT_NE(pdf.find("14 0 obj\n<<\n/Type /Catalog\n"), std::string::npos);
        std::string out;
        EXPECT_EQ(run("qpdf --check " + path("one.pdf"), &out), 0) << out;
    }
}

// The identifier hashes the document from the file's first byte: a file positioned past its start
// is refused rather than given an ID of bytes other than the file's.
TEST_F(T4RxWorker, PdfDocumentStartsAtTheFilesStart) {
    FILE *f = fopen(path("used.pdf").c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    fputs("%PDF-1.4\n", f);
    EXPECT_EQ(PdfCreateDocument(f), nullptr);
    fclose(f);
}

// Written under a comma-decimal locale the document is the same byte for byte. The time stamp
// (and with it the ID) may tick between two writings; then they are written again.
TEST_F(T4RxWorker, PdfBytesDoNotDependOnTheLocale) {
    std::string saved = setlocale(LC_ALL, nullptr);
    if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale (scripts/install-deps makes one)";
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");
    setlocale(LC_ALL, saved.c_str());
    auto write = [&](const char *locale, const std::string &file) {
        setlocale(LC_ALL, locale);
        FILE *f = fopen(file.c_str(), "wb+");
        PdfWriterDocument *d = PdfCreateDocument(f);
        const uint8_t data[3] = {1, 2, 3};
        EXPECT_EQ(PdfCCITTImage(d, 0, 1, 1728, 3000, data, 3), 0);
        EXPECT_EQ(PdfCCITTImage(d, 0, 0, 1728, 1100, data, 3), 0);
        EXPECT_EQ(PdfFinishDocument(d), 0);
        PdfCloseDocument(d);
        fclose(f);
        setlocale(LC_ALL, saved.c_str());
        return readFile(file);
    };
    for (int attempt = 0; attempt < 3; attempt++) {
        std::string c = write("C", path("c.pdf"));
        std::string de = write("de_DE.UTF-8", path("de.pdf"));
        size_t at = c.find("<xmp:CreateDate>");
        if (c.compare(at, 60, de, at, 60) != 0) continue;  // a second ticked
        EXPECT_TRUE(c == de);
        EXPECT_NE(de.find("0 0 595.275591 "), std::string::npos);
        return;
    }
    FAIL() << "the clock ticked between every pair of writings";
}

TEST_F(T4RxWorker, CallsOutOfOrderAndStatisticsWhileBusy) {
    std::vector<uint8_t> page = tiffEncode(path("in.tif"), textPage(400, 5), 0);
    T4RxParams p = params(path("a.bff"), 0, 200);
    t4ThreadRxContext *c = t4ThreadRxCreate(&p, &log_);
    ASSERT_NE(c, nullptr);
    T4PageStats s;
    ASSERT_EQ(t4ThreadRxGetPageStats(c, &s), 0);
    EXPECT_EQ(s.pageNumber, 0);
    EXPECT_EQ(s.totalLines, 0);  // all 0 before the first page
    EXPECT_EQ(t4ThreadRxProcessPage(c), -1);  // nothing collected
    EXPECT_EQ(t4ThreadRxAddData(c, page.data(), 0), -1);
    ASSERT_EQ(t4ThreadRxBeginPage(c), 0);
    ASSERT_EQ(t4ThreadRxGetPageStats(c, &s), 0);
    EXPECT_EQ(s.totalLines, -1);
    ASSERT_EQ(t4ThreadRxAddData(c, page.data(), static_cast<int>(page.size())), 0);
    ASSERT_EQ(t4ThreadRxProcessPage(c), 0);
    // Until the completion has run on the loop.
    EXPECT_EQ(t4ThreadRxGetPageStats(c, &s), -1);
    EXPECT_EQ(t4ThreadRxAddData(c, page.data(), 10), -1);
    EXPECT_EQ(t4ThreadRxProcessPage(c), -1);
    EXPECT_EQ(t4ThreadRxBeginPage(c), -1);
    while (t4ThreadRxGetPageStats(c, &s) != 0) uv_run(uv_default_loop(), UV_RUN_ONCE);
    EXPECT_EQ(s.pageNumber, 1);
    EXPECT_EQ(s.totalLines, 400);
    EXPECT_EQ(s.pageStored, 1);
    EXPECT_GE(s.conversionTime, 0);
    EXPECT_EQ(s.params->verticalResolution, 200);
    // Bytes added after the page was processed start a page of their own.
    ASSERT_EQ(t4ThreadRxAddData(c, page.data(), static_cast<int>(page.size())), 0);
    ASSERT_EQ(t4ThreadRxProcessPage(c), 0);
    while (t4ThreadRxGetPageStats(c, &s) != 0) uv_run(uv_default_loop(), UV_RUN_ONCE);
    EXPECT_EQ(s.pageNumber, 2);
    EXPECT_EQ(s.totalLines, 400);
    t4ThreadRxDestroy(c);
    waitIdle();
    EXPECT_EQ(bffPages(path("a.bff")).size(), 2u);
    EXPECT_EQ(t4ThreadRxAddData(nullptr, page.data(), 1), -1);
    EXPECT_EQ(t4ThreadRxProcessPage(nullptr), -1);
    EXPECT_EQ(t4ThreadRxBeginPage(nullptr), -1);
    EXPECT_EQ(t4ThreadRxGetPageStats(nullptr, &s), -1);
    t4ThreadRxDestroy(nullptr);
}

TEST_F(T4RxWorker, BadPagesAreNotStored) {
    std::vector<uint8_t> good = tiffEncode(path("in.tif"), textPage(300, 8), 0);
    std::vector<uint8_t> noEol(2000, 0x55);  // MH without a single EOL: the decoder fails
    struct Case {
        const char *name;
        const char *file;
        std::vector<uint8_t> data;
        int32_t maxBytes, maxLines;
        int stored, decoderResult, rtc;
        const char *line;
        bool filesLeft;
    };
    const Case cases[] = {
        {"undecodable", "bad.bff", noEol, 0, 0, 0, -1, 0, "(t4RxWorkFn) T4Decode returned error code -1", false},
        {"disk full", "full.bff", good, 0, 0, 0, 0, 1, "(t4RxWorkFn) writing to BFF file ", false},
        {"over the line cap", "lines.bff", good, 0, 100, 1, 0, 0, nullptr, true},
        {"over the byte cap", "bytes.bff", good, 200, 0, 1, 0, 0, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sinkLines.clear();
        T4RxParams p = params(path(c.file), 0, 200);
        p.maxPageBytes = c.maxBytes;
        p.maxPageLines = c.maxLines;
        t4ThreadRxContext *ctx = t4ThreadRxCreate(&p, &log_);
        ASSERT_NE(ctx, nullptr);
        // A full disk: no file of the process may grow while the page is written.
        const bool full = std::string(c.file) == "full.bff";
        rlimit sizes{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &sizes), 0);
        const rlimit none{0, sizes.rlim_max};
        if (full) {
            signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
        }
        std::vector<T4PageStats> stats = receive(ctx, {c.data});
        if (full) {
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &sizes), 0);
        }
        t4ThreadRxDestroy(ctx);
        waitIdle();
        ASSERT_EQ(stats.size(), 1u);
        EXPECT_EQ(stats[0].pageNumber, 1);
        EXPECT_EQ(stats[0].pageStored, c.stored);
        EXPECT_EQ(stats[0].decoderResult, c.decoderResult);
        EXPECT_EQ(stats[0].rtcReceived, c.rtc);
        if (c.decoderResult < 0) { EXPECT_EQ(stats[0].totalLines, -1); }
        if (c.maxLines > 0) { EXPECT_LE(stats[0].totalLines, c.maxLines); }
        if (c.stored) { EXPECT_GE(stats[0].errorLines, 1); }
        if (c.line != nullptr) { EXPECT_TRUE(logged(c.line)); }
        std::string stem = std::string(c.file).substr(0, std::string(c.file).size() - 4);
        EXPECT_EQ(std::filesystem::exists(path(stem + ".pdf")), c.filesLeft);
        EXPECT_EQ(std::filesystem::exists(path(c.file)), c.filesLeft);
    }
}

TEST_F(T4RxWorker, PdfPathAndCreateFailure) {
    const struct {
        const char *bff;
        const char *pdf;
    } cases[] = {{"/x/a.bff", "/x/a.pdf"},
                 {"/x/a.bff.tmp", nullptr},
                 {"a.bffb.bff", "a.bffb.pdf"},
                 {"/x/a.tif", nullptr},
                 {"/srv/spool.bff.d/doc-1.bff", "/srv/spool.bff.d/doc-1.pdf"},
                 {"/srv/spool.bff.d/page", nullptr},
                 {"/x/.bff", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bff);
        char *pdf = pdfFileName(c.bff);
        if (c.pdf == nullptr) EXPECT_EQ(pdf, nullptr);
        else EXPECT_STREQ(pdf, c.pdf);
        if (pdf != nullptr) my_free(pdf, __func__, __LINE__);
    }
    // The line that names the file is the one callers know; its reason follows on a line of its own.
    T4RxParams p = params(path("no/such/dir/a.bff"), 0, 200);
    EXPECT_EQ(t4ThreadRxCreate(&p, &log_), nullptr);
    std::vector<std::string> lines;
    for (const SinkLine &l : sinkLines) lines.push_back(l.text);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "(t4ThreadRxCreate) could not open " + path("no/such/dir/a.bff") + " for writing.",
                         "(t4ThreadRxCreate) " + path("no/such/dir/a.bff") + ": No such file or directory.",
                     }));
    // A folder part longer than the path is no request at all.
    p = params(path("a.bff"), 0, 200);
    p.folderLength = static_cast<int32_t>(file_.size()) + 1;
    EXPECT_EQ(t4ThreadRxCreate(&p, &log_), nullptr);
}

// The files stay in the folder the caller names (its imagePath): a symbolic link at a folder
// below it is never followed, wherever it leads, while that folder itself may be reached through
// links. What cannot be reached leaves nothing behind, and nothing at all outside.
TEST_F(T4RxWorker, FilesStayInTheirFolder) {
    const std::vector<uint8_t> page = tiffEncode(path("in.tif"), textPage(200, 4), 0);
    ASSERT_EQ(mkdir(path("outside").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("image").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("image/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(path("outside").c_str(), path("image/sub").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", path("image/real/deeper").c_str()), 0);
    ASSERT_EQ(symlink(path("image").c_str(), path("imagelink").c_str()), 0);
    ASSERT_EQ(symlink(path("image/real").c_str(), path("image/reallink").c_str()), 0);
    std::ofstream(path("image/plain")) << "a file";
    struct Case {
        const char *name;
        const char *folder;  // the caller's, below the test's own
        const char *bff;     // below it
        int32_t newFiles;
        const char *stored;  // where the files are, below the test's folder; NULL: refused
        const char *reason;  // the second line of a refusal
    };
    const Case cases[] = {
        {"a folder below", "image", "real/a.bff", 0, "image/real/a", nullptr},
        {"the folder itself a link", "imagelink", "real/b.bff", 0, "image/real/b", nullptr},
        {"empty and . components", "imagelink", ".//real/./c.bff", 1, "image/real/c", nullptr},
        {"link at a folder", "image", "sub/x.bff", 0, nullptr, "a symbolic link is at one of its folders"},
        {"link at a folder, generated name", "image", "sub/x.bff", 1, nullptr,
         "a symbolic link is at one of its folders"},
        {"relative link deeper down", "image", "real/deeper/x.bff", 0, nullptr,
         "a symbolic link is at one of its folders"},
        {"link to a folder inside", "image", "reallink/x.bff", 0, nullptr,
         "a symbolic link is at one of its folders"},
        {"file at a folder", "image", "plain/x.bff", 0, nullptr, "Not a directory"},
        {"..", "image", "real/../x.bff", 0, nullptr, "a \"..\" component leaves its folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sinkLines.clear();
        const std::string folder = path(c.folder), bff = folder + "/" + c.bff;
        T4RxParams p = params(bff, 0, 200);
        p.newFiles = c.newFiles;
        p.folderLength = static_cast<int32_t>(folder.size()) + 1;
        t4ThreadRxContext *ctx = t4ThreadRxCreate(&p, &log_);
        ASSERT_EQ(ctx != nullptr, c.stored != nullptr);
        if (ctx == nullptr) {
            EXPECT_TRUE(logged("(t4ThreadRxCreate) could not open " + bff + " for writing."));
            EXPECT_TRUE(logged("(t4ThreadRxCreate) " + bff + ": " + c.reason + "."));
            continue;
        }
        receive(ctx, {page});
        t4ThreadRxDestroy(ctx);
        waitIdle();
        EXPECT_EQ(bffPages(path(std::string(c.stored) + ".bff")).size(), 1u);
        std::string out;
        EXPECT_EQ(run("qpdf --check " + path(std::string(c.stored) + ".pdf"), &out), 0) << out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(path("outside")));
    EXPECT_FALSE(std::filesystem::exists(path("image/x.bff")));
    EXPECT_FALSE(std::filesystem::exists(path("image/real/x.bff")));
    EXPECT_EQ(readFile(path("image/plain")), "a file");
}

// A reception that stored no page takes its files away again from where it made them, even when
// a link has since been put in the place of their folder.
TEST_F(T4RxWorker, EmptyFilesGoFromTheFolderTheyWereMadeIn) {
    ASSERT_EQ(mkdir(path("image").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("image/real").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("outside").c_str(), 0700), 0);
    const std::string folder = path("image");
    T4RxParams p = params(folder + "/real/a.bff", 0, 200);
    p.folderLength = static_cast<int32_t>(folder.size()) + 1;
    t4ThreadRxContext *ctx = t4ThreadRxCreate(&p, &log_);
    ASSERT_NE(ctx, nullptr);
    // Files of the same names outside, and the folder swapped for a link to them.
    std::ofstream(path("outside/a.bff")) << "outside";
    std::ofstream(path("outside/a.pdf")) << "outside";
    ASSERT_EQ(rename(path("image/real").c_str(), path("image/moved").c_str()), 0);
    ASSERT_EQ(symlink(path("outside").c_str(), path("image/real").c_str()), 0);
    t4ThreadRxDestroy(ctx);
    waitIdle();
    EXPECT_EQ(readFile(path("outside/a.bff")), "outside");
    EXPECT_EQ(readFile(path("outside/a.pdf")), "outside");
    EXPECT_TRUE(std::filesystem::is_empty(path("image/moved")));
}

// What is at a received file's name: a regular file the caller named is truncated and written,
// as is the PDF beside it; a symbolic link is never followed, a FIFO or folder never written, and
// at a generated name any file is someone else's. A folder whose name holds ".bff" keeps the PDF
// inside it.
TEST_F(T4RxWorker, WhatIsAtTheReceivedFilesNames) {
    const std::vector<uint8_t> page = tiffEncode(path("in.tif"), textPage(200, 4), 0);
    const std::string junk(64 * 1024, 'J');  // longer than what the job writes
    ASSERT_EQ(mkdir(path("spool.bff.d").c_str(), 0700), 0);
    std::ofstream(path("spool.pdf")) << "outside the folder";
    std::ofstream(path("old.bff")) << junk;
    std::ofstream(path("old.pdf")) << junk;
    std::ofstream(path("target")) << "link target";
    ASSERT_EQ(symlink(path("target").c_str(), path("link.bff").c_str()), 0);
    ASSERT_EQ(symlink(path("target").c_str(), path("link2.pdf").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo.bff").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("dir.pdf").c_str(), 0700), 0);
    std::ofstream(path("taken.pdf")) << "earlier PDF";
    std::ofstream(path("taken2.bff")) << "earlier BFF";
    struct Case {
        const char *name;
        const char *bff;
        int32_t newFiles;  // the name was generated
        const char *line;  // logged when nothing is made; NULL: made, and a page goes in
    };
    const Case cases[] = {
        {"folder named .bff", "spool.bff.d/doc-1.bff", 0, nullptr},
        {"files there already", "old.bff", 0, nullptr},
        {"link at the BFF name", "link.bff", 0, ": a symbolic link is at that name."},
        {"link at the PDF name", "link2.bff", 0, ": a symbolic link is at that name."},
        {"FIFO at the BFF name", "fifo.bff", 0, ": Invalid argument."},
        {"folder at the PDF name", "dir.bff", 0, ": Is a directory."},
        {"generated name, PDF there", "taken.bff", 1, ": File exists."},
        {"generated name, BFF there", "taken2.bff", 1, ": File exists."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sinkLines.clear();
        T4RxParams p = params(path(c.bff), 0, 200);
        p.newFiles = c.newFiles;
        p.folderLength = static_cast<int32_t>(dir_.size()) + 1;  // as the fax layer gives imagePath
        t4ThreadRxContext *ctx = t4ThreadRxCreate(&p, &log_);
        ASSERT_EQ(ctx != nullptr, c.line == nullptr);
        if (ctx == nullptr) {
            EXPECT_TRUE(logged(std::string("(t4ThreadRxCreate) could not open ")));
            EXPECT_TRUE(logged(c.line));
            continue;
        }
        receive(ctx, {page});
        t4ThreadRxDestroy(ctx);
        waitIdle();
        std::string pdf = path(c.bff), out;
        pdf.replace(pdf.size() - 4, 4, ".pdf");
        EXPECT_EQ(bffPages(path(c.bff)).size(), 1u);
        EXPECT_EQ(run("qpdf --check " + pdf, &out), 0) << out;
        // Nothing of what was there before is left behind the new end.
        EXPECT_LT(std::filesystem::file_size(path(c.bff)), junk.size());
        EXPECT_LT(std::filesystem::file_size(pdf), junk.size());
    }
    EXPECT_EQ(readFile(path("spool.pdf")), "outside the folder");
    EXPECT_FALSE(std::filesystem::exists(path("link2.bff")));  // made, then taken back
    EXPECT_FALSE(std::filesystem::exists(path("dir.bff")));
    EXPECT_EQ(readFile(path("target")), "link target");
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.bff")));
    EXPECT_TRUE(std::filesystem::is_symlink(path("link2.pdf")));
    EXPECT_TRUE(std::filesystem::is_fifo(path("fifo.bff")));
    EXPECT_EQ(readFile(path("taken.pdf")), "earlier PDF");
    EXPECT_EQ(readFile(path("taken2.bff")), "earlier BFF");
}

// A destroy while a page job runs: the job finishes the page, then the files are ended; nothing
// leaks (AddressSanitizer) or races (ThreadSanitizer).
TEST_F(T4RxWorker, DestroyWhileTheJobRunsConcurrent) {
    std::vector<uint8_t> page = tiffEncode(path("in.tif"), randomPage(800, 9), 2);
    T4RxParams p = params(path("busy.bff"), 1, 200);
    t4ThreadRxContext *c = t4ThreadRxCreate(&p, &log_);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(t4ThreadRxBeginPage(c), 0);
    ASSERT_EQ(t4ThreadRxAddData(c, page.data(), static_cast<int>(page.size())), 0);
    ASSERT_EQ(t4ThreadRxProcessPage(c), 0);
    t4ThreadRxDestroy(c);
    waitIdle();
    std::vector<Bitmap> stored = bffPages(path("busy.bff"));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0] == randomPage(800, 9));
    std::string out;
    EXPECT_EQ(run("qpdf --check " + path("busy.pdf"), &out), 0) << out;
}

}  // namespace
}  // namespace tarvik
