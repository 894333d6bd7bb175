// The child-process launcher: commands, replies, output lines, standard input, signals.
// Every requester is a script ("Rx:<case>") that writes what reaches it as
// "requester|from|data" lines into the file "out".

#include "daemon/launch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/support/dorvel_fixture.h"

namespace dorvel {
namespace {

// Requesters and launcher meet only through the file "out": a test posts a command, the launcher's
// replies and the child's lines reach the Rx script, and the script appends them to the file. The
// helpers read that file anew on each call, so their answers are current as of the last post or
// loop run and nothing has to be reset between them.
class Launch : public testing::DorvelFixture {
protected:
    void SetUp() override {
        DorvelFixture::SetUp();
        writeFile("Rx.lua", luaOut() + "function init(m) return 0 end\n"
                                       "function run(m) out(m.to .. '|' .. m.from .. '|' .. m.data) "
                                       "return 0 end\n");
    }

    // received returns "from|data" of every message that reached requester, in order.
    std::vector<std::string> received(const std::string &requester) const {
        std::vector<std::string> lines;
        std::istringstream in(readFile("out"));
        // The bar belongs to the prefix because one requester's name can begin another's:
        // "Rx:irun|" leaves out the lines of "Rx:iruncmd".
        std::string prefix = requester + "|";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
        return lines;
    }

    // runUntil runs the loop in slices until done() holds; at most about 20 seconds.
    static bool runUntil(const std::function<bool()> &done) {
        // The condition is tested before each slice, so one that already holds costs no loop run.
        // The test after the loop lets a condition met during the last slice still count.
        for (int i = 0; i < 2000 && !done(); ++i) runLoop(10);
        return done();
    }

    // True once the launcher has reported the child's end, as in "launch:0|101 4242 0 (has died)
    // ". The bar ties the match to the start of the data, so a 101 further along in a line does
    // not count.
    bool ended(const std::string &requester) const {
        for (const std::string &line : received(requester))
            if (line.find("|101 ") != std::string::npos) return true;
        return false;
    }

    // pidOf reads the pid from the requester's "100" reply, or returns "".
    std::string pidOf(const std::string &requester) const {
        for (const std::string &line : received(requester)) {
            size_t at = line.find("|100 ");
            if (at != std::string::npos) {
                // Skips the five characters of "|100 ", so "launch:0|100 4242 (process created)"
                // gives "4242". The first such reply wins when a requester started several
                // children.
                std::string rest = line.substr(at + 5);
                return rest.substr(0, rest.find(' '));
            }
        }
        return "";
    }
};

std::string replaceAll(std::string text, const std::string &what, const std::string &with) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, as it would then match at
    // every position and the loop would not end.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// brief shortens long lines, so a failure shows where they differ without pages of text.
std::vector<std::string> brief(const std::vector<std::string> &lines) {
    // Length and hash stand in for the part cut off, so comparing two shortened lists still tells
    // long lines apart when they differ only behind the first 40 bytes.
    std::vector<std::string> shown;
    for (const std::string &line : lines)
        shown.push_back(line.size() <= 80
                            ? line
                            : line.substr(0, 40) + "...<" + std::to_string(line.size()) + " bytes, hash " +
                                  std::to_string(std::hash<std::string>{}(line)) + ">");
    return shown;
}

// Expected lines name the command address {C}, the child's address {K} and its pid {P}.
struct StartCase {
    const char              *name;
    // The address is used as written here, also in the expected replies, so its letter case
    // matters to the comparison.
    const char              *to;
    std::string              command;
    std::vector<std::string> expected;
    std::vector<std::string> logged = {};     // log texts that must appear ({R} = requester)
    std::vector<std::string> notLogged = {};
};

// Two lines on each stream, one with a leading colon and one without. With run both lines of
// standard output become messages; with runcmd only ":ok" does, while "ok" and "e" go to the log
// under the tag.
const std::string kTwoStreams = "/bin/sh -c 'echo :ok; echo ok; echo :e >&2; echo e >&2'";

// The number after the pid in a 101 reply is 0 for success and 1 otherwise: "exit 3" is expected
// as 1 too. A program that cannot be started still gets its 100 reply first. The label of irun and
// iruncmd ends both replies; without one the 101 reply ends in a blank. A last line without a line
// feed is not delivered. The length limit is inclusive: 65536 bytes arrive, 70000 are dropped, and
// the line after them still comes through.
const StartCase kStartCases[] = {
    {"echo", "launch:0", "run /bin/echo hi",
     {"{C}|100 {P} (process created)", "{K}|hi", "{C}|101 {P} 0 (has died) "}},
    {"upper", "LAUNCH:0", "RUN /bin/echo hi",
     {"{C}|100 {P} (process created)", "{K}|hi", "{C}|101 {P} 0 (has died) "}},
    {"irun", "launch:0", "irun job7 /bin/true",
     {"{C}|100 {P} (process created) job7", "{C}|101 {P} 0 (has died) job7"}},
    {"false", "launch:0", "run /bin/false",
     {"{C}|100 {P} (process created)", "{C}|101 {P} 1 (has died) "}},
    {"missing", "launch:0", "run /nonexistent/program",
     {"{C}|100 {P} (process created)", "{C}|101 {P} 1 (has died) "}},
    {"runcmd missing", "launch:0", "runcmd t /nonexistent/program",
     {"{C}|100 {P} (process created)", "{C}|101 {P} 1 (has died) "},
     {"{R} t({P}): can't start: No such file or directory\n"}},
    {"words", "launch:0", "run /bin/echo \"a  b\" 'c' $((1+2))",
     {"{C}|100 {P} (process created)", "{K}|a  b c 3", "{C}|101 {P} 0 (has died) "}},
    {"empty line, unended tail", "launch:0", "run /bin/sh -c 'printf \"a\\n\\nb\"'",
     {"{C}|100 {P} (process created)", "{K}|a", "{K}|", "{C}|101 {P} 0 (has died) "}},
    {"run streams", "launch:0", "run " + kTwoStreams,
     {"{C}|100 {P} (process created)", "{K}|:ok", "{K}|ok", "{C}|101 {P} 0 (has died) "},
     {},
     {"{R} e\n", "{R} ok\n", "{R} :e"}},
    {"runcmd streams", "launch:0", "runcmd t " + kTwoStreams,
     {"{C}|100 {P} (process created)", "{K}|:ok", "{C}|101 {P} 0 (has died) "},
     {"{R} t({P}): ok\n", "{R} t({P}): e\n"},
     {"t({P}): :e", "t({P}): :ok"}},
    {"iruncmd", "launch:0", "iruncmd tg lbl /bin/sh -c 'echo :x; echo y; exit 3'",
     {"{C}|100 {P} (process created) lbl", "{K}|:x", "{C}|101 {P} 1 (has died) lbl"},
     {"{R} tg({P}): y\n"}},
    {"new session", "launch:0", "run /usr/bin/setsid /bin/echo x",
     {"{C}|100 {P} (process created)", "{K}|x", "{C}|101 {P} 0 (has died) "}},
    {"carriage return kept", "launch:0", "run /usr/bin/printf 'a\\r\\n'",
     {"{C}|100 {P} (process created)", "{K}|a\r", "{C}|101 {P} 0 (has died) "}},
    {"10000-byte line", "launch:0", "run /bin/sh -c 'head -c 10000 /dev/zero | tr \"\\0\" x; echo'",
     {"{C}|100 {P} (process created)", "{K}|" + std::string(10000, 'x'),
      "{C}|101 {P} 0 (has died) "}},
    {"too long line", "launch:0",
     "run /bin/sh -c 'head -c 70000 /dev/zero | tr \"\\0\" x; echo; echo after; "
     "head -c 65536 /dev/zero | tr \"\\0\" y; echo'",
     {"{C}|100 {P} (process created)", "{K}|after", "{K}|" + std::string(65536, 'y'),
      "{C}|101 {P} 0 (has died) "},
     {"launch:{P}: line of more than 65536 bytes on stream 1 dropped"}},
};

// Starts the children of all cases before waiting for any, so their output interleaves in one file
// and one log. A requester per case keeps the messages apart.
TEST_F(Launch, StartedChildrenReplyAndCarryTheirOutput) {
    std::map<std::string, std::string> requesters;
    std::string log = captureLog([&] {
        for (const StartCase &c : kStartCases) {
            std::string requester = "Rx:" + std::string(c.name);
            requesters[c.name] = requester;
            post(requester.c_str(), c.to, c.command.c_str());
        }
        // The result is not checked here, since a child that did not end in time lacks its 101
        // line and fails its own case below.
        runUntil([&] {
            for (const auto &[name, requester] : requesters)
                if (!ended(requester)) return false;
            return true;
        });
    });
    for (const StartCase &c : kStartCases) {
        SCOPED_TRACE(c.name);
        std::string requester = requesters[c.name];
        std::string pid = pidOf(requester);
        ASSERT_FALSE(pid.empty()) << readFile("out");
        // The child's address takes over the letter case of the command's address: a command to
        // "LAUNCH:0" gives a child "LAUNCH:4242".
        std::string type = std::string(c.to).substr(0, 6);
        auto fill = [&](const std::string &text) {
            std::string s = replaceAll(text, "{C}", c.to);
            s = replaceAll(s, "{K}", type + ":" + pid);
            s = replaceAll(s, "{R}", requester);
            return replaceAll(s, "{P}", pid);
        };
        std::vector<std::string> expected;
        for (const std::string &line : c.expected) expected.push_back(fill(line));
        EXPECT_EQ(brief(received(requester)), brief(expected));
        // The log is shared by all cases, so each text carries the requester or the pid to tie it
        // to its own child.
        for (const std::string &text : c.logged) EXPECT_NE(log.find(fill(text)), std::string::npos) << fill(text);
        for (const std::string &text : c.notLogged)
            EXPECT_EQ(log.find(fill(text)), std::string::npos) << fill(text);
    }
    EXPECT_EQ(launchCount(), 0);
}

// Each refused command that names a file would create it if any part of the line were run, so the
// files X0 to X10 show a partial start that the launch count alone could miss.
TEST_F(Launch, CommandsThatStartNothingReplyNothing) {
    const char *const commands[] = {
        "run", "irun lbl", "runcmd t", "iruncmd t l", "", "   ", "frobnicate /bin/touch X0",
        "run /bin/echo $(/bin/touch X1)", "run /bin/echo `/bin/touch X2`",
        "run /bin/touch X3; /bin/true", "run /bin/touch X4 | /bin/true",
        "run /bin/true > X5", "run /bin/touch 'X6", "run /bin/touch X7\n/bin/true",
        "run /bin/touch {X8,X9}", "run /bin/touch X10 &", "signal 15", "pkill", "pkill abcd",
    };
    for (const char *command : commands) {
        SCOPED_TRACE(command);
        post("Rx:none", "launch:0", command);
        EXPECT_EQ(launchCount(), 0);
    }
    // Gives a child started by mistake time to reply or to leave its file before the checks.
    runLoop(200);
    EXPECT_TRUE(received("Rx:none").empty()) << readFile("out");
    for (int i = 0; i <= 10; ++i) EXPECT_FALSE(exists("X" + std::to_string(i))) << i;
}

TEST_F(Launch, InputReachesTheChildInOrderWithoutBlocking) {
    post("Rx:cat", "launch:0", "run /bin/cat");
    // The 100 reply is written by the time post returns, so the pid can be read before the loop
    // runs.
    std::string pid = pidOf("Rx:cat");
    ASSERT_FALSE(pid.empty());
    std::string key = "launch:" + pid;

    // The child's address is exact: another letter case reaches nobody.
    std::string log = captureLog([&] { post("Rx:cat", ("LAUNCH:" + pid).c_str(), "lost\n"); });
    EXPECT_NE(log.find("LAUNCH:" + pid + " launch instance not found"), std::string::npos) << log;

    // The sender supplies the line feeds; pieces join as written.
    post("Rx:cat", key.c_str(), "one ");
    post("Rx:cat", key.c_str(), "piece\n");
    // Far more than a pipe holds, while cat's own output is not read until the loop
    // runs: a blocking write would never return here.
    std::string bulk;
    // About two million bytes in 200 lines. The number in front of each shows a lost or swapped
    // line.
    for (int i = 0; i < 200; ++i) bulk += std::to_string(i) + std::string(10000, 'z') + "\n";
    post("Rx:cat", key.c_str(), bulk.c_str());
    post("Rx:cat", key.c_str(), "last\n");
    // 203 messages: the 100 reply, "one piece", the 200 bulk lines and "last".
    ASSERT_TRUE(runUntil([&] { return received("Rx:cat").size() >= 203; })) << received("Rx:cat").size();

    std::vector<std::string> expected = {key + "|one piece"};
    for (int i = 0; i < 200; ++i) expected.push_back(key + "|" + std::to_string(i) + std::string(10000, 'z'));
    expected.push_back(key + "|last");
    std::vector<std::string> lines = received("Rx:cat");
    lines.erase(lines.begin());   // the "100" reply
    EXPECT_EQ(brief(lines), brief(expected));

    // cat would go on waiting for input, so a signal has to end it. The death by signal is
    // reported as 1, like a failed exit.
    post("Rx:cat", "launch:0", ("signal 15 " + pid).c_str());
    ASSERT_TRUE(runUntil([&] { return ended("Rx:cat"); }));
    EXPECT_EQ(received("Rx:cat").back(), "launch:0|101 " + pid + " 1 (has died) ");
    EXPECT_EQ(launchCount(), 0);
}

TEST_F(Launch, SignalTakesOnlyNumbersAndSingleProcesses) {
    // Signal 0 probes and delivers nothing, so a refusal that failed would do no harm.
    const char *const refused[] = {"signal 0 -1", "signal 0 0",  "signal 0 1", "signal 0 abc",
                                   "signal 0 12x", "signal x 12", "signal 0 ''", "signal 0 -4711"};
    // The targets 0, -1 and -4711 would reach a group or every process, and 1 is the init process.
    // "12x" shows that the whole word must be a number, not just its start.
    for (const char *command : refused) {
        SCOPED_TRACE(command);
        std::string log = captureLog([&] { post("Rx:sig", "launch:0", command); });
        EXPECT_NE(log.find("' refused"), std::string::npos) << log;
    }

    post("Rx:sleep", "launch:0", "run /bin/sleep 30");
    std::string pid = pidOf("Rx:sleep");
    ASSERT_FALSE(pid.empty());
    // The signal comes from a requester other than the one that started the child. The 101 reply
    // still goes to the starter, and the sender hears nothing, neither for this signal nor for the
    // refused ones.
    post("Rx:sig", "launch:0", ("signal 15 " + pid).c_str());
    ASSERT_TRUE(runUntil([&] { return ended("Rx:sleep"); }));
    EXPECT_EQ(received("Rx:sleep").back(), "launch:0|101 " + pid + " 1 (has died) ");
    EXPECT_TRUE(received("Rx:sig").empty());
}

TEST_F(Launch, ChildrenGetSigpipeBackAtItsDefault) {
    // The daemon ignores SIGPIPE; a child that inherited that would write on into a closed
    // pipe instead of ending. The launcher's own signal events come with its first message,
    // so the ignoring is set after that, for the start alone.
    post("Rx:none", "launch:0", "");
    struct sigaction ignore{}, saved{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    // grep reads its own status, which shows the signals ignored in the started program itself.
    post("Rx:pipe", "launch:0", "run /bin/grep ^SigIgn: /proc/self/status");
    ASSERT_EQ(sigaction(SIGPIPE, &saved, nullptr), 0);
    ASSERT_TRUE(runUntil([&] { return ended("Rx:pipe"); }));

    std::string mask;
    // Skips the eight characters of "|SigIgn:". The blank space left before the digits is passed
    // over by strtoull.
    for (const std::string &line : received("Rx:pipe"))
        if (size_t at = line.find("|SigIgn:"); at != std::string::npos) mask = line.substr(at + 8);
    ASSERT_FALSE(mask.empty()) << readFile("out");
    unsigned long long ignored = std::strtoull(mask.c_str(), nullptr, 16);
    // Signal n is bit n - 1 of the mask, so SIGPIPE, 13 on Linux, is 0x1000.
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << mask;
    EXPECT_EQ(launchCount(), 0);
}

TEST_F(Launch, CleanupFreesRunningChildrenWithoutAReply) {
    post("Rx:left", "launch:0", "run /bin/cat");
    post("Rx:left", "launch:0", "irun l /bin/cat");
    // Both cats wait for input, so neither can have ended by itself before the cleanup.
    EXPECT_EQ(launchCount(), 2);
    launcherCleanup();
    // The records are gone at once, without a loop run.
    EXPECT_EQ(launchCount(), 0);
    // Their input closed, both cats end; nobody reports it.
    runLoop(200);
    // Only the 101 replies must be absent; the 100 replies from the two starts are still in the
    // file.
    for (const std::string &line : received("Rx:left")) EXPECT_EQ(line.find("|101 "), std::string::npos);
}

}  // namespace
}  // namespace dorvel
