// The script modules vexa and ccapi. The line-interface device is a fake that records
// every call and accepts or refuses each request per line interface; the request codes
// are checked against their Linux encodings written out by hand.

#include "scripting/mod_vexa.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scripting/mod_ccapi.h"
#include "tests/scripting/support/module_state.h"

namespace dorvel {
namespace {

// _IOC(direction, 'f', number, size): direction << 30 | size << 16 | 'f' << 8 | number.
constexpr unsigned long kSetLineIfSrc = 0x4030660B;     // write, 48 bytes, 11
constexpr unsigned long kGetLineIfSrc = 0x8030660C;     // read, 48 bytes, 12
constexpr unsigned long kTxDisconnect = 0x00006604;     // none, 4
constexpr unsigned long kClearLineIfSrc = 0x4030660D;   // write, 48 bytes, 13
constexpr unsigned long kFlushRd = 0x00006605;
constexpr unsigned long kSetOwnSrc = 0x40306608;
constexpr unsigned long kGetOwnSrc = 0x80306609;
constexpr unsigned long kGetThresholds = 0x800C6601;
constexpr unsigned long kSetThresholds = 0x400C6602;
constexpr unsigned long kConnectLineIfs = 0x4060660E;
constexpr unsigned long kStartModem = 0x40306615;
// Both direction bits are set, since the record carries the mode out and the plug-in's result
// back. The size 0x0F0 is 240 bytes, which ModeCallsCarryThePluginRecord compares with
// sizeof(VexaModeCall).
constexpr unsigned long kPluginCall = 0xC0F06617;
constexpr unsigned long kFlushTx = 0x00006619;

// One call on the fake device: "open <path> <flags>", "ioctl <fd> <request>" with the
// record's bytes, "close <fd>", "read <fd>", "flags <fd> <value>".
struct Call {
    std::string what;
    std::string record;
    bool operator==(const Call &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Call &call) {
    return out << call.what << " [" << call.record.size() << " bytes]";
}

std::string hex(unsigned long value) {
    char text[24];
    snprintf(text, sizeof text, "%#lx", value);
    return text;
}

// The mask drops the two direction bits above the 14-bit size: 0x4030660B shifted is 0x4030,
// masked 0x30, or 48. A request without a record, such as 0x6604, gives 0.
size_t recordSize(unsigned long request) { return (request >> 16) & 0x3fff; }

// Tests reset the device by assigning FakeDevice() to the fixture's member; the object stays at
// the same address, so the global fake pointer remains valid.
struct FakeDevice {
    int fd = 7;                                       // what open returns
    std::vector<Call> calls;
    std::set<std::pair<unsigned long, std::string>> refused;   // request, line interface
    std::set<unsigned long> failing;                  // requests refused for every name
    std::map<unsigned long, std::string> answers;     // bytes a read request returns
    std::vector<ssize_t> reads;                       // results of successive reads
    int flags = O_WRONLY;
};
// The operations are plain function pointers without a context argument, so they reach the current
// test's device through this global. It is set only between SetUp and TearDown.
FakeDevice *fake = nullptr;

int fakeOpen(const char *path, int flags) {
    fake->calls.push_back({"open " + std::string(path) + " " + std::to_string(flags), ""});
    if (fake->fd < 0) errno = ENOENT;
    return fake->fd;
}

// An ioctl is recorded before it is refused or answered, so refused requests show up in calls too,
// with the record as it was sent.
int fakeIoctl(int fd, unsigned long request, void *record) {
    std::string bytes;
    // The copy length comes from the request code and not from the caller, so the record must be
    // at least as large as its code says.
    if (record != nullptr) bytes.assign(static_cast<const char *>(record), recordSize(request));
    fake->calls.push_back({"ioctl " + std::to_string(fd) + " " + hex(request), bytes});
    std::string name = record != nullptr ? std::string(static_cast<const char *>(record)) : "";
    if (fake->failing.count(request) != 0 || fake->refused.count({request, name}) != 0) {
        errno = EACCES;
        return -1;
    }
    auto answer = fake->answers.find(request);
    // The answer's own length is copied, so an answer must not be longer than the request's
    // record, and only requests that carry a record may have one.
    if (answer != fake->answers.end()) memcpy(record, answer->second.data(), answer->second.size());
    return 0;
}

int fakeClose(int fd) {
    fake->calls.push_back({"close " + std::to_string(fd), ""});
    return 0;
}

ssize_t fakeRead(int fd, void *, size_t size) {
    fake->calls.push_back({"read " + std::to_string(fd) + " " + std::to_string(size), ""});
    ssize_t got = fake->reads.empty() ? -1 : fake->reads.front();
    if (!fake->reads.empty()) fake->reads.erase(fake->reads.begin());
    if (got < 0) errno = EAGAIN;
    return got;
}

// Not recorded: expected call lists show flag changes but not the query before them.
int fakeGetFlags(int) { return fake->flags; }

int fakeSetFlags(int fd, int flags) {
    fake->calls.push_back({"flags " + std::to_string(fd) + " " + std::to_string(flags), ""});
    fake->flags = flags;
    return 0;
}

const VexaDeviceOps fakeOps = {fakeOpen, fakeIoctl, fakeClose, fakeRead, fakeGetFlags, fakeSetFlags};

// A line-interface name in its cleared 48-byte record.
std::string nameRecord(const std::string &name) {
    std::string bytes(48, '\0');
    bytes.replace(0, name.size(), name);
    return bytes;
}

// GoogleTest builds a new fixture object for each test, so device_ starts fresh. The operations
// and the device path are global to the module and would outlive the test, so TearDown puts the
// saved ones back.
class Vexa : public ::testing::Test {
protected:
    void SetUp() override {
        fake = &device_;
        savedOps_ = vexaSetDeviceOps(&fakeOps);
        savedDevice_ = vexaSettings.device;
        vexaSettings.device = "/fake/vexa";
    }
    void TearDown() override {
        vexaSetDeviceOps(savedOps_);
        // WithoutADeviceEveryCallAnswersFalseQuietly leaves this pointing into a local string that
        // is gone by now, so the old pointer must come back before anything reads it.
        vexaSettings.device = savedDevice_;
        // These values are global as well; the loop test would otherwise leave its mode on for
        // later tests in the same process.
        vexaSetup("", 0, "", "");
        fake = nullptr;
    }

    // check runs vexa.checkWriteable(name) in Lua and returns its result and what it
    // printed on standard output.
    std::pair<std::string, std::string> check(const std::string &name) {
        testing::ModuleState lua({luaopen_vexa});
        ::testing::internal::CaptureStdout();
        // The name is pasted into a single-quoted Lua literal, so it must hold no quote or
        // backslash.
        std::string result = lua.one("return vexa.checkWriteable('" + name + "')");
        return {result, ::testing::internal::GetCapturedStdout()};
    }

    static std::string open(int flags) { return "open /fake/vexa " + std::to_string(flags); }
    static std::string ioctl(unsigned long request, int fd = 7) {
        return "ioctl " + std::to_string(fd) + " " + hex(request);
    }

    FakeDevice device_;
    const VexaDeviceOps *savedOps_ = nullptr;
    const char *savedDevice_ = nullptr;
};

TEST_F(Vexa, AcceptedLineInterfaceIsConnectedAndDisconnected) {
    EXPECT_EQ(check("ISDN1"), std::make_pair(std::string("true"), std::string()));
    // The name is set, read back, and only then released again by disconnect, clear and close. The
    // read request also goes out with the name already in its record.
    const std::vector<Call> expected = {
        {open(O_WRONLY), ""},
        {ioctl(kSetLineIfSrc), nameRecord("ISDN1")},
        {ioctl(kGetLineIfSrc), nameRecord("ISDN1")},
        {ioctl(kTxDisconnect), ""},
        {ioctl(kClearLineIfSrc), nameRecord("ISDN1")},
        {"close 7", ""},
    };
    EXPECT_EQ(device_.calls, expected);
}

TEST_F(Vexa, RefusedLineInterfaceAnswersFalseWithTheReason) {
    struct Case {
        const char *name;
        unsigned long refusedRequest;
        std::vector<Call> calls;
        const char *printed;
    };
    const Case cases[] = {
        {"set refused", kSetLineIfSrc,
         {{open(O_WRONLY), ""}, {ioctl(kSetLineIfSrc), nameRecord("POTS2")}, {"close 7", ""}},
         "============================= ioctl set_lineif_src 'POTS2' (Permission denied)\n"},
        {"read-back refused", kGetLineIfSrc,
         {{open(O_WRONLY), ""},
          {ioctl(kSetLineIfSrc), nameRecord("POTS2")},
          {ioctl(kGetLineIfSrc), nameRecord("POTS2")},
          {"close 7", ""}},
         "============================= ioctl get_lineif_src 'POTS2' (Permission denied)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device_ = FakeDevice();
        // Only this request for POTS2 fails. The expected lists show that after a refusal the one
        // remaining step is the close, with no disconnect or clear.
        device_.refused.insert({c.refusedRequest, "POTS2"});
        EXPECT_EQ(check("POTS2"), std::make_pair(std::string("false"), std::string(c.printed)));
        EXPECT_EQ(device_.calls, c.calls);
    }
}

TEST_F(Vexa, FailedDisconnectKeepsTheAnswerAndIsNotReported) {
    for (unsigned long step : {kTxDisconnect, kClearLineIfSrc}) {
        SCOPED_TRACE(hex(step));
        device_ = FakeDevice();
        // The failing set goes by request code alone, which suits kTxDisconnect, as it carries no
        // name. The line interface has been accepted by then, so the result stays true.
        device_.failing.insert(step);
        EXPECT_EQ(check("ISDN1"), std::make_pair(std::string("true"), std::string()));
        EXPECT_EQ(device_.calls.back(), (Call{"close 7", ""}));
    }
}

TEST_F(Vexa, DescriptorZeroIsADevice) {
    // The system's open can return 0 when standard input is closed, so only negative numbers may
    // count as failure; a check for greater than zero would skip the device here.
    device_.fd = 0;
    EXPECT_EQ(check("ISDN1").first, "true");
    ASSERT_EQ(device_.calls.size(), 6u);
    EXPECT_EQ(device_.calls[1].what, ioctl(kSetLineIfSrc, 0));
    EXPECT_EQ(device_.calls[5].what, "close 0");
}

TEST_F(Vexa, NamesMustFitTheRecord) {
    // 47 characters and the terminating zero fill the 48 bytes exactly. One more would leave no
    // room for the zero, and is turned down before the device is even opened.
    std::string longest(47, 'n');
    EXPECT_EQ(check(longest).first, "true");
    EXPECT_EQ(device_.calls[1].record, longest + '\0');

    device_ = FakeDevice();
    EXPECT_EQ(check(std::string(48, 'n')), std::make_pair(std::string("false"), std::string()));
    EXPECT_TRUE(device_.calls.empty());
}

TEST_F(Vexa, WithoutADeviceEveryCallAnswersFalseQuietly) {
    device_.fd = -1;
    EXPECT_EQ(check("ISDN1"), std::make_pair(std::string("false"), std::string()));
    EXPECT_EQ(device_.calls, (std::vector<Call>{{open(O_WRONLY), ""}}));

    // The system's own calls on a path where nothing is.
    vexaSetDeviceOps(nullptr);
    // The string has to outlive the check, since the setting holds only the pointer from c_str().
    std::string missing = std::filesystem::temp_directory_path() / "no-vexa-here" / "vexa";
    vexaSettings.device = missing.c_str();
    EXPECT_EQ(check("ISDN1"), std::make_pair(std::string("false"), std::string()));
}

TEST_F(Vexa, ScriptInterface) {
    testing::ModuleState lua({luaopen_vexa, luaopen_ccapi});
    // select('#', ...) counts results: 0 means the function returned nothing at all, which differs
    // from returning nil or false.
    EXPECT_EQ(lua.one("return select('#', vexa.checkWriteable())"), "0");
    EXPECT_EQ(lua.one("return select('#', vexa.checkWriteable({}))"), "0");
    EXPECT_TRUE(device_.calls.empty());
    EXPECT_EQ(lua.one("return vexa.checkWriteable(12)"), "true");   // numbers convert
    EXPECT_EQ(device_.calls[1].record, nameRecord("12"));
    EXPECT_EQ(lua.run("return type(ccapi), next(ccapi)"), (std::vector<std::string>{"table", "nil"}));
}

TEST_F(Vexa, DeviceFromTheEnvironment) {
    setenv("DORVEL_VEXA_DEVICE", "/dev/vexa-test", 1);
    vexaReadSettings();
    EXPECT_STREQ(vexaSettings.device, "/dev/vexa-test");
    unsetenv("DORVEL_VEXA_DEVICE");
    vexaReadSettings();
    EXPECT_STREQ(vexaSettings.device, "/dev/vexa");
}

TEST_F(Vexa, ThresholdsChangeOnlyTheFirstWord) {
    // The driver answers threshold 160 followed by eight bytes of its own.
    std::string answer("\xa0\0\0\0" "ABCDEFGH", 12);
    device_.answers[kGetThresholds] = answer;
    ::testing::internal::CaptureStdout();
    // 320 is 0x140, sent with the low byte first as 40 01 00 00; the eight bytes behind it must go
    // back as they were read.
    EXPECT_EQ(vexaSetThresholdRead(7, 320), 0);
    // A threshold of 0 keeps the current one: the record goes back with 160 still in it, and
    // nothing is printed.
    EXPECT_EQ(vexaSetThresholdWrite(7, 0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "old ThresholdRead = 160\nnew ThresholdRead = 320\n");
    const std::vector<Call> expected = {
        {ioctl(kGetThresholds), std::string(12, '\0')},
        {ioctl(kSetThresholds), std::string("\x40\x01\0\0" "ABCDEFGH", 12)},
        {ioctl(kGetThresholds), std::string(12, '\0')},
        {ioctl(kSetThresholds), answer},
    };
    EXPECT_EQ(device_.calls, expected);

    device_ = FakeDevice();
    device_.failing.insert(kSetThresholds);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vexaSetThresholdWrite(7, 1), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "============================= ioctl set_thresholds (Permission denied)\n");
}

TEST_F(Vexa, ModeCallsCarryThePluginRecord) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vexaSetRxMode(7, VEXA_MODE_DTMF), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(device_.calls.size(), 1u);
    EXPECT_EQ(device_.calls[0].what, ioctl(kPluginCall));
    VexaModeCall sent;
    ASSERT_EQ(device_.calls[0].record.size(), sizeof sent);
    memcpy(&sent, device_.calls[0].record.data(), sizeof sent);
    EXPECT_STREQ(sent.plugin, "Modem");
    EXPECT_EQ(sent.function, 1);
    EXPECT_EQ(sent.result, 0);
    // Compares the whole 112-byte field rather than the text up to the first zero, so stray bytes
    // behind the mode would be noticed.
    EXPECT_EQ(std::string(sent.mode, sizeof sent.mode),
              nameRecord("rxg711 -r | rxdtmf") + std::string(64, '\0'));

    // The plug-in's refusal comes back in the record.
    VexaModeCall refusal = sent;
    refusal.result = 5;
    device_.answers[kPluginCall].assign(reinterpret_cast<const char *>(&refusal), sizeof refusal);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vexaSetRxMode(7, "rxg711"), -1);
    // The two directions number their errors differently: a plug-in refusal is -1 for receive but
    // -2 for transmit, where -1 means that the ioctl itself failed.
    EXPECT_EQ(vexaSetTxMode(7, "txg711"), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "============================= set_rx_mode plugin returned error: 5.\n"
              "============================= set_tx_mode plugin returned error: 5.\n");
    // Holds what was sent, function 4 for transmit, and not the refusal's function 1, since the
    // fake copies the record before it writes the answer.
    memcpy(&sent, device_.calls.back().record.data(), sizeof sent);
    EXPECT_EQ(sent.function, 4);

    device_ = FakeDevice();
    device_.failing.insert(kPluginCall);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vexaSetTxMode(7, "txg711"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "============================= plugin call SetTxMode(7,\"txg711\") (Permission denied)\n");
    EXPECT_EQ(vexaSetRxMode(7, std::string(104, 'm').c_str()), -1);   // does not fit
    EXPECT_EQ(device_.calls.size(), 1u);
}

TEST_F(Vexa, FlushingTheReceiveQueueDropsFullBlocks) {
    device_.flags = O_RDONLY;
    // A read shorter than 512 bytes ends the loop, so the third is the last. With exactly 1024
    // bytes queued a further read would follow, and on a blocking descriptor it would wait;
    // O_NONBLOCK is therefore on during the loop, and the old flags return afterwards.
    device_.reads = {512, 512, 100};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vexaFlushRdQueue(7), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "============================= flushing rd 512\n"
              "============================= flushing rd 512\n"
              "============================= flushing rd 100\n"
              "============================= rd flushed\n");
    const std::vector<Call> expected = {
        {ioctl(kFlushRd), ""},
        {"flags 7 " + std::to_string(O_RDONLY | O_NONBLOCK), ""},
        {"read 7 512", ""}, {"read 7 512", ""}, {"read 7 512", ""},
        {"flags 7 " + std::to_string(O_RDONLY), ""},
    };
    EXPECT_EQ(device_.calls, expected);
}

TEST_F(Vexa, HelpersIssueTheirCommands) {
    struct Case {
        const char *name;
        int (*call)();
        int result;
        std::vector<Call> calls;
    };
    // 5 + 31 + 3 + 9 = 48 bytes: the second text starts at byte 36 of the record.
    const std::string modem = std::string("Modem") + std::string(31, '\0') + "dbg" + std::string(9, '\0');
    const Case cases[] = {
        {"rx connect", [] { return vexaRxConnect(7, "ISDN1"); }, 0,
         {{ioctl(kSetOwnSrc), nameRecord("ISDN1")}, {ioctl(kGetOwnSrc), nameRecord("ISDN1")}}},
        {"interconnect", [] { return vexaEnableInterconnect(7, "A", "B"); }, 0,
         {{ioctl(kConnectLineIfs), nameRecord("A") + nameRecord("B")}}},
        {"interconnect, name too long",
         [] { return vexaEnableInterconnect(7, "A", std::string(48, 'b').c_str()); }, -1, {}},
        {"start modem", [] { return vexaStartModem(7); }, 0, {{ioctl(kStartModem), modem}}},
        {"flush tx", [] { return vexaFlushTxQueue(7); }, 0, {{ioctl(kFlushTx), ""}}},
        {"no descriptor", [] { return vexaRxConnect(-1, "x") + vexaFlushTxQueue(-1) + vexaTxConnect(-1, "x"); },
         0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device_ = FakeDevice();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(), c.result);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(device_.calls, c.calls);
    }
}

TEST_F(Vexa, LoopModeLeavesTheDeviceAlone) {
    std::string rxPath = std::filesystem::temp_directory_path() / ("vexa-loop-" + std::to_string(getpid()));
    // Binding a Unix socket fails while its path exists, so a leftover from an aborted run has to
    // go first.
    unlink(rxPath.c_str());
    vexaSetup("loop", 1, rxPath.c_str(), "/tmp/unused-tx");
    ::testing::internal::CaptureStdout();
    int fd = vexaOpenRead("/fake/vexa", "loop1", 1);
    int writeFd = vexaOpenWrite("/fake/vexa", "loop1", 1);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writeFd, fd);
    EXPECT_EQ(vexaConfig.rxHandle, fd);
    EXPECT_NE(printed.find("UNIXSOCKET: makeNamedSocket(): bind to '" + rxPath + "'\n"), std::string::npos);
    EXPECT_NE(printed.find("============================= vexaOpenRead done\n"), std::string::npos);
    // The descriptor is valid but belongs to a socket, so the device requests have to be skipped;
    // the calls still report success.
    EXPECT_EQ(vexaSetThresholdRead(fd, 10) + vexaSetRxMode(fd, "x") + vexaFlushRdQueue(fd), 0);
    EXPECT_TRUE(device_.calls.empty());
    close(fd);
    unlink(rxPath.c_str());
    // The handle is global and now names a closed descriptor, whose number the system may give out
    // again.
    vexaConfig.rxHandle = -1;
}

TEST_F(Vexa, OpenersEndTheProcessWhenTheDeviceRefuses) {
    device_.fd = -1;
    // EXPECT_EXIT runs the call in a child process. An exit status keeps only eight bits, so exit
    // code -10 arrives as 246; the codes here tell the opener and the failing step apart.
    EXPECT_EXIT(vexaOpenWrite("/fake/vexa", "ISDN1", 160), ::testing::ExitedWithCode(256 - 10), "");
    EXPECT_EXIT(vexaOpenDtmf("/fake/vexa", "ISDN1"), ::testing::ExitedWithCode(256 - 20), "");
    device_.fd = 7;
    device_.failing.insert(kGetLineIfSrc);
    EXPECT_EXIT(vexaOpenWrite("/fake/vexa", "ISDN1", 160), ::testing::ExitedWithCode(256 - 11), "");
    device_.failing = {kPluginCall};
    EXPECT_EXIT(vexaOpenToneDetection("/fake/vexa", "ISDN1"), ::testing::ExitedWithCode(256 - 22), "");

    device_ = FakeDevice();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(vexaOpenDtmf("/fake/vexa", "ISDN1"), 7);
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> order;
    for (const Call &call : device_.calls) order.push_back(call.what);
    // The modem is started and its mode set before the own source is set and read back. The
    // descriptor is handed to the caller open, so no close appears.
    EXPECT_EQ(order, (std::vector<std::string>{"open /fake/vexa " + std::to_string(O_RDWR), ioctl(kStartModem),
                                               ioctl(kPluginCall), ioctl(kSetOwnSrc), ioctl(kGetOwnSrc)}));
}

}  // namespace
}  // namespace dorvel
