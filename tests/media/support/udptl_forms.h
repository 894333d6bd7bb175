#pragma once
// T.38 packets as the tests write them in their tables, and UDPTL packets and datagrams made of
// them (redundancy by secondaries), for the UDPTL session, the T.38 codec and the T.38 driver.

#include <cstdint>
#include <string>
#include <vector>

#include "media/t38_codec.h"
#include "media/udptl.h"

namespace tarvik {

using Bytes = std::vector<uint8_t>;

// An encoded IFP packet from its short form: "i<n>" the indicator n; "d<field>[:<octet>]" V.21
// data with one field of that type and at most one octet, written in hex. A form the codec
// refuses gives no octets.
inline Bytes ifpPacket(const std::string &form) {
    IfpPacket p{};
    uint8_t octet = 0;
    if (form[0] == 'i') {
        p.msgType = T38_MSG_T30_INDICATOR;
        p.value = std::stoi(form.substr(1));
    } else {
        p.msgType = T38_MSG_DATA;
        p.value = T38_DATA_V21;
        p.dataFieldPresent = 1;
        p.fieldCount = 1;
        size_t colon = form.find(':');
        p.fields[0].fieldType = std::stoi(form.substr(1, colon));
        if (colon != std::string::npos) {
            octet = static_cast<uint8_t>(std::stoi(form.substr(colon + 1), nullptr, 16));
            p.fields[0].dataLength = 1;
            p.fields[0].data = &octet;
        }
    }
    uint8_t out[64];
    int n = t38EncodeIfp(&p, 0, out, sizeof out);
    return Bytes(out, out + (n > 0 ? n : 0));
}

// A UDPTL packet whose primary and secondaries (newest first) are these IFP packets, already
// encoded (any octets). It points into them: they must outlive it.
inline UdptlPacket udptlPacket(uint16_t seq, const Bytes &primary, const std::vector<const Bytes *> &secondaries) {
    UdptlPacket p{};
    p.seqNumber = seq;
    p.primary = {static_cast<int32_t>(primary.size()), primary.data()};
    p.recovery = UDPTL_RECOVERY_SECONDARY;
    p.secondaryCount = static_cast<int32_t>(secondaries.size());
    for (size_t i = 0; i < secondaries.size(); i++)
        p.secondaries[i] = {static_cast<int32_t>(secondaries[i]->size()), secondaries[i]->data()};
    return p;
}

// That packet encoded as a datagram; no octets when it does not encode.
inline Bytes udptlDatagram(uint16_t seq, const Bytes &primary, const std::vector<Bytes> &secondaries = {}) {
    std::vector<const Bytes *> each;
    for (const Bytes &s : secondaries) each.push_back(&s);
    UdptlPacket p = udptlPacket(seq, primary, each);
    uint8_t out[1500];
    int n = udptlEncodePacket(&p, out, sizeof out);
    return Bytes(out, out + (n > 0 ? n : 0));
}

}  // namespace tarvik
