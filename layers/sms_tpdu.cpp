/*
 * Converts between UTF-8 texts and the packed octets of SMS transfer PDUs. Sending runs through
 * encodeSms: utf82gsm maps the text to septets, encodeAddress packs the number, and convert8To7
 * packs the septets behind the fixed fields. Receiving runs through decodeSms, which walks the
 * fields in order with a bounded cursor and lets the coding octet pick the route: convert7To8 then
 * gsm2Utf8, gsm2Utf8 alone, or ConvertUTF16toUTF8. Both directions share the constant character
 * tables and keep their working data in locals and the caller's buffers, so no call depends on an
 * earlier one.
 */
#include "layers/sms_tpdu.h"

#include <cstring>

namespace tarvik {
namespace {

// The GSM 7-bit default alphabet by septet value, as Unicode code points. 0x1B is the escape to
// the extension table; decoded alone it reads as a blank.
constexpr uint16_t kGsmBasic[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,  // @ £ $ ¥ è é ù ì
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5,  // ò Ç LF Ø ø CR Å å
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // Δ _ Φ Γ Λ Ω Π Ψ
    0x03A3, 0x0398, 0x039E, 0x0020, 0x00C6, 0x00E6, 0x00DF, 0x00C9,  // Σ Θ Ξ ESC Æ æ ß É
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027,  //   ! " # ¤ % & '
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // ¡ A ..
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,  // .. Z Ä Ö Ñ Ü §
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // ¿ a ..
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,  // .. z ä ö ñ ü à
};

struct GsmExtension {
    uint8_t septet;  // follows the escape
    uint16_t code;
};
constexpr GsmExtension kGsmExtension[] = {
    {0x0A, 0x000C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
    {0x3C, '['},    {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC},  // € last
};

// 0x20 is the space both as a septet and as a code point, so the encoder and the decoder can share
// this value.
constexpr uint8_t kBlank = 0x20;
// Negative, so it matches no table entry and septetsOf answers 0; utf82gsm then counts the byte as
// unmapped and sends a blank.
constexpr int kNoChar = -1;

// Reads one UTF-8 character at text[*pos] and advances *pos; returns the code point, or kNoChar
// for a byte that does not begin a well-formed character (then *pos moves by one byte).
int32_t nextCodePoint(const uint8_t *text, size_t *pos) {
    uint8_t b = text[*pos];
    int trail;
    int32_t cp;
    if (b < 0x80) {
        ++*pos;
        return b;
    } else if (b >= 0xC2 && b <= 0xDF) {
        // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of
        // ASCII characters.
        trail = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        trail = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        trail = 3, cp = b & 0x07;
    } else {
        ++*pos;
        return kNoChar;
    }
    for (int i = 1; i <= trail; i++) {
        uint8_t t = text[*pos + i];  // the NUL stops this: it is no trail byte
        if ((t & 0xC0) != 0x80) {
            // Moving one byte, not the whole sequence, gives the next byte its own chance: E2 41
            // yields kNoChar for E2 and then 'A'.
            ++*pos;
            return kNoChar;
        }
        cp = cp << 6 | (t & 0x3F);
    }
    // Smallest code point that needs each number of trail bytes. E0 80 80 decodes to 0, below the
    // 0x800 for two trail bytes, and is refused as overlong.
    static constexpr int32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[trail] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*pos;
        return kNoChar;
    }
    *pos += trail + 1;
    return cp;
}

// The septets of one code point: 1 or 2 (escape first), or 0 when the alphabet lacks it.
int septetsOf(int32_t cp, uint8_t out[2]) {
    if (cp < 0) return 0;
    for (int i = 0; i < 128; i++) {
        // The table holds a space at the escape's place, and 0x1B comes before 0x20 in this scan.
        // Without the exclusion every space would be encoded as a lone escape.
        if (i != SMS_GSM_ESCAPE && kGsmBasic[i] == cp) {
            out[0] = static_cast<uint8_t>(i);
            return 1;
        }
    }
    for (const GsmExtension &e : kGsmExtension) {
        if (e.code == cp) {
            // For example '{' becomes 1B 28 and the euro sign 1B 65.
            out[0] = SMS_GSM_ESCAPE;
            out[1] = e.septet;
            return 2;
        }
    }
    return 0;
}

// Appends the UTF-8 form of cp; returns false when it does not fit with a NUL behind it.
bool putUtf8(char *out, int size, int *len, uint32_t cp) {
    uint8_t b[4];
    int n;
    if (cp < 0x80) {
        b[0] = static_cast<uint8_t>(cp), n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<uint8_t>(0xC0 | cp >> 6), b[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F)), n = 2;
    } else {
        // Three bytes are enough here: code points come from the two tables, whose largest is
        // 0x20AC, written as E2 82 AC.
        b[0] = static_cast<uint8_t>(0xE0 | cp >> 12), b[1] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
        b[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F)), n = 3;
    }
    // Tested before anything is copied, so a character is written whole or not at all.
    if (*len + n >= size) return false;
    memcpy(out + *len, b, static_cast<size_t>(n));
    *len += n;
    return true;
}

// Reads TPDU octets from a cursor; every read is bounded by what is left.
struct TpduCursor {
    // The octets from at up to at + remaining are the unread part of the PDU; both fields must
    // move together.
    const uint8_t *at;
    int remaining;
};

// get_from_tpdu copies n octets and advances the cursor: 0, or 1 when fewer than n are left.
int get_from_tpdu(uint8_t *destination, TpduCursor *cursor, int n) {
    // A failed read leaves the cursor and the destination untouched.
    if (n < 0 || cursor->remaining < n) return 1;
    if (destination != nullptr && n > 0) memcpy(destination, cursor->at, static_cast<size_t>(n));
    cursor->at += n;
    cursor->remaining -= n;
    return 0;
}

// Indexed by an address nibble from 0 to 14. Nibble 15 is filler and must be caught before the
// lookup, as it would hit the terminating NUL.
constexpr char kSemiOctetDigits[] = "0123456789*#abc";

enum class SmsAlphabet { gsm7, data8, ucs2 };

// The alphabet a TP-DCS names; reserved codings count as the default alphabet.
SmsAlphabet alphabetOf(uint8_t dcs) {
    switch (dcs >> 4) {
    case 0x0: case 0x1: case 0x2: case 0x3:  // general data coding
    case 0x4: case 0x5: case 0x6: case 0x7:  // the same, marked for automatic deletion
        // Bits 2 and 3 select the alphabet: 0x04 gives data8, 0x08 and 0x18 give ucs2, 0x00 and
        // the reserved 0x0C give gsm7.
        if ((dcs & 0x0C) == 0x04) return SmsAlphabet::data8;
        return (dcs & 0x0C) == 0x08 ? SmsAlphabet::ucs2 : SmsAlphabet::gsm7;
    case 0xE:  // message waiting indication, UCS-2 text
        return SmsAlphabet::ucs2;
    case 0xF:  // data coding and message class
        return (dcs & 0x04) != 0 ? SmsAlphabet::data8 : SmsAlphabet::gsm7;
    default:
        return SmsAlphabet::gsm7;
    }
}

// Expects variables named log and logContext where it is used. The do/while form makes it one
// statement, so it can follow an if without braces, and the arguments are not evaluated when log
// is null.
#define SMS_LOG(...)                                      \
    do {                                                  \
        if (log != nullptr) log(logContext, TK_LOG_LAYER, 1, __VA_ARGS__); \
    } while (0)

}  // namespace

// The digits are stored swapped: 0x42 reads as 24.
int bcd2i(uint8_t octet) { return (octet & 0x0F) * 10 + (octet >> 4); }

int convert8To7(const uint8_t *septets, int count, uint8_t *out) {
    int octets = (count * 7 + 7) / 8;
    // The loop merges bits with OR, so stale contents of out would corrupt the result.
    memset(out, 0, static_cast<size_t>(octets));
    for (int i = 0; i < count; i++) {
        // Septet i starts at bit 7 * i. The septets 68 65 pack to E8 32: the lowest bit of 65
        // fills the top of the first octet and its other six bits go to the second.
        unsigned bit = static_cast<unsigned>(i) * 7;
        unsigned v = (septets[i] & 0x7Fu) << (bit % 8);
        out[bit / 8] |= static_cast<uint8_t>(v);
        // A septet reaches the next octet only when it starts at bit 2 or later. With 8 septets in
        // 7 octets the last one starts at bit 1 of octet 6, and an unconditional write would touch
        // an eighth octet.
        if (bit % 8 > 1) out[bit / 8 + 1] |= static_cast<uint8_t>(v >> 8);
    }
    return octets;
}

int convert7To8(const uint8_t *octets, uint8_t *septetsOut, int count, int first) {
    if (first < 0) first = 0;
    int n = 0;
    for (int i = first; i < count; i++) {
        // Positions count from the start of the user data even when first is above 0, so a skipped
        // header keeps the later septets aligned.
        unsigned bit = static_cast<unsigned>(i) * 7;
        unsigned v = octets[bit / 8] >> (bit % 8);
        // The same boundary rule as in convert8To7; it keeps the read inside the packed octets.
        if (bit % 8 > 1) v |= static_cast<unsigned>(octets[bit / 8 + 1]) << (8 - bit % 8);
        septetsOut[n++] = static_cast<uint8_t>(v & 0x7F);
    }
    return n;
}

int utf82gsm(const char *text, uint8_t *septetsOut, int length, int *unmappedOut, bool *cutOut) {
    const auto *t = reinterpret_cast<const uint8_t *>(text != nullptr ? text : "");
    int limit = length < SMS_MAX_SEPTETS ? length : SMS_MAX_SEPTETS;
    int count = 0, unmapped = 0;
    size_t pos = 0;
    bool cut = false;
    while (t[pos] != 0) {
        int32_t cp = nextCodePoint(t, &pos);
        uint8_t s[2] = {kBlank, 0};
        int n = septetsOf(cp, s);
        if (n == 0) {
            unmapped++;
            n = 1;
            s[0] = kBlank;
        }
        // The septets of a character are tested together, so an escape is never left without its
        // follower. With 159 of 160 used, '{' ends the text and the last place stays empty.
        if (count + n > limit) {
            cut = true;
            break;
        }
        memcpy(septetsOut + count, s, static_cast<size_t>(n));
        count += n;
    }
    if (unmappedOut != nullptr) *unmappedOut = unmapped;
    if (cutOut != nullptr) *cutOut = cut;
    return count;
}

int gsm2Utf8(const uint8_t *septets, int count, char *textOut, int textSize, int *unmappedOut) {
    int len = 0, unmapped = 0;
    // Without room for the NUL nothing is written, *unmappedOut included.
    if (textSize <= 0) return 0;
    for (int i = 0; i < count; i++) {
        uint8_t s = septets[i];
        uint32_t cp = kBlank;
        if (s >= 0x80) {
            unmapped++;
        } else if (s != SMS_GSM_ESCAPE) {
            cp = kGsmBasic[s];
        } else if (i + 1 < count) {
            // Steps over the follower as well, so it is not decoded a second time.
            uint8_t e = septets[++i];
            // An extension code that is not defined reads as its basic character.
            cp = e < 0x80 ? kGsmBasic[e] : kBlank;
            if (e >= 0x80) unmapped++;
            // Runs after the basic lookup and overrides it: 1B 65 is first taken as 'e' and then
            // becomes the euro sign.
            for (const GsmExtension &x : kGsmExtension)
                if (x.septet == e) cp = x.code;
        }
        if (!putUtf8(textOut, textSize, &len, cp)) break;
    }
    textOut[len] = '\0';
    if (unmappedOut != nullptr) *unmappedOut = unmapped;
    return len;
}

int encodeAddress(const char *number, uint8_t *out, int length) {
    if (number == nullptr) number = "";
    int digits = 0;
    // Characters other than digits are skipped, so spaces and dashes in a number do no harm; the
    // count is needed before writing for the fit check.
    for (const char *p = number; *p != '\0'; p++)
        if (*p >= '0' && *p <= '9') digits++;
    // The digit count has to fit one octet. The two octets added are that count and the address
    // type.
    if (digits > 255 || 2 + (digits + 1) / 2 > length) return -1;
    out[0] = static_cast<uint8_t>(digits);
    out[1] = strchr(number, '+') != nullptr ? 0x91 : 0x81;
    int i = 0;
    for (const char *p = number; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') continue;
        uint8_t d = static_cast<uint8_t>(*p - '0');
        // The earlier digit of a pair goes in the low nibble, with F above it as filler until a
        // second digit replaces it. "123" gives 03 81 21 F3.
        if (i % 2 == 0)
            out[2 + i / 2] = static_cast<uint8_t>(0xF0 | d);
        else
            out[2 + i / 2] = static_cast<uint8_t>((out[2 + i / 2] & 0x0F) | d << 4);
        i++;
    }
    return 2 + (digits + 1) / 2;
}

// Everything that decides the length is worked out in local buffers first, so buffer is untouched
// when -1 is returned; *unmappedOut is set by then. The returned length leaves out the two octets
// reserved in front.
int encodeSms(uint8_t *buffer, int size, const char *text, const char *number, int dataCodingOverride, int flash,
              int messageReference, SmsLogFn log, TkChannel *logContext, int *unmappedOut) {
    uint8_t septets[SMS_MAX_SEPTETS];
    int unmapped = 0;
    bool cut = false;
    int count = utf82gsm(text, septets, SMS_MAX_SEPTETS, &unmapped, &cut);
    if (unmappedOut != nullptr) *unmappedOut = unmapped;
    if (log != nullptr && unmapped > 0)
        log(logContext, TK_LOG_LAYER, 0, "(%s) %d characters outside the GSM alphabet sent as blanks", __func__,
            unmapped);
    if (log != nullptr && cut)
        log(logContext, TK_LOG_LAYER, 0, "(%s) text longer than %d septets cut", __func__, SMS_MAX_SEPTETS);

    int packed = (count * 7 + 7) / 8;
    // Largest address: 255 digits take 128 octets, behind the count and the type.
    uint8_t address[2 + 128];
    int addressLength = encodeAddress(number, address, static_cast<int>(sizeof address));
    // Five octets are fixed: first octet, reference, PID, DCS and length. With 11 digits (8
    // address octets) and 5 septets (5 octets) the TPDU is 18 octets and size must be at least 20.
    if (addressLength < 0 || size < 2 + 5 + addressLength + packed) return -1;
    uint8_t *p = buffer + 2;
    *p++ = 0x01;  // SMS-SUBMIT, no validity period, reply path, status report or header
    *p++ = static_cast<uint8_t>(messageReference);
    memcpy(p, address, static_cast<size_t>(addressLength));
    p += addressLength;
    *p++ = 0x00;  // TP-PID
    if (dataCodingOverride >= 0)
        *p++ = static_cast<uint8_t>(dataCodingOverride);
    else
        *p++ = flash != 0 ? 0xF0 : 0x00;
    *p++ = static_cast<uint8_t>(count);
    convert8To7(septets, count, p);
    return 5 + addressLength + packed;
}

int ConvertUTF16toUTF8(const uint16_t **sourceStart, const uint16_t *sourceEnd, uint8_t **targetStart,
                       uint8_t *targetEnd, int flags) {
    const uint16_t *s = *sourceStart;
    uint8_t *t = *targetStart;
    int result = SMS_UTF_OK;
    while (s < sourceEnd) {
        // Remembered so that each error exit can step back, leaving *sourceStart at the first unit
        // that was not converted.
        const uint16_t *start = s;
        uint32_t ch = *s++;
        if (ch >= 0xD800 && ch <= 0xDBFF) {
            if (s >= sourceEnd) {
                s = start;
                result = SMS_UTF_SOURCE_EXHAUSTED;
                break;
            }
            uint32_t low = *s;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600.
                ch = ((ch - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
                s++;
            } else if (flags == SMS_UTF_STRICT) {
                s = start;
                result = SMS_UTF_ILLEGAL;
                break;
            }
        } else if (flags == SMS_UTF_STRICT && ch >= 0xDC00 && ch <= 0xDFFF) {
            s = start;
            result = SMS_UTF_ILLEGAL;
            break;
        }
        int n = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
        // Checked before writing, so the target never ends in a partial character.
        if (targetEnd - t < n) {
            s = start;
            result = SMS_UTF_TARGET_EXHAUSTED;
            break;
        }
        static constexpr uint8_t kFirstByteMark[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
        // Fills the trail bytes from the last to the first, six bits each; what remains in ch are
        // the bits for the lead byte.
        for (int i = n - 1; i > 0; i--) {
            t[i] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
            ch >>= 6;
        }
        t[0] = static_cast<uint8_t>(ch | kFirstByteMark[n]);
        t += n;
    }
    *sourceStart = s;
    *targetStart = t;
    return result;
}

// Reads the fields strictly in PDU order, since each read starts where the last one ended. A later
// field can still fail after the number was stored, so numberOut may have been written although 0
// is returned.
int decodeSms(const uint8_t *tpdu, int length, char *textOut, int textSize, char *numberOut, int numberMax,
              SmsLogFn log, TkChannel *logContext, int *unmappedOut) {
    if (unmappedOut != nullptr) *unmappedOut = 0;
    // The minimum textSize covers 160 characters of three bytes and the NUL, so a text that passes
    // the length check below is not truncated.
    if (tpdu == nullptr || length < 0 || textOut == nullptr || textSize < SMS_TEXT_MAX) return 0;
    textOut[0] = '\0';
    TpduCursor c = {tpdu, length};

    uint8_t first = 0;
    if (get_from_tpdu(&first, &c, 1) != 0) {
        SMS_LOG("pdu0");
        return 0;
    }
    bool udhi = (first & 0x40) != 0;

    uint8_t oaDigits = 0;
    if (get_from_tpdu(&oaDigits, &c, 1) != 0) {
        SMS_LOG("pdu1");
        return 0;
    }
    uint8_t oa[1 + 128];
    // The count covers digits without the type octet: 11 digits take 6 + 1 octets, and 255 take
    // 129, exactly the size of oa.
    int oaOctets = (oaDigits + 1) / 2 + 1;
    if (get_from_tpdu(oa, &c, oaOctets) != 0) {
        SMS_LOG("pdu2");
        return 0;
    }
    if ((oa[0] == 0x81 || oa[0] == 0x00) && numberOut != nullptr && numberMax >= 0) {
        int n = 0;
        // Stopping at numberMax leaves the last of the numberMax + 1 bytes for the NUL.
        for (int i = 0; i < oaDigits && n < numberMax; i++) {
            uint8_t pair = oa[1 + i / 2];
            uint8_t nibble = (i % 2 == 0) ? (pair & 0x0F) : (pair >> 4);
            if (nibble == 0x0F) break;  // filler of an odd count
            numberOut[n++] = kSemiOctetDigits[nibble];
        }
        numberOut[n] = '\0';
        SMS_LOG("Caller number '%s'\n", numberOut);
    }

    uint8_t pid = 0, dcs = 0, udl = 0;
    if (get_from_tpdu(&pid, &c, 1) != 0) {
        SMS_LOG("pdu3");
        return 0;
    }
    SMS_LOG("PID=%04x len=%d", pid, c.remaining);
    if (get_from_tpdu(&dcs, &c, 1) != 0) {
        SMS_LOG("pdu4");
        return 0;
    }
    SMS_LOG("DCS=%04x len=%d", dcs, c.remaining);
    uint8_t scts[7];
    if (get_from_tpdu(scts, &c, 7) != 0) {
        SMS_LOG("pdu5");
        return 0;
    }
    SMS_LOG("SMSC time stamp: %d-%02d-%02d-%02d:%02d.%02d\n", 2000 + bcd2i(scts[0]), bcd2i(scts[1]), bcd2i(scts[2]),
            bcd2i(scts[3]), bcd2i(scts[4]), bcd2i(scts[5]));
    if (get_from_tpdu(&udl, &c, 1) != 0) {
        SMS_LOG("pdu6");
        return 0;
    }

    SmsAlphabet alphabet = alphabetOf(dcs);
    bool ucs2 = alphabet == SmsAlphabet::ucs2;
    bool gsm7 = alphabet == SmsAlphabet::gsm7;
    // This limit bounds both local arrays below: at most 160 septets, or 160 octets making 80
    // UCS-2 units.
    if (udl > SMS_MAX_SEPTETS) {
        SMS_LOG("pdu7.2 msg_len=%d", udl);
        return 0;
    }
    // The user data as octets: a 7-bit TP-UDL counts septets.
    int udOctets = gsm7 ? (udl * 7 + 7) / 8 : udl;
    // Once this holds, the user data can be read directly through ud without further cursor
    // checks.
    if (c.remaining < udOctets) {
        SMS_LOG(gsm7 ? "pdu8" : ucs2 ? "pduB" : "pduA");
        return 0;
    }
    const uint8_t *ud = c.at;

    int headerOctets = 0;
    if (udhi) {
        // The first header octet does not count itself, hence the + 1. Empty user data is ruled
        // out first, because there ud[0] may lie beyond the PDU.
        if (udOctets < 1 || ud[0] + 1 > udOctets) {
            SMS_LOG("pdu7.4 udhlen=%d beyond user data of %d octets", udOctets > 0 ? ud[0] : -1, udOctets);
            return 0;
        }
        headerOctets = ud[0] + 1;
        // The line prints ud[0] to ud[5], so shorter user data must skip it.
        if (udOctets >= 6)
            SMS_LOG("Concatenated Message, 0=%x 1=%x 2=%x Id=%d, Segments=%d, Current=%d udhlen-offset=%x\n", ud[0],
                    ud[1], ud[2], ud[3], ud[4], ud[5], static_cast<int>(ud - tpdu));
        SMS_LOG("pdu7.3 msg_len=%d udhlen=%d *src=%02x src-offset=%x\n", udl, headerOctets, ud[0],
                static_cast<int>(ud - tpdu));
    }

    int unmapped = 0;
    if (gsm7) {
        // The text begins at the septet boundary after the header and its fill bits.
        int skip = (headerOctets * 8 + 6) / 7;
        // A header of 6 octets is 48 bits, and (48 + 6) / 7 = 7 septets are skipped, one bit being
        // fill. Rounding up can pass the end: one header octet covers 2 septets, too many when udl
        // is 1.
        if (skip > udl) {
            SMS_LOG("pdu7.4 udhlen=%d beyond %d septets", headerOctets, udl);
            return 0;
        }
        uint8_t septets[SMS_MAX_SEPTETS];
        int n = convert7To8(ud, septets, udl, skip);
        SMS_LOG("pdu7.3 convert_7_to_8 msg_len=%d udhlen=%d new_len=%d\n", udl, headerOctets, n);
        gsm2Utf8(septets, n, textOut, textSize, &unmapped);
    } else if (ucs2) {
        // Units are two octets each, high octet first, so an odd remainder cannot be a whole text.
        if ((udOctets - headerOctets) % 2 != 0) {
            SMS_LOG("pduB odd UCS-2 length %d", udOctets - headerOctets);
            return 0;
        }
        uint16_t units[SMS_MAX_SEPTETS / 2];
        int count = (udOctets - headerOctets) / 2;
        for (int i = 0; i < count; i++)
            units[i] = static_cast<uint16_t>(ud[headerOctets + 2 * i] << 8 | ud[headerOctets + 2 * i + 1]);
        const uint16_t *src = units;
        auto *dst = reinterpret_cast<uint8_t *>(textOut);
        // The end is set one byte short to keep room for the NUL, which the converter does not
        // write. Strict mode makes an unpaired surrogate fail the whole message.
        if (ConvertUTF16toUTF8(&src, units + count, &dst, dst + textSize - 1, SMS_UTF_STRICT) != SMS_UTF_OK) {
            SMS_LOG("pduB");
            return 0;
        }
        *dst = '\0';
        SMS_LOG("utf8len=%d\n", static_cast<int>(dst - reinterpret_cast<uint8_t *>(textOut)));
    } else {
        // 8-bit data: shown through the same table as septets.
        gsm2Utf8(ud + headerOctets, udOctets - headerOctets, textOut, textSize, &unmapped);
    }
    // Stays 0 for UCS-2, since only gsm2Utf8 counts blanks.
    if (unmapped > 0) SMS_LOG("%d characters without a Unicode form received as blanks", unmapped);
    if (unmappedOut != nullptr) *unmappedOut = unmapped;
    return 1;
}

}  // namespace tarvik
