#pragma once
// Hand-built DNS messages for the decoder tests and the in-process DNS server: names
// are written label by label without compression unless a test writes a pointer.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dorvel::testing {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes *b, unsigned v) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
}

inline void put32(Bytes *b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

inline Bytes encodeName(const std::string &name) {
    Bytes b;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

inline Bytes encodeString(const std::string &s) {
    Bytes b{static_cast<uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

inline Bytes rdataA(const char *text) {
    Bytes b(4);
    inet_pton(AF_INET, text, b.data());
    return b;
}

inline Bytes rdataAAAA(const char *text) {
    Bytes b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}

inline Bytes rdataSrv(unsigned prio, unsigned weight, unsigned port, const std::string &target) {
    Bytes b;
    put16(&b, prio);
    put16(&b, weight);
    put16(&b, port);
    Bytes n = encodeName(target);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

inline Bytes rdataNaptr(unsigned order, unsigned pref, const std::string &flags,
                        const std::string &service, const std::string &regexp,
                        const std::string &replacement) {
    Bytes b;
    put16(&b, order);
    put16(&b, pref);
    for (const std::string *s : {&flags, &service, &regexp}) {
        Bytes e = encodeString(*s);
        b.insert(b.end(), e.begin(), e.end());
    }
    Bytes n = encodeName(replacement);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

// A DNS message: header, then questions and answer records appended in order.
struct DnsPacket {
    Bytes bytes;

    explicit DnsPacket(unsigned id = 0x1234, unsigned rcode = 0) {
        put16(&bytes, id);
        put16(&bytes, 0x8180 | rcode);   // response, recursion desired and available
        for (int k = 0; k < 4; ++k) put16(&bytes, 0);
    }

    void count(int index, int add) {
        unsigned v = static_cast<unsigned>((bytes[4 + 2 * index] << 8) | bytes[5 + 2 * index]) + add;
        bytes[4 + 2 * index] = static_cast<uint8_t>(v >> 8);
        bytes[5 + 2 * index] = static_cast<uint8_t>(v);
    }

    DnsPacket &question(const std::string &name, unsigned type) {
        append(encodeName(name));
        put16(&bytes, type);
        put16(&bytes, 1);
        count(0, 1);
        return *this;
    }

    // record appends an answer whose owner is written as given (a name, or raw bytes
    // such as a compression pointer) and whose RDLENGTH is the data's size unless given.
    DnsPacket &record(const Bytes &owner, unsigned type, int32_t ttl, const Bytes &rdata,
                      int rdLength = -1) {
        append(owner);
        put16(&bytes, type);
        put16(&bytes, 1);
        put32(&bytes, static_cast<uint32_t>(ttl));
        put16(&bytes, rdLength >= 0 ? static_cast<unsigned>(rdLength)
                                    : static_cast<unsigned>(rdata.size()));
        append(rdata);
        count(1, 1);
        return *this;
    }

    DnsPacket &record(const std::string &owner, unsigned type, int32_t ttl, const Bytes &rdata,
                      int rdLength = -1) {
        return record(encodeName(owner), type, ttl, rdata, rdLength);
    }

    void append(const Bytes &b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
};

}  // namespace dorvel::testing
