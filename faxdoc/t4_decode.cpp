#include "faxdoc/t4_decode.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "faxdoc/bff_int.h"
#include "faxdoc/t4_tables.h"
#include "faxdoc/t4_tables_int.h"

namespace tarvik {

namespace {

// Changing elements past the end of the reference line (all the width): b2 after the last b1
// always exists, also one step beyond.
constexpr int kSentinels = 4;
constexpr uint32_t kTaggedEol = 0x1001;  // tag bit 1, then 000000000001

// Reads a copy of the page data that ends in kPadBytes zero bytes, 64 bits at a time; past the
// end of the data it reads zeros.
constexpr size_t kPadBytes = 24;

struct BitReader {
    const uint8_t *data = nullptr;
    size_t nbits = 0;
    size_t pos = 0;

    size_t left() const { return nbits - pos; }

    // The next n (1..25) bits, right-aligned.
    uint32_t peek(int n) const { return peekAt(data, pos, n); }

    static uint32_t peekAt(const uint8_t *data, size_t pos, int n) {
        uint64_t w;
        memcpy(&w, data + (pos >> 3), 8);
        return static_cast<uint32_t>((__builtin_bswap64(w) << (pos & 7)) >> (64 - n));
    }
};

// A left-aligned 64-bit window on the data for the hot loops: a code costs a shift, a table
// lookup and a shift, and the window refills with whole bytes, 48 bits or more at a time, off
// that path. Until the window reaches the end of the data every code it shows lies wholly inside
// the data (it holds at least 16 bits, a code at most 13), so only in the last few bytes is a
// code's length checked.
struct BitWindow {
    uint64_t bits;  // the valid bits from the top; below them, the bits that follow
    int count;      // valid bits in `bits`
    bool tail;      // the window holds bits past the end of the data
    const uint8_t *next;      // next byte to load
    const uint8_t *tailFrom;  // loading past this byte reaches past the data
    const BitReader *in;      // the data (for the rare position look-ups)

    explicit BitWindow(const BitReader &r) : in(&r) {
        next = r.data + (r.pos >> 3);
        uint64_t w;
        memcpy(&w, next, 8);
        bits = __builtin_bswap64(w) << (r.pos & 7);
        count = 64 - static_cast<int>(r.pos & 7);
        next += 8;
        tailFrom = r.data + r.nbits / 8;
        tail = next > tailFrom;
    }
    size_t pos() const { return static_cast<size_t>(next - in->data) * 8 - static_cast<size_t>(count); }
    size_t left() const { return in->nbits - pos(); }
    // fits: a code of `length` bits ends inside the data.
    bool fits(unsigned length) const { return !tail || length <= left(); }
    uint32_t peek(int n) const { return static_cast<uint32_t>(bits >> (64 - n)); }
    void consume(int n) {
        bits <<= n;
        count -= n;
        if (count < 16) {
            uint64_t w;
            memcpy(&w, next, 8);
            bits |= __builtin_bswap64(w) >> count;
            int bytes = (64 - count) >> 3;
            next += bytes;
            count += bytes * 8;
            tail = next > tailFrom;
        }
    }
};

// The decoder's states; each names what the next bits are expected to hold.
enum DecodeState {
    ST_RESYNC,      // skip to the next EOL (MMR has none: straight to a new line)
    ST_LINE_START,  // the previous line becomes the reference
    ST_TAG,         // MR: the tag bit after an EOL chooses 1-D or 2-D
    ST_MODE,        // a 2-D mode code (b1 and b2 are found first), with a horizontal mode's runs
    ST_RUN_1D,      // MH and 1-D MR: run codes up to the EOL
    ST_FILL,        // fill bits up to an EOL
    ST_AFTER_EOL,   // does another EOL follow (the end of page)?
    ST_RTC_TAG,     // MR: the tag bit of an end-of-page EOL
    ST_RTC_EOL,     // the next end-of-page EOL
    ST_DATA_ENDED,  // the data ended before the end of page
};

struct Decoder {
    BitReader in;
    BffStream *page;
    int width, repeat;
    bool mmr, mr;
    T4DecodeLimits limits;

    // The line being decoded and the reference line as changing elements (see setRef).
    int *cur;
    int nc = 0;
    int *ref;
    int nr = 0;
    int x = 0;         // pels written on the current line
    bool bad = false;  // a negative run: the line will be written white
    uint8_t *lineBuf;  // SOL and runs of one output line

    // Coding state.
    int a0 = 0, colour = T4_WHITE, jb = 0;
    int64_t acc = 0;   // make-up codes so far
    bool eolSeen = false, anyEol = false;
    int eolCount = 0;
    bool failed = false, limitHit = false;

    // Statistics.
    int total = 0, errors = 0, maxConsecutive = 0, rtc = 0;
    int consecutive = 0;
    bool errorSinceEol = false;

    void statsAtError() {
        errors++;
        consecutive++;  // 0 after a good line: a new run starts
        errorSinceEol = true;
        if (consecutive > maxConsecutive) maxConsecutive = consecutive;
    }

    void statsAtEol() {
        total++;
        if (!errorSinceEol) consecutive = 0;
        errorSinceEol = false;
    }

    // Writes the line (white unless complete) `repeat` times and counts it.
    void lineEnd() {
        if (bad || x != width) nc = 0;
        // Locals: the byte stores below could otherwise alias the members.
        const int *c = cur;
        const int n = nc;
        uint8_t *o = lineBuf + 4;
        auto put = [&o](unsigned run) {
            if (run < 128) {
                *o++ = static_cast<uint8_t>(run);
            } else {
                *o++ = static_cast<uint8_t>(0x80 | run >> 8);
                *o++ = static_cast<uint8_t>(run);
            }
        };
        if (n > 0) put(static_cast<unsigned>(c[0]));
        int i = 1;
#if defined(__SSE2__)
        // Runs of a busy line are mostly short: a block of 16 that are all below 128 is written
        // a byte each at once (the packs saturate, so a long run still shows in the top bit).
        for (; i + 16 <= n; i += 16) {
            __m128i run[4];
            for (int j = 0; j < 4; j++) {
                __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + i + 4 * j));
                __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + i + 4 * j - 1));
                run[j] = _mm_sub_epi32(now, before);
            }
            __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(run[0], run[1]), _mm_packs_epi32(run[2], run[3]));
            if (_mm_movemask_epi8(bytes) == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o), bytes);
                o += 16;
            } else {
                for (int j = 0; j < 16; j++) put(static_cast<unsigned>(c[i + j] - c[i + j - 1]));
            }
        }
#endif
        for (; i < n; i++) put(static_cast<unsigned>(c[i] - c[i - 1]));
        const int last = n > 0 ? c[n - 1] : 0;
        if (last < width || n == 0) put(static_cast<unsigned>(width - last));
        size_t length = static_cast<size_t>(o - lineBuf - 4);
        lineBuf[0] = lineBuf[1] = 0xFF;
        lineBuf[2] = static_cast<uint8_t>(length >> 8);
        lineBuf[3] = static_cast<uint8_t>(length);
        for (int r = 0; r < repeat; r++)
            if (bffAppendBytes(page, lineBuf, length + 4) < 0) failed = true;
        statsAtEol();
        if (total >= limits.maxLines) limitHit = true;
    }

    void lineStart() {
        // The line just ended (repaired, or dropped unfinished in MMR) is the new reference.
        std::swap(cur, ref);
        nr = nc;
        if (nr > 0 && ref[nr - 1] >= width) nr--;
        for (int i = 0; i < kSentinels; i++) ref[nr + i] = width;
        nc = 0;
        x = 0;
        bad = false;
        colour = T4_WHITE;
        acc = 0;
        jb = 0;
    }

    DecodeState codingError() {
        statsAtError();
        lineEnd();
        return ST_RESYNC;
    }

    // Consumes up to and including the next EOL; false when the data ends first.
    bool findEol() {
        while (in.left() >= 12) {
            uint32_t v = in.peek(12);
            if (v == 1) {
                in.pos += 12;
                return true;
            }
            // Skip the leading bits that cannot start an EOL (it needs eleven zeros).
            in.pos += v == 0 ? 1 : static_cast<size_t>(__builtin_clz(v) - 19);
        }
        return false;
    }

    // Looks up the next code of `colour`; nullptr when the data ends inside it.
    const T4DecodeEntry *runCode(int c) {
        if (in.left() == 0) return nullptr;
        const T4DecodeEntry *e = c == T4_WHITE ? &whiteDecodeTable[in.peek(T4_WHITE_INDEX_BITS)]
                                               : &blackDecodeTable[in.peek(T4_BLACK_INDEX_BITS)];
        if (e->length > in.left()) return nullptr;
        in.pos += e->length;
        return e;
    }

    // The hot loops keep the coding state in locals (stores into the line arrays could otherwise
    // alias every member) and stay out of line, so that their state gets the registers. A line
    // gone bad (a negative run) shows as lx == kBad: nothing more is recorded.
    static constexpr int kBad = 0x7FFFFFFF;

    __attribute__((noinline)) DecodeState run1D() {
        // A 1-D line starts fresh (never bad) and its runs only move a0 on: the pels written
        // are a0 itself.
        const int w = width;
        int la0 = a0, lcolour = colour;
        int64_t lacc = acc;
        int *top = cur + nc;  // past the last element recorded
        BitWindow win(in);
        auto store = [&] {
            a0 = la0;
            colour = lcolour;
            if (!bad) x = la0;
            nc = static_cast<int>(top - cur);
            acc = lacc;
            in.pos = win.pos();
        };
        // A terminating code of `run` pels (after the make-up codes so far); false: past the width.
        auto terminating = [&](int run) {
            lacc += run;
            if (la0 + lacc > w) return false;
            la0 += static_cast<int>(lacc);
            lacc = 0;
            // A run of 0 changes no colour: the element it would add cancels the last.
            if (top[-1] == la0) top--;
            else *top++ = la0;
            lcolour ^= 1;
            return true;
        };
        enum { DATA_ENDED, FILL, EOL, ERROR } exit;
        for (;;) {
            // Two short runs in one look-up where they fit: the next look-up waits on this one.
            const t4tables::T4PairEntry &pe = t4tables::kRunPairs[lcolour][win.peek(t4tables::T4_PAIR_BITS)];
            if (pe.pair && win.fits(pe.length)) {
                if (la0 + lacc + pe.first + pe.second <= w) {
                    win.consume(pe.length);
                    (void)terminating(pe.first);
                    (void)terminating(pe.second);
                    continue;
                }
                // One of them goes past the width: read them one at a time, as below.
                win.consume(pe.firstLength);
                if (!terminating(pe.first)) {
                    exit = ERROR;
                    break;
                }
                win.consume(pe.length - pe.firstLength);
                if (!terminating(pe.second)) {
                    exit = ERROR;
                    break;
                }
                continue;
            }
            T4DecodeEntry e = t4tables::kRunFast[lcolour][win.peek(T4_FAST_RUN_BITS)];
            if (e.kind == T4D_LONG)
                e = lcolour == T4_WHITE ? t4tables::kWhiteDecode[win.peek(T4_WHITE_INDEX_BITS)]
                                        : t4tables::kBlackDecode[win.peek(T4_BLACK_INDEX_BITS)];
            if (!win.fits(e.length)) [[unlikely]] {  // length >= 1: also the end of the data
                exit = DATA_ENDED;
                break;
            }
            win.consume(e.length);
            if (e.kind == T4D_TERMINATING) {
                if (!terminating(e.value)) {
                    exit = ERROR;
                    break;
                }
                continue;
            }
            if (e.kind == T4D_MAKEUP) {
                lacc += e.value;
                continue;
            }
            if (e.kind == T4D_EOL && !mr) {
                // The usual line end: unless an end-of-page EOL follows, the next line starts
                // here without a round through the state machine.
                store();
                lineEnd();
                eolSeen = anyEol = true;
                if (failed || limitHit || in.left() < 12 || in.peek(12) == 1) return ST_AFTER_EOL;
                lineStart();
                // A window made anew: kept over the calls above it would cost its registers.
                win = BitWindow(in);
                la0 = 0;
                lcolour = T4_WHITE;
                lacc = 0;
                top = cur;
                continue;
            }
            exit = e.kind == T4D_FILL ? FILL : e.kind == T4D_EOL ? EOL : ERROR;
            break;
        }
        store();
        switch (exit) {
        case DATA_ENDED:
            return ST_DATA_ENDED;
        case FILL:
            return ST_FILL;
        case EOL:
            lineEnd();
            return ST_AFTER_EOL;
        case ERROR:
            break;
        }
        return codingError();
    }

    // The 2-D modes of one line, horizontal runs included.
    DecodeState mode2D() { return mmr ? mode2DFor<true>() : mode2DFor<false>(); }

    template <bool MMR>
    __attribute__((noinline)) DecodeState mode2DFor() {
        const int w = width;
        int la0 = a0, lx = bad ? kBad : x;
        int *top = cur + nc;  // past the last element recorded
        // b1 as a pointer into the reference line. Its index is even for a change to black, so
        // its parity is a0's colour: the loop keeps no colour of its own.
        const int *b1 = ref + jb;
        BitWindow win(in);
        auto store = [&] {
            a0 = la0;
            jb = static_cast<int>(b1 - ref);
            colour = jb & 1;
            bad = lx == kBad;
            x = bad ? x : lx;
            nc = static_cast<int>(top - cur);
            in.pos = win.pos();
        };
        enum { DATA_ENDED, FILL, EOL, ERROR } exit;
        for (;;) {
            if (la0 >= w) [[unlikely]] {
                if (MMR) {
                    // An MMR line ends at the width; the next one starts at once.
                    store();
                    lineEnd();
                    if (failed || limitHit) return ST_LINE_START;
                    lineStart();
                    // A window made anew: kept over the calls above it would cost its registers.
                    win = BitWindow(in);
                    la0 = -1;
                    lx = 0;
                    top = cur;
                    b1 = ref;
                    continue;
                }
                // An MR line past its width waits for its EOL: b1 and b2 are the width.
                int colour = static_cast<int>(b1 - ref) & 1;
                b1 = ref + nr + ((nr & 1) != colour ? 1 : 0);
            } else {
                // b1: the first changing element right of a0 whose colour is opposite to a0's.
                // Each mode below leaves b1 on the right colour and as near as it can tell,
                // never past the first two sentinels while a0 is inside the line.
                // The first step is taken without a branch: whether it is needed follows the last
                // mode, which the predictor cannot know.
                b1 += *b1 <= la0 ? 2 : 0;
                while (*b1 <= la0) [[unlikely]] b1 += 2;
            }
            if ((win.bits >> 62) == 3 && lx != kBad && la0 < w) {
                // Two V0 codes or more ("1" each): the line follows the reference line, as most
                // lines of text do for long stretches. Each V0 takes the next reference element
                // (they rise strictly, so b1 needs no search between them) up to the first that
                // reaches the width, and each element lies right of the last one recorded (b1 was
                // searched right of a0; an MR line past its width takes the path below).
                int n = __builtin_clzll(~win.bits | 1);
                if (n > win.count) n = win.count;
                if (win.tail && static_cast<size_t>(n) > win.left()) n = static_cast<int>(win.left());
                const long upToWidth = (ref + nr) - b1 + 1;
                if (n > upToWidth) n = static_cast<int>(upToWidth);
                if (n > 0) {
                    for (int i = 0; i < n; i++) top[i] = b1[i];
                    top += n;
                    b1 += n;
                    la0 = lx = b1[-1];
                    win.consume(n);
                    continue;
                }
            }
            // A mode is read when its code fits in the bits left, as run codes are: the last
            // line of a page without EOFB may end in fewer than 12 bits.
            T4DecodeEntry e = t4tables::kModeFast[win.peek(T4_FAST_MODE_BITS)];
            if (e.kind == T4D_LONG) [[unlikely]]
                e = t4tables::kModeDecode[win.peek(T4_MODE_INDEX_BITS)];
            if (!win.fits(e.length)) [[unlikely]] {  // length >= 1: also the end of the data
                exit = DATA_ENDED;
                break;
            }
            win.consume(e.length);
            if (e.kind == T4D_VERTICAL) [[likely]] {
                int a1 = *b1 + e.value;
                if (a1 > w) [[unlikely]] {
                    exit = ERROR;
                    break;
                }
                if (a1 < lx) [[unlikely]] {  // also while the line is bad: a1 <= w < kBad
                    lx = kBad;
                } else {
                    if (top[-1] == a1) top--;
                    else *top++ = a1;
                    lx = a1;
                }
                la0 = a1;
                // The next b1 has the other colour: after a vertical mode to the left it may be
                // the element before b1 (never one earlier: that one is left of the old a0),
                // else it lies after b1. Before the first element stands one that is left of
                // every a0, so the search moves on from there.
                b1 += (e.value >> 15) | 1;
                continue;
            }
            if (e.kind == T4D_PASS) {
                la0 = b1[1];
                b1 += 2;
                continue;
            }
            if (e.kind != T4D_HORIZONTAL) {
                exit = e.kind == T4D_FILL ? FILL : e.kind == T4D_EOL ? EOL : ERROR;
                break;
            }
            // Horizontal: a run from max(a0, 0) in a0's colour, then one in the other colour.
            // Fill, EOL or an invalid code inside is a coding error.
            int from = la0 < 0 ? 0 : la0;
            int colour = static_cast<int>(b1 - ref) & 1;
            bool fault = false, ended = false;
            for (int half = 0; half < 2 && !fault && !ended; half++) {
                int64_t runAcc = 0;
                for (;;) {
                    T4DecodeEntry r = t4tables::kRunFast[colour][win.peek(T4_FAST_RUN_BITS)];
                    if (r.kind == T4D_LONG)
                        r = colour == T4_WHITE ? t4tables::kWhiteDecode[win.peek(T4_WHITE_INDEX_BITS)]
                                               : t4tables::kBlackDecode[win.peek(T4_BLACK_INDEX_BITS)];
                    if (!win.fits(r.length)) [[unlikely]] {
                        ended = true;
                        break;
                    }
                    win.consume(r.length);
                    if (r.kind == T4D_MAKEUP) {
                        runAcc += r.value;
                        continue;
                    }
                    if (r.kind != T4D_TERMINATING) fault = true;
                    runAcc += r.value;
                    break;
                }
                if (fault || ended) break;
                if (from + runAcc > w) {
                    fault = true;
                    break;
                }
                int to = from + static_cast<int>(runAcc);
                if (lx != kBad) {
                    if (top[-1] == to) top--;
                    else *top++ = to;
                    lx = to;
                }
                colour ^= 1;
                from = to;
            }
            if (fault || ended) {
                exit = fault ? ERROR : DATA_ENDED;
                break;
            }
            la0 = from;
        }
        store();
        switch (exit) {
        case DATA_ENDED:
            return ST_DATA_ENDED;
        case FILL:
            return ST_FILL;
        case EOL:
            if (mr) lineEnd();  // in MMR a lone EOL drops the unfinished line
            return ST_AFTER_EOL;
        case ERROR:
            break;
        }
        return codingError();
    }

    DecodeState fill() {
        for (;;) {
            const T4DecodeEntry *e = runCode(T4_WHITE);
            if (e == nullptr) return ST_DATA_ENDED;
            if (e->kind == T4D_FILL) continue;
            if (e->kind == T4D_EOL) {
                lineEnd();
                return ST_AFTER_EOL;
            }
            return codingError();
        }
    }

    int finish(int result) {
        if (BffStreamAddEop(page) < 0 || failed) return T4D_RESULT_FAILED;
        return result;
    }

    int run() {
        DecodeState state = ST_RESYNC;
        for (;;) {
            if (failed) return T4D_RESULT_FAILED;
            if (limitHit) {
                statsAtError();
                return finish(T4D_RESULT_DATA_ENDED);
            }
            switch (state) {
            case ST_RESYNC:
                if (mmr) {
                    state = ST_LINE_START;
                    break;
                }
                eolSeen = false;
                if (findEol()) {
                    anyEol = true;
                    state = ST_LINE_START;
                } else if (!anyEol) {
                    statsAtError();
                    return T4D_RESULT_FAILED;
                } else {
                    state = ST_DATA_ENDED;
                }
                break;
            case ST_LINE_START:
                lineStart();
                a0 = mmr ? -1 : 0;
                state = mmr ? ST_MODE : mr ? ST_TAG : ST_RUN_1D;
                break;
            case ST_TAG:
                if (in.left() == 0) {
                    state = ST_DATA_ENDED;
                } else if (in.peek(1) == 1) {
                    in.pos++;
                    state = ST_RUN_1D;
                } else {
                    in.pos++;
                    // A 2-D line cannot follow a resynchronisation or begin a page.
                    if (!eolSeen) {
                        state = codingError();
                    } else {
                        a0 = -1;
                        state = ST_MODE;
                    }
                }
                break;
            case ST_MODE:
                state = mode2D();
                break;
            case ST_RUN_1D:
                state = run1D();
                break;
            case ST_FILL:
                state = fill();
                break;
            case ST_AFTER_EOL: {
                eolSeen = anyEol = true;
                size_t need = mr ? 13 : 12;
                if (in.left() < need) {
                    state = ST_DATA_ENDED;
                } else if (in.peek(static_cast<int>(need)) == (mr ? kTaggedEol : 1u)) {
                    eolCount = 1;
                    state = mr ? ST_RTC_TAG : ST_RTC_EOL;
                } else {
                    state = ST_LINE_START;
                }
                break;
            }
            case ST_RTC_TAG:
                if (in.left() == 0) {
                    state = ST_DATA_ENDED;
                } else {
                    state = in.peek(1) == 1 ? ST_RTC_EOL : ST_RESYNC;
                    in.pos++;
                }
                break;
            case ST_RTC_EOL: {
                const T4DecodeEntry *e = runCode(T4_BLACK);
                if (e == nullptr) {
                    state = ST_DATA_ENDED;
                } else if (e->kind != T4D_EOL) {
                    state = ST_RESYNC;
                } else if (++eolCount >= (mmr ? 2 : 3)) {
                    rtc = 1;
                    return finish(T4D_RESULT_RTC);
                } else if (mr) {
                    state = ST_RTC_TAG;
                }
                break;
            }
            case ST_DATA_ENDED:
                statsAtError();
                lineEnd();
                return finish(T4D_RESULT_DATA_ENDED);
            }
        }
    }
};

struct Gathered {
    uint8_t *bytes = nullptr;  // owned
    ~Gathered() { free(bytes); }
};

// Copies the stream's valid bits (at most maxBytes of them) into one zero-padded buffer.
bool gather(const BitStream *bits, size_t maxBytes, BitReader *in, Gathered *g) {
    size_t limit = maxBytes * 8;
    size_t total = 0;
    for (const BitChunk *d = bits->first; d != nullptr; d = d->next) total += static_cast<size_t>(d->usedBits);
    if (total > limit) total = limit;
    g->bytes = static_cast<uint8_t *>(calloc((total + 7) / 8 + kPadBytes, 1));
    if (g->bytes == nullptr) return false;
    size_t at = 0;
    for (const BitChunk *d = bits->first; d != nullptr && at < total; d = d->next) {
        const uint8_t *src = d->buffer + d->startByte;
        size_t n = static_cast<size_t>(d->usedBits);
        if (n > total - at) n = total - at;
        if ((at & 7) == 0) {
            memcpy(g->bytes + at / 8, src, (n + 7) / 8);
            at += n;
            // Bits past the data read as zeros.
            if (at & 7) g->bytes[at / 8] &= static_cast<uint8_t>(0xFF00 >> (at & 7));
        } else {
            for (size_t i = 0; i < n; i++, at++)
                if ((src[i >> 3] >> (7 - (i & 7))) & 1) g->bytes[at >> 3] |= static_cast<uint8_t>(0x80 >> (at & 7));
        }
    }
    in->data = g->bytes;
    in->nbits = total;
    return true;
}

}  // namespace

int T4DecodeLimited(BitStream *bits, BffStream *page, int k, int width, int repeat, const T4DecodeLimits *limits,
                    int *totalLines, int *errorLines, int *maxConsecutiveErrors, int *rtcReceived) {
    int *outs[4] = {totalLines, errorLines, maxConsecutiveErrors, rtcReceived};
    for (int *p : outs)
        if (p != nullptr) *p = 0;
    if (bits == nullptr || page == nullptr || width <= 0 || width > BFF_MAX_RUN || k < 0) return T4D_RESULT_FAILED;
    T4DecodeLimits lim = limits != nullptr ? *limits : T4_DECODE_DEFAULT_LIMITS;
    if (lim.maxLines < 1 || lim.maxBytes < 0) return T4D_RESULT_FAILED;

    Decoder d;
    Gathered g;
    if (!gather(bits, static_cast<size_t>(lim.maxBytes), &d.in, &g)) return T4D_RESULT_FAILED;
    size_t slots = static_cast<size_t>(width) + 1 + kSentinels;
    // One slot in front of each line holds INT_MIN, which no position equals and which is left of
    // every a0: the last element of an empty line can be compared without a test, and b1 may
    // step back onto it.
    int *lines[2] = {static_cast<int *>(malloc(sizeof(int) * (slots + 1))),
                     static_cast<int *>(malloc(sizeof(int) * (slots + 1)))};
    d.cur = lines[0] != nullptr ? lines[0] + 1 : nullptr;
    d.ref = lines[1] != nullptr ? lines[1] + 1 : nullptr;
    if (d.cur != nullptr) d.cur[-1] = INT_MIN;
    if (d.ref != nullptr) d.ref[-1] = INT_MIN;
    d.lineBuf = static_cast<uint8_t *>(malloc(4 + 2 * slots));
    int result = T4D_RESULT_FAILED;
    if (d.cur != nullptr && d.ref != nullptr && d.lineBuf != nullptr) {
        d.page = page;
        d.width = width;
        d.repeat = repeat < 1 ? 1 : repeat;
        d.mmr = k == 1;
        d.mr = k >= 2;
        d.limits = lim;
        BffStreamReset(page);
        if (BffStreamAddSop(page) == 0) result = d.run();
        BitStreamSeekSet(bits, static_cast<int32_t>(d.in.pos));
        int values[4] = {d.total, d.errors, d.maxConsecutive, d.rtc};
        for (int i = 0; i < 4; i++)
            if (outs[i] != nullptr) *outs[i] = values[i];
    }
    free(lines[0]);
    free(lines[1]);
    free(d.lineBuf);
    return result;
}

int T4Decode(BitStream *bits, BffStream *page, int k, int width, int repeat, int *totalLines, int *errorLines,
             int *maxConsecutiveErrors, int *rtcReceived) {
    return T4DecodeLimited(bits, page, k, width, repeat, nullptr, totalLines, errorLines, maxConsecutiveErrors,
                           rtcReceived);
}

int BffCompleteLine(BffStream *page, BffStream *line, int width, int repeat) {
    if (page == nullptr || line == nullptr) return -1;
    BffStreamSeekSet(line, 0);
    int sum = 0;
    int32_t keep = -1;  // bytes up to the run that reached the width
    bool ok = true;
    uint16_t run;
    while (BffStreamGetRun(line, &run) == 0) {
        if (run == BFF_MARK_SOP || run == BFF_MARK_SOL) {
            ok = false;
            break;
        }
        if (keep >= 0) {
            if (run != 0) ok = false;
            continue;
        }
        sum += run;
        if (sum == width) keep = BffStreamGetPos(line);
        if (sum > width) ok = false;
    }
    if (!ok || keep < 0) {
        BffStreamReset(line);
        if (BffStreamAddRun(line, width) < 0) return -1;
    } else if (keep < BffStreamGetUsedSize(line) && BffStreamTruncate(line, keep) < 0) {
        return -1;
    }
    int32_t length = BffStreamGetUsedSize(line);
    for (int i = 0; i < (repeat < 1 ? 1 : repeat); i++) {
        if (BffStreamAddSol(page, static_cast<uint16_t>(length)) < 0) return -1;
        for (const BffChunk *c = line->first; c != nullptr; c = c->next)
            if (c->used > 0 && bffAppendBytes(page, c->buffer + c->start, static_cast<size_t>(c->used)) < 0) return -1;
    }
    return 0;
}

}  // namespace tarvik
