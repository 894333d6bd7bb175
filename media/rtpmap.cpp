/*
 * Turns an SDP text into a table indexed by RTP payload type and answers lookups by payload type,
 * codec and destination. The build parses the text into a tree, walks its media lines and refills
 * the table from each usable audio line, so the last one stays. Table lookups honour the listed
 * flag; the T.38 destination and the order of formats are read from the tree, which the map keeps
 * until it is freed. The codec property code at the end is independent of the map and works from
 * codec number, sample rate and bit rate.
 */
#include "media/rtpmap.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "media/sdp.h"
#include "media/transcoder.h"
#include "runtime/log.h"
#include "runtime/my_malloc.h"
#include "runtime/net.h"
#include "runtime/strings.h"

namespace tarvik {

// Indexed by codec number, so the order must follow the CODEC_ enum; codecFmtParse returns the
// index it finds here as the codec.
const char *const codecFormatNames[CODEC_MAX + 1] = {
    "ILLEGAL", "TELEPHONY_EVENT", "CN",      "PCM16",   "G711AR",  "G711UR", "G711A",
    "G711U",   "G721",            "G722",    "G723",    "G726_16", "G726_24", "G726_32",
    "G726_40", "GSM",             "G729A",   "SILK",    "OPUS",
};

namespace {

// Also indexed by codec number. Some names repeat (PCMA at 4 and 6, G726-32 at 8 and 13), and
// codecFromSdpMediaName resolves those to the lower number, so moving entries changes which codec
// an SDP selects.
const char *const kSdpNames[CODEC_MAX + 1] = {
    nullptr,         "telephone-event/8000", "CN/8000",      "L16/44100",    "PCMA/8000",
    "PCMU/8000",     "PCMA/8000",            "PCMU/8000",    "G726-32/8000", "G722/8000",
    "G726-24/8000",  "G726-16/8000",         "G726-24/8000", "G726-32/8000", "G726-40/8000",
    "GSM/8000",      "G729/8000",            "SILK/16000",   "opus/48000",
};

// RFC 3551's static payload types 0 to 34 (empty: reserved or unassigned).
const char *const kStaticPayloadTypes[35] = {
    "PCMU/8000",  "",          "",           "GSM/8000",    "G723/8000",  "DVI4/8000",  "DVI4/16000",
    "LPC/8000",   "PCMA/8000", "G722/8000",  "L16/44100/2", "L16/44100",  "QCELP/8000", "CN/8000",
    "MPA/90000",  "G728/8000", "DVI4/11025", "DVI4/22050",  "G729/8000",  "",           "",
    "",           "",          "",           "",            "CelB/90000", "JPEG/90000", "",
    "nv/90000",   "",          "",           "H261/90000",  "MPV/90000",  "MP2T/90000", "H263/90000",
};

// The format must hold exactly one %d. The path has to fit 64 octets including the NUL, because
// snprintf would cut a longer one and a different path would be looked up; the longest format used
// here needs 47 characters plus the digits of m.
const char *treeString(const AssocTreeElement *tree, const char *format, int m) {
    char path[64];
    snprintf(path, sizeof(path), format, m);
    return assocTreeGetString(assocTreeGet(tree, path));
}

const AssocTreeElement *treeElement(const AssocTreeElement *tree, const char *format, int m) {
    char path[64];
    snprintf(path, sizeof(path), format, m);
    return assocTreeGet(tree, path);
}

// A payload type written in decimal (0 to 127), or -1.
int payloadTypeOf(const char *name) {
    // Three digits at most keep atoi far from overflow; "007" is still read as 7, while "128"
    // passes here and is turned down by the range test below.
    if (name == nullptr || name[0] == '\0' || strlen(name) > 3) return -1;
    for (const char *p = name; *p != '\0'; p++)
        if (*p < '0' || *p > '9') return -1;
    int pt = atoi(name);
    return pt < RTPMAP_PAYLOAD_TYPES ? pt : -1;
}

// Leaves the listed flag alone: having a codec does not make a payload type usable until the m=
// line names it.
void setEntry(RtpMapEntry *e, const char *encoding, CodecType codec, const sockaddr_storage &destination,
              int32_t clockRate, int payloadType) {
    strncpy4(e->encoding, sizeof(e->encoding), encoding, 0);
    e->codec = codec;
    e->destination = destination;
    e->clockRate = clockRate;
    e->payloadType = payloadType;
}

// The destination of media line m: its own address, else the session's, with its port.
bool mediaDestination(const AssocTreeElement *tree, int m, int port, sockaddr_storage *out) {
    const char *address = treeString(tree, "MediaDescription:%d:ConnectionInformation:Address", m);
    // A media-level address takes precedence; the session-level one is the fallback.
    if (address == nullptr) address = assocTreeGetString(assocTreeGet(tree, "ConnectionInformation:Address"));
    if (address == nullptr) return false;
    memset(out, 0, sizeof(*out));
    // A host name is never resolved here: it leaves the destination cleared.
    (void)netSockAddrFromString(address, out, port);
    // An address that could not be converted still counts as success, so the codecs of that line
    // remain usable and just their destination is all zero.
    return true;
}

// Fills the map from audio line m, which starts from cleared entries.
void fillFromMedia(RtpMap *map, int m, const sockaddr_storage &destination, int32_t *rtcpPort,
                   const int32_t *listing) {
    const AssocTreeElement *tree = map->sdpTree;
    // Wiping the table here is what makes the last usable audio line win: nothing from an earlier
    // line, listed flags included, survives.
    memset(map->entries, 0, sizeof(map->entries));
    // Static types go in first so that an m= line listing 0 or 8 works without an a=rtpmap. Empty
    // names and "L16/44100/2" (two channels) come back as CODEC_ILLEGAL and leave their entry
    // cleared, while "L16/44100" at 11 becomes CODEC_PCM16 at 44100 Hz.
    for (int pt = 0; pt < 35; pt++) {
        int32_t rate = 8000, channels = 1;
        CodecType codec = codecFromSdpMediaName(kStaticPayloadTypes[pt], &rate, &channels);
        if (codec != CODEC_ILLEGAL) setEntry(&map->entries[pt], kStaticPayloadTypes[pt], codec, destination, rate, pt);
    }
    // Runs after the static table so that an a=rtpmap with a known codec replaces the static entry
    // of the same number.
    const AssocTreeElement *rtpmap = treeElement(tree, "MediaDescription:%d:MediaAttribute:rtpmap", m);
    for (const AssocTreeElement *e = assocTreeGetFirst(rtpmap); e != nullptr; e = assocTreeGetNext(e)) {
        int pt = payloadTypeOf(assocTreeNameOf(e));
        const char *encoding = assocTreeGetString(e);
        if (pt < 0 || encoding == nullptr) continue;
        RtpMapEntry *entry = &map->entries[pt];
        // The text is stored before the codec is known. For payload type 97 with an unknown
        // encoding the entry keeps its text but stays at codec 0, and the format loop below then
        // passes over it.
        strncpy4(entry->encoding, sizeof(entry->encoding), encoding, 0);
        int32_t rate = 8000, channels = 1;
        CodecType codec = codecFromSdpMediaName(encoding, &rate, &channels);
        if (codec != CODEC_ILLEGAL) setEntry(entry, encoding, codec, destination, rate, pt);
    }
    const AssocTreeElement *formats = treeElement(tree, "MediaDescription:%d:Format", m);
    for (const AssocTreeElement *f = assocTreeGetFirst(formats); f != nullptr; f = assocTreeGetNext(f)) {
        if (assocTreeTypeOf(f) != ASSOC_INT) continue;
        int pt = assocTreeGetInteger(f);
        // Keeps the rule that a listed entry has a codec, which the lookups rely on when they test
        // the listed flag alone.
        if (pt < 0 || pt >= RTPMAP_PAYLOAD_TYPES || map->entries[pt].codec == CODEC_ILLEGAL) continue;
        // A 0 in listing hides a payload type from the lookups even though the m= line offers it.
        map->entries[pt].listed = listing != nullptr ? listing[pt] : 1;
    }
    if (rtcpPort != nullptr) {
        const char *rtcp = treeString(tree, "MediaDescription:%d:MediaAttribute:rtcp", m);
        // strtol stops at the first non-digit, so "53020 IN IP4 ..." gives 53020; a value such as
        // 70000 is out of range and becomes 0.
        long value = rtcp != nullptr ? strtol(rtcp, nullptr, 10) : 0;
        *rtcpPort = value >= 0 && value <= 65535 ? static_cast<int32_t>(value) : 0;
    }
}

// Calls fn(m) for each audio media line in order; stops when fn returns true.
template <typename Fn>
void forEachAudio(const AssocTreeElement *tree, Fn fn) {
    // m counts media lines of every type, not just audio, because it is the index used in the tree
    // paths. The first index without a MediaType ends the walk.
    for (int m = 0;; m++) {
        const char *type = treeString(tree, "MediaDescription:%d:MediaType", m);
        if (type == nullptr) return;
        if (strcmp(type, "audio") == 0 && fn(m)) return;
    }
}

// Asks the SDP tree rather than the table, so neither the codec nor the listed flag plays a part
// in the answer.
bool listsPayloadType(const AssocTreeElement *tree, int m, int payloadType) {
    const AssocTreeElement *formats = treeElement(tree, "MediaDescription:%d:Format", m);
    for (const AssocTreeElement *f = assocTreeGetFirst(formats); f != nullptr; f = assocTreeGetNext(f))
        if (assocTreeTypeOf(f) == ASSOC_INT && assocTreeGetInteger(f) == payloadType) return true;
    return false;
}

}  // namespace

// --- Build and free ---

RtpMap *sdphBuildRtpMap(const char *sdp, int32_t *rtcpPort, const int32_t *listing) {
    if (sdp == nullptr) return nullptr;
    // Zeroed memory matters: when the text parses but has no usable audio line, the caller gets a
    // valid map with nothing listed, not NULL, and rtcpPort is left as it was.
    auto *map = static_cast<RtpMap *>(MY_CALLOC(1, sizeof(RtpMap)));
    if (map == nullptr) return nullptr;
    size_t length = strlen(sdp);
    // The parser takes an int length, so a text too long for one is treated like a parse failure
    // instead of being converted.
    map->sdpTree = length <= 0x7FFFFFFF ? sdpParseMsg(sdp, static_cast<int>(length)) : nullptr;
    if (map->sdpTree == nullptr) {
        MY_FREE(map);
        return nullptr;
    }
    const AssocTreeElement *tree = map->sdpTree;
    // The callback returns false on each path so that the walk reaches the last line. With audio
    // on ports 5004 and 5006 the second line fills the final table; with 5004 and then 0 the first
    // one stays.
    forEachAudio(tree, [&](int m) {
        const AssocTreeElement *portElement = treeElement(tree, "MediaDescription:%d:Port", m);
        int port = assocTreeTypeOf(portElement) == ASSOC_INT ? assocTreeGetInteger(portElement) : 0;
        // Port 0 marks a declined media line in SDP; skipping it keeps what an earlier line filled
        // in.
        if (port < 1 || port > 65535) return false;
        sockaddr_storage destination;
        if (!mediaDestination(tree, m, port, &destination)) return false;
        fillFromMedia(map, m, destination, rtcpPort, listing);
        return false;
    });
    return map;
}

void sdphFree(RtpMap *map) {
    if (map == nullptr) return;
    sdpParseFree(map->sdpTree);
    MY_FREE(map);
}

// The tree still belongs to the map: the caller must not free it or use it after sdphFree.
AssocTreeElement *sdphGetSdpTree(const RtpMap *map) { return map == nullptr ? nullptr : map->sdpTree; }

// --- Lookups ---

const RtpMapEntry *sdphFindByCodec(const RtpMap *map, CodecType codec, int32_t clockRate) {
    if (map == nullptr || codec < 0 || codec > CODEC_MAX) return nullptr;
    // Scanning upwards gives the lowest payload type, and the clock rate must match exactly: PCMA
    // at 16000 does not satisfy a request for 8000.
    for (const RtpMapEntry &e : map->entries)
        if (e.listed != 0 && e.codec == codec && e.clockRate == clockRate) return &e;
    return nullptr;
}

const RtpMapEntry *sdphFindByPayloadType(const RtpMap *map, int payloadType) {
    if (map == nullptr || payloadType < 0 || payloadType >= RTPMAP_PAYLOAD_TYPES) return nullptr;
    const RtpMapEntry *e = &map->entries[payloadType];
    return e->listed != 0 ? e : nullptr;
}

CodecType getCodecType(const RtpMap *map, int payloadType) {
    // Has to come before the table lookup, since 255 lies outside the 128 entries and would be
    // reported as CODEC_ILLEGAL.
    if (payloadType == CODEC_T38) return CODEC_T38;
    if (map == nullptr) return payloadType == 0 ? CODEC_G711UR : payloadType == 8 ? CODEC_G711AR : CODEC_ILLEGAL;
    const RtpMapEntry *e = sdphFindByPayloadType(map, payloadType);
    return e != nullptr ? e->codec : CODEC_ILLEGAL;
}

int32_t getCodecRate(const RtpMap *map, int payloadType) {
    const RtpMapEntry *e = sdphFindByPayloadType(map, payloadType);
    return e != nullptr ? e->clockRate : 8000;
}

int getDstFromCodec(const RtpMap *map, CodecType codec, int32_t clockRate, sockaddr_storage *out) {
    // The map is tested first, so two NULL arguments give -2 here but -3 in getDstFromImage, which
    // tests out first.
    if (map == nullptr) {
        if (out != nullptr) memset(out, 0, sizeof(*out));
        return -2;
    }
    if (out == nullptr) return -3;
    memset(out, 0, sizeof(*out));
    if (codec == CODEC_T38) {
        // The result can be ignored because both pointers were checked above. The 0 returned next
        // does not prove that a destination exists; without a udptl image line out is all zero.
        getDstFromImage(map, out);
        return 0;
    }
    const RtpMapEntry *e = sdphFindByCodec(map, codec, clockRate);
    if (e == nullptr) return -1;
    *out = e->destination;
    return 0;
}

int getDstFromImage(const RtpMap *map, sockaddr_storage *out) {
    if (out == nullptr) return -3;
    memset(out, 0, sizeof(*out));
    if (map == nullptr) return -2;
    const AssocTreeElement *tree = map->sdpTree;
    for (int m = 0;; m++) {
        const char *type = treeString(tree, "MediaDescription:%d:MediaType", m);
        if (type == nullptr) break;
        const char *protocol = treeString(tree, "MediaDescription:%d:Protocol", m);
        const AssocTreeElement *portElement = treeElement(tree, "MediaDescription:%d:Port", m);
        int port = assocTreeTypeOf(portElement) == ASSOC_INT ? assocTreeGetInteger(portElement) : 0;
        if (strcmp(type, "image") != 0 || protocol == nullptr || strcmp(protocol, "udptl") != 0 || port == 0)
            continue;
        sockaddr_storage destination;
        // The last udptl image line with a non-zero port decides: if it has no address at either
        // level, it also clears what an earlier line supplied.
        if (mediaDestination(tree, m, port, &destination)) *out = destination;
        else memset(out, 0, sizeof(*out));
    }
    return 0;
}

int getPayloadType(const RtpMap *map, CodecType codec, int32_t clockRate) {
    const RtpMapEntry *e = sdphFindByCodec(map, codec, clockRate);
    return e != nullptr ? e->payloadType : -1;
}

// --- Codec names ---

CodecType codecFromSdpMediaName(const char *encoding, int32_t *clockRate, int32_t *channels) {
    int32_t rate = 8000, count = 1;
    size_t nameLength = 0;
    if (encoding != nullptr) {
        const char *slash = strchr(encoding, '/');
        if (slash != nullptr) {
            nameLength = static_cast<size_t>(slash - encoding);
            rate = atoi(slash + 1);
            const char *second = strchr(slash + 1, '/');
            if (second != nullptr) count = atoi(second + 1);
        }
    }
    // An encoding without a slash leaves nameLength at 0 and is refused, so a bare "PCMA" is
    // unknown. The outputs are written on a match alone; callers preset their own defaults.
    if (nameLength == 0 || nameLength >= 128 || count != 1) return CODEC_ILLEGAL;
    // The lowest codec number wins where names repeat: "G726-32/8000" gives CODEC_G721 (8), not
    // CODEC_G726_32 (13). The rate in the text takes no part in the match, so "PCMA/16000" yields
    // CODEC_G711AR with a clock rate of 16000.
    for (CodecType codec = 1; codec <= CODEC_MAX; codec++) {
        const char *sdpName = codecGetSdpMediaName(codec, rate);
        if (strncasecmp(encoding, sdpName, nameLength) != 0) continue;
        if (clockRate != nullptr) *clockRate = rate;
        if (channels != nullptr) *channels = count;
        return codec;
    }
    return CODEC_ILLEGAL;
}

const char *codecGetSdpMediaName(CodecType codec, int32_t clockRate) {
    // Also keeps the NULL at index 0 and anything past the table from being handed out as a name.
    if (codec <= CODEC_ILLEGAL || codec > CODEC_MAX) return nullptr;
    // SILK alone has a name per clock rate; a rate outside the listed ones gets the 16000 name.
    if (codec == CODEC_SILK) {
        switch (clockRate) {
        case 8000: return "SILK/8000";
        case 12000: return "SILK/12000";
        case 24000: return "SILK/24000";
        default: return "SILK/16000";
        }
    }
    return kSdpNames[codec];
}

const char *codecFmtString(CodecType codec) {
    return codec >= 0 && codec <= CODEC_MAX ? codecFormatNames[codec] : "unknown";
}

int codecFmtParse(const char *text) {
    if (text == nullptr) return -1;
    // The terminating NUL takes part in the comparison, so "G711A" passes over "G711AR" at 4 and
    // returns 6. "ILLEGAL" returns 0, which callers must tell apart from the -1 for no match.
    for (CodecType codec = 0; codec <= CODEC_MAX; codec++)
        if (strncasecmp(codecFormatNames[codec], text, 10) == 0) return codec;
    return -1;
}

// --- Helpers without a caller in the engine ---

const char *getFirstSupportedCodecName(const RtpMap *map) {
    const char *found = nullptr;
    if (map != nullptr) {
        forEachAudio(map->sdpTree, [&](int m) {
            const AssocTreeElement *formats = treeElement(map->sdpTree, "MediaDescription:%d:Format", m);
            for (const AssocTreeElement *f = assocTreeGetFirst(formats); f != nullptr; f = assocTreeGetNext(f)) {
                const RtpMapEntry *e = assocTreeTypeOf(f) == ASSOC_INT ? sdphFindByPayloadType(map, assocTreeGetInteger(f))
                                                                       : nullptr;
                if (e != nullptr && e->codec != CODEC_TELEPHONY_EVENT && e->codec != CODEC_CN) {
                    // Points into the map, so the returned name is valid until sdphFree; the
                    // fallback is a literal.
                    found = e->encoding;
                    return true;
                }
            }
            return false;
        });
    }
    return found != nullptr ? found : "PCMA/8000";
}

CodecType mapPtToCodec(int payloadType, const RtpMap *map, int32_t *clockRate) {
    const RtpMapEntry *e = sdphFindByPayloadType(map, payloadType);
    if (e == nullptr) return CODEC_ILLEGAL;
    bool listed = false;
    // The lambda both records and returns the result, which ends the walk at the first audio line
    // that lists the type.
    forEachAudio(map->sdpTree, [&](int m) { return listed = listsPayloadType(map->sdpTree, m, payloadType); });
    if (!listed) return CODEC_ILLEGAL;
    if (clockRate != nullptr) *clockRate = e->clockRate;
    return e->codec;
}

// Follows the order of the m= line, unlike getPayloadType. For formats "100 8", both PCMA/8000,
// this returns 100 and getPayloadType returns 8.
int mapCodecToPt(CodecType codec, int32_t clockRate, const RtpMap *map) {
    int found = -1;
    if (map == nullptr) return found;
    forEachAudio(map->sdpTree, [&](int m) {
        const AssocTreeElement *formats = treeElement(map->sdpTree, "MediaDescription:%d:Format", m);
        for (const AssocTreeElement *f = assocTreeGetFirst(formats); f != nullptr; f = assocTreeGetNext(f)) {
            const RtpMapEntry *e = assocTreeTypeOf(f) == ASSOC_INT ? sdphFindByPayloadType(map, assocTreeGetInteger(f))
                                                                   : nullptr;
            if (e != nullptr && e->codec == codec && e->clockRate == clockRate) {
                found = e->payloadType;
                return true;
            }
        }
        return false;
    });
    return found;
}

int mapPayloadTypeToDestinationPayloadType(int payloadType, const RtpMap *from, const RtpMap *to) {
    const RtpMapEntry *e = sdphFindByPayloadType(from, payloadType);
    if (e == nullptr) return -1;
    // Matches by codec and clock rate, so telephone-event/8000 may be 101 in one map and 96 in the
    // other; a NULL map on either side gives -1.
    return getPayloadType(to, e->codec, e->clockRate);
}

void sdphDumpRtpMap(const RtpMap *map) {
    if (map == nullptr) {
        logConsolePrintf("%s:%d: map is NULL\n", "sdphDumpRtpMap", __LINE__);
        return;
    }
    for (const RtpMapEntry &e : map->entries)
        if (e.listed != 0)
            logConsolePrintf("%s:%d: map[%d]=%s/%d\n", "sdphDumpRtpMap", __LINE__, e.payloadType, codecFmtString(e.codec),
                    e.clockRate);
}

int stdwrcb(const void *octets, size_t length, FILE *file) {
    if (octets == nullptr || file == nullptr) return 0;
    // An element size of 1 makes the result a count of octets, which is short when the write fails
    // part way.
    return static_cast<int>(fwrite(octets, 1, length, file));
}

// --- Codec properties ---

namespace {

// Rounds up to whole samples: 11025 Hz for 20 ms is 220.5 and gives 221.
int32_t samplesIn(int32_t sampleRate, int32_t ms) {
    return static_cast<int32_t>((static_cast<int64_t>(sampleRate) * ms + 999) / 1000);
}

// The bit rate `codec` takes: `wanted` when it is accepted, its default for 0, else -1.
int32_t acceptedBitRate(CodecType codec, int32_t sampleRate, int32_t wanted) {
    // For codecs with a single rate: 0 selects it, the exact value confirms it, and anything else,
    // negative values included, gives -1.
    auto fixed = [wanted](int32_t only) { return wanted == 0 || wanted == only ? only : -1; };
    switch (codec) {
    case CODEC_PCM16: return fixed(sampleRate * 16);
    case CODEC_G711AR: case CODEC_G711UR: case CODEC_G711A: case CODEC_G711U: return fixed(sampleRate * 8);
    case CODEC_G721: case CODEC_G726_32: return fixed(sampleRate * 4);
    // Both 8000 and 16000 Hz come out at 64000 bit/s, so a caller may give either rate for G722.
    case CODEC_G722: return fixed(sampleRate == 8000 ? sampleRate * 8 : sampleRate * 4);
    // G723 is what SDP calls "G726-24": 24 kbit/s unless 40 kbit/s is asked for.
    case CODEC_G723: return wanted == 0 ? 24000 : wanted == 24000 || wanted == 40000 ? wanted : -1;
    case CODEC_G726_16: return fixed(sampleRate * 2);
    case CODEC_G726_24: return fixed(sampleRate * 3);
    case CODEC_G726_40: return fixed(sampleRate * 5);
    // 264 bits per 160 samples: 8000 Hz gives 13200 bit/s, matching the 33 octets per 20 ms frame
    // set in codecSetProperties.
    case CODEC_GSM: return fixed(static_cast<int32_t>(static_cast<int64_t>(sampleRate) * 264 / 160));
    case CODEC_G729A: return fixed(sampleRate);
    case CODEC_SILK: return wanted == 0 ? 6000 : wanted >= 6000 && wanted <= 40000 ? wanted : -1;
    case CODEC_OPUS: return wanted == 0 ? 6000 : wanted >= 6000 && wanted <= 256000 ? wanted : -1;
    default: return -1;
    }
}

}  // namespace

CodecProperties *codecSetProperties(CodecProperties *props, CodecType codec, int32_t sampleRate, int32_t callerValue,
                                    int32_t bitRate, int64_t callerValue64) {
    // The upper limit keeps the 32-bit products in acceptedBitRate in range; the largest is
    // 1000000 * 16.
    if (props == nullptr || sampleRate <= 0 || sampleRate > 1000000) return nullptr;
    const int32_t rate = acceptedBitRate(codec, sampleRate, bitRate);
    // Tested before props is written, so a refused codec or bit rate leaves the caller's structure
    // unchanged.
    if (rate < 0) return nullptr;
    *props = CodecProperties{};
    props->codec = codec;
    props->sampleRate = sampleRate;
    props->packetTime = 20;
    props->callerValue = callerValue;
    props->callerValue64 = callerValue64;
    props->maxPacketTime = 80;
    props->frameSamples = samplesIn(sampleRate, 20);
    props->samples80ms = samplesIn(sampleRate, 80);
    props->bitRate = rate;
    props->frameTime = 10;
    // Octets in 10 ms, rounded up: 64000 bit/s gives 80, and 88200 bit/s (G711 at 11025 Hz) gives
    // 111 for 110.25.
    props->frameOctets = static_cast<int32_t>((static_cast<int64_t>(rate) * 10 + 7999) / 8000);
    // These codecs have their own framing, so the general values above must be set first and are
    // overridden here. For GSM the formula would give 17 octets per 10 ms, but its frame is 33
    // octets per 20 ms.
    switch (codec) {
    case CODEC_GSM:
        props->frameTime = 20;
        props->frameOctets = 33;
        props->maxPacketTime = 40;
        props->frameSamples = 160;
        break;
    case CODEC_G729A:
        props->frameOctets = 10;
        props->maxPacketTime = 40;
        // Samples of one 10 ms frame at 8000 Hz, fixed whatever sampleRate is, in place of the 20
        // ms count set above.
        props->frameSamples = 80;
        break;
    case CODEC_SILK:
        props->frameTime = 20;
        props->frameOctets = -9;
        props->maxPacketTime = 100;
        break;
    // frameSamples keeps its 20 ms value, so at 5 ms per frame it spans four frames; the longest
    // packet equals the default packet time.
    case CODEC_OPUS:
        props->frameTime = 5;
        props->frameOctets = -11;
        props->maxPacketTime = 20;
        break;
    default: break;
    }
    return props;
}

}  // namespace tarvik
