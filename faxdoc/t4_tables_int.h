#pragma once
// The code tables as compile-time arrays, for the page coders' inner loops (a table whose
// address is a constant costs no load per code); nothing outside faxdoc/ includes this.

#include <array>
#include <cstddef>

#include "faxdoc/t4_tables.h"

namespace tarvik::t4tables {

// The code words as ITU-T T.4 prints them, so that the tables can be read against it.
inline constexpr const char *kWhiteTerminating[64] = {
    "00110101", "000111",   "0111",     "1000",     "1011",     "1100",     "1110",     "1111",
    "10011",    "10100",    "00111",    "01000",    "001000",   "000011",   "110100",   "110101",
    "101010",   "101011",   "0100111",  "0001100",  "0001000",  "0010111",  "0000011",  "0000100",
    "0101000",  "0101011",  "0010011",  "0100100",  "0011000",  "00000010", "00000011", "00011010",
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111", "00101000",
    "00101001", "00101010", "00101011", "00101100", "00101101", "00000100", "00000101", "00001010",
    "00001011", "01010010", "01010011", "01010100", "01010101", "00100100", "00100101", "01011000",
    "01011001", "01011010", "01011011", "01001010", "01001011", "00110010", "00110011", "00110100",
};

inline constexpr const char *kBlackTerminating[64] = {
    "0000110111",   "010",          "11",           "10",           "011",          "0011",
    "0010",         "00011",        "000101",       "000100",       "0000100",      "0000101",
    "0000111",      "00000100",     "00000111",     "000011000",    "0000010111",   "0000011000",
    "0000001000",   "00001100111",  "00001101000",  "00001101100",  "00000110111",  "00000101000",
    "00000010111",  "00000011000",  "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111",
};

// 64 to 1728 per colour, then the extended make-up codes 1792 to 2560 shared by both colours.
inline constexpr const char *kWhiteMakeUp[27] = {
    "11011",     "10010",     "010111",    "0110111",   "00110110",  "00110111",  "01100100",
    "01100101",  "01101000",  "01100111",  "011001100", "011001101", "011010010", "011010011",
    "011010100", "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",
    "011011011", "010011000", "010011001", "010011010", "011000",    "010011011",
};

inline constexpr const char *kBlackMakeUp[27] = {
    "0000001111",    "000011001000",  "000011001001",  "000001011011",  "000000110011",
    "000000110100",  "000000110101",  "0000001101100", "0000001101101", "0000001001010",
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",
    "0000001100100", "0000001100101",
};

inline constexpr const char *kExtendedMakeUp[13] = {
    "00000001000",  "00000001100",  "00000001101",  "000000010010", "000000010011",
    "000000010100", "000000010101", "000000010110", "000000010111", "000000011100",
    "000000011101", "000000011110", "000000011111",
};

inline constexpr const char *kModes[9] = {"0001", "001", "0000011", "000011", "011", "1", "010", "000010", "0000010"};

constexpr T4Code parse(const char *bits) {
    T4Code c{0, 0};
    for (; *bits != '\0'; bits++) {
        c.code = static_cast<uint16_t>(c.code << 1 | (*bits == '1'));
        c.length++;
    }
    return c;
}

template <size_t N>
constexpr std::array<T4Code, N> parseAll(const char *const (&bits)[N]) {
    std::array<T4Code, N> t{};
    for (size_t i = 0; i < N; i++) t[i] = parse(bits[i]);
    return t;
}

constexpr std::array<T4Code, 40> makeUp(const char *const (&own)[27]) {
    std::array<T4Code, 40> t{};
    for (size_t i = 0; i < 27; i++) t[i] = parse(own[i]);
    for (size_t i = 0; i < 13; i++) t[27 + i] = parse(kExtendedMakeUp[i]);
    return t;
}

inline constexpr auto kWhiteTerm = parseAll(kWhiteTerminating);
inline constexpr auto kBlackTerm = parseAll(kBlackTerminating);
inline constexpr auto kWhiteMake = makeUp(kWhiteMakeUp);
inline constexpr auto kBlackMake = makeUp(kBlackMakeUp);
inline constexpr auto kModeCodes = parseAll(kModes);

// Every index whose leading bits are a code word gets that code; where no code word fits the
// entry is invalid, and where the first 12 bits are zeros it is one fill bit.
template <int Bits>
constexpr void put(std::array<T4DecodeEntry, (1 << Bits)> &t, T4Code c, int16_t value, uint8_t kind) {
    int spare = Bits - c.length;
    int base = c.code << spare;
    for (int i = 0; i < (1 << spare); i++) t[base + i] = T4DecodeEntry{value, c.length, kind};
}

template <int Bits>
constexpr std::array<T4DecodeEntry, (1 << Bits)> makeRunTable(const std::array<T4Code, 64> &term,
                                                              const std::array<T4Code, 40> &make) {
    std::array<T4DecodeEntry, (1 << Bits)> t{};
    for (auto &e : t) e = T4DecodeEntry{-1, 1, T4D_INVALID};
    for (int i = 0; i < 64; i++) put<Bits>(t, term[i], static_cast<int16_t>(i), T4D_TERMINATING);
    for (int i = 0; i < 40; i++) put<Bits>(t, make[i], static_cast<int16_t>((i + 1) * 64), T4D_MAKEUP);
    put<Bits>(t, T4Code{0x001, 12}, -2, T4D_EOL);
    put<Bits>(t, T4Code{0x000, 12}, -3, T4D_FILL);
    for (int i = 0; i < (1 << (Bits - 12)); i++) t[i].length = 1;  // fill consumes one bit
    return t;
}

constexpr std::array<T4DecodeEntry, 4096> makeModeTable() {
    std::array<T4DecodeEntry, 4096> t{};
    for (auto &e : t) e = T4DecodeEntry{-1, 1, T4D_INVALID};
    put<12>(t, kModeCodes[T4_MODE_PASS], 0, T4D_PASS);
    put<12>(t, kModeCodes[T4_MODE_HORIZONTAL], 0, T4D_HORIZONTAL);
    for (int i = 2; i < 9; i++) put<12>(t, kModeCodes[i], static_cast<int16_t>(T4_MODE_V0 - i), T4D_VERTICAL);
    put<12>(t, T4Code{0x001, 12}, -2, T4D_EOL);
    t[0] = T4DecodeEntry{-3, 1, T4D_FILL};
    return t;
}

inline constexpr auto kWhiteDecode = makeRunTable<12>(kWhiteTerm, kWhiteMake);
inline constexpr auto kBlackDecode = makeRunTable<13>(kBlackTerm, kBlackMake);
inline constexpr auto kModeDecode = makeModeTable();

template <int Fast, size_t N>
constexpr std::array<T4DecodeEntry, (1 << Fast)> makeFast(const std::array<T4DecodeEntry, N> &full, int fullBits) {
    std::array<T4DecodeEntry, (1 << Fast)> t{};
    for (int i = 0; i < (1 << Fast); i++) {
        T4DecodeEntry e = full[static_cast<size_t>(i) << (fullBits - Fast)];
        bool decided = e.length <= Fast && e.kind != T4D_FILL && e.kind != T4D_INVALID && e.kind != T4D_EOL;
        t[i] = decided ? e : T4DecodeEntry{-1, 0, T4D_LONG};
    }
    return t;
}

inline constexpr auto kWhiteFast = makeFast<T4_FAST_RUN_BITS>(kWhiteDecode, 12);
inline constexpr auto kBlackFast = makeFast<T4_FAST_RUN_BITS>(kBlackDecode, 13);
inline constexpr auto kModeFast = makeFast<T4_FAST_MODE_BITS>(kModeDecode, 12);
// Two terminating codes at once for 1-D lines, whose colours alternate: for the colour of the
// next run and the next T4_PAIR_BITS bits, both runs when both codes lie wholly within them
// (`pair` 0 otherwise: the codes are read one at a time). Each look-up waits on the one before
// it, so halving their number matters more than the tables' 64 KiB (10 bits cover far fewer
// pairs of a text page and gain half as much).
constexpr int T4_PAIR_BITS = 12;

struct T4PairEntry {
    int16_t first, second;  // the runs, in the given colour and then in the other
    uint8_t firstLength;    // bits of the first code
    uint8_t length;         // bits of both
    uint8_t pair;
};

constexpr std::array<T4PairEntry, (1 << T4_PAIR_BITS)> makePairs(int colour) {
    std::array<T4PairEntry, (1 << T4_PAIR_BITS)> t{};
    // An entry of the full tables, looked up with `bits` (T4_PAIR_BITS of them) and zeros after.
    auto lookUp = [](int c, int bits) {
        return c == T4_WHITE ? kWhiteDecode[static_cast<size_t>(bits) << (12 - T4_PAIR_BITS)]
                             : kBlackDecode[static_cast<size_t>(bits) << (13 - T4_PAIR_BITS)];
    };
    for (int i = 0; i < (1 << T4_PAIR_BITS); i++) {
        t[i] = T4PairEntry{0, 0, 0, 0, 0};
        T4DecodeEntry a = lookUp(colour, i);
        if (a.kind != T4D_TERMINATING || a.length >= T4_PAIR_BITS) continue;
        int rest = (i << a.length) & ((1 << T4_PAIR_BITS) - 1);
        T4DecodeEntry b = lookUp(colour ^ 1, rest);
        if (b.kind != T4D_TERMINATING || a.length + b.length > T4_PAIR_BITS) continue;
        t[i] = T4PairEntry{a.value, b.value, a.length, static_cast<uint8_t>(a.length + b.length), 1};
    }
    return t;
}

inline constexpr std::array<std::array<T4PairEntry, (1 << T4_PAIR_BITS)>, 2> kRunPairs = {makePairs(T4_WHITE),
                                                                                             makePairs(T4_BLACK)};

// Both colours' first-level run tables, indexed by the colour (T4_WHITE, T4_BLACK): the loops
// that alternate colours pick a table without a branch.
inline constexpr std::array<std::array<T4DecodeEntry, (1 << T4_FAST_RUN_BITS)>, 2> kRunFast = {kWhiteFast, kBlackFast};


}  // namespace tarvik::t4tables
