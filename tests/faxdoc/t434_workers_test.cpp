// The binary file transfer's jobs on libuv's pool: blocks handed out only after the work,
// received streams decoded by the work, the work's lines on the loop thread, and destroy while
// the work runs. The *Concurrent cases run once more under ThreadSanitizer (scripts/test).
#include <gtest/gtest.h>
#include <uv.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "faxdoc/t434_workers.h"
#include "runtime/my_malloc.h"
#include "tests/engine/support/log_sink.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;

// The predicate is tested before each turn of the loop, so it may run many times, and a condition
// already met returns without running any callback. UV_RUN_ONCE blocks for an event while work is
// pending but returns at once when nothing is, so waiting for something no queued job will bring
// about spins forever.
template <typename Pred>
void runLoopUntil(Pred done) {
    while (!done()) uv_run(uv_default_loop(), UV_RUN_ONCE);
}

// Each test gets its own temporary folder and a log handle. The test's thread is also the loop
// thread: a job's completion can only be seen after the test itself runs the default loop.
class T434Jobs : public LogSinkTest {
protected:
    void SetUp() override {
        LogSinkTest::SetUp();
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/faxdoc_t434w_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        tkLogHandleCopy(&log_, &ch);
    }
    void TearDown() override {
        // This comes before the folder and the log sink go, because work left running could still
        // use the folder, and its completion could still log.
        uv_run(uv_default_loop(), UV_RUN_DEFAULT);  // nothing may be left on the pool
        std::filesystem::remove_all(dir_);
        LogSinkTest::TearDown();
    }
    void writeFile(const std::string &name, const Bytes &bytes) {
        std::ofstream f(dir_ + "/" + name, std::ios::binary);
        f.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
    }
    // The folder is a pointer into dir_, not a copy, so the parameters hold only while the fixture
    // lives and dir_ is unchanged. The document list starts empty.
    T434TxParams txParams() {
        T434TxParams p{};
        p.folder = dir_.c_str();
        listInitHead(&p.documents, nullptr, nullptr, nullptr);
        return p;
    }
    // Matches a whole line exactly; tests that know only the start of a line search sinkLines
    // themselves.
    bool logged(const std::string &text) const {
        for (const SinkLine &l : sinkLines)
            if (l.text == text) return true;
        return false;
    }
    std::string dir_;
    TkLogHandle log_{};
};

TEST_F(T434Jobs, BlocksOnlyAfterTheWorkInOrderThenEndThenAgain) {
    writeFile("big.PDF", Bytes(150000, 'b'));  // three blocks
    T434TxParams params = txParams();
    T434TxJob *job = t434ThreadTxCreate(&params, &log_);
    ASSERT_NE(nullptr, job);
    const T434Block *block = nullptr;
    // The answer does not depend on how fast the pool is: even if the work has finished, the loop
    // has not turned since the create, so the job still counts as busy.
    EXPECT_EQ(T434_BLOCK_BUSY, t434ThreadTxGetEcmBlk(job, &block));  // done() has not run yet
    EXPECT_EQ(nullptr, block);
    std::vector<const T434Block *> first;
    // The predicate keeps the block that ends the wait. Each successful call moves on to the next
    // block, so dropping this one would leave the list below starting at the second.
    runLoopUntil([&] {
        int rc = t434ThreadTxGetEcmBlk(job, &block);
        if (rc == T434_BLOCK_NEXT) first.push_back(block);
        return rc == T434_BLOCK_NEXT;
    });
    while (t434ThreadTxGetEcmBlk(job, &block) == T434_BLOCK_NEXT) first.push_back(block);
    ASSERT_EQ(3u, first.size());
    EXPECT_EQ(T434_BLOCK_SIZE, first[0]->length);
    EXPECT_EQ(0, first[1]->final);
    EXPECT_EQ(1, first[2]->final);
    EXPECT_EQ(nullptr, block);  // the -1 just seen
    EXPECT_EQ(T434_BLOCK_NEXT, t434ThreadTxGetEcmBlk(job, &block));
    EXPECT_EQ(first[0], block);  // after the end, the first block again
    t434ThreadTxDestroy(job);
}

TEST_F(T434Jobs, UpdateCopiesFlagsByRealName) {
    writeFile("a.pdf", Bytes(10, 'a'));
    T434TxParams params = txParams();
    auto *doc = static_cast<T434DocDetails *>(MY_CALLOC(1, sizeof(T434DocDetails)));
    doc->realFilename = allocString("a.pdf");
    doc->presentedFilename = allocString("a.pdf");
    // Any non-zero value would do; it only has to differ from the 0 that the update writes later.
    doc->encrypted = 7;
    listInsertAtTail(&params.documents, doc);
    T434TxJob *job = t434ThreadTxCreate(&params, &log_);
    ASSERT_NE(nullptr, job);
    t434ThreadTxUpdateDocList(job, &params);  // while busy: nothing
    EXPECT_EQ(7, doc->encrypted);
    const T434Block *block = nullptr;
    // The block itself is not needed here; asking for one is how the test learns that the job is
    // no longer busy.
    runLoopUntil([&] { return t434ThreadTxGetEcmBlk(job, &block) != T434_BLOCK_BUSY; });
    t434ThreadTxUpdateDocList(job, &params);
    EXPECT_EQ(0, doc->encrypted);  // the unsecured transfer cleared it on the job's copy
    t434ThreadTxDestroy(job);
    freeDocDetailsList(&params.documents);
}

TEST_F(T434Jobs, TransmitCreateFailures) {
    T434TxParams params = txParams();
    // Kept in a named string because params.folder only borrows the characters; the c_str() of a
    // temporary would dangle by the time of the create.
    std::string missing = dir_ + "/missing";
    params.folder = missing.c_str();
    EXPECT_EQ(nullptr, t434ThreadTxCreate(&params, &log_));
    EXPECT_TRUE(logged("(t434ThreadTxCreate) could not access folder " + missing + "."));
    // A path that exists but is a regular file gets past the access check and must fail at the
    // folder check, with its own message.
    writeFile("file", Bytes(1, 'f'));
    std::string file = dir_ + "/file";
    params.folder = file.c_str();
    EXPECT_EQ(nullptr, t434ThreadTxCreate(&params, &log_));
    EXPECT_TRUE(logged("(t434ThreadTxCreate) path " + file + " is not a folder."));
}

TEST_F(T434Jobs, ReceiveRoundTripGrowingStreamAndEmptyStream) {
    // A message from a transmit job, fed to a receive job in ECM-frame pieces.
    writeFile("big.pdf", Bytes(3u << 20, 'c'));  // past the first 1 MiB of the stream
    T434TxParams tx = txParams();
    T434TxJob *txJob = t434ThreadTxCreate(&tx, &log_);
    ASSERT_NE(nullptr, txJob);
    T434RxParams rx{};
    std::string out = dir_ + "/out";
    std::filesystem::create_directory(out);
    rx.folder = out.c_str();
    T434RxJob *rxJob = t434ThreadRxCreate(&rx, &log_);
    ASSERT_NE(nullptr, rxJob);
    const T434Block *block = nullptr;
    runLoopUntil([&] { return t434ThreadTxGetEcmBlk(txJob, &block) != T434_BLOCK_BUSY; });
    size_t total = 0;
    // The wait above already fetched the first block, so the body runs before the next fetch. The
    // end of the message sets block to null, which stops the loop.
    for (; block; (void)t434ThreadTxGetEcmBlk(txJob, &block)) {
        // The last piece of a block may be shorter: a block of 600 bytes would go in as 256, 256
        // and 88.
        for (int32_t at = 0; at < block->length; at += 256) {
            ASSERT_EQ(0, t434ThreadRxAddDataBlk(rxJob, block->data + at, (size_t)std::min(256, block->length - at)));
        }
        total += (size_t)block->length;
    }
    // The message is larger than the 3145728 bytes of the file, as the encoding adds its own data
    // around the content.
    EXPECT_GT(total, 3u << 20);
    ASSERT_EQ(0, t434ThreadRxProcessStream(rxJob));
    T434RxResult result{};
    // Once the stream is handed to the work, the job takes no more data and no second start, and
    // it has no result until its completion has run on the loop.
    EXPECT_EQ(-1, t434ThreadRxGetDocs(rxJob, &result));
    EXPECT_EQ(-1, t434ThreadRxAddDataBlk(rxJob, block ? block->data : nullptr, 1));
    EXPECT_EQ(-1, t434ThreadRxProcessStream(rxJob));
    runLoopUntil([&] { return t434ThreadRxGetDocs(rxJob, &result) == 0; });
    // A stored PDF needs a PDF; these bytes are none, so the file check refuses them.
    EXPECT_EQ(T434_ERR_FILE_SAVING, result.result);
    ASSERT_EQ(1, result.documents.count);
    // The document is listed with its full decoded length even though saving it was refused.
    EXPECT_EQ(3u << 20, static_cast<T434DocDetails *>(listGetFirst(&result.documents))->length);
    EXPECT_TRUE(logged("(t434RxWorkFn) T.434 decoding failed (T.434 file saving failed)."));
    bool fromBuffer = false;  // the work's own line, through its buffer
    // rfind with position 0 tests for a prefix, since the rest of the line varies.
    for (const SinkLine &l : sinkLines) fromBuffer |= l.text.rfind("T434Thread: saving doc-", 0) == 0;
    EXPECT_TRUE(fromBuffer);
    t434ThreadTxDestroy(txJob);
    t434ThreadRxDestroy(rxJob);

    // Starting a job that received nothing is accepted; the failure comes later, as a decoding
    // result.
    T434RxJob *empty = t434ThreadRxCreate(&rx, &log_);
    ASSERT_EQ(0, t434ThreadRxProcessStream(empty));
    runLoopUntil([&] { return t434ThreadRxGetDocs(empty, &result) == 0; });
    EXPECT_EQ(T434_ERR_ASN1, result.result);
    EXPECT_STREQ("T.434 ASN.1 decoding failed", t434ErrorString(result.result));
    t434ThreadRxDestroy(empty);
}

TEST_F(T434Jobs, ReceiveStreamCapped) {
    T434RxParams rx{};
    rx.folder = dir_.c_str();
    T434RxJob *job = t434ThreadRxCreate(&rx, &log_);
    // The limit is shared by all jobs, so the old value is kept and put back for later tests.
    size_t cap = t434GetMaxMessageSize();
    t434SetMaxMessageSize(1000);
    Bytes piece(600, 1);
    EXPECT_EQ(0, t434ThreadRxAddDataBlk(job, piece.data(), piece.size()));
    // 600 + 600 = 1200 passes the limit of 1000. The single byte after it would fit on top of the
    // first 600, yet it is refused too, because a stream with a gap cannot be continued.
    EXPECT_EQ(-1, t434ThreadRxAddDataBlk(job, piece.data(), piece.size()));
    EXPECT_EQ(-1, t434ThreadRxAddDataBlk(job, piece.data(), 1));  // lost for good
    t434SetMaxMessageSize(cap);
    EXPECT_EQ(-1, t434ThreadRxAddDataBlk(nullptr, piece.data(), 1));
    t434ThreadRxDestroy(job);
}

TEST_F(T434Jobs, FlagTexts) {
    // Each known flag is a single bit with its own text. A combination such as 4 | 8 = 12 and an
    // unknown bit share the last text. The comparison is letter for letter, so a change of wording
    // must be made here as well.
    const std::pair<int32_t, const char *> cases[] = {
        {0, "T.434 operation successful"},
        {1, "T.434 ASN.1 decoding failed"},
        {2, "T.434 illegal content"},
        {4, "T.434 file saving failed"},
        {8, "T.434 invalid signature"},
        {16, "T.434 illegal arguments"},
        {32, "T.434 untrusted"},
        {64, "T.434 insecure"},
        {128, "T.434 out of memory"},
        {256, "T.434 no cryptographic information"},
        {512, "T.434 missing cryptographic data"},
        {1024, "T.434 illegal AES key"},
        {2048, "T.434 not own certificate"},
        {4096, "T.434 remote certificate verification failed"},
        {8192, "T.434 decrypt error"},
        {4 | 8, "T.434 unkown error (bug?)"},
        {16384, "T.434 unkown error (bug?)"},
    };
    for (auto [flags, text] : cases) EXPECT_STREQ(text, t434ErrorString(flags)) << flags;
}

TEST_F(T434Jobs, DestroyWhileTheWorkRunsConcurrent) {
    writeFile("big.pdf", Bytes(2u << 20, 'd'));
    T434TxParams tx = txParams();
    T434TxJob *txJob = t434ThreadTxCreate(&tx, &log_);
    ASSERT_NE(nullptr, txJob);
    t434ThreadTxDestroy(txJob);  // the work is queued or running: freed when it returns

    T434RxParams rx{};
    rx.folder = dir_.c_str();
    T434RxJob *rxJob = t434ThreadRxCreate(&rx, &log_);
    Bytes garbage(5000, 0x77);
    ASSERT_EQ(0, t434ThreadRxAddDataBlk(rxJob, garbage.data(), garbage.size()));
    ASSERT_EQ(0, t434ThreadRxProcessStream(rxJob));
    // No loop turn lies between the start and the destroy, so the job is always destroyed before
    // its completion could run.
    t434ThreadRxDestroy(rxJob);
    uv_run(uv_default_loop(), UV_RUN_DEFAULT);
    // The destroyed job's line still came, on the loop thread.
    bool found = false;
    for (const SinkLine &l : sinkLines) {
        if (l.text == "(t434RxWorkFn) T.434 decoding failed (T.434 ASN.1 decoding failed).") {
            found = true;
            // The loop is run by this thread, so a line logged straight from a pool thread would
            // carry another id and fail here.
            EXPECT_EQ(std::this_thread::get_id(), l.thread);
            EXPECT_EQ("T.4-chan", l.id);
        }
    }
    EXPECT_TRUE(found);

    // A whole message, whose decoding ends by saving a document into the folder: the caller's
    // texts may go as soon as it destroys the job (a fax job ends so in the middle of a call).
    const std::string source = dir_ + "/source";
    // A folder of its own keeps the big.pdf written earlier out of this message.
    std::filesystem::create_directory(source);
    std::ofstream(source + "/one.pdf", std::ios::binary) << std::string(70000, 'e');
    T434TxParams from = txParams();
    from.folder = source.c_str();
    T434TxJob *encoder = t434ThreadTxCreate(&from, &log_);
    ASSERT_NE(nullptr, encoder);
    const T434Block *block = nullptr;
    runLoopUntil([&] { return t434ThreadTxGetEcmBlk(encoder, &block) != T434_BLOCK_BUSY; });
    // Allocated separately so that it can be deleted while the decoding may still be running; a
    // job that had kept only the caller's pointer would then read freed memory.
    auto *folder = new std::string(dir_);
    T434RxParams into{};
    into.folder = folder->c_str();
    T434RxJob *decoder = t434ThreadRxCreate(&into, &log_);
    ASSERT_NE(nullptr, decoder);
    for (; block; (void)t434ThreadTxGetEcmBlk(encoder, &block))
        ASSERT_EQ(0, t434ThreadRxAddDataBlk(decoder, block->data, (size_t)block->length));
    ASSERT_EQ(0, t434ThreadRxProcessStream(decoder));
    t434ThreadRxDestroy(decoder);
    delete folder;
    uv_run(uv_default_loop(), UV_RUN_DEFAULT);
    t434ThreadTxDestroy(encoder);
    // The garbage stream failed in ASN.1 decoding, before any saving, so such a line can only come
    // from this second decoding.
    bool saved = false;
    for (const SinkLine &l : sinkLines) saved |= l.text.rfind("T434Thread: saving doc-", 0) == 0;
    EXPECT_TRUE(saved);
}

TEST_F(T434Jobs, LogBufferLinesBecomeT434ThreadLines) {
    T434LogBuffer buffer{0, T434_LOG_BUFFER_SIZE, {}};
    printLogBuf(&buffer, "first %d", 1);
    printLogBuf(&buffer, "second");
    // The work function does nothing: the job is here to give emitLogBuf something to log through.
    TkJob *job = tkJobCreate(&log_, [](TkJob *, void *) {}, nullptr, nullptr, nullptr);
    emitLogBuf(job, &buffer);
    // Emitting empties the buffer, so lines already written are not repeated by a later emit.
    EXPECT_EQ(0, buffer.used);
    tkJobDestroy(job);
    EXPECT_TRUE(logged("T434Thread: first 1"));
    EXPECT_TRUE(logged("T434Thread: second"));
}

}  // namespace
}  // namespace tarvik
