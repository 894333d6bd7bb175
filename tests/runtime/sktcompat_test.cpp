/*
 * Runs the sc* socket calls on real loopback sockets, over both IPv4 and IPv6, often with a Python
 * child process as the other end. The fixture writes the peer script into a fresh folder, and its
 * helpers start the peer, learn its port from its output and hand back a connected socket. A test
 * then compares results with exact counts and status values, and often ends the connection before
 * it waits for the peer's "GOT" line, because the peer prints that line after it has seen the end
 * of the stream. The read-ahead test is driven by a table of steps, while the others are written
 * out call by call.
 */
#include "runtime/sktcompat.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace tarvik {
namespace {

// One loopback address per family. Loops over this array run the same checks on IPv4 and IPv6, and
// the colon in the second entry is what tells the families apart.
const char *const kHosts[] = {"127.0.0.1", "::1"};

// Turns bytes into lowercase hex, two digits per byte, so that newlines and other bytes survive
// the peer's command line and its output: "x" becomes "78" and "back\n" becomes "6261636b0a".
std::string hexOf(const std::string &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that a byte of 0x80 or more gives an index from 0 to 15. A
    // negative char would shift to a negative index.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// In serve mode the script ends its sending side right after the data, so the test sees the end of
// the stream yet can still write back. Each line it prints is flushed at once, because the test
// waits for it while the script is still running. Its 20-second limits end a peer that nobody
// talks to. A reset or timeout while reading is reported as an empty "GOT ", not as a failed exit.
const char kPeerScript[] = R"PY(#!/usr/bin/python3
"""A TCP/UDP peer for the socket layer's tests.

Usage:
  socket_peer.py serve HOST HEX|@FILE   listen on HOST (port 0), print "PORT <n>", accept one
                                        connection, send the bytes (from FILE) and end the
                                        sending side, read until the end, print
                                        "GOT <hex>" of what arrived, close
  socket_peer.py connect HOST PORT HEX  connect, send the bytes, end the sending side, print
                                        "GOT <hex>" of everything received until the end
  socket_peer.py udp HOST PORT HEX      send the bytes as one datagram
"""

import socket
import sys


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def read_all(conn):
    got = b""
    while True:
        piece = conn.recv(65536)
        if not piece:
            return got
        got += piece


def main():
    mode, host = sys.argv[1], sys.argv[2]
    if mode == "serve":
        arg = sys.argv[3]
        if arg.startswith("@"):
            with open(arg[1:], "rb") as f:
                data = f.read()
        else:
            data = bytes.fromhex(arg)
        with socket.socket(family(host), socket.SOCK_STREAM) as server:
            server.bind((host, 0))
            server.listen(1)
            server.settimeout(20)
            print("PORT %d" % server.getsockname()[1], flush=True)
            conn, _ = server.accept()
            with conn:
                conn.settimeout(20)
                conn.sendall(data)
                conn.shutdown(socket.SHUT_WR)
                try:
                    got = read_all(conn)
                except (ConnectionResetError, socket.timeout):
                    got = b""
                print("GOT " + got.hex(), flush=True)
        return 0
    port, data = int(sys.argv[3]), bytes.fromhex(sys.argv[4])
    if mode == "connect":
        with socket.create_connection((host, port), timeout=20) as conn:
            conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
            print("GOT " + read_all(conn).hex(), flush=True)
        return 0
    if mode == "udp":
        with socket.socket(family(host), socket.SOCK_DGRAM) as s:
            s.sendto(data, (host, port))
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
)PY";

// Every test gets its own folder, which holds the python peer.
class ScSockets : public ::testing::Test {
protected:
    // Builds the folder and the script before each test. A failed ASSERT here keeps the test body
    // from running, so tests can rely on dir_ and the script.
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sktcompat_test.XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy of
        // the template.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name.data();
        FILE *f = fopen((dir_ + "/socket_peer.py").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(kPeerScript, f);
        // Closing flushes the script to disk, which has to happen before a peer is started from
        // it.
        fclose(f);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload does not throw on a file system error, so a failed cleanup does
        // not turn into a failed test.
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts the python peer with args; for "serve" the port it listens on comes back.
    bool startPeer(ChildProcess &peer, const std::vector<std::string> &args, int *port = nullptr) {
        std::vector<std::string> argv = {"/usr/bin/python3", dir_ + "/socket_peer.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!peer.Start(argv)) return false;
        // Modes that print no port are done once the process has started. The caller learns more
        // from WaitFor or Finish.
        if (port == nullptr) return true;
        std::string line;
        if (!peer.WaitFor("PORT ", &line)) return false;
        *port = atoi(line.c_str() + 5);
        // atoi gives 0 for text that is not a number, so an unreadable port counts as a failed
        // start. For "PORT 40123" the five skipped characters leave 40123.
        return *port > 0;
    }

    // A TCP connection to a python peer on host that sends payload and then closes.
    ScSocket *connectToServingPeer(ChildProcess &peer, const char *host, const std::string &payload) {
        // The caller owns both the peer and the returned socket. A nullptr may mean that the
        // payload file, the peer or the connection failed.
        int port = 0;
        std::string arg = hexOf(payload);
        if (payload.size() > 1000) {
            // Too long for one argument: handed over in a file.
            arg = dir_ + "/payload";
            FILE *f = fopen(arg.c_str(), "wb");
            if (f == nullptr) return nullptr;
            // The file holds the raw bytes, not hex: the script decodes an argument given directly
            // but sends the content of an @ file as it is.
            fwrite(payload.data(), 1, payload.size(), f);
            fclose(f);
            arg = "@" + arg;
        }
        if (!startPeer(peer, {"serve", host, arg}, &port)) return nullptr;
        return scTcpConnectTimeout(host, port, 5000);
    }

    // Accepts within a time limit, so that a peer that never came does not hang the test.
    static ScSocket *acceptWithin(ScSocket *listener, int ms) {
        // Any result of scWaitRead other than 1, a timeout included, gives nullptr without calling
        // scAccept, which could block.
        return scWaitRead(listener, ms) == 1 ? scAccept(listener) : nullptr;
    }

    std::string dir_;
};

TEST_F(ScSockets, DualStackListenerTakesIPv4AndIPv6Clients) {
    // With no host given, the listener is expected to be an IPv6 socket that also takes IPv4
    // clients. Port 0 lets the system choose a free port, which is read back below.
    ScSocket *listener = scTcpListen(nullptr, 0);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->localAddr.ss_family, AF_INET6);
    const int port = scGetLocalPort(listener);
    ASSERT_GT(port, 0);
    for (const char *host : kHosts) {
        SCOPED_TRACE(host);
        ChildProcess peer;
        ASSERT_TRUE(startPeer(peer, {"connect", host, std::to_string(port), hexOf("hello\n")}));
        ScSocket *s = acceptWithin(listener, 10000);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(scGetSocketType(s), SC_TYPE_STREAM);
        EXPECT_GT(scGetRemotePort(s), 0);
        EXPECT_EQ(scGetLocalPort(s), port);
        int status = 0;
        char *line = scReadLine(s, &status);
        ASSERT_NE(line, nullptr);
        EXPECT_STREQ(line, "hello\n");
        scReadLineFree(line);
        EXPECT_EQ(scWrite(s, "back\n", 5), 5);
        EXPECT_EQ(scFlush(s), 0);
        // Must come before the wait for "GOT": the peer reads until the end of the stream, and
        // destroying the socket is what ends it.
        scDestroy(s);
        std::string got;
        ASSERT_TRUE(peer.WaitFor("GOT ", &got));
        EXPECT_EQ(got, "GOT " + hexOf("back\n"));
    }
    scDestroy(listener);
}

TEST_F(ScSockets, ConnectsByNameAndAddressToPythonServers) {
    for (const char *host : kHosts) {
        SCOPED_TRACE(host);
        ChildProcess peer;
        int port = 0;
        ASSERT_TRUE(startPeer(peer, {"serve", host, hexOf("greeting\n")}, &port));
        // The family the host is not of gives nothing.
        EXPECT_EQ(strchr(host, ':') ? scTcpConnect4(host, port, 2000) : scTcpConnect6(host, port, 2000), nullptr);
        // The peer accepts a single connection, so the attempt with the wrong family must not have
        // used it up.
        ScSocket *s = scTcpConnect(host, port);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->peerHost, nullptr);
        EXPECT_STREQ(s->peerHost, host);
        EXPECT_EQ(scGetRemotePort(s), port);
        EXPECT_EQ(scWaitRead(s, 5000), 1);
        char buf[64] = "";
        // The result is the length of the line with its newline: 8 letters and the newline make 9.
        EXPECT_EQ(scGets(buf, sizeof buf, s), 9);
        EXPECT_STREQ(buf, "greeting\n");
        EXPECT_EQ(scWrite(s, "answer", 6), 6);
        scDestroy(s);
        std::string got;
        ASSERT_TRUE(peer.WaitFor("GOT ", &got));
        EXPECT_EQ(got, "GOT " + hexOf("answer"));
    }
    // By address: an IPv4 target through the dual-stack socket, and through an IPv4 one.
    ChildProcess peer;
    int port = 0;
    ASSERT_TRUE(startPeer(peer, {"serve", "127.0.0.1", hexOf("x")}, &port));
    // Built by hand in network byte order, so the connect below involves no host name. That is why
    // peerHost is expected to be nullptr.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ScSocket *s = scTcpConnectResolved(reinterpret_cast<sockaddr *>(&to));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->peerHost, nullptr);
    EXPECT_EQ(scGetc(s), 'x');
    // The fields start at -9, which none of the checks expect, so a callback that was never run
    // would show.
    struct Seen {
        int count = -9, state = -9;
    } seen;
    // The lambda captures nothing, so it can serve as a plain function pointer, and its results
    // travel through the user pointer. The 42 shows that scReadToCb hands the callback's return
    // value back to its caller.
    auto cb = [](void *user, const char *, int count, int state) {
        auto *v = static_cast<Seen *>(user);
        v->count = count;
        v->state = state;
        return 42;
    };
    // scGetc has already taken the only byte sent, so this read finds the end of the stream and
    // reports a count of 0.
    EXPECT_EQ(scReadToCb(s, cb, &seen), 42);
    EXPECT_EQ(seen.count, 0);
    EXPECT_EQ(seen.state, 1);  // the end of the stream
    // scClose ends the connection but keeps the object, so it can still be passed to calls, which
    // then fail. scDestroy is still needed afterwards.
    scClose(s);
    EXPECT_EQ(scReadToCb(s, cb, &seen), 42);
    EXPECT_EQ(seen.state, 2);  // a failed read
    scDestroy(s);
}

TEST_F(ScSockets, ConnectTimeLimitAgainstAFullBacklog) {
    // A listener that never accepts, its queue filled: the system drops further handshakes.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), len), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // The bind used port 0, so the chosen port has to be read back into the address before
    // anything can connect to it.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&at), &len), 0);
    std::vector<int> fillers;
    for (int k = 0; k < 4; k++) {
        // Non-blocking, so that connect returns at once even when its handshake gets no answer.
        // Its result is ignored, since some of the four are meant to stay pending.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(f, 0);
        connect(f, reinterpret_cast<sockaddr *>(&at), sizeof at);
        fillers.push_back(f);
    }
    usleep(200000);  // let the handshakes that fit complete
    const int port = ntohs(at.sin_port);
    EXPECT_EQ(scTcpConnectTimeout("127.0.0.1", port, 300), nullptr);
    EXPECT_EQ(scTcpConnectResolvedTimeout(reinterpret_cast<sockaddr *>(&at), 300), nullptr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int flags = fcntl(fd, F_GETFL);
    // Works on a bare descriptor and reports the expired limit as a negative errno value, where
    // the calls above return nullptr.
    EXPECT_EQ(nonblockingConnectWithSelect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at, 300), -ENOTCONN);
    EXPECT_EQ(fcntl(fd, F_GETFL), flags);  // blocking again
    close(fd);
    for (int f : fillers) close(f);
    close(listener);
}

TEST_F(ScSockets, ShutdownAllWakesBlockedCalls) {
    ChildProcess peer;
    ScSocket *tcp = connectToServingPeer(peer, "::1", "");
    ASSERT_NE(tcp, nullptr);
    ScSocket *udp = scUdpListen("127.0.0.1", 0);
    ASSERT_NE(udp, nullptr);
    ScSocket *waited = scUdpListen("::1", 0);
    ASSERT_NE(waited, nullptr);
    // 99 is more than the 16-byte buffers can hold, so it cannot be mistaken for the result of a
    // read.
    int tcpRead = 99, udpRead = 99, waitResult = 99;
    std::thread a([&] {
        char buf[16];
        tcpRead = scRead(tcp, buf, sizeof buf);
    });
    std::thread b([&] {
        char buf[16];
        udpRead = scRead(udp, buf, sizeof buf);
    });
    // No time limit is meant to end this wait: the test below shows that an expired limit gives 0,
    // and 0 is the one result refused here.
    std::thread c([&] { waitResult = scWait(waited, 0, 0); });
    usleep(200000);  // let all three block; the calls end either way
    scShutdownAll();
    // All threads are joined before their results are read and the objects freed, because they
    // write to these locals and use the sockets.
    a.join();
    b.join();
    c.join();
    // An end of stream (0) and a negative error both pass. Only delivered bytes would fail.
    EXPECT_LE(tcpRead, 0);
    EXPECT_LE(udpRead, 0);
    EXPECT_NE(waitResult, 0);
    for (ScSocket *s : {tcp, udp, waited}) EXPECT_EQ(scGetSocket(s), -1);  // closed, not freed
    EXPECT_EQ(scFree(tcp), nullptr);
    scFree(udp);
    scFree(waited);
}

// A descriptor of 1500 lies past the 1024 that a usual fd_set can hold, so the waiting calls have
// to cope without indexing one by descriptor.
TEST_F(ScSockets, WaitAndSelectOnDescriptor1500) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Descriptors are numbered from 0 to one below the limit, so a limit of exactly 1500 still
    // ends at 1499. The raised soft limit stays in force for the rest of the process.
    if (limit.rlim_cur <= 1500) {
        if (limit.rlim_max <= 1500) GTEST_SKIP() << "descriptor 1500 is beyond the hard limit";
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ScSocket *high = scUdpListen("127.0.0.1", 0);
    ASSERT_NE(high, nullptr);
    // Moves the socket to number 1500: duplicate it, close the old number, then store the new one
    // in the object, so that scDestroy later closes 1500.
    ASSERT_EQ(dup2(high->fd, 1500), 1500);
    close(high->fd);
    high->fd = 1500;
    ScSocket *idle = scUdpListen("127.0.0.1", 0);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(scWait(high, 50, 0), 0);
    ChildProcess peer;
    ASSERT_TRUE(startPeer(peer, {"udp", "127.0.0.1", std::to_string(scGetLocalPort(high)), hexOf("ping")}));
    // The peer has exited by now, so its datagram has been sent before the wait starts.
    EXPECT_EQ(peer.Finish(), 0);
    EXPECT_EQ(scWait(high, 5000, 0), 1);
    ScSelectEntry entries[] = {{idle, 7}, {high, 7}};
    // The return value counts the entries with something to report. Waiting consumes nothing, so
    // the same datagram is still there for the second call and for scReadFrom.
    EXPECT_EQ(scSelect(entries, 2, 5000, 0), 1);
    EXPECT_EQ(entries[0].result, 0);
    EXPECT_EQ(entries[1].result, 1);
    // With 1 as the last argument, writability is reported too, as bit 2 beside bit 1 for
    // readable. The idle socket gives 2, and the one holding a datagram gives 1 + 2 = 3.
    EXPECT_EQ(scSelect(entries, 2, 5000, 1), 2);
    EXPECT_EQ(entries[0].result, 2);
    EXPECT_EQ(entries[1].result, 3);
    char buf[16] = "";
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    EXPECT_EQ(scReadFrom(high, buf, sizeof buf, reinterpret_cast<sockaddr *>(&from), &fromLength), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(from.ss_family, AF_INET);
    scDestroy(high);
    EXPECT_EQ(fcntl(1500, F_GETFD), -1);  // closed with the object
    ScSocket *shut = scUdpListen("127.0.0.1", 0);
    ASSERT_NE(shut, nullptr);
    scClose(shut);
    ScSelectEntry withClosed[] = {{idle, 5}, {shut, 5}};
    // One closed socket makes the whole call fail, even though the other entry is valid. An empty
    // list is refused in the same way below.
    EXPECT_EQ(scSelect(withClosed, 2, 10, 0), -1);
    scFree(shut);
    EXPECT_EQ(scSelect(nullptr, 0, 10, 0), -1);
    scDestroy(idle);
}

// ---- Read-ahead ---------------------------------------------------------------------------

enum class Op { GETC, UNGETC, GETS, READLINE, BUFREAD, READ };

// One call in a scripted sequence. The steps of a case share one connection, so each depends on
// what the earlier ones left buffered.
struct Step {
    Op op;
    int arg;           // the character of UNGETC, the size of GETS, BUFREAD and READ
    int want;          // result, or scReadLine's status
    std::string text;  // what GETS, READLINE, BUFREAD and READ deliver
};

struct ReadAheadCase {
    const char *name;
    std::string payload;
    std::vector<Step> steps;
};

// The repeating alphabet makes a lost or shifted piece visible: position 26 is 'a' again, and
// position 128 is 'y'.
std::string letters(size_t n) {
    std::string s;
    for (size_t k = 0; k < n; k++) s += static_cast<char>('a' + k % 26);
    return s;
}

TEST_F(ScSockets, ReadAheadGetsAndReadLine) {
    const std::string long1 = letters(10000) + "\n";
    const std::string tooLong = std::string(SC_READLINE_MAX + 10, 'x');
    // Exactly SC_READLINE_MAX characters, newline included, and still accepted. The line above it
    // exceeds the limit and has to be refused.
    const std::string longest = std::string(SC_READLINE_MAX - 1, 'y') + "\n";
    // The last case expects read-ahead in blocks of 128. GETC and BUFREAD use up 1 + 10 bytes, so
    // READ gets the remaining 128 - 11 = 117 although it asks for 500. The next two reads bring
    // 128 and then 300 - 256 = 44.
    const std::string three = letters(300);
    // GETS returns the length of the whole line, not of what it stored: with size 8,
    // "abcdefghij\n" yields "abcdefg" and 11, and the rest is dropped, so the next call starts at
    // "xyz". Bytes pushed back come out last in, first out: after 'Z' and 0x1FF, the reads give
    // 0xFF, 'Z' and then the untouched 'B'.
    const ReadAheadCase cases[] = {
        {"gets keeps size - 1 characters and takes the whole line",
         "abcdefghij\nxyz\n",
         {{Op::GETS, 8, 11, "abcdefg"}, {Op::GETS, 8, 4, "xyz\n"}, {Op::GETS, 8, SC_EOF, ""}}},
        {"gets of empty lines and a last line without newline",
         "\n\nq",
         {{Op::GETS, 8, 1, "\n"}, {Op::GETS, 2, 1, "\n"}, {Op::GETS, 8, 1, "q"}, {Op::GETS, 8, SC_EOF, ""}}},
        {"readline returns a last line without newline, then the end",
         "line one\nwxyz",
         {{Op::READLINE, 0, 9, "line one\n"}, {Op::READLINE, 0, 4, "wxyz"}, {Op::READLINE, 0, SC_READLINE_EOF, ""}}},
        {"readline grows past 4096", long1, {{Op::READLINE, 0, 10001, long1}}},
        {"readline takes the longest line", longest, {{Op::READLINE, 0, SC_READLINE_MAX, longest}}},
        {"readline refuses a longer one", tooLong, {{Op::READLINE, 0, SC_READLINE_TOO_LONG, ""}}},
        {"ungetc needs a read first, then gives the byte back",
         "AB",
         {{Op::UNGETC, 'x', SC_EOF, ""},
          {Op::GETC, 0, 'A', ""},
          {Op::UNGETC, 'Z', 0, ""},
          {Op::UNGETC, 0x1FF, 0, ""},  // only the low 8 bits are kept
          {Op::GETC, 0, 0xFF, ""},
          {Op::GETC, 0, 'Z', ""},
          {Op::GETC, 0, 'B', ""},
          {Op::GETC, 0, SC_EOF, ""}}},
        {"buffered bytes come before the network, also to read",
         three,
         {{Op::GETC, 0, 'a', ""},
          {Op::BUFREAD, 10, 10, three.substr(1, 10)},
          {Op::READ, 500, 117, three.substr(11, 117)},
          {Op::BUFREAD, 500, 128, three.substr(128, 128)},
          {Op::BUFREAD, 500, 44, three.substr(256)},
          {Op::BUFREAD, 500, SC_EOF, ""}}},
    };
    int n = 0;
    for (const ReadAheadCase &c : cases) {
        // Alternates the address family from case to case, so both are covered without running
        // each case twice.
        const char *host = kHosts[n++ % 2];
        SCOPED_TRACE(std::string(c.name) + " over " + host);
        ChildProcess peer;
        ScSocket *s = connectToServingPeer(peer, host, c.payload);
        ASSERT_NE(s, nullptr);
        for (size_t k = 0; k < c.steps.size(); k++) {
            const Step &st = c.steps[k];
            SCOPED_TRACE("step " + std::to_string(k));
            // At least one byte even for steps whose arg is 0, so data() points at real storage.
            // No payload contains '#', so a byte that was never written stands out.
            std::vector<char> buf(static_cast<size_t>(st.arg > 0 ? st.arg : 1), '#');
            switch (st.op) {
            case Op::GETC: EXPECT_EQ(scGetc(s), st.want); break;
            case Op::UNGETC: EXPECT_EQ(scUngetc(st.arg, s), st.want); break;
            case Op::GETS:
                EXPECT_EQ(scGets(buf.data(), st.arg, s), st.want);
                if (st.want != SC_EOF) {
                    EXPECT_EQ(std::string(buf.data()), st.text);
                }
                break;
            case Op::READLINE: {
                int status = -99;
                char *line = scReadLine(s, &status);
                EXPECT_EQ(status, st.want);
                // An empty text in the table means that no line is expected, as at the end of the
                // stream or for a line that is too long.
                EXPECT_EQ(line != nullptr, !st.text.empty());
                if (line != nullptr) {
                    // A plain truth check keeps a failure from printing two lines of up to
                    // SC_READLINE_MAX characters.
                    EXPECT_TRUE(line == st.text);
                }
                scReadLineFree(line);
                break;
            }
            case Op::BUFREAD: {
                int got = scBufferedRead(s, buf.data(), st.arg);
                EXPECT_EQ(got, st.want);
                // SC_EOF is a marker and not a byte count, so it must not be used as the length of
                // the string.
                if (got > 0 && got != SC_EOF) {
                    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)), st.text);
                }
                break;
            }
            case Op::READ: {
                int got = scRead(s, buf.data(), st.arg);
                EXPECT_EQ(got, st.want);
                if (got > 0) {
                    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)), st.text);
                }
                break;
            }
            }
        }
        scDestroy(s);
    }
}

// Nothing is ever sent to this socket, so the functions have to refuse it before reading. One that
// tried to read would wait for data.
TEST_F(ScSockets, CharacterFunctionsAreForTcpOnly) {
    ScSocket *udp = scUdpListen("127.0.0.1", 0);
    ASSERT_NE(udp, nullptr);
    char buf[4];
    // checkPtr tells the two refusals apart: -2 for a socket of the wrong type, -1 for no socket
    // at all. The character functions report -1 for the wrong type.
    EXPECT_EQ(checkPtr(udp), -2);
    EXPECT_EQ(scGetc(udp), -1);
    EXPECT_EQ(scUngetc('a', udp), -1);
    EXPECT_EQ(scBufferedRead(udp, buf, 4), -1);
    int status = 0;
    EXPECT_EQ(scReadLine(udp, &status), nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(checkPtr(nullptr), -1);
    scDestroy(udp);
}

TEST_F(ScSockets, WriteToAGonePeerFailsWithoutSigpipe) {
    ChildProcess peer;
    ScSocket *s = connectToServingPeer(peer, "127.0.0.1", "bye");
    ASSERT_NE(s, nullptr);
    char buf[8];
    ASSERT_EQ(scRead(s, buf, sizeof buf), 3);
    // Done on the raw descriptor, which ends our sending side and leaves the object open for the
    // write below. Such a write normally raises SIGPIPE, which would kill the test process.
    shutdown(s->fd, SHUT_WR);  // the peer sees the end, reports and closes
    std::string got;
    ASSERT_TRUE(peer.WaitFor("GOT ", &got));
    EXPECT_EQ(peer.Finish(), 0);
    std::string block(65536, 'z');
    // Our side's sending half is shut: the first write already fails, as a result.
    EXPECT_LT(scWrite(s, block.data(), static_cast<int32_t>(block.size())), 0);
    scDestroy(s);

    ChildProcess second;
    s = connectToServingPeer(second, "::1", "");
    ASSERT_NE(s, nullptr);
    second.Stop();  // the peer dies with the connection open
    int last = 0;
    // The first writes may still succeed, because data is accepted into the send buffer before the
    // reset is noticed. The loop stops at the first error and gives up after 50 blocks, about 3.3
    // million bytes.
    for (int k = 0; k < 50 && last >= 0; k++) last = scWrite(s, block.data(), static_cast<int32_t>(block.size()));
    EXPECT_LT(last, 0);  // and the process is still here
    scDestroy(s);
}

TEST_F(ScSockets, UdpPeerKeepsTheCallersSocket) {
    ScSocket *rx = scUdpListen("::1", 0);
    ASSERT_NE(rx, nullptr);
    const int port = scGetLocalPort(rx);
    // Passing nullptr creates a new socket, while passing an existing one asks to aim it
    // elsewhere.
    ScSocket *tx = scUdpPeer(nullptr, "::1", port);
    ASSERT_NE(tx, nullptr);
    const int fd = tx->fd;
    // Names under .invalid are reserved and never resolve. The nullptr reports the failure only,
    // and tx still belongs to the caller, so assigning this result to tx would lose an open
    // socket.
    EXPECT_EQ(scUdpPeer(tx, "no-such-host.invalid", 9), nullptr);
    EXPECT_EQ(tx->fd, fd);  // left as it was: open, aimed where it was
    EXPECT_EQ(scWrite(tx, "still", 5), 5);
    EXPECT_GT(scGetLocalPort(tx), 0);  // bound by the first send
    char buf[8];
    EXPECT_EQ(scWaitRead(rx, 5000), 1);
    EXPECT_EQ(scRead(rx, buf, sizeof buf), 5);
    EXPECT_EQ(scUdpPeer(nullptr, "no-such-host.invalid", 9), nullptr);
    sockaddr_storage to{};
    socklen_t len = 0;
    const sockaddr_storage *remote = scGetRemoteAddr(tx, &len);
    ASSERT_NE(remote, nullptr);
    // scWriteTo is given a copy of the address that scUdpPeer stored, so the second datagram goes
    // to the same receiver by the explicit route.
    to = *remote;
    EXPECT_EQ(scWriteTo(tx, "again", 5, reinterpret_cast<sockaddr *>(&to), len), 5);
    EXPECT_EQ(scRead(rx, buf, sizeof buf), 5);
    scDestroy(tx);
    scDestroy(rx);
}

TEST_F(ScSockets, OptionsQueriesAndRefusals) {
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_loopback;
    // The IPv4-only call must refuse an IPv6 address and not fall back to the other family.
    EXPECT_EQ(scOpenAndBind4(reinterpret_cast<sockaddr *>(&six), SC_TYPE_DGRAM), nullptr);
    ScSocket *udp = scUdpListen("127.0.0.1", 0);
    ScSocket *tcp = scTcpListen("127.0.0.1", 0);
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(scAccept(udp), nullptr);
    EXPECT_EQ(scEnableBroadcast(udp, 1), 0);
    EXPECT_EQ(scEnableBroadcast(tcp, 1), -1);
    // Only the low 8 bits are used: 0x104 & 0xFF is 4, which is read back from the system below.
    EXPECT_EQ(scSetMulticastTtl(udp, 0x104), 0);
    unsigned char ttl = 0;
    socklen_t len = sizeof ttl;
    ASSERT_EQ(getsockopt(udp->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 4);
    EXPECT_EQ(scJoinMulticastGroup(udp, "not a group"), -1);
    // The group address is valid here, so the refusal comes from the socket being TCP.
    EXPECT_EQ(scJoinMulticastGroup(tcp, "239.1.2.3"), -1);
    sockaddr_storage local{};
    // The test starts no listener on port 9, yet the local address for that route is still
    // reported. Its family follows the target.
    EXPECT_EQ(scGuessLocalAddr4("127.0.0.1", 9, &local), 0);
    EXPECT_EQ(local.ss_family, AF_INET);
    EXPECT_EQ(scGuessLocalAddr("::1", 9, &local), 0);
    EXPECT_EQ(local.ss_family, AF_INET6);
    EXPECT_EQ(scGuessLocalAddr("::1", 9, nullptr), -1);
    // A wrapped descriptor is not listed: scShutdownAll leaves it alone.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The wrapper takes over fds[0], and the test closes only fds[1] by hand.
    ScSocket *wrapped = scFromLocalFd(fds[0]);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(scGetSocketType(wrapped), SC_TYPE_FD);
    scShutdownAll();
    EXPECT_EQ(scGetSocket(udp), -1);
    EXPECT_EQ(scGetSocket(wrapped), fds[0]);
    EXPECT_EQ(scWrite(wrapped, "abc", 3), 3);  // the datagram path reaches the connected peer
    char buf[4];
    EXPECT_EQ(read(fds[1], buf, sizeof buf), 3);
    scDestroy(wrapped);
    close(fds[1]);
    // scShutdownAll has already closed these two, so only their objects are left to free.
    scFree(udp);
    scFree(tcp);
}

}  // namespace
}  // namespace tarvik
