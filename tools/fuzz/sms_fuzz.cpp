// Fuzzes the SMS-DELIVER decoder with any bytes (the payload of a DATA link message comes from the
// line) and checks what it gives back: a terminated, well-formed UTF-8 text within its bound and
// a number of semi-octet digits. The same bytes, read as a text to send, must encode into a
// SUBMIT whose septets unpack to what the text maps to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "layers/sms_tpdu.h"

using namespace tarvik;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "sms_fuzz: %s\n", what);
    std::abort();
}

bool wellFormedUtf8(const char *text) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    while (*p != 0) {
        int trail = *p < 0x80 ? 0 : *p >= 0xC2 && *p <= 0xDF ? 1 : *p >= 0xE0 && *p <= 0xEF ? 2 : *p >= 0xF0 && *p <= 0xF4 ? 3 : -1;
        if (trail < 0) return false;
        uint32_t cp = trail == 0 ? *p : *p & (0x3F >> trail);
        for (int i = 1; i <= trail; i++) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[trail] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += trail + 1;
    }
    return true;
}

void checkDecode(const uint8_t *data, size_t size) {
    char text[SMS_TEXT_MAX + 8];
    memset(text, 0x5A, sizeof text);
    char number[25] = "";
    if (decodeSms(data, static_cast<int>(size), text, SMS_TEXT_MAX, number, 24, nullptr, nullptr, nullptr) != 1) return;
    if (memchr(text, 0, SMS_TEXT_MAX) == nullptr) fail("text not terminated within its bound");
    if (text[SMS_TEXT_MAX] != 0x5A) fail("text written beyond its bound");
    if (!wellFormedUtf8(text)) fail("text is not UTF-8");
    if (strlen(number) > 24 || strspn(number, "0123456789*#abc") != strlen(number)) fail("bad number");
}

void checkEncode(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    uint8_t buffer[2 + 300];
    int n = encodeSms(buffer, sizeof buffer, text.c_str(), "+4930123", -1, 0, 1, nullptr, nullptr, nullptr);
    if (n < 0 || n > 5 + 6 + 140) fail("SUBMIT out of bounds");
    uint8_t expected[SMS_MAX_SEPTETS];
    int count = utf82gsm(text.c_str(), expected, SMS_MAX_SEPTETS, nullptr, nullptr);
    const uint8_t *udl = buffer + 2 + 5 + 6 - 1;  // first octet, MR, 6 address octets, PID, DCS
    if (*udl != count) fail("TP-UDL differs from the septet count");
    uint8_t septets[SMS_MAX_SEPTETS];
    convert7To8(udl + 1, septets, count, 0);
    if (memcmp(septets, expected, static_cast<size_t>(count)) != 0) fail("septets do not unpack as packed");
    char back[SMS_TEXT_MAX];
    gsm2Utf8(septets, count, back, sizeof back, nullptr);
    if (!wellFormedUtf8(back)) fail("septets read back as no UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    checkDecode(data, size);
    checkEncode(data, size);
    return 0;
}
