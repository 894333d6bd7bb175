#pragma once
// Test audio for the transcoder: tones, speech spoken by espeak-ng (resampled by sox), the
// measures that compare a decoded signal with its original, a sox runner, and a transcoder
// driver that collects the packets it emits.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/transcoder.h"

namespace tarvik::audio {

using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;

inline Samples tone(int rate, double hz, double seconds, double amplitude = 10000) {
    Samples s(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    return s;
}

// A temporary folder of the test's own, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/tk-transcoder-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a program (argv[0] looked up in PATH) with its output discarded; its exit status, -1 when
// it could not run.
inline int run(const std::vector<std::string> &args) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        FILE *null = freopen("/dev/null", "w", stdout);
        (void)null;
        null = freopen("/dev/null", "w", stderr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline Bytes readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string &path, const Bytes &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Host-order 16-bit samples of a raw file.
inline Samples readSamples(const std::string &path) {
    const Bytes b = readFile(path);
    Samples s(b.size() / 2);
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8);
    return s;
}

inline void writeSamples(const std::string &path, const Samples &s) {
    Bytes b(s.size() * 2);
    for (size_t i = 0; i < s.size(); i++) {
        b[2 * i] = static_cast<uint8_t>(s[i]);
        b[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) >> 8);
    }
    writeFile(path, b);
}

// A sentence spoken by espeak-ng, at `rate` Hz (sox resamples it); empty when either is missing.
inline Samples speech(int rate) {
    TempDir dir;
    const std::string wav = dir.file("speech.wav"), raw = dir.file("speech.raw");
    if (run({"espeak-ng", "-w", wav, "Please call me back at seven, the line was busy all morning."}) != 0) return {};
    // No dither: sox's is random, and a quality floor must hold for the same samples every run.
    if (run({"sox", "-D", wav, "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed", "-L", "-t", "raw", raw}) != 0)
        return {};
    return readSamples(raw);
}

// L16 as RTP carries it: network order.
inline Bytes toL16(const Samples &s) {
    Bytes b(s.size() * 2);
    for (size_t i = 0; i < s.size(); i++) {
        b[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) >> 8);
        b[2 * i + 1] = static_cast<uint8_t>(s[i]);
    }
    return b;
}

inline Samples fromL16(const Bytes &b) {
    Samples s(b.size() / 2);
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<int16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    return s;
}

// The best normalised cross-correlation of `test` against `ref` over delays 0..maxLag of test,
// over the stretch both cover; `lagOut` receives the delay.
inline double correlation(const Samples &ref, const Samples &test, int maxLag, int *lagOut = nullptr) {
    double best = -1;
    for (int lag = 0; lag <= maxLag; lag++) {
        const size_t n = std::min(ref.size(), test.size() > static_cast<size_t>(lag) ? test.size() - lag : 0);
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < n; i++) {
            const double x = ref[i], y = test[i + lag];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        if (c > best) {
            best = c;
            if (lagOut != nullptr) *lagOut = lag;
        }
    }
    return best;
}

// Signal-to-noise ratio in dB of `test` delayed by `lag` against `ref`.
inline double snrDb(const Samples &ref, const Samples &test, int lag) {
    const size_t n = std::min(ref.size(), test.size() > static_cast<size_t>(lag) ? test.size() - lag : 0);
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; i++) {
        const double d = static_cast<double>(test[i + lag]) - ref[i];
        signal += static_cast<double>(ref[i]) * ref[i];
        noise += d * d;
    }
    return noise > 0 ? 10 * std::log10(signal / noise) : 200;
}

// The frequency of a tone from its rising zero crossings (interpolated), skipping `skip` samples
// of start-up.
inline double frequency(const Samples &s, int rate, size_t skip) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = skip + 1; i < s.size(); i++) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            const double t = (i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
            if (first < 0) first = t;
            last = t;
            crossings++;
        }
    }
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0;
}

// Collects what a transcoder emits. Its address travels in the output properties' 64-bit caller
// value; every frame it hands out has a payload offset and guard octets after the room asked for,
// and each emitted frame is checked against them.
struct Sink {
    static constexpr int kOffset = 12;  // an RTP header's room before the payload
    static constexpr int kGuard = 16;
    std::vector<Bytes> buffers;
    std::vector<Bytes> packets;
    std::vector<int> wanted;  // octets asked for, per allocation
    bool failAlloc = false;
    int emitResult = 0;
    bool overrun = false;

    static int alloc(const CodecProperties *out, CodecFrame *frame, int octets) {
        auto *s = reinterpret_cast<Sink *>(out->callerValue64);
        if (s->failAlloc) return -1;
        s->buffers.emplace_back(static_cast<size_t>(kOffset + octets + kGuard), 0xA5);
        s->wanted.push_back(octets);
        frame->data = s->buffers.back().data();
        frame->payloadOffset = kOffset;
        frame->payloadLength = 0;
        return 0;
    }
    static int emit(const CodecProperties *out, CodecFrame *frame) {
        auto *s = reinterpret_cast<Sink *>(out->callerValue64);
        const uint8_t *payload = frame->data + frame->payloadOffset;
        // The buffer this frame came from: its room ends at wanted + offset.
        for (size_t i = 0; i < s->buffers.size(); i++) {
            if (s->buffers[i].data() != frame->data) continue;
            const size_t end = static_cast<size_t>(kOffset + s->wanted[i]);
            if (static_cast<size_t>(kOffset + frame->payloadLength) > end) s->overrun = true;
            for (size_t g = end; g < end + kGuard; g++) s->overrun |= s->buffers[i][g] != 0xA5;
        }
        s->packets.emplace_back(payload, payload + frame->payloadLength);
        return s->emitResult;
    }
    Bytes joined() const {
        Bytes all;
        for (const Bytes &p : packets) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

inline CodecProperties props(CodecType codec, int rate, int bitRate = 0) {
    CodecProperties p{};
    EXPECT_NE(codecSetProperties(&p, codec, rate, 0, bitRate, 0), nullptr) << codecFmtString(codec) << " " << rate;
    return p;
}

// One transcoder with its sink.
struct Transcoder {
    Sink sink;
    CodecContext *ctx = nullptr;
    Transcoder(CodecProperties in, CodecProperties out) {
        out.callerValue64 = reinterpret_cast<int64_t>(&sink);
        ctx = codecAlloc(&in, &out, Sink::alloc, Sink::emit);
    }
    ~Transcoder() { codecFree(ctx); }
    Transcoder(const Transcoder &) = delete;
    Transcoder &operator=(const Transcoder &) = delete;

    // Feeds `input` in pieces of `chunk` octets; false when a call fails or leaves octets.
    bool feed(const Bytes &input, size_t chunk) {
        for (size_t at = 0; at < input.size(); at += chunk) {
            const int n = static_cast<int>(std::min(chunk, input.size() - at));
            if (codecTranscode(ctx, input.data() + at, n, 0) != n) return false;
        }
        return true;
    }
    // Feeds packets one call each.
    bool feedPackets(const std::vector<Bytes> &packets) {
        for (const Bytes &p : packets)
            if (codecTranscode(ctx, p.data(), static_cast<int>(p.size()), 0) != static_cast<int>(p.size())) return false;
        return true;
    }
};

// Octets of 20 ms of coded input: the natural packet of a fixed-size codec.
inline size_t packetOctets(const CodecProperties &p) {
    return static_cast<size_t>(p.frameOctets) * static_cast<size_t>(20 / p.frameTime > 0 ? 20 / p.frameTime : 1);
}

}  // namespace tarvik::audio
