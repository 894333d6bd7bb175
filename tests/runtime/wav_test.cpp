/*
 * Checks the WAV header, chunk, copy and decipher functions, in a FILE form and a StrmStream form
 * that often get the same bytes. Small helpers build RIFF files byte by byte, so expected values
 * do not come from the code under test. MemStream stands in for a stream and fails on request;
 * WavDir gives a test its own folder and runs outside programs as second readers and writers. The
 * usual order for a recording is header with zero sizes, then audio, then an update that fills in
 * the sizes. Tests that redirect the global log context put it back before they end.
 */
#include "runtime/wav.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/md5rc4.h"
#include "tests/support/compat_log_sink.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Byte helpers ---------------------------------------------------------------------------

void put16(Bytes &b, uint32_t v) {
    // Low byte first, as RIFF stores its numbers. The casts drop everything above bit 15, so put32
    // can hand over the upper half after a shift and get four little-endian bytes.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes &b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void putId(Bytes &b, const char *id) {
    // Copies exactly four characters without looking for a terminator, so an id shorter than three
    // characters would read past its string. Short ids need their blanks, as in "fmt ".
    for (int k = 0; k < 4; k++) b.push_back(static_cast<uint8_t>(id[k]));
}
// The size field is written as given and is not checked against data, which lets tests build
// chunks that claim more or less than they hold. No pad byte is added either: a chunk of odd size
// needs one put in by the caller.
void putChunk(Bytes &b, const char *id, uint32_t size, const Bytes &data) {
    putId(b, id);
    put32(b, size);
    b.insert(b.end(), data.begin(), data.end());
}
uint32_t get32(const Bytes &b, size_t at) {
    // Each byte is widened to uint32_t before its shift; a plain int shifted by 24 would run into
    // the sign bit for bytes from 0x80 up. There is no bounds check, so at + 3 must lie inside b.
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// The k >> 8 term keeps the pattern from repeating every 256 bytes, so audio shifted by a whole
// 256-byte page is noticed. With seed 3, byte 0 is 3 but byte 256 is 1792 + 3 + 1, which is 4
// after the cast. The Python script uses the same formula with seed 3, so the two must change
// together.
Bytes pattern(size_t n, unsigned seed = 3) {
    Bytes b(n);
    for (size_t k = 0; k < n; k++) b[k] = static_cast<uint8_t>(k * 7 + seed + (k >> 8));
    return b;
}
// A 16-byte fmt body: tag, channels, 8000 Hz, bytes/s, align, bits.
Bytes fmtBody(uint32_t tag, uint32_t channels, uint32_t bytesPerSecond, uint32_t align, uint32_t bits) {
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, 8000);
    put32(b, bytesPerSecond);
    put16(b, align);
    put16(b, bits);
    return b;
}
// "RIFF" <riffSize> "WAVE" followed by body.
Bytes riff(uint32_t riffSize, const Bytes &body) {
    // riffSize goes in unchecked, so a test can pass 0 for an unfinished recording or a size far
    // beyond the real file.
    Bytes b;
    putId(b, "RIFF");
    put32(b, riffSize);
    putId(b, "WAVE");
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// The RIFF size counts everything behind its own field, so the 4 bytes of "WAVE" are added to the
// body. That equals the file size minus 8: a 46-byte file has a 34-byte body and stores 38.
Bytes riff(const Bytes &body) { return riff(static_cast<uint32_t>(body.size() + 4), body); }

// Gives lower-case hex, high digit first, the form of Python's hexdigest(), because the result is
// compared with the script's output as text.
std::string md5Hex(const Bytes &data) {
    Md5Context c;
    MD5Init(&c);
    MD5Update(&c, data.data(), data.size());
    uint8_t d[16];
    MD5Final(d, &c);
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t x : d) {
        out += kDigits[x >> 4];
        out += kDigits[x & 15];
    }
    return out;
}

// ---- A memory stream with faults on request ---------------------------------------------------

// Behaves like a fixed buffer that grows on writes: seeks beyond the end are refused.
struct MemStream : StrmStream {
    // pos must stay between 0 and data.size(). The seek slot enforces this, but tests also set pos
    // directly and have to keep to it, since read subtracts pos from the size in unsigned
    // arithmetic.
    Bytes data;
    long pos = 0;
    // Set by a read that delivers less than asked; cleared by a successful seek or by clearerr,
    // but not by rewind, which moves the position only.
    bool atEof = false;
    bool failed = false;
    bool closed = false;
    size_t readPiece = 0;        // reads deliver at most this many bytes (0: all)
    long writeLimit = -1;        // the stream cannot grow beyond this size (-1: no limit)
    long failWriteAt = -1;       // a write that starts here writes nothing
    // Sees the offset and whence exactly as the caller passed them, before they become a position,
    // so a test can tell a seek to -4 from SEEK_CUR apart from an absolute seek to the same place.
    std::function<bool(long, int)> failSeek;  // true: that seek fails
    // Lets tests check the piece sizes a copy uses, and that a refused copy never touched its
    // source. Reads through getc are recorded too, as requests for one byte.
    std::vector<size_t> asked;   // bytes asked by each read

    // StrmStream{} empties the slots before they are filled. The lambdas capture nothing, so they
    // fit plain function pointers and find their object through self(s) on each call.
    explicit MemStream(Bytes initial = {}) : StrmStream{}, data(std::move(initial)) {
        close = [](StrmStream *s) { self(s)->closed = true; };
        read = [](void *buffer, size_t size, size_t count, StrmStream *s) -> size_t {
            MemStream *m = self(s);
            if (size == 0) return 0;
            m->asked.push_back(size * count);
            size_t n = std::min(size * count, m->data.size() - static_cast<size_t>(m->pos));
            // Applied after the end-of-data limit, so the smaller of the two wins. It imitates a
            // source that hands out data in small portions.
            if (m->readPiece != 0) n = std::min(n, m->readPiece);
            // Only whole items move, as with fread: with 10 bytes left and items of 4, 8 bytes are
            // copied, 2 is returned and pos stays in front of the last 2 bytes.
            n -= n % size;
            if (n > 0) std::memcpy(buffer, m->data.data() + m->pos, n);
            m->pos += static_cast<long>(n);
            // A read shortened by readPiece sets this too, although data is left. Code that takes
            // the flag alone as the end of its source would stop after the first portion.
            if (n < size * count) m->atEof = true;
            return n / size;
        };
        write = [](const void *buffer, size_t size, size_t count, StrmStream *s) -> size_t {
            MemStream *m = self(s);
            // The match is on the start of the write only, so a write that begins earlier and runs
            // across failWriteAt goes through. Together with the seek hook this makes one chosen
            // step of an update fail.
            if (size == 0 || m->pos == m->failWriteAt) {
                m->failed = true;
                return 0;
            }
            size_t n = size * count;
            // Room left below the limit, never negative. With a limit of 4100 and pos at 4096, a
            // request for 904 bytes stores 4 and then reports a short write.
            if (m->writeLimit >= 0) n = std::min(n, static_cast<size_t>(std::max(0L, m->writeLimit - m->pos)));
            n -= n % size;
            // Writing inside the existing data overwrites it and keeps the length; only the part
            // beyond the end grows the buffer. Header updates depend on this, because they patch
            // fields in the middle.
            if (m->data.size() < static_cast<size_t>(m->pos) + n) m->data.resize(static_cast<size_t>(m->pos) + n);
            if (n > 0) std::memcpy(m->data.data() + m->pos, buffer, n);
            m->pos += static_cast<long>(n);
            if (n < size * count) m->failed = true;
            return n / size;
        };
        getc = [](StrmStream *s) -> int {
            uint8_t c;
            // The byte comes back as 0 to 255, so 0xFF is not mistaken for the -1 that means end
            // or failure.
            return s->read(&c, 1, 1, s) == 1 ? c : -1;
        };
        putc = [](int byte, StrmStream *s) -> int {
            const uint8_t c = static_cast<uint8_t>(byte);
            // Goes through the write slot, so writeLimit and failWriteAt also act on headers that
            // are written byte by byte.
            return s->write(&c, 1, 1, s) == 1 ? c : -1;
        };
        clearerr = [](StrmStream *s) { self(s)->atEof = self(s)->failed = false; };
        eof = [](StrmStream *s) -> int { return self(s)->atEof; };
        error = [](StrmStream *s) -> int { return self(s)->failed; };
        seek = [](StrmStream *s, long offset, int whence) -> int {
            MemStream *m = self(s);
            // Asked before anything changes, so a refused seek leaves position and end flag as
            // they were.
            if (m->failSeek && m->failSeek(offset, whence)) return -1;
            const long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : static_cast<long>(m->data.size());
            const long to = base + offset;
            // The end itself is a valid target, one byte further is not. A FILE allows seeking
            // past its end, and some expected codes differ between the two forms for this reason.
            if (to < 0 || to > static_cast<long>(m->data.size())) return -1;
            m->pos = to;
            m->atEof = false;
            return 0;
        };
        tell = [](StrmStream *s) -> long { return self(s)->pos; };
        rewind = [](StrmStream *s) { self(s)->pos = 0; };
        getSize = [](StrmStream *s) -> long { return static_cast<long>(self(s)->data.size()); };
    }
    // Only valid for a pointer to the base part of a MemStream, because the cast is not checked at
    // run time. The slots meet this as long as they are called with the stream they belong to.
    static MemStream *self(StrmStream *s) { return static_cast<MemStream *>(s); }
};

// ---- Scratch folder and peers -----------------------------------------------------------------

const char kPythonPeer[] = R"PY(
import hashlib, sys, wave
cmd, path = sys.argv[1], sys.argv[2]
if cmd == "info":
    with wave.open(path, "rb") as w:
        frames = w.readframes(w.getnframes())
        print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(),
              hashlib.md5(frames).hexdigest())
elif cmd == "write":
    channels, frames = int(sys.argv[3]), int(sys.argv[4])
    n = frames * channels * 2
    data = bytes((k * 7 + 3 + (k >> 8)) & 255 for k in range(n))
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(data)
)PY";

// Gives each test a new folder, so fixed names such as "bad.wav" cannot collide between tests that
// run at the same time. The folder and everything in it goes away in TearDown.
class WavDir : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the folder would be created directly under
        // the root directory.
        std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/wav_test.XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated
        // copy instead of the string itself.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name.data();
    }
    void TearDown() override {
        // The error_code form does not throw, so a folder that cannot be removed does not fail a
        // test that has otherwise passed.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const char *name) const { return (dir_ / name).string(); }

    // A file that cannot be opened gives an empty result, the same as an empty file. Callers
    // notice the difference by comparing with content or a size they expect.
    Bytes readFile(const std::string &p) const {
        Bytes b;
        FILE *f = fopen(p.c_str(), "rb");
        if (f == nullptr) return b;
        uint8_t buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
        fclose(f);
        return b;
    }
    void writeFile(const std::string &p, const Bytes &b) const {
        FILE *f = fopen(p.c_str(), "wb");
        // An ASSERT leaves only this helper, not the test that called it, so the test carries on
        // after the failure has been recorded. The same holds for record().
        ASSERT_NE(f, nullptr);
        // data() of an empty vector may be null, so the call is left out. The file still exists
        // with length 0, which the "empty" case relies on.
        if (!b.empty()) {
            EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
        }
        fclose(f);
    }
    // A recording made the way the recording layers make one: header, audio, update.
    void record(const std::string &p, WavEncoding encoding, int channels, const Bytes &audio, uint32_t fact) {
        // Opened for reading as well as writing, because the update looks up the fact and data
        // chunks in the file before it patches them.
        FILE *f = fopen(p.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        // The fact value starts at 0 and gets its real value only from the update below, so a
        // finished recording proves that the update wrote it.
        ASSERT_GT(wavWriteHeader(f, encoding, channels, 0), 0);
        ASSERT_EQ(wavWriteData(f, audio.data(), static_cast<int>(audio.size())), static_cast<int>(audio.size()));
        ASSERT_EQ(wavUpdateHeader(f, encoding, channels, fact), 0);
        fclose(f);
    }
    // Runs a command; its standard output, trailing newline cut, and its exit status.
    static std::string run(const std::string &cmd, int *status = nullptr) {
        // Only standard output is caught; callers add 2>&1 where error text matters. If popen
        // fails, *status is not touched, so callers set it to -1 beforehand and then see a
        // failure.
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int rc = pclose(p);
        // A command ended by a signal has no exit status and is reported as -1, which cannot be
        // confused with a real status of 0 to 255.
        if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    // Writes the peer script into the test's folder on first use and runs it with args. A non-zero
    // exit is recorded as a test failure, with the script's error text in the message because both
    // outputs are joined. Tests that use it have no skip, so they need /usr/bin/python3.
    std::string python(const std::string &args) {
        const std::string script = path("wav_peer.py");
        if (!std::filesystem::exists(script)) {
            FILE *f = fopen(script.c_str(), "w");
            if (f == nullptr) return "";
            fputs(kPythonPeer, f);
            fclose(f);
        }
        int status = -1;
        std::string out = run("/usr/bin/python3 '" + script + "' " + args + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // Both programs must be there, since tests use sox to convert and soxi to query. Tests that
    // need them skip as a whole or leave out only the sox part.
    static bool haveSox() { return access("/usr/bin/sox", X_OK) == 0 && access("/usr/bin/soxi", X_OK) == 0; }
    // Returns one property as text, so callers compare with strings such as "8000" and not with
    // numbers.
    std::string soxi(const char *option, const std::string &p) { return run("soxi " + std::string(option) + " '" + p + "'"); }

    std::filesystem::path dir_;
};

// ---- Templates --------------------------------------------------------------------------------

struct TemplateCase {
    const char *name;
    // An int, so that rows can carry plain numbers such as 9 that stand for no known encoding. The
    // cast to WavEncoding happens at the call.
    int encoding;
    // The count asked for, which can differ from fileChannels, the count found in the header: GSM
    // asked for 2 stores 1, and a request for 0 stores 1.
    int channels;
    uint32_t tag, fileChannels, bytesPerSecond, align, bits;
    Bytes extension;  // after the extension size
    // Header length: 12 for the start, 8 + 18 + extension for fmt, 12 for fact and 8 for the data
    // head. That is 58 without an extension, 60 with the 2 bytes of GSM and 70 with the 12 bytes
    // of MPEG.
    int length;
};

// The rates follow from the other columns. PCM stereo has 4 bytes per frame at 8000 Hz, so 32000
// bytes/s. For GSM the extension bytes 0x40, 0x01 are 320 samples per 65-byte block, and 8000 /
// 320 * 65 gives 1625.
const TemplateCase kTemplates[] = {
    {"pcm mono", 1, 1, 0x0001, 1, 16000, 2, 16, {}, 58},
    {"pcm stereo", 1, 2, 0x0001, 2, 32000, 4, 16, {}, 58},
    {"alaw mono", 2, 1, 0x0006, 1, 8000, 1, 8, {}, 58},
    {"alaw stereo", 2, 2, 0x0006, 2, 16000, 2, 8, {}, 58},
    {"ulaw mono", 3, 1, 0x0007, 1, 8000, 1, 8, {}, 58},
    {"ulaw stereo", 3, 2, 0x0007, 2, 16000, 2, 8, {}, 58},
    {"gsm mono", 4, 1, 0x0031, 1, 1625, 65, 0, {0x40, 0x01}, 60},
    {"gsm asked for stereo", 4, 2, 0x0031, 1, 1625, 65, 0, {0x40, 0x01}, 60},
    {"mpeg mono", 5, 1, 0x0055, 1, 1000, 1, 0, {1, 0, 2, 0, 0, 0, 72, 0, 1, 0, 0x71, 0x05}, 70},
    {"mpeg stereo", 5, 2, 0x0055, 2, 3000, 1, 0, {1, 0, 2, 0, 0, 0, 216, 0, 1, 0, 0x71, 0x05}, 70},
    {"rtp 6 mono", 6, 1, 0xF001, 1, 4000, 32, 0, {}, 58},
    {"rtp 7 stereo", 7, 2, 0xF001, 2, 4000, 32, 0, {}, 58},
    {"unknown 0 is alaw", 0, 1, 0x0006, 1, 8000, 1, 8, {}, 58},
    {"unknown 9 is alaw", 9, 2, 0x0006, 2, 16000, 2, 8, {}, 58},
    {"channels 0 is mono", 2, 0, 0x0006, 1, 8000, 1, 8, {}, 58},
};

Bytes expectedHeader(const TemplateCase &c, uint32_t fact) {
    Bytes fmt = fmtBody(c.tag, c.fileChannels, c.bytesPerSecond, c.align, c.bits);
    // The extension size is present even when it is 0, also for PCM, which makes the smallest fmt
    // chunk 18 bytes and not 16. Every later offset builds on this.
    put16(fmt, static_cast<uint32_t>(c.extension.size()));
    fmt.insert(fmt.end(), c.extension.begin(), c.extension.end());
    Bytes body;
    putChunk(body, "fmt ", static_cast<uint32_t>(fmt.size()), fmt);
    Bytes factData;
    put32(factData, fact);
    putChunk(body, "fact", 4, factData);
    // The data and RIFF sizes are both 0 here: a new header does not know its audio yet, and the
    // update fills them in.
    putChunk(body, "data", 0, {});
    return riff(0, body);
}

TEST_F(WavDir, WavHeaderTemplatesAreByteExactForFilesAndStreams) {
    const uint32_t fact = 0x12345678;
    for (const TemplateCase &c : kTemplates) {
        SCOPED_TRACE(c.name);
        const Bytes expected = expectedHeader(c, fact);
        // Checks the table and the helper against each other first, so a wrong row is not taken
        // for a wrong header.
        ASSERT_EQ(expected.size(), static_cast<size_t>(c.length));

        const std::string p = path("t.wav");
        FILE *f = fopen(p.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        // Leaves the file position behind old text, so the header lands at offset 0 only if the
        // function goes there itself. The ftell check below would otherwise be off by the length
        // of this text.
        fputs("some older content that the header replaces", f);
        EXPECT_EQ(wavWriteHeader(f, static_cast<WavEncoding>(c.encoding), c.channels, fact), c.length);
        EXPECT_EQ(ftell(f), c.length);
        fclose(f);
        Bytes got = readFile(p);
        // Cuts away whatever lies behind the header. The min keeps a short file short: plain
        // resizing would fill up missing bytes with zeros, which could pass for real header
        // fields.
        got.resize(std::min(got.size(), expected.size()));
        EXPECT_EQ(got, expected);

        MemStream s;
        EXPECT_EQ(wavStreamWriteHeader(&s, static_cast<WavEncoding>(c.encoding), c.channels, fact), c.length);
        EXPECT_EQ(s.pos, c.length);
        // Compared without cutting, since the stream began empty and must hold the header and
        // nothing else.
        EXPECT_EQ(s.data, expected);
    }
}

TEST(WavStream, HeaderWriteFailsOnShortWritesAndWithoutPutc) {
    MemStream limited;
    // Room for the 12-byte start and the 8-byte head of the fmt chunk, so writing breaks off at
    // the first byte of the format data.
    limited.writeLimit = 20;
    EXPECT_EQ(wavStreamWriteHeader(&limited, WAV_ENCODING_ALAW, 1, 0), -1);

    MemStream noPutc;
    // The write slot still works here, so the result shows that the stream header depends on putc.
    noPutc.putc = nullptr;
    EXPECT_EQ(wavStreamWriteHeader(&noPutc, WAV_ENCODING_ALAW, 1, 0), -1);

    EXPECT_EQ(wavStreamWriteHeader(nullptr, WAV_ENCODING_ALAW, 1, 0), -1);
    EXPECT_EQ(wavWriteHeader(nullptr, WAV_ENCODING_ALAW, 1, 0), -1);
}

// ---- Peers ------------------------------------------------------------------------------------

struct PeerCase {
    const char *name;
    WavEncoding encoding;
    int channels;
    // Bytes for one sample of all channels: 4 for 16-bit stereo, 1 for mono A-law. Times the frame
    // count it gives the audio length, so 1234 frames of PCM stereo are 4936 bytes.
    int bytesPerFrame;
    const char *soxEncoding;  // what soxi -e says
    const char *soxRaw;       // sox's raw type of the same encoding
};

const PeerCase kPeerCases[] = {
    {"pcm mono", WAV_ENCODING_PCM16, 1, 2, "Signed Integer PCM", "s16"},
    {"pcm stereo", WAV_ENCODING_PCM16, 2, 4, "Signed Integer PCM", "s16"},
    {"alaw mono", WAV_ENCODING_ALAW, 1, 1, "A-law", "al"},
    {"alaw stereo", WAV_ENCODING_ALAW, 2, 2, "A-law", "al"},
    {"ulaw mono", WAV_ENCODING_ULAW, 1, 1, "u-law", "ul"},
};

TEST_F(WavDir, WavPeerReadsWhatWeRecord) {
    if (!haveSox()) GTEST_SKIP() << "sox and soxi are not installed";
    const int frames = 1234;
    for (const PeerCase &c : kPeerCases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("ours.wav");
        Bytes audio = pattern(static_cast<size_t>(frames * c.bytesPerFrame));
        // sox decodes and re-encodes, and turns mu-law's negative zero into the positive one.
        if (c.encoding == WAV_ENCODING_ULAW) std::replace(audio.begin(), audio.end(), uint8_t{0x7F}, uint8_t{0x7E});
        // The fact value is the number of frames, not of bytes; for PCM stereo the two differ by a
        // factor of 4.
        record(p, c.encoding, c.channels, audio, frames);

        EXPECT_EQ(soxi("-c", p), std::to_string(c.channels));
        EXPECT_EQ(soxi("-r", p), "8000");
        // soxi -s counts samples per channel, so stereo gives the same 1234 as mono.
        EXPECT_EQ(soxi("-s", p), std::to_string(frames));
        EXPECT_EQ(soxi("-e", p), c.soxEncoding);
        const std::string raw = path("ours.raw");
        int status = -1;
        run("sox '" + p + "' -t " + c.soxRaw + " '" + raw + "' 2>&1", &status);
        EXPECT_EQ(status, 0);
        // The raw output has no header, so equality shows that the audio starts and ends where the
        // header says it does. One byte too many or too few would show here.
        EXPECT_EQ(readFile(raw), audio);

        // Python's wave module reads PCM only, so the other encodings are judged by sox alone. The
        // "2" in the expected text is the sample width in bytes.
        if (c.encoding == WAV_ENCODING_PCM16) {
            EXPECT_EQ(python("info '" + p + "'"),
                      std::to_string(c.channels) + " 2 8000 " + std::to_string(frames) + " " + md5Hex(audio));
        }
    }
}

TEST_F(WavDir, WavPeerFilesAreReadByUs) {
    struct Made {
        const char *name;
        std::string command;  // writes peer.wav
        uint32_t tag, channels, bytesPerSecond, align, bits;
        int encoding;
        // Python writes a 16-byte fmt and no fact chunk, so its audio starts at 12 + 24 + 8 = 44.
        // The sox files have the same 58-byte layout as the headers written here.
        long dataStart;
        const char *soxRaw;
    };
    const std::string p = path("peer.wav");
    // An empty command selects the Python script. These two rows run on every machine, while the
    // sox rows are added only where sox is installed, so the test never has to skip.
    std::vector<Made> made = {
        {"python pcm mono", "", 1, 1, 16000, 2, 16, WAV_ENCODING_PCM16, 44, "s16"},
        {"python pcm stereo", "", 1, 2, 32000, 4, 16, WAV_ENCODING_PCM16, 44, "s16"},
    };
    if (haveSox()) {
        made.push_back({"sox alaw mono", "sox -n -r 8000 -c 1 -e a-law '" + p + "' synth 0.25 sine 440", 6, 1, 8000, 1, 8,
                        WAV_ENCODING_ALAW, 58, "al"});
        made.push_back({"sox alaw stereo", "sox -n -r 8000 -c 2 -e a-law '" + p + "' synth 0.1 sine 440 sine 1000", 6,
                        2, 16000, 2, 8, WAV_ENCODING_ALAW, 58, "al"});
        made.push_back({"sox ulaw mono", "sox -n -r 8000 -c 1 -e u-law '" + p + "' synth 0.1 sine 300", 7, 1, 8000, 1,
                        8, WAV_ENCODING_ULAW, 58, "ul"});
    }
    const int pythonFrames = 777;
    for (const Made &m : made) {
        SCOPED_TRACE(m.name);
        Bytes audio;
        if (m.command.empty()) {
            python("write '" + p + "' " + std::to_string(m.channels) + " " + std::to_string(pythonFrames));
            // Has to equal what the script wrote: the default seed and 2 bytes per sample match
            // its formula. For stereo that is 777 * 2 * 2 = 3108 bytes.
            audio = pattern(static_cast<size_t>(pythonFrames) * m.channels * 2);
        } else {
            int status = -1;
            run(m.command + " 2>&1", &status);
            ASSERT_EQ(status, 0);
            // The generated tone is not known in advance, so sox converts its own file to raw
            // bytes, and these become the reference.
            const std::string raw = path("peer.raw");
            run("sox '" + p + "' -t " + m.soxRaw + " '" + raw + "' 2>&1", &status);
            ASSERT_EQ(status, 0);
            audio = readFile(raw);
        }
        // With no audio the comparisons below would pass without proving anything.
        ASSERT_FALSE(audio.empty());

        FILE *f = fopen(p.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        WavHeaderInfo info{};
        // This field belongs to the caller: reading a header fills in the others and must leave
        // this one as it was.
        info.user = 0xCAFE;
        EXPECT_EQ(wavReadHeader(f, &info), 0);
        EXPECT_EQ(info.user, 0xCAFEu);
        EXPECT_EQ(info.formatTag, m.tag);
        EXPECT_EQ(info.channels, m.channels);
        EXPECT_EQ(info.sampleRate, 8000u);
        EXPECT_EQ(info.bytesPerSecond, m.bytesPerSecond);
        EXPECT_EQ(info.blockAlign, m.align);
        EXPECT_EQ(info.bitsPerSample, m.bits);
        EXPECT_EQ(info.dataSize, audio.size());
        EXPECT_EQ(ftell(f), 0);

        int size = 0, encoding = -1, channels = -1;
        long start = 0, length = 0;
        EXPECT_EQ(wavAnalyse(f, &size, &start, &length, &encoding, &channels), 0);
        EXPECT_EQ(size, static_cast<int>(audio.size()));
        EXPECT_EQ(start, m.dataStart);
        EXPECT_EQ(length, static_cast<long>(audio.size()));
        EXPECT_EQ(encoding, m.encoding);
        EXPECT_EQ(channels, static_cast<int>(m.channels));

        // Needed because wavAnalyse leaves the file at offset 0; reading without it would return
        // the header as audio.
        ASSERT_EQ(fseek(f, start, SEEK_SET), 0);
        // Has 16 bytes to spare, so a count above audio.size() would reveal bytes taken from
        // behind the audio. The spare part is cut off before the contents are compared.
        Bytes read(audio.size() + 16);
        EXPECT_EQ(wavReadData(f, read.data(), static_cast<int>(read.size())), static_cast<int>(audio.size()));
        read.resize(audio.size());
        EXPECT_EQ(read, audio);
        fclose(f);
    }
}

TEST_F(WavDir, WavPeerSeesAppendedRecordingWhole) {
    if (!haveSox()) GTEST_SKIP() << "sox and soxi are not installed";
    const std::string p = path("leg.wav");
    const Bytes first = pattern(1000, 1), second = pattern(500, 2);
    record(p, WAV_ENCODING_ALAW, 1, first, 1000);

    // A second session appends to the finished recording and patches the sizes again.
    FILE *f = fopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // "r+b" starts at offset 0, so without this seek the new audio would overwrite the header.
    ASSERT_EQ(fseek(f, 0, SEEK_END), 0);
    ASSERT_EQ(wavWriteData(f, second.data(), 500), 500);
    // The fact value covers both sessions, 1000 + 500, since the function stores what it is given
    // and does not add to the old value.
    EXPECT_EQ(wavUpdateHeader(f, WAV_ENCODING_ALAW, 1, 1500), 0);
    // The header takes 58 bytes and the audio 1500. The update jumps around in the header but
    // returns to where the last write ended, so a caller could go on appending.
    EXPECT_EQ(ftell(f), 1558);
    fclose(f);

    const Bytes file = readFile(p);
    ASSERT_EQ(file.size(), 1558u);
    // The RIFF size is the file size minus 8. The next two fields are the fact value at 46 and the
    // data size at 54.
    EXPECT_EQ(get32(file, 4), 1550u);
    EXPECT_EQ(get32(file, 46), 1500u);
    EXPECT_EQ(get32(file, 54), 1500u);
    EXPECT_EQ(soxi("-s", p), "1500");
    int status = -1;
    run("sox '" + p + "' -t al '" + path("leg.raw") + "' 2>&1", &status);
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(readFile(path("leg.raw")), all);
}

// ---- Updating ---------------------------------------------------------------------------------

TEST_F(WavDir, WavUpdateSetsSizesFactAndKeepsPosition) {
    struct Case {
        const char *name;
        WavEncoding encoding;
        int audio;
        // Worked from the header lengths: riffSize is header plus audio minus 8, so 58 + 1000 - 8
        // = 1050 for A-law and 60 + 65 - 8 = 117 for GSM.
        uint32_t riffSize, dataSize;
        // The data size is the last 4 bytes of the header and the fact value starts 12 bytes
        // before its end: 54 and 46 in a header of 58 bytes, 66 and 58 in one of 70.
        int dataAt, factAt;
    };
    const Case cases[] = {
        {"alaw 1000 bytes", WAV_ENCODING_ALAW, 1000, 1050, 1000, 54, 46},
        {"header only", WAV_ENCODING_ALAW, 0, 50, 0, 54, 46},
        {"gsm one block", WAV_ENCODING_GSM610, 65, 117, 65, 56, 48},
        {"mpeg", WAV_ENCODING_MPEG3, 72, 134, 72, 66, 58},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("u.wav");
        FILE *f = fopen(p.c_str(), "w+b");
        ASSERT_NE(f, nullptr);
        // Starts with a fact value of 7, so an update that leaves the field alone is noticed.
        ASSERT_GT(wavWriteHeader(f, c.encoding, 1, 7), 0);
        const Bytes audio = pattern(static_cast<size_t>(c.audio));
        ASSERT_EQ(wavWriteData(f, audio.data(), c.audio), c.audio);
        // An odd spot inside the fmt chunk, neither start nor end of the file, so only a real
        // restore of the position passes the check below.
        ASSERT_EQ(fseek(f, 21, SEEK_SET), 0);
        // The value has nothing to do with the audio length, which shows that fact is stored as
        // passed while the sizes are measured.
        EXPECT_EQ(wavUpdateHeader(f, c.encoding, 1, 0xDEADBEEF), 0);
        EXPECT_EQ(ftell(f), 21);
        fclose(f);
        const Bytes file = readFile(p);
        EXPECT_EQ(get32(file, 4), c.riffSize);
        EXPECT_EQ(get32(file, c.factAt), 0xDEADBEEFu);
        EXPECT_EQ(get32(file, c.dataAt), c.dataSize);
    }
}

// A header from elsewhere, with a list chunk between fmt and fact: the data size must come from
// where the audio really starts, or readers would look for audio past the end of the file.
TEST_F(WavDir, WavUpdateOfForeignHeaderGivesTheTrueDataSize) {
    Bytes body;
    putChunk(body, "fmt ", 16, fmtBody(1, 1, 16000, 2, 16));
    putChunk(body, "LIST", 10, pattern(10));
    putChunk(body, "fact", 4, {0, 0, 0, 0});
    putChunk(body, "data", 0, {});
    Bytes file = riff(0, body);
    // Taken before the audio is appended, when the file ends exactly where the audio will begin:
    // 12 + 24 + 18 + 12 + 8 = 74.
    const size_t dataStart = file.size();
    const Bytes audio = pattern(800);
    file.insert(file.end(), audio.begin(), audio.end());
    const std::string p = path("foreign.wav");
    writeFile(p, file);

    FILE *f = fopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(wavUpdateHeader(f, WAV_ENCODING_PCM16, 1, 400), 0);
    fclose(f);
    const Bytes updated = readFile(p);
    // The size field sits right before the audio. Assuming the usual 58-byte header would give 874
    // - 58 = 816 here instead of 800.
    EXPECT_EQ(get32(updated, dataStart - 4), 800u);
    EXPECT_EQ(python("info '" + p + "'"), "1 2 8000 400 " + md5Hex(audio));
}

TEST_F(WavDir, WavUpdateFailuresOfFiles) {
    Bytes noFact;
    putChunk(noFact, "fmt ", 16, fmtBody(6, 1, 8000, 1, 8));
    putChunk(noFact, "data", 0, {});
    Bytes shortFact;  // the value would land on the data chunk's head
    // The fact chunk declares only 2 bytes, less than the 4-byte value, so it has to be treated as
    // if there were no fact chunk.
    putChunk(shortFact, "fmt ", 16, fmtBody(6, 1, 8000, 1, 8));
    putChunk(shortFact, "fact", 2, {0, 0});
    putChunk(shortFact, "data", 0, {});
    Bytes noData;
    putChunk(noData, "fmt ", 16, fmtBody(6, 1, 8000, 1, 8));
    putChunk(noData, "fact", 4, {0, 0, 0, 0});
    struct Case {
        const char *name;
        Bytes file;
        const char *mode;
        int expected;
        // True where the failure comes after the fact step, so the new value is already in the
        // file. A failed update is not rolled back.
        bool factWritten;
    };
    // The rows follow the order of the steps: RIFF size, fact, data. The read-only row lacks a
    // data chunk as well, yet reports the RIFF write, because that step comes first.
    const Case cases[] = {
        {"read-only file", riff(0, noData), "rb", WAV_FILE_UPDATE_WRITE_RIFF, false},
        {"no fact chunk", riff(0, noFact), "r+b", WAV_FILE_UPDATE_NO_FACT, false},
        {"fact chunk too short", riff(0, shortFact), "r+b", WAV_FILE_UPDATE_NO_FACT, false},
        {"no data chunk", riff(0, noData), "r+b", WAV_FILE_UPDATE_NO_DATA, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("bad.wav");
        writeFile(p, c.file);
        FILE *f = fopen(p.c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(wavUpdateHeader(f, WAV_ENCODING_ALAW, 1, 0x11111111), c.expected);
        fclose(f);
        const Bytes after = readFile(p);
        // Updating only patches fields in place, so even a failed update must not change the
        // length.
        EXPECT_EQ(after.size(), c.file.size());
        // Up to the failing step only the RIFF size (and the fact value) changed.
        Bytes expected = c.file;
        if (c.expected != WAV_FILE_UPDATE_WRITE_RIFF) {
            const uint32_t riffSize = static_cast<uint32_t>(c.file.size() - 8);
            // Builds the little-endian RIFF size by hand. The file without a fact chunk has 12 +
            // 24 + 8 = 44 bytes, so 36 is expected at offset 4.
            for (int n = 0; n < 4; n++) expected[4 + n] = static_cast<uint8_t>(riffSize >> (8 * n));
        }
        // These files have a 16-byte fmt, so the fact value is at 12 + 24 + 8 = 44 and not at 46.
        // All bytes of 0x11111111 are equal, so memset can write it.
        if (c.factWritten) std::memset(expected.data() + 44, 0x11, 4);
        EXPECT_EQ(after, expected);
    }
    // Without a file the update fails at its first step, the seek to the end, and returns that
    // step's code.
    EXPECT_EQ(wavUpdateHeader(nullptr, WAV_ENCODING_ALAW, 1, 0), WAV_FILE_UPDATE_SEEK_END);
}

TEST(WavStream, UpdateStopsAtTheFailingStep) {
    MemStream good;
    ASSERT_EQ(wavStreamWriteHeader(&good, WAV_ENCODING_ALAW, 1, 0), 58);
    const Bytes audio = pattern(100);
    ASSERT_EQ(strmWrite(audio.data(), 1, audio.size(), &good), audio.size());
    // A copy taken before any update: 58 header bytes with sizes still 0, then 100 bytes of audio.
    // The cases start from it or from a cut version.
    const Bytes recording = good.data;
    // The first 38 bytes are the start and the fmt chunk. Joining them to everything from offset
    // 50 leaves out exactly the 12-byte fact chunk.
    Bytes withoutFact(recording.begin(), recording.begin() + 38);
    withoutFact[4] = 0;
    Bytes tail(recording.begin() + 50, recording.end());
    withoutFact.insert(withoutFact.end(), tail.begin(), tail.end());
    // Ends right behind the fact chunk, so the update gets past the fact step and then finds no
    // data chunk.
    const Bytes withoutData(recording.begin(), recording.begin() + 50);

    const long saved = 7;  // a position no step of the update seeks to
    struct Case {
        const char *name;
        Bytes content;
        std::function<bool(long, int)> failSeek;
        // Offsets of the patched fields: 4 for the RIFF size, 46 for the fact value, 54 for the
        // data size. -1 never equals a position, so no write fails.
        long failWriteAt;
        int expected;
    };
    // One row for each step, in the order in which the update takes them. A failure must return
    // the code of its own step, so adding or moving a step means changing this table. The data
    // size is reached by finding the data chunk, which stops at the audio, and stepping back 4
    // bytes.
    const Case cases[] = {
        {"works", recording, nullptr, -1, 0},
        {"seek to end", recording, [](long o, int w) { return o == 0 && w == SEEK_END; }, -1,
         WAV_STREAM_UPDATE_SEEK_END},
        {"seek to riff size", recording, [](long o, int w) { return o == 4 && w == SEEK_SET; }, -1,
         WAV_STREAM_UPDATE_SEEK_RIFF},
        {"write riff size", recording, nullptr, 4, WAV_STREAM_UPDATE_WRITE_RIFF},
        {"no fact", withoutFact, nullptr, -1, WAV_STREAM_UPDATE_NO_FACT},
        {"write fact", recording, nullptr, 46, WAV_STREAM_UPDATE_WRITE_FACT},
        {"no data", withoutData, nullptr, -1, WAV_STREAM_UPDATE_NO_DATA},
        {"seek back to data size", recording, [](long o, int w) { return o == -4 && w == SEEK_CUR; }, -1,
         WAV_STREAM_UPDATE_SEEK_DATA},
        {"write data size", recording, nullptr, 54, WAV_STREAM_UPDATE_WRITE_DATA},
        {"seek back to the caller's position", recording, [](long o, int w) { return o == saved && w == SEEK_SET; },
         -1, WAV_STREAM_UPDATE_RESTORE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemStream s(c.content);
        s.pos = saved;
        s.failSeek = c.failSeek;
        s.failWriteAt = c.failWriteAt;
        EXPECT_EQ(wavStreamUpdateHeader(&s, WAV_ENCODING_ALAW, 1, 100), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(s.pos, saved);
            // The stream holds 58 + 100 = 158 bytes, less the 8 that the RIFF size does not count.
            EXPECT_EQ(get32(s.data, 4), 150u);
            EXPECT_EQ(get32(s.data, 46), 100u);
            EXPECT_EQ(get32(s.data, 54), 100u);
        }
    }
}

// A recording past 4 GiB (a sparse file): sizes saturate instead of wrapping to small values,
// and a later update still walks over the saturated sizes.
TEST_F(WavDir, WavUpdateBeyondFourGigabytesSaturates) {
    const std::string p = path("big.wav");
    FILE *f = fopen(p.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(wavWriteHeader(f, WAV_ENCODING_ALAW, 1, 0), 58);
    // Writing one byte at 5 GiB leaves a hole that takes up hardly any disk space where the file
    // system supports it. fflush is part of the test because a buffered byte would report a
    // refused write only later.
    if (fseek(f, 5L << 30, SEEK_SET) != 0 || fputc(0x55, f) == EOF || fflush(f) != 0) {
        fclose(f);
        GTEST_SKIP() << "no sparse files of 5 GiB here";
    }
    // The first round turns zero sizes into saturated ones. The second has to find its way through
    // a header that already holds 0xFFFFFFFF and must arrive at the same result.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(wavUpdateHeader(f, WAV_ENCODING_ALAW, 1, 5), 0);
        uint8_t b[58];
        // C requires a seek between writing and reading on the same stream, and the header is at
        // the start anyway.
        ASSERT_EQ(fseek(f, 0, SEEK_SET), 0);
        ASSERT_EQ(fread(b, 1, 58, f), 58u);
        const Bytes head(b, b + 58);
        EXPECT_EQ(get32(head, 4), 0xFFFFFFFFu);
        EXPECT_EQ(get32(head, 54), 0xFFFFFFFFu);
    }
    WavHeaderInfo info{};
    EXPECT_EQ(wavReadHeader(f, &info), 0);
    // The header reader reports the size as an unsigned 32-bit value, so it can pass on the
    // saturated number. The two calls below return sizes as int and have to refuse.
    EXPECT_EQ(info.dataSize, 0xFFFFFFFFu);
    // An int cannot carry the size: refused rather than reported as a failure code or small size.
    EXPECT_EQ(wavSeekToChunk(f, "data"), WAV_FILE_CHUNK_BAD_HEAD);
    int size, encoding, channels;
    long start, length;
    EXPECT_EQ(wavAnalyse(f, &size, &start, &length, &encoding, &channels), -1);
    fclose(f);
}

// ---- Chunk walking ----------------------------------------------------------------------------

TEST_F(WavDir, WavChunksWalkPastUnknownChunks) {
    Bytes body;
    putChunk(body, "junk", 3, {1, 2, 3, 0});  // odd size: a pad byte follows
    putChunk(body, "LIST", 10, pattern(10));
    putChunk(body, "fmt ", 16, fmtBody(6, 1, 8000, 1, 8));
    putChunk(body, "data", 4, {9, 9, 9, 9});
    const Bytes file = riff(body);
    const std::string p = path("walk.wav");
    writeFile(p, file);
    struct Case {
        const char *id;
        int size;
        long at;
    };
    // Positions are those of the chunk's data, behind its 8-byte head. "junk" starts at 12 + 8 =
    // 20; its 3 bytes and the pad end at 24, so "LIST" data is at 32. Its 10 bytes end at 42,
    // which puts "fmt " data at 50, and 16 bytes more plus a head give 74.
    const Case cases[] = {{"junk", 3, 20}, {"LIST", 10, 32}, {"fmt ", 16, 50}, {"data", 4, 74}};

    FILE *f = fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    MemStream s(file);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // Each search begins where the last one stopped, inside some chunk's data, so it must walk
        // from the start of the file and not from the current position.
        EXPECT_EQ(wavSeekToChunk(f, c.id), c.size);
        EXPECT_EQ(ftell(f), c.at);
        EXPECT_EQ(wavStreamSeekToChunk(&s, c.id), c.size);
        EXPECT_EQ(s.pos, c.at);
    }
    ASSERT_EQ(fseek(f, 5, SEEK_SET), 0);
    EXPECT_EQ(wavSeekToChunk(f, "DATA"), WAV_FILE_CHUNK_NOT_FOUND);  // ids compare byte for byte
    // A search that finds nothing gives the caller's position back, while a successful one moves
    // to the data.
    EXPECT_EQ(ftell(f), 5);
    fclose(f);
}

TEST_F(WavDir, WavPeerFileWithAnOddListChunkReads) {
    if (!haveSox()) GTEST_SKIP() << "sox and soxi are not installed";
    const std::string made = path("made.wav"), p = path("list.wav");
    int status = -1;
    run("sox -n -r 8000 -c 1 -e a-law '" + made + "' synth 0.1 sine 440 2>&1", &status);
    ASSERT_EQ(status, 0);
    const Bytes original = readFile(made);
    // Makes sure the 12-byte start can be cut off below; a shorter file would put the iterator
    // past the end.
    ASSERT_GT(original.size(), 12u);
    // An INFO list of 17 bytes and its pad byte, put first, so every later chunk lies behind it.
    Bytes list;
    putId(list, "INFO");
    putChunk(list, "ICMT", 5, {'a', 'b', 'c', 'd', 0});
    Bytes body;
    putChunk(body, "LIST", static_cast<uint32_t>(list.size()), list);
    // Confirms that the list has an odd size, 4 + 8 + 5 = 17. With an even one the test would no
    // longer exercise the pad byte.
    ASSERT_EQ(list.size() % 2, 1u);
    body.push_back(0);
    // Takes over all chunks of the sox file without its "RIFF", size and "WAVE", since riff() puts
    // new ones in front with a size that includes the list.
    body.insert(body.end(), original.begin() + 12, original.end());
    writeFile(p, riff(body));
    EXPECT_EQ(soxi("-s", p), "800");  // the peer agrees the file is whole

    run("sox '" + p + "' -t al '" + path("list.raw") + "' 2>&1", &status);
    ASSERT_EQ(status, 0);
    const Bytes audio = readFile(path("list.raw"));
    ASSERT_EQ(audio.size(), 800u);
    FILE *f = fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    WavHeaderInfo info{};
    EXPECT_EQ(wavReadHeader(f, &info), 0);
    EXPECT_EQ(info.formatTag, 6u);
    EXPECT_EQ(info.dataSize, 800u);
    int size = 0, encoding = -1, channels = -1;
    long start = 0, length = 0;
    ASSERT_EQ(wavAnalyse(f, &size, &start, &length, &encoding, &channels), 0);
    EXPECT_EQ(encoding, WAV_ENCODING_ALAW);
    EXPECT_EQ(length, 800);
    // start points behind the added list, so reading from it shows that wavAnalyse counted the
    // list and its pad byte.
    ASSERT_EQ(fseek(f, start, SEEK_SET), 0);
    Bytes read(800);
    EXPECT_EQ(wavReadData(f, read.data(), 800), 800);
    EXPECT_EQ(read, audio);
    fclose(f);
}

// A recording whose writer stopped before the update: every size in the header is still 0.
TEST_F(WavDir, WavNeverUpdatedRecordingReadsToTheEndAndTakesAppends) {
    const std::string p = path("cut.wav");
    const Bytes first = pattern(1001, 4), second = pattern(300, 5);
    FILE *f = fopen(p.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    // WAV_HEADER_LENGTH is the 58 of the header without an extension, so it fits this A-law file
    // but not a GSM or MPEG one.
    ASSERT_EQ(wavWriteHeader(f, WAV_ENCODING_ALAW, 1, 0), WAV_HEADER_LENGTH);
    ASSERT_EQ(wavWriteData(f, first.data(), 1001), 1001);
    fclose(f);
    const Bytes cut = readFile(p);
    // Confirms the starting point: the sizes are still 0, so the results below must come from the
    // file's real length.
    ASSERT_EQ(get32(cut, 4), 0u);

    f = fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 7, SEEK_SET), 0);
    // The size field says 0, but the call returns what lies between the header and the end of the
    // file: 1059 - 58 = 1001.
    EXPECT_EQ(wavSeekToChunk(f, "data"), 1001);
    EXPECT_EQ(ftell(f), WAV_HEADER_LENGTH);
    // The audio runs to the end of the file, so a search for another chunk must stop there and not
    // take sample bytes for chunk heads.
    EXPECT_EQ(wavSeekToChunk(f, "LIST"), WAV_FILE_CHUNK_NOT_FOUND);
    WavHeaderInfo info{};
    EXPECT_EQ(wavReadHeader(f, &info), 0);
    EXPECT_EQ(info.dataSize, 1001u);
    int size = 0, encoding = -1, channels = -1;
    long start = 0, length = 0;
    EXPECT_EQ(wavAnalyse(f, &size, &start, &length, &encoding, &channels), 0);
    EXPECT_EQ(size, 1001);
    EXPECT_EQ(start, WAV_HEADER_LENGTH);
    EXPECT_EQ(length, 1001);
    fclose(f);
    MemStream s(cut);
    EXPECT_EQ(wavStreamSeekToChunk(&s, "data"), 1001);
    EXPECT_EQ(s.pos, WAV_HEADER_LENGTH);

    // The next session appends and closes the recording properly.
    f = fopen(p.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 0, SEEK_END), 0);
    ASSERT_EQ(wavWriteData(f, second.data(), 300), 300);
    // The data size covers both sessions: 1001 + 300 = 1301, and the file then has 1359 bytes.
    EXPECT_EQ(wavUpdateHeader(f, WAV_ENCODING_ALAW, 1, 1301), 0);
    fclose(f);
    const Bytes file = readFile(p);
    ASSERT_EQ(file.size(), 1359u);
    EXPECT_EQ(get32(file, 4), 1351u);
    EXPECT_EQ(get32(file, 46), 1301u);
    EXPECT_EQ(get32(file, 54), 1301u);
    if (haveSox()) {
        EXPECT_EQ(soxi("-s", p), "1301");
    }
}

TEST_F(WavDir, WavChunksRefuseMalformedHeadersAndKeepPosition) {
    Bytes good;
    putChunk(good, "fmt ", 16, fmtBody(6, 1, 8000, 1, 8));
    putChunk(good, "data", 4, {1, 2, 3, 4});
    Bytes wrapping;  // 12 + 8 + size wraps a 32-bit offset back to the data chunk
    putChunk(wrapping, "junk", 0xFFFFFFF8u, {});
    putChunk(wrapping, "data", 4, {1, 2, 3, 4});
    Bytes pastEnd;
    // Declares 1000 bytes but holds 3, so skipping it leads past the end of the file.
    putChunk(pastEnd, "junk", 1000, {1, 2, 3});
    Bytes huge;
    // One more than the largest int, and sizes are returned as int with negative codes for
    // failures. Passed on as it is, this size would look like such a code.
    putChunk(huge, "data", 0x80000000u, {1, 2, 3, 4});
    Bytes fmtOnly;
    putChunk(fmtOnly, "fmt ", 16, fmtBody(6, 1, 8000, 1, 8));
    // The RIFF size claims 4096 bytes so that the walk goes on behind the fmt chunk and meets the
    // 4 stray bytes, too few for an 8-byte head.
    Bytes cutHead = riff(0x1000, fmtOnly);
    cutHead.resize(cutHead.size() + 4, 'x');  // half a chunk head
    Bytes eleven = riff(good);
    // One byte less than the 12 that "RIFF", the size and "WAVE" take up.
    eleven.resize(11);
    Bytes notWave = riff(good);
    std::memcpy(notWave.data() + 8, "AVI ", 4);
    Bytes notRiff = riff(good);
    std::memcpy(notRiff.data(), "RIFX", 4);

    struct Case {
        const char *name;
        Bytes file;
        int fileCode, streamCode;
    };
    const Case cases[] = {
        {"empty", {}, WAV_FILE_CHUNK_SHORT_START, WAV_STREAM_CHUNK_SHORT_START},
        {"eleven bytes", eleven, WAV_FILE_CHUNK_SHORT_START, WAV_STREAM_CHUNK_SHORT_START},
        {"RIFX", notRiff, WAV_FILE_CHUNK_NOT_RIFF, WAV_STREAM_CHUNK_NOT_RIFF},
        {"not WAVE", notWave, WAV_FILE_CHUNK_NOT_RIFF, WAV_STREAM_CHUNK_NOT_RIFF},
        {"riff size past the end", cutHead, WAV_FILE_CHUNK_BAD_HEAD, WAV_STREAM_CHUNK_BAD_HEAD},
        {"chunk size that would wrap", riff(0xFFFFFFFFu, wrapping), WAV_FILE_CHUNK_NOT_FOUND,
         WAV_STREAM_CHUNK_NOT_FOUND},
        // A file may be sought past its end, a fixed buffer may not.
        {"chunk past the end", riff(0xFFFFFF00u, pastEnd), WAV_FILE_CHUNK_BAD_HEAD, WAV_STREAM_CHUNK_SKIP},
        {"size beyond int", riff(huge), WAV_FILE_CHUNK_BAD_HEAD, WAV_STREAM_CHUNK_BAD_HEAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("bad.wav");
        writeFile(p, c.file);
        // The empty file has no offset 5, and pos in a MemStream may not pass the end, so the
        // start is limited to the file size.
        const long at = std::min<long>(5, static_cast<long>(c.file.size()));
        FILE *f = fopen(p.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, at, SEEK_SET), 0);
        EXPECT_EQ(wavSeekToChunk(f, "data"), c.fileCode);
        // A refused file leaves the caller where it was, whichever check failed.
        EXPECT_EQ(ftell(f), at);
        fclose(f);

        MemStream s(c.file);
        s.pos = at;
        EXPECT_EQ(wavStreamSeekToChunk(&s, "data"), c.streamCode);
        EXPECT_EQ(s.pos, at);
        // Every read stayed inside the buffer (the stream asserts it by construction) and none
        // asked for more than a chunk head.
        for (size_t n : s.asked) EXPECT_LE(n, 12u);
    }
}

// ---- Reading and analysing --------------------------------------------------------------------

TEST_F(WavDir, WavReadHeaderRefusesWhatItCannotRead) {
    Bytes shortFmt;
    // The header reader needs all 16 bytes up to the bits field, so 14 are too few. wavAnalyse
    // manages with a fmt chunk of 8.
    putChunk(shortFmt, "fmt ", 14, Bytes(14, 1));
    putChunk(shortFmt, "data", 4, {1, 2, 3, 4});
    // Already a whole file, start included, and so the table uses it without riff(). The stated
    // sizes promise more than follows: 16 bytes of fmt data are declared and 6 are there.
    Bytes cutFmt = riff(0x100, Bytes{});
    putChunk(cutFmt, "fmt ", 16, {6, 0, 1, 0, 0x40, 0x1F});  // the file ends inside the fmt data
    Bytes noFmt;
    putChunk(noFmt, "data", 4, {1, 2, 3, 4});
    const std::string p = path("r.wav");
    record(p, WAV_ENCODING_ALAW, 1, {}, 0);
    // Read right away, because the loop below writes its cases to the same path. The recording was
    // updated, so its RIFF size is 50 and its data size of 0 is meant.
    const Bytes emptyData = readFile(p);
    struct Case {
        const char *name;
        Bytes file;
    };
    const Case cases[] = {
        {"empty data chunk", emptyData},
        {"fmt of 14 bytes", riff(shortFmt)},
        {"fmt cut by the end of file", cutFmt},
        {"no fmt", riff(noFmt)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(p, c.file);
        FILE *f = fopen(p.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, 3, SEEK_SET), 0);
        WavHeaderInfo info{};
        EXPECT_EQ(wavReadHeader(f, &info), -1);
        // Refusing a header keeps the caller's position, unlike wavAnalyse, which goes to offset
        // 0.
        EXPECT_EQ(ftell(f), 3);
        fclose(f);
    }
}

TEST_F(WavDir, WavAnalyseMapsTagsAndChannels) {
    struct Case {
        // The whole 16-bit field as stored in the file. The last row holds 0x0102 and expects 2
        // channels, so only the low byte counts.
        uint32_t tag, channelField;
        int encoding, channels;
    };
    const Case cases[] = {
        {0x0001, 1, WAV_ENCODING_PCM16, 1},   {0x0006, 2, WAV_ENCODING_ALAW, 2},
        {0x0007, 1, WAV_ENCODING_ULAW, 1},    {0x0031, 1, WAV_ENCODING_GSM610, 1},
        {0x0055, 2, WAV_ENCODING_MPEG3, 2},   {0xF000, 1, WAV_ENCODING_RTP_F000, 1},
        {0xF001, 1, WAV_ENCODING_RTP_F001, 1}, {0x0002, 1, WAV_ENCODING_UNKNOWN, 1},
        {0x0006, 0x0102, WAV_ENCODING_ALAW, 2},
    };
    const std::string p = path("a.wav");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        Bytes body;
        // The shortest fmt chunk that wavAnalyse takes: tag, channels and the rate, 8 bytes in
        // all. 0x40, 0x1F, 0, 0 is 8000 in little-endian order.
        putChunk(body, "fmt ", 8, Bytes{static_cast<uint8_t>(c.tag), static_cast<uint8_t>(c.tag >> 8),
                                        static_cast<uint8_t>(c.channelField),
                                        static_cast<uint8_t>(c.channelField >> 8), 0x40, 0x1F, 0, 0});
        putChunk(body, "data", 10, pattern(10));
        const Bytes file = riff(body);
        writeFile(p, file);
        FILE *f = fopen(p.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, 9, SEEK_SET), 0);
        int size = 0, encoding = -1, channels = -1;
        long start = 0, length = 0;
        EXPECT_EQ(wavAnalyse(f, &size, &start, &length, &encoding, &channels), 0);
        // The file was at 9, so this is a move to the start and no restore. Callers that need
        // their position must save it themselves.
        EXPECT_EQ(ftell(f), 0);
        EXPECT_EQ(encoding, c.encoding);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(size, 10);
        // 12 for the start, 8 + 8 for the fmt chunk and 8 for the data head.
        EXPECT_EQ(start, 36);
        EXPECT_EQ(length, 10);
        fclose(f);

        MemStream s(file);
        EXPECT_EQ(wavStreamAnalyse(&s, &size, &start, &length, &encoding, &channels), 0);
        EXPECT_EQ(s.pos, 0);
        EXPECT_EQ(encoding, c.encoding);
        EXPECT_EQ(start, 36);
        // Here the two forms differ: for these files the stream reports all 46 bytes, where the
        // file form reports the 10 bytes of audio.
        EXPECT_EQ(length, static_cast<long>(file.size()));  // the stream's whole size
    }

    // Both private RTP encodings are written with one tag, which reads back as the later one.
    record(p, WAV_ENCODING_RTP_F000, 1, pattern(32), 1);
    FILE *f = fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int size, encoding, channels;
    long start, length;
    EXPECT_EQ(wavAnalyse(f, &size, &start, &length, &encoding, &channels), 0);
    EXPECT_EQ(encoding, WAV_ENCODING_RTP_F001);
    fclose(f);
}

TEST_F(WavDir, WavAnalyseFailuresAndTheirLogLines) {
    Bytes noFmt;
    putChunk(noFmt, "data", 4, {1, 2, 3, 4});
    // Two bytes below the 8 that wavAnalyse needs, so the chunk is found but is too small to use.
    Bytes smallFmt;
    putChunk(smallFmt, "fmt ", 6, {6, 0, 1, 0, 0x40, 0x1F});
    putChunk(smallFmt, "data", 4, {1, 2, 3, 4});
    Bytes cutFmt = riff(0x100, Bytes{});
    putChunk(cutFmt, "fmt ", 16, {6, 0, 1});
    Bytes emptyData;
    putChunk(emptyData, "fmt ", 16, fmtBody(6, 1, 8000, 1, 8));
    putChunk(emptyData, "data", 0, {});
    struct Case {
        const char *name;
        Bytes file;
        // The texts of the two forms differ in one case, "short" and "shorten", and are compared
        // exactly.
        const char *fileLog, *streamLog;  // %p stands for the file or stream
    };
    const Case cases[] = {
        {"no fmt", riff(noFmt), "invalid WAV stream %p\n", "invalid WAV stream %p\n"},
        {"fmt of 6 bytes", riff(smallFmt), "invalid WAV stream %p\n", "invalid WAV stream %p\n"},
        {"fmt cut by the end", cutFmt, "short WAV stream %p\n", "shorten WAV stream %p\n"},
        {"empty data", riff(emptyData), "", ""},
    };
    const std::string p = path("a.wav");
    // The log context is global and is about to point at a sink that lives only for one round of
    // the loop, so it has to be put back at the end.
    const LibCompatLogContext before = libCompatLogContext;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(p, c.file);
        // The lines appear from level 2 on. At level 1 the same failure must still return -1 but
        // log nothing.
        for (int level : {1, 2}) {
            SCOPED_TRACE(level);
            CompatLogSink sink;
            logLibCompatInit(compatLogCollect, &sink, level);
            FILE *f = fopen(p.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fseek(f, 7, SEEK_SET), 0);
            int size, encoding, channels;
            long start, length;
            EXPECT_EQ(wavAnalyse(f, &size, &start, &length, &encoding, &channels), -1);
            // The position goes to 0 on failure too, not back to 7.
            EXPECT_EQ(ftell(f), 0);
            char expected[128];
            // Uses the table text as the format, so %p prints in the platform's own way. For the
            // empty text the extra argument is ignored, which C allows.
            snprintf(expected, sizeof expected, c.fileLog, static_cast<void *>(f));
            EXPECT_EQ(sink.text, level > 1 ? std::string(expected) : "");
            fclose(f);

            sink.text.clear();
            MemStream s(c.file);
            EXPECT_EQ(wavStreamAnalyse(&s, &size, &start, &length, &encoding, &channels), -1);
            EXPECT_EQ(s.pos, 0);
            // Cast to the base type first, because the library knows only the StrmStream and logs
            // that address.
            snprintf(expected, sizeof expected, c.streamLog, static_cast<void *>(static_cast<StrmStream *>(&s)));
            EXPECT_EQ(sink.text, level > 1 ? std::string(expected) : "");
        }
    }
    logLibCompatInit(before.callback, before.user, before.level);
}

// ---- Streams ----------------------------------------------------------------------------------

TEST_F(WavDir, WavStreamTwinsMatchTheFileFunctions) {
    const Bytes audio = pattern(3000);
    const std::string p = path("twin.wav");
    // 3000 bytes of 16-bit stereo are 750 frames of 4 bytes, hence the fact value.
    record(p, WAV_ENCODING_PCM16, 2, audio, 750);

    MemStream s;
    ASSERT_EQ(wavStreamWriteHeader(&s, WAV_ENCODING_PCM16, 2, 0), 58);
    ASSERT_EQ(strmWrite(audio.data(), 1, audio.size(), &s), audio.size());
    EXPECT_EQ(wavStreamUpdateHeader(&s, WAV_ENCODING_PCM16, 2, 750), 0);
    // The update goes back to the end of the audio, 58 + 3000.
    EXPECT_EQ(s.pos, 3058);
    EXPECT_EQ(s.data, readFile(p));
    EXPECT_EQ(python("info '" + p + "'"), "2 2 8000 750 " + md5Hex(audio));
}

TEST(WavStream, EmptySlotsAndNullStreamGiveTheirDefaults) {
    StrmStream empty{};
    // The cast gives both entries the same type, which the braced list needs. A stream without
    // slots and no stream at all must behave alike.
    for (StrmStream *s : {&empty, static_cast<StrmStream *>(nullptr)}) {
        uint8_t b[4] = {};
        strmClose(s);
        strmClearErr(s);
        strmRewind(s);
        EXPECT_EQ(strmRead(b, 1, 4, s), 0u);
        EXPECT_EQ(strmWrite(b, 1, 4, s), 0u);
        EXPECT_EQ(strmGetc(s), -1);
        EXPECT_EQ(strmPutc('x', s), -1);
        EXPECT_EQ(strmEof(s), 0);
        EXPECT_EQ(strmError(s), 0);
        EXPECT_EQ(strmSeek(s, 0, SEEK_SET), -1);
        EXPECT_EQ(strmTell(s), -1);
        EXPECT_EQ(strmGetSize(s), -1);
    }
    // The calls hand their arguments and results through unchanged.
    MemStream m(Bytes{'a', 'b', 'c'});
    EXPECT_EQ(strmGetSize(&m), 3);
    EXPECT_EQ(strmSeek(&m, -1, SEEK_END), 0);
    EXPECT_EQ(strmTell(&m), 2);
    EXPECT_EQ(strmGetc(&m), 'c');
    // The read before took the last byte, so this one gets nothing, returns -1 and sets the end
    // flag checked next.
    EXPECT_EQ(strmGetc(&m), -1);
    EXPECT_NE(strmEof(&m), 0);
    strmClearErr(&m);
    EXPECT_EQ(strmEof(&m), 0);
    // pos is 3, the end of the data, so the buffer grows to four bytes.
    EXPECT_EQ(strmPutc('d', &m), 'd');
    strmRewind(&m);
    EXPECT_EQ(strmTell(&m), 0);
    strmClose(&m);
    EXPECT_TRUE(m.closed);
    EXPECT_EQ(m.data, (Bytes{'a', 'b', 'c', 'd'}));
}

// ---- Copying and deciphering ------------------------------------------------------------------

Rc4State keyed(const char *key) {
    // Each run needs a state of its own: RC4 moves on with every byte, so enciphering and
    // deciphering match only if both start fresh with the same key. The key must fit into st.key,
    // as its length is not checked here.
    Rc4State st{};
    st.keyLength = static_cast<int32_t>(strlen(key));
    std::memcpy(st.key, key, static_cast<size_t>(st.keyLength));
    st.counter = 0;
    return st;
}

TEST(WavCopy, MovesPiecesOfAtMost4096) {
    const Bytes data = pattern(10000);
    MemStream src(data), dst;
    EXPECT_EQ(wavStreamCopyChunk(&dst, &src, 10000, nullptr), 0);
    // 10000 is twice 4096 plus 1808; the last request is cut to what is left so that the copy does
    // not read beyond its stretch.
    EXPECT_EQ(src.asked, (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(dst.data, data);

    // Short reads are taken; the copy goes on until the length is reached.
    MemStream trickle(data), out;
    trickle.readPiece = 1000;
    EXPECT_EQ(wavStreamCopyChunk(&out, &trickle, 9500, nullptr), 0);
    EXPECT_EQ(out.data, Bytes(data.begin(), data.begin() + 9500));
    // The source stops exactly at the requested length, with the remaining 500 bytes unread, so a
    // caller can continue from there.
    EXPECT_EQ(trickle.pos, 9500);
}

TEST(WavCopy, Rc4CopyRoundTrips) {
    const Bytes plain = pattern(10000, 11);
    Rc4State enc = keyed("recording key");
    MemStream src(plain), cipher;
    ASSERT_EQ(wavStreamCopyChunk(&cipher, &src, 10000, &enc), 0);
    // Enciphering in pieces must carry the key stream across their borders. Starting it again for
    // each piece would differ from this single call from byte 4096 on.
    Bytes whole = plain;  // one call over the whole stretch gives the same cipher text
    Rc4State once = keyed("recording key");
    ASSERT_EQ(cryptBlock(&once, whole.data(), 10000), 0);
    EXPECT_EQ(cipher.data, whole);
    EXPECT_NE(cipher.data, plain);

    Rc4State dec = keyed("recording key");
    // The copy left the position behind the last byte written, so it is set back before the same
    // stream serves as source.
    cipher.pos = 0;
    MemStream back;
    ASSERT_EQ(wavStreamCopyChunk(&back, &cipher, 10000, &dec), 0);
    EXPECT_EQ(back.data, plain);
}

TEST(WavCopy, FailuresAreReportedAndLogged) {
    const LibCompatLogContext before = libCompatLogContext;
    CompatLogSink sink;
    logLibCompatInit(compatLogCollect, &sink, 2);

    // The source gives 4096 and then 904 bytes. 5000 are still missing, so the next request is for
    // 4096 again and gets nothing, which is the size named in the log line.
    MemStream shortSource(pattern(5000)), dst;
    EXPECT_EQ(wavStreamCopyChunk(&dst, &shortSource, 10000, nullptr), -1);
    EXPECT_EQ(sink.text, "could not read 4096 bytes from WAV stream in wavStreamCopyChunk.\n");

    sink.text.clear();
    MemStream src(pattern(5000)), full;
    // The first piece of 4096 fits; of the second, 904 bytes, only 4 do. The message names the
    // size asked for and not the part that was written.
    full.writeLimit = 4100;
    EXPECT_EQ(wavStreamCopyChunk(&full, &src, 5000, nullptr), -1);
    EXPECT_EQ(sink.text, "could not write 904 bytes to WAV stream in wavStreamCopyChunk.\n");

    // A cipher that cannot run must not let the stretch through in clear.
    sink.text.clear();
    Rc4State broken{};
    MemStream secret(pattern(100)), sink2;
    EXPECT_EQ(wavStreamCopyChunk(&sink2, &secret, 100, &broken), -1);
    EXPECT_TRUE(sink2.data.empty());

    MemStream untouched(pattern(10)), none;
    EXPECT_EQ(wavStreamCopyChunk(&none, &untouched, 0, nullptr), 0);
    // A length of 0 or below comes back as the result without a read or a write, so a negative
    // length gives a negative number other than -1.
    EXPECT_EQ(wavStreamCopyChunk(&none, &untouched, -5, nullptr), -5);
    EXPECT_TRUE(untouched.asked.empty());
    EXPECT_TRUE(none.data.empty());

    sink.text.clear();
    // At level 1 the copy still fails with -1, but the sink stays empty.
    logLibCompatInit(compatLogCollect, &sink, 1);
    MemStream quiet(pattern(10)), nowhere;
    EXPECT_EQ(wavStreamCopyChunk(&nowhere, &quiet, 20, nullptr), -1);
    EXPECT_EQ(sink.text, "");
    logLibCompatInit(before.callback, before.user, before.level);
}

TEST(WavCopy, DecryptCopiesClearCipherClearAndRestoresPositions) {
    const Bytes plain = pattern(6000, 5);
    Bytes stored = plain;  // 100 clear, 5000 enciphered, 900 clear
    Rc4State enc = keyed("k");
    // The key stream starts at the first enciphered byte, offset 100, and not at the start of the
    // recording. Deciphering has to leave the clear part out of the cipher in the same way.
    ASSERT_EQ(cryptBlock(&enc, stored.data() + 100, 5000), 0);

    MemStream src(stored), dst;
    Rc4State dec = keyed("k");
    // The last three numbers are the clear length, the enciphered length and the total, so the
    // clear tail is 6000 - 100 - 5000 = 900 bytes.
    EXPECT_EQ(wavStreamDecrypt(&src, &dst, &dec, 100, 5000, 6000), 0);
    EXPECT_EQ(dst.data, plain);
    // Both streams return to where they were before the call, so the caller can read the result at
    // once.
    EXPECT_EQ(src.pos, 0);
    EXPECT_EQ(dst.pos, 0);

    struct Case {
        const char *name;
        size_t available;
        long clear, cipher, total;
    };
    // The first row fails on its numbers, as 100 + 5000 is more than 5000. The second source has
    // 2900 of the 5000 enciphered bytes, the third 400 of the 900 in the tail.
    const Case failures[] = {
        {"total below clear and cipher", 6000, 100, 5000, 5000},
        {"source ends inside the cipher", 3000, 100, 5000, 6000},
        {"source ends inside the tail", 5500, 100, 5000, 6000},
    };
    for (const Case &c : failures) {
        SCOPED_TRACE(c.name);
        MemStream s(Bytes(stored.begin(), stored.begin() + static_cast<long>(c.available))), d(Bytes(8, 0));
        s.pos = 0;
        // Starts behind the 8 bytes already in the target, so a plain rewind to 0 would not pass
        // for restoring the position.
        d.pos = 8;
        Rc4State st = keyed("k");
        EXPECT_EQ(wavStreamDecrypt(&s, &d, &st, c.clear, c.cipher, c.total), -1);
        EXPECT_EQ(s.pos, 0);
        EXPECT_EQ(d.pos, 8);
    }
}

}  // namespace
}  // namespace tarvik
