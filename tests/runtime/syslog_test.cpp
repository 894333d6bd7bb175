#include "runtime/syslog.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/my_malloc.h"
#include "runtime/sktcompat.h"
#include "runtime/time.h"
#include "tests/support/compat_log_sink.h"

namespace tarvik {
namespace {

constexpr timeval kLeapDay = {1709212455, 678901};  // 2024-02-29T13:14:15.678901Z
constexpr timeval kMarch5 = {1709622489, 123456};   // 2024-03-05T07:08:09.123456Z
timeval clockNow = kLeapDay;
timeval testClock() { return clockNow; }

std::vector<std::string> sent;
void collect(const char *data, size_t length) { sent.emplace_back(data, length); }

ssize_t logLine(const LogContext *c, int severity, const char *msgId, ListHead *sd,
             const char *format, ...) __attribute__((format(printf, 5, 6)));
ssize_t logLine(const LogContext *c, int severity, const char *msgId, ListHead *sd,
             const char *format, ...) {
    va_list args;
    va_start(args, format);
    ssize_t n = syslogFull(c, severity, msgId, sd, format, args);
    va_end(args);
    return n;
}

std::string dg(const std::string &text) { return text + '\0'; }

// A port that was free a moment ago, for sockets that cannot be asked to pick one.
// A free UDP port, and the socket that holds it: kept until the port's real user has bound it
// too (both reuse the address), no other process's socket can take the port in between and
// receive the datagrams meant for the test.
struct HeldUdpPort {
    ScSocket *holder;
    int port;
};
HeldUdpPort holdFreeUdpPort() {
    ScSocket *s = scUdpListen(nullptr, 0);
    if (s == nullptr) return {nullptr, 0};
    return {s, ntohs(reinterpret_cast<sockaddr_in6 *>(&s->localAddr)->sin6_port)};
}

std::string peerScript(const char *name) {
    return (std::filesystem::path(TK_TEST_SOURCE_DIR) / name).string();
}

struct ContextDeleter {
    void operator()(LogContext *c) const { logContextFree(c); }
};
using ContextPtr = std::unique_ptr<LogContext, ContextDeleter>;

ContextPtr gatewayContext() { return ContextPtr(logContextInit("Tarvik", "P1", "gw1")); }

class SyslogTest : public ::testing::Test {
protected:
    void SetUp() override {
        sent.clear();
        clockNow = kLeapDay;
        logSetClock(testClock);
        syslogInitWithCallback(collect);
    }
    void TearDown() override {
        syslogDestroy();
        logSetClock(nullptr);
        logLibCompatInit(nullptr, nullptr, 0);
    }
};

const std::string kHeader = "<134>1 2024-02-29T13:14:15.678Z gw1 Tarvik P1 CHA-none - ";

TEST_F(SyslogTest, DatagramsOfOneMessage) {
    // The RFC 3164 form writes local time.
    setenv("TZ", "UTC0", 1);
    tzset();
    char hostName[256] = "";
    ASSERT_EQ(gethostname(hostName, sizeof(hostName)), 0);
    std::string x200(200, 'x');
    std::string x2000(2000, 'x');
    std::string y5000(5000, 'y');
    struct Case {
        const char *name;
        std::function<void(LogContext *)> tweak;
        timeval now;
        int severity;
        const char *msgId;
        std::string text;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"one datagram per line", nullptr, kLeapDay, 6, "CHA-none", "a\nb",
         {kHeader + "a\n", kHeader + "b\n"}},
        {"CR LF is one line end", nullptr, kLeapDay, 6, "CHA-none", "a\r\nb",
         {kHeader + "a\n", kHeader + "b\n"}},
        {"LF CR is one line end", nullptr, kLeapDay, 6, "CHA-none", "a\n\rb",
         {kHeader + "a\n", kHeader + "b\n"}},
        {"two line feeds give an empty line", nullptr, kLeapDay, 6, "CHA-none", "a\n\nb",
         {kHeader + "a\n", kHeader + "\n", kHeader + "b\n"}},
        {"two carriage returns give an empty line", nullptr, kLeapDay, 6, "CHA-none", "a\r\rb",
         {kHeader + "a\n", kHeader + "\n", kHeader + "b\n"}},
        {"a final line end adds nothing", nullptr, kLeapDay, 6, "CHA-none", "a\n",
         {kHeader + "a\n"}},
        {"an empty text gives no line", nullptr, kLeapDay, 6, "CHA-none", "", {}},
        {"whole text as one datagram", [](LogContext *c) { c->flags = 0; }, kLeapDay, 6,
         "CHA-none", "a\nb\n", {kHeader + "a\nb\n"}},
        {"empty host", [](LogContext *c) { c->hostName[0] = '\0'; }, kLeapDay, 6, "CHA-none", "a",
         {"<134>1 2024-02-29T13:14:15.678Z - Tarvik P1 CHA-none - a\n"}},
        {"empty application and process id",
         [](LogContext *c) { c->appName[0] = c->procId[0] = '\0'; }, kLeapDay, 6, "CHA-none", "a",
         {"<134>1 2024-02-29T13:14:15.678Z gw1 - - CHA-none - a\n"}},
        {"no message id", nullptr, kLeapDay, 6, nullptr, "a",
         {"<134>1 2024-02-29T13:14:15.678Z gw1 Tarvik P1 - - a\n"}},
        {"an empty message id keeps its field", nullptr, kLeapDay, 6, "", "a",
         {"<134>1 2024-02-29T13:14:15.678Z gw1 Tarvik P1 - - a\n"}},
        {"facility 0 counts as 16", [](LogContext *c) { c->facility = 0; }, kLeapDay, 3, "M", "a",
         {"<131>1 2024-02-29T13:14:15.678Z gw1 Tarvik P1 M - a\n"}},
        {"facility and severity", [](LogContext *c) { c->facility = 23; }, kLeapDay, 7, "M", "a",
         {"<191>1 2024-02-29T13:14:15.678Z gw1 Tarvik P1 M - a\n"}},
        {"cut mark at the maximum size",
         [](LogContext *c) {
             c->flags = LOGFLAG_MARK_CUT;
             c->maxMessageSize = 100;
         },
         kLeapDay, 6, "CHA-none", x200, {(kHeader + x200).substr(0, 95) + "...\n"}},
        {"long line cut to 1499 characters", nullptr, kLeapDay, 6, "CHA-none", x2000,
         {(kHeader + x2000).substr(0, 1499) + "\n"}},
        {"text longer than the format buffer",
         [](LogContext *c) {
             c->flags = 0;
             c->maxMessageSize = 0;
         },
         kLeapDay, 6, "CHA-none", y5000, {(kHeader + y5000).substr(0, 1499) + "\n"}},
        {"RFC 3164", [](LogContext *c) { c->rfc3164 = 1; }, kLeapDay, 6, "CHA-none", "a",
         {"<134>Feb 29 13:14:15 gw1 CHA-none a\n"}},
        {"RFC 3164 pads a one-digit day", [](LogContext *c) { c->rfc3164 = 1; }, kMarch5, 6, "M",
         "a", {"<134>Mar  5 07:08:09 gw1 M a\n"}},
        {"RFC 3164 without host takes the system's",
         [](LogContext *c) {
             c->rfc3164 = 1;
             c->hostName[0] = '\0';
         },
         kMarch5, 6, "M", "a", {std::string("<134>Mar  5 07:08:09 ") + hostName + " M a\n"}},
        {"RFC 3164 lowers the maximum size to 1024",
         [](LogContext *c) {
             c->rfc3164 = 1;
             c->flags = LOGFLAG_MARK_CUT;
         },
         kLeapDay, 6, "M", x2000,
         {("<134>Feb 29 13:14:15 gw1 M " + x2000).substr(0, 1019) + "...\n"}},
        {"bare form wins", [](LogContext *c) { c->bare = c->rfc3164 = 1; }, kLeapDay, 6, "M",
         "a\nb", {"<134> a\n", "<134> b\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ContextPtr ctx = gatewayContext();
        if (c.tweak) c.tweak(ctx.get());
        clockNow = c.now;
        sent.clear();
        ssize_t n = logLine(ctx.get(), c.severity, c.msgId, nullptr, "%s", c.text.c_str());
        ASSERT_EQ(sent.size(), c.want.size());
        ssize_t total = 0;
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(sent[i], dg(c.want[i]));
            total += static_cast<ssize_t>(sent[i].size());
        }
        EXPECT_EQ(n, total);
    }
}

TEST_F(SyslogTest, DefaultContext) {
    EXPECT_GT(logLine(nullptr, 5, nullptr, nullptr, "x %d", 1), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], dg("<133>1 2024-02-29T13:14:15.678Z - - - - - x 1\n"));
}

TEST_F(SyslogTest, NoOutputOrOversizedHeaderSendsNothing) {
    ContextPtr ctx = gatewayContext();
    ctx->maxMessageSize = static_cast<ssize_t>(kHeader.size());
    EXPECT_EQ(logLine(ctx.get(), 6, "CHA-none", nullptr, "a"), -1);
    ctx->maxMessageSize = static_cast<ssize_t>(kHeader.size()) + 10;
    EXPECT_EQ(logLine(ctx.get(), 6, "CHA-none", nullptr, "a"), static_cast<ssize_t>(kHeader.size()) + 3);
    EXPECT_EQ(sent.size(), 1u);

    sent.clear();
    syslogDeinit();
    EXPECT_EQ(logLine(ctx.get(), 6, "M", nullptr, "a"), -1);
    syslogDestroy();
    EXPECT_EQ(logLine(ctx.get(), 6, "M", nullptr, "a"), -1);
    syslogInitWithCallback(nullptr);
    EXPECT_EQ(logLine(ctx.get(), 6, "M", nullptr, "a"), -1);
    EXPECT_TRUE(sent.empty());
}

// ---- Structured data ----

struct SdDeleter {
    void operator()(ListHead *sd) const { syslogStructuredDataFree(sd); }
};
using SdPtr = std::unique_ptr<ListHead, SdDeleter>;

std::string sdText(ListHead *sd) {
    char *text = getSDString(sd);
    if (text == nullptr) return "(null)";
    std::string s = text;
    MY_FREE(text);
    return s;
}

TEST(SyslogStructuredData, ParameterEscaping) {
    struct Case {
        const char *name;
        const char *value;
        const char *want;
    };
    const Case cases[] = {
        {"a", "1", R"([id@1 a="1"])"},
        {"b", "x\"y", R"([id@1 b="x\"y"])"},
        {"b", "a]b", R"([id@1 b="a\]b"])"},
        {"b", "a\\b", R"([id@1 b="a\\b"])"},
        {"b", "a\\", R"([id@1 b="a\\"])"},
        {"b", "a\\\"b", R"([id@1 b="a\"b"])"},
        {"b", "a\\\\b", R"([id@1 b="a\\b"])"},
        {"b", "a\\]b", R"([id@1 b="a\]b"])"},
        {"b", "\xc3\xbc", "[id@1 b=\"\xc3\xbc\"]"},
        {"n=a m\"e]\\\x01\x7f\x80x", "v", R"([id@1 namex="v"])"},
        {"", "v", "(null)"},
        {"b", "", "(null)"},
        {"= ]", "v", "(null)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SdPtr sd(syslogStructuredDataInit());
        SdElement *e = syslogSDElementInit(sd.get(), "id@1");
        ASSERT_NE(e, nullptr);
        ASSERT_NE(syslogSDParamInit(e, c.name, c.value), nullptr);
        EXPECT_EQ(sdText(sd.get()), c.want);
    }
}

TEST(SyslogStructuredData, ElementsAndLists) {
    SdPtr sd(syslogStructuredDataInit());
    EXPECT_EQ(sdText(sd.get()), "(null)");
    SdElement *a = syslogSDElementInit(sd.get(), "a@1");
    EXPECT_EQ(sdText(sd.get()), "(null)");  // no parameters yet
    syslogSDParamInit(a, "k", "");
    EXPECT_EQ(sdText(sd.get()), "(null)");  // no parameter with text
    syslogSDParamInit(a, "j", "1");
    syslogSDParamInit(a, "i", "");
    syslogSDParamInit(a, "h", "2");
    SdElement *b = syslogSDElementInit(sd.get(), "b");
    syslogSDParamInit(b, "k", "v");
    EXPECT_EQ(sdText(sd.get()), R"([a@1 j="1" h="2"][b@32473 k="v"])");

    // A second parameter of a name replaces the first and goes to the end.
    syslogSDParamInit(a, "j", "3");
    EXPECT_EQ(a->params.count, 4);
    EXPECT_EQ(sdText(sd.get()), R"([a@1 h="2" j="3"][b@32473 k="v"])");
    // So does a second element of an SD-ID.
    SdElement *a2 = syslogSDElementInit(sd.get(), "a@1");
    syslogSDParamInit(a2, "z", "9");
    EXPECT_EQ(sd->count, 2);
    EXPECT_EQ(sdText(sd.get()), R"([b@32473 k="v"][a@1 z="9"])");

    // An element not in the list leaves the list alone.
    SdElement *loose = syslogSDElementInit(nullptr, "loose");
    syslogSDParamInit(loose, "p", "q");
    syslogSDElementFree(sd.get(), loose);
    EXPECT_EQ(sd->count, 2);

    SdParam *z = static_cast<SdParam *>(listGetFirst(&a2->params));
    syslogSDParamFree(a2, z);
    EXPECT_EQ(a2->params.count, 0);
    syslogSDElementFree(sd.get(), b);
    EXPECT_EQ(sd->count, 1);
    EXPECT_EQ(sdText(sd.get()), "(null)");
    EXPECT_EQ(getSDString(nullptr), nullptr);
}

TEST(SyslogStructuredData, SdIds) {
    std::string long40(40, 'l');
    struct Case {
        const char *in;
        bool reserved;
        const char *want;  // NULL: refused
    };
    const Case cases[] = {
        {"abc", false, "abc@32473"},
        {"abc@123", false, "abc@123"},
        {nullptr, false, nullptr},
        {"a b", false, nullptr},
        {"a]", false, nullptr},
        {"a\"", false, nullptr},
        {long40.c_str(), false, "lllllllllllllllllllllllllllllll"},
        {"timeQuality", true, "timeQuality"},
        {"a@1", true, nullptr},
        {"a b", true, nullptr},
        {"", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in != nullptr ? c.in : "NULL");
        SdElement *e = c.reserved ? syslogSDElementInitReservedId(nullptr, c.in)
                                  : syslogSDElementInit(nullptr, c.in);
        if (c.want == nullptr) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->sdId, c.want);
        syslogSDElementFree(nullptr, e);
    }

    // An element without SD-ID takes no parameter.
    SdElement *empty = syslogSDElementInitReservedId(nullptr, "");
    EXPECT_EQ(syslogSDParamInit(empty, "a", "b"), nullptr);
    EXPECT_EQ(empty->params.count, 0);
    syslogSDElementFree(nullptr, empty);
    EXPECT_EQ(syslogSDParamInit(nullptr, nullptr, "b"), nullptr);
    EXPECT_EQ(syslogSDParamInit(nullptr, "a", nullptr), nullptr);
    SdParam *p = syslogSDParamInit(nullptr, std::string(40, 'n').c_str(), "v");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(strlen(p->name), 31u);
    syslogSDParamFree(nullptr, p);
}

TEST_F(SyslogTest, StructuredDataInTheHeader) {
    ContextPtr ctx = gatewayContext();
    SdPtr sd(syslogStructuredDataInit());
    EXPECT_GT(logLine(ctx.get(), 6, "CHA-none", sd.get(), "a"), 0);  // gives no text: "-"
    SdElement *e = syslogSDElementInit(sd.get(), "id@1");
    syslogSDParamInit(e, "a", "1");
    syslogSDParamInit(e, "b", "x\"y");
    EXPECT_GT(logLine(ctx.get(), 6, "CHA-none", sd.get(), "a"), 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], dg(kHeader + "a\n"));
    EXPECT_EQ(sent[1],
              dg(R"(<134>1 2024-02-29T13:14:15.678Z gw1 Tarvik P1 CHA-none [id@1 a="1" b="x\"y"] a)"
                 "\n"));
}

// ---- Socket path ----

// The RFC 5424 receiver of the python peer, running until it has `count` datagrams.
class Receiver {
public:
    explicit Receiver(int count) {
        std::string cmd = "/usr/bin/python3 '" + peerScript("syslog_receiver.py") + "' " +
                          std::to_string(count) + " 1501";
        pipe_ = popen(cmd.c_str(), "r");
        char line[64] = "";
        if (pipe_ != nullptr && fgets(line, sizeof(line), pipe_) != nullptr)
            sscanf(line, "PORT %d", &port_);
    }
    ~Receiver() {
        if (pipe_ != nullptr) pclose(pipe_);
    }
    int port() const { return port_; }
    // The receiver's verdict lines, and its exit status.
    int finish(std::vector<std::string> *lines) {
        char buf[8192];
        while (fgets(buf, sizeof(buf), pipe_) != nullptr) {
            std::string s = buf;
            if (!s.empty() && s.back() == '\n') s.pop_back();
            lines->push_back(s);
        }
        int status = pclose(pipe_);
        pipe_ = nullptr;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    FILE *pipe_ = nullptr;
    int port_ = 0;
};

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Messages of every shape the engine sends: lines, structured data, the default context, a
// line at the size limit, the highest PRI, UTF-8 and control characters in the text.
void sendSamples() {
    ContextPtr ctx = gatewayContext();
    SdPtr sd(syslogStructuredDataInit());
    SdElement *e = syslogSDElementInit(sd.get(), "origin");
    syslogSDParamInit(e, "ip", "127.0.0.1");
    syslogSDParamInit(e, "odd name", "back\\slash \"quoted\" [x]");
    SdElement *t = syslogSDElementInitReservedId(sd.get(), "timeQuality");
    syslogSDParamInit(t, "tzKnown", "1");

    logLine(ctx.get(), 6, "CHA-none", nullptr, "a\nb\r\n\nc");
    logLine(ctx.get(), 4, "DCH-0", sd.get(), "with structured data");
    logLine(nullptr, 3, nullptr, nullptr, "default context");
    logLine(ctx.get(), 7, "FAX-ch1", nullptr, "%s", std::string(3000, 'z').c_str());
    ctx->facility = 23;
    logLine(ctx.get(), 7, "T.4-ch1", nullptr, "tab\there, \xc3\xbc, bell\a");
    ctx->hostName[0] = ctx->appName[0] = ctx->procId[0] = '\0';
    logLine(ctx.get(), 0, "", nullptr, "all nil");
}

TEST_F(SyslogTest, Rfc5424ReceiverAcceptsEveryDatagram) {
    sendSamples();  // through the callback: the bytes the socket must carry
    std::vector<std::string> expected = sent;
    ASSERT_EQ(expected.size(), 9u);

    Receiver receiver(static_cast<int>(expected.size()));
    ASSERT_GT(receiver.port(), 0);
    syslogInit(0, "127.0.0.1", receiver.port());
    sendSamples();
    std::vector<std::string> lines;
    EXPECT_EQ(receiver.finish(&lines), 0);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i], "OK " + hex(expected[i]));
}

// ---- Reading ----

class SyslogReadTest : public SyslogTest {
protected:
    void SetUp() override {
        SyslogTest::SetUp();
        HeldUdpPort held = holdFreeUdpPort();
        port_ = held.port;
        ASSERT_GT(port_, 0);
        // The peer socket is aimed at our own listen socket, so sent lines come back.
        syslogInit(port_, "127.0.0.1", port_);
        // Bound twice now: the holder goes, so that every datagram reaches the listen socket.
        scDestroy(held.holder);
    }

    struct Read {
        int result = 0;
        int facility = -1;
        int severity = -1;
        timeval time = {0, 0};
        char host[64] = "";
        char app[64] = "";
        char procId[64] = "";
        char msgId[64] = "";
        char message[256] = "";
    };

    Read read(size_t messageSize = sizeof(Read::message)) {
        Read r;
        // A datagram on loopback is there at once; the retries cover a slow scheduler.
        for (int i = 0; i < 50 && r.result == 0; i++)
            r.result = syslogRead(&r.facility, &r.severity, &r.time, r.host, sizeof(r.host), r.app,
                                  sizeof(r.app), r.procId, sizeof(r.procId), r.msgId,
                                  sizeof(r.msgId), r.message, messageSize);
        return r;
    }

    void sendRaw(const std::string &text) {
        ScSocket *tx = scUdpPeer(nullptr, "127.0.0.1", port_);
        ASSERT_NE(tx, nullptr);
        EXPECT_EQ(scWrite(tx, text.data(), static_cast<int32_t>(text.size())),
                  static_cast<int>(text.size()));
        scDestroy(tx);
    }

    int port_ = 0;
};

TEST_F(SyslogReadTest, FieldsAndZones) {
    struct Case {
        const char *name;
        std::string datagram;
        int facility, severity;
        timeval time;
        const char *host, *app, *procId, *msgId, *message;
    };
    const std::string rest = " gw1 Tarvik P1 CHA-none - a\n";
    const std::vector<Case> cases = {
        {"UTC", "<134>1 2024-02-29T13:14:15.678Z" + rest + '\0', 16, 6, {1709212455, 678000},
         "gw1", "Tarvik", "P1", "CHA-none", "a\n"},
        {"east of UTC", "<134>1 2024-02-29T13:14:15.678+02:00" + rest, 16, 6,
         {1709212455 - 7200, 678000}, "gw1", "Tarvik", "P1", "CHA-none", "a\n"},
        {"west of UTC with minutes", "<134>1 2024-02-29T13:14:15.678-03:30" + rest, 16, 6,
         {1709212455 + 12600, 678000}, "gw1", "Tarvik", "P1", "CHA-none", "a\n"},
        {"west of UTC under an hour", "<134>1 2024-02-29T13:14:15.5-00:30" + rest, 16, 6,
         {1709212455 + 1800, 500000}, "gw1", "Tarvik", "P1", "CHA-none", "a\n"},
        {"one microsecond", "<134>1 2024-02-29T13:14:45.000001Z" + rest, 16, 6,
         {1709212485, 1}, "gw1", "Tarvik", "P1", "CHA-none", "a\n"},
        {"last microsecond", "<134>1 2024-02-29T13:14:59.999999Z" + rest, 16, 6,
         {1709212499, 999999}, "gw1", "Tarvik", "P1", "CHA-none", "a\n"},
        {"whole seconds", "<134>1 2024-02-29T13:14:15Z" + rest, 16, 6, {1709212455, 0}, "gw1",
         "Tarvik", "P1", "CHA-none", "a\n"},
        {"nil fields", "<13>1 2024-02-29T13:14:15Z - - - - - hi", 1, 5, {1709212455, 0}, "", "",
         "", "-", "hi"},
        {"structured data stays in the message",
         "<165>1 2024-02-29T13:14:15Z h a p m [x@1 k=\"v\"] hi", 20, 5, {1709212455, 0}, "h",
         "a", "p", "m", "[x@1 k=\"v\"] hi"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sendRaw(c.datagram);
        Read r = read();
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(r.facility, c.facility);
        EXPECT_EQ(r.severity, c.severity);
        EXPECT_EQ(r.time.tv_sec, c.time.tv_sec);
        EXPECT_EQ(r.time.tv_usec, c.time.tv_usec);
        EXPECT_STREQ(r.host, c.host);
        EXPECT_STREQ(r.app, c.app);
        EXPECT_STREQ(r.procId, c.procId);
        EXPECT_STREQ(r.msgId, c.msgId);
        EXPECT_STREQ(r.message, c.message);
    }
}

TEST_F(SyslogReadTest, UnparseableDatagramsGiveZero) {
    struct Case {
        const char *datagram;
        const char *diagnostic;
    };
    const Case cases[] = {
        {"hello", "sscanf returned 0 in syslog.c line 1017\n"},
        {"<134>1 - gw1 Tarvik P1 M - a", "sscanf returned 1 in syslog.c line 1017\n"},
        {"<134>2 2024-02-29T13:14:15Z gw1 Tarvik P1 M - a",
         "sscanf returned 1 in syslog.c line 1017\n"},
        {"<134>1 2024-02-29T13:14:15Z gw1 Tarvik P1", "sscanf returned 11 in syslog.c line 1017\n"},
        {"<134>1 2024-02-29T13:14:15.678+0200 gw1 Tarvik P1 M - a",
         "sscanf returned 1 in syslog.c line 988\n"},
        {"<134>1 2024-13-01T13:14:15Z gw1 Tarvik P1 M - a", ""},
        {"<134>1 2023-02-29T13:14:15Z gw1 Tarvik P1 M - a", ""},
        {"<134>1 2024-02-29T24:00:00Z gw1 Tarvik P1 M - a", ""},
    };
    CompatLogSink sink;
    logLibCompatInit(compatLogCollect, &sink, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.datagram);
        sink.text.clear();
        // Loopback delivers within the send, so the first read sees the refused datagram and
        // the second the marker behind it.
        sendRaw(c.datagram);
        sendRaw("<134>1 2024-02-29T13:14:15Z h a p m - next");
        int facility, severity;
        timeval time;
        char host[64], app[64], procId[64], msgId[64], message[64];
        EXPECT_EQ(syslogRead(&facility, &severity, &time, host, sizeof(host), app, sizeof(app),
                             procId, sizeof(procId), msgId, sizeof(msgId), message,
                             sizeof(message)),
                  0);
        EXPECT_EQ(sink.text, c.diagnostic);
        Read r = read();
        ASSERT_EQ(r.result, 1);
        EXPECT_STREQ(r.message, "next");
    }
}

TEST_F(SyslogReadTest, LongMessageEndsWithDots) {
    sendRaw("<134>1 2024-02-29T13:14:15Z h a p m - abcdefghij");
    Read r = read(8);
    ASSERT_EQ(r.result, 1);
    EXPECT_STREQ(r.message, "abcd...");
}

TEST_F(SyslogReadTest, OwnDatagramsComeBack) {
    ContextPtr ctx = gatewayContext();
    EXPECT_GT(logLine(ctx.get(), 5, "CHA-ch7", nullptr, "first\nsecond"), 0);
    for (const char *want : {"first\n", "second\n"}) {
        Read r = read();
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(r.facility, 16);
        EXPECT_EQ(r.severity, 5);
        EXPECT_EQ(r.time.tv_sec, kLeapDay.tv_sec);
        EXPECT_EQ(r.time.tv_usec, 678000);
        EXPECT_STREQ(r.host, "gw1");
        EXPECT_STREQ(r.app, "Tarvik");
        EXPECT_STREQ(r.procId, "P1");
        EXPECT_STREQ(r.msgId, "CHA-ch7");
        EXPECT_STREQ(r.message, want);
    }
}

TEST_F(SyslogReadTest, LoggerDatagramsWithZoneCorrectedTimes) {
    ASSERT_EQ(access("/usr/bin/logger", X_OK), 0) << "logger (bsdutils) is missing";
    logSetClock(nullptr);
    // POSIX zone texts need no zone files; the names are arbitrary.
    const char *zones[] = {"UTC0", "IST-5:30", "NST3:30", "CHAT-13:45", "HST10"};
    for (const char *zone : zones) {
        SCOPED_TRACE(zone);
        timeval before = gettime();
        std::string cmd = std::string("TZ=") + zone +
                          " /usr/bin/logger --rfc5424=notq --udp --server 127.0.0.1 --port " +
                          std::to_string(port_) +
                          " -t app --id=4242 -p local3.warning --msgid M1 'hello world'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        timeval after = gettime();
        Read r = read();
        ASSERT_EQ(r.result, 1);
        EXPECT_EQ(r.facility, 19);
        EXPECT_EQ(r.severity, 4);
        EXPECT_STRNE(r.host, "");
        EXPECT_STREQ(r.app, "app");
        EXPECT_STREQ(r.procId, "4242");
        EXPECT_STREQ(r.msgId, "M1");
        EXPECT_STREQ(r.message, "hello world");
        // A zone read wrongly is off by half an hour at least; allow for a clock step.
        EXPECT_GE(r.time.tv_sec, before.tv_sec - 60);
        EXPECT_LE(r.time.tv_sec, after.tv_sec + 60);
    }
}

TEST_F(SyslogReadTest, NoListenSocketOrBadBuffers) {
    int facility, severity;
    timeval time;
    char host[64], app[64], procId[64], msgId[64], message[64];
    EXPECT_EQ(syslogRead(&facility, &severity, &time, host, 1, app, sizeof(app), procId,
                         sizeof(procId), msgId, sizeof(msgId), message, sizeof(message)),
              -1);
    EXPECT_EQ(syslogRead(&facility, &severity, &time, host, sizeof(host), app, sizeof(app),
                         procId, sizeof(procId), msgId, sizeof(msgId), nullptr, sizeof(message)),
              -1);
    EXPECT_EQ(syslogRead(&facility, &severity, &time, host, sizeof(host), app, sizeof(app),
                         procId, sizeof(procId), msgId, sizeof(msgId), message, sizeof(message)),
              0);  // nothing arrived
    syslogInitWithCallback(collect);
    EXPECT_LT(syslogRead(&facility, &severity, &time, host, sizeof(host), app, sizeof(app),
                         procId, sizeof(procId), msgId, sizeof(msgId), message, sizeof(message)),
              0);
    syslogDestroy();
    EXPECT_LT(syslogRead(&facility, &severity, &time, host, sizeof(host), app, sizeof(app),
                         procId, sizeof(procId), msgId, sizeof(msgId), message, sizeof(message)),
              0);
}

TEST(SyslogPri, FacilityAndSeverity) {
    SyslogFacilitySeverity fs = severityFacilityFromPri(134);
    EXPECT_EQ(fs.facility, 16);
    EXPECT_EQ(fs.severity, 6);
    fs = severityFacilityFromPri(191);
    EXPECT_EQ(fs.facility, 23);
    EXPECT_EQ(fs.severity, 7);
}

// Outputs replaced and destroyed while other threads log: every datagram arrives whole or not
// at all, and nothing is used after it was released.
std::atomic<int> concurrentBad{0};
std::atomic<int> concurrentDelivered{0};
void checkWhole(const char *data, size_t length) {
    if (length < 2 || data[length - 1] != '\0' || data[length - 2] != '\n' ||
        strncmp(data, "<134>1 ", 7) != 0)
        concurrentBad++;
    concurrentDelivered++;
}

TEST(SyslogConcurrent, OutputsChangeWhileThreadsLog) {
    syslogInitWithCallback(checkWhole);
    ContextPtr ctx = gatewayContext();
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; t++) {
        loggers.emplace_back([&, t] {
            while (!stop.load()) logLine(ctx.get(), 6, "CHA-none", nullptr, "line %d\nnext", t);
        });
    }
    for (int i = 0; i < 100; i++) {
        // Each output lives until a logger has used it.
        int before = concurrentDelivered.load();
        syslogInitWithCallback(checkWhole);
        while (concurrentDelivered.load() == before) std::this_thread::yield();
        syslogDestroy();
    }
    stop = true;
    for (auto &th : loggers) th.join();
    syslogDestroy();
    EXPECT_EQ(concurrentBad.load(), 0);
}

// ---- Sockets ----

TEST(ScSocket, UdpListenPicksAPortAndTakesIPv4) {
    ScSocket *rx = scUdpListen(nullptr, 0);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(scGetSocketType(rx), SC_TYPE_DGRAM);
    ASSERT_EQ(rx->localAddr.ss_family, AF_INET6);  // dual-stack
    int port = ntohs(reinterpret_cast<sockaddr_in6 *>(&rx->localAddr)->sin6_port);
    EXPECT_GT(port, 0);
    int rcvbuf = 0;
    socklen_t len = sizeof(rcvbuf);
    ASSERT_EQ(getsockopt(scGetSocket(rx), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
    EXPECT_GE(rcvbuf, SC_UDP_RCVBUF);

    ScSocket *tx = scUdpPeer(nullptr, "127.0.0.1", port);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->remoteAddr.ss_family, AF_INET);
    EXPECT_EQ(scWait(tx, 1000, 1), 2);  // writable, nothing to read
    EXPECT_EQ(scWrite(tx, "ping", 5), 5);
    EXPECT_EQ(scWaitRead(rx, 5000), 1);
    char buf[16];
    EXPECT_EQ(scRead(rx, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(scWaitRead(rx, 10), 0);  // nothing more

    // Re-aiming keeps the object and replaces its descriptor.
    ScSocket *again = scUdpPeer(tx, "127.0.0.1", port);
    EXPECT_EQ(again, tx);
    EXPECT_EQ(scWrite(tx, "pong", 5), 5);
    EXPECT_EQ(scWaitRead(rx, 5000), 1);
    EXPECT_EQ(scRead(rx, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "pong");
    scDestroy(tx);
    scDestroy(rx);
}

TEST(ScSocket, ClosedAndWrongSockets) {
    ScSocket *s = scUdpListen("127.0.0.1", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->localAddr.ss_family, AF_INET);
    scClose(s);
    scClose(s);
    char buf[4];
    EXPECT_EQ(scGetSocket(s), -1);
    EXPECT_EQ(scWrite(s, "x", 1), -1);
    EXPECT_EQ(scRead(s, buf, sizeof(buf)), -1);
    EXPECT_EQ(scWait(s, 10, 0), -1);
    EXPECT_EQ(scWaitRead(s, 10), -1);
    EXPECT_EQ(scFree(s), nullptr);
    EXPECT_EQ(scGetSocket(nullptr), -1);
    EXPECT_EQ(scWrite(nullptr, "x", 1), -1);
    EXPECT_EQ(scRead(nullptr, buf, sizeof(buf)), -1);

    // scUdpPeer leaves a socket of another type alone.
    ScSocket *tcp = scOpenAndBind(nullptr, SC_TYPE_STREAM);
    ASSERT_NE(tcp, nullptr);
    int fd = scGetSocket(tcp);
    EXPECT_EQ(scUdpPeer(tcp, "127.0.0.1", 9), tcp);
    EXPECT_EQ(scGetSocket(tcp), fd);
    EXPECT_EQ(scGetSocketType(tcp), SC_TYPE_STREAM);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    scDestroy(tcp);

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    EXPECT_EQ(scOpenAndBind4(reinterpret_cast<sockaddr *>(&v6), SC_TYPE_DGRAM), nullptr);
    CompatLogSink sink;
    logLibCompatInit(compatLogCollect, &sink, 0);
    EXPECT_EQ(scUdpListen("not-numeric", 0), nullptr);
    logLibCompatInit(nullptr, nullptr, 0);
    EXPECT_EQ(sink.text, "scCreateHelper: getaddrinfo: Name or service not known\n");
}

}  // namespace
}  // namespace tarvik
