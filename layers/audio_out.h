#pragma once
// Local audio output for SIPREC playback: 16-bit interleaved stereo at 8000 frames a second in
// buffers of 160 frames, pulled by a render callback on the output's own thread.
//
// Production plays on the host's default output device through PortAudio, which is initialised
// at the first open (never at start-up) and ended by audioOutTerminate. Machines without a sound
// device, and the tests, use the null sink instead: a thread that calls the same render callback
// every 20 ms and drops (or captures) what it gets. The environment variable
// TARVIK_AUDIO_NULL_SINK, read at the first open, selects it: set and empty drops the audio, a
// path appends it there as raw 16-bit stereo.
//
// The render callback never runs on the loop thread: it must not touch a channel or a libuv
// handle, and it logs through a TkLogHandle.

#include <cstdint>

#include "engine/tk_layer.h"

namespace tarvik {

struct AudioOut;

// Fills `frames` frames (2 x frames samples) of output; on the output's thread.
using AudioOutRender = void (*)(void *user, int16_t *output, int frames);

// Opens and starts an output that calls render(user, ...) until audioOutClose. *out is the
// output, or NULL. 0, or an error number for audioOutErrorText (logged by the caller; "Error: No
// default output device." is logged here through `log`). On the loop thread.
[[nodiscard]] int audioOutOpen(AudioOut **out, AudioOutRender render, void *user, const TkLogHandle *log);
// Stops and frees the output: no render call runs or starts once it returns. 0, or an error
// number (the output is freed all the same). NULL gives 0. Never call it while holding a lock
// that the render callback takes. On the loop thread.
[[nodiscard]] int audioOutClose(AudioOut *out);
// The text of an error number of audioOutOpen or audioOutClose.
const char *audioOutErrorText(int error);

// For tests in the process: 1 selects the null sink for the next opens (capturePath as the
// environment variable's value), 0 the environment's choice again.
void audioOutUseNullSink(int on, const char *capturePath);
// Ends the audio library if it was started; at the end of the process.
void audioOutTerminate();

}  // namespace tarvik
