#pragma once
// Code tables of ITU-T T.4 (terminating, make-up and extended make-up codes, the two-dimensional
// mode codes) for the page encoder, and the lookup tables the decoder indexes with the next 12
// (white, modes) or 13 (black) bits.

#include <cstdint>

namespace tarvik {

// A code word: `code`'s low `length` bits, the most significant of them sent first.
struct T4Code {
    uint16_t code;
    uint8_t length;
};

constexpr int T4_WHITE = 0;
constexpr int T4_BLACK = 1;
constexpr int T4_MAX_MAKEUP = 2560;

extern const T4Code *const whiteEncodeTable;        // 64 entries: runs 0..63
extern const T4Code *const blackEncodeTable;
extern const T4Code *const whiteMakeUpEncodeTable;  // 40 entries: runs 64, 128, ... 2560: index run / 64 - 1
extern const T4Code *const blackMakeUpEncodeTable;
// White terminating, white make-up, black terminating, black make-up.
extern const T4Code *const t4EncodeTables[4];
// Pass, horizontal, VR3, VR2, VR1, V0, VL1, VL2, VL3: a vertical offset d = b1 - a1 is entry d + 5.
extern const T4Code *const mrEncodeTable;
constexpr int T4_MODE_PASS = 0;
constexpr int T4_MODE_HORIZONTAL = 1;
constexpr int T4_MODE_V0 = 5;
constexpr T4Code T4_EOL = {0x001, 12};

// What a decode table entry found at the start of its index.
enum : uint8_t {
    T4D_TERMINATING = 0,  // value: the run 0..63
    T4D_MAKEUP = 1,       // value: the run 64..2560
    T4D_PASS = 2,         // 2-D pass mode
    T4D_HORIZONTAL = 6,   // 2-D horizontal mode
    T4D_VERTICAL = 7,     // 2-D vertical mode; value: a1 - b1 (-3..3)
    T4D_EOL = 3,          // 000000000001
    T4D_FILL = 4,         // twelve zeros: one fill bit
    T4D_INVALID = 5,      // no code starts here: one bit
    T4D_LONG = 8,         // first-level tables: the code is longer, look in the full table
};

struct T4DecodeEntry {
    int16_t value;
    uint8_t length;  // bits the code takes
    uint8_t kind;
};

constexpr int T4_WHITE_INDEX_BITS = 12;
constexpr int T4_BLACK_INDEX_BITS = 13;
constexpr int T4_MODE_INDEX_BITS = 12;
extern const T4DecodeEntry *const whiteDecodeTable;  // 1 << T4_WHITE_INDEX_BITS entries
extern const T4DecodeEntry *const blackDecodeTable;  // 1 << T4_BLACK_INDEX_BITS entries
extern const T4DecodeEntry *const mrDecodeTable;     // 1 << T4_MODE_INDEX_BITS entries

// First-level tables for the short codes that make up most pages, small enough to stay in the
// first-level cache: 9 bits for runs, 7 for modes; T4D_LONG sends the lookup to the full table.
constexpr int T4_FAST_RUN_BITS = 9;
constexpr int T4_FAST_MODE_BITS = 7;
extern const T4DecodeEntry *const whiteFastTable;
extern const T4DecodeEntry *const blackFastTable;
extern const T4DecodeEntry *const mrFastTable;

}  // namespace tarvik
