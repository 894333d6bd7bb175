#pragma once
// Short-message transfer PDUs as the SMS layer carries them in its DATA link messages: the
// SMS-SUBMIT it sends (a UTF-8 text to a destination number) and the SMS-DELIVER it receives
// (text and originating number). Texts are GSM 7-bit default alphabet with its extension table,
// packed least significant bit first, or UCS-2 on receipt; the texts handed out are UTF-8.
//
// Threads: nothing here keeps state.

#include <cstdint>

#include "engine/tk_layer.h"

namespace tarvik {

constexpr int SMS_MAX_SEPTETS = 160;
constexpr uint8_t SMS_GSM_ESCAPE = 0x1B;

// Room a decoded text may need with its NUL: 160 septets of at most three UTF-8 bytes each.
constexpr int SMS_TEXT_MAX = 3 * SMS_MAX_SEPTETS + 1;

// Log sink of the coder, the shape of tkLog; NULL logs nothing.
using SmsLogFn = TkStructLogFn;

// encodeSms writes an SMS-SUBMIT of `text` (UTF-8) to `number` into buffer from offset 2 (the two
// octets before it are left for the link header) and returns the TPDU's length in octets, or -1
// when size cannot hold it. TP-DCS is dataCodingOverride when it is 0 or more, else 0xF0 for a
// flash message and 0x00 otherwise. A text longer than 160 septets is cut; characters outside the
// GSM alphabet are sent as blanks and counted in *unmappedOut (may be NULL), and each kind of loss
// is logged on `log` at level 0.
[[nodiscard]] int encodeSms(uint8_t *buffer, int size, const char *text, const char *number, int dataCodingOverride,
                            int flash, int messageReference, SmsLogFn log, TkChannel *logContext,
                            int *unmappedOut);

// decodeSms reads the SMS-DELIVER of `length` octets and returns 1, or 0 when it does not decode.
// On 1, textOut (textSize bytes, at least SMS_TEXT_MAX) holds the terminated UTF-8 text, and for
// originating addresses of type 0x81 or 0x00 numberOut (numberMax + 1 bytes) holds at most
// numberMax digits; other address types leave numberOut alone. Characters that have no Unicode
// form are written as blanks and counted in *unmappedOut (may be NULL). Log lines go to `log`,
// name index 4, level 1.
[[nodiscard]] int decodeSms(const uint8_t *tpdu, int length, char *textOut, int textSize, char *numberOut,
                            int numberMax, SmsLogFn log, TkChannel *logContext, int *unmappedOut);

// encodeAddress writes the TP-DA of `number` (its digits; '+' makes it international) into out,
// which holds `length` octets, and returns the octets written, or -1 when they do not fit.
[[nodiscard]] int encodeAddress(const char *number, uint8_t *out, int length);

// utf82gsm maps a UTF-8 text to at most `length` (and at most 160) septets, escapes included, and
// returns their count. A character whose septets do not fit ends the text. Characters outside
// the alphabet, and bytes that are not UTF-8, become one blank each and are counted in
// *unmappedOut (may be NULL); *cutOut (may be NULL) is set when text was left over.
int utf82gsm(const char *text, uint8_t *septetsOut, int length, int *unmappedOut, bool *cutOut);

// gsm2Utf8 maps `count` septets (an escape and its follower counting two) to UTF-8 in textOut
// (textSize bytes, terminated) and returns the bytes written without the NUL. Values from 0x80
// (8-bit data) and unknown extension codes become blanks, counted in *unmappedOut (may be NULL);
// an escape without follower becomes a blank.
int gsm2Utf8(const uint8_t *septets, int count, char *textOut, int textSize, int *unmappedOut);

// convert8To7 packs `count` septets, least significant bit first, into out, which must hold
// (count * 7 + 7) / 8 octets, and returns that number.
int convert8To7(const uint8_t *septets, int count, uint8_t *out);

// convert7To8 unpacks septets first .. count - 1 from `octets`, which must hold
// (count * 7 + 7) / 8 octets, into septetsOut and returns count - first (0 when first >= count).
int convert7To8(const uint8_t *octets, uint8_t *septetsOut, int count, int first);

// bcd2i returns the two-digit value of a semi-octet pair, the low nibble being the tens digit.
int bcd2i(uint8_t octet);

// UTF-16 to UTF-8 after the Unicode Standard's conversion rules. Both start pointers are advanced
// over what was converted.
enum : int {
    SMS_UTF_OK = 0,
    SMS_UTF_SOURCE_EXHAUSTED = 1,  // the source ends inside a surrogate pair
    SMS_UTF_TARGET_EXHAUSTED = 2,
    SMS_UTF_ILLEGAL = 3,
};
enum : int {
    SMS_UTF_STRICT = 0,   // an unpaired surrogate is illegal
    SMS_UTF_LENIENT = 1,  // an unpaired surrogate is written on as it is
};
int ConvertUTF16toUTF8(const uint16_t **sourceStart, const uint16_t *sourceEnd, uint8_t **targetStart,
                       uint8_t *targetEnd, int flags);

}  // namespace tarvik
