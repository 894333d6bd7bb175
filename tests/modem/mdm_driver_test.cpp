#include "modem/mdm_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/data_path.h"
#include "engine/dispatch.h"
#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

std::vector<std::pair<uint64_t, std::string>> delivered;

void capturePushRx(TkChannel *, const uint8_t *data, int length, uint64_t event) {
    delivered.emplace_back(event, std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length)));
}

void quietLog(TkChannel *, int, int, const char *, ...) {}

// A modem driver over the loop driver, on a channel record of its own, in a scratch directory
// (the loop driver writes "<name>.tx").
class ModemDriver : public testing::Test {
protected:
    void SetUp() override {
        delivered.clear();
        char tmpl[] = "/tmp/tarvik-mdm-XXXXXX";
        dir = mkdtemp(tmpl);
        getcwd(oldCwd, sizeof oldCwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ch = static_cast<TkChannel *>(my_calloc(1, sizeof(TkChannel), __func__, __LINE__));
        listInitHead(&ch->txQueue, nullptr, nullptr, nullptr);
        listInitHead(&ch->timers, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        if (m != nullptr) mdmDriver.Close(m);
        tkFlushTxData(ch);
        my_free(ch, __func__, __LINE__);
        chdir(oldCwd);
        std::system(("rm -rf " + dir).c_str());
    }
    MdmInstance *open(const char *driverName, int preferAlaw = 1) {
        MediaSettings s{};
        s.msPerPkt = 20;
        s.g711PreferAlaw = preferAlaw;
        m = static_cast<MdmInstance *>(
            mdmDriver.Open(ch, "m", driverName, "", 0, 0, &s, capturePushRx, tkMdmPullTx, tkMdmSeekTx, quietLog));
        return m;
    }
    void queue(int mode, const std::vector<uint8_t> &bytes) {
        TkDataBuffer *b = tkDataBufferAlloc(static_cast<int>(bytes.size()));
        if (!bytes.empty()) memcpy(b->payload, bytes.data(), bytes.size());
        b->fill = static_cast<int32_t>(bytes.size());
        b->mode = mode;
        tkEnqueueTxData(ch, b);
    }
    std::vector<uint8_t> pull(int count, int *codec) {
        std::vector<uint8_t> out(static_cast<size_t>(count), 0x42);
        g711PullTx(m, out.data(), count, codec);
        return out;
    }
    std::string dir;
    char oldCwd[4096];
    TkChannel *ch = nullptr;
    MdmInstance *m = nullptr;
};

TEST_F(ModemDriver, PicksTheDriverByPrefix) {
    struct Case {
        const char *name;
        bool opens;
    };
    for (Case c : {Case{"g.711-loop", true}, Case{"G.711-LOOP", true}, Case{"g.711-loopback-2", true},
                   Case{"g.711-", false}, Case{"g.711-lo", false}, Case{"g.711-xyz", false}}) {
        SCOPED_TRACE(c.name);
        MdmInstance *i = open(c.name);
        EXPECT_EQ(i != nullptr, c.opens);
        if (i != nullptr) mdmDriver.Close(i);
        m = nullptr;
    }
}

TEST_F(ModemDriver, ControlCodes) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    DrvCtlParam p{};
    EXPECT_EQ(mdmDriver.Ctrl(m, DRVCTL_GET_RX_MODE, &p), 0);
    EXPECT_EQ(p.value, 0);
    p = DrvCtlParam{};
    p.value = 10;
    p.value2 = 1;
    mdmDriver.Ctrl(m, DRVCTL_SET_RX_MODE, &p);
    p = DrvCtlParam{};
    mdmDriver.Ctrl(m, DRVCTL_GET_RX_MODE, &p);
    EXPECT_EQ(p.value, 10);
    EXPECT_EQ(p.value2, 1);
    uint8_t block[160];
    memset(block, 0xD5, sizeof block);
    g711PushRx(m, block, 160, 4, 0);  // applies the pending mode
    p = DrvCtlParam{};
    mdmDriver.Ctrl(m, DRVCTL_GET_RX_MODE, &p);
    EXPECT_EQ(p.value, 10);

    p = DrvCtlParam{};
    p.text = p.buffer;
    mdmDriver.Ctrl(m, DRVCTL_GET_G711_PREFER_ALAW, &p);
    EXPECT_STREQ(p.buffer, "1");
    p = DrvCtlParam{};
    p.value = 0;
    EXPECT_EQ(mdmDriver.Ctrl(m, DRVCTL_SET_G711_PREFER_ALAW, &p), -1);  // the loop driver refuses code 4
    p = DrvCtlParam{};
    p.text = p.buffer;
    mdmDriver.Ctrl(m, DRVCTL_GET_G711_PREFER_ALAW, &p);
    EXPECT_STREQ(p.buffer, "0");  // kept all the same
    p = DrvCtlParam{};
    p.value = 33;
    EXPECT_EQ(mdmDriver.Ctrl(m, DRVCTL_SET_MS_PER_PKT, &p), -1);
    p.value = 30;
    EXPECT_EQ(mdmDriver.Ctrl(m, DRVCTL_SET_MS_PER_PKT, &p), 0);
    EXPECT_EQ(mdmDriver.Ctrl(m, DRVCTL_SET_REMOTE_SDP, &p), -1);
}

TEST_F(ModemDriver, TransmitModes) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    int codec = -1;
    std::vector<uint8_t> out = pull(160, &codec);
    EXPECT_EQ(codec, 4);
    EXPECT_EQ(out, std::vector<uint8_t>(160, 0xD5));

    // Silence: one octet n is n x 25 ms of linear zero (0x55), then the block is used.
    queue(TKM_SILENCE, {3});
    pull(160, &codec);  // the idle pull picks the block up for the next request
    EXPECT_EQ(pull(600, &codec), std::vector<uint8_t>(600, 0x55));
    EXPECT_EQ(ch->txQueue.count, 1);
    pull(160, &codec);
    EXPECT_EQ(ch->txQueue.count, 0);

    // Raw A-law passes unchanged; at most 800 octets are filled, the rest is silence.
    std::vector<uint8_t> raw(1000);
    for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i);
    queue(TKM_RTP + 4, raw);
    queue(TKM_RTP + 4, {});  // an empty block is used up, never spun on
    pull(160, &codec);
    out = pull(1000, &codec);
    EXPECT_EQ(codec, 4);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 800), std::vector<uint8_t>(raw.begin(), raw.begin() + 800));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 800, out.end()), std::vector<uint8_t>(200, 0xD5));
    out = pull(400, &codec);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 200), std::vector<uint8_t>(raw.begin() + 800, raw.end()));
    EXPECT_EQ(out[399], 0xD5);
    EXPECT_EQ(ch->txQueue.count, 0);

    // A mode this build does not send is used up and the line stays quiet.
    queue(TKM_V17_14400, {1, 2, 3});
    pull(160, &codec);
    out = pull(160, &codec);
    EXPECT_EQ(out, std::vector<uint8_t>(160, 0xD5));
    EXPECT_EQ(ch->txQueue.count, 0);
}

TEST_F(ModemDriver, RawAlawOnAMulawChannel) {
    ASSERT_NE(open("g.711-loop", 0), nullptr);
    queue(TKM_RTP + 4, {0xD5, 0x55});
    int codec = -1;
    std::vector<uint8_t> out = pull(160, &codec);
    EXPECT_EQ(out, std::vector<uint8_t>(160, 0xFF));
    EXPECT_EQ(codec, 5);
    out = pull(2, &codec);
    EXPECT_EQ(codec, 5);
    EXPECT_EQ(out[0], 0xFE);  // A-law 0xD5 as mu-law
}

TEST_F(ModemDriver, ReceiveRawAndTelephoneEvents) {
    ASSERT_NE(open("g.711-loop"), nullptr);
    DrvCtlParam p{};
    p.value = TKM_RTP + 4;
    mdmDriver.Ctrl(m, DRVCTL_SET_RX_MODE, &p);
    uint8_t ulaw[4] = {0xFF, 0xFF, 0x80, 0x00};
    g711PushRx(m, ulaw, 4, 5, 0);
    g711PushRx(m, ulaw, 4, 8, 0);  // another codec: passed over
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].first, tkRxEvent(TKRE_DATA, TKRS_RTP + 5));
    EXPECT_EQ(delivered[0].second, std::string("\xd5\xd5\xaa\x2a", 4));
    g711PushEvent(m, 11);
    g711PushEvent(m, 16);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].first, tkRxEvent(TKRE_DATA, TKRS_DTMF));
    EXPECT_EQ(delivered[1].second, "#");
}

}  // namespace
}  // namespace tarvik
