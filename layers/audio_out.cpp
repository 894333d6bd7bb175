/*
 * Plays stereo audio by pulling it from a render callback, driven either by a PortAudio stream or
 * by a thread that keeps time itself. audioOutOpen fills in the AudioOut before starting either,
 * because the callback may run before the open returns. The sink choice and the PortAudio started
 * flag are globals without a lock, so the functions that use them belong on one thread. Closing
 * stops the source of the calls before it frees the object they use.
 */
#include "layers/audio_out.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <portaudio.h>
#include <string>
#include <thread>

#include "runtime/c_handle.h"
#include "runtime/utf8fs.h"

namespace tarvik {
namespace {

constexpr int kChannels = 2;
constexpr double kSampleRate = 8000.0;
constexpr int kFramesPerBuffer = 160;
constexpr auto kBufferTime = std::chrono::milliseconds(20);

struct NullSinkChoice {
    bool known = false;  // the environment was read
    bool on = false;
    std::string capturePath;
    bool forced = false;  // set by audioOutUseNullSink
};
NullSinkChoice nullSink;
bool paStarted = false;

}  // namespace

struct AudioOut {
    AudioOutRender render;
    void *user;
    TkLogHandle log;
    PaStream *stream;  // PortAudio, or NULL for the null sink
    // The null sink.
    std::thread pacer;
    // Set by audioOutClose and read by the pacer once per buffer, so a close may wait for a render
    // call and the sleep after it.
    std::atomic<bool> stop{false};
    FileHandle capture;  // the null sink's copy of what it plays, when asked for
};

namespace {

int paRender(const void *, void *output, unsigned long frames, const PaStreamCallbackTimeInfo *,
             PaStreamCallbackFlags, void *user) {
    auto *out = static_cast<AudioOut *>(user);
    out->render(out->user, static_cast<int16_t *>(output), static_cast<int>(frames));
    return paContinue;
}

// Still reads the AudioOut while the stream is being stopped, so the object must outlive
// Pa_CloseStream.
void paFinished(void *user) {
    auto *out = static_cast<AudioOut *>(user);
    tkLogHandle(&out->log, TK_LOG_LAYER, 0, "%s (%p)", "portaudioStreamFinished", out->user);
}

// Every 20 ms on a schedule of its own, so that a late call does not shift the ones after it.
void nullSinkRun(AudioOut *out) {
    int16_t buffer[kFramesPerBuffer * kChannels];
    auto due = std::chrono::steady_clock::now();
    while (!out->stop.load(std::memory_order_acquire)) {
        // The buffer is not cleared between calls, so render must fill all 320 samples even when
        // it has no audio.
        out->render(out->user, buffer, kFramesPerBuffer);
        if (out->capture) fwrite(buffer, sizeof buffer, 1, out->capture.get());
        // Counted from the previous due time, not from now. If the call due at 20 ms ends at 47,
        // the next one runs at once and the one after it at 60.
        due += kBufferTime;
        std::this_thread::sleep_until(due);
    }
}

bool useNullSink() {
    if (!nullSink.known && !nullSink.forced) {
        nullSink.known = true;
        if (const char *value = getenv("TARVIK_AUDIO_NULL_SINK")) {
            nullSink.on = true;
            nullSink.capturePath = value;
        }
    }
    return nullSink.on;
}

int openNullSink(AudioOut *out) {
    if (!nullSink.capturePath.empty()) {
        // Opened before the thread exists, so a failure leaves nothing to join and the caller can
        // simply delete the object.
        out->capture.reset(utf8fopen(nullSink.capturePath.c_str(), "ab"));
        if (!out->capture) return paDeviceUnavailable;
    }
    out->pacer = std::thread(nullSinkRun, out);
    return paNoError;
}

int openDevice(AudioOut *out) {
    if (!paStarted) {
        if (PaError e = Pa_Initialize(); e != paNoError) return e;
        // Set only on success, so a failed start is tried again at the next open.
        paStarted = true;
    }
    PaStreamParameters params{};
    params.device = Pa_GetDefaultOutputDevice();
    if (params.device == paNoDevice) {
        tkLogHandle(&out->log, TK_LOG_LAYER, 0, "Error: No default output device.");
        return paDeviceUnavailable;
    }
    params.channelCount = kChannels;
    params.sampleFormat = paInt16;
    params.suggestedLatency = Pa_GetDeviceInfo(params.device)->defaultHighOutputLatency;
    params.hostApiSpecificStreamInfo = nullptr;
    // No input is opened. The priming flag has the callback fill the first buffers too, instead of
    // starting with silence.
    PaError e = Pa_OpenStream(&out->stream, nullptr, &params, kSampleRate, kFramesPerBuffer,
                              paClipOff | paPrimeOutputBuffersUsingStreamCallback, paRender, out);
    if (e != paNoError) return e;
    // The finished callback must be set first, since PortAudio accepts it only while the stream is
    // stopped.
    if (e = Pa_SetStreamFinishedCallback(out->stream, paFinished); e == paNoError) e = Pa_StartStream(out->stream);
    if (e != paNoError) {
        Pa_CloseStream(out->stream);
        out->stream = nullptr;
    }
    return e;
}

}  // namespace

int audioOutOpen(AudioOut **result, AudioOutRender render, void *user, const TkLogHandle *log) {
    *result = nullptr;
    auto *out = new (std::nothrow) AudioOut;
    if (out == nullptr) return paInsufficientMemory;
    out->render = render;
    out->user = user;
    out->log = *log;
    out->stream = nullptr;
    int e = useNullSink() ? openNullSink(out) : openDevice(out);
    if (e != paNoError) {
        delete out;
        return e;
    }
    *result = out;
    return paNoError;
}

int audioOutClose(AudioOut *out) {
    if (out == nullptr) return paNoError;
    PaError e = paNoError;
    if (out->stream != nullptr) {
        // Abort drops the buffers still waiting instead of playing them out. The stream is closed
        // even if this fails, and the first error is the one returned.
        e = Pa_AbortStream(out->stream);
        if (PaError c = Pa_CloseStream(out->stream); e == paNoError) e = c;
    } else {
        out->stop.store(true, std::memory_order_release);
        if (out->pacer.joinable()) out->pacer.join();
    }
    delete out;  // the capture is closed once the pacer that writes it has stopped
    return e;
}

const char *audioOutErrorText(int error) { return Pa_GetErrorText(error); }

void audioOutUseNullSink(int on, const char *capturePath) {
    nullSink.forced = on != 0;
    // Makes the next open read the environment again once the sink is no longer forced.
    nullSink.known = false;
    nullSink.on = on != 0;
    nullSink.capturePath = capturePath != nullptr ? capturePath : "";
}

void audioOutTerminate() {
    if (!paStarted) return;
    Pa_Terminate();
    paStarted = false;
}

}  // namespace tarvik
