/*
 * Parses SDP text into trees and compares the values found at colon-separated paths with expected
 * types and texts. The edgeCases() table feeds two tests: one checks acceptance and values, the
 * other dumps the accepted rows as XML and JSON and reads them back, so a new row extends both.
 * Further tests cover the accessors for audio attributes and crypto lines. The last test redirects
 * the library's log output and must reset it before it ends. A Tree owns its elements, so strings
 * and cursors taken from it are used only while it is in scope.
 */
#include "media/sdp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "tests/support/compat_log_sink.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace tarvik {
namespace {

// Also frees the trees read back from XML and JSON, so those must be releasable by sdpParseFree as
// well. It does not run for the null that a refused text yields.
struct TreeDeleter {
    void operator()(AssocTreeElement *t) const { sdpParseFree(t); }
};
using Tree = std::unique_ptr<AssocTreeElement, TreeDeleter>;

// Hands over the length explicitly, and yields an empty Tree when the parser refuses the text.
Tree parse(const std::string &sdp) { return Tree(sdpParseMsg(sdp.data(), static_cast<int>(sdp.size()))); }

// Turns any value into text, so that integers, times and durations can share one string column in
// the tables. A negative result becomes "<fail>", which matches no expected text.
std::string valueText(const AssocTreeElement *e) {
    char buffer[256];
    int n = assocTreeElementToString(buffer, sizeof(buffer), e, 1);
    return n < 0 ? "<fail>" : buffer;
}

// Shares the type column with the AssocTreeType values, so it must stay different from all of
// them.
constexpr int kAbsent = -1;

// One expectation about a tree. path walks down by name, index or key, as in
// "MediaDescription:0:Format:1". text may be null only together with kAbsent, because otherwise it
// is compared as a string.
struct Check {
    const char *path;
    int type;  // an AssocTreeType, or kAbsent
    const char *text;
};

struct Case {
    const char *name;
    std::string sdp;
    // Whether the parser must return a tree. When false, checks is not looked at.
    bool ok;
    std::vector<Check> checks;
};

const std::string kHead = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";
// Built from kHead, so it has to stay below it: objects at namespace scope in one source file are
// constructed in the order of their definitions.
const std::string kMinimal = kHead + "t=0 0\r\nm=audio 4000 RTP/AVP 8 101\r\n";

// Yields " 96 97 98" for 3, with a leading blank so that it can follow the protocol directly. With
// 25, index 19 holds 96 + 19 = 115, the last format kept; index 20 must be absent.
std::string formats(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += " " + std::to_string(96 + i);
    return s;
}

// Lines must come in the order of the SDP grammar, so a t= before s= or a media c= after a=
// refuses the whole text. A missing final CRLF is tolerated, but an extra empty line is not. A bad
// attribute need not be fatal: a=rtpmap:7 without a value just leaves no entry, while a candidate
// without a blank refuses the text.
const std::vector<Case> &edgeCases() {
    // Some paths are derived from the text. The first t= line is Time itself and later ones are
    // Time:2 and Time:3. The candidate "4 2 UDP ..." is stored under 4-2, its first two tokens.
    // Missing parts get defaults: TTL 127, one address, port range 1, and "1" for an attribute
    // without a value. Durations are normalised, so 25h reads back as 1d1h.
    static const std::vector<Case> cases = {
        {"minimal", kMinimal, true,
         {{"Version", ASSOC_INT, "0"},
          {"Origin:SessionId", ASSOC_LONG, "1"},
          {"Origin:Address", ASSOC_STRING, "0.0.0.0"},
          {"MediaDescription:0:Port", ASSOC_INT, "4000"},
          {"MediaDescription:0:PortRange", ASSOC_INT, "1"},
          {"MediaDescription:0:Protocol", ASSOC_STRING, "RTP/AVP"},
          {"MediaDescription:0:Format:0", ASSOC_INT, "8"},
          {"MediaDescription:0:Format:1", ASSOC_INT, "101"},
          {"mediadescription:0:mediatype", ASSOC_STRING, "audio"}}},
        {"missing final CRLF", kMinimal.substr(0, kMinimal.size() - 2), true,
         {{"MediaDescription:0:Format:1", ASSOC_INT, "101"}}},
        {"line feeds only", "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n", true, {{"SessionName", ASSOC_STRING, "-"}}},
        {"trailing empty line", kMinimal + "\r\n", false, {}},
        {"empty text", "", false, {}},
        {"t= before s=", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nt=0 0\r\ns=-\r\n", false, {}},
        {"session c= after t=", kHead + "t=0 0\r\nc=IN IP4 192.0.2.1\r\n", false, {}},
        {"unknown letter", kHead + "x=1\r\nt=0 0\r\n", false, {}},
        {"second e=", kHead + "e=a@b\r\ne=c@d\r\nt=0 0\r\n", false, {}},
        {"no '=' after the letter", kHead + "t 0 0\r\n", false, {}},
        {"leading blanks are skipped", "v=0\r\n  o=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", true, {}},
        {"version out of range", "v=99999999999999999999\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", false, {}},
        {"owner with five tokens", "v=0\r\no=- 1 1 IN IP4\r\ns=-\r\nt=0 0\r\n", false, {}},
        {"udptl formats stay strings", kHead + "t=0 0\r\nm=image 5000 udptl t38\r\n", true,
         {{"MediaDescription:0:Format:0", ASSOC_STRING, "t38"}}},
        {"m= without a format", kHead + "t=0 0\r\nm=audio 4000 RTP/AVP\r\n", false, {}},
        {"port range", kHead + "t=0 0\r\nm=audio 4000/2 RTP/AVP 0\r\n", true,
         {{"MediaDescription:0:Port", ASSOC_INT, "4000"}, {"MediaDescription:0:PortRange", ASSOC_INT, "2"}}},
        {"c= with TTL and count", kHead + "c=IN IP4 233.252.0.1/64/3\r\nt=0 0\r\n", true,
         {{"ConnectionInformation:NetType", ASSOC_STRING, "IN"},
          {"ConnectionInformation:AddrType", ASSOC_STRING, "IP4"},
          {"ConnectionInformation:Address", ASSOC_STRING, "233.252.0.1"},
          {"ConnectionInformation:TTL", ASSOC_INT, "64"},
          {"ConnectionInformation:AddrNumber", ASSOC_INT, "3"}}},
        {"c= defaults", kHead + "c=IN IP4 192.0.2.10\r\nt=0 0\r\n", true,
         {{"ConnectionInformation:TTL", ASSOC_INT, "127"}, {"ConnectionInformation:AddrNumber", ASSOC_INT, "1"}}},
        {"c= with two tokens", kHead + "c=IN IP4\r\nt=0 0\r\n", false, {}},
        {"rtpmap of the second media", kHead + "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\nm=audio 4002 RTP/AVP 101\r\n"
                                               "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=rtpmap:7\r\n",
         true,
         {{"MediaDescription:1:MediaAttribute:rtpmap:101", ASSOC_STRING, "telephone-event/8000"},
          {"MediaDescription:1:MediaAttribute:fmtp:101", ASSOC_STRING, "0-16"},
          {"MediaDescription:1:MediaAttribute:rtpmap:7", kAbsent, nullptr},
          {"MediaDescription:0:MediaAttribute", kAbsent, nullptr}}},
        {"further t= lines", kHead + "t=0 0\r\nt=1 2\r\nr=7d 1h 0 25h\r\nt=3 4\r\n", true,
         {{"Time:StartTime", ASSOC_TIME, "1970-01-01_00:00:00"},
          {"Time:2:StopTime", ASSOC_TIME, "1970-01-01_00:00:00"},
          {"Time:3:StartTime", ASSOC_TIME, "1970-01-01_00:00:00"},
          {"RepeatTime:0:RepeatInterval", ASSOC_DURATION, "7d"},
          {"RepeatTime:0:ActiveDuration", ASSOC_DURATION, "1h"},
          {"RepeatTime:0:Offset1", ASSOC_DURATION, "0s"},
          {"RepeatTime:0:Offset2", ASSOC_DURATION, "1d1h"}}},
        {"t= with one token", kHead + "t=0\r\n", false, {}},
        {"r= with two tokens", kHead + "t=0 0\r\nr=7d 1h\r\n", false, {}},
        {"r= with eleven tokens", kHead + "t=0 0\r\nr=1 2 3 4 5 6 7 8 9 10 11\r\n", false, {}},
        {"more than 20 formats", kHead + "t=0 0\r\nm=audio 4000 RTP/AVP" + formats(25) + "\r\n", true,
         {{"MediaDescription:0:Format:19", ASSOC_INT, "115"}, {"MediaDescription:0:Format:20", kAbsent, nullptr}}},
        {"session attribute keeps its first value", kHead + "t=0 0\r\na=tool:x:y\r\na=recvonly\r\n", true,
         {{"SessionAttribute:0:Parameter", ASSOC_STRING, "tool"},
          {"SessionAttribute:0:Value", ASSOC_STRING, "x"},
          {"SessionAttribute:1:Value", ASSOC_STRING, "1"}}},
        {"empty session attribute", kHead + "t=0 0\r\na=\r\n", false, {}},
        {"zone, key and bandwidths", kHead + "b=AS:64\r\nb=CT:128\r\nt=0 0\r\nz=2882844526 -1h 2898848070 0\r\nk=prompt\r\n",
         true,
         {{"BandwidthInformation:0:BandwidthType", ASSOC_STRING, "AS"},
          {"BandwidthInformation:1:kbps", ASSOC_INT, "128"},
          {"TimeZone:Time1", ASSOC_TIME, "1970-01-01_00:00:00"},
          {"TimeZone:Offset1", ASSOC_DURATION, "-1h"},
          {"TimeZone:Offset2", ASSOC_DURATION, "0s"},
          {"EncyptionKey:Method", ASSOC_STRING, "prompt"},
          {"EncyptionKey:Key", ASSOC_STRING, "none"}}},
        {"b= with one token", kHead + "b=AS\r\nt=0 0\r\n", false, {}},
        {"media-level lines", kHead + "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\ni=talk\r\nc=IN IP6 2001:db8::1\r\n"
                                      "b=AS:64\r\nb=TIAS:64000\r\nk=base64:a2V5\r\na=sendrecv\r\n"
                                      "a=rtcp:4001 IN IP4 192.0.2.10\r\na=x-weird:a:b\r\n",
         true,
         {{"MediaDescription:0:MediaTitle", ASSOC_STRING, "talk"},
          {"MediaDescription:0:ConnectionInformation:Address", ASSOC_STRING, "2001:db8::1"},
          {"MediaDescription:0:BandwidthType", ASSOC_STRING, "TIAS"},
          {"MediaDescription:0:kbps", ASSOC_INT, "64000"},
          {"MediaDescription:0:Method", ASSOC_STRING, "base64"},
          {"MediaDescription:0:Key", ASSOC_STRING, "a2V5"},
          {"MediaDescription:0:MediaAttribute:sendrecv", ASSOC_STRING, "1"},
          {"MediaDescription:0:MediaAttribute:rtcp", ASSOC_STRING, "4001 IN IP4 192.0.2.10"},
          {"MediaDescription:0:MediaAttribute:x-weird", ASSOC_STRING, "a:b"}}},
        {"media lines out of order", kHead + "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=sendrecv\r\nc=IN IP4 192.0.2.1\r\n",
         false, {}},
        {"candidate without a blank", kHead + "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=candidate:1\r\n", false, {}},
        {"candidate", kHead + "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=candidate:4 2 UDP 2130706431 192.0.2.1 4001 typ host\r\n",
         true,
         {{"MediaDescription:0:MediaAttribute:candidate:4-2", ASSOC_STRING,
           "4 2 UDP 2130706431 192.0.2.1 4001 typ host"}}},
        {"attribute names from the peer stay names", kHead + "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=:x\r\n"
                                                            "a=rtpmap:a:b c\r\na=crypto\r\na=x\"<&y>:1\r\n",
         true,
         {{"MediaDescription:0:MediaAttribute:MediaType", kAbsent, nullptr},
          {"MediaDescription:0:MediaAttribute:x\"<&y>", ASSOC_STRING, "1"},
          {"MediaDescription:0:MediaType", ASSOC_STRING, "audio"},
          {"MediaDescription:0:MediaAttribute:crypto:0", ASSOC_STRING, ""}}},
    };
    return cases;
}

// A failed ASSERT leaves only this function, so the remaining checks of the row are skipped but
// the calling test carries on.
void expectChecks(const AssocTreeElement *tree, const std::vector<Check> &checks) {
    for (const Check &c : checks) {
        SCOPED_TRACE(c.path);
        // Names are matched without regard to case, which the "mediadescription:0:mediatype" row
        // depends on.
        const AssocTreeElement *e = assocTreeGet(tree, c.path);
        if (c.type == kAbsent) {
            EXPECT_EQ(nullptr, e);
            // There is no element to look at, so the type and text checks must be skipped.
            continue;
        }
        ASSERT_NE(nullptr, e);
        // Compared apart from the text, since the digits alone would not tell an integer from a
        // string.
        EXPECT_EQ(c.type, e->type);
        EXPECT_EQ(c.text, valueText(e));
    }
}

TEST(SdpParseMsg, EdgeCases) {
    for (const Case &c : edgeCases()) {
        SCOPED_TRACE(c.name);
        Tree t = parse(c.sdp);
        // Covers both directions: a refused text must give no tree, and an accepted one must give
        // a tree before its values are read.
        ASSERT_EQ(c.ok, t != nullptr);
        if (t != nullptr) expectChecks(t.get(), c.checks);
    }
}

// The text after the given length is not valid SDP, so getting a tree shows that the parser
// stopped at the length and did not look for a terminator.
TEST(SdpParseMsg, UsesExactlyLengthBytes) {
    std::string text = kMinimal + "garbage that is not SDP";
    Tree t(sdpParseMsg(text.data(), static_cast<int>(kMinimal.size())));
    EXPECT_NE(nullptr, t);
    EXPECT_EQ(nullptr, sdpParseMsg(text.data(), -1));
    EXPECT_EQ(nullptr, sdpParseMsg(nullptr, 4));
}

// Offers as real endpoints send them.
const char kSoftphoneOffer[] =
    "v=0\r\n"
    "o=- 3905632221 3905632222 IN IP4 192.168.1.20\r\n"
    "s=softphone 5.1\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "t=0 0\r\n"
    "m=audio 40000 RTP/AVP 9 8 0 101\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=maxptime:150\r\n"
    "a=sendrecv\r\n";

// The udptl protocol keeps the format "t38" a string, where an RTP format becomes an integer. The
// last attribute has no value and must read back as "1".
const char kT38ReInvite[] =
    "v=0\r\n"
    "o=gateway 1234 1235 IN IP4 203.0.113.5\r\n"
    "s=SIP Call\r\n"
    "c=IN IP4 203.0.113.5\r\n"
    "t=0 0\r\n"
    "m=image 30000 udptl t38\r\n"
    "a=T38FaxVersion:0\r\n"
    "a=T38MaxBitRate:14400\r\n"
    "a=T38FaxRateManagement:transferredTCF\r\n"
    "a=T38FaxMaxBuffer:262\r\n"
    "a=T38FaxMaxDatagram:176\r\n"
    "a=T38FaxUdpEC:t38UDPRedundancy\r\n"
    "a=T38FaxFillBitRemoval\r\n";

// Carries two crypto lines with the tags 1 and 2. The tag becomes the key below "crypto", and the
// accessor tests look the lines up by it.
const char kSrtpOffer[] =
    "v=0\r\n"
    "o=- 20518 0 IN IP4 198.51.100.7\r\n"
    "s=SDP data\r\n"
    "c=IN IP4 198.51.100.7\r\n"
    "t=0 0\r\n"
    "m=audio 5004 RTP/SAVP 0 8 101\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n"
    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=rtcp:5005\r\n"
    "a=sendrecv\r\n";

TEST(SdpParseMsg, RealWorldOffers) {
    Tree soft = parse(kSoftphoneOffer);
    ASSERT_NE(nullptr, soft);
    // Format:3 is the fourth entry of "9 8 0 101". The session version 3905632222 does not fit a
    // signed 32-bit integer, which is why the type is ASSOC_LONG.
    expectChecks(soft.get(), {{"Origin:SessionVersion", ASSOC_LONG, "3905632222"},
                              {"MediaDescription:0:Format:3", ASSOC_INT, "101"},
                              {"MediaDescription:0:MediaAttribute:rtpmap:9", ASSOC_STRING, "G722/8000"},
                              {"MediaDescription:0:MediaAttribute:ptime", ASSOC_STRING, "20"}});
    // The name returned is the text of the session's s= line, not the media type.
    EXPECT_STREQ("softphone 5.1", getMediaName(soft.get()));
    EXPECT_STREQ("150", getMediaStringParameter(soft.get(), "maxptime"));
    // The parameter may itself be a path: this one goes into the rtpmap table and picks the entry
    // for type 8.
    EXPECT_STREQ("PCMA/8000", getMediaStringParameter(soft.get(), "rtpmap:8"));

    Tree t38 = parse(kT38ReInvite);
    ASSERT_NE(nullptr, t38);
    expectChecks(t38.get(), {{"MediaDescription:0:MediaType", ASSOC_STRING, "image"},
                             {"MediaDescription:0:Format:0", ASSOC_STRING, "t38"},
                             {"MediaDescription:0:MediaAttribute:T38FaxMaxDatagram", ASSOC_STRING, "176"},
                             {"MediaDescription:0:MediaAttribute:T38FaxUdpEC", ASSOC_STRING, "t38UDPRedundancy"},
                             {"MediaDescription:0:MediaAttribute:T38FaxFillBitRemoval", ASSOC_STRING, "1"}});
    // No audio media: the accessors find nothing.
    EXPECT_EQ(nullptr, getMediaAttribute(t38.get()));
    // With a tree but no audio media the count is 0; a negative count is reserved for bad
    // arguments and for attributes that are not tables.
    EXPECT_EQ(0, getCryptoParameterCount(t38.get()));

    Tree srtp = parse(kSrtpOffer);
    ASSERT_NE(nullptr, srtp);
    EXPECT_EQ("RTP/SAVP", valueText(assocTreeGet(srtp.get(), "MediaDescription:0:Protocol")));
    EXPECT_STREQ("5005", getMediaStringParameter(srtp.get(), "rtcp"));
}

TEST(SdpAccessors, CryptoLines) {
    Tree t = parse(kSrtpOffer);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(2, getCryptoParameterCount(t.get()));
    // An index of -1 asks for the first crypto line, and the call writes the tag it found back
    // into index, here 1.
    int index = -1;
    AssocTreeElement *cursor = nullptr;
    const char *first = getCryptoParameter(t.get(), &index, &cursor);
    ASSERT_NE(nullptr, first);
    // The tag is part of the stored value as well as its key, so the text starts with "1 ".
    EXPECT_STREQ("1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4", first);
    EXPECT_EQ(1, index);
    // The cursor is left on the element that was found, whose name is the tag.
    EXPECT_STREQ("1", assocTreeNameOf(cursor));
    // A nonnegative index is a tag to look for and not a position, so 3 below finds nothing. The
    // cursor argument may be null.
    index = 2;
    const char *second = getCryptoParameter(t.get(), &index, nullptr);
    ASSERT_NE(nullptr, second);
    // Compares 25 characters, exactly the tag, the blank and the suite name, and leaves out the
    // key material.
    EXPECT_EQ(0, strncmp(second, "2 AES_CM_128_HMAC_SHA1_32", 25));
    index = 3;
    EXPECT_EQ(nullptr, getCryptoParameter(t.get(), &index, nullptr));
    EXPECT_EQ(0, getCandidateParameterCount(t.get()));
    // Both are reset so that the checks below can show that a failed lookup leaves them unchanged.
    index = -1;
    cursor = nullptr;
    EXPECT_EQ(nullptr, getCandidateParameter(t.get(), &index, &cursor));
    EXPECT_EQ(-1, index);
    EXPECT_EQ(nullptr, cursor);

    // The code -1 covers a missing tree as well as an attribute that is not a table, while an
    // empty name gives -2.
    EXPECT_EQ(-1, getMediaParameterCount(nullptr, "crypto"));
    EXPECT_EQ(-2, getMediaParameterCount(t.get(), ""));
    EXPECT_EQ(-1, getMediaParameterCount(t.get(), "sendrecv"));  // a value, not a table
    EXPECT_EQ(nullptr, getMediaStringParameter(t.get(), nullptr));
    EXPECT_EQ(nullptr, getMediaName(nullptr));

    // Only the first audio media counts; a video media before it is passed over.
    Tree video = parse(kHead + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\na=crypto:7 x\r\n");
    ASSERT_NE(nullptr, video);
    EXPECT_EQ(nullptr, getMediaAttribute(video.get()));
    EXPECT_EQ(0, getCryptoParameterCount(video.get()));
    Tree both = parse(kHead + "t=0 0\r\nm=video 5000 RTP/AVP 96\r\na=crypto:7 x\r\nm=audio 4000 RTP/AVP 0\r\n"
                              "a=crypto:3 y\r\n");
    ASSERT_NE(nullptr, both);
    index = -1;
    // The tag must be 3 from the audio media; 7 would mean that the video media had been searched.
    EXPECT_STREQ("3 y", getCryptoParameter(both.get(), &index, nullptr));
    EXPECT_EQ(3, index);
}

// Output callback for the dump functions. context is the std::string that collects the text, and
// the returned length reports the whole piece as taken. The piece is appended by its length, so it
// need not be terminated.
int collect(const char *piece, size_t length, void *context) {
    static_cast<std::string *>(context)->append(piece, length);
    return static_cast<int>(length);
}

// Compares two trees recursively. Values are equal when their type and their text agree. Tables
// are equal when their children agree pairwise in name and content, so the order of the children
// matters and names are case-sensitive here.
bool sameTree(const AssocTreeElement *a, const AssocTreeElement *b) {
    if (a->type != b->type) return false;
    if (a->type != ASSOC_TABLE) return valueText(a) == valueText(b);
    const AssocTreeElement *x = assocTreeGetFirst(a);
    const AssocTreeElement *y = assocTreeGetFirst(b);
    // Walks both child lists in step and stops as soon as either ends.
    for (; x != nullptr && y != nullptr; x = assocTreeGetNext(x), y = assocTreeGetNext(y))
        if (strcmp(x->name, y->name) != 0 || !sameTree(x, y)) return false;
    // Both lists must have ended together. With two children against three, x is null after two
    // steps while y is not, so the trees differ.
    return x == nullptr && y == nullptr;
}

// Every parsed text's XML dump is well-formed for an independent XML parser and reads back into
// an equal tree; so does its JSON dump.
TEST(SdpParseDump, XmlAndJsonReadBackEqual) {
    std::vector<std::string> texts = {kSoftphoneOffer, kT38ReInvite, kSrtpOffer};
    // Refused rows have no tree to dump, so only the accepted ones are added to the three offers.
    for (const Case &c : edgeCases())
        if (c.ok) texts.push_back(c.sdp);
    ASSERT_FALSE(testTempDir().empty());
    // The file name is appended without a separator, so the directory text has to bring its own.
    std::string path = testTempDir() + "sdp_dump.xml";
    int n = 0;
    for (const std::string &sdp : texts) {
        SCOPED_TRACE(sdp);
        Tree t = parse(sdp);
        ASSERT_NE(nullptr, t);
        // Every dump reuses the same path, and mode "w" discards the previous one.
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        sdpParseDump(t.get(), f);
        // Closing flushes the buffered output; without it the separate xmllint process could read
        // an incomplete file.
        fclose(f);
        // Needs xmllint on the PATH. If it cannot be started, the status is nonzero too and the
        // check fails.
        EXPECT_EQ(0, system(("xmllint --noout " + path).c_str())) << "dump " << n;

        std::string xml;
        assocTreeDumpXml(t.get(), collect, &xml, "SDP");
        // Receives the name of the root element. Eight bytes hold "SDP" and its terminator.
        char name[8] = {};
        Tree fromXml(assocTreeFromXml(xml.c_str(), name, sizeof(name), ':', 0));
        ASSERT_NE(nullptr, fromXml);
        EXPECT_STREQ("SDP", name);
        EXPECT_TRUE(sameTree(t.get(), fromXml.get()));

        std::string json;
        assocTreeDumpJson(t.get(), collect, &json, "SDP");
        // The root name is not wanted here, so a null buffer of size 0 is passed.
        Tree fromJson(assocTreeFromJson(json.c_str(), nullptr, 0, ':', 0));
        ASSERT_NE(nullptr, fromJson);
        EXPECT_TRUE(sameTree(t.get(), fromJson.get()));
        n++;
    }
    sdpParseDump(nullptr, stderr);  // nothing for no tree
}

TEST(SdpParseMsg, RefusedLinesGoToTheLogOnly) {
    // The m= line lacks a format, so it is recognised as a media line and then refused by its own
    // parser, which is what writes the message.
    const std::string badMedia = kHead + "t=0 0\r\nm=audio 4000 RTP/AVP\r\n";
    CompatLogSink sink;
    // Level 2 lets the parser's message through, and level 1 further down must hold it back. The
    // sink is registered by address, so it has to live until the output is set to something else.
    logLibCompatInit(compatLogCollect, &sink, 2);
    EXPECT_EQ(nullptr, parse(badMedia));
    EXPECT_EQ("SDP parser failed at 1 in sdpParseMediaName\n", sink.text);
    // Emptied so that the next check sees only what the second parse writes.
    sink.text.clear();
    EXPECT_EQ(nullptr, parse(kHead + "x=1\r\n"));  // the grammar itself says nothing
    EXPECT_EQ("", sink.text);
    logLibCompatInit(compatLogCollect, &sink, 1);
    // Counts from zero again, so that one suppressed message can be told from the calls made
    // earlier at level 2.
    sink.calls = 0;
    EXPECT_EQ(nullptr, parse(badMedia));
    EXPECT_EQ(0, sink.calls);

    // With the default output the line goes to standard error; standard output (the engine's
    // control stream) stays untouched.
    logLibCompatInit(nullptr, nullptr, 2);
    {
        // The enclosing block limits the life of the capture, so it is gone before the log
        // settings are changed again.
        StdoutCapture out;
        EXPECT_EQ(nullptr, parse(badMedia));
        EXPECT_EQ("", out.text());
    }
    // The log settings outlive this test, so they are put back to the default output at level 0
    // for the tests that run after it.
    logLibCompatInit(nullptr, nullptr, 0);
}

}  // namespace
}  // namespace tarvik
