#pragma once
// T4Encode codes one BFF page into fax page data: Modified Huffman (MH), Modified READ (MR) with
// a K factor, or Modified Modified READ (MMR), with end-of-line codes, fill to a minimum line
// length, the end of page and byte padding. The bits go into a BitStream with write and read
// order 1, so that the bytes taken out of it hold the first bit sent in their most significant
// bit.

#include <cstdint>

#include "faxdoc/bff.h"
#include "faxdoc/bitstream.h"

namespace tarvik {

// Coding modes: k = 0 MH, 1 MMR, 2..4 MR with that K factor.
constexpr int T4_K_MH = 0;
constexpr int T4_K_MMR = 1;

// Results of T4Encode.
enum {
    T4E_OK = 1,                 // page coded, end of page written and padded
    T4E_SKIPPED_LINE = -1,      // the page ended inside a line skipped for the line step
    T4E_PAGE_ENDED = -443,      // the page ended before its EOP
    T4E_SOL_LENGTH = -452,      // the length of a SOL could not be read
    T4E_RTC = -457,             // writing the end of page failed
    T4E_PADDING = -460,         // the byte padding failed
    T4E_WIDTH = -471,           // the first line's width is not the width asked for: nothing coded
    T4E_MH_EOL = -498,
    T4E_MH_DATA = -503,
    T4E_MH_FILL = -508,
    T4E_MMR_LINE = -517,
    T4E_MR2D_EOL = -523,
    T4E_MR2D_DATA = -530,
    T4E_MR2D_FILL = -535,
    T4E_MR1D_EOL = -539,
    T4E_MR1D_DATA = -544,
    T4E_MR1D_FILL = -549,
    T4E_SOP_PREV = -561,        // the previous page pointer of a SOP could not be read
    T4E_SOP_NEXT = -563,        // its next page pointer could not be read
    T4E_LINE_RECORD_1 = -587,   // the line records could not be created
    T4E_LINE_RECORD_2 = -590,
    T4E_REWIND = -594,          // the page could not be rewound
    T4E_OUTPUT_CHUNK = -598,    // the output chunk could not be added
};

// T4Encode codes `page` (an optional SOP, its lines, its EOP) into `bits`, which is reset and
// given one empty 64 KiB chunk starting at `startByte`; the chunk grows as needed. lineStep 2
// codes lines 0, 2, 4, ... only (a fine page sent at standard resolution). minLineBits pads
// every MH/MR line (its EOL and tag included) with zeros to at least that many bits. `lines`
// (may be NULL) receives the number of lines coded. Returns T4E_OK or a negative T4E_ code.
[[nodiscard]] int T4Encode(BffStream *page, BitStream *bits, int k, int width, int lineStep, int minLineBits,
                           int startByte, int *lines);

// The building blocks, on any BitStream; each returns 0 or -1 when the chunk cannot grow.
// A run of 64 or more: make-up code(s), then the terminating code of the rest.
int EncodeRun(BitStream *bits, int colour, int run);
int Encode2DMode(BitStream *bits, int index);
// EOL, then the tag bit (1 for any non-zero tag) unless tag is negative.
int EncodeEolAndTag(BitStream *bits, int tag);
// End of page: 20 EOLs (MH), EOL EOL (MMR's EOFB), or 20 times EOL with tag 1 (MR).
int EncodeRtc(BitStream *bits, int k);
// Zero bits until the bits written since lineStartBit reach minLineBits.
int PadLine(BitStream *bits, int32_t lineStartBit, int minLineBits);
// Zero bits up to the next byte boundary.
int PadBits(BitStream *bits);
// Writes the bits, growing the current chunk when it is full.
int BitStreamResizeAndAddBits(BitStream *bits, uint32_t value, int count);

// The sum of the runs from the position up to the next marker, the position restored; -1 when
// the stream ends first.
int DetectLineWidth(BffStream *page);

}  // namespace tarvik
