/*
 * Writes, completes, searches and decrypts WAV recordings at 8000 Hz, on a stdio FILE or on a
 * stream made of callbacks. The public calls wrap their handle in FileIo or StreamIo and run one
 * shared template, so both kinds follow the same steps and differ in their failure codes. Reading
 * and updating rest on findChunk, which walks the chunks from the start and leaves the position at
 * the data it found. A recording is made in order: header, audio, then the header update that
 * fills in the sizes. The handle's position is the working state, so calls on one handle must not
 * overlap.
 */
#include "runtime/wav.h"

#include <climits>
#include <cstring>
#include <span>

#include "runtime/log.h"

namespace tarvik {
namespace {

// ---- Templates --------------------------------------------------------------------------------

// Sizes stay 0 until the update: the readers take a RIFF size of 0 as a recording that never
// ended cleanly and read its data to the end of the file.
constexpr uint8_t kRiff[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
// Kept apart from kRiff because the RIFF size counts from here on: it is the file length less the
// 8 bytes before this point.
constexpr uint8_t kWave[] = {'W', 'A', 'V', 'E'};
// The chunk holds one 32-bit value. Its last four zero bytes only reserve the room: writeHeader
// leaves them out and writes the caller's value there instead.
constexpr uint8_t kFact[] = {'f', 'a', 'c', 't', 4, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kData[] = {'d', 'a', 't', 'a', 0, 0, 0, 0};

// fmt chunks: tag, channels, 8000 Hz, bytes/s, block align, bits, extension.
constexpr uint8_t kFmtPcmMono[] = {'f', 'm', 't', ' ', 18, 0, 0, 0, 0x01, 0x00, 1, 0, 0x40, 0x1F, 0, 0,
                                   0x80, 0x3E, 0, 0, 2, 0, 16, 0, 0, 0};
// The rates must agree with each other: 2 channels of 2 bytes make a block of 4, and 8000 blocks a
// second make 32000 bytes, 0x7D00. Chunk size 18 is the 16 fixed bytes plus a 2-byte extension
// length of 0.
constexpr uint8_t kFmtPcmStereo[] = {'f', 'm', 't', ' ', 18, 0, 0, 0, 0x01, 0x00, 2, 0, 0x40, 0x1F, 0, 0,
                                     0x00, 0x7D, 0, 0, 4, 0, 16, 0, 0, 0};
constexpr uint8_t kFmtAlawMono[] = {'f', 'm', 't', ' ', 18, 0, 0, 0, 0x06, 0x00, 1, 0, 0x40, 0x1F, 0, 0,
                                    0x40, 0x1F, 0, 0, 1, 0, 8, 0, 0, 0};
constexpr uint8_t kFmtAlawStereo[] = {'f', 'm', 't', ' ', 18, 0, 0, 0, 0x06, 0x00, 2, 0, 0x40, 0x1F, 0, 0,
                                      0x80, 0x3E, 0, 0, 2, 0, 8, 0, 0, 0};
// The u-law templates differ from the A-law ones in the tag alone, since both codings use one byte
// per sample.
constexpr uint8_t kFmtUlawMono[] = {'f', 'm', 't', ' ', 18, 0, 0, 0, 0x07, 0x00, 1, 0, 0x40, 0x1F, 0, 0,
                                    0x40, 0x1F, 0, 0, 1, 0, 8, 0, 0, 0};
constexpr uint8_t kFmtUlawStereo[] = {'f', 'm', 't', ' ', 18, 0, 0, 0, 0x07, 0x00, 2, 0, 0x40, 0x1F, 0, 0,
                                      0x80, 0x3E, 0, 0, 2, 0, 8, 0, 0, 0};
// 65-byte blocks of 320 samples.
constexpr uint8_t kFmtGsm[] = {'f', 'm', 't', ' ', 20, 0, 0, 0, 0x31, 0x00, 1, 0, 0x40, 0x1F, 0, 0,
                               0x59, 0x06, 0, 0, 65, 0, 0, 0, 2, 0, 0x40, 0x01};
// Extension: id 1, flags 2, block size, frames per block 1, codec delay 1393.
constexpr uint8_t kFmtMpegMono[] = {'f', 'm', 't', ' ', 30, 0, 0, 0, 0x55, 0x00, 1, 0, 0x40, 0x1F, 0, 0,
                                    0xE8, 0x03, 0, 0, 1, 0, 0, 0, 12, 0, 1, 0, 2, 0, 0, 0,
                                    72, 0, 1, 0, 0x71, 0x05};
// The block size follows from the byte rate: a frame of 576 samples lasts 0.072 s at 8000 Hz, so
// 3000 bytes/s give 216 bytes, and the 1000 of the mono template give 72.
constexpr uint8_t kFmtMpegStereo[] = {'f', 'm', 't', ' ', 30, 0, 0, 0, 0x55, 0x00, 2, 0, 0x40, 0x1F, 0, 0,
                                      0xB8, 0x0B, 0, 0, 1, 0, 0, 0, 12, 0, 1, 0, 2, 0, 0, 0,
                                      216, 0, 1, 0, 0x71, 0x05};
constexpr uint8_t kFmtRtpMono[] = {'f', 'm', 't', ' ', 18, 0, 0, 0, 0x01, 0xF0, 1, 0, 0x40, 0x1F, 0, 0,
                                   0xA0, 0x0F, 0, 0, 32, 0, 0, 0, 0, 0};
// Only the channel count differs from the mono template; byte rate and block size are the same.
constexpr uint8_t kFmtRtpStereo[] = {'f', 'm', 't', ' ', 18, 0, 0, 0, 0x01, 0xF0, 2, 0, 0x40, 0x1F, 0, 0,
                                     0xA0, 0x0F, 0, 0, 32, 0, 0, 0, 0, 0};

// The returned span points at a constant, so it stays valid for good. Its length varies with the
// encoding (26, 28 or 38 bytes), which is why the header size is computed and not fixed. A channel
// count other than 2 gets the mono template.
std::span<const uint8_t> fmtTemplate(WavEncoding encoding, int channels) {
    const bool two = channels == 2;
    switch (encoding) {
    case WAV_ENCODING_PCM16: return two ? std::span(kFmtPcmStereo) : std::span(kFmtPcmMono);
    case WAV_ENCODING_ULAW: return two ? std::span(kFmtUlawStereo) : std::span(kFmtUlawMono);
    // There is no stereo GSM template: the channel count is ignored and the header says mono.
    case WAV_ENCODING_GSM610: return kFmtGsm;
    case WAV_ENCODING_MPEG3: return two ? std::span(kFmtMpegStereo) : std::span(kFmtMpegMono);
    case WAV_ENCODING_RTP_F000:
    // Both RTP encodings are written with the same templates, whose tag is 0xF001.
    case WAV_ENCODING_RTP_F001: return two ? std::span(kFmtRtpStereo) : std::span(kFmtRtpMono);
    // Any value without a case of its own is written as A-law, so this function has no failure
    // result.
    default: return two ? std::span(kFmtAlawStereo) : std::span(kFmtAlawMono);
    }
}

// Maps the format tag stored in a file back to an encoding. An unlisted tag is not an error here:
// analyse still succeeds and reports WAV_ENCODING_UNKNOWN.
int encodingOfTag(uint32_t tag) {
    switch (tag) {
    case 0x0001: return WAV_ENCODING_PCM16;
    case 0x0006: return WAV_ENCODING_ALAW;
    case 0x0007: return WAV_ENCODING_ULAW;
    case 0x0031: return WAV_ENCODING_GSM610;
    case 0x0055: return WAV_ENCODING_MPEG3;
    case 0xF000: return WAV_ENCODING_RTP_F000;
    case 0xF001: return WAV_ENCODING_RTP_F001;
    default: return WAV_ENCODING_UNKNOWN;
    }
}

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters. The
// bytes 0x40 0x1F give 0x1F40, which is 8000.
uint32_t le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }

// A RIFF size field cannot say more than 32 bits; a longer file is marked as "as big as it
// gets" rather than with a wrapped, much too small size.
uint32_t sizeField(long value) {
    // Covers a file shorter than the 8 bytes that updateHeader subtracts, whose difference would
    // be negative.
    if (value <= 0) return 0;
    if (static_cast<unsigned long>(value) > UINT32_MAX) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// ---- One algorithm for files and streams ------------------------------------------------------

struct FileIo {
    // Borrowed from the caller; the adapter never closes it.
    FILE *f;
    int seek(long offset, int whence) { return std::fseek(f, offset, whence) == 0 ? 0 : -1; }
    long tell() { return std::ftell(f); }
    // The element size is 1, so the result is a byte count and a short transfer shows as a number
    // below n. The templates compare against that number.
    size_t read(void *buffer, size_t n) { return std::fread(buffer, 1, n, f); }
    size_t write(const void *buffer, size_t n) { return std::fwrite(buffer, 1, n, f); }
    int put(int byte) { return std::fputc(byte, f); }
};

// Offers the same members as FileIo, which is all the templates ask for. Because it goes through
// the strm calls, a null stream or an absent callback turns up as a failed seek, read or write,
// and the templates need no null check of their own.
struct StreamIo {
    StrmStream *s;
    int seek(long offset, int whence) { return strmSeek(s, offset, whence) == 0 ? 0 : -1; }
    long tell() { return strmTell(s); }
    size_t read(void *buffer, size_t n) { return strmRead(buffer, 1, n, s); }
    size_t write(const void *buffer, size_t n) { return strmWrite(buffer, 1, n, s); }
    int put(int byte) { return strmPutc(byte, s); }
};

// Failure codes of the chunk walk, one per cause. They have to be negative, because findChunk
// returns them through the same value as a chunk size.
struct ChunkCodes {
    int shortStart, notRiff, badHead, skip, notFound;
};
constexpr ChunkCodes kFileChunk = {WAV_FILE_CHUNK_SHORT_START, WAV_FILE_CHUNK_NOT_RIFF, WAV_FILE_CHUNK_BAD_HEAD,
                                   WAV_FILE_CHUNK_SKIP, WAV_FILE_CHUNK_NOT_FOUND};
constexpr ChunkCodes kStreamChunk = {WAV_STREAM_CHUNK_SHORT_START, WAV_STREAM_CHUNK_NOT_RIFF,
                                     WAV_STREAM_CHUNK_BAD_HEAD, WAV_STREAM_CHUNK_SKIP, WAV_STREAM_CHUNK_NOT_FOUND};

// Failure codes of updateHeader, one per step in the order the steps run. The tables below are
// filled by position, so a field moved here must be moved in both of them.
struct UpdateCodes {
    int seekEnd, seekRiff, writeRiff, noFact, writeFact, noData, seekData, writeData, restore;
};
constexpr UpdateCodes kFileUpdate = {WAV_FILE_UPDATE_SEEK_END,   WAV_FILE_UPDATE_SEEK_RIFF,
                                     WAV_FILE_UPDATE_WRITE_RIFF, WAV_FILE_UPDATE_NO_FACT,
                                     WAV_FILE_UPDATE_WRITE_FACT, WAV_FILE_UPDATE_NO_DATA,
                                     WAV_FILE_UPDATE_SEEK_DATA,  WAV_FILE_UPDATE_WRITE_DATA,
                                     WAV_FILE_UPDATE_RESTORE};
constexpr UpdateCodes kStreamUpdate = {WAV_STREAM_UPDATE_SEEK_END,   WAV_STREAM_UPDATE_SEEK_RIFF,
                                       WAV_STREAM_UPDATE_WRITE_RIFF, WAV_STREAM_UPDATE_NO_FACT,
                                       WAV_STREAM_UPDATE_WRITE_FACT, WAV_STREAM_UPDATE_NO_DATA,
                                       WAV_STREAM_UPDATE_SEEK_DATA,  WAV_STREAM_UPDATE_WRITE_DATA,
                                       WAV_STREAM_UPDATE_RESTORE};

// A short write counts as failure; what was written before it stays in the file.
template <class Io>
bool writeAll(Io &io, std::span<const uint8_t> piece) {
    return io.write(piece.data(), piece.size()) == piece.size();
}

// Shifts the bytes out lowest first, so the file is little-endian on any host.
template <class Io>
bool writeLe32(Io &io, uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return io.write(b, 4) == 4;
}

// Writes RIFF, WAVE, fmt, fact and data heads from offset 0 and returns their total length, which
// is where the audio begins. For PCM that is 8 + 4 + 26 + 12 + 8 = 58. On success the position is
// right behind the header, ready for the audio; -1 may leave part of a header behind.
template <class Io>
int writeHeader(Io &io, WavEncoding encoding, int channels, uint32_t factValue) {
    if (io.seek(0, SEEK_SET) != 0) return -1;
    const std::span<const uint8_t> fmt = fmtTemplate(encoding, channels);
    const std::span<const uint8_t> factHead(kFact, sizeof kFact - 4);
    if (!writeAll(io, kRiff) || !writeAll(io, kWave) || !writeAll(io, fmt) || !writeAll(io, factHead)) return -1;
    for (int n = 0; n < 4; n++) {
        if (io.put(static_cast<uint8_t>(factValue >> (8 * n))) < 0) return -1;
    }
    if (!writeAll(io, kData)) return -1;
    // A caller may read next; stdio wants a positioning call between a write and a read.
    if (io.seek(0, SEEK_CUR) != 0) return -1;
    // The full size of kFact is right here although only its head came from the template, because
    // the loop above wrote the other four bytes.
    return static_cast<int>(sizeof kRiff + sizeof kWave + fmt.size() + sizeof kFact + sizeof kData);
}

// The walk behind the chunk searches: the chunk's size (any 32-bit value) with the position at
// its data, or a negative code with the position restored. Offsets are 64-bit so that no chunk
// size, however large, can wrap the walk back to an earlier chunk.
//
// A chunk of odd size is followed by one pad byte. A RIFF size of 0 marks a recording whose
// header was never updated (the writer stopped before closing it): the walk then runs to the
// end of the file, and a data chunk of size 0 holds everything from its start to that end.
template <class Io>
int64_t findChunk(Io &io, const char *chunkId, const ChunkCodes &codes) {
    // Needed by the failure path only: on success the caller wants to stand at the chunk's data.
    const long saved = io.tell();
    auto fail = [&](int code) {
        io.seek(saved, SEEK_SET);
        return static_cast<int64_t>(code);
    };
    uint8_t head[12];
    // The walk starts at offset 0 wherever the caller stood. This seek also makes it legal to read
    // from a FILE that was just written to.
    if (io.seek(0, SEEK_SET) != 0 || io.read(head, sizeof head) != sizeof head) return fail(codes.shortStart);
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return fail(codes.notRiff);
    if (chunkId == nullptr) return fail(codes.notFound);
    const bool neverUpdated = le32(head + 4) == 0;
    // The RIFF size does not count its own 8-byte head: a file of 158 bytes stores 150, and the
    // walk ends at 158.
    int64_t end = 8 + static_cast<int64_t>(le32(head + 4));
    if (neverUpdated) {
        if (io.seek(0, SEEK_END) != 0) return fail(codes.skip);
        end = io.tell();
        // Measuring the file moved the position, so it must return to byte 12, where the first
        // chunk head is read.
        if (end < 0 || io.seek(sizeof head, SEEK_SET) != 0) return fail(codes.skip);
    }
    int64_t offset = sizeof head;
    // At the top of each round the position equals offset, the start of a chunk head. Fewer than 8
    // bytes before the end cannot hold another head.
    while (offset + 8 <= end) {
        uint8_t chunk[8];
        if (io.read(chunk, sizeof chunk) != sizeof chunk) return fail(codes.badHead);
        const uint32_t size = le32(chunk + 4);
        // Exactly four bytes are compared, so the id must have at least four characters; the
        // format chunk is "fmt " with its trailing space.
        if (std::memcmp(chunk, chunkId, 4) == 0) {
            // With zero sizes in a 158-byte PCM file the data head is at 50, so the result is 158
            // - 58 = 100 bytes of audio.
            if (neverUpdated && size == 0 && std::memcmp(chunkId, "data", 4) == 0) return end - (offset + 8);
            // This is the stored figure, not clipped to the end of the file, so whoever reads the
            // data must still expect a short read.
            return size;
        }
        // In a PCM file the fmt chunk at 12 has size 18 and leads to 12 + 8 + 18 = 38, and the
        // fact chunk of size 4 leads to 50. A chunk of size 5 would advance by 8 + 5 + 1 = 14.
        offset += 8 + static_cast<int64_t>(size) + (size & 1);
        if (offset + 8 > end) break;
        if (io.seek(static_cast<long>(offset), SEEK_SET) != 0) return fail(codes.skip);
    }
    return fail(codes.notFound);
}

// Narrows findChunk's result to the int of the public calls: a size of 0 or more with the position
// at the data, or a negative code with the position restored.
template <class Io>
int seekToChunk(Io &io, const char *chunkId, const ChunkCodes &codes) {
    // Saved here as well because a successful findChunk has already moved the position by the time
    // its size proves too large.
    const long saved = io.tell();
    const int64_t size = findChunk(io, chunkId, codes);
    if (size > INT_MAX) {
        // Returned as an int it would read as a failure code, or as a small size.
        io.seek(saved, SEEK_SET);
        return codes.badHead;
    }
    return static_cast<int>(size);
}

// Fills in the three fields that were unknown while recording: RIFF size, fact value and data
// size. The file length is measured first, and the caller's position is put back as the last step,
// so recording can go on after an update.
template <class Io>
int updateHeader(Io &io, uint32_t factValue, const UpdateCodes &codes, const ChunkCodes &chunkCodes) {
    const long saved = io.tell();
    if (saved < 0 || io.seek(0, SEEK_END) != 0) return codes.seekEnd;
    const long length = io.tell();
    if (length < 0) return codes.seekEnd;
    if (io.seek(4, SEEK_SET) != 0) return codes.seekRiff;
    // This must come before the searches, as findChunk reads the RIFF size back: once it is no
    // longer 0 the walk is bounded by it and takes the data chunk's size as stored.
    if (!writeLe32(io, sizeField(length - 8))) return codes.writeRiff;
    // A fact chunk shorter than the value would have the value overwrite the next chunk's head.
    if (findChunk(io, "fact", chunkCodes) < 4) return codes.noFact;
    if (!writeLe32(io, factValue)) return codes.writeFact;
    // A size of 0 is the normal case here, on the first update after recording, so only a negative
    // result is a failure.
    if (findChunk(io, "data", chunkCodes) < 0) return codes.noData;
    // The audio starts where the data chunk's data does, whatever template or foreign header
    // came before it.
    const long dataStart = io.tell();
    // The size field is the last four bytes of the chunk head, directly before the data: with data
    // at 58 it lies at 54.
    if (dataStart < 0 || io.seek(-4, SEEK_CUR) != 0) return codes.seekData;
    // Everything up to the end of the file is counted as audio; 158 bytes with data at 58 give
    // 100.
    if (!writeLe32(io, sizeField(length - dataStart))) return codes.writeData;
    if (io.seek(saved, SEEK_SET) != 0) return codes.restore;
    return 0;
}

// Unlike the chunk search, this puts the position back on success too. When the data chunk is
// missing or empty it returns -1, although the format fields of info are already filled by then.
template <class Io>
int readHeader(Io &io, WavHeaderInfo *info, const ChunkCodes &codes) {
    if (info == nullptr) return -1;
    const long saved = io.tell();
    int result = -1;
    uint8_t fmt[16];
    // Sixteen bytes are the fixed part of every fmt chunk; an extension behind them is not read.
    if (findChunk(io, "fmt ", codes) >= 16 && io.read(fmt, sizeof fmt) == sizeof fmt) {
        info->formatTag = le16(fmt);
        info->channels = le16(fmt + 2);
        info->sampleRate = le32(fmt + 4);
        info->bytesPerSecond = le32(fmt + 8);
        info->blockAlign = le16(fmt + 12);
        info->bitsPerSample = le16(fmt + 14);
        const int64_t dataSize = findChunk(io, "data", codes);
        if (dataSize > 0) {
            info->dataSize = static_cast<uint32_t>(dataSize);
            result = 0;
        }
    }
    io.seek(saved, SEEK_SET);
    return result;
}

// The end of the data: for files the bytes after the data start, for streams their total size.
enum class DataLength { TO_END, TOTAL };

// Reports where the audio lies and how it is coded. The outputs are cleared first, so a failure
// leaves no stale values, but encoding and channels may be set even when -1 comes back because the
// data chunk was unusable. Success or not, the position ends at the start of the file.
template <class Io>
int analyse(Io &io, const void *what, StrmStream *stream, DataLength kind, const ChunkCodes &codes,
            int *dataChunkSize, long *dataStart, long *dataLength, int *encoding, int *channels) {
    *dataChunkSize = 0;
    *dataStart = 0;
    *dataLength = 0;
    *encoding = WAV_ENCODING_UNKNOWN;
    *channels = 0;
    int result = -1;
    // The tag and the channel count lie in the first eight bytes, so a shorter fmt chunk is
    // accepted here than in readHeader.
    uint8_t fmt[8];
    if (findChunk(io, "fmt ", codes) < 8) {
        if (libCompatLogContext.level > 1) logLibCompatFmt("invalid WAV stream %p\n", what);
    } else if (io.read(fmt, sizeof fmt) != sizeof fmt) {
        if (libCompatLogContext.level > 1)
            logLibCompatFmt(kind == DataLength::TOTAL ? "shorten WAV stream %p\n" : "short WAV stream %p\n", what);
    } else {
        *encoding = encodingOfTag(le16(fmt));
        *channels = static_cast<int>(fmt[2]);
        // A size beyond int would turn negative; such a file is refused rather than misread.
        const int64_t size = findChunk(io, "data", codes);
        // The start must be taken now, while the position is still at the data; measuring the
        // length below moves it. An empty data chunk counts as failure.
        const long start = size > 0 && size <= INT_MAX ? io.tell() : -1;
        if (start > 0) {
            *dataChunkSize = static_cast<int>(size);
            *dataStart = start;
            long length = -1;
            if (kind == DataLength::TOTAL) {
                length = strmGetSize(stream);
            } else if (io.seek(0, SEEK_END) == 0) {
                const long end = io.tell();
                // For a 158-byte file with data at 58 this gives 100; the stream branch would
                // report whatever its size callback says for the whole stream.
                length = end >= 0 ? end - start : -1;
            }
            if (length >= 0) {
                *dataLength = length;
                result = 0;
            }
        }
    }
    io.seek(0, SEEK_SET);
    return result;
}

}  // namespace

// ---- Stream calls -----------------------------------------------------------------------------

void strmClose(StrmStream *stream) {
    // The stream is not touched after the callback returns, so the callback may release it. As in
    // the calls below, a null stream or an unset callback is tolerated and yields that call's
    // failure value, or nothing where there is no result.
    if (stream != nullptr && stream->close != nullptr) stream->close(stream);
}
size_t strmRead(void *buffer, size_t size, size_t count, StrmStream *stream) {
    // Arguments and result follow fread, with the stream last; 0 stands for a failure as well as
    // for the end.
    return stream != nullptr && stream->read != nullptr ? stream->read(buffer, size, count, stream) : 0;
}
size_t strmWrite(const void *buffer, size_t size, size_t count, StrmStream *stream) {
    return stream != nullptr && stream->write != nullptr ? stream->write(buffer, size, count, stream) : 0;
}
int strmGetc(StrmStream *stream) {
    return stream != nullptr && stream->getc != nullptr ? stream->getc(stream) : -1;
}
int strmPutc(int byte, StrmStream *stream) {
    return stream != nullptr && stream->putc != nullptr ? stream->putc(byte, stream) : -1;
}
void strmClearErr(StrmStream *stream) {
    if (stream != nullptr && stream->clearerr != nullptr) stream->clearerr(stream);
}
int strmEof(StrmStream *stream) {
    // Without a callback the answer is 0, that is, not at the end. A loop must therefore also stop
    // when a read returns nothing.
    return stream != nullptr && stream->eof != nullptr ? stream->eof(stream) : 0;
}
int strmError(StrmStream *stream) {
    return stream != nullptr && stream->error != nullptr ? stream->error(stream) : 0;
}
int strmSeek(StrmStream *stream, long offset, int whence) {
    // The -1 for a missing callback is what makes the header templates fail on a stream that
    // cannot be positioned.
    return stream != nullptr && stream->seek != nullptr ? stream->seek(stream, offset, whence) : -1;
}
long strmTell(StrmStream *stream) {
    return stream != nullptr && stream->tell != nullptr ? stream->tell(stream) : -1;
}
void strmRewind(StrmStream *stream) {
    // Gives no sign of failure; strmSeek to offset 0 does.
    if (stream != nullptr && stream->rewind != nullptr) stream->rewind(stream);
}
long strmGetSize(StrmStream *stream) {
    // -1 means the size is not known, and analyse then fails, as it cannot report a length.
    return stream != nullptr && stream->getSize != nullptr ? stream->getSize(stream) : -1;
}

// ---- Files ------------------------------------------------------------------------------------

int wavWriteHeader(FILE *file, WavEncoding encoding, int channels, uint32_t factValue) {
    if (file == nullptr) return -1;
    FileIo io{file};
    return writeHeader(io, encoding, channels, factValue);
}

// Encoding and channel count are accepted but not used: the chunks are found by walking the file,
// so the header's layout need not be known. A null file gives the code of the first step.
int wavUpdateHeader(FILE *file, WavEncoding, int, uint32_t factValue) {
    if (file == nullptr) return WAV_FILE_UPDATE_SEEK_END;
    FileIo io{file};
    return updateHeader(io, factValue, kFileUpdate, kFileChunk);
}

// On success the next read on the file delivers the chunk's data. A result of 0 is a chunk that
// exists but is empty, not a failure.
int wavSeekToChunk(FILE *file, const char *chunkId) {
    if (file == nullptr) return WAV_FILE_CHUNK_SHORT_START;
    FileIo io{file};
    return seekToChunk(io, chunkId, kFileChunk);
}

int wavReadHeader(FILE *file, WavHeaderInfo *info) {
    if (file == nullptr) return -1;
    FileIo io{file};
    return readHeader(io, info, kFileChunk);
}

int wavAnalyse(FILE *file, int *dataChunkSize, long *dataStart, long *dataLength, int *encoding, int *channels) {
    // Checked before anything is written, so in this case the outputs are not cleared.
    if (file == nullptr || dataChunkSize == nullptr || dataStart == nullptr || dataLength == nullptr ||
        encoding == nullptr || channels == nullptr)
        return -1;
    FileIo io{file};
    return analyse(io, file, nullptr, DataLength::TO_END, kFileChunk, dataChunkSize, dataStart,
                   dataLength, encoding, channels);
}

// Appends at the current position and returns the bytes written, fewer than length on an error.
// The header is not touched: its sizes stay as they were until wavUpdateHeader runs.
int wavWriteData(FILE *file, const void *data, int length) {
    if (file == nullptr || data == nullptr || length <= 0) return 0;
    return static_cast<int>(std::fwrite(data, 1, static_cast<size_t>(length), file));
}

// Reads from the current position, normally set by wavSeekToChunk. It does not know where the data
// chunk ends, so the caller must limit length to that chunk's size.
int wavReadData(FILE *file, void *buffer, int length) {
    if (file == nullptr || buffer == nullptr || length <= 0) return 0;
    return static_cast<int>(std::fread(buffer, 1, static_cast<size_t>(length), file));
}

// ---- Streams ----------------------------------------------------------------------------------

int wavStreamWriteHeader(StrmStream *stream, WavEncoding encoding, int channels, uint32_t factValue) {
    StreamIo io{stream};
    return writeHeader(io, encoding, channels, factValue);
}

int wavStreamUpdateHeader(StrmStream *stream, WavEncoding, int, uint32_t factValue) {
    StreamIo io{stream};
    return updateHeader(io, factValue, kStreamUpdate, kStreamChunk);
}

int wavStreamSeekToChunk(StrmStream *stream, const char *chunkId) {
    StreamIo io{stream};
    return seekToChunk(io, chunkId, kStreamChunk);
}

// Differs from wavAnalyse in dataLength: it is the size the stream reports for itself, not the
// count of bytes behind the data start.
int wavStreamAnalyse(StrmStream *stream, int *dataChunkSize, long *dataStart, long *dataLength, int *encoding,
                     int *channels) {
    if (dataChunkSize == nullptr || dataStart == nullptr || dataLength == nullptr || encoding == nullptr ||
        channels == nullptr)
        return -1;
    StreamIo io{stream};
    return analyse(io, stream, stream, DataLength::TOTAL, kStreamChunk, dataChunkSize,
                   dataStart, dataLength, encoding, channels);
}

// Copies length bytes between the current positions, through the cipher when rc4 is given. It
// returns 0 when all were copied and -1 on a failure, after which both streams stay where they
// stopped. Pieces on the stack keep the memory use the same for any length.
int wavStreamCopyChunk(StrmStream *destination, StrmStream *source, long length, Rc4State *rc4) {
    // Zero is success and a negative length is returned as a negative result, which
    // wavStreamDecrypt relies on. The clamp keeps it negative: -4294967296 cut down to an int
    // would be 0 and look like success.
    if (length <= 0) return static_cast<int>(length < INT_MIN ? INT_MIN : length);
    uint8_t piece[RC4_BLOCK_SIZE];
    for (long done = 0; done < length;) {
        // The last piece is cut to what remains, so the source is never read beyond length.
        const size_t ask = static_cast<size_t>(length - done < RC4_BLOCK_SIZE ? length - done : RC4_BLOCK_SIZE);
        // Fewer bytes than asked for is no failure: the piece is handled as it came and the loop
        // asks again for the rest.
        const size_t got = strmRead(piece, 1, ask, source);
        // A callback that claims more than it was asked for would have us write past the piece.
        if (got == 0 || got > ask) {
            if (libCompatLogContext.level > 1)
                logLibCompatFmt("could not read %d bytes from WAV stream in %s.\n", static_cast<int>(ask), __func__);
            return -1;
        }
        // Writing the piece in clear when the cipher cannot run would leak what it protects.
        if (rc4 != nullptr && cryptBlock(rc4, piece, static_cast<int32_t>(got)) != 0) return -1;
        if (strmWrite(piece, 1, got, destination) != got) {
            if (libCompatLogContext.level > 1)
                logLibCompatFmt("could not write %d bytes to WAV stream in %s.\n", static_cast<int>(got), __func__);
            return -1;
        }
        done += static_cast<long>(got);
    }
    return 0;
}

// Copies totalLength bytes in three spans: clear, deciphered, clear. With lengths 58, 100 and 200
// the last span is 42 bytes. Both streams start from their current positions, not from 0, and are
// returned there afterwards, also when a copy failed.
int wavStreamDecrypt(StrmStream *source, StrmStream *destination, Rc4State *rc4, long clearLength,
                     long cipherLength, long totalLength) {
    const long sourceAt = strmTell(source);
    const long destinationAt = strmTell(destination);
    if (sourceAt < 0 || destinationAt < 0) return -1;
    // The spans must run in this order, since each continues where the one before left the
    // streams; the first failure stops the rest. If the first two lengths exceed the total, the
    // last one is negative and the result is -1, with the first two spans already written.
    int result = wavStreamCopyChunk(destination, source, clearLength, nullptr) == 0 &&
                         wavStreamCopyChunk(destination, source, cipherLength, rc4) == 0 &&
                         wavStreamCopyChunk(destination, source, totalLength - clearLength - cipherLength,
                                            nullptr) == 0
                     ? 0
                     : -1;
    // A position that cannot be restored counts as failure even after a complete copy, because the
    // caller would go on from the wrong place.
    if (strmSeek(source, sourceAt, SEEK_SET) != 0) result = -1;
    if (strmSeek(destination, destinationAt, SEEK_SET) != 0) result = -1;
    return result;
}

}  // namespace tarvik
