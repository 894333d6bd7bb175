/*
 * Builds payload-type maps from SDP text and checks each result entry by entry, then checks the
 * lookups from payload type to codec, from codec to payload type or destination, and from one map
 * to another. The first test is table-driven: cases() pairs an SDP text with the entries it must
 * produce, and destination() turns a socket address into text that can be compared and printed.
 * The later tests build their own maps and call the lookup functions directly. Each map is held in
 * a Map, so entries and pointers found through it are valid only while that Map is in scope.
 */
#include "media/rtpmap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarvik {
namespace {

// Lets unique_ptr release a map through sdphFree. The deleter does not run for a null pointer, so
// a build that failed needs no special handling.
struct MapDeleter {
    void operator()(RtpMap *m) const { sdphFree(m); }
};
using Map = std::unique_ptr<RtpMap, MapDeleter>;

// Holds the lines up to s= and ends in CRLF, so a case can append its next line directly. It has
// no c= line, which lets a case leave the address out altogether.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";

std::string destination(const sockaddr_storage &s) {
    char host[64];
    if (s.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&s);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (s.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&s);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    // Family 0 is what a zeroed structure holds and means that no destination was set. Another
    // family is shown by its number, so a mismatch stays readable.
    return s.ss_family == 0 ? "empty" : "family " + std::to_string(s.ss_family);
}

// What one map entry must hold. pt indexes the entry array directly, so it must stay within that
// array. clockRate is not compared when codec is CODEC_ILLEGAL, so the 0 in those rows is only a
// filler.
struct EntryCheck {
    int pt;
    CodecType codec;
    int32_t clockRate;
    // Compared exactly, and nonzero also means that sdphFindByPayloadType must find the type.
    int32_t listed;
    const char *destination;  // NULL: not checked
    const char *encoding;     // NULL: not checked
};

struct Case {
    const char *name;
    std::string sdp;
    std::vector<EntryCheck> entries;
    int32_t rtcpPort;  // what the map reports; -7 stands for "left as it was"
};

// The table is built on the first call, from inside a test body, when kHead is already
// constructed. In "the last usable line decides" the second audio line replaces the first
// completely: type 0 drops to listed 0, both types point to [2001:db8::5]:5000, and the port 4001
// given under the first line is gone, so 0 is reported.
const std::vector<Case> &cases() {
    // An rtcpPort of 0 means that a usable audio line was found but gave no valid port, as with
    // 70000. With -7 no line was usable, because it had no address or its media was not exactly
    // "audio"; "Audio" does not count. Static types such as 0 and 18 keep their codec even when
    // the m= line omits them, but with listed 0.
    static const std::vector<Case> all = {
        {"telephone-event beside PCMA",
         kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8 101\r\na=rtpmap:101 telephone-event/8000\r\n",
         {{8, CODEC_G711AR, 8000, 1, "192.0.2.1:4000", "PCMA/8000"},
          {101, CODEC_TELEPHONY_EVENT, 8000, 1, "192.0.2.1:4000", "telephone-event/8000"},
          {0, CODEC_G711UR, 8000, 0, "192.0.2.1:4000", "PCMU/8000"},
          {18, CODEC_G729A, 8000, 0, nullptr, "G729/8000"},
          {11, CODEC_PCM16, 44100, 0, nullptr, "L16/44100"},
          {4, CODEC_ILLEGAL, 0, 0, "empty", ""},
          {10, CODEC_ILLEGAL, 0, 0, nullptr, ""}},
         0},
        {"second line with port 0 changes nothing",
         kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\nm=audio 0 RTP/AVP 8\r\n",
         {{0, CODEC_G711UR, 8000, 1, "192.0.2.1:4000", nullptr}, {8, CODEC_G711AR, 8000, 0, nullptr, nullptr}},
         0},
        {"the last usable line decides",
         kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=rtcp:4001\r\n"
                 "m=audio 5000 RTP/AVP 8\r\nc=IN IP6 2001:db8::5\r\n",
         {{0, CODEC_G711UR, 8000, 0, "[2001:db8::5]:5000", nullptr}, {8, CODEC_G711AR, 8000, 1, "[2001:db8::5]:5000", nullptr}},
         0},
        {"a format without codec is not listed",
         kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 96 0\r\n",
         {{96, CODEC_ILLEGAL, 0, 0, "empty", nullptr}, {0, CODEC_G711UR, 8000, 1, nullptr, nullptr}},
         0},
        {"host name address leaves the destination empty",
         kHead + "c=IN IP4 media.example.com\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\n",
         {{8, CODEC_G711AR, 8000, 1, "empty", nullptr}},
         0},
        {"no address at all skips the line",
         kHead + "t=0 0\r\nm=audio 4000 RTP/AVP 8\r\n",
         {{8, CODEC_ILLEGAL, 0, 0, "empty", ""}},
         -7},
        {"rtcp port out of range",
         kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\na=rtcp:70000\r\n",
         {{8, CODEC_G711AR, 8000, 1, nullptr, nullptr}},
         0},
        {"rtcp port",
         kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\na=rtcp:4001 IN IP4 192.0.2.1\r\n",
         {{8, CODEC_G711AR, 8000, 1, nullptr, nullptr}},
         4001},
        {"rtpmap overrides and unknown names",
         kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 8 97 98 99\r\na=rtpmap:0 X-UNKNOWN/8000\r\n"
                 "a=rtpmap:8 opus/48000/2\r\na=rtpmap:97 PCMU/16000\r\na=rtpmap:98 SILK/24000\r\na=rtpmap:099 PCMA/8000\r\n"
                 "a=rtpmap:200 PCMA/8000\r\n",
         {{0, CODEC_G711UR, 8000, 1, nullptr, "X-UNKNOWN/8000"},
          {8, CODEC_G711AR, 8000, 1, nullptr, "opus/48000/2"},
          {97, CODEC_G711UR, 16000, 1, nullptr, "PCMU/16000"},
          {98, CODEC_SILK, 24000, 1, nullptr, "SILK/24000"},
          {99, CODEC_G711AR, 8000, 1, nullptr, "PCMA/8000"}},
         0},
        {"video is not audio",
         kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=video 4000 RTP/AVP 8\r\nm=Audio 4002 RTP/AVP 8\r\n",
         {{8, CODEC_ILLEGAL, 0, 0, nullptr, nullptr}},
         -7},
    };
    return all;
}

TEST(SdphBuildRtpMap, Cases) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // Starts at a value that no case expects as a port, so an untouched output can be told
        // from a written 0.
        int32_t rtcp = -7;
        Map map(sdphBuildRtpMap(c.sdp.c_str(), &rtcp, nullptr));
        // A failed ASSERT ends the whole test, so the cases after it do not run. The checks below
        // are EXPECTs and let the loop go on.
        ASSERT_NE(nullptr, map);
        EXPECT_EQ(c.rtcpPort, rtcp);
        for (const EntryCheck &e : c.entries) {
            SCOPED_TRACE(e.pt);
            const RtpMapEntry &entry = map->entries[e.pt];
            EXPECT_EQ(e.codec, entry.codec);
            if (e.codec != CODEC_ILLEGAL) {
                EXPECT_EQ(e.clockRate, entry.clockRate);
            }
            EXPECT_EQ(e.listed, entry.listed);
            if (e.destination != nullptr) {
                // One side is a std::string, so this compares the text and not the pointers.
                EXPECT_EQ(e.destination, destination(entry.destination));
            }
            if (e.encoding != nullptr) {
                EXPECT_STREQ(e.encoding, entry.encoding);
            }
            // The lookup must agree with listed and not with codec: in the first case type 0 has a
            // codec, but it is not on the m= line, so the lookup returns null.
            EXPECT_EQ(e.listed != 0, sdphFindByPayloadType(map.get(), e.pt) != nullptr);
        }
    }
    // Null is accepted for both optional arguments, the RTCP port output and the listing array.
    EXPECT_EQ(nullptr, sdphBuildRtpMap("not sdp", nullptr, nullptr));
    EXPECT_EQ(nullptr, sdphBuildRtpMap(nullptr, nullptr, nullptr));
}

// Types 8 and 96 both mean PCMA/8000, and 0 and 97 both mean PCMU/8000. The lower number must win
// each time although the m= line puts 97 and 96 first.
TEST(SdphBuildRtpMap, LowestListedPayloadTypeIsChosen) {
    // The concatenated text is a temporary that dies at the end of this statement, so the checks
    // below rely on the map not pointing into it.
    Map map(sdphBuildRtpMap((kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97 96 8 0 101\r\n"
                                     "a=rtpmap:97 PCMU/8000\r\na=rtpmap:96 PCMA/8000\r\n"
                                     "a=rtpmap:101 telephone-event/8000\r\n")
                                .c_str(),
                            nullptr, nullptr));
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(8, getPayloadType(map.get(), CODEC_G711AR, 8000));
    EXPECT_EQ(0, getPayloadType(map.get(), CODEC_G711UR, 8000));
    // The rate is part of the match: PCMA is present, but only at 8000.
    EXPECT_EQ(-1, getPayloadType(map.get(), CODEC_G711AR, 16000));
    EXPECT_EQ(-1, getPayloadType(map.get(), CODEC_G711A, 8000));  // bit-reversed law is never negotiated
    EXPECT_EQ(101, getPayloadType(map.get(), CODEC_TELEPHONY_EVENT, 8000));
    EXPECT_EQ(nullptr, sdphFindByCodec(map.get(), 19, 8000));

    // Without the low static types the lowest dynamic one wins, whatever the m= order.
    Map dynamicOnly(sdphBuildRtpMap((kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 97 96\r\n"
                                             "a=rtpmap:97 PCMU/8000\r\na=rtpmap:96 PCMU/8000\r\n")
                                        .c_str(),
                                    nullptr, nullptr));
    ASSERT_NE(nullptr, dynamicOnly);
    EXPECT_EQ(96, getPayloadType(dynamicOnly.get(), CODEC_G711UR, 8000));
}

// The third argument is indexed by payload type and replaces the usual 1 in listed. Type 8
// therefore gets 3, while type 0 gets 0 and cannot be found although it is on the m= line.
TEST(SdphBuildRtpMap, ListingArraySuppliesTheListedValue) {
    // One element per payload type, so that any type on an m= line has a slot.
    std::vector<int32_t> listing(RTPMAP_PAYLOAD_TYPES, 0);
    listing[8] = 3;
    Map map(sdphBuildRtpMap((kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8 0\r\n").c_str(), nullptr,
                            listing.data()));
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(3, map->entries[8].listed);
    EXPECT_EQ(0, map->entries[0].listed);
    EXPECT_EQ(nullptr, sdphFindByPayloadType(map.get(), 0));
}

TEST(SdphLookups, CodecRateAndDestination) {
    // The image line has its own c= address, so the audio and T.38 destinations differ and a
    // mix-up would show.
    const std::string sdp = kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8 97\r\n"
                                    "a=rtpmap:97 PCMU/16000\r\nm=image 6000 udptl t38\r\nc=IN IP4 192.0.2.9\r\n";
    Map map(sdphBuildRtpMap(sdp.c_str(), nullptr, nullptr));
    ASSERT_NE(nullptr, map);
    EXPECT_NE(nullptr, sdphGetSdpTree(map.get()));
    EXPECT_EQ(nullptr, sdphGetSdpTree(nullptr));

    struct TypeCase {
        bool withMap;
        int pt;
        CodecType codec;
        int32_t rate;
    };
    // With a map, a type that is not listed is CODEC_ILLEGAL, as 0 is here. Without one, the
    // static assignments answer, so 0 is PCMU and 3 stays illegal. Type 255 gives T.38 either way,
    // and the rate falls back to 8000 when no codec is known.
    const TypeCase types[] = {
        {true, 8, CODEC_G711AR, 8000}, {true, 97, CODEC_G711UR, 16000}, {true, 0, CODEC_ILLEGAL, 8000},
        {true, 255, CODEC_T38, 8000},  {true, 128, CODEC_ILLEGAL, 8000}, {false, 0, CODEC_G711UR, 8000},
        {false, 8, CODEC_G711AR, 8000}, {false, 3, CODEC_ILLEGAL, 8000}, {false, 255, CODEC_T38, 8000},
    };
    for (const TypeCase &t : types) {
        SCOPED_TRACE(std::to_string(t.pt) + (t.withMap ? " with map" : " without map"));
        const RtpMap *m = t.withMap ? map.get() : nullptr;
        EXPECT_EQ(t.codec, getCodecType(m, t.pt));
        EXPECT_EQ(t.rate, getCodecRate(m, t.pt));
    }

    sockaddr_storage out;
    ASSERT_EQ(0, getDstFromCodec(map.get(), CODEC_G711UR, 16000, &out));
    EXPECT_EQ("192.0.2.1:4000", destination(out));
    // PCMU is listed at 16000 only. The output still holds the address of the previous call, so
    // "empty" below proves that a failed lookup clears it.
    EXPECT_EQ(-1, getDstFromCodec(map.get(), CODEC_G711UR, 8000, &out));
    EXPECT_EQ("empty", destination(out));
    ASSERT_EQ(0, getDstFromCodec(map.get(), CODEC_T38, 0, &out));
    EXPECT_EQ("192.0.2.9:6000", destination(out));
    // The error codes differ: -1 for no match, -2 for no map, -3 for no output.
    EXPECT_EQ(-2, getDstFromCodec(nullptr, CODEC_G711AR, 8000, &out));
    EXPECT_EQ(-3, getDstFromCodec(map.get(), CODEC_G711AR, 8000, nullptr));

    // The last udptl image line with a port wins; its address falls back to the session's.
    Map t38(sdphBuildRtpMap((kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=image 6000 udptl t38\r\n"
                                     "m=image 7000 udptl t38\r\nm=image 0 udptl t38\r\nm=image 8000 UDPTL t38\r\n")
                                .c_str(),
                            nullptr, nullptr));
    ASSERT_NE(nullptr, t38);
    // Port 0 is passed over and the upper-case UDPTL is not recognised, which leaves 7000 of the
    // four lines.
    ASSERT_EQ(0, getDstFromImage(t38.get(), &out));
    EXPECT_EQ("192.0.2.1:7000", destination(out));
    // There is no c= line at any level. The call still returns 0, so a caller has to look at the
    // address family before using the result.
    Map audioOnly(sdphBuildRtpMap((kHead + "t=0 0\r\nm=image 6000 udptl t38\r\n").c_str(), nullptr, nullptr));
    ASSERT_EQ(0, getDstFromImage(audioOnly.get(), &out));
    EXPECT_EQ("empty", destination(out));
}

TEST(CodecNames, FromSdpEncodingNames) {
    struct NameCase {
        const char *text;
        CodecType codec;
        int32_t rate;
    };
    // Case does not matter for names, but a slash, a nonempty name and a single channel are
    // required: opus/48000/2 is refused while opus/48000/1 passes. G726-32 yields CODEC_G721 and
    // G726-24 yields CODEC_G723, yet the plain name G723 is unknown.
    const NameCase names[] = {
        {"PCMA/8000", CODEC_G711AR, 8000},
        {"pcmu/8000", CODEC_G711UR, 8000},
        {"G726-32/8000", CODEC_G721, 8000},
        {"G726-24/8000", CODEC_G723, 8000},
        {"G726-40/8000", CODEC_G726_40, 8000},
        {"telephone-event/8000", CODEC_TELEPHONY_EVENT, 8000},
        {"opus/48000/2", CODEC_ILLEGAL, 0},
        {"opus/48000/1", CODEC_OPUS, 48000},
        {"PCMA/16000", CODEC_G711AR, 16000},
        {"G72/8000", CODEC_G721, 8000},  // a prefix of a known name matches
        {"SILK/12000", CODEC_SILK, 12000},
        {"PCMA", CODEC_ILLEGAL, 0},
        {"/8000", CODEC_ILLEGAL, 0},
        {"G723/8000", CODEC_ILLEGAL, 0},
        {"", CODEC_ILLEGAL, 0},
    };
    for (const NameCase &n : names) {
        SCOPED_TRACE(n.text);
        // Seeded with -1 so that an output left unwritten fails. A name without a channel part
        // must report 1 channel.
        int32_t rate = -1, channels = -1;
        EXPECT_EQ(n.codec, codecFromSdpMediaName(n.text, &rate, &channels));
        if (n.codec != CODEC_ILLEGAL) {
            EXPECT_EQ(n.rate, rate);
            EXPECT_EQ(1, channels);
        }
    }
    // An overlong name must be refused, and null outputs must be accepted.
    std::string longName(130, 'P');
    EXPECT_EQ(CODEC_ILLEGAL, codecFromSdpMediaName((longName + "/8000").c_str(), nullptr, nullptr));
    EXPECT_EQ(CODEC_ILLEGAL, codecFromSdpMediaName(nullptr, nullptr, nullptr));
}

TEST(CodecNames, FormatNamesAndSdpNames) {
    EXPECT_STREQ("G711AR", codecFmtString(CODEC_G711AR));
    EXPECT_STREQ("unknown", codecFmtString(19));
    EXPECT_STREQ("unknown", codecFmtString(-1));
    EXPECT_EQ(CODEC_G711A, codecFmtParse("g711a"));
    EXPECT_EQ(CODEC_TELEPHONY_EVENT, codecFmtParse("TELEPHONY_X"));  // only 10 characters count
    EXPECT_EQ(CODEC_ILLEGAL, codecFmtParse("ILLEGAL"));
    // A shortened format name is not enough here, unlike the prefix rule for SDP encoding names.
    EXPECT_EQ(-1, codecFmtParse("G711"));
    EXPECT_EQ(nullptr, codecGetSdpMediaName(CODEC_ILLEGAL, 8000));
    EXPECT_EQ(nullptr, codecGetSdpMediaName(19, 8000));
    EXPECT_STREQ("SILK/8000", codecGetSdpMediaName(CODEC_SILK, 8000));
    // SILK has no name for 44100, so the 16000 one is returned instead of null.
    EXPECT_STREQ("SILK/16000", codecGetSdpMediaName(CODEC_SILK, 44100));
    EXPECT_STREQ("PCMA/8000", codecGetSdpMediaName(CODEC_G711A, 8000));
}

TEST(SdphHelpers, MappingBetweenTwoMaps) {
    Map local(sdphBuildRtpMap((kHead + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 101 8 0\r\n"
                                       "a=rtpmap:101 telephone-event/8000\r\n")
                                  .c_str(),
                              nullptr, nullptr));
    Map remote(sdphBuildRtpMap((kHead + "c=IN IP4 192.0.2.2\r\nt=0 0\r\nm=audio 5000 RTP/AVP 96 100\r\n"
                                        "a=rtpmap:96 PCMA/8000\r\na=rtpmap:100 telephone-event/8000\r\n")
                                   .c_str(),
                               nullptr, nullptr));
    ASSERT_NE(nullptr, local);
    ASSERT_NE(nullptr, remote);
    // The m= line starts with 101 and the lowest type is 0, yet the answer is type 8. Without a
    // map the same name is returned.
    EXPECT_STREQ("PCMA/8000", getFirstSupportedCodecName(local.get()));
    EXPECT_STREQ("PCMA/8000", getFirstSupportedCodecName(nullptr));
    // Type 8 is PCMA/8000 locally, and the remote map lists that codec and rate as 96. PCMU has no
    // remote counterpart, so type 0 gives -1.
    EXPECT_EQ(96, mapPayloadTypeToDestinationPayloadType(8, local.get(), remote.get()));
    EXPECT_EQ(100, mapPayloadTypeToDestinationPayloadType(101, local.get(), remote.get()));
    EXPECT_EQ(-1, mapPayloadTypeToDestinationPayloadType(0, local.get(), remote.get()));
    EXPECT_EQ(8, mapCodecToPt(CODEC_G711AR, 8000, local.get()));
    EXPECT_EQ(-1, mapCodecToPt(CODEC_G722, 8000, local.get()));
    int32_t rate = 0;
    EXPECT_EQ(CODEC_G711AR, mapPtToCodec(96, remote.get(), &rate));
    EXPECT_EQ(8000, rate);
    // The remote map does not list 8, so its static meaning PCMA must not be used.
    EXPECT_EQ(CODEC_ILLEGAL, mapPtToCodec(8, remote.get(), &rate));
}

}  // namespace
}  // namespace tarvik
