// The file driver through its table, in a scratch working directory: the blocks it hands up from
// "<channel>.rx" tick by tick, the silence after the file ends (or when there is none), and the
// transmitted audio it leaves in "<channel>.tx".
#include "media/g711_driver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tarvik {
namespace {

constexpr uint8_t kSilence = 0xD5;

// The modem driver's side of the callbacks.
struct Owner {
    std::vector<std::string> blocks;  // every block handed up, in order
    std::vector<int> codecs;
    uint8_t nextTx = 1;  // each pull fills its block with the next octet value
};

void ownerPushRx(void *owner, const uint8_t *octets, int length, int codec, int) {
    auto *o = static_cast<Owner *>(owner);
    o->blocks.emplace_back(reinterpret_cast<const char *>(octets), static_cast<size_t>(length));
    o->codecs.push_back(codec);
}

int ownerPullTx(void *owner, uint8_t *out, int count, int *codec) {
    auto *o = static_cast<Owner *>(owner);
    memset(out, o->nextTx++, static_cast<size_t>(count));
    *codec = 4;
    return 0;
}

void ownerPushEvent(void *, int) {}

std::string readFile(const std::string &path) {
    std::string data;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        fclose(f);
    }
    return data;
}

void writeFile(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Runs in a fresh directory: the driver names its files after the channel in the working directory.
class FileDriver : public testing::Test {
protected:
    void SetUp() override {
        oldCwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(oldCwd, 0);
        char tmpl[] = "/tmp/tarvik-file-driver-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        if (oldCwd >= 0) {
            EXPECT_EQ(fchdir(oldCwd), 0);
            close(oldCwd);
        }
        if (!dir.empty()) {
            for (const char *name : {"ch.rx", "ch.tx"}) unlink((dir + "/" + name).c_str());
            rmdir(dir.c_str());
        }
    }

    void *openDriver(int msPerPkt) {
        MediaSettings settings{};
        settings.msPerPkt = msPerPkt;
        return fileDriver.Open(&owner, "ch", "IN IP4 127.0.0.1", 0, 0, &settings, ownerPushRx, ownerPullTx,
                               ownerPushEvent, nullptr, nullptr);
    }

    Owner owner;
    std::string dir;
    int oldCwd = -1;
};

TEST_F(FileDriver, PlaysTheRxFileThenSilence) {
    struct Case {
        const char *name;
        int rxOctets;  // -1: no .rx file
        int msPerPkt;
        std::vector<int> lengths;  // the blocks of the first ticks
    };
    const std::vector<Case> cases = {
        {"1000 octets: six full blocks, the rest, then silence", 1000, 20,
         {160, 160, 160, 160, 160, 160, 40, 160, 160}},
        // The read that finds the end gets nothing: one empty block before the silence.
        {"960 octets end on a block boundary", 960, 20, {160, 160, 160, 160, 160, 160, 0, 160, 160}},
        {"no .rx file: silence from the first tick", -1, 20, {160, 160, 160}},
        // Silence follows the packet size, so the receive side keeps real time.
        {"30 ms packets", 1000, 30, {240, 240, 240, 240, 40, 240, 240}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        owner = Owner{};
        unlink("ch.rx");
        std::string rx;
        for (int i = 0; i < c.rxOctets; i++) rx.push_back(static_cast<char>(i % 251));
        if (c.rxOctets >= 0) writeFile("ch.rx", rx);

        void *f = openDriver(c.msPerPkt);
        ASSERT_NE(f, nullptr);
        for (size_t i = 0; i < c.lengths.size(); i++)
            EXPECT_EQ(fileDriver.Tick(f, 0), c.msPerPkt * 1000);
        EXPECT_EQ(fileDriver.Close(f), 0);

        std::vector<int> lengths;
        std::string played, after;
        for (const std::string &b : owner.blocks) {
            lengths.push_back(static_cast<int>(b.size()));
            (played.size() < rx.size() ? played : after) += b;
        }
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(played, rx);  // the file's octets in order, none lost or repeated
        EXPECT_EQ(after, std::string(after.size(), static_cast<char>(kSilence)));
        EXPECT_EQ(owner.codecs, std::vector<int>(c.lengths.size(), 4));  // A-law
    }
}

TEST_F(FileDriver, TxFileIsTruncatedAtOpenAndHoldsEveryPull) {
    writeFile("ch.tx", std::string(5000, 'x'));  // left over from an earlier channel
    void *f = openDriver(20);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readFile("ch.tx"), "");
    for (int i = 0; i < 3; i++) fileDriver.Tick(f, 0);
    fileDriver.Close(f);
    EXPECT_EQ(readFile("ch.tx"), std::string(160, '\1') + std::string(160, '\2') + std::string(160, '\3'));
}

// Something other than a regular file at "<channel>.tx": the channel runs, its audio is lost,
// and nothing is written through a link (nor does the open wait for a FIFO's reader).
TEST_F(FileDriver, TxFileIsNeverALinkOrAFifo) {
    for (const char *at : {"link", "fifo"}) {
        SCOPED_TRACE(at);
        unlink("ch.tx");
        writeFile("target", "kept");
        if (std::string(at) == "link") {
            ASSERT_EQ(symlink("target", "ch.tx"), 0);
        } else {
            ASSERT_EQ(mkfifo("ch.tx", 0600), 0);
        }
        void *f = openDriver(20);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fileDriver.Tick(f, 0), 20000);
        fileDriver.Close(f);
        EXPECT_EQ(readFile("target"), "kept");
        unlink("target");
    }
}

}  // namespace
}  // namespace tarvik
