#pragma once
// SDP parser: one SDP text (RFC 4566 lines in the RFC's order) becomes an association tree. The
// engine only reads SDP. Readers address the tree by these paths (':' separated, names compared
// without case; n, m, i are decimal indices from 0):
//
//   Version INT; Origin:User, :NetType, :AddrType, :Address STRING; Origin:SessionId,
//   :SessionVersion LONG; SessionName, SessionInformation, URI, E-Mail, PhoneNumber STRING;
//   ConnectionInformation:NetType, :AddrType, :Address STRING, :TTL, :AddrNumber INT;
//   BandwidthInformation:n:BandwidthType STRING, :kbps INT; Time:StartTime, Time:StopTime and
//   Time:n:StartTime, :StopTime TIME (n counts Time's children before the line);
//   RepeatTime:n:RepeatInterval, :ActiveDuration, :Offset1..8 DURATION; TimeZone:Time1..5 TIME,
//   TimeZone:Offset1..5 DURATION; EncyptionKey:Method, :Key STRING;
//   SessionAttribute:n:Parameter, :Value STRING;
//   MediaDescription:m: MediaType STRING, Port INT, PortRange INT, Protocol STRING, Format:i (INT,
//   STRING for udptl; at most 20), MediaTitle STRING, ConnectionInformation:..., BandwidthType,
//   kbps, Method, Key, MediaAttribute:crypto:tag, MediaAttribute:candidate:f-c,
//   MediaAttribute:rtpmap:pt, MediaAttribute:fmtp:pt, MediaAttribute:name STRING.
//
// Failing lines are reported through the compatibility log when its level is above 1.

#include <cstdio>

#include "runtime/assoc_tree.h"

namespace tarvik {

// One row of a grammar table.
using SdpLineParser = int (*)(AssocTreeElement *root, const char *value, const char *key, int repeatable);

enum : int32_t {
    SDP_ROW_OPTIONAL = 0x01,
    SDP_ROW_OPTIONAL_MD = 0x02,  // optional as well (the media-level connection line)
    SDP_ROW_REPEATABLE = 0x04,   // after a match the same row is tried on the next line
    SDP_ROW_END_SUB = 0x08,      // back to the row saved when the sub-table was entered
    SDP_ROW_END = 0x10,          // end of the grammar
};

struct SdpParserRow {
    char letter;
    SdpLineParser parse;
    const char *key;
    int32_t flags;
    const SdpParserRow *subTable;
};

extern const SdpParserRow sdpParserTable[16];

// Parses length bytes of text (no NUL needed) into a new tree, or returns NULL when the text does
// not follow the grammar, a line is refused or memory runs out. The caller frees the tree with
// sdpParseFree.
AssocTreeElement *sdpParseMsg(const char *text, int length);
// Destroys the tree; NULL is ignored.
void sdpParseFree(AssocTreeElement *tree);
// Writes the tree's XML form with the root name "SDP" to file; nothing for a NULL tree.
void sdpParseDump(const AssocTreeElement *tree, FILE *file);

// The MediaAttribute table of the first media whose MediaType is "audio", or NULL.
AssocTreeElement *getMediaAttribute(const AssocTreeElement *tree);
// SessionName's text, or NULL.
const char *getMediaName(const AssocTreeElement *tree);
// The text at the audio media's MediaAttribute:name (name may be a path), or NULL.
const char *getMediaStringParameter(const AssocTreeElement *tree, const char *name);
// Entries of the audio media's MediaAttribute:name: 0 when there is none or no audio media, -1
// when it is not a table or the tree is NULL, -2 for a NULL or empty name.
int getMediaParameterCount(const AssocTreeElement *tree, const char *name);
// *index >= 0: the text of MediaAttribute:name:*index. *index < 0: the text of the table's first
// entry, with *index set to its name as a number and *cursor (when given) to the entry. NULL
// when there is none; index and cursor then stay unchanged.
const char *getMediaTableParameter(const AssocTreeElement *tree, const char *name, int *index,
                                   AssocTreeElement **cursor);
int getCryptoParameterCount(const AssocTreeElement *tree);
const char *getCryptoParameter(const AssocTreeElement *tree, int *index, AssocTreeElement **cursor);
int getCandidateParameterCount(const AssocTreeElement *tree);
const char *getCandidateParameter(const AssocTreeElement *tree, int *index, AssocTreeElement **cursor);

// The line parsers of the grammar; each returns 0, or -1 when it refuses the value.
int sdpParseVersion(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseOwner(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseSessionName(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseSessionInfo(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseURI(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseEmail(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParsePhoneNumber(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseConnectionInfo(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseBandwidthInfo(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseTime(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseRepeatTime(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseTimeZone(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseEncryptionKey(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseSessionAttribute(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseMediaName(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseMediaTitle(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseConnectionInfoMd(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseBandwidthInfoMd(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseEncryptionKeyMd(AssocTreeElement *root, const char *value, const char *key, int repeatable);
int sdpParseMediaAttribute(AssocTreeElement *root, const char *value, const char *key, int repeatable);

}  // namespace tarvik
