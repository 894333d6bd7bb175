#pragma once
// Payload-type map and codec names. For one SDP text an RtpMap tells, for each of the 128 RTP
// payload types of the (last usable) audio media line, the codec it carries, its clock rate,
// whether the m= line lists it, and where packets of it are sent. The RTP driver builds one map
// from the local and one from the remote SDP; nothing here reads SDP text itself.
//
// Lookups report absence by NULL, -1 or codec 0 and never log.

#include <sys/socket.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/assoc_tree.h"

namespace tarvik {

// The engine's codec numbers. 4 and 5 are A-law and mu-law in RTP octet order; 6 and 7 the same
// laws with the bits of each octet reversed.
using CodecType = int32_t;
enum : int32_t {
    CODEC_ILLEGAL = 0,
    CODEC_TELEPHONY_EVENT = 1,
    CODEC_CN = 2,
    CODEC_PCM16 = 3,
    CODEC_G711AR = 4,
    CODEC_G711UR = 5,
    CODEC_G711A = 6,
    CODEC_G711U = 7,
    CODEC_G721 = 8,
    CODEC_G722 = 9,
    CODEC_G723 = 10,
    CODEC_G726_16 = 11,
    CODEC_G726_24 = 12,
    CODEC_G726_32 = 13,
    CODEC_G726_40 = 14,
    CODEC_GSM = 15,
    CODEC_G729A = 16,
    CODEC_SILK = 17,
    CODEC_OPUS = 18,
    CODEC_MAX = 18,
    CODEC_T38 = 255,  // the "image" media, in destination lookups only
};

constexpr int RTPMAP_PAYLOAD_TYPES = 128;
constexpr size_t RTPMAP_ENCODING_SIZE = 100;

extern const char *const codecFormatNames[CODEC_MAX + 1];

struct RtpMapEntry {
    char encoding[RTPMAP_ENCODING_SIZE];  // as written: "PCMA/8000" or the a=rtpmap value
    CodecType codec;                      // 0: nothing the engine knows
    sockaddr_storage destination;         // where packets of this payload type go
    int32_t clockRate;
    int32_t listed;                       // listed on the audio m= line (and has a codec)
    int32_t payloadType;
};

struct RtpMap {
    RtpMapEntry entries[RTPMAP_PAYLOAD_TYPES];
    AssocTreeElement *sdpTree;  // owned
};

// --- Build and free ---

// Parses sdp (NUL-terminated) and fills the table from its last usable audio media line. rtcpPort
// (when given) receives that line's a=rtcp port, 0 when missing or out of range. listing (when
// given, 128 entries) supplies the listed value of each payload type the m= line lists. NULL when
// the text does not parse or memory runs out. Free with sdphFree.
RtpMap *sdphBuildRtpMap(const char *sdp, int32_t *rtcpPort, const int32_t *listing);
void sdphFree(RtpMap *map);
AssocTreeElement *sdphGetSdpTree(const RtpMap *map);

// --- Lookups ---

// The listed entry with the lowest payload type of codec at clockRate, or NULL.
const RtpMapEntry *sdphFindByCodec(const RtpMap *map, CodecType codec, int32_t clockRate);
// The entry of payloadType when it is listed, or NULL.
const RtpMapEntry *sdphFindByPayloadType(const RtpMap *map, int payloadType);
// 255 for payload type 255; with a map the listed entry's codec, else 0; without a map 5 for
// payload type 0, 4 for 8, else 0.
CodecType getCodecType(const RtpMap *map, int payloadType);
// The listed entry's clock rate, 8000 otherwise.
int32_t getCodecRate(const RtpMap *map, int payloadType);
// 0 with out (cleared first) holding the destination of codec at clockRate (codec 255: the T.38
// destination); -1 when no listed entry matches, -2 for a NULL map, -3 for a NULL out.
int getDstFromCodec(const RtpMap *map, CodecType codec, int32_t clockRate, sockaddr_storage *out);
// 0 with out (cleared first) holding the UDPTL destination of the map's SDP, when there is one;
// -2 for a NULL map, -3 for a NULL out.
int getDstFromImage(const RtpMap *map, sockaddr_storage *out);
// The payload type of sdphFindByCodec, or -1.
int getPayloadType(const RtpMap *map, CodecType codec, int32_t clockRate);

// --- Codec names ---

// The codec of an SDP encoding text ("PCMA/8000"), 0 when unknown or not one channel. clockRate
// and channels (each may be NULL) receive what the text says (8000 and 1 by default).
CodecType codecFromSdpMediaName(const char *encoding, int32_t *clockRate, int32_t *channels);
// The SDP encoding name, or NULL for 0 and unknown numbers.
const char *codecGetSdpMediaName(CodecType codec, int32_t clockRate);
// The format name; "unknown" outside 0..18.
const char *codecFmtString(CodecType codec);
// The first codec whose format name equals text over at most 10 characters (without case), or -1.
int codecFmtParse(const char *text);

// --- Helpers without a caller in the engine ---

// The encoding text of the first listed format (over the audio lines in order) that is neither
// telephone-event nor CN; "PCMA/8000" when there is none.
const char *getFirstSupportedCodecName(const RtpMap *map);
// The codec of payloadType when an audio line lists it with a listed entry (clock rate written
// out), else 0.
CodecType mapPtToCodec(int payloadType, const RtpMap *map, int32_t *clockRate);
// The first format of the audio lines whose listed entry has codec and clockRate, else -1.
int mapCodecToPt(CodecType codec, int32_t clockRate, const RtpMap *map);
// The payload type of to that carries what payloadType carries in from, else -1.
int mapPayloadTypeToDestinationPayloadType(int payloadType, const RtpMap *from, const RtpMap *to);
// Lists every listed entry on standard error (standard output is the engine's control stream).
void sdphDumpRtpMap(const RtpMap *map);
// fwrite of the octets to file; the count written.
int stdwrcb(const void *octets, size_t length, FILE *file);

// --- Codec properties of the transcoder (media/transcoder.h) ---

struct CodecProperties;

// Fills `props` for `codec` at `sampleRate` Hz: packet time 20 ms, the caller's two values as
// given, longest packet time 80 ms, frame samples of 20 ms, samples in 80 ms, and the codec's bit
// rate (0 picks its default), frame time and frame octets (negative: frames of varying size).
// Returns props, or NULL for a bit rate the codec does not take, a codec outside PCM16..OPUS, a
// sample rate of 0 or less, or a NULL props.
CodecProperties *codecSetProperties(CodecProperties *props, CodecType codec, int32_t sampleRate, int32_t callerValue,
                                    int32_t bitRate, int64_t callerValue64);

}  // namespace tarvik
