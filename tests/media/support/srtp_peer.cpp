// An SRTP peer built on libsrtp2, for the black-box tests: it stands for the far end of an
// engine RTP channel on 127.0.0.1. Started as `srtp_peer`, it prints "port N" (its UDP port) and
// then takes one command per line on standard input:
//
//   key rx|tx SUITE BASE64 [MKI_VALUE MKI_LENGTH]   keys a direction (replacing its old keys)
//   dest PORT                                      where "send" and "rtcp" go (127.0.0.1)
//   send COUNT PT HEXPAYLOAD                       COUNT RTP packets, 20 ms of timestamp apart
//   rtcp [PORT]                                    one SRTCP sender report (to PORT, else to the
//                                                  "dest" port + 1)
//   quit
//
// Every datagram that arrives is unprotected with the rx keys and reported on standard output:
// "rtp ok SEQ PT SSRC HEXPAYLOAD", "rtcp ok PT", or "rtp fail ERR" / "rtcp fail ERR". Each
// command is answered by "done" (or "error TEXT"). The peer ends at "quit", at the end of its
// input, or after two minutes.

#include <arpa/inet.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The session of one direction, null until a "key" command succeeds. There is no destructor:
// makeDirection frees a session it replaces, and main frees the last ones.
struct Direction {
    srtp_t session = nullptr;
    bool gcm = false;
};

// Gives -1 for a character outside the alphabet, the padding '=' included, which is where
// fromBase64 stops.
int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Collects 6 bits per character and emits an octet whenever 8 are held. "TW" is 19 and 22: after
// 12 bits the top 8 give 0x4D and 4 stay held. Bits left over at the end are dropped.
std::vector<uint8_t> fromBase64(const std::string &text) {
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        int v = b64Value(c);
        if (v < 0) break;
        // Octets already emitted move out at the top of the 32 bits; the cast below keeps just the
        // 8 wanted.
        bits = bits << 6 | static_cast<uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<uint8_t>(bits >> held));
        }
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string &text) {
    std::vector<uint8_t> out;
    // Testing i + 1 keeps an empty text from wrapping below zero and leaves out an odd last digit:
    // "0a1b2" gives 0a 1b.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Builds a policy from the suite's name and replaces the direction's session; on failure it
// returns false with the reason in why. An unknown suite returns before the old session is
// touched, but when srtp_create refuses, the old one is already gone and the direction is left
// without keys.
bool makeDirection(Direction &d, bool inbound, const std::string &suite, const std::vector<uint8_t> &key,
                   int mkiValue, int mkiLength, std::string &why) {
    srtp_policy_t policy{};
    if (suite == "AES_CM_128_HMAC_SHA1_80") {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    } else if (suite == "AES_CM_128_HMAC_SHA1_32") {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);  // SRTCP keeps 80 bits (RFC 4568)
    } else if (suite == "AEAD_AES_128_GCM") {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
        why = "unknown suite";
        return false;
    }
    std::vector<uint8_t> material = key;
    // libsrtp is given no key length. The suites above read 30 octets (AES-CM) or 28 (GCM), so the
    // padding covers a key that came too short.
    material.resize(46, 0);
    srtp_master_key_t master{};
    srtp_master_key_t *keys[1] = {&master};
    uint8_t mki[4] = {};
    if (mkiLength > 0) {
        for (int i = 0; i < mkiLength; i++) mki[i] = static_cast<uint8_t>(mkiValue >> (8 * (mkiLength - 1 - i)));
        master.key = material.data();
        master.mki_id = mki;
        master.mki_size = static_cast<unsigned>(mkiLength);
        policy.keys = keys;
        policy.num_master_keys = 1;
    } else {
        policy.key = material.data();
    }
    // The wildcard lets the session take up whatever SSRC appears, so the engine's need not be
    // known when the keys are set.
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.window_size = 128;
    if (d.session != nullptr) srtp_dealloc(d.session);
    d.session = nullptr;
    srtp_err_status_t st = srtp_create(&d.session, &policy);
    if (st != srtp_err_status_ok) {
        why = "srtp_create " + std::to_string(st);
        d.session = nullptr;
        return false;
    }
    d.gcm = suite == "AEAD_AES_128_GCM";
    return true;
}

}  // namespace

// One thread serves both the socket and standard input. Each turn takes at most one datagram and
// then runs the complete command lines read so far; rx, tx, dest, seq and timestamp carry over
// from one command to the next.
int main() {
    // Into a pipe, stdout would be fully buffered, and a test waiting for "port N" or "done" would
    // not see it. Line buffering sends each line out at its newline.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (srtp_init() != srtp_err_status_ok) return 1;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) return 1;
    // The bind asked for port 0, so the kernel chose one; it is read back here to be announced.
    socklen_t len = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len);
    printf("port %u\n", ntohs(self.sin_port));

    Direction rx, tx;
    unsigned txMki = 0, rxMki = 0;  // whether the keys carry an MKI
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Starts between 1000 and 1999. seq and timestamp run on across "send" commands, since libsrtp
    // refuses a sequence number repeated within a session as a replay.
    uint16_t seq = static_cast<uint16_t>(1000 + getpid() % 1000);
    uint32_t timestamp = 0;
    const uint32_t ssrc = 0x5EC0DE00u + static_cast<uint32_t>(getpid() & 0xff);
    std::string pending;
    time_t deadline = time(nullptr) + 120;

    while (time(nullptr) < deadline) {
        pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(fds, 2, 200) <= 0) continue;
        // Handled before the commands of the same turn, so this datagram is checked with the keys
        // set in earlier turns.
        if (fds[1].revents & POLLIN) {
            uint8_t buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Until rx has keys, datagrams are read and dropped without a report.
            if (n >= 2 && rx.session != nullptr) {
                int size = static_cast<int>(n);
                uint8_t pt = buf[1] & 0x7f;
                // RTP and RTCP share the port and are told apart by the second octet. RTCP types
                // 192 to 223 fall on 64 to 95 once the top bit is masked: a sender report, 200,
                // becomes 72. RTP must therefore not use payload types in that range.
                if (pt >= 64 && pt <= 95) {
                    srtp_err_status_t st = srtp_unprotect_rtcp_mki(rx.session, buf, &size, rxMki);
                    if (st == srtp_err_status_ok) printf("rtcp ok %u\n", buf[1]);
                    else printf("rtcp fail %d\n", st);
                } else {
                    srtp_err_status_t st = srtp_unprotect_mki(rx.session, buf, &size, rxMki);
                    if (st == srtp_err_status_ok && size >= 12) {
                        uint32_t s = ntohl(*reinterpret_cast<uint32_t *>(buf + 8));
                        // The payload is taken to start after the fixed 12-octet header; CSRCs or
                        // a header extension would show up in the hex.
                        printf("rtp ok %u %u %u %s\n", (buf[2] << 8) | buf[3], buf[1] & 0x7f, s,
                               toHex(buf + 12, static_cast<size_t>(size - 12)).c_str());
                    } else {
                        printf("rtp fail %d\n", st);
                    }
                }
            }
        }
        // A closed pipe may raise POLLHUP without POLLIN. It has to reach read(), whose 0 ends the
        // loop.
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        char chunk[4096];
        ssize_t n = read(0, chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        size_t nl;
        bool quit = false;
        // A read may bring several lines or part of one. After "dest 5004\nsen" the dest command
        // runs and "sen" waits for the rest.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::istringstream line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            std::string cmd;
            line >> cmd;
            std::string why;
            bool ok = true;
            if (cmd == "key") {
                std::string which, suite, key;
                // Without an MKI on the line both stay 0, and a length of 0 means no MKI.
                int mv = 0, ml = 0;
                line >> which >> suite >> key >> mv >> ml;
                ok = makeDirection(which == "rx" ? rx : tx, which == "rx", suite, fromBase64(key), mv, ml, why);
                (which == "tx" ? txMki : rxMki) = ml > 0;
            } else if (cmd == "dest") {
                int port = 0;
                line >> port;
                dest.sin_port = htons(static_cast<uint16_t>(port));
            } else if (cmd == "send" || cmd == "rtcp") {
                int count = 1, pt = 0;
                std::string hex;
                sockaddr_in to = dest;
                if (cmd == "send") {
                    line >> count >> pt >> hex;
                } else {
                    // With no port on the line the extraction leaves this default alone: after
                    // "dest 5004" the report goes to 5005. to is a copy, so dest itself does not
                    // change.
                    int port = ntohs(dest.sin_port) + 1;
                    line >> port;
                    to.sin_port = htons(static_cast<uint16_t>(port));
                }
                std::vector<uint8_t> payload = fromHex(hex);
                for (int i = 0; i < count && ok; i++) {
                    uint8_t pkt[2048] = {};
                    int size;
                    if (cmd == "send") {
                        // 160 ticks are 20 ms at 8 kHz; the first three packets carry 160, 320 and
                        // 480.
                        timestamp += 160;
                        pkt[0] = 0x80;
                        // Written whole, so a PT above 127 also sets the marker bit: 136 is
                        // payload type 8 with the marker.
                        pkt[1] = static_cast<uint8_t>(pt);
                        *reinterpret_cast<uint16_t *>(pkt + 2) = htons(seq++);
                        *reinterpret_cast<uint32_t *>(pkt + 4) = htonl(timestamp);
                        *reinterpret_cast<uint32_t *>(pkt + 8) = htonl(ssrc);
                        memcpy(pkt + 12, payload.data(), payload.size());
                        size = 12 + static_cast<int>(payload.size());
                    } else {
                        // A sender report without report blocks: 28 octets.
                        pkt[0] = 0x80;
                        // 200 is the sender report. The length field counts 32-bit words less one,
                        // 28 / 4 - 1 = 6, and the RTP timestamp lies at octet 16, behind the SSRC
                        // and the 8 octets of NTP time, which stay zero.
                        pkt[1] = 200;
                        *reinterpret_cast<uint16_t *>(pkt + 2) = htons(6);
                        *reinterpret_cast<uint32_t *>(pkt + 4) = htonl(ssrc);
                        *reinterpret_cast<uint32_t *>(pkt + 16) = htonl(timestamp);
                        size = 28;
                    }
                    srtp_err_status_t st;
                    // Sending before "key tx" is answered with "error protect 1".
                    if (tx.session == nullptr) st = srtp_err_status_fail;
                    else if (cmd == "send")
                        st = srtp_protect_mki(tx.session, pkt, &size, txMki, 0);
                    else
                        st = srtp_protect_rtcp_mki(tx.session, pkt, &size, txMki, 0);
                    // The first failure ends the command; packets before it have already gone out.
                    if (st != srtp_err_status_ok) {
                        why = "protect " + std::to_string(st);
                        ok = false;
                        break;
                    }
                    sendto(fd, pkt, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
                    // Paces the packets. The loop reads no datagrams meanwhile, so with a COUNT of
                    // 50 arrivals wait in the socket for at least 100 ms.
                    usleep(2000);
                }
            } else if (cmd == "quit") {
                quit = true;
            } else {
                ok = false;
                why = "unknown command";
            }
            // One answer per line read, also for "quit"; an empty line counts as an unknown
            // command.
            if (ok) printf("done\n");
            else printf("error %s\n", why.c_str());
            if (quit) break;
        }
        if (quit) break;
    }
    if (rx.session != nullptr) srtp_dealloc(rx.session);
    if (tx.session != nullptr) srtp_dealloc(tx.session);
    close(fd);
    return 0;
}
