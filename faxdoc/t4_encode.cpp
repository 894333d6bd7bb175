#include "faxdoc/t4_encode.h"

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "faxdoc/bff_int.h"
#include "faxdoc/t4_tables.h"
#include "faxdoc/t4_tables_int.h"

namespace tarvik {

namespace {

constexpr int32_t kOutputChunk = 0x10000;
constexpr int kRtcEols = 20;  // the decoder needs 3; more survive a damaged tail
// The longest run one make-up and one terminating code can carry; longer runs repeat 2560.
constexpr int kCombinedRuns = T4_MAX_MAKEUP + 64;
// A line holds at most this many runs: a SOL's length is 16 bits, and every run takes a byte.
constexpr int kMaxLineRuns = 0x10000;
// Changing elements past the end of a line: enough for b2 after the last b1 and a2 after a1.
constexpr int kSentinels = 4;

// Make-up and terminating code of every run below kCombinedRuns, joined into one word so that a
// run costs one write.
struct RunCode {
    uint32_t code;
    uint8_t length;
};
using RunTable = std::array<RunCode, kCombinedRuns>;

RunTable makeRunTable(int colour) {
    RunTable t{};
    const T4Code *term = t4EncodeTables[colour * 2];
    const T4Code *make = t4EncodeTables[colour * 2 + 1];
    for (int run = 0; run < kCombinedRuns; run++) {
        T4Code tc = term[run % 64];
        if (run < 64) {
            t[run] = RunCode{tc.code, tc.length};
        } else {
            T4Code mc = make[run / 64 - 1];
            t[run] = RunCode{static_cast<uint32_t>(mc.code) << tc.length | tc.code,
                             static_cast<uint8_t>(mc.length + tc.length)};
        }
    }
    return t;
}

[[gnu::always_inline]] inline const RunTable &runTable(int colour) {
    static const RunTable white = makeRunTable(T4_WHITE);
    static const RunTable black = makeRunTable(T4_BLACK);
    return colour ? black : white;
}

// Writes code words into the current chunk of a BitStream 64 bits at a time; the chunk doubles
// when fewer than 8 bytes are left. finish() hands the bit position back to the chunk.
class BitWriter {
public:
    explicit BitWriter(BitStream *bits) : chunk_(bits->current), bits_(bits) {
        int32_t pos = chunk_->bitPos;
        byte_ = static_cast<size_t>(pos >> 3);
        nacc_ = pos & 7;
        if (nacc_ > 0) acc_ = static_cast<uint64_t>(out()[byte_] >> (8 - nacc_));
    }

    // Appends the low `length` (<= 32) bits of code; false once the chunk could not grow.
    bool put(uint32_t code, int length) {
        if (nacc_ + length > 64 && !drain()) return false;
        acc_ = (acc_ << length) | code;
        nacc_ += length;
        return true;
    }

    bool zeros(int count) {
        while (count > 0) {
            int n = count > 32 ? 32 : count;
            if (!put(0, n)) return false;
            count -= n;
        }
        return true;
    }

    int64_t bitPosition() const { return static_cast<int64_t>(byte_) * 8 + nacc_; }

    bool finish() {
        if (!drain()) return false;
        if (nacc_ > 0) {
            uint8_t &b = out()[byte_];
            unsigned shift = static_cast<unsigned>(8 - nacc_);
            b = static_cast<uint8_t>((acc_ << shift) | (b & ((1u << shift) - 1)));
        }
        int64_t pos = bitPosition();
        chunk_->bitPos = static_cast<int32_t>(pos);
        if (chunk_->usedBits < pos) chunk_->usedBits = static_cast<int32_t>(pos);
        return true;
    }

private:
    uint8_t *out() { return chunk_->buffer + chunk_->startByte; }

    bool drain() {
        size_t room = static_cast<size_t>(chunk_->capacity - chunk_->startByte);
        if (room - byte_ < 8) {
            // Grow by the chunk's size: the output doubles, so a page costs few copies.
            int32_t extra = chunk_->capacity;
            if (BitStreamGrowChunk(bits_, extra) < 0) return false;
        }
        int whole = nacc_ >> 3;
        uint64_t v = nacc_ == 0 ? 0 : acc_ << (64 - nacc_);
        uint8_t be[8];
        for (int i = 0; i < 8; i++) be[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
        memcpy(out() + byte_, be, 8);
        byte_ += static_cast<size_t>(whole);
        nacc_ -= whole * 8;
        acc_ &= nacc_ == 0 ? 0 : ((uint64_t{1} << nacc_) - 1);
        return true;
    }

    BitChunk *chunk_;
    BitStream *bits_;
    uint64_t acc_ = 0;  // the low nacc_ bits are pending, the oldest highest
    int nacc_ = 0;
    size_t byte_ = 0;   // next byte to write, from the chunk's start byte
};

// In line: a page is some hundred thousand runs, each a few instructions beside its call.
[[gnu::always_inline]] inline bool putRun(BitWriter &w, int colour, int run) {
    const RunTable &t = runTable(colour);
    while (run >= kCombinedRuns) {
        T4Code mc = t4EncodeTables[colour * 2 + 1][T4_MAX_MAKEUP / 64 - 1];
        if (!w.put(mc.code, mc.length)) return false;
        run -= T4_MAX_MAKEUP;
    }
    return w.put(t[run].code, t[run].length);
}

bool putMode(BitWriter &w, int index) {
    return w.put(t4tables::kModeCodes[index].code, t4tables::kModeCodes[index].length);
}

// Changing elements of a line: the positions at which the colour changes, from the imaginary
// white pel before the line, strictly increasing (a first element may be 0: the line begins
// black), followed by kSentinels copies of the width.
struct Changes {
    int *pos = nullptr;
    int count = 0;
};

void setChanges(Changes &c, const int *runs, int n, int width) {
    int x = 0;
    c.count = 0;
    for (int i = 0; i < n && x < width; i++) {
        x += runs[i];
        if (x > width) x = width;
        // A run of 0 inside the line is no change of colour: drop the pair it makes.
        if (c.count > 0 && c.pos[c.count - 1] == x) c.count--;
        else c.pos[c.count++] = x;
    }
    if (c.count > 0 && c.pos[c.count - 1] == width) c.count--;
    for (int i = 0; i < kSentinels; i++) c.pos[c.count + i] = width;
}

// Two-dimensional coding of `cur` against `ref`, as ITU-T T.4 draws it: a0 starts on the
// imaginary white pel before the line; b1 is found forward with one step back, because a
// vertical mode to the left can leave a0 before the element that preceded b1.
bool code2D(BitWriter &w, const Changes &cur, const Changes &ref, int width) {
    int a0 = -1, colour = T4_WHITE, ia = 0, jb = 0;
    const int *a = cur.pos, *b = ref.pos;
    while (a0 < width) {
        int a1 = a[ia];
        if (jb > 0) jb--;
        // Even elements turn black: b1 must have the colour opposite to a0's.
        if ((jb & 1) != colour) jb++;
        while (b[jb] <= a0 && jb < ref.count) jb += 2;
        int b1 = b[jb], b2 = b[jb + 1];
        if (b2 < a1) {
            if (!putMode(w, T4_MODE_PASS)) return false;
            a0 = b2;
            continue;
        }
        int d = b1 - a1;
        if (d >= -3 && d <= 3) {
            if (!putMode(w, d + T4_MODE_V0)) return false;
            a0 = a1;
            colour ^= 1;
            ia++;
            continue;
        }
        int a2 = a[ia + 1];
        if (!putMode(w, T4_MODE_HORIZONTAL) || !putRun(w, colour, a1 - (a0 < 0 ? 0 : a0)) ||
            !putRun(w, colour ^ 1, a2 - a1))
            return false;
        a0 = a2;
        ia += 2;
    }
    return true;
}

bool putEol(BitWriter &w, int tag) {
    if (tag < 0) return w.put(T4_EOL.code, T4_EOL.length);
    return w.put(T4_EOL.code << 1 | (tag ? 1u : 0u), T4_EOL.length + 1);
}

bool padLine(BitWriter &w, int64_t lineStart, int minLineBits) {
    int64_t have = w.bitPosition() - lineStart;
    return have >= minLineBits || w.zeros(static_cast<int>(minLineBits - have));
}

struct Encoder {
    BffCursor in;
    BitWriter out;
    int k, width, lineStep, minLineBits;
    int *runs;         // the runs of the line being coded
    Changes cur, ref;  // its changing elements and the reference line's
    int lines = 0;

    Encoder(BffStream *page, BitStream *bits) : in(page), out(bits) {}

    // Reads the runs of a line up to the next marker, which it returns in `marker`.
    int readLine(int *n, unsigned *marker) {
        int count = 0;
        for (;;) {
            unsigned v;
            if (!in.run(&v)) return -1;
            if (v == BFF_MARK_SOP || v == BFF_MARK_SOL) {
                *marker = v;
                *n = count;
                return 0;
            }
            if (count == kMaxLineRuns) return -2;
            runs[count++] = static_cast<int>(v);
        }
    }

    int codeLine(int n, bool first) {
        if (first) {
            int sum = 0;
            for (int i = 0; i < n; i++) sum += runs[i];
            if (sum != width) return T4E_WIDTH;
            // The imaginary white line above the page, made the reference by the swap below.
            cur.count = 0;
            for (int i = 0; i < kSentinels; i++) cur.pos[i] = width;
        }
        int64_t lineStart = out.bitPosition();
        if (k == T4_K_MH) {
            if (!putEol(out, -1)) return T4E_MH_EOL;
            for (int i = 0; i < n; i++)
                if (!putRun(out, i & 1, runs[i])) return T4E_MH_DATA;
            if (!padLine(out, lineStart, minLineBits)) return T4E_MH_FILL;
            return 0;
        }
        std::swap(cur, ref);
        setChanges(cur, runs, n, width);
        if (k == T4_K_MMR) return code2D(out, cur, ref, width) ? 0 : T4E_MMR_LINE;
        if (lines % k == 0) {
            if (!putEol(out, 1)) return T4E_MR1D_EOL;
            for (int i = 0; i < n; i++)
                if (!putRun(out, i & 1, runs[i])) return T4E_MR1D_DATA;
            if (!padLine(out, lineStart, minLineBits)) return T4E_MR1D_FILL;
        } else {
            if (!putEol(out, 0)) return T4E_MR2D_EOL;
            if (!code2D(out, cur, ref, width)) return T4E_MR2D_DATA;
            if (!padLine(out, lineStart, minLineBits)) return T4E_MR2D_FILL;
        }
        return 0;
    }

    int codeRtc() {
        int count = k == T4_K_MMR ? 2 : kRtcEols;
        for (int i = 0; i < count; i++)
            if (!putEol(out, k >= 2 ? 1 : -1)) return T4E_RTC;
        return 0;
    }

    int page() {
        int seen = 0;
        unsigned pending = 0;
        bool havePending = false;
        for (;;) {
            unsigned v;
            if (havePending) {
                v = pending;
                havePending = false;
            } else if (!in.run(&v)) {
                return T4E_PAGE_ENDED;
            }
            if (v == BFF_MARK_SOP) {
                unsigned hi, lo;
                if (!in.u16(&hi) || !in.u16(&lo)) return T4E_SOP_PREV;
                if (!in.u16(&hi) || !in.u16(&lo)) return T4E_SOP_NEXT;
                continue;
            }
            if (v != BFF_MARK_SOL) continue;  // a stray run outside a line
            unsigned length;
            if (!in.u16(&length)) return T4E_SOL_LENGTH;
            if (length == 0xFFFF) {
                int rc = codeRtc();
                if (rc < 0) return rc;
                // Zero bits up to the byte boundary: finish() keeps the partial byte's tail.
                int64_t pos = out.bitPosition();
                if ((pos & 7) != 0 && !out.zeros(static_cast<int>(8 - (pos & 7)))) return T4E_PADDING;
                return T4E_OK;
            }
            int n;
            int rc = readLine(&n, &pending);
            if (rc == -2) return k == T4_K_MH ? T4E_MH_DATA : k == T4_K_MMR ? T4E_MMR_LINE : T4E_MR1D_DATA;
            bool skip = lineStep > 1 && seen % lineStep != 0;
            if (rc < 0) return skip ? T4E_SKIPPED_LINE : T4E_PAGE_ENDED;
            havePending = true;
            seen++;
            if (skip) continue;
            rc = codeLine(n, lines == 0);
            if (rc < 0) return rc;
            lines++;
        }
    }
};

}  // namespace

int T4Encode(BffStream *page, BitStream *bits, int k, int width, int lineStep, int minLineBits, int startByte,
             int *lines) {
    if (page == nullptr || bits == nullptr || width <= 0 || width > BFF_MAX_RUN || k < 0 || startByte < 0)
        return T4E_PAGE_ENDED;
    BitStreamReset(bits);
    if (BitStreamAddChunk(bits, nullptr, kOutputChunk + startByte, startByte) < 0) return T4E_OUTPUT_CHUNK;
    if (BffStreamSeekSet(page, 0) < 0) return T4E_REWIND;
    size_t lineSlots = static_cast<size_t>(width) + 1 + kSentinels;
    int *runs = static_cast<int *>(malloc(sizeof(int) * kMaxLineRuns));
    int *a = static_cast<int *>(malloc(sizeof(int) * lineSlots));
    int *b = static_cast<int *>(malloc(sizeof(int) * lineSlots));
    int rc;
    if (runs == nullptr || a == nullptr) {
        rc = T4E_LINE_RECORD_1;
    } else if (b == nullptr) {
        rc = T4E_LINE_RECORD_2;
    } else {
        Encoder e(page, bits);
        e.k = k;
        e.width = width;
        e.lineStep = lineStep;
        e.minLineBits = k == T4_K_MMR ? 0 : minLineBits;
        e.runs = runs;
        e.cur.pos = a;
        e.ref.pos = b;
        rc = e.page();
        e.in.sync();
        if (!e.out.finish() && rc == T4E_OK) rc = T4E_PADDING;
        if (rc >= 0 && lines != nullptr) *lines = e.lines;
    }
    free(runs);
    free(a);
    free(b);
    return rc;
}

int BitStreamResizeAndAddBits(BitStream *bits, uint32_t value, int count) {
    int n = BitStreamAddBits(bits, value, count);
    if (n < 0) return -1;
    if (n == count) return 0;
    if (BitStreamGrowChunk(bits, kOutputChunk) < 0) return -1;
    int rest = count - n;
    return BitStreamAddBits(bits, value & (rest == 32 ? 0xFFFFFFFFu : ((1u << rest) - 1)), rest) == rest ? 0 : -1;
}

int EncodeRun(BitStream *bits, int colour, int run) {
    const T4Code *term = t4EncodeTables[colour ? 2 : 0];
    const T4Code *make = t4EncodeTables[colour ? 3 : 1];
    if (run < 0) return -1;
    while (run >= kCombinedRuns) {
        T4Code mc = make[T4_MAX_MAKEUP / 64 - 1];
        if (BitStreamResizeAndAddBits(bits, mc.code, mc.length) < 0) return -1;
        run -= T4_MAX_MAKEUP;
    }
    if (run >= 64) {
        T4Code mc = make[run / 64 - 1];
        if (BitStreamResizeAndAddBits(bits, mc.code, mc.length) < 0) return -1;
    }
    return BitStreamResizeAndAddBits(bits, term[run % 64].code, term[run % 64].length);
}

int Encode2DMode(BitStream *bits, int index) {
    if (index < 0 || index > 8) return -1;
    return BitStreamResizeAndAddBits(bits, mrEncodeTable[index].code, mrEncodeTable[index].length);
}

int EncodeEolAndTag(BitStream *bits, int tag) {
    if (BitStreamResizeAndAddBits(bits, T4_EOL.code, T4_EOL.length) < 0) return -1;
    return tag < 0 ? 0 : BitStreamResizeAndAddBits(bits, tag ? 1 : 0, 1);
}

int EncodeRtc(BitStream *bits, int k) {
    int count = k == T4_K_MMR ? 2 : kRtcEols;
    for (int i = 0; i < count; i++)
        if (EncodeEolAndTag(bits, k >= 2 ? 1 : -1) < 0) return -1;
    return 0;
}

int PadLine(BitStream *bits, int32_t lineStartBit, int minLineBits) {
    int32_t have = BitStreamGetPos(bits) - lineStartBit;
    while (have < minLineBits) {
        int n = minLineBits - have > 32 ? 32 : minLineBits - have;
        if (BitStreamResizeAndAddBits(bits, 0, n) < 0) return -1;
        have += n;
    }
    return 0;
}

int PadBits(BitStream *bits) {
    int32_t pos = BitStreamGetPos(bits);
    if (pos < 0) return -1;
    return (pos & 7) == 0 ? 0 : BitStreamResizeAndAddBits(bits, 0, 8 - (pos & 7));
}

int DetectLineWidth(BffStream *page) {
    if (page == nullptr) return -1;
    int32_t saved = BffStreamGetPos(page);
    int sum = 0;
    for (;;) {
        uint16_t v;
        if (BffStreamGetRun(page, &v) < 0) {
            BffStreamSeekSet(page, saved);
            return -1;
        }
        if (v == BFF_MARK_SOP || v == BFF_MARK_SOL) break;
        sum += v;
    }
    BffStreamSeekSet(page, saved);
    return sum;
}

}  // namespace tarvik
