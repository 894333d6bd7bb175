#include "layers/uvhelper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarvik {
namespace {

// What the helper reported to its owner.
struct Owner {
    int opened = 0;
    int closed = 0;
    std::vector<int> errors;
    std::vector<int> events;
    std::vector<void *> blocksBack;
};

void onOpen(void *user) { static_cast<Owner *>(user)->opened++; }
void onClose(void *user) { static_cast<Owner *>(user)->closed++; }
void onError(int code, void *user) { static_cast<Owner *>(user)->errors.push_back(code); }
void onEvent(int code, void *user) { static_cast<Owner *>(user)->events.push_back(code); }
// Detached records still hand blocks back, with no user data: the blocks say who owns them.
void onWritten(uint8_t *, void *, void *block) {
    auto *b = static_cast<std::pair<Owner *, std::string> *>(block);
    b->first->blocksBack.push_back(block);
}

class UvHelper : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/uvhelper-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Runs the loop until no request of the helper is left.
    static void drain() { uv_run(tkGetLoop(), UV_RUN_DEFAULT); }
    std::string path(const char *name) const { return dir + "/" + name; }
    std::string contents(const char *name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    UvHelperFile *openForWriting(const std::string &p, Owner *o) {
        return uvHelperFileOpen(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, "test", o, onOpen, nullptr, onWritten,
                                onEvent, 0, onError, onClose, nullptr);
    }
    std::string dir;
};

// Many writes on the worker pool, closed while they are in flight: the file holds them in the
// order they were issued, every block comes back, and the close comes last.
TEST_F(UvHelper, WritesKeepTheirOrderAndTheCloseWaitsForThem) {
    Owner o;
    UvHelperFile *f = openForWriting(path("rec.al"), &o);
    ASSERT_NE(f, nullptr);
    drain();
    ASSERT_EQ(o.opened, 1);
    std::vector<std::pair<Owner *, std::string>> blocks;
    blocks.reserve(300);
    std::string expected;
    for (int i = 0; i < 300; i++) {
        blocks.emplace_back(&o, std::string(160, static_cast<char>('A' + i % 26)) + std::to_string(i));
        expected += blocks.back().second;
    }
    for (auto &b : blocks)
        uvHelperFileWrite(f, reinterpret_cast<uint8_t *>(b.second.data()), static_cast<int>(b.second.size()), &b);
    uvHelperFileClose(f, 0);
    EXPECT_EQ(o.closed, 0);
    drain();
    EXPECT_EQ(o.closed, 1);
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(o.blocksBack.size(), blocks.size());
    ASSERT_FALSE(o.events.empty());
    EXPECT_EQ(o.events.back(), UVHELPER_EV_CLOSED);
    EXPECT_EQ(contents("rec.al"), expected);
}

TEST_F(UvHelper, DetachedCloseReportsNothingButHandsBlocksBack) {
    Owner o;
    UvHelperFile *f = openForWriting(path("d.al"), &o);
    ASSERT_NE(f, nullptr);
    drain();
    std::pair<Owner *, std::string> block{&o, "some audio"};
    uvHelperFileWrite(f, reinterpret_cast<uint8_t *>(block.second.data()), 10, &block);
    o.events.clear();
    uvHelperFileClose(f, 1);
    drain();
    EXPECT_EQ(o.closed, 0);
    EXPECT_TRUE(o.events.empty());
    EXPECT_EQ(o.blocksBack.size(), 1u);
    EXPECT_EQ(contents("d.al"), "some audio");
}

// A close asked for before the open completed closes what the open made, and nothing else.
TEST_F(UvHelper, CloseBeforeTheOpenCompleted) {
    Owner o;
    UvHelperFile *f = openForWriting(path("early.al"), &o);
    ASSERT_NE(f, nullptr);
    uvHelperFileClose(f, 0);
    drain();
    EXPECT_EQ(o.opened, 0);
    EXPECT_EQ(o.closed, 1);
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(access(path("early.al").c_str(), F_OK), 0);
}

TEST_F(UvHelper, OpenAndTransferFailures) {
    {
        std::ofstream(path("empty.al"));
        std::ofstream(path("one.al")) << std::string(1000, 'x');
    }
    struct Case {
        const char *name;
        bool toChannel;
        std::string file;
        std::vector<int> errors;
        int closed;
        bool ownerCloses;  // the record is left to its owner
    };
    const Case cases[] = {
        {"open in a missing folder", false, path("no/such/x.al"), {UVHELPER_ERR_OPEN}, 0, false},
        {"missing file to send", true, path("none.al"), {UVHELPER_ERR_STAT}, 0, false},
        {"folder to send", true, dir, {UVHELPER_ERR_READ}, 0, false},
        {"empty file to send", true, path("empty.al"), {}, 0, true},
        // With no channel to take it, the block is dropped; the file is still closed.
        {"file to send", true, path("one.al"), {}, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Owner o;
        UvHelperFile *f = c.toChannel
                              ? uvHelperFileToChannel(c.file.c_str(), "test", &o, onEvent, 0, onError, onClose, nullptr)
                              : openForWriting(c.file, &o);
        ASSERT_NE(f, nullptr);
        drain();
        EXPECT_EQ(o.errors, c.errors);
        EXPECT_EQ(o.closed, c.closed);
        EXPECT_EQ(o.opened, 0);
        if (c.ownerCloses) {
            uvHelperFileClose(f, 1);
            drain();
            EXPECT_EQ(o.closed, 0);
        }
        // Under the sanitizers a record left behind shows as a leak.
    }
}

}  // namespace
}  // namespace tarvik
