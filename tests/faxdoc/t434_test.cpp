// Binary file transfer: the message coding (read back by openssl and asn1c's unber, BER forms
// made with enber), the block splits, the received files and the PDF check.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "faxdoc/pdf_writer.h"
#include "faxdoc/t434.h"
#include "faxdoc/t434_int.h"
#include "runtime/my_malloc.h"
#include "tests/faxdoc/support/pages.h"
#include "tests/faxdoc/support/pdf_fixture.h"

using namespace tarvik;

namespace {

using Bytes = std::vector<uint8_t>;

int runCommand(const std::string &cmd, std::string *out = nullptr) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string &path, const Bytes &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

T434DocDetails *makeDoc(const char *presented, const Bytes &content) {
    auto *doc = static_cast<T434DocDetails *>(MY_CALLOC(1, sizeof(T434DocDetails)));
    doc->presentedFilename = allocString(presented);
    doc->realFilename = allocString(presented);
    if (!content.empty()) {
        doc->content = static_cast<uint8_t *>(malloc(content.size()));
        memcpy(doc->content, content.data(), content.size());
        doc->length = content.size();
    }
    return doc;
}

// The encoder's blocks in order, and the message they make together.
struct Encoded {
    std::vector<int32_t> lengths;
    std::vector<int32_t> finals;
    Bytes message;
};

Encoded collect(ListHead *blocks) {
    Encoded e;
    for (auto *b = static_cast<T434Block *>(listGetFirst(blocks)); b; b = static_cast<T434Block *>(listGetNext(b))) {
        e.lengths.push_back(b->length);
        e.finals.push_back(b->final);
        e.message.insert(e.message.end(), b->data, b->data + b->length);
    }
    t434FreeBlocks(blocks);
    return e;
}

// Encodes documents as they are (content already loaded: the run of t434enc after loading).
Encoded encodeDocs(std::vector<T434DocDetails *> docs) {
    ListHead blocks, list;
    listInitHead(&blocks, nullptr, nullptr, nullptr);
    listInitHead(&list, nullptr, nullptr, nullptr);
    for (auto *d : docs) listInsertAtTail(&list, d);
    // A folder in which none of the documents exists: content stays as given.
    char dir[] = "/tmp/t434_enc_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    EXPECT_EQ(0, t434enc(dir, &list, &blocks, nullptr, nullptr, nullptr));
    rmdir(dir);
    freeDocDetailsList(&list);
    return collect(&blocks);
}

// Direct children of a DER value's contents: their identifier octets.
std::vector<uint8_t> childTags(const uint8_t *p, size_t n) {
    std::vector<uint8_t> tags;
    size_t i = 0;
    while (i + 2 <= n) {
        tags.push_back(p[i]);
        size_t len = p[i + 1], hdr = 2;
        if (len & 0x80) {
            int k = len & 0x7f;
            len = 0;
            for (int j = 0; j < k; j++) len = len << 8 | p[i + 2 + j];
            hdr += (size_t)k;
        }
        i += hdr + len;
    }
    return tags;
}

// Skips one tag and length; returns the offset of the contents.
size_t contentsAt(const Bytes &m, size_t at) {
    size_t len = m[at + 1];
    return at + 2 + ((len & 0x80) ? (len & 0x7f) : 0);
}

// Parses "doc-YYMMDD-hhmmss-PID-N" + extension: false when the name has another form.
bool generatedName(const std::string &name, const std::string &ext, long *pid = nullptr, long *counter = nullptr) {
    if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
    std::string stem = name.substr(0, name.size() - ext.size());
    const std::string shape = "doc-000000-000000-";
    if (stem.size() < shape.size() + 3) return false;
    for (size_t i = 0; i < shape.size(); i++) {
        bool ok = shape[i] == '0' ? isdigit((unsigned char)stem[i]) != 0 : stem[i] == shape[i];
        if (!ok) return false;
    }
    std::string rest = stem.substr(shape.size());
    size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) return false;
    for (size_t i = 0; i < rest.size(); i++)
        if (i != dash && !isdigit((unsigned char)rest[i])) return false;
    if (pid) *pid = std::stol(rest.substr(0, dash));
    if (counter) *counter = std::stol(rest.substr(dash + 1));
    return true;
}

class T434Files : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/faxdoc_t434_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string mkdir(const std::string &name) const {
        std::filesystem::create_directory(path(name));
        return path(name);
    }
    // A small valid PDF made by qpdf (the independent writer).
    Bytes qpdfEmpty(const std::string &options = "") {
        std::string out = path("qpdf-" + std::to_string(n_++) + ".pdf");
        EXPECT_EQ(0, runCommand("qpdf --empty " + options + " " + out));
        return readFile(out);
    }
    // A two-page PDF/A-1b document as the receive worker writes it: a text-like fine page and a
    // checkerboard standard page, coded G3 1-D by libtiff.
    Bytes ourPdf() {
        std::string out = path("ours-" + std::to_string(n_++) + ".pdf");
        FILE *f = fopen(out.c_str(), "wb+");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return {};
        PdfWriterDocument *d = PdfCreateDocument(f);
        int rc = d == nullptr ? -1 : 0;
        const std::pair<faxtest::Bitmap, int> pages[] = {{faxtest::textPage(2286, 7), 1}, {faxtest::checkerPage(1143), 0}};
        for (const auto &[page, fine] : pages) {
            Bytes coded = faxtest::tiffEncode(path("page.tif"), page, 0);
            if (rc == 0) rc = PdfCCITTImage(d, 0, fine, faxtest::kWidth, page.height, coded.data(), (int)coded.size());
        }
        if (rc == 0) rc = PdfFinishDocument(d);
        PdfCloseDocument(d);
        fclose(f);
        EXPECT_EQ(0, rc);
        return readFile(out);
    }
    int32_t decode(const Bytes &message, const std::string &folder, ListHead *docs) {
        listInitHead(docs, nullptr, nullptr, nullptr);
        T434Stream stream{message.data(), message.size()};
        T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
        int32_t flags = t434dec(folder.c_str(), docs, &stream, nullptr, nullptr, &log);
        lastLog_.clear();
        for (int32_t i = 0; i < log.used; i += (int32_t)strlen(log.text + i) + 1) lastLog_ += std::string(log.text + i) + "\n";
        return flags;
    }
    std::string dir_;
    std::string lastLog_;  // the log lines of the last decode
    int n_ = 0;
};

TEST(T434Coding, TagBytesOfEveryComponentSent) {
    T434DocDetails *doc = makeDoc("a.pdf", Bytes(10, 'x'));
    doc->nameOfCreator = allocString("creator");
    doc->nameOfLastModifier = allocString("modifier");
    doc->nameOfLastReader = allocString("reader");
    doc->timeOfCreation = 1700000000;
    doc->timeOfModification = 1700000001;
    doc->timeOfLastAccess = 1700000002;
    doc->machine = allocString("host");
    doc->recipient = allocString("rcpt");
    doc->userVisibleString = allocString("visible");
    Encoded e = encodeDocs({doc});
    const Bytes &m = e.message;
    ASSERT_GE(m.size(), 4u);
    EXPECT_EQ(0x77, m[0]);
    size_t element = contentsAt(m, 0);
    EXPECT_EQ(0x30, m[element]);
    size_t body = contentsAt(m, element);
    // Component order is the module's; the table of identifier octets the receiver expects.
    const std::vector<uint8_t> expected = {0xBC, 0xA0, 0x84, 0x85, 0x86, 0x88, 0x89, 0x8A,
                                           0x8D, 0xB4, 0xB6, 0xBD, 0xBE};
    EXPECT_EQ(expected, childTags(m.data() + body, m.size() - body));
    EXPECT_EQ(0, memcmp(m.data() + body, "\xBC\x04\x03\x02\x06\x00", 6));
    std::string text(m.begin(), m.end());
    EXPECT_NE(text.find("20231114221320Z"), std::string::npos);  // 1700000000 as GeneralizedTime
}

TEST(T434Coding, BlockSplits) {
    struct Case {
        const char *name;
        size_t content;  // 0: no documents
        size_t blocks;
        size_t total;  // 0: not fixed by the case
    };
    // One document's overhead in the message (length octets as for any content of 32 KiB to
    // 64 KiB): measured, then sized so that the message ends on 65,536 bytes exactly.
    size_t overhead = encodeDocs({makeDoc("a.pdf", Bytes(40000, 'y'))}).message.size() - 40000;
    const Case cases[] = {
        {"70,000 bytes", 70000, 2, 0},
        {"exactly one block", 65536 - overhead, 1, 65536},
        {"no documents", 0, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<T434DocDetails *> docs;
        if (c.content) docs.push_back(makeDoc("a.pdf", Bytes(c.content, 'z')));
        Encoded e = encodeDocs(docs);
        ASSERT_EQ(c.blocks, e.lengths.size());
        if (c.total) {
            EXPECT_EQ(c.total, e.message.size());
        }
        for (size_t i = 0; i + 1 < e.lengths.size(); i++) {
            EXPECT_EQ(T434_BLOCK_SIZE, e.lengths[i]);
            EXPECT_EQ(0, e.finals[i]);
        }
        EXPECT_EQ((int32_t)(e.message.size() - (c.blocks - 1) * T434_BLOCK_SIZE), e.lengths.back());
        EXPECT_EQ(1, e.finals.back());
        if (!c.content) {
            EXPECT_EQ((Bytes{0x77, 0x00}), e.message);
        }
    }
}

TEST_F(T434Files, OpensslAndUnberReadOurMessage) {
    Encoded e = encodeDocs({makeDoc("first.pdf", qpdfEmpty()), makeDoc("second.pdf", qpdfEmpty("--qdf"))});
    writeFile(path("m.der"), e.message);
    std::string out;
    ASSERT_EQ(0, runCommand("openssl asn1parse -inform DER -i -in " + path("m.der"), &out)) << out;
    for (const char *want : {"appl [ 23 ]", "cont [ 28 ]", "BIT STRING", "cont [ 0 ]", "UTF8STRING", "cont [ 30 ]",
                             "OCTET STRING", ":first.pdf", ":second.pdf"})
    {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    out.clear();
    ASSERT_EQ(0, runCommand("unber -p " + path("m.der"), &out)) << out;
    for (const char *want : {"T=\"[APPLICATION 23]\"", "T=\"[28]\"", "T=\"[30]\"", "T=\"[13]\""})
    {
        EXPECT_NE(out.find(want), std::string::npos) << want;
    }
    EXPECT_EQ(out.find("Indefinite"), std::string::npos);  // DER: definite lengths only
}

TEST_F(T434Files, BerFormsMadeWithEnberDecode) {
    Bytes pdf = qpdfEmpty();
    Encoded e = encodeDocs({makeDoc("doc.pdf", pdf)});
    writeFile(path("m.der"), e.message);
    const std::string script = std::string(TK_TEST_SOURCE_DIR) + "/support/ber_variants.py";
    for (const char *option : {"", "--split"}) {
        SCOPED_TRACE(option);
        std::string out;
        ASSERT_EQ(0, runCommand("unber -p " + path("m.der") + " | python3 " + script + " " + option + " | enber - > " +
                                    path("v.ber"), &out)) << out;
        Bytes ber = readFile(path("v.ber"));
        ASSERT_NE(ber, e.message);
        ListHead docs;
        std::string folder = mkdir(std::string("rx") + option);
        EXPECT_EQ(0, decode(ber, folder, &docs));
        ASSERT_EQ(1, docs.count);
        auto *doc = static_cast<T434DocDetails *>(listGetFirst(&docs));
        EXPECT_STREQ("doc.pdf", doc->presentedFilename);
        EXPECT_EQ(Bytes(doc->content, doc->content + doc->length), pdf);
        freeDocDetailsList(&docs);
    }
}

TEST_F(T434Files, MalformedOrIllegalMessages) {
    Encoded good = encodeDocs({makeDoc("doc.pdf", qpdfEmpty())});
    Bytes truncated(good.message.begin(), good.message.end() - 5);
    Bytes wrongOuter = good.message;
    wrongOuter[0] = 0x30;
    Bytes garbled = good.message;
    garbled[3] = 0xFF;  // the element's length octets
    struct Case {
        const char *name;
        Bytes message;
        int32_t flags;
    };
    const Case cases[] = {
        {"empty", {}, T434_ERR_ASN1},
        {"truncated", truncated, T434_ERR_ASN1},
        {"wrong outer tag", wrongOuter, T434_ERR_ASN1},
        {"garbled length", garbled, T434_ERR_ASN1},
        {"no protocol-version", {0x77, 0x02, 0x30, 0x00}, T434_ERR_ASN1},
        {"deep nesting", Bytes(4000, 0x77), T434_ERR_ASN1},
        // An element without a file name, and one without content, are no documents.
        {"no filename", {0x77, 0x08, 0x30, 0x06, 0xBC, 0x04, 0x03, 0x02, 0x06, 0x00}, T434_ERR_ILLEGAL_CONTENT},
        {"no content",
         {0x77, 0x11, 0x30, 0x0F, 0xBC, 0x04, 0x03, 0x02, 0x06, 0x00, 0xA0, 0x07, 0x0C, 0x05, 'a', '.', 'p', 'd', 'f'},
         T434_ERR_ILLEGAL_CONTENT},
    };
    std::string folder = mkdir("rx");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ListHead docs;
        EXPECT_EQ(c.flags, decode(c.message, folder, &docs));
        if (c.flags == T434_ERR_ASN1) {
            EXPECT_EQ(0, docs.count);
        }
        freeDocDetailsList(&docs);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    // The size cap refuses a message that would be fine otherwise.
    size_t cap = t434GetMaxMessageSize();
    t434SetMaxMessageSize(good.message.size() - 1);
    ListHead docs;
    EXPECT_EQ(T434_ERR_ASN1, decode(good.message, folder, &docs));
    t434SetMaxMessageSize(cap);
    EXPECT_EQ(0, decode(good.message, folder, &docs));
    freeDocDetailsList(&docs);
}

// Decodes every message at once, each in a child process (t434dec, then t434dec_cert), so that a
// decoder that never returns costs only the deadline. Per message the flags of both, or -1 for
// a child killed at the deadline.
std::vector<std::pair<int32_t, int32_t>> decodeInChildren(const std::vector<Bytes> &messages,
                                                          const std::string &folder, int deadlineMs) {
    struct Running {
        pid_t pid;
        int fd;
    };
    std::vector<Running> running;
    for (const Bytes &m : messages) {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            ListHead docs;
            listInitHead(&docs, nullptr, nullptr, nullptr);
            T434Stream stream{m.data(), m.size()};
            T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
            int32_t flags[2];
            flags[0] = t434dec(folder.c_str(), &docs, &stream, nullptr, nullptr, &log);
            char *cert = nullptr;
            flags[1] = t434dec_cert(&cert, &stream, nullptr, &log);
            _exit(write(fds[1], flags, sizeof flags) == (ssize_t)sizeof flags ? 0 : 1);
        }
        close(fds[1]);
        running.push_back({pid, fds[0]});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    std::vector<std::pair<int32_t, int32_t>> results;
    for (const Running &r : running) {
        int32_t flags[2] = {-1, -1};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{r.fd, POLLIN, 0};
        if (poll(&p, 1, (int)std::max<int64_t>(0, left.count())) != 1 || read(r.fd, flags, sizeof flags) != (ssize_t)sizeof flags) {
            flags[0] = flags[1] = -1;
        }
        kill(r.pid, SIGKILL);
        waitpid(r.pid, nullptr, 0);
        close(r.fd);
        results.emplace_back(flags[0], flags[1]);
    }
    return results;
}

// Bytes from a hex text; spaces are skipped.
Bytes fromHex(const std::string &hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

// An explicitly tagged CHOICE of indefinite length (the content [30], application-reference
// [19], compression [24]) after which an octet 00 comes with anything but a second 00 once made
// the generated decoder spin for ever; whatever the structure, decoding ends at once.
TEST_F(T434Files, BrokenStructuresEndPromptly) {
    const std::string element = "30 80 bc 04 03 02 06 00";  // an element and its protocol version
    const std::string named = "a0 07 0c 05 61 2e 70 64 66";  // file name "a.pdf"
    struct Case {
        const char *name;
        std::string hex;
        int32_t flags;  // of t434dec
    };
    const Case cases[] = {
        {"a peer's message", "77 80 30 80 bc 04 03 02 06 00 be 80 04 01 41 00 20", T434_ERR_ASN1},
        {"definite lengths around it", "77 0f 30 0d bc 04 03 02 06 00 be 80 04 01 41 00 20", T434_ERR_ASN1},
        {"in the second element", "77 80 30 06 bc 04 03 02 06 00 " + element + " be 80 04 01 41 00 01 00 00 00 00",
         T434_ERR_ASN1},
        {"after a constructed content", "77 80 " + element + " be 80 24 80 04 01 41 00 00 00 7f 00 00 00 00",
         T434_ERR_ASN1},
        {"application-reference", "77 80 " + element + " b3 80 06 01 2a 00 01 00 00 00 00", T434_ERR_ASN1},
        {"compression as text", "77 80 " + element + " b8 80 30 03 0c 01 61 00 05 00 00 00 00", T434_ERR_ASN1},
        // The decoder shifts by a BIT STRING's count of unused bits, which may only be 0 to 7.
        {"version with 244 unused bits", "77 80 30 80 bc 04 03 02 f4 00 00 00 00 00", T434_ERR_ASN1},
        {"permitted actions with 9 unused bits", "77 80 " + element + " 81 02 09 f8 00 00 00 00", T434_ERR_ASN1},
        {"empty version", "77 80 30 80 bc 02 03 00 00 00 00 00", T434_ERR_ASN1},
        // Legal forms a peer may send still decode as before.
        {"indefinite lengths", "77 80 " + element + " " + named + " be 80 04 01 41 00 00 00 00 00 00",
         T434_ERR_FILE_SAVING},
        {"long-form lengths", "77 81 13 30 82 00 0f bc 04 03 02 06 00 " + named, T434_ERR_ILLEGAL_CONTENT},
        {"octets after the message", "77 11 30 0f bc 04 03 02 06 00 " + named + " 00 00 00 20",
         T434_ERR_ILLEGAL_CONTENT},
    };
    std::vector<Bytes> messages;
    for (const Case &c : cases) messages.push_back(fromHex(c.hex));
    const std::string folder = mkdir("rx");
    const auto results = decodeInChildren(messages, folder, 5000);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].flags, results[i].first);
        EXPECT_NE(-1, results[i].second);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The generated decoder copies every OCTET STRING it reads: it gets the message without the
// documents' contents, which the receiver takes from the stream. Only a content in its usual form
// is left out; the lengths around it are made anew, every other octet stays as it came.
TEST(T434Coding, SkeletonLeavesContentsInTheStream) {
    struct Case {
        const char *name;
        std::string message;
        std::string skeleton;
        const char *content;  // left out, or nullptr
    };
    const Case cases[] = {
        {"definite lengths", "77 16 30 14 bc 04 03 02 06 00 a0 07 0c 05 61 2e 70 64 66 be 03 04 01 41",
         "77 15 30 13 bc 04 03 02 06 00 a0 07 0c 05 61 2e 70 64 66 be 02 04 00", "A"},
        {"long forms kept where the length stays",
         "77 81 18 30 81 15 bc 04 03 02 06 00 a0 81 07 0c 05 61 2e 70 64 66 be 03 04 01 41",
         "77 16 30 14 bc 04 03 02 06 00 a0 81 07 0c 05 61 2e 70 64 66 be 02 04 00", "A"},
        {"indefinite lengths", "77 80 30 80 bc 04 03 02 06 00 be 80 04 02 41 42 00 00 00 00 00 00",
         "77 80 30 80 bc 04 03 02 06 00 be 80 04 00 00 00 00 00 00 00", "AB"},
        {"content in pieces", "77 80 30 80 bc 04 03 02 06 00 be 80 24 80 04 01 41 00 00 00 00 00 00 00 00",
         "77 80 30 80 bc 04 03 02 06 00 be 80 24 80 04 01 41 00 00 00 00 00 00 00 00", nullptr},
        {"no content", "77 08 30 06 bc 04 03 02 06 00", "77 08 30 06 bc 04 03 02 06 00", nullptr},
        {"a second content stays", "77 12 30 10 bc 04 03 02 06 00 be 03 04 01 41 be 03 04 01 42",
         "77 11 30 0f bc 04 03 02 06 00 be 02 04 00 be 03 04 01 42", "A"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes message = fromHex(c.message);
        ASSERT_EQ(message.size(), t434BerValueLength(message));
        std::vector<uint8_t> skeleton;
        std::vector<T434LeftOut> contents;
        ASSERT_TRUE(t434BerSkeleton(message, &skeleton, &contents));
        EXPECT_EQ(fromHex(c.skeleton), skeleton);
        ASSERT_EQ(1u, contents.size());
        EXPECT_EQ(c.content != nullptr, contents[0].leftOut);
        if (c.content) {
            EXPECT_EQ(std::string(c.content), std::string(contents[0].data, contents[0].data + contents[0].length));
        }
    }

    // Two documents of our own: a skeleton of a few dozen octets, each content where it was sent.
    Encoded e = encodeDocs({makeDoc("a.pdf", Bytes(70000, 'a')), makeDoc("b.pdf", Bytes(5, 'b'))});
    std::vector<uint8_t> skeleton;
    std::vector<T434LeftOut> contents;
    ASSERT_TRUE(t434BerSkeleton(e.message, &skeleton, &contents));
    EXPECT_LT(skeleton.size(), 200u);
    ASSERT_EQ(2u, contents.size());
    EXPECT_EQ(Bytes(70000, 'a'), Bytes(contents[0].data, contents[0].data + contents[0].length));
    EXPECT_EQ(Bytes(5, 'b'), Bytes(contents[1].data, contents[1].data + contents[1].length));
}

TEST_F(T434Files, FolderOfPdfsRoundTripsUnderGeneratedNames) {
    std::string tx = mkdir("tx"), rx = mkdir("rx");
    std::map<std::string, Bytes> sent = {
        {"plain.pdf", qpdfEmpty()},
        {"QDF.PDF", qpdfEmpty("--qdf")},
        {"streams.pdf", qpdfEmpty("--newline-before-endstream")},
        {"info.json.pdf", qpdfEmpty("--static-id")},  // begins like the info entry, but is a document
        {"received.pdf", ourPdf()},
    };
    for (const auto &[name, bytes] : sent) writeFile(tx + "/" + name, bytes);
    writeFile(tx + "/notes.txt", Bytes(10, 'n'));

    ListHead blocks;
    listInitHead(&blocks, nullptr, nullptr, nullptr);
    T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
    ASSERT_EQ(0, t434enc(tx.c_str(), nullptr, &blocks, nullptr, nullptr, &log));
    Encoded e = collect(&blocks);

    ListHead docs;
    ASSERT_EQ(0, decode(e.message, rx, &docs)) << lastLog_;
    ASSERT_EQ((int)sent.size(), docs.count);
    for (auto *d = static_cast<T434DocDetails *>(listGetFirst(&docs)); d;
         d = static_cast<T434DocDetails *>(listGetNext(d))) {
        SCOPED_TRACE(d->presentedFilename);
        EXPECT_TRUE(generatedName(d->realFilename, ".pdf")) << d->realFilename;
        ASSERT_TRUE(sent.count(d->presentedFilename));
        EXPECT_EQ(sent[d->presentedFilename], readFile(rx + "/" + d->realFilename));
        EXPECT_GT(d->timeOfModification, 0);
        EXPECT_NE(nullptr, d->machine);
    }
    size_t files = 0;
    for (auto &entry : std::filesystem::directory_iterator(rx)) {
        EXPECT_TRUE(generatedName(entry.path().filename().string(), ".pdf"));
        files++;
    }
    EXPECT_EQ(sent.size(), files);
    freeDocDetailsList(&docs);
}

TEST_F(T434Files, CheckRefusesTruncatedAndGarbledPdfs) {
    Bytes pdf = qpdfEmpty();
    ASSERT_EQ(0, checkpdf(pdf.data(), pdf.size(), 0));
    Bytes garbled = pdf;
    for (size_t i = 0; i < garbled.size(); i += 3) garbled[i] ^= 0x5A;
    Bytes noTrailer(pdf.begin(), pdf.begin() + (long)pdf.size() / 2);
    Bytes junk(300, '%');
    struct Case {
        const char *name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"header only", Bytes{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n'}},
        {"first half", noTrailer},
        {"garbled", garbled},
        {"not a pdf", junk},
        {"empty", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-1, checkpdf(c.bytes.data(), c.bytes.size(), 0));
    }
}

// A valid PDF of at least `size` bytes: one page whose content stream holds filler bytes.
Bytes paddedPdf(size_t size) { return faxtest::pdfAroundStream(std::string(size, 'x')); }

TEST_F(T434Files, SaveFileCodes) {
    Bytes small = qpdfEmpty();
    writeFile(path("taken.pdf"), small);
    std::string link = path("link.pdf");
    ASSERT_EQ(0, symlink("/nonexistent-target.pdf", link.c_str()));
    // A document of a few megabytes has its check forked on a thread of its own.
    Bytes big = paddedPdf(3u << 20);
    Bytes bigJunk(3u << 20, 'j');
    enum Content { PDF, THREE, FOUR };
    struct Case {
        const char *name;
        const char *folder;  // "" is the empty folder, "D" the test's folder, nullptr none
        const char *file;
        Content content;
        int rc;
    };
    const Case cases[] = {
        {"no folder", nullptr, "x.pdf", PDF, T434_SAVE_NO_FOLDER},
        {"empty folder", "", "x.pdf", PDF, T434_SAVE_NO_FOLDER},
        {"no name", "D", nullptr, PDF, T434_SAVE_NO_NAME},
        {"slash in name", "D", "../x.pdf", PDF, T434_SAVE_ILLEGAL_NAME},
        {"dot dot", "D", "..", PDF, T434_SAVE_ILLEGAL_NAME},
        {"short name", "D", ".pdf", PDF, T434_SAVE_NAME_TOO_SHORT},
        {"not .pdf", "D", "x.txt", PDF, T434_SAVE_NOT_PDF_NAME},
        {"3 bytes", "D", "x.pdf", THREE, T434_SAVE_TOO_SMALL},
        {"not a pdf", "D", "x.pdf", FOUR, T434_SAVE_NOT_PDF},
        {"exists", "D", "taken.pdf", PDF, T434_SAVE_CREATE_FAILED},
        {"symbolic link", "D", "link.pdf", PDF, T434_SAVE_CREATE_FAILED},
        {"no such folder", "D/missing", "x.pdf", PDF, T434_SAVE_CREATE_FAILED},
        {"saved", "D", "y.PDF", PDF, T434_SAVE_OK},
    };
    auto files = [&] {
        std::set<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    };
    std::set<std::string> expected = files();
    expected.insert({"y.PDF", "z.pdf", "w.pdf"});
    // The receiver may start a document's check before it saves it, a large one's on a thread:
    // the same codes, the check always finished or dropped, no file left by a refusal.
    enum Mode { PLAIN, CHECK_STARTED, THREAD_STARTED };
    for (Mode mode : {PLAIN, CHECK_STARTED, THREAD_STARTED}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in mode " + std::to_string(mode));
            const Bytes &pdf = mode == THREAD_STARTED ? big : small;
            Bytes content = c.content == PDF     ? pdf
                            : c.content == THREE ? Bytes{'%', 'P', 'D'}
                            : mode == THREAD_STARTED ? bigJunk
                                                    : Bytes{'a', 'b', 'c', 'd'};
            T434DocDetails *doc = makeDoc("p.pdf", content);
            MY_FREE(doc->realFilename);
            const char *saved[] = {c.file, "z.pdf", "w.pdf"};
            doc->realFilename = allocString(c.rc == T434_SAVE_OK ? saved[mode] : c.file);
            std::string folder = c.folder ? std::string(c.folder) : "";
            if (folder.rfind("D", 0) == 0) folder = dir_ + folder.substr(1);
            const char *folderArg = c.folder ? folder.c_str() : nullptr;
            T434EarlySave early;
            if (mode != PLAIN) {
                ASSERT_EQ(0, t434StartEarlySave(doc, &early));
            }
            EXPECT_EQ(c.rc, t434SaveFileChecked(folderArg, doc, mode != PLAIN ? &early : nullptr));
            EXPECT_EQ(-1, early.check.pid);
            EXPECT_FALSE(early.worker.joinable());
            freeDocDetails(doc);
        }
    }
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    EXPECT_EQ(expected, files());  // a refused document leaves no file behind
    EXPECT_EQ(small, readFile(path("z.pdf")));
    EXPECT_EQ(small, readFile(path("y.PDF")));
    EXPECT_EQ(big, readFile(path("w.pdf")));
    EXPECT_EQ(small, readFile(path("taken.pdf")));
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-target.pdf"));
    EXPECT_EQ(T434_SAVE_NO_RECORD, saveFile(dir_.c_str(), nullptr));
}

// The PDF check runs in a checker process that is started once and then fed one document after
// another. One that refused a document, died or stalled is not used again, and a verdict it did
// not give is a refusal; a checker keeps none of the engine's descriptors and is nobody's child.
TEST_F(T434Files, CheckerIsKeptAndReplaced) {
    const Bytes pdf = qpdfEmpty();
    auto idle = [] {
        int pids[8];
        return std::vector<int>(pids, pids + t434IdlePdfCheckers(pids, 8));
    };
    auto openDescriptors = [](int pid) {
        std::set<std::string> fds;
        for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
            fds.insert(e.path().filename().string());
        return fds;
    };
    ASSERT_EQ(0, checkpdf(pdf.data(), pdf.size(), 0));
    const std::vector<int> kept = idle();
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(0, checkpdf(pdf.data(), pdf.size(), 0));
    EXPECT_EQ(kept, idle());  // the same checker again

    // Two checks at once: the second has a checker started for it while the engine holds a
    // descriptor that a child would inherit.
    int inherited[2];
    ASSERT_EQ(0, pipe(inherited));
    T434PdfCheck first, second;
    ASSERT_EQ(0, t434StartPdfCheck(pdf.data(), pdf.size(), &first));
    ASSERT_EQ(0, t434StartPdfCheck(pdf.data(), pdf.size(), &second));
    EXPECT_EQ(kept.back(), first.pid);
    EXPECT_NE(first.pid, second.pid);
    const int started = second.pid;
    EXPECT_EQ(0, t434FinishPdfCheck(&first, 0));
    EXPECT_EQ(0, t434FinishPdfCheck(&second, 0));
    EXPECT_EQ(-1, first.pid);
    // Between documents a checker holds its socket and the null device only.
    EXPECT_EQ((std::set<std::string>{"0", "1", "2", "3"}), openDescriptors(started));
    close(inherited[0]);
    close(inherited[1]);
    EXPECT_EQ(2u, idle().size());

    // The next checker to be used refuses the document, dies or stalls while it checks, or died
    // while it waited; each is replaced by a new one. Only the stalled one waits for the deadline,
    // and only its check runs with a short one: a checker started anew (a sanitized build of this
    // test program, on a loaded machine) may take longer than that to answer its first document.
    enum Event { NONE, KILLED, STOPPED, DIED_WAITING };
    struct Case {
        const char *name;
        Bytes bytes;
        Event event;
        int verdict;
    };
    const Case cases[] = {
        {"refused", Bytes(300, '%'), NONE, -1},
        {"killed while it checks", pdf, KILLED, -1},
        {"stalled", pdf, STOPPED, -1},
        {"died while it waited", pdf, DIED_WAITING, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(idle().empty());
        const int next = idle().back();
        const int pidfd = (int)syscall(SYS_pidfd_open, next, 0);
        ASSERT_GE(pidfd, 0);
        const auto start = std::chrono::steady_clock::now();
        if (c.event == DIED_WAITING) {
            ASSERT_EQ(0, kill(next, SIGKILL));
            pollfd gone{pidfd, POLLIN, 0};
            ASSERT_EQ(1, poll(&gone, 1, 5000));
        } else if (c.event != NONE) {
            ASSERT_EQ(0, kill(next, SIGSTOP));  // it cannot answer before the event
        }
        T434PdfCheck check;
        if (c.event == STOPPED) t434SetPdfCheckDeadline(300);
        ASSERT_EQ(0, t434StartPdfCheck(c.bytes.data(), c.bytes.size(), &check));
        if (c.event == KILLED) {
            ASSERT_EQ(0, kill(next, SIGKILL));
        }
        EXPECT_EQ(c.verdict, t434FinishPdfCheck(&check, 0));
        t434SetPdfCheckDeadline(0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        pollfd gone{pidfd, POLLIN, 0};
        EXPECT_EQ(1, poll(&gone, 1, 5000));  // not left running
        close(pidfd);
        const std::vector<int> now = idle();
        EXPECT_EQ(std::find(now.begin(), now.end(), next), now.end());
        EXPECT_EQ(0, checkpdf(pdf.data(), pdf.size(), 0));
    }
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

// A job that may receive documents reserves a checker when it starts: one is started ahead for
// each reservation the idle ones do not cover, the documents' checks use those and start none,
// they stay while reserved, and the ones beyond the usual two end with the reservations.
TEST_F(T434Files, ReservedCheckersStartAheadAndEndWithTheirJobs) {
    const Bytes pdf = qpdfEmpty();
    auto idle = [] {
        int pids[16];
        const int n = t434IdlePdfCheckers(pids, 16);
        return std::set<int>(pids, pids + n);
    };
    constexpr size_t kReserved = 4;
    const std::set<int> before = idle();  // what earlier checks left (at most two)
    ASSERT_LE(before.size(), 2u);
    for (size_t i = 0; i < kReserved; i++) t434ReservePdfChecker();
    // Bounded only against a hang: a start is slow on a loaded machine.
    const auto start = std::chrono::steady_clock::now();
    while (idle().size() < kReserved && std::chrono::steady_clock::now() - start < std::chrono::seconds(120))
        usleep(10000);
    const std::set<int> ready = idle();
    ASSERT_EQ(kReserved, ready.size());
    EXPECT_TRUE(std::includes(ready.begin(), ready.end(), before.begin(), before.end()));

    // As many documents at once as reservations: each gets one of those, and they are kept.
    T434PdfCheck checks[kReserved];
    std::set<int> used;
    for (T434PdfCheck &c : checks) {
        ASSERT_EQ(0, t434StartPdfCheck(pdf.data(), pdf.size(), &c));
        used.insert(c.pid);
    }
    for (T434PdfCheck &c : checks) EXPECT_EQ(0, t434FinishPdfCheck(&c, 0));
    EXPECT_EQ(ready, used);
    EXPECT_EQ(ready, idle());

    std::map<int, int> pidfds;
    for (int pid : ready) pidfds[pid] = (int)syscall(SYS_pidfd_open, pid, 0);
    for (size_t i = 0; i < kReserved; i++) t434ReleasePdfChecker();
    t434ReleasePdfChecker();  // one too many changes nothing
    const std::set<int> kept = idle();
    EXPECT_EQ(2u, kept.size());
    for (const auto &[pid, pidfd] : pidfds) {
        SCOPED_TRACE(pid);
        ASSERT_GE(pidfd, 0);
        pollfd gone{pidfd, POLLIN, 0};
        EXPECT_EQ(kept.count(pid) ? 0 : 1, poll(&gone, 1, kept.count(pid) ? 0 : 30000));
        close(pidfd);
    }
    EXPECT_EQ(0, checkpdf(pdf.data(), pdf.size(), 0));
    EXPECT_EQ(kept, idle());
    // Every process started on the way was reaped.
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST_F(T434Files, FolderScanAndNames) {
    for (const char *name : {"A.PDF", "b.pdf", ".pdf", "c.pdf.txt"}) writeFile(path(name), Bytes(5, 'p'));
    ListHead docs;
    listInitHead(&docs, nullptr, nullptr, nullptr);
    EXPECT_EQ(-597, addDocsFromFolder(nullptr, &docs));
    EXPECT_EQ(0, addDocsFromFolder(dir_.c_str(), &docs));
    std::vector<std::string> found;
    for (auto *d = static_cast<T434DocDetails *>(listGetFirst(&docs)); d;
         d = static_cast<T434DocDetails *>(listGetNext(d)))
        found.push_back(d->presentedFilename);
    std::sort(found.begin(), found.end());
    EXPECT_EQ((std::vector<std::string>{"A.PDF", "b.pdf"}), found);
    freeDocDetailsList(&docs);

    char *first = t434GetTempName(nullptr, nullptr);
    std::string folder(200, 'f');
    char *second = t434GetTempName(folder.c_str(), ".r434");
    long pid1 = 0, pid2 = 0, n1 = 0, n2 = 0;
    ASSERT_TRUE(generatedName(first, ".pdf", &pid1, &n1)) << first;
    std::string withFolder = second;
    ASSERT_EQ(folder + "/", withFolder.substr(0, folder.size() + 1));
    ASSERT_TRUE(generatedName(withFolder.substr(folder.size() + 1), ".r434", &pid2, &n2)) << second;
    EXPECT_EQ(getpid(), pid1);
    EXPECT_EQ(n1 + 1, n2);
    t434FreeTempName(first);
    t434FreeTempName(second);
}

TEST_F(T434Files, LoadingContents) {
    writeFile(path("empty.pdf"), {});
    writeFile(path("doc.pdf"), Bytes(7, 'q'));
    struct Case {
        const char *name;
        uint64_t length;
        int rc;
    };
    const Case cases[] = {{"empty.pdf", 0, -660}, {"doc.pdf", 7, 0}, {"doc.pdf", 8, -660}, {"none.pdf", 1, -648}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        T434DocDetails *doc = makeDoc(c.name, {});
        doc->length = c.length;
        EXPECT_EQ(c.rc, loadFileContents(doc, dir_.c_str()));
        EXPECT_EQ(c.rc == 0, doc->content != nullptr);
        freeDocDetails(doc);
    }
}

TEST_F(T434Files, InfoEntryMatchesWholeName) {
    struct Case {
        const char *name;
        int info;
    };
    const Case cases[] = {{"info.json", 1}, {"INFO.JSON", 1}, {"info.json.pdf", 0}, {"info.jso", 0}, {nullptr, 0}};
    for (const Case &c : cases) EXPECT_EQ(c.info, t434IsInfoName(c.name)) << (c.name ? c.name : "NULL");
}

TEST(T434Coding, CertificateExchangeRoundTrip) {
    const char *pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    T434CryptoParams crypto{};
    crypto.ownCertificate = pem;
    ListHead blocks;
    listInitHead(&blocks, nullptr, nullptr, nullptr);
    ASSERT_EQ(0, t434enc_cert(&blocks, nullptr, &crypto, nullptr));
    Encoded e = collect(&blocks);
    T434Stream stream{e.message.data(), e.message.size()};
    char *cert = nullptr;
    ASSERT_EQ(0, t434dec_cert(&cert, &stream, nullptr, nullptr));
    EXPECT_STREQ(pem, cert);
    MY_FREE(cert);
    EXPECT_EQ(T434_ERR_ILLEGAL_ARGUMENTS, t434dec_cert(nullptr, &stream, nullptr, nullptr));

    // A message whose only entry is a document carries no certificate.
    Encoded noCert = encodeDocs({makeDoc("a.pdf", Bytes(4, 'a'))});
    T434Stream other{noCert.message.data(), noCert.message.size()};
    EXPECT_EQ(T434_ERR_ASN1, t434dec_cert(&cert, &other, nullptr, nullptr));
    EXPECT_EQ(nullptr, cert);
}

TEST(T434Coding, LogBufferKeepsWholeLinesUntilFull) {
    T434LogBuffer log{0, T434_LOG_BUFFER_SIZE, {}};
    EXPECT_EQ(5, printLogBuf(&log, "%s", "first"));
    EXPECT_EQ(6, log.used);
    EXPECT_STREQ("first", log.text);
    std::string big(5000, 'x');
    printLogBuf(&log, "%s", big.c_str());
    EXPECT_EQ(T434_LOG_BUFFER_SIZE, log.used);
    EXPECT_EQ('\0', log.text[T434_LOG_BUFFER_SIZE - 1]);
    EXPECT_EQ(-1, printLogBuf(nullptr, "x"));
}

}  // namespace
