#pragma once
// The T.38 wire coding: the IFPPacket and UDPTLPacket types of ITU-T T.38 in the aligned variant
// of the packed encoding rules (ITU-T X.691).
//
//   IFPPacket   ::= SEQUENCE { type-of-msg CHOICE { t30-indicator ENUMERATED {..., ...},
//                                                    data ENUMERATED {..., ...} },
//                              data-field SEQUENCE OF SEQUENCE {
//                                  field-type ENUMERATED {...},
//                                  field-data OCTET STRING (SIZE (1..65535)) OPTIONAL } OPTIONAL }
//   UDPTLPacket ::= SEQUENCE { seq-number INTEGER (0..65535),
//                              primary-ifp-packet open type (IFPPacket),
//                              error-recovery CHOICE {
//                                  secondary-ifp-packets SEQUENCE OF open type (IFPPacket),
//                                  fec-info SEQUENCE { fec-npackets INTEGER,
//                                                      fec-data SEQUENCE OF OCTET STRING } } }
//
// T.38 itself has two forms of field-type: the 1998 text has no extension marker (three bits),
// the corrected text of later versions has one (a fourth bit in front, and the extension values
// cm-message, jm-message, ci-message and v34rate). Version 0 uses the 1998 form, every later
// version the corrected one; the version a peer speaks is the a=T38FaxVersion of its SDP.
//
// Values beyond the root of an extensible enumeration decode as root count + extension index
// (an indicator 16 is v8-ansam). Lengths of 16384 octets or more (the fragmented form) are not
// taken: no UDP datagram of this protocol comes near them.
//
// Nothing here allocates, locks or logs; decoded records point into the octets they were
// decoded from, which must outlive them.

#include <cstdint>

namespace tarvik {

// t30-indicator values.
enum : int32_t {
    T38_IND_NO_SIGNAL = 0,
    T38_IND_CNG = 1,
    T38_IND_CED = 2,
    T38_IND_V21_PREAMBLE = 3,
    T38_IND_V27_2400_TRAINING = 4,
    T38_IND_V27_4800_TRAINING = 5,
    T38_IND_V29_7200_TRAINING = 6,
    T38_IND_V29_9600_TRAINING = 7,
    T38_IND_V17_7200_SHORT_TRAINING = 8,
    T38_IND_V17_7200_LONG_TRAINING = 9,
    T38_IND_V17_9600_SHORT_TRAINING = 10,
    T38_IND_V17_9600_LONG_TRAINING = 11,
    T38_IND_V17_12000_SHORT_TRAINING = 12,
    T38_IND_V17_12000_LONG_TRAINING = 13,
    T38_IND_V17_14400_SHORT_TRAINING = 14,
    T38_IND_V17_14400_LONG_TRAINING = 15,
    T38_IND_ROOT_COUNT = 16,  // extension additions follow from here
};

// data (type of data) values.
enum : int32_t {
    T38_DATA_V21 = 0,
    T38_DATA_V27_2400 = 1,
    T38_DATA_V27_4800 = 2,
    T38_DATA_V29_7200 = 3,
    T38_DATA_V29_9600 = 4,
    T38_DATA_V17_7200 = 5,
    T38_DATA_V17_9600 = 6,
    T38_DATA_V17_12000 = 7,
    T38_DATA_V17_14400 = 8,
    T38_DATA_ROOT_COUNT = 9,
};

// field-type values.
enum : int32_t {
    T38_FIELD_HDLC_DATA = 0,
    T38_FIELD_HDLC_SIG_END = 1,
    T38_FIELD_HDLC_FCS_OK = 2,
    T38_FIELD_HDLC_FCS_BAD = 3,
    T38_FIELD_HDLC_FCS_OK_SIG_END = 4,
    T38_FIELD_HDLC_FCS_BAD_SIG_END = 5,
    T38_FIELD_T4_NON_ECM_DATA = 6,
    T38_FIELD_T4_NON_ECM_SIG_END = 7,
    T38_FIELD_ROOT_COUNT = 8,
};

// The type-of-msg choice, numbered as the codec's users count it.
enum : int32_t {
    T38_MSG_T30_INDICATOR = 1,
    T38_MSG_DATA = 2,
};

// The error-recovery choice.
enum : int32_t {
    UDPTL_RECOVERY_SECONDARY = 1,
    UDPTL_RECOVERY_FEC = 2,
};

// Results below 0.
enum : int {
    T38_CODEC_ERR_SHORT = -1,       // the octets end inside an element
    T38_CODEC_ERR_FRAGMENTED = -2,  // a length in the fragmented form (16384 and more)
    T38_CODEC_ERR_TOO_MANY = -3,    // more data fields than T38_MAX_DATA_FIELDS
    T38_CODEC_ERR_VALUE = -4,       // a value the type does not allow
    T38_CODEC_ERR_SPACE = -5,       // encoding: the output buffer is too small
};

constexpr int T38_MAX_DATA_FIELDS = 32;
constexpr int T38_MAX_FIELD_DATA = 65535;
// Secondaries kept by the decoder.
constexpr int UDPTL_MAX_DECODED_SECONDARIES = 32;

struct T38DataField {
    int32_t fieldType;
    int32_t dataLength;    // 0: no field-data
    const uint8_t *data;   // dataLength octets; NULL when there are none
};

struct IfpPacket {
    int32_t msgType;           // T38_MSG_*
    int32_t value;             // indicator or data type
    int32_t dataFieldPresent;  // 0 or 1
    int32_t fieldCount;        // elements of data-field
    T38DataField fields[T38_MAX_DATA_FIELDS];
};

// One encoded IFP packet inside a UDPTL packet.
struct UdptlOpenType {
    int32_t length;
    const uint8_t *data;
};

struct UdptlPacket {
    uint16_t seqNumber;
    UdptlOpenType primary;
    int32_t recovery;        // UDPTL_RECOVERY_*
    // Secondaries kept, at most UDPTL_MAX_DECODED_SECONDARIES: a longer sequence is checked, but
    // its tail is beyond any loss the receiver recovers.
    int32_t secondaryCount;
    UdptlOpenType secondaries[UDPTL_MAX_DECODED_SECONDARIES];
};

// t38EncodeIfp writes the packet's encoding (field-type in the form of `version`) into out and
// returns its length, or a T38_CODEC_ERR_* value: a value out of range, a field-data above
// 65535 octets or more than T38_MAX_DATA_FIELDS fields (VALUE, TOO_MANY), or no room (SPACE).
// Field data is written only when dataLength > 0.
int t38EncodeIfp(const IfpPacket *packet, int version, uint8_t *out, int size);
// t38DecodeIfp reads one IFP packet from length octets; 0 or a T38_CODEC_ERR_* value. Octets
// after the encoding (padding of the open type) are ignored. `out` points into data.
int t38DecodeIfp(const uint8_t *data, int length, int version, IfpPacket *out);

// udptlEncodePacket writes a UDPTL packet with secondary-ifp-packets (the primary and the
// first secondaryCount secondaries, each an encoded IFP packet) and returns its length, or a
// T38_CODEC_ERR_* value. fec-info is never sent.
int udptlEncodePacket(const UdptlPacket *packet, uint8_t *out, int size);
// udptlDecodePacket reads a whole datagram: 0 or a T38_CODEC_ERR_* value. Both error-recovery
// choices are checked; only secondaries are handed out (fec-info leaves secondaryCount 0).
// `out` points into data.
int udptlDecodePacket(const uint8_t *data, int length, UdptlPacket *out);

// A short text for a T38_CODEC_ERR_* value, for log lines.
const char *t38CodecError(int code);

}  // namespace tarvik
