/*
 * Checks the SMS TPDU encoder and decoder, first against octets worked out by hand and then
 * against gammu, run through Python as an independent reader. Small builders assemble PDUs:
 * deliver7 and deliverUcs2 prepare user data and pass it to deliverOf, withDcs patches the coding
 * of a finished one, and submitOf runs the encoder. They use the tested packing and address
 * functions themselves, so the literal octets and the gammu comparison are what tie both
 * directions to outside values. The decode wrapper turns a decoder call into a struct that the
 * table and gammu tests compare.
 */
#include "layers/sms_tpdu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/python_script.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;

std::string hexOf(const uint8_t *p, size_t n) {
    std::string s;
    // Two digits and the terminating zero. The digits are upper case, which matters where the
    // result is compared with Python's output.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}
std::string hexOf(const Bytes &b) { return hexOf(b.data(), b.size()); }

Bytes bytesOf(const char *hex) {
    Bytes out;
    // Reads digits in pairs without separators; a single digit left at the end is dropped.
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        unsigned v;
        sscanf(hex + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// The TPDU of encodeSms without the two octets it leaves for the link header.
Bytes submitOf(const char *text, const char *number, int flash = 0, int reference = 0, int *unmapped = nullptr) {
    // The encoder leaves the first two octets free for link type and length and does not count
    // them in its result, so the TPDU runs from buffer + 2 for n octets.
    uint8_t buffer[300];
    int n = encodeSms(buffer, sizeof buffer, text, number, -1, flash, reference, nullptr, nullptr, unmapped);
    EXPECT_GT(n, 0);
    return n > 0 ? Bytes(buffer + 2, buffer + 2 + n) : Bytes{};
}

Bytes septetsOf(const char *text, int *unmapped = nullptr) {
    // One septet per octet, not yet packed, so a test can compare the codes directly.
    uint8_t s[SMS_MAX_SEPTETS];
    int n = utf82gsm(text, s, SMS_MAX_SEPTETS, unmapped, nullptr);
    return Bytes(s, s + n);
}

// An SMS-DELIVER: first octet, originating address, PID 0, DCS, a fixed time stamp, TP-UDL and
// the user data as given.
Bytes deliverOf(uint8_t first, const Bytes &address, uint8_t dcs, uint8_t udl, const Bytes &ud) {
    // Nothing is checked for consistency: TP-UDL is written as given, even if it does not match
    // the user data, which lets the failure cases build broken messages.
    Bytes p = {first};
    p.insert(p.end(), address.begin(), address.end());
    p.push_back(0x00);
    p.push_back(dcs);
    // Each octet holds two decimal digits with the low half first, so 0x62 is year 26 and 0x43 is
    // minute 34. The last octet is the time zone.
    for (uint8_t o : {0x62, 0x21, 0x41, 0x22, 0x43, 0x05, 0x00}) p.push_back(o);  // 2026-12-14 22:34:50
    p.push_back(udl);
    p.insert(p.end(), ud.begin(), ud.end());
    return p;
}

// A 7-bit DELIVER of `text` with an optional user data header before it.
Bytes deliver7(const char *text, const Bytes &header = {}, const char *number = "4930123") {
    Bytes s = septetsOf(text);
    // The header is rounded up to whole septets so the text starts on a septet boundary. Six
    // octets are 48 bits, and (48 + 6) / 7 gives 7 septets with one fill bit; eight octets are 64
    // bits and give 10 septets with six fill bits.
    int skip = header.empty() ? 0 : static_cast<int>((header.size() * 8 + 6) / 7);
    Bytes all(static_cast<size_t>(skip), 0);
    all.insert(all.end(), s.begin(), s.end());
    Bytes packed((all.size() * 7 + 7) / 8);
    convert8To7(all.data(), static_cast<int>(all.size()), packed.data());
    // The header replaces the zero septets packed in front of the text. Because of the rounding it
    // ends before the first text bit, so no character is damaged.
    for (size_t i = 0; i < header.size(); i++) packed[i] = header[i];
    uint8_t addr[32];
    int a = encodeAddress(number, addr, sizeof addr);
    // 0x44 is 0x04 with the flag that a user data header is present. TP-UDL counts the septets
    // taken by the header too: "part one" behind a 6-octet header gives 7 + 8 = 15.
    return deliverOf(header.empty() ? 0x04 : 0x44, Bytes(addr, addr + a), 0x00, static_cast<uint8_t>(all.size()),
                     packed);
}

// A UCS-2 DELIVER of UTF-16 units.
Bytes deliverUcs2(const std::vector<uint16_t> &units, const Bytes &header = {}) {
    // UCS-2 needs no fill bits after the header, and TP-UDL counts octets here instead of septets.
    // Units go high octet first.
    Bytes ud = header;
    for (uint16_t u : units) {
        ud.push_back(static_cast<uint8_t>(u >> 8));
        ud.push_back(static_cast<uint8_t>(u));
    }
    return deliverOf(header.empty() ? 0x04 : 0x44, bytesOf("0781940321F3"), 0x08, static_cast<uint8_t>(ud.size()),
                     ud);
}

Bytes withDcs(Bytes pdu, uint8_t dcs) {
    // pdu[1] counts digits, two to an octet, rounded up. With 7 digits the index is 2 + 4 + 2 = 8:
    // the address ends at 6, PID is at 7 and DCS at 8.
    pdu[2 + (pdu[1] + 1) / 2 + 1 + 1] = dcs;  // first octet, address, PID
    return pdu;
}

struct Decoded {
    int ok;
    std::string text;
    std::string number;
    int unmapped;
};

Decoded decode(const Bytes &pdu) {
    char text[SMS_TEXT_MAX];
    // The preset text shows whether the decoder wrote a number at all; cases where it must keep
    // its hands off expect "unchanged".
    char number[25] = "unchanged";
    Decoded d{};
    d.ok = decodeSms(pdu.data(), static_cast<int>(pdu.size()), text, sizeof text, number, 24, nullptr, nullptr,
                     &d.unmapped);
    // The text buffer is not initialised, so it is read only after the decoder has reported
    // success.
    if (d.ok == 1) d.text = text;
    d.number = number;
    return d;
}

TEST(SmsTpdu, WorkedExamplesByValue) {
    uint8_t out[32];
    EXPECT_EQ(hexOf(out, static_cast<size_t>(encodeAddress("+123", out, sizeof out))), "039121F3");
    // The space is dropped and not counted: three digits, type 81 because there is no plus sign,
    // digit pairs swapped, and F filling the last half octet.
    EXPECT_EQ(hexOf(out, static_cast<size_t>(encodeAddress("4 56", out, sizeof out))), "038154F6");
    EXPECT_EQ(hexOf(out, static_cast<size_t>(encodeAddress("", out, sizeof out))), "0081");
    // Five digits need three octets besides length and type, five in total, so a buffer of four is
    // refused.
    EXPECT_EQ(encodeAddress("12345", out, 4), -1);

    // 3GPP TS 23.038's packing example and the spelled-out first octets.
    uint8_t packed[16];
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o', 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(hexOf(packed, static_cast<size_t>(convert8To7(hello, 10, packed))), "E8329BFD4697D9EC37");
    uint8_t back[16];
    EXPECT_EQ(convert7To8(packed, back, 10, 0), 10);
    EXPECT_EQ(Bytes(back, back + 10), Bytes(hello, hello + 10));
    // The count of 10 includes the 7 skipped septets, so three characters come out. This is how
    // the decoder steps over a user data header.
    EXPECT_EQ(convert7To8(packed, back, 10, 7), 3);
    EXPECT_EQ(Bytes(back, back + 3), (Bytes{'l', 'l', 'o'}));

    // The reference is one octet wide, so 0x107 goes out as 07.
    EXPECT_EQ(hexOf(submitOf("abc", "+123", 0, 0x107)), "0107039121F300000361F118");
    // Flash changes the coding octet from 00 to F0, and the number without a plus sign gets type
    // 81.
    EXPECT_EQ(hexOf(submitOf("abc", "456", 1, 0)), "0100038154F600F00361F118");
    EXPECT_EQ(bcd2i(0x21), 12);
}

TEST(SmsTpdu, TextToSeptetsAndBack) {
    struct Case {
        const char *name;
        const char *utf8;
        const char *septets;
        int unmapped;
        const char *back;  // the text read back, when not the same
    };
    // A character outside the GSM alphabet becomes one space and counts once, however many octets
    // it has, while each invalid octet counts by itself. FF FE AC 20 therefore gives four spaces
    // but three unmapped characters, the last being a real space.
    const Case kCases[] = {
        {"ascii", "Hi @ $1", "486920002002 31", 0, nullptr},
        {"umlauts", "Gr\xC3\xBC\xC3\x9F" "e", "47727E1E65", 0, nullptr},
        {"escapes", "[\\]^{|}~", "1B3C1B2F1B3E1B141B281B401B291B3D", 0, nullptr},
        {"euro", "\xE2\x82\xAC", "1B65", 0, nullptr},
        {"underscore and controls", "_\n\r", "110A0D", 0, nullptr},
        {"greek and accents", "\xCE\x94\xC3\xA9\xC3\xA0\xC2\xBF", "10057F60", 0, nullptr},
        {"grave accent is not GSM", "a`b", "612062", 1, "a b"},
        {"CJK is not GSM", "\xE6\x97\xA5x", "2078", 1, " x"},
        {"invalid UTF-8 bytes", "\xFF\xFE\xAC\x20", "20202020", 3, "    "},
        {"cut sequence", "a\xC3", "6120", 1, "a "},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Starts at -1 so that an expected 0 passes only if the encoder really wrote the count.
        int unmapped = -1;
        Bytes s = septetsOf(c.utf8, &unmapped);
        std::string expected = c.septets;
        // Blanks in the expected digits are for reading only and are removed before the
        // comparison.
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        EXPECT_EQ(hexOf(s), expected);
        EXPECT_EQ(unmapped, c.unmapped);
        char text[SMS_TEXT_MAX];
        gsm2Utf8(s.data(), static_cast<int>(s.size()), text, sizeof text, nullptr);
        EXPECT_STREQ(text, c.back != nullptr ? c.back : c.utf8);
    }
}

TEST(SmsTpdu, LongTextsAreCutAtWholeCharacters) {
    std::string plain(161, 'x');
    uint8_t s[SMS_MAX_SEPTETS];
    bool cut = false;
    EXPECT_EQ(utf82gsm(plain.c_str(), s, SMS_MAX_SEPTETS, nullptr, &cut), 160);
    EXPECT_TRUE(cut);
    Bytes pdu = submitOf(plain.c_str(), "1");
    // Index 7 follows from the one-digit number: first octet, reference, address length, type, one
    // digit octet, PID and DCS come before it. The 160 septets then fill 160 * 7 / 8 = 140 octets.
    EXPECT_EQ(pdu[7], 160);            // TP-UDL
    EXPECT_EQ(pdu.size(), 8u + 140u);  // header + 160 septets packed
    // A two-septet character that does not fit is left out whole: no dangling escape.
    std::string euro = std::string(159, 'x') + "\xE2\x82\xAC";
    // 159 septets plus two for the euro sign would be 161, so the sign is dropped and one septet
    // stays unused.
    EXPECT_EQ(utf82gsm(euro.c_str(), s, SMS_MAX_SEPTETS, nullptr, &cut), 159);
    EXPECT_TRUE(cut);
    EXPECT_EQ(utf82gsm(std::string(160, 'x').c_str(), s, SMS_MAX_SEPTETS, nullptr, &cut), 160);
    EXPECT_FALSE(cut);
}

TEST(SmsTpdu, DeliverCases) {
    const Bytes concat = {0x05, 0x00, 0x03, 0x07, 0x02, 0x01};  // part 1 of 2 of message 7
    struct Case {
        const char *name;
        Bytes pdu;
        int ok;
        const char *text;
        const char *number;
    };
    Bytes intl = deliver7("hi");
    intl[2] = 0x91;
    Bytes alnum = deliver7("hi");
    alnum[2] = 0xD0;
    Bytes udl161 = deliver7(std::string(160, 'y').c_str());
    // The index adds up first octet, six address octets, PID, DCS and seven time stamp octets,
    // which puts TP-UDL at 16.
    udl161[1 + 6 + 1 + 1 + 7] = 161;  // claims one more septet than there is room for
    // 161 septets need 141 octets and 142 are now present, so the PDU must be refused for its
    // count and not for missing data.
    udl161.insert(udl161.end(), {0, 0});
    Bytes shortUd = deliver7("hello");
    shortUd.pop_back();
    Bytes hugeHeader = deliver7("hello", {0x05, 0, 3, 7, 2, 1});
    // The octet after TP-UDL is the header length. It now claims 32 octets, while the 12 septets
    // of this message fill 11.
    hugeHeader[1 + 6 + 1 + 1 + 7 + 1] = 0x20;  // UDHL beyond the user data
    Bytes udhiNoData = deliverOf(0x44, bytesOf("0281F1"), 0x00, 0, {});
    const Case kCases[] = {
        {"7-bit", deliver7("Hello, world!"), 1, "Hello, world!", "4930123"},
        {"7-bit escapes and euro", deliver7("{x} \xE2\x82\xAC 5"), 1, "{x} \xE2\x82\xAC 5", "4930123"},
        {"7-bit with 6-octet header skips 7 septets", deliver7("part one", concat), 1, "part one", "4930123"},
        {"7-bit with 8-octet header skips 10 septets", deliver7("abc", {7, 0, 3, 7, 2, 1, 0x08, 0}), 1, "abc",
         "4930123"},
        {"empty", deliverOf(0x04, bytesOf("0281F1"), 0x00, 0, {}), 1, "", "1"},
        {"odd number", deliver7("x", {}, "12345"), 1, "x", "12345"},
        {"international number leaves the number alone", intl, 1, "hi", "unchanged"},
        {"alphanumeric address leaves the number alone", alnum, 1, "hi", "unchanged"},
        {"UCS-2", deliverUcs2({'G', 0xFC, 0x20AC, 0x65E5, 0xD83D, 0xDE00}), 1,
         "G\xC3\xBC\xE2\x82\xAC\xE6\x97\xA5\xF0\x9F\x98\x80", "4930123"},
        {"UCS-2 with odd header", deliverUcs2({'o', 'k'}, {0x04, 0, 2, 9, 9}), 1, "ok", "4930123"},
        {"UCS-2 unpaired surrogate", deliverUcs2({'a', 0xD83D}), 0, nullptr, nullptr},
        {"UCS-2 odd length", deliverOf(0x04, bytesOf("0281F1"), 0x08, 3, {0, 'a', 0}), 0, nullptr, nullptr},
        {"8-bit data", deliverOf(0x04, bytesOf("0281F1"), 0x04, 3, {'o', 'k', 0xE9}), 1, "ok ", "1"},
        {"8-bit data of class 1", deliverOf(0x04, bytesOf("0281F1"), 0xF5, 2, {'o', 'k'}), 1, "ok", "1"},
        {"7-bit of class 1 in the general group", withDcs(deliver7("class one"), 0x11), 1, "class one", "4930123"},
        {"7-bit with class bits but no class", withDcs(deliver7("no class"), 0x01), 1, "no class", "4930123"},
        {"UCS-2 of class 0", withDcs(deliverUcs2({'o', 'k'}), 0x18), 1, "ok", "4930123"},
        {"TP-UDL 161", udl161, 0, nullptr, nullptr},
        {"user data shorter than TP-UDL", shortUd, 0, nullptr, nullptr},
        {"header beyond the user data", hugeHeader, 0, nullptr, nullptr},
        {"header flag without user data", udhiNoData, 0, nullptr, nullptr},
        {"no time stamp", bytesOf("040281F10000"), 0, nullptr, nullptr},
        {"address cut", bytesOf("040B91"), 0, nullptr, nullptr},
        {"nothing", Bytes{}, 0, nullptr, nullptr},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.pdu);
        EXPECT_EQ(d.ok, c.ok) << hexOf(c.pdu);
        // Failing cases have null for text and number, so they must not reach the string
        // comparisons.
        if (c.ok != 1) continue;
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.number, c.number);
    }
}

// Our SUBMITs read by gammu, and DELIVERs read by both gammu and us, must give the same texts.
constexpr char kGammuReader[] = R"PY(
import sys, gammu
for line in sys.stdin:
    pdu = bytes.fromhex(line.strip())
    try:
        m = gammu.DecodePDU(pdu, False)
        print(m['Type'], m['Number'] or '-', m['Text'].encode('utf-8', 'replace').hex() or '-', m['MessageReference'],
              m['Class'], flush=True)
    except Exception as e:
        print('error', type(e).__name__, flush=True)
)PY";

// One PDU goes in per line and one line comes back for each, in the same order. A setup failure
// returns an empty list, which the caller notices by comparing the counts.
std::vector<std::string> readWithGammu(const std::vector<Bytes> &pdus) {
    if (testTempDir().empty()) return {};
    const std::string input = testTempDir() + "sms_pdus.txt";
    FILE *f = fopen(input.c_str(), "w");
    if (f == nullptr) return {};
    for (const Bytes &p : pdus) fprintf(f, "%s\n", hexOf(p).c_str());
    // Closing the file writes out what is still buffered, so this has to come before the script
    // reads it.
    fclose(f);
    FILE *out = startPythonScript("sms_gammu_reader.py", kGammuReader, "< " + input);
    if (out == nullptr) return {};
    std::vector<std::string> lines;
    char line[2048];
    while (fgets(line, sizeof line, out) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        lines.push_back(line);
    }
    EXPECT_EQ(pclose(out), 0);
    return lines;
}

// gammu (1.42) counts an escape pair as one of TP-UDL's septets and reads on past the user data
// by one character per escape; for such texts only what TP-UDL covers is compared.
void expectGammuLine(const std::string &line, const char *type, const std::string &number, const std::string &text,
                     int reference, int klass) {
    char head[256];
    snprintf(head, sizeof head, "%s %s ", type, number.empty() ? "-" : number.c_str());
    char tail[64];
    snprintf(tail, sizeof tail, " %d %d", reference, klass);
    std::string hex = text.empty() ? "-" : hexOf(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    // Python's hex() writes lower case, hexOf upper case.
    for (char &c : hex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(line.substr(0, strlen(head)), head);
    // Without this check a short line would make the size subtractions below wrap around.
    ASSERT_GE(line.size(), strlen(head) + strlen(tail));
    EXPECT_EQ(line.substr(line.size() - strlen(tail)), tail);
    std::string theirs = line.substr(strlen(head), line.size() - strlen(head) - strlen(tail));
    bool escapes = false;
    for (char c : std::string("[]{}|~^\\")) escapes |= text.find(c) != std::string::npos;
    escapes |= text.find("\xE2\x82\xAC") != std::string::npos;
    // For a text with escapes the line may be longer than ours, so our hex only has to be its
    // beginning.
    if (escapes)
        EXPECT_EQ(theirs.substr(0, hex.size()), hex);
    else
        EXPECT_EQ(theirs, hex);
}

TEST(SmsTpduPeer, GammuReadsOurSubmitsAndAgreesOnDelivers) {
    if (system("/usr/bin/python3 -c 'import gammu' 2>/dev/null") != 0) GTEST_SKIP() << "python3-gammu is missing";
    struct Submit {
        const char *text;
        const char *number;
        int flash;
        int reference;
        const char *gammuNumber;
    };
    // Static because the table below keeps a bare pointer to its characters.
    static const std::string kLong(170, 'z');
    const Submit kSubmits[] = {
        {"abc", "+123", 0, 7, "+123"},
        {"Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, 5\xE2\x82\xAC [x] {y} ^~|\\", "0301234567", 0, 255, "0301234567"},
        {"@\xC2\xA3$\xC2\xA5\xC3\xA8\xC3\xA9\xC3\xB9\xC3\xAC\xC3\xB2\xC3\x87\xC3\x98\xC3\xB8\xC3\x85\xC3\xA5"
         "\xCE\x94_\xCE\xA6\xCE\x93\xCE\x9B\xCE\xA9\xCE\xA0\xCE\xA8\xCE\xA3\xCE\x98\xCE\x9E\xC3\x86\xC3\xA6\xC3\x89"
         "\xC2\xA4\xC2\xA1\xC3\x84\xC3\x96\xC3\x91\xC3\x9C\xC2\xA7\xC2\xBF\xC3\xA4\xC3\xB6\xC3\xB1\xC3\xBC\xC3\xA0",
         "12", 0, 1, "12"},
        {"flash", "+49 30 1234", 1, 2, "+49301234"},
        {kLong.c_str(), "1", 0, 3, "1"},
    };
    std::vector<Bytes> pdus;
    for (const Submit &s : kSubmits) pdus.push_back(submitOf(s.text, s.number, s.flash, s.reference));
    std::vector<Bytes> delivers = {
        deliver7("Hello from the centre"),
        withDcs(deliver7("class one"), 0x11),
        withDcs(deliver7("no class"), 0x01),
        deliver7("\xC3\x84rger \xE2\x82\xAC 10 {a} [b] ~ \\ | ^"),
        deliver7("part one of two", {0x05, 0x00, 0x03, 0x07, 0x02, 0x01}),
        deliverUcs2({'G', 0xFC, 0x20AC, 0x65E5, 0x672C, 0xD83D, 0xDE00}),
        deliverUcs2({'o', 'k', '!'}, {0x05, 0x00, 0x03, 0x09, 0x02, 0x02}),
    };
    pdus.insert(pdus.end(), delivers.begin(), delivers.end());
    std::vector<std::string> lines = readWithGammu(pdus);
    // Has to stop the test on a mismatch, since lines[i] is read without a further range check; i
    // runs on from the SUBMITs to the DELIVERs.
    ASSERT_EQ(lines.size(), pdus.size());
    size_t i = 0;
    for (const Submit &s : kSubmits) {
        SCOPED_TRACE(lines[i]);
        std::string text = s.text;
        // Cutting by octets works because the one text longer than 160 octets is plain ASCII, with
        // one septet per octet.
        if (text.size() > 160) text.resize(160);
        expectGammuLine(lines[i], "Submit", s.gammuNumber, text, s.reference, s.flash != 0 ? 0 : -1);
        i++;
    }
    for (const Bytes &d : delivers) {
        SCOPED_TRACE(lines[i]);
        Decoded ours = decode(d);
        ASSERT_EQ(ours.ok, 1);
        // Reads the coding octet back at the index withDcs uses. Only 0x11 carries a class here;
        // 0x01 has class bits without the flag that makes them count, so gammu must report -1.
        expectGammuLine(lines[i], "Deliver", ours.number, ours.text, 0, d[2 + (d[1] + 1) / 2 + 2] == 0x11 ? 1 : -1);
        i++;
    }
}

}  // namespace
}  // namespace tarvik
