#pragma once
// T4Decode turns the received data of one fax page (MH, MR or MMR) into a BFF page: SOP, one
// SOL line per decoded scan line, EOP. Damaged lines are repaired (written white unless their
// runs already reach the width), MH and MR resynchronise on the next EOL, and the statistics the
// fax protocol judges a page by are counted.

#include <cstdint>

#include "faxdoc/bff.h"
#include "faxdoc/bitstream.h"

namespace tarvik {

// Results of T4Decode.
enum {
    T4D_RESULT_RTC = 1,         // the page ended with RTC (EOFB for MMR)
    T4D_RESULT_DATA_ENDED = 2,  // the data ended first, or a limit below was reached
    T4D_RESULT_FAILED = -1,     // no EOL in MH/MR data, or no memory: the page must not be stored
};

// Bounds on what a peer's page may cost. Past either the page ends there: an error line, no RTC,
// result T4D_RESULT_DATA_ENDED.
struct T4DecodeLimits {
    int32_t maxLines;  // decoded lines per page (each written `repeat` times)
    int32_t maxBytes;  // page data read, in bytes
};
// An A4 page has about 2,300 fine lines and its data rarely exceeds 2.5 MB, even for a dense
// halftone; these leave room for long pages.
constexpr T4DecodeLimits T4_DECODE_DEFAULT_LIMITS = {16384, 32 * 1024 * 1024};

// T4Decode decodes `bits` (read from bit 0, first bit in the most significant place) into
// `page`, which is reset: a SOP placeholder, the lines, each written `repeat` times (2 for
// standard resolution, so that the page is always fine), the EOP. k: 0 MH, 1 MMR, 2 or more MR.
// The statistics (each may be NULL) are set to 0 first: total lines decoded, error lines, the
// longest run of consecutive error lines, RTC received (0 or 1). Returns a T4D_RESULT_ value.
[[nodiscard]] int T4Decode(BitStream *bits, BffStream *page, int k, int width, int repeat, int *totalLines,
                           int *errorLines, int *maxConsecutiveErrors, int *rtcReceived);
// The same with explicit limits (NULL: the defaults).
[[nodiscard]] int T4DecodeLimited(BitStream *bits, BffStream *page, int k, int width, int repeat,
                                  const T4DecodeLimits *limits, int *totalLines, int *errorLines,
                                  int *maxConsecutiveErrors, int *rtcReceived);

// BffCompleteLine ends a decoded line held as plain runs in `line`: runs that add up to exactly
// `width` are kept (runs of 0 after the width are cut off), anything else becomes one white run
// of `width`; then SOL and the runs are appended to `page` `repeat` times. 0 or -1.
int BffCompleteLine(BffStream *page, BffStream *line, int width, int repeat);

}  // namespace tarvik
