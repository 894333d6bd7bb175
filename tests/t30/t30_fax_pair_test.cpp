// Two of our ends in one process (tests/t30/support/fax_pair.h), joined in memory on a clock run
// by hand: the page the sender's document holds must be the page the receiver stores, and both
// jobs must end well. The fax call bench measures its CPU on this harness, so a harness that
// lost or bent a page would make that figure worthless. A receiver that refuses the call must be
// heard by the sender.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faxdoc/bff.h"
#include "runtime/json.h"
#include "runtime/log.h"
#include "tests/faxdoc/support/pages.h"
#include "tests/support/kept_outputs.h"
#include "tests/t30/support/fax_pair.h"

namespace tarvik {
namespace {

using faxtest::Bitmap;

std::vector<Bitmap> bffPages(const std::string &path) {
    std::vector<Bitmap> pages;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return pages;
    for (int n = 1;; n++) {
        int last = 1;
        BffStream *page = BffStreamCreateFromFile(f, n, &last, nullptr, 0);
        if (page == nullptr) break;
        bool ok = false;
        pages.push_back(faxtest::bitmapFromBff(page, &ok));
        BffStreamDelete(page);
        if (!ok || last) break;
    }
    fclose(f);
    return pages;
}

// "ecmTotalBlocks" of the last status line.
int lastEcmTotal(const std::vector<std::string> &lines) {
    if (lines.empty()) return -1;
    cJSON *o = cJSON_Parse(lines.back().c_str());
    const cJSON *v = o != nullptr ? cJSON_GetObjectItem(o, "ecmTotalBlocks") : nullptr;
    const int n = v != nullptr && (v->type & CJSON_KIND_MASK) == CJSON_NUMBER ? static_cast<int>(v->valueint) : -1;
    cJSON_Delete(o);
    return n;
}

bool contains(const std::vector<std::string> &v, const std::string &text) {
    for (const std::string &s : v)
        if (s == text) return true;
    return false;
}

TEST(FaxPair, PagesArriveAsSent) {
    // The page workers' library lines ("encode page", "queue work") say nothing here.
    logLibCompatInit([](void *, const char *, va_list) { return 0; }, nullptr, 0);
    struct Case {
        const char *name;
        bool t38;
        int ecm;
        const char *compression;
        int coding2D;
        int randomRows = 0;  // one page of random pels instead of two text pages
    };
    const Case cases[] = {
        {"G.711, MH without ECM", false, 0, "T.4-MH", 0},
        {"T.38, MH without ECM", true, 0, "T.4-MH", 0},
        {"T.38, MMR with ECM", true, 1, "T.6-MMR", 1},
        // About 420 frames: a block of 256, then the rest.
        {"T.38, MH with ECM, a page of two blocks", true, 1, "T.4-MH", 0, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/t30_pair_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl;
        const std::vector<Bitmap> sent = c.randomRows > 0
                                             ? std::vector<Bitmap>{faxtest::randomPage(c.randomRows, 3)}
                                             : std::vector<Bitmap>{faxtest::textPage(120, 1), faxtest::textPage(90, 2)};
        ASSERT_EQ(faxtest::writeBffDocument(dir + "/pages.bff", sent), 0);

        faxpair::PairSetup setup;
        setup.t38 = c.t38;
        const std::string common = std::string("\"imagePath\":\"") + dir + "\",\"maxCompression\":\"" +
                                   c.compression + "\",\"coding2D\":" + std::to_string(c.coding2D) +
                                   ",\"ecm\":" + std::to_string(c.ecm);
        setup.sendJob = "{\"command\":\"faxSend\"," + common + ",\"bffFile\":\"pages.bff\",\"header\":0";
        setup.receiveJob = "{\"command\":\"faxReceive\"," + common + ",\"bffFile\":\"received.bff\"";
        const faxpair::PairResult r = faxpair::runPairCall(setup);
        EXPECT_EQ(r.failure, "");
        const std::vector<std::string> sender = faxpair::statusTexts(r.sender);
        const std::vector<std::string> receiver = faxpair::statusTexts(r.receiver);
        EXPECT_TRUE(contains(sender, "205 TX END OK")) << testing::PrintToString(sender);
        EXPECT_TRUE(contains(receiver, "306 RX END OK")) << testing::PrintToString(receiver);
        const std::vector<Bitmap> received = bffPages(dir + "/received.bff");
        ASSERT_EQ(received.size(), sent.size());
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(received[i].height, sent[i].height) << "page " << i + 1;
            EXPECT_TRUE(received[i] == sent[i]) << "page " << i + 1;
        }
        // Both ends count every frame of every block once.
        EXPECT_EQ(lastEcmTotal(r.receiver), lastEcmTotal(r.sender));
        if (c.randomRows > 0) {
            EXPECT_GT(lastEcmTotal(r.receiver), 256);
        }
        // Both ways carried the call: audio every tick, or datagrams.
        EXPECT_GT(r.packets[0], 0);
        EXPECT_GT(r.packets[1], 0);
        const std::string keptDir = kept::folder(c.name);
        kept::lines(keptDir, "sender.status", r.sender);
        kept::lines(keptDir, "receiver.status", r.receiver);
        kept::lines(keptDir, "line.counts",
                    {std::to_string(r.packets[0]) + " packets, " + std::to_string(r.octets[0]) + " octets from a",
                     std::to_string(r.packets[1]) + " packets, " + std::to_string(r.octets[1]) + " octets from b"});
        kept::files(keptDir, dir);
        std::filesystem::remove_all(dir);
    }
    logLibCompatInit(nullptr, nullptr, 0);
}

// "status/errorText" of status lines, in order.
std::vector<std::string> statusAndError(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        cJSON *o = cJSON_Parse(l.c_str());
        const cJSON *s = o != nullptr ? cJSON_GetObjectItem(o, "status") : nullptr;
        const cJSON *e = o != nullptr ? cJSON_GetObjectItem(o, "errorText") : nullptr;
        auto text = [](const cJSON *v) {
            return v != nullptr && (v->type & CJSON_KIND_MASK) == CJSON_STRING ? std::string(v->valuestring) : "";
        };
        out.push_back(text(s) + "/" + text(e));
        cJSON_Delete(o);
    }
    return out;
}

// A receiver whose file cannot be made ends at the DCS and sends DCN. The caller hears it only
// once its training is over: it must end at once with its DCN status, not train again until it
// gives up (three more DCS and some 30 s later, "402 Training not successful").
TEST(FaxPair, ReceiverWithoutItsFileHangsUpOnceTheTrainingIsOver) {
    logLibCompatInit([](void *, const char *, va_list) { return 0; }, nullptr, 0);
    struct Case {
        const char *name;
        bool t38;
        int ecm;
        const char *at;  // what holds the receive file's name: "fifo" or "folder"
    };
    const Case cases[] = {
        {"G.711, a FIFO at the name", false, 0, "fifo"},
        {"G.711 with ECM, a folder at the name", false, 1, "folder"},
        {"T.38, a folder at the name", true, 0, "folder"},
        {"T.38 with ECM, a FIFO at the name", true, 1, "fifo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/t30_pair_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl;
        ASSERT_EQ(faxtest::writeBffDocument(dir + "/pages.bff", {faxtest::textPage(90, 1)}), 0);
        const std::string taken = dir + "/received.bff";
        if (std::string(c.at) == "fifo") {
            ASSERT_EQ(mkfifo(taken.c_str(), 0600), 0);
        } else {
            ASSERT_TRUE(std::filesystem::create_directory(taken));
        }

        faxpair::PairSetup setup;
        setup.t38 = c.t38;
        setup.maxSeconds = 120;
        const std::string common = std::string("\"imagePath\":\"") + dir +
                                   "\",\"maxCompression\":\"T.4-MH\",\"ecm\":" + std::to_string(c.ecm);
        setup.sendJob = "{\"command\":\"faxSend\"," + common + ",\"bffFile\":\"pages.bff\",\"header\":0";
        setup.receiveJob = "{\"command\":\"faxReceive\"," + common + ",\"bffFile\":\"received.bff\"";
        const faxpair::PairResult r = faxpair::runPairCall(setup);
        EXPECT_EQ(r.failure, "");
        const std::vector<std::string> receiver = statusAndError(r.receiver);
        EXPECT_EQ(receiver, (std::vector<std::string>{"300 TX CED/", "302 TX V21 PREAMBLE/", "303 RX DCS/",
                                                      "303 RX DCS/412 Cannot create Rx-File",
                                                      "105 OPERATION FINISHED/"}));
        const std::vector<std::string> sender = statusAndError(r.sender);
        ASSERT_GE(sender.size(), 2u);
        EXPECT_EQ(sender[sender.size() - 2], "204 TX PAGE/406 Received disconnect (DCN)")
            << testing::PrintToString(sender);
        EXPECT_EQ(sender.back(), "105 OPERATION FINISHED/");
        // The call's own clock: CED, DIS, DCS, one training and the DCN take some 12 s; a caller
        // that trains again until it gives up would take 30 s more.
        EXPECT_LT(r.seconds, 20) << testing::PrintToString(sender);
        const std::string keptDir = kept::folder(c.name);
        kept::lines(keptDir, "sender.status", r.sender);
        kept::lines(keptDir, "receiver.status", r.receiver);
        std::filesystem::remove_all(dir);
    }
    logLibCompatInit(nullptr, nullptr, 0);
}

}  // namespace
}  // namespace tarvik
