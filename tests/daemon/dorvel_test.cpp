// Options parsing helpers and the log writer.

#include "daemon/dorvel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>

#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel {
namespace {

TEST(MyAtoi, Cases) {
    struct Case {
        const char *text;
        int def;
        int expected;
    };
    const Case cases[] = {
        {"12", 0, 12},          {"  -7x", 0, -7},       {"+3", 0, 3},
        {"0", 2, 0},            {"-1", 2, -1},          {"abc", 2, 2},
        {"", 2, 2},             {nullptr, 2, 2},        {"- 3", 2, 2},
        {"99999999999", 0, INT_MAX},                    {"-99999999999", 0, INT_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        EXPECT_EQ(myAtoi(c.text, c.def), c.expected);
    }
}

using LogWriter = testing::DorvelFixture;

TEST_F(LogWriter, JoinsPartialLinesAndCutsAtEveryLineFeed) {
    std::string log = captureLog([] {
        EXPECT_EQ(debug(0, "abc"), 3);
        EXPECT_EQ(debug(0, "%s\n", "def"), 4);
        debug(0, "one\ntwo\nrest");
        debug(0, "%d\n", 42);
    });
    EXPECT_EQ(log, "abcdef\none\ntwo\nrest42\n");
}

TEST_F(LogWriter, PartialLineIsWrittenOnlyWhenEnded) {
    std::string log = captureLog([] { debug(0, "no line feed yet"); });
    EXPECT_EQ(log, "");
    log = captureLog([] { debug(0, "\n"); });
    EXPECT_EQ(log, "no line feed yet\n");
}

TEST_F(LogWriter, LevelsFilterAgainstTheThreshold) {
    struct Case {
        int threshold;
        int level;
        bool written;
    };
    const Case cases[] = {{2, 2, true}, {2, 3, false}, {0, 0, true}, {0, 1, false}, {-1, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.threshold * 10 + c.level);
        debugLevel = c.threshold;
        int n = 0;
        std::string log = captureLog([&] { n = debug(c.level, "line\n"); });
        EXPECT_EQ(log, c.written ? "line\n" : "");
        EXPECT_EQ(n, c.written ? 5 : 0);
    }
    dnsDebugLevel = 1;
    std::string log = captureLog([] { dnsDebug(2, "dns\n"); dnsDebug(1, "dns1\n"); });
    EXPECT_EQ(log, "dns1\n");
}

TEST_F(LogWriter, FreeingDropsThePendingLine) {
    std::string log = captureLog([] {
        debug(0, "pending");
        debug(DORVEL_DEBUG_FREE, "\n");
        debug(0, "fresh\n");
    });
    EXPECT_EQ(log, "fresh\n");
}

TEST_F(LogWriter, LongLinesGrowTheBuffer) {
    std::string longText(10000, 'x');
    std::string log = captureLog([&] {
        debug(0, "%s", longText.c_str());
        debug(0, "%s\n", longText.c_str());
    });
    EXPECT_EQ(log, longText + longText + "\n");
}


// A unix socket bound at path (type SOCK_DGRAM or SOCK_STREAM, listening), or -1.
int boundSocket(const std::string &path, int type) {
    int fd = socket(AF_UNIX, type, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd, 1) != 0)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int formatFast(char *out, size_t room, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = debugFormatFast(out, room, format, arguments);
    va_end(arguments);
    return n;
}

// The log's own formatter gives printf's text for the conversions it takes, and hands
// every other one (and a text that does not fit) back to printf.
TEST(LogFormat, PlainConversionsAsPrintfOthersHandedBack) {
    char ours[256];
    char theirs[256];
    int x = 0;
#define SAME(...)                                                          \
    do {                                                                   \
        SCOPED_TRACE(#__VA_ARGS__);                                        \
        int n = formatFast(ours, sizeof ours, __VA_ARGS__);                \
        int m = snprintf(theirs, sizeof theirs, __VA_ARGS__);              \
        EXPECT_EQ(n, m);                                                   \
        if (n >= 0) { EXPECT_STREQ(ours, theirs); }                        \
    } while (0)
    SAME("%s:%s[%4d]: text %s\n", "dorvellua", "reuseInstance", 371, "Pool:1");
    SAME("%s:%s[%4d]: ", "a", "b", 12345);
    SAME("[%4d] [%4d] [%2d] [%9u]", -7, -1234, 5, 42u);
    SAME("%d %i %d %d", 0, -1, INT_MAX, INT_MIN);
    SAME("%ld %lu %lld %llu %zu", -5L, 7UL, LLONG_MIN, ULLONG_MAX, static_cast<size_t>(99));
    SAME("%p %p", static_cast<void *>(&x), static_cast<void *>(nullptr));
    SAME("100%% %s", "done");
    SAME("no conversion at all");
    SAME("%s", "");
    SAME("IPv%c %s:%d", '6', "::1", 5060);
#undef SAME
    const char *const others[] = {"%x", "%5.2f", "%-4d", "%.*s", "%24s", "%05d", "%10d", "%2c", "%hd"};
    for (const char *format : others) {
        SCOPED_TRACE(format);
        EXPECT_EQ(formatFast(ours, sizeof ours, format, 1, 2, 3), -1);
    }
    EXPECT_EQ(formatFast(ours, sizeof ours, "%s", static_cast<const char *>(nullptr)), 6);
    EXPECT_STREQ(ours, "(null)");  // as the C library prints it
    EXPECT_EQ(formatFast(ours, sizeof ours, "%c", 0), -1);  // a zero byte inside the text
    EXPECT_EQ(formatFast(ours, 8, "%s", "eight ch"), -1);  // the NUL would not fit
    EXPECT_EQ(formatFast(ours, 9, "%s", "eight ch"), 8);
}

// A syslog listener on a datagram socket in a folder of its own; a thread reads it, as a
// syslog daemon would, so that the writer never waits on a full socket.
class SyslogCatcher {
public:
    SyslogCatcher() {
        char folder[] = "/tmp/dorvel-syslog-ut-XXXXXX";
        if (mkdtemp(folder) == nullptr) return;
        dir_ = folder;
        path_ = dir_ + "/log";
        fd_ = boundSocket(path_, SOCK_DGRAM);
        if (fd_ >= 0) reader_ = std::thread([this] { read(); });
    }
    ~SyslogCatcher() {
        stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool ok() const { return fd_ >= 0; }
    const char *path() const { return path_.c_str(); }
    // stop closes the socket (later records are refused) and ends the reader.
    void stop() {
        if (fd_ < 0) return;
        shutdown(fd_, SHUT_RDWR);
        reader_.join();
        close(fd_);
        fd_ = -1;
    }
    // The messages of the records received so far, behind their "<14>... NAME: " header;
    // waits up to a second for count of them.
    std::vector<std::string> records(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(1), [&] { return records_.size() >= count; });
        return records_;
    }

private:
    void read() {
        char datagram[8192];
        for (;;) {
            ssize_t n = recv(fd_, datagram, sizeof datagram, 0);
            if (n <= 0) return;
            std::string text(datagram, static_cast<size_t>(n));
            size_t colon = text.find(": ");
            std::lock_guard<std::mutex> lock(mutex_);
            headersOk_ = headersOk_ && text.rfind("<14>", 0) == 0 && colon != std::string::npos;
            records_.push_back(colon == std::string::npos ? text : text.substr(colon + 2));
            arrived_.notify_all();
        }
    }

    std::string dir_;
    std::string path_;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> records_;

public:
    bool headersOk_ = true;
};

// Lines are queued and written in batches: every line arrives once, whole and in order,
// however the calls cut it, also across a full queue and across the listener's going away.
TEST_F(LogWriter, LinesArriveWholeAndInOrderThroughSyslogAndWithout) {
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    dorvelSettings.syslogSocket = catcher.path();
    std::vector<std::string> expected;
    ::testing::internal::CaptureStderr();
    for (int k = 0; k < 150; ++k) {  // more than one queue's worth
        debug(0, "line %d", k);
        debug(0, k % 2 ? " odd\n" : " even\nand %d\n", k);
        expected.push_back("line " + std::to_string(k) + (k % 2 ? " odd\n" : " even\n"));
        if (k % 2 == 0) expected.push_back("and " + std::to_string(k) + "\n");
    }
    debugFlush();
    EXPECT_EQ(catcher.records(expected.size()), expected);
    EXPECT_TRUE(catcher.headersOk_);

    catcher.stop();  // syslog went away: the lines go to standard error instead
    debug(0, "after %s\n", "syslog");
    debug(0, "second\nthird\n");
    debugFlush();
    dorvelSettings.syslogSocket = nullptr;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after syslog\nsecond\nthird\n");
}

// DVLOG's lines are what printf makes of "%s:%s[%4d]: " and the text, one record per
// line: formatted straight into the queue, joined to a pending partial line, cut where an
// argument holds a line feed, with a line number of six digits, or longer than the queue.
TEST_F(LogWriter, PrefixedLinesAsPrintfMakesThemOneRecordPerLine) {
    constexpr char kLogSource[] = "unit";
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    dorvelSettings.syslogSocket = catcher.path();
    auto prefix = [](int line, const char *function = "TestBody") {
        char text[64];
        snprintf(text, sizeof text, "%s:%s[%4d]: ", "unit", function, line);
        return std::string(text);
    };
    const std::string longText(20000, 'y');
    debugFlush();
    std::vector<std::string> expected;
    DVLOG(0, "plain %s %d", "text", -7);
    expected.push_back(prefix(__LINE__ - 1) + "plain text -7\n");
    debug(0, "pending ");
    DVLOG(0, "joined");
    expected.push_back("pending " + prefix(__LINE__ - 1) + "joined\n");
    DVLOG(0, "two%sparts", "\n");
    expected.push_back(prefix(__LINE__ - 1) + "two\n");
    expected.push_back("parts\n");
    debugAt(0, "src", 3, "fn", 2, 123456, "wide %s\n", "line");
    expected.push_back("src:fn[123456]: wide line\n");
    debugFlush();
    EXPECT_EQ(catcher.records(expected.size()), expected);
    dorvelSettings.syslogSocket = nullptr;

    int line = 0;
    std::string log = captureLog([&] {
        DVLOG(0, "%s", longText.c_str());
        line = __LINE__ - 1;
    });
    EXPECT_EQ(log, prefix(line, "operator()") + longText + "\n");
}

// Longer than the log's hold (50 ms): a write at rest is due again after it.
constexpr auto kPastTheHold = std::chrono::milliseconds(60);

// A line logged inside a callback goes out when the loop's turn ends, with no flush asked;
// one that follows that write closely goes out after the hold.
TEST_F(LogWriter, QueuedLinesGoOutWhenTheLoopTurnEnds) {
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok());
    dorvelSettings.syslogSocket = catcher.path();
    debugFlush();
    std::this_thread::sleep_for(kPastTheHold);
    auto callback = [](evutil_socket_t, short, void *) { debug(0, "from a callback\n"); };
    ASSERT_EQ(event_base_once(dorvelLibEventBase, -1, EV_TIMEOUT, callback, nullptr, nullptr), 0);
    event_base_loop(dorvelLibEventBase, EVLOOP_NONBLOCK);
    EXPECT_EQ(catcher.records(1), std::vector<std::string>{"from a callback\n"});
    // And in the next turn, once the hold has passed (the loop waits for it), and on a new
    // base that replaced the freed one.
    ASSERT_EQ(event_base_once(dorvelLibEventBase, -1, EV_TIMEOUT, callback, nullptr, nullptr), 0);
    event_base_loop(dorvelLibEventBase, EVLOOP_NONBLOCK);
    event_base_loop(dorvelLibEventBase, EVLOOP_ONCE);
    EXPECT_EQ(catcher.records(2).size(), 2u);
    event_base_free(dorvelLibEventBase);
    dorvelLibEventBase = event_base_new();
    ASSERT_NE(dorvelLibEventBase, nullptr);
    ASSERT_EQ(event_base_once(dorvelLibEventBase, -1, EV_TIMEOUT, callback, nullptr, nullptr), 0);
    event_base_loop(dorvelLibEventBase, EVLOOP_NONBLOCK);
    EXPECT_EQ(catcher.records(3).size(), 3u);
    dorvelSettings.syslogSocket = nullptr;
}

// Standard error into a pipe read without waiting: what has been written so far, at any
// moment of a test.
class StderrPipe {
public:
    StderrPipe() {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) == 0) dup2(fds_[1], STDERR_FILENO);
    }
    ~StderrPipe() {
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    StderrPipe(const StderrPipe &) = delete;
    StderrPipe &operator=(const StderrPipe &) = delete;
    std::string drain() {
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = read(fds_[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
        return text;
    }

private:
    int saved_ = -1;
    int fds_[2] = {-1, -1};
};

// While the loop stays busy, the lines of its turns wait and go out together, in order,
// once it has nothing else to do; lines that follow that write closely wait for the hold
// even when the loop rests; a loop that never rests still writes them, after the hold.
// The load is a socket with bytes to read: each turn of the loop reads one.
TEST_F(LogWriter, LinesOfABusyLoopGoOutWhenItRests) {
    const std::string noSyslog = path("no-syslog");
    dorvelSettings.syslogSocket = noSyslog.c_str();
    debugFlush();
    std::this_thread::sleep_for(kPastTheHold);
    StderrPipe err;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);

    struct Load {
        int fd;
        StderrPipe *err;
        bool rest;          // false: read nothing until the log shows something
        int turns;
        std::string early;  // what was written while bytes were still to be read
        std::chrono::steady_clock::time_point giveUp;
    } load{pair[0], &err, true, 0, "", std::chrono::steady_clock::now() + std::chrono::seconds(10)};
    auto turn = [](evutil_socket_t fd, short, void *arg) {
        auto *l = static_cast<Load *>(arg);
        l->early += l->err->drain();
        if (!l->rest && l->early.empty() && std::chrono::steady_clock::now() < l->giveUp) return;
        char byte;
        if (recv(fd, &byte, 1, 0) == 1 && l->rest) debug(0, "turn %d\n", l->turns++);
    };
    event *reader = event_new(dorvelLibEventBase, pair[0], EV_READ | EV_PERSIST, turn, &load);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(event_add(reader, nullptr), 0);

    ASSERT_EQ(send(pair[1], "12345", 5, 0), 5);
    event_base_loop(dorvelLibEventBase, EVLOOP_NONBLOCK);
    EXPECT_EQ(load.turns, 5);
    // The last turn's own lines went out after it, with the rest.
    EXPECT_EQ(load.early, "");
    EXPECT_EQ(err.drain(), "turn 0\nturn 1\nturn 2\nturn 3\nturn 4\n");

    ASSERT_EQ(send(pair[1], "67", 2, 0), 2);
    event_base_loop(dorvelLibEventBase, EVLOOP_NONBLOCK);
    EXPECT_EQ(load.turns, 7);
    EXPECT_EQ(err.drain(), "");
    event_base_loop(dorvelLibEventBase, EVLOOP_ONCE);
    EXPECT_EQ(err.drain(), "turn 5\nturn 6\n");

    load.rest = false;
    ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
    debug(0, "held\n");
    event_base_loop(dorvelLibEventBase, EVLOOP_NONBLOCK);
    EXPECT_EQ(load.early, "held\n");

    event_free(reader);
    close(pair[0]);
    close(pair[1]);
    dorvelSettings.syslogSocket = nullptr;
}

// The log writer falls back to standard error exactly when this says no.
TEST(SyslogSocket, ReachableOnlyWhenSomethingListens) {
    char folder[] = "/tmp/dorvel-syslog-ut-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    int dgram = boundSocket(dir + "/dgram", SOCK_DGRAM);
    int stream = boundSocket(dir + "/stream", SOCK_STREAM);
    int gone = boundSocket(dir + "/gone", SOCK_DGRAM);
    ASSERT_GE(dgram, 0);
    ASSERT_GE(stream, 0);
    ASSERT_GE(gone, 0);
    close(gone);  // its file stays, nobody reads it
    FILE *f = fopen((dir + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);

    struct Case {
        const char *name;
        bool reachable;
    };
    const Case cases[] = {
        {"dgram", true}, {"stream", true}, {"gone", false}, {"file", false}, {"missing", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(syslogSocketReachable((dir + "/" + c.name).c_str()), c.reachable);
    }
    EXPECT_FALSE(syslogSocketReachable(("/" + std::string(200, 'x')).c_str()));  // longer than sun_path
    close(dgram);
    close(stream);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dorvel
