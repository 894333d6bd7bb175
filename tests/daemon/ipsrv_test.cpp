// The IP transport's socket list, servers, TLS context cache and UDP remote records.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/bus.h"
#include "daemon/ipsrv.h"
#include "tests/daemon/support/ip_fixture.h"

namespace dorvel {
namespace {

std::string key(const char *tag, const char *address, int port) {
    return std::string(tag) + " " + address + " " + std::to_string(port);
}

// A UDP server of "Sink:0" and a remote socket that wrote to it, so that the socket list holds
// the remote's record, through which replies to it leave.
struct ListedRemote {
    int serverPort = 0;
    int socket = -1;
    std::string key;
};

class IpServers : public testing::IpFixture {
protected:
    static void listRemote(ListedRemote *r) {
        r->serverPort = freePort();
        ASSERT_GT(r->serverPort, 0);
        ASSERT_EQ(addUdpServer4(r->serverPort, "LINE", "Sink:0", "log"), 0);
        int localPort = 0;
        r->socket = boundUdpSocket(&localPort);
        ASSERT_GE(r->socket, 0);
        r->key = key("UDP4", "127.0.0.1", localPort);
        sockaddr_in server = loopback(r->serverPort);
        ASSERT_EQ(sendto(r->socket, "hi", 2, 0, reinterpret_cast<sockaddr *>(&server), sizeof server), 2);
        runLoop(50);
        ASSERT_NE(peerFind(r->key.c_str()), nullptr);
    }
};

TEST_F(IpServers, UdpServersAreListedUnderTheWildcardAndOncePerPort) {
    int port = freePort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(addUdpServer4(port, "SIP", "A:0", "log"), 0);
    EXPECT_EQ(addUdpServer6(port, "sip", "A:0", "log"), 0);
    Peer *v4 = peerFind(key("UDP4", "0.0.0.0", port).c_str());
    Peer *v6 = peerFind(key("UDP6", "::", port).c_str());
    ASSERT_NE(v4, nullptr);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v4->framing, IP_FRAMING_SIP);
    EXPECT_STREQ(v4->owner, "A:0");
    EXPECT_EQ(peerCount(), 2);

    // A second server of the same port and family fails, even with SO_REUSEADDR.
    EXPECT_LT(addUdpServer4(port, "LINE", "B:0", "log"), 0);
    EXPECT_LT(addUdpServer6(port, "LINE", "B:0", "log"), 0);
    EXPECT_EQ(peerCount(), 2);
    EXPECT_STREQ(peerFind(key("UDP4", "0.0.0.0", port).c_str())->owner, "A:0");
    EXPECT_LT(addUdpServer4(70000, "SIP", "A:0", "log"), 0);
}

TEST_F(IpServers, StreamServersFailOnATakenPort) {
    int port = freePort();
    ASSERT_TRUE(makeTlsFiles("server"));
    std::string cert = path("server.pem"), keyFile = path("server.key");
    EXPECT_EQ(addTcpServer4(port, "LINE", "A:0", "log"), 0);
    EXPECT_LT(addTcpServer4(port, "SIP", "A:0", "log"), 0);
    // The files are fine; only the port is taken.
    EXPECT_LT(addSslServer4(port, "SIP", "A:0", "log", cert.c_str(), cert.c_str(),
                            keyFile.c_str()),
              0);
    EXPECT_EQ(addTcpServer6(port, "SIP", "A:0", "log"), 0);
    EXPECT_LT(addSslServer6(port, "SIP", "A:0", "log", cert.c_str(), cert.c_str(),
                            keyFile.c_str()),
              0);
    int other = freePort();
    EXPECT_EQ(addSslServer4(other, "SIP", "A:0", "log", cert.c_str(), cert.c_str(),
                            keyFile.c_str()),
              0);
    EXPECT_EQ(addSslServer6(other, "SIP", "A:0", "log", cert.c_str(), cert.c_str(),
                            keyFile.c_str()),
              0);
}

TEST_F(IpServers, TlsContextsAreCachedByRoleAndFiles) {
    ASSERT_TRUE(makeTlsFiles("a"));
    std::string ca = path("a.pem"), cert = path("a.pem"), keyFile = path("a.key");
    SSL_CTX *server = evssl_get_ssl_ctx("test", __LINE__, 1, ca.c_str(), cert.c_str(),
                                        keyFile.c_str());
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(evssl_get_ssl_ctx("test", __LINE__, 1, ca.c_str(), cert.c_str(), keyFile.c_str()),
              server);
    SSL_CTX *client = evssl_get_ssl_ctx("test", __LINE__, 0, ca.c_str(), cert.c_str(),
                                        keyFile.c_str());
    ASSERT_NE(client, nullptr);
    EXPECT_NE(client, server);

    // Empty names are the defaults, here relocated to this test's files.
    ipSettings.caFile = ca.c_str();
    ipSettings.certFile = cert.c_str();
    ipSettings.keyFile = keyFile.c_str();
    EXPECT_EQ(evssl_get_ssl_ctx("test", __LINE__, 1, "", nullptr, ""), server);
}

TEST_F(IpServers, MissingKeyFailsUntilTheFileIsThere) {
    ASSERT_TRUE(makeTlsFiles("late"));
    std::string cert = path("late.pem"), keyFile = path("late.key"), moved = path("moved.key");
    ASSERT_EQ(rename(keyFile.c_str(), moved.c_str()), 0);
    int port = freePort();
    std::string log = captureLog([&] {
        EXPECT_LT(addSslServer4(port, "SIP", "A:0", "log", cert.c_str(), cert.c_str(),
                                keyFile.c_str()),
                  0);
    });
    EXPECT_NE(log.find("Couldn't read 'key' file (" + keyFile + ")"), std::string::npos) << log;
    ASSERT_EQ(rename(moved.c_str(), keyFile.c_str()), 0);
    EXPECT_EQ(addSslServer4(port, "SIP", "A:0", "log", cert.c_str(), cert.c_str(),
                            keyFile.c_str()),
              0);
}

TEST_F(IpServers, RegisteringAListedKeyKeepsTheFirstRecord) {
    Peer *first = peerNew();
    Peer *second = peerNew();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    for (Peer *p : {first, second}) {
        snprintf(p->tag, sizeof p->tag, "UDP4");
        auto *sin = reinterpret_cast<sockaddr_in *>(&p->socketAddress);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(5060);
        inet_pton(AF_INET, "192.0.2.1", &sin->sin_addr);
    }
    EXPECT_EQ(registerPeer(first, 1, "test", __func__, __LINE__), 0);
    EXPECT_EQ(registerPeer(second, 1, "test", __func__, __LINE__), 0);
    EXPECT_STREQ(second->key, "UDP4 192.0.2.1 5060");
    EXPECT_EQ(peerCount(), 1);
    EXPECT_EQ(peerFind("UDP4 192.0.2.1 5060"), first);
    // The unlisted record is still freed by stopIp (the sanitizer checks for leaks).
}

TEST_F(IpServers, UnkeyedStreamRecordIsNotListed) {
    Peer *peer = peerNew();
    snprintf(peer->tag, sizeof peer->tag, "TCP4");
    EXPECT_EQ(registerPeer(peer, 1, "test", __func__, __LINE__), -2);
    EXPECT_EQ(peerCount(), 0);
    peer->client = 1;
    EXPECT_EQ(getAndSetTcpPeerInfo(peer, "test", __func__, __LINE__), 0);
    peerFree(peer);
}

// A flood of spoofed senders must not grow the socket list without bound: beyond the cap
// the remote record used least recently goes.
TEST_F(IpServers, UdpRemoteRecordsAreCapped) {
    ipSettings.udpRemoteMax = 2;
    int port = freePort();
    std::string sink = "echo>>:" + path("out");
    ASSERT_EQ(addUdpServer4(port, "SIP", sink.c_str(), "log"), 0);

    sockaddr_in server = loopback(port);
    int senders[3];
    std::string keys[3];
    for (int i = 0; i < 3; ++i) {
        int local = 0;
        senders[i] = boundUdpSocket(&local);
        ASSERT_GE(senders[i], 0);
        keys[i] = key("UDP4", "127.0.0.1", local);
    }
    auto sendFrom = [&](int i, const char *text) {
        sendto(senders[i], text, strlen(text), 0, reinterpret_cast<sockaddr *>(&server),
               sizeof server);
        runLoop(50);
    };
    sendFrom(0, "a\n");
    sendFrom(1, "b\n");
    sendFrom(0, "c\n");  // 0 is now more recent than 1
    sendFrom(2, "d\n");
    EXPECT_NE(peerFind(keys[0].c_str()), nullptr);
    EXPECT_EQ(peerFind(keys[1].c_str()), nullptr);
    EXPECT_NE(peerFind(keys[2].c_str()), nullptr);
    EXPECT_NE(peerFind(key("UDP4", "0.0.0.0", port).c_str()), nullptr);
    EXPECT_EQ(peerCount(), 3);
    // Every datagram was delivered, the evicted sender's too.
    sendFrom(1, "e\n");
    EXPECT_EQ(readFile("out"), "a\nb\nc\nd\ne\n");
    EXPECT_EQ(peerFind(keys[0].c_str()), nullptr);
    EXPECT_NE(peerFind(keys[1].c_str()), nullptr);
    for (int s : senders) close(s);
}

// The record of the last sender is kept between its datagrams only while the socket list
// stays as it was: once the record is gone, the sender's next datagram is delivered
// through a record made anew and listed again.
TEST_F(IpServers, ASenderWhoseRecordWentAwayGetsANewOne) {
    int port = freePort();
    std::string sink = "echo>>:" + path("out");
    ASSERT_EQ(addUdpServer4(port, "SIP", sink.c_str(), "log"), 0);
    sockaddr_in server = loopback(port);
    int local = 0;
    int sender = boundUdpSocket(&local);
    ASSERT_GE(sender, 0);
    const std::string senderKey = key("UDP4", "127.0.0.1", local);
    auto sendText = [&](const char *text) {
        sendto(sender, text, strlen(text), 0, reinterpret_cast<sockaddr *>(&server), sizeof server);
        runLoop(50);
    };
    sendText("a\n");
    sendText("b\n");  // through the kept record
    Peer *first = peerFind(senderKey.c_str());
    ASSERT_NE(first, nullptr);
    peerFree(first);
    sendText("c\n");
    EXPECT_NE(peerFind(senderKey.c_str()), nullptr);
    sendText("d\n");
    EXPECT_EQ(readFile("out"), "a\nb\nc\nd\n");
    close(sender);
}

// Datagrams queued on a server's socket before the loop runs are read together; what a
// receiver does with one of them (evicting other records, closing the very server) must
// leave the rest of the read sound.
struct Received {
    std::vector<std::string> data;
    std::string closeOnFirst;  // key of a server to close when the first datagram arrives
};
Received received;

void recordAndMaybeClose(const char *, const char *, const char *data, const char *, const char *) {
    received.data.emplace_back(data);
    if (received.data.size() == 1 && !received.closeOnFirst.empty())
        peerFree(peerFind(received.closeOnFirst.c_str()));
}

TEST_F(IpServers, QueuedDatagramsSurviveEvictionsAndAServerClosedMidway) {
    struct Case {
        const char *name;
        int remoteMax;
        bool closeServer;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"all delivered in order", 16, false, {"a", "b", "c", "d", "e"}},
        {"each new sender evicts the last", 1, false, {"a", "b", "c", "d", "e"}},
        {"the first closes the server", 16, true, {"a"}},
    };
    busSetDefaultReceiver(recordAndMaybeClose);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ipSettings.udpRemoteMax = c.remoteMax;
        int port = freePort();
        ASSERT_GT(port, 0);
        ASSERT_EQ(addUdpServer4(port, "LINE", "Sink:0", "log"), 0);
        received = Received{};
        if (c.closeServer) received.closeOnFirst = key("UDP4", "0.0.0.0", port);
        sockaddr_in server = loopback(port);
        std::vector<int> senders;
        for (const std::string &text : c.expected.size() == 1 ? std::vector<std::string>{"a", "b", "c"}
                                                              : c.expected) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            senders.push_back(s);
            ASSERT_EQ(sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&server),
                             sizeof server),
                      static_cast<ssize_t>(text.size()));
        }
        runLoop(50);
        EXPECT_EQ(received.data, c.expected);
        Peer *listed = peerFind(key("UDP4", "0.0.0.0", port).c_str());
        EXPECT_EQ(listed == nullptr, c.closeServer);
        if (listed != nullptr) peerFree(listed);
        for (int s : senders) close(s);
    }
    busSetDefaultReceiver(handleDorvelMessageLua);
}

// The replies to datagrams read together wait and leave together after them. Each peer
// must get its replies whole and in the order they were sent, through the socket the
// socket list names (the server's for the senders, a client of its own for a peer nobody
// listed), when there are more of them than a batch holds, when they fill its store, and
// when a receiver closes the server midway (what waited leaves before the socket goes).
// Replies of one size to one peer leave as one buffer the kernel cuts: a shorter, longer or
// empty one among them must still arrive as it was sent, also through a socket whose
// datagrams the kernel will not cut (one sending without checksums).
struct ReplyPlan {
    int                 replies;   // per datagram, to its sender
    std::vector<size_t> sizes;     // the k-th reply is padded with '.' to sizes[k % n], or
                                   // empty for a size of 0; none: as long as it is
    std::string         otherKey;  // also sent the first reply, when not empty
    std::string         closeKey;  // the server closed once the second datagram is answered
    int                 delivered;
};
ReplyPlan replyPlan;

// replyText is the k-th reply to data, padded to the plan's size for it.
std::string replyText(const std::string &data, int k, const std::vector<size_t> &sizes) {
    const size_t size = sizes.empty() ? 1 : sizes[static_cast<size_t>(k) % sizes.size()];
    if (size == 0) return "";
    std::string reply = data + "/" + std::to_string(k);
    if (reply.size() < size) reply.resize(size, '.');
    return reply;
}

void replyToSender(const char *from, const char *, const char *data, const char *, const char *) {
    for (int k = 0; k < replyPlan.replies; ++k) {
        const std::string reply = replyText(data, k, replyPlan.sizes);
        sendIpMessage("Sink:0", from, reply.c_str(), "");
        if (k == 0 && !replyPlan.otherKey.empty()) sendIpMessage("Sink:0", replyPlan.otherKey.c_str(), reply.c_str(), "");
    }
    if (++replyPlan.delivered == 2 && !replyPlan.closeKey.empty())
        peerFree(peerFind(replyPlan.closeKey.c_str()));
}

// receivedOn returns the datagrams waiting on socket, in order.
std::vector<std::string> receivedOn(int socket) {
    std::vector<std::string> got;
    std::string buffer(65536, '\0');
    for (ssize_t n; (n = recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0;)
        got.emplace_back(buffer.data(), static_cast<size_t>(n));
    return got;
}

TEST_F(IpServers, RepliesToABatchLeaveWholeAndInOrder) {
    struct Case {
        const char *name;
        int replies;
        std::vector<size_t> sizes;
        bool other;
        bool closeServer;
        bool noChecksums;
    };
    const std::vector<size_t> mixed = {300, 300, 300, 120, 300, 500, 500, 0, 500, 40, 40};
    const Case cases[] = {
        {"one reply each, and one to a peer of its own", 1, {}, true, false, false},
        {"more replies than a batch holds", 8, {}, true, false, false},
        {"replies that fill the store", 2, {9000}, false, false, false},
        {"the second datagram's receiver closes the server", 2, {}, true, true, false},
        {"runs of one size ended by a shorter, a longer or an empty reply", 11, mixed, true, false, false},
        {"the same through a socket the kernel does not cut for", 11, mixed, false, false, true},
    };
    busSetDefaultReceiver(replyToSender);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int port = freePort();
        ASSERT_GT(port, 0);
        ASSERT_EQ(addUdpServer4(port, "LINE", "Sink:0", "log"), 0);
        const std::string serverKey = key("UDP4", "0.0.0.0", port);
        Peer *listedServer = peerFind(serverKey.c_str());
        listedServer->readBatch = 16;  // as a busy server has come to ask
        const int noCheck = 1;
        if (c.noChecksums) {
            ASSERT_EQ(setsockopt(listedServer->socket, SOL_SOCKET, SO_NO_CHECK, &noCheck, sizeof noCheck), 0);
        }
        int ports[3] = {0, 0, 0};
        int sockets[3];
        for (int i = 0; i < 3; ++i) ASSERT_GE(sockets[i] = boundUdpSocket(&ports[i]), 0);
        replyPlan = {c.replies, c.sizes, c.other ? key("UDP4", "127.0.0.1", ports[2]) : "",
                     c.closeServer ? serverKey : "", 0};
        // Two senders take turns; the third socket only receives.
        const sockaddr_in server = loopback(port);
        std::vector<std::string> sent[2];
        for (int n = 0; n < 6; ++n) {
            const std::string text = std::string(1, static_cast<char>('a' + n));
            sent[n % 2].push_back(text);
            ASSERT_EQ(sendto(sockets[n % 2], text.data(), 1, 0, reinterpret_cast<const sockaddr *>(&server),
                             sizeof server),
                      1);
        }
        runLoop(50);
        // What each sender and the other peer must have got.
        const size_t answered = c.closeServer ? 1 : 3;
        std::vector<std::string> want[3];
        for (int i = 0; i < 2; ++i) {
            for (size_t n = 0; n < answered; ++n) {
                for (int k = 0; k < c.replies; ++k) want[i].push_back(replyText(sent[i][n], k, c.sizes));
            }
        }
        if (c.other)
            for (int n = 0; n < static_cast<int>(2 * answered); ++n)
                want[2].push_back(replyText(std::string(1, static_cast<char>('a' + n)), 0, c.sizes));
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("socket " + std::to_string(i));
            EXPECT_EQ(receivedOn(sockets[i]), want[i]);
        }
        if (Peer *listed = peerFind(serverKey.c_str()); listed != nullptr) peerFree(listed);
        if (c.other) peerFree(peerFind(replyPlan.otherKey.c_str()));
        for (int s : sockets) close(s);
    }
    busSetDefaultReceiver(handleDorvelMessageLua);
}

// Replies to one peer, message after message, must leave through whatever the socket
// list holds for it at the time: through the server it wrote to while its record is
// listed, through a client of their own once that record is gone.
TEST_F(IpServers, RepliesFollowTheSocketListAsItChanges) {
    ListedRemote listed;
    ASSERT_NO_FATAL_FAILURE(listRemote(&listed));
    const int port = listed.serverPort, remote = listed.socket;
    const std::string &remoteKey = listed.key;

    // replyComesFrom sends one reply and returns the port it came from (0 when none came).
    auto replyComesFrom = [&](const char *text) {
        sendIpMessage("Sink:0", remoteKey.c_str(), text, "");
        runLoop(20);
        char answer[64];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(remote, answer, sizeof answer, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &fromLength);
        return n == static_cast<ssize_t>(strlen(text)) && memcmp(answer, text, n) == 0
                   ? ntohs(from.sin_port)
                   : 0;
    };
    // The first reply finds the route, the second takes it from the cache, the third
    // follows the second's course whole.
    EXPECT_EQ(replyComesFrom("one"), port);
    EXPECT_EQ(replyComesFrom("two"), port);
    EXPECT_EQ(replyComesFrom("again"), port);
    peerFree(peerFind(remoteKey.c_str()));
    int clientPort = replyComesFrom("three");
    EXPECT_NE(clientPort, 0);
    EXPECT_NE(clientPort, port);
    Peer *client = peerFind(remoteKey.c_str());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(replyComesFrom("four"), clientPort);
    EXPECT_EQ(replyComesFrom("four again"), clientPort);
    EXPECT_EQ(replyComesFrom("four once more"), clientPort);
    peerFree(client);
    EXPECT_NE(replyComesFrom("five"), 0);
    close(remote);
}

// A reply to the peer answered last logs again the lines the reply before it logged,
// without formatting them: they must read as formatted ones would at every level, the
// data line must be the reply's own, and a pending partial line must be joined to the
// first of them as it would be to a formatted line.
TEST_F(IpServers, RepliesToTheSamePeerLogAsFormattedReplies) {
    ListedRemote listed;
    ASSERT_NO_FATAL_FAILURE(listRemote(&listed));
    const int remote = listed.socket;
    const std::string &remoteKey = listed.key;

    auto replyLog = [&](const char *text) {
        std::string log = captureLog([&] { sendIpMessage("Sink:0", remoteKey.c_str(), text, ""); });
        char answer[64];
        while (recv(remote, answer, sizeof answer, MSG_DONTWAIT) > 0) {
        }
        return log;
    };
    auto replaced = [](std::string text, const std::string &from, const std::string &to) {
        size_t at = text.find(from);
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const int savedLevel = debugLevel;
    replyLog("route");  // finds the route, which the replies below take from the cache
    for (int level : {2, 3, 4, 2, -1}) {
        SCOPED_TRACE("level " + std::to_string(level));
        debugLevel = level;
        const std::string formatted = replyLog("first");
        EXPECT_EQ(formatted.find("send direct to") != std::string::npos, level >= 2);
        EXPECT_EQ(formatted.find("SOCKETLIST found") != std::string::npos, level >= 3);
        EXPECT_EQ(formatted.find("'first'") != std::string::npos, level >= 4);
        EXPECT_EQ(replyLog("second"), replaced(formatted, "'first'", "'second'"));
        EXPECT_EQ(replyLog("third"), replaced(formatted, "'first'", "'third'"));
        if (level < 0) continue;  // nothing to join a line to
        const std::string joined = captureLog([&] {
            debug(0, "pending ");
            sendIpMessage("Sink:0", remoteKey.c_str(), "fourth", "");
            debug(0, "end\n");
        });
        EXPECT_EQ(joined, "pending " + replaced(formatted, "'first'", "'fourth'") + "end\n");
    }
    debugLevel = savedLevel;
    close(remote);
}

}  // namespace
}  // namespace dorvel
