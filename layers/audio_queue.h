#pragma once
// The two legs of a recorded call: one queue of received A-law blocks per leg, rendered sample
// by sample into stereo A-law frames (byte 0 the outbound leg, byte 1 the inbound leg). The
// frames go to the recording file and to the local playback. A leg that falls more than 800
// samples behind the other is padded with silence, so a silent or missing leg never stalls the
// other.
//
// Threads: the loop thread adds blocks and renders; the audio output's thread takes frames out
// (and renders when it runs short). Every operation on an AudioMix, its queues, its rendered
// frames and its recording file takes the mix's lock (a recursive one, so the operations nest);
// a caller that must keep several steps together holds it around them (AudioMixLock).

#include <cstdint>

#include "engine/tk_layer.h"
#include "runtime/list.h"
#include "runtime/thread.h"

namespace tarvik {

constexpr uint8_t AUDIO_ALAW_SILENCE = 0xD5;
constexpr int AUDIO_LEG_DIFFERENCE = 800;     // samples one leg may lead before the other is padded
constexpr int AUDIO_SILENCE_STEP = 160;       // samples of padding added at a time
constexpr int AUDIO_RENDERED_LIMIT = 4000;    // frames kept rendered when nobody takes them out
constexpr int AUDIO_RENDERED_DROP = 400;      // frames taken out when the limit is passed
constexpr int AUDIO_RENDERED_CAPACITY = 32768;  // frames

struct AudioMix;

// Takes stereo frames that leave the rendered buffer for the recording (`bytes` bytes, two a
// frame): with the mix's lock held, on the thread that takes them out.
using AudioRecordFn = void (*)(void *user, const uint8_t *frames, int bytes);

// One received block.
struct AudioQueueElement {
    ListElement link;
    int32_t capacity;    // bytes
    int32_t fill;        // bytes written
    int32_t readOffset;  // bytes taken
    uint8_t *data;       // capacity bytes, allocated with the element
};

// One leg.
struct AudioQueue {
    TkChannel *channel;  // not owned; set when the job binds the leg
    AudioMix *owner;
    char name[257];      // the leg's channel name, for log lines
    ListHead elements;   // AudioQueueElement, oldest first
};

struct AudioMix {
    TcMutex lock;  // guards everything below
    AudioQueue inbound;
    AudioQueue outbound;
    uint8_t rendered[2 * AUDIO_RENDERED_CAPACITY];  // stereo A-law frames
    int32_t capacity;  // frames
    int32_t fill;      // frames
    AudioRecordFn record;     // the job's recording: frames go there when set
    void *recordUser;
    int32_t recordedSamples;  // frames handed to record
    TkLogHandle log;          // the inbound channel's log settings
};

// Holds a mix's lock for a scope.
using AudioMixLock = TcLock;

// ---- Elements ----

// A new element with room for capacity bytes, or NULL. aqeDeleteElement frees one (NULL ignored).
[[nodiscard]] AudioQueueElement *aqeNewElement(int capacity);
void aqeDeleteElement(AudioQueueElement *element);
// The room (capacity - fill) with *address at data + fill; -1 for NULL.
int aqeGetWritePtr(AudioQueueElement *element, uint8_t **address);
// 0 after fill += n; -2 when n exceeds the room; -1 for NULL.
int aqeWrSeek(AudioQueueElement *element, int n);
// The samples left with *address at data + readOffset; -1 for NULL.
int aqeGetReadPtr(AudioQueueElement *element, uint8_t **address);
// The next sample (0..255), the read offset advanced; *remaining := samples left after it.
int aqeReadSample(AudioQueueElement *element, int *remaining);

// ---- The mix ----

// Sets up an empty mix with its lock; audioMixDestroy frees what the queues hold and the lock.
void audioMixInit(AudioMix *mix);
void audioMixDestroy(AudioMix *mix);

// Appends a copy of count bytes to the queue and renders: 0, or -1 (the block is dropped) when
// no element could be made.
int addDataToAudioQueue(AudioQueue *queue, const uint8_t *bytes, int count);
// The samples left over all elements of the queue.
[[nodiscard]] int getAudioQueueFill(AudioQueue *queue);
// Takes count samples in order, sample i to destination[i * stride + index]: 0, or -1 with
// nothing taken when the queue holds fewer.
int copyDataFromAudioQueue(AudioQueue *queue, uint8_t *destination, int count, int index, int stride);
// Renders what both legs hold (padding a leg that lags by more than 800 samples), then pads the
// rendered frames with silence up to minimumFrames (at most the capacity). Above 4000 rendered
// frames, 400 are first taken out (to the recording when one is set). 0.
int renderAudio(AudioMix *mix, int minimumFrames);
// Takes frames frames (at most the capacity) out as 16-bit interleaved stereo (left outbound,
// right inbound), silence where too few are rendered; hands them to the recording when one is
// set. output may be NULL (the frames only go to the recording). 0.
int readRenderedAudio(AudioMix *mix, int16_t *output, int frames);
// Renders everything both legs hold, the shorter leg padded with silence to the longer one.
void audioMixFlushLegs(AudioMix *mix);

// The G.711 A-law expansion of a byte as a 16-bit sample.
[[nodiscard]] int16_t audioAlawToLinear(uint8_t alaw);

}  // namespace tarvik
