// Cutting a TCP or TLS stream into SIP messages or lines, with bounded assembly.

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/ipsrv.h"

namespace dorvel {
namespace {

// Feeds byte chunks to ipFrameInput as successive reads of a connection would deliver them, and
// compares the messages it cuts out. One Peer and one evbuffer live through all chunks of a case,
// because an unfinished message has to survive from one call to the next. Each complete message
// reaches the callback, which stores it in the result together with the last return code. The
// table covers SIP framing and line framing; a last test moves a single cut through one stream.
struct Framed {
    std::vector<std::string> messages;
    int                      rc = IP_FRAME_MORE;
};

// Copies by length, so the stored message stays valid after the input buffer is freed and may hold
// any byte.
void collect(Peer *, const char *text, size_t length, void *arg) {
    static_cast<Framed *>(arg)->messages.emplace_back(text, length);
}

// frame feeds the chunks one after the other to a fresh record of the given framing.
Framed frame(int framing, const std::vector<std::string> &chunks) {
    Framed result;
    Peer *peer = peerNew();
    // Set before the first input, since it decides how the bytes are cut.
    peer->framing = framing;
    evbuffer *input = evbuffer_new();
    for (const std::string &chunk : chunks) {
        // Appends behind whatever the previous call left unread, which is how a split message
        // comes together.
        evbuffer_add(input, chunk.data(), chunk.size());
        result.rc = ipFrameInput(peer, input, collect, &result);
        // IP_FRAME_CLOSE means that the end of the message cannot be known, so the remaining
        // chunks are not fed. Messages collected before it stay in the result.
        if (result.rc != IP_FRAME_MORE) break;
    }
    evbuffer_free(input);
    peerFree(peer);
    return result;
}

const std::string kBig(70000, 'x');  // longer than any message may be

// With 700 lines the names H0 to H699 give 10 * 106 + 90 * 107 + 600 * 108 = 75490 bytes, more
// than a message may have.
std::string headers(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "H" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    return text;
}

struct Case {
    const char              *name;
    int                      framing;
    // Each element stands for one read, so the places where they are split are part of the case.
    std::vector<std::string> chunks;
    std::vector<std::string> messages;
    // The code of the last chunk fed, not of each one.
    int                      rc;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"body of Content-Length bytes", IP_FRAMING_SIP,
         {"M sip:a SIP/2.0\r\nContent-Length: 5\r\n\r\nabc\r\n"},
         {"M sip:a SIP/2.0\r\nContent-Length: 5\r\n\r\nabc\r\n"}, IP_FRAME_MORE},
        {"body bytes are not lines", IP_FRAMING_SIP,
         {"M\r\nContent-Length: 3\r\n\r\nab\r", "\nN\r\n\r\n"},
         {"M\r\nContent-Length: 3\r\n\r\nab\r", "\nN\r\n\r\n"}, IP_FRAME_MORE},
        {"no Content-Length: the empty line ends it", IP_FRAMING_SIP,
         {"OPTIONS x SIP/2.0\r\nVia: a\r\n\r\nNEXT\r\n\r\n"},
         {"OPTIONS x SIP/2.0\r\nVia: a\r\n\r\n", "NEXT\r\n\r\n"}, IP_FRAME_MORE},
        {"keep-alives and jaK between messages", IP_FRAMING_SIP,
         {"\r\n\r\njaK\r\nA\r\nl: 4\r\n\r\n", "\r\n"},
         {"A\r\nl: 4\r\n\r\n"}, IP_FRAME_MORE},
        {"Content-Length in any case and with blanks", IP_FRAMING_SIP,
         {"A\r\ncontent-LENGTH:\t2 \r\n\r\nokB\r\n\r\n"},
         {"A\r\ncontent-LENGTH:\t2 \r\n\r\nok", "B\r\n\r\n"}, IP_FRAME_MORE},
        {"LF alone does not end a line", IP_FRAMING_SIP,
         {"A\nB\r\n\n\r\n\r\n"}, {"A\nB\r\n\n\r\n\r\n"}, IP_FRAME_MORE},
        {"a body split byte by byte", IP_FRAMING_SIP,
         {"A\r\nContent-Length: 3\r\n\r\n", "x", "y", "z"},
         {"A\r\nContent-Length: 3\r\n\r\nxyz"}, IP_FRAME_MORE},
        {"a message of exactly the maximum", IP_FRAMING_SIP,
         {"A\r\nContent-Length: 65508\r\n\r\n" + std::string(65508, 'b')},
         {"A\r\nContent-Length: 65508\r\n\r\n" + std::string(65508, 'b')}, IP_FRAME_MORE},
        {"one byte more is dropped", IP_FRAMING_SIP,
         {"A\r\nContent-Length: 65509\r\n\r\n" + std::string(65509, 'b'), "C\r\n\r\n"},
         {"C\r\n\r\n"}, IP_FRAME_MORE},
        {"header block too long is dropped", IP_FRAMING_SIP,
         {"A\r\n" + headers(700) + "Content-Length: 2\r\n\r\nxy", "C\r\n\r\n"},
         {"C\r\n\r\n"}, IP_FRAME_MORE},
        {"unterminated line too long, then resync", IP_FRAMING_SIP,
         {kBig, kBig, "tail\r\nH: 1\r\n\r\n", "C\r\n\r\n"}, {"C\r\n\r\n"}, IP_FRAME_MORE},
        {"too long a line whose CR ends a read takes no other line along", IP_FRAMING_SIP,
         {"A\r\n" + kBig + "\r", "\n\r\nB\r\n\r\n"}, {"B\r\n\r\n"}, IP_FRAME_MORE},
        {"too long a Content-Length line is dropped unread", IP_FRAMING_SIP,
         {"A\r\nContent-Length: 1" + kBig + "\r\n\r\nB\r\n\r\n"}, {"B\r\n\r\n"},
         IP_FRAME_MORE},
        {"negative Content-Length", IP_FRAMING_SIP,
         {"A\r\nContent-Length: -1\r\n\r\nB\r\n\r\n"}, {}, IP_FRAME_CLOSE},
        {"Content-Length not a number", IP_FRAMING_SIP,
         {"A\r\nContent-Length: 12ab\r\n\r\n"}, {}, IP_FRAME_CLOSE},
        {"Content-Length above the maximum", IP_FRAMING_SIP,
         {"A\r\nContent-Length: 99999999999999999999\r\n\r\n"}, {}, IP_FRAME_CLOSE},
        {"lines: any run of CR and LF ends a line", IP_FRAMING_LINE,
         {"a\r\n\r\nb\n"}, {"a\r\n", "b\r\n"}, IP_FRAME_MORE},
        {"lines: CR and LF in separate reads", IP_FRAMING_LINE,
         {"a\r", "\nb", "\r", "\n"}, {"a\r\n", "b\r\n"}, IP_FRAME_MORE},
        {"lines: an unfinished line waits", IP_FRAMING_LINE,
         {"{\"a\":1}\n{\"b\""}, {"{\"a\":1}\r\n"}, IP_FRAME_MORE},
        {"lines: complete line too long", IP_FRAMING_LINE,
         {kBig + "\nok\n"}, {"ok\r\n"}, IP_FRAME_MORE},
        {"lines: unterminated line too long", IP_FRAMING_LINE,
         {kBig, "rest\r\nok\n"}, {"ok\r\n"}, IP_FRAME_MORE},
    };
    return table;
}

TEST(IpFrameInput, Cases) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        Framed result = frame(c.framing, c.chunks);
        EXPECT_EQ(result.rc, c.rc);
        // Stops the test on a different count, because the loop below indexes both vectors.
        ASSERT_EQ(result.messages.size(), c.messages.size());
        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(result.messages[i], c.messages[i]) << "message " << i;
    }
}

// The same stream cut at every byte gives the same messages.
TEST(IpFrameInput, IndependentOfHowTheStreamIsCut) {
    // The first body is "\r\nab", 4 bytes that start like an empty line, and "jaK" follows it
    // directly; only counting bytes finds the border between them.
    const std::string stream =
        "\r\nINVITE sip:b SIP/2.0\r\nContent-Length: 4\r\n\r\n\r\nab"
        "jaK\r\nACK sip:b SIP/2.0\r\n\r\nBYE\r\nCONTENT-length: 0\r\n\r\n";
    // The leading CR LF and the "jaK" line belong to no message and must not show up.
    const std::vector<std::string> expected = {
        "INVITE sip:b SIP/2.0\r\nContent-Length: 4\r\n\r\n\r\nab", "ACK sip:b SIP/2.0\r\n\r\n",
        "BYE\r\nCONTENT-length: 0\r\n\r\n"};
    // Both parts are never empty. The cuts fall between CR and LF, inside the Content-Length name
    // and inside the body, each with a fresh Peer.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Framed result = frame(IP_FRAMING_SIP, {stream.substr(0, cut), stream.substr(cut)});
        EXPECT_EQ(result.messages, expected);
    }
}

}  // namespace
}  // namespace dorvel
