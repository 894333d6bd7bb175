#include "faxdoc/t4_decode.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "faxdoc/bff_int.h"
#include "faxdoc/t4_tables.h"

namespace tarvik {

namespace {

// Changing elements past the end of the reference line: b2 after the last b1 always exists.
constexpr int kSentinels = 4;
constexpr uint32_t kTaggedEol = 0x1001;  // tag bit 1, then 000000000001

// Reads a contiguous copy of the page data 64 bits at a time; past the end it reads zeros.
struct BitReader {
    const uint8_t *data = nullptr;
    size_t nbits = 0;
    size_t fullBytes = 0;  // bytes wholly inside nbits: the fast path reads only these
    size_t pos = 0;

    size_t left() const { return nbits - pos; }

    // The next n (1..25) bits, right-aligned, with zeros where the data has ended.
    uint32_t peek(int n) const {
        size_t byte = pos >> 3;
        uint64_t w;
        if (byte + 8 <= fullBytes) {
            memcpy(&w, data + byte, 8);
            w = __builtin_bswap64(w) << (pos & 7);
        } else {
            w = 0;
            size_t p = pos;
            for (int i = 0; i < 64 && p < nbits; i++, p++)
                w |= static_cast<uint64_t>((data[p >> 3] >> (7 - (p & 7))) & 1) << (63 - i);
        }
        return static_cast<uint32_t>(w >> (64 - n));
    }
};

// The decoder's states; each names what the next bits are expected to hold.
enum DecodeState {
    ST_RESYNC,      // skip to the next EOL (MMR has none: straight to a new line)
    ST_LINE_START,  // the previous line becomes the reference
    ST_TAG,         // MR: the tag bit after an EOL chooses 1-D or 2-D
    ST_MODE,        // a 2-D mode code (b1 and b2 are found first)
    ST_H_FIRST,     // first run of a horizontal mode
    ST_H_SECOND,    // second run of a horizontal mode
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
    int a0 = 0, a1 = 0, colour = T4_WHITE, jb = 0;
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

    // A run of 0 inside a line changes no colour: the element it would add cancels the last.
    void writeTo(int p) {
        if (bad) return;
        if (p < x) {
            bad = true;
            return;
        }
        if (nc > 0 && cur[nc - 1] == p) nc--;
        else cur[nc++] = p;
        x = p;
    }

    // Writes the line (white unless complete) `repeat` times and counts it.
    void lineEnd() {
        if (bad || x != width) nc = 0;
        uint8_t *o = lineBuf + 4;
        int prev = 0;
        auto put = [&o](int run) {
            if (run < 128) {
                *o++ = static_cast<uint8_t>(run);
            } else {
                *o++ = static_cast<uint8_t>(0x80 | run >> 8);
                *o++ = static_cast<uint8_t>(run);
            }
        };
        for (int i = 0; i < nc; i++) {
            put(cur[i] - prev);
            prev = cur[i];
        }
        if (prev < width || nc == 0) put(width - prev);
        size_t length = static_cast<size_t>(o - lineBuf - 4);
        lineBuf[0] = lineBuf[1] = 0xFF;
        lineBuf[2] = static_cast<uint8_t>(length >> 8);
        lineBuf[3] = static_cast<uint8_t>(length);
        for (int i = 0; i < repeat; i++)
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
        const T4DecodeEntry *e =
            c == T4_WHITE ? &whiteDecodeTable[in.peek(T4_WHITE_INDEX_BITS)] : &blackDecodeTable[in.peek(T4_BLACK_INDEX_BITS)];
        if (e->length > in.left()) return nullptr;
        in.pos += e->length;
        return e;
    }

    DecodeState run1D() {
        for (;;) {
            const T4DecodeEntry *e = runCode(colour);
            if (e == nullptr) return ST_DATA_ENDED;
            switch (e->kind) {
            case T4D_TERMINATING:
                acc += e->value;
                if (a0 + acc > width) return codingError();
                a0 += static_cast<int>(acc);
                writeTo(a0);
                acc = 0;
                colour ^= 1;
                break;
            case T4D_MAKEUP:
                acc += e->value;
                break;
            case T4D_FILL:
                return ST_FILL;
            case T4D_EOL:
                lineEnd();
                return ST_AFTER_EOL;
            default:
                return codingError();
            }
        }
    }

    DecodeState mode2D() {
        for (;;) {
            if (mmr && a0 == width) {
                lineEnd();
                return ST_LINE_START;
            }
            // b1: the first changing element right of a0 whose colour is opposite to a0's. One
            // step back suffices, because a0 never moves left of the element before b1.
            if (jb > 0) jb--;
            if ((jb & 1) != colour) jb++;
            while (ref[jb] <= a0 && jb < nr) jb += 2;
            int b1 = ref[jb], b2 = ref[jb + 1];
            if (in.left() < 12) return ST_DATA_ENDED;
            const T4DecodeEntry &e = mrDecodeTable[in.peek(T4_MODE_INDEX_BITS)];
            in.pos += e.length;
            switch (e.kind) {
            case T4D_MODE:
                if (e.value == T4_MODE_PASS) {
                    a0 = b2;
                    continue;
                }
                if (e.value == T4_MODE_HORIZONTAL) {
                    acc = 0;
                    return ST_H_FIRST;
                }
                a1 = b1 + (T4_MODE_V0 - e.value);
                if (a1 > width) return codingError();
                writeTo(a1);
                a0 = a1;
                colour ^= 1;
                continue;
            case T4D_FILL:
                return ST_FILL;
            case T4D_EOL:
                if (mr) lineEnd();  // in MMR a lone EOL drops the unfinished line
                return ST_AFTER_EOL;
            default:
                return codingError();
            }
        }
    }

    // One run of a horizontal mode, from `from`; false after a coding error or the data's end
    // (the state to go to is in `next`).
    bool horizontalRun(int from, int *to, DecodeState *next) {
        for (;;) {
            const T4DecodeEntry *e = runCode(colour);
            if (e == nullptr) {
                *next = ST_DATA_ENDED;
                return false;
            }
            if (e->kind == T4D_MAKEUP) {
                acc += e->value;
                continue;
            }
            if (e->kind != T4D_TERMINATING) {
                *next = codingError();
                return false;
            }
            acc += e->value;
            if (from + acc > width) {
                *next = codingError();
                return false;
            }
            *to = from + static_cast<int>(acc);
            writeTo(*to);
            acc = 0;
            colour ^= 1;
            return true;
        }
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
            case ST_H_FIRST: {
                DecodeState next;
                state = horizontalRun(a0 < 0 ? 0 : a0, &a1, &next) ? ST_H_SECOND : next;
                break;
            }
            case ST_H_SECOND: {
                DecodeState next;
                state = horizontalRun(a1, &a0, &next) ? ST_MODE : next;
                break;
            }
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
    uint8_t *bytes = nullptr;  // owned copy when the data spans chunks
    ~Gathered() { free(bytes); }
};

// Points `in` at the stream's valid bits (at most maxBytes of them), copying them into one
// buffer only when they span chunks.
bool gather(const BitStream *bits, size_t maxBytes, BitReader *in, Gathered *g) {
    size_t limit = maxBytes * 8;
    const BitChunk *c = bits->first;
    if (c == nullptr) return true;
    if (c->next == nullptr) {
        in->data = c->buffer + c->startByte;
        in->nbits = static_cast<size_t>(c->usedBits) < limit ? static_cast<size_t>(c->usedBits) : limit;
    } else {
        size_t total = 0;
        for (const BitChunk *d = c; d != nullptr; d = d->next) total += static_cast<size_t>(d->usedBits);
        if (total > limit) total = limit;
        g->bytes = static_cast<uint8_t *>(calloc(total / 8 + 1, 1));
        if (g->bytes == nullptr) return false;
        size_t at = 0;
        for (const BitChunk *d = c; d != nullptr && at < total; d = d->next) {
            const uint8_t *src = d->buffer + d->startByte;
            size_t n = static_cast<size_t>(d->usedBits);
            if (n > total - at) n = total - at;
            if ((at & 7) == 0) {
                memcpy(g->bytes + at / 8, src, (n + 7) / 8);
                at += n;
                if (at & 7) g->bytes[at / 8] &= static_cast<uint8_t>(0xFF00 >> (at & 7));
            } else {
                for (size_t i = 0; i < n; i++, at++)
                    if ((src[i >> 3] >> (7 - (i & 7))) & 1) g->bytes[at >> 3] |= static_cast<uint8_t>(0x80 >> (at & 7));
            }
        }
        in->data = g->bytes;
        in->nbits = total;
    }
    in->fullBytes = in->nbits / 8;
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
    d.cur = static_cast<int *>(malloc(sizeof(int) * slots));
    d.ref = static_cast<int *>(malloc(sizeof(int) * slots));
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
    free(d.cur);
    free(d.ref);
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
