#pragma once
// The page header line: date, the sender's identity, a free text and the page number drawn
// across the top of every page sent, at fine resolution and 1728 pels, as 28 BFF lines (26 pixel
// rows of text and two white lines). The texts arrive as UTF-8 and are drawn in Latin-1.
//
//   pel 64      330           710                  1560
//   date        ID: identity  header text          <page symbol> n/m

#include <cstdint>

#include "faxdoc/bff.h"
#include "faxdoc/bitstream.h"

namespace tarvik {

struct T4TxParams;

constexpr int HDR_FONT_GLYPHS = 191;
constexpr int HDR_FONT_ROWS = 26;
constexpr int HDR_LINES = HDR_FONT_ROWS + 2;
constexpr int HDR_COL_DATE = 64;
constexpr int HDR_COL_ID = 330;
constexpr int HDR_COL_NAME = 710;
constexpr int HDR_COL_PAGE = 1560;
constexpr int HDR_PAGE_SYMBOL = 127;

// Glyph g, row r: 24 pixels, pixel 0 in the least significant bit of byte 0; 1 is black.
// Characters 32..127 are glyphs 0..95, characters 160..255 glyphs 95..190.
extern const uint8_t xbmFont[HDR_FONT_GLYPHS][HDR_FONT_ROWS][3];
// Width in pels of each Latin-1 character (0 draws nothing), at most 24.
extern const uint8_t charWidth[256];

// The width of c; `bits` gets row `row` of its glyph masked to that width (0 for width 0).
int getFontBits(uint8_t c, int row, uint32_t *bits);
// Converts UTF-8 to Latin-1, at most `maximum` characters; characters outside Latin-1 and
// broken sequences become '?'. `buffer` holds maximum + 1 bytes and is returned terminated.
char *utf8Latin1(const char *text, char *buffer, int maximum);
// Appends row `row` of every character of the Latin-1 text.
void emitString(BitStream *bits, const char *text, int row);
// Appends white up to bit `pel` and returns it; a position already beyond it adds nothing and
// is logged to the library log.
int fillTo(BitStream *bits, int pel);

// A new stream of the 28 header lines of page `pageNumber` (SOL and runs each, no SOP or EOP),
// owned by the caller; NULL when the parameters ask for no header (or memory runs out).
[[nodiscard]] BffStream *printHeaderToBffStream(const T4TxParams *params, int pageNumber);

}  // namespace tarvik
