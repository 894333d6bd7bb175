#pragma once
// A modem driver instance over the loop or file driver, on a channel record of its own, in a
// scratch directory (both drivers write "<name>.tx"). The framework's data path moves the queued
// blocks (tkMdmPullTx, tkMdmSeekTx); deliveries and log lines are captured for the test.

#include <gtest/gtest.h>
#include <spandsp.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/data_path.h"
#include "engine/dispatch.h"
#include "modem/mdm_int.h"
#include "runtime/my_malloc.h"

namespace tarvik::mdmtest {

using Bytes = std::vector<uint8_t>;

inline std::vector<std::pair<uint64_t, std::string>> delivered;
inline std::vector<std::string> logLines;

inline void capturePushRx(TkChannel *, const uint8_t *data, int length, uint64_t event) {
    delivered.emplace_back(event, std::string(reinterpret_cast<const char *>(data), static_cast<size_t>(length)));
}

inline void captureLog(TkChannel *, int, int level, const char *fmt, ...) {
    if (level > 1) return;  // the per-octet lines would only slow the tests
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    logLines.emplace_back(line);
}

// The characters delivered as TKRE_DATA with TKRS_DTMF, in order.
inline std::string dtmfReports() {
    std::string s;
    for (const auto &d : delivered)
        if (d.first == tkRxEvent(TKRE_DATA, TKRS_DTMF)) s += d.second;
    return s;
}

inline bool logged(const std::string &text) {
    for (const std::string &l : logLines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// G.711 A-law octets as spandsp decodes them, 16-bit linear.
inline std::vector<int16_t> alawToLinear(const Bytes &a) {
    std::vector<int16_t> v;
    v.reserve(a.size());
    for (uint8_t o : a) v.push_back(alaw_to_linear(o));
    return v;
}

// The digits spandsp's DTMF detector finds in the samples (followed by 100 ms of silence).
inline std::string spandspDigits(const std::vector<int16_t> &a) {
    std::string found;
    dtmf_rx_state_t *rx = dtmf_rx_init(
        nullptr, [](void *user, const char *d, int len) { static_cast<std::string *>(user)->append(d, len); },
        &found);
    std::vector<int16_t> padded(a);
    padded.resize(padded.size() + 800, 0);
    dtmf_rx(rx, padded.data(), static_cast<int>(padded.size()));
    dtmf_rx_free(rx);
    return found;
}

class ModemDriver : public testing::Test {
protected:
    void SetUp() override {
        delivered.clear();
        logLines.clear();
        char tmpl[] = "/tmp/tarvik-mdm-XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        ch = static_cast<TkChannel *>(my_calloc(1, sizeof(TkChannel), __func__, __LINE__));
        listInitHead(&ch->txQueue, nullptr, nullptr, nullptr);
        listInitHead(&ch->timers, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        if (m != nullptr) mdmDriver.Close(m);
        tkFlushTxData(ch);
        my_free(ch, __func__, __LINE__);
        EXPECT_EQ(chdir(oldCwd), 0);
        std::system(("rm -rf " + dir).c_str());
    }
    MdmInstance *open(const char *driverName, int preferAlaw = 1) {
        MediaSettings s{};
        s.msPerPkt = 20;
        s.g711PreferAlaw = preferAlaw;
        m = static_cast<MdmInstance *>(
            mdmDriver.Open(ch, "m", driverName, "", 0, 0, &s, capturePushRx, tkMdmPullTx, tkMdmSeekTx, captureLog));
        return m;
    }
    void queue(int mode, const Bytes &bytes, int flags = 0) {
        TkDataBuffer *b = tkDataBufferAlloc(static_cast<int>(bytes.size()));
        if (!bytes.empty()) memcpy(b->payload, bytes.data(), bytes.size());
        b->fill = static_cast<int32_t>(bytes.size());
        b->mode = mode;
        b->flags = flags;
        tkEnqueueTxData(ch, b);
    }
    void queueText(int mode, const char *text, int flags = 0) {
        queue(mode, Bytes(text, text + strlen(text)), flags);
    }
    Bytes pull(int count, int *codec = nullptr) {
        int ignored = -1;
        Bytes out(static_cast<size_t>(count), 0x42);
        g711PullTx(m, out.data(), count, codec != nullptr ? codec : &ignored);
        return out;
    }
    // Pulls `count` octets in requests of at most 800.
    Bytes pullMany(int count) {
        Bytes all;
        while (count > 0) {
            const int n = count < 800 ? count : 800;
            Bytes b = pull(n);
            all.insert(all.end(), b.begin(), b.end());
            count -= n;
        }
        return all;
    }
    void setRxMode(int mode, int flags = 0) {
        DrvCtlParam p{};
        p.value = mode;
        p.value2 = flags;
        mdmDriver.Ctrl(m, DRVCTL_SET_RX_MODE, &p);
    }
    // Ticks the G.711 driver (20 ms each) until the queue is empty and the transmitter idle,
    // then `tail` more; at most `limit` ticks in all. Returns the ticks run.
    int runUntilIdle(int tail = 10, int limit = 20000) {
        int ticks = 0;
        while (ticks < limit && (ch->txQueue.count != 0 || m->tx.mode != TKM_IDLE)) {
            mdmDriver.Tick(m, 0);
            ticks++;
        }
        for (int i = 0; i < tail && ticks < limit; i++, ticks++) mdmDriver.Tick(m, 0);
        return ticks;
    }
    // Closes the driver and drops what is still queued, for the next case of a table.
    void closeDriver() {
        if (m != nullptr) mdmDriver.Close(m);
        m = nullptr;
        tkFlushTxData(ch);
    }
    // Closes the driver (which flushes "m.tx") and returns what it wrote.
    Bytes closeAndReadTx() {
        closeDriver();
        std::ifstream f("m.tx", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    std::string dir;
    char oldCwd[4096];
    TkChannel *ch = nullptr;
    MdmInstance *m = nullptr;
};

}  // namespace tarvik::mdmtest
