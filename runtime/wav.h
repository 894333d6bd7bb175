#pragma once
// RIFF/WAVE files of the recording and playback layers: headers written from fixed templates
// (one per encoding and channel count, always 8000 Hz), sizes patched in place when a
// recording ends, chunks found by walking the RIFF chunk list, and the audio read and written
// as plain bytes. Every file function has a twin on a StrmStream, a stream given as a table of
// callbacks, so the same code can write into memory or through a cipher; the twins add a copy
// that passes one stretch of a stream through RC4.
//
// All numbers in the files are little-endian. Files are opened by the caller in binary mode;
// nothing here opens, closes, allocates or locks. A file or stream is used by one thread at a
// time.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/md5rc4.h"

namespace tarvik {

// The encoding numbers of the interface. The readers give WAV_ENCODING_UNKNOWN for a format
// tag they do not know; the writer takes 0 and every number above 7 as A-law.
enum WavEncoding : int32_t {
    WAV_ENCODING_UNKNOWN = 0,
    WAV_ENCODING_PCM16 = 1,    // tag 0x0001
    WAV_ENCODING_ALAW = 2,     // tag 0x0006
    WAV_ENCODING_ULAW = 3,     // tag 0x0007
    WAV_ENCODING_GSM610 = 4,   // tag 0x0031
    WAV_ENCODING_MPEG3 = 5,    // tag 0x0055
    WAV_ENCODING_RTP_F000 = 6, // read from tag 0xF000, written as 0xF001
    WAV_ENCODING_RTP_F001 = 7, // tag 0xF001
};

// Header lengths of the templates.
constexpr int WAV_HEADER_LENGTH = 58;         // PCM, G.711 and the RTP formats
constexpr int WAV_HEADER_LENGTH_GSM = 60;
constexpr int WAV_HEADER_LENGTH_MPEG = 70;

// Results of wavUpdateHeader (file) and wavStreamUpdateHeader (stream), one per step that can
// fail. The update stops at the first failure and leaves what it wrote.
enum : int {
    WAV_FILE_UPDATE_SEEK_END = -368,
    WAV_FILE_UPDATE_SEEK_RIFF = -374,
    WAV_FILE_UPDATE_WRITE_RIFF = -381,
    WAV_FILE_UPDATE_NO_FACT = -393,
    WAV_FILE_UPDATE_WRITE_FACT = -399,
    WAV_FILE_UPDATE_NO_DATA = -404,
    WAV_FILE_UPDATE_SEEK_DATA = -407,
    WAV_FILE_UPDATE_WRITE_DATA = -413,
    WAV_FILE_UPDATE_RESTORE = -417,

    WAV_STREAM_UPDATE_SEEK_END = -569,
    WAV_STREAM_UPDATE_SEEK_RIFF = -575,
    WAV_STREAM_UPDATE_WRITE_RIFF = -582,
    WAV_STREAM_UPDATE_NO_FACT = -594,
    WAV_STREAM_UPDATE_WRITE_FACT = -600,
    WAV_STREAM_UPDATE_NO_DATA = -605,
    WAV_STREAM_UPDATE_SEEK_DATA = -608,
    WAV_STREAM_UPDATE_WRITE_DATA = -614,
    WAV_STREAM_UPDATE_RESTORE = -618,
};

// Results of wavSeekToChunk (file) and wavStreamSeekToChunk (stream).
enum : int {
    WAV_FILE_CHUNK_SHORT_START = -437,  // fewer than 12 bytes at the start
    WAV_FILE_CHUNK_NOT_RIFF = -445,     // not "RIFF" <size> "WAVE"
    WAV_FILE_CHUNK_BAD_HEAD = -459,     // a chunk head read short, or a size too big to return
    WAV_FILE_CHUNK_SKIP = -476,         // a seek over a chunk failed
    WAV_FILE_CHUNK_NOT_FOUND = -481,    // not in the list within the RIFF size

    WAV_STREAM_CHUNK_SHORT_START = -638,
    WAV_STREAM_CHUNK_NOT_RIFF = -646,
    WAV_STREAM_CHUNK_BAD_HEAD = -660,
    WAV_STREAM_CHUNK_SKIP = -677,
    WAV_STREAM_CHUNK_NOT_FOUND = -682,
};

// What wavReadHeader fills.
struct WavHeaderInfo {
    uint32_t user;  // left alone by the reader, for the caller's own use
    uint32_t formatTag;
    uint32_t channels;
    uint32_t sampleRate;
    uint32_t bytesPerSecond;
    uint32_t blockAlign;
    uint32_t bitsPerSample;
    uint32_t dataSize;
};

// An abstract stream: implementations put this record first in their own and keep their state
// behind it. Every slot follows the stdio function of its name; any slot may be empty.
struct StrmStream {
    void (*close)(StrmStream *stream);
    size_t (*read)(void *buffer, size_t size, size_t count, StrmStream *stream);  // items read
    size_t (*write)(const void *buffer, size_t size, size_t count, StrmStream *stream);
    int (*getc)(StrmStream *stream);             // byte or -1
    int (*putc)(int byte, StrmStream *stream);   // byte or -1
    void (*clearerr)(StrmStream *stream);
    int (*eof)(StrmStream *stream);              // non-zero at the end
    int (*error)(StrmStream *stream);            // non-zero after an error
    int (*seek)(StrmStream *stream, long offset, int whence);  // SEEK_SET/CUR/END; 0 or -1
    long (*tell)(StrmStream *stream);
    void (*rewind)(StrmStream *stream);
    long (*getSize)(StrmStream *stream);         // total size in bytes
};

// The stream calls: each calls its slot and passes the result on. A NULL stream or an empty
// slot gives nothing, 0 (read, write, eof, error) or -1 (getc, putc, seek, tell, getSize).
void strmClose(StrmStream *stream);
size_t strmRead(void *buffer, size_t size, size_t count, StrmStream *stream);
size_t strmWrite(const void *buffer, size_t size, size_t count, StrmStream *stream);
int strmGetc(StrmStream *stream);
int strmPutc(int byte, StrmStream *stream);
void strmClearErr(StrmStream *stream);
int strmEof(StrmStream *stream);
int strmError(StrmStream *stream);
int strmSeek(StrmStream *stream, long offset, int whence);
long strmTell(StrmStream *stream);
void strmRewind(StrmStream *stream);
long strmGetSize(StrmStream *stream);

// ---- Files ------------------------------------------------------------------------------------

// wavWriteHeader writes the template of (encoding, channels) at offset 0 with factValue in the
// fact chunk, and leaves the file just after the header. channels 2 picks the two-channel
// template, anything else the one-channel one (GSM 6.10 always has one channel). RIFF and data
// sizes are written as 0 until wavUpdateHeader. Returns the header length (58, 60 or 70), or
// -1 when the file cannot be positioned or a piece is written short.
[[nodiscard]] int wavWriteHeader(FILE *file, WavEncoding encoding, int channels, uint32_t factValue);

// wavUpdateHeader patches the RIFF size (file length - 8), the fact value and the data size
// (file length - start of the audio), then puts the file back where it was. Sizes beyond 32
// bits are written as 0xFFFFFFFF. Returns 0 or a WAV_FILE_UPDATE_* code. encoding and channels
// name the template the header was written from; the sizes are taken from the file itself.
[[nodiscard]] int wavUpdateHeader(FILE *file, WavEncoding encoding, int channels, uint32_t factValue);

// wavSeekToChunk finds the chunk with the 4-character id within the RIFF size and returns its
// data size with the file at its first data byte, or a WAV_FILE_CHUNK_* code with the file
// position unchanged. A chunk whose size does not fit an int is refused (BAD_HEAD). Odd-sized
// chunks are followed by a pad byte. A header that was never updated (RIFF size 0) is walked
// to the end of the file, and its data chunk, still of size 0, reaches to that end.
[[nodiscard]] int wavSeekToChunk(FILE *file, const char *chunkId);

// wavReadHeader fills info (all but its user field) from a fmt chunk of at least 16 bytes and
// a data chunk of at least 1 byte. Returns 0 or -1; the file position is unchanged either way.
[[nodiscard]] int wavReadHeader(FILE *file, WavHeaderInfo *info);

// wavAnalyse reports the data chunk's size, the offset of its first byte, the bytes from there
// to the end of the file, the encoding (WavEncoding, UNKNOWN for a tag it does not know) and
// the channel count (low byte of the fmt field). Outputs it cannot determine are 0. Returns 0
// when the data chunk's size and start are above 0 and the end of the file was reached, else
// -1; the file is rewound to 0 in both cases.
[[nodiscard]] int wavAnalyse(FILE *file, int *dataChunkSize, long *dataStart, long *dataLength, int *encoding,
                             int *channels);

// Plain writes and reads at the current position: the bytes moved (0 for a negative length).
[[nodiscard]] int wavWriteData(FILE *file, const void *data, int length);
[[nodiscard]] int wavReadData(FILE *file, void *buffer, int length);

// ---- Streams ----------------------------------------------------------------------------------

// The twins of the file functions, with WAV_STREAM_* codes. The header's putc slot writes the
// fact value.
[[nodiscard]] int wavStreamWriteHeader(StrmStream *stream, WavEncoding encoding, int channels, uint32_t factValue);
[[nodiscard]] int wavStreamUpdateHeader(StrmStream *stream, WavEncoding encoding, int channels, uint32_t factValue);
[[nodiscard]] int wavStreamSeekToChunk(StrmStream *stream, const char *chunkId);
// As wavAnalyse, except that dataLength is the stream's total size (getSize).
[[nodiscard]] int wavStreamAnalyse(StrmStream *stream, int *dataChunkSize, long *dataStart, long *dataLength,
                                   int *encoding, int *channels);

// wavStreamCopyChunk copies length bytes from source to destination in pieces of at most 4096,
// through cryptBlock when rc4 is not NULL (the caller has keyed it and set its counter). A
// short read is taken and the copy goes on; a read of nothing or a short write fails. Returns 0,
// -1 on a failure (also when rc4's key length is unusable), or length itself when it is not
// positive.
[[nodiscard]] int wavStreamCopyChunk(StrmStream *destination, StrmStream *source, long length, Rc4State *rc4);

// wavStreamDecrypt copies clearLength bytes unchanged, cipherLength bytes through rc4 and the
// rest of totalLength unchanged, stopping at the first failure, then puts both streams back
// where they were. Returns 0, or -1 on any failure (a negative remainder included).
[[nodiscard]] int wavStreamDecrypt(StrmStream *source, StrmStream *destination, Rc4State *rc4, long clearLength,
                                   long cipherLength, long totalLength);

}  // namespace tarvik
