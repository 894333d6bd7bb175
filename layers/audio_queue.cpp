/*
 * Queues A-law samples for two legs of a call and joins them into interleaved stereo. Adding data
 * to a leg also runs renderAudio, which pads a lagging leg with silence and moves what both legs
 * have into the rendered buffer. readRenderedAudio takes frames from there, expands them to linear
 * samples and hands the A-law bytes to the recorder. One mutex per mix guards all of this, and its
 * holders call other functions that take it again, so it must be recursive.
 */
#include "layers/audio_queue.h"

#include <algorithm>
#include <cstring>

#include "runtime/my_malloc.h"

namespace tarvik {
namespace {

// Appends count samples of silence to the queue as one element.
void padQueue(AudioQueue *queue, int count) {
    AudioQueueElement *element = aqeNewElement(count);
    if (element == nullptr) return;
    memset(element->data, AUDIO_ALAW_SILENCE, count);
    element->fill = count;
    listInsertAtTail(&queue->elements, element);
}

void clearQueue(AudioQueue *queue) {
    while (auto *e = static_cast<AudioQueueElement *>(listRemoveFirst(&queue->elements))) aqeDeleteElement(e);
}

}  // namespace

int16_t audioAlawToLinear(uint8_t alaw) {
    int a = alaw ^ 0x55;
    int t = (a & 0x0f) << 4;
    int segment = (a & 0x70) >> 4;
    // Segment 0 adds half a step, 8. The others add that plus the implied leading bit, 256, which
    // makes 0x108. 0xD5 gives 8, and 0x2A gives -(504 << 6) = -32256.
    if (segment == 0)
        t += 8;
    else
        t = (t + 0x108) << (segment - 1);
    return static_cast<int16_t>((a & 0x80) != 0 ? t : -t);
}

AudioQueueElement *aqeNewElement(int capacity) {
    if (capacity < 0) return nullptr;
    // Header and samples share one block, so a single free releases both. The zeroed memory starts
    // fill and readOffset at 0.
    auto *e = static_cast<AudioQueueElement *>(
        my_calloc(1, sizeof(AudioQueueElement) + static_cast<size_t>(capacity), __func__, __LINE__));
    if (e == nullptr) return nullptr;
    e->capacity = capacity;
    e->data = reinterpret_cast<uint8_t *>(e + 1);
    return e;
}

void aqeDeleteElement(AudioQueueElement *element) {
    if (element != nullptr) my_free(element, __func__, __LINE__);
}

// Returns the room left without claiming it; the bytes written count only after aqeWrSeek.
int aqeGetWritePtr(AudioQueueElement *element, uint8_t **address) {
    if (element == nullptr) return -1;
    *address = element->data + element->fill;
    return element->capacity - element->fill;
}

int aqeWrSeek(AudioQueueElement *element, int n) {
    if (element == nullptr) return -1;
    // A count beyond the room is refused and fill stays as it was.
    if (n > element->capacity - element->fill) return -2;
    element->fill += n;
    return 0;
}

int aqeGetReadPtr(AudioQueueElement *element, uint8_t **address) {
    if (element == nullptr) return -1;
    *address = element->data + element->readOffset;
    return element->fill - element->readOffset;
}

int aqeReadSample(AudioQueueElement *element, int *remaining) {
    // Reading past the end yields silence and leaves the offset alone, with remaining at 0.
    int sample = element->readOffset < element->fill ? element->data[element->readOffset++] : AUDIO_ALAW_SILENCE;
    *remaining = std::max(0, element->fill - element->readOffset);
    return sample;
}

void audioMixInit(AudioMix *mix) {
    tcInitMutex(&mix->lock);
    for (AudioQueue *q : {&mix->inbound, &mix->outbound}) {
        q->owner = mix;
        listInitHead(&q->elements, nullptr, nullptr, nullptr);
    }
    mix->capacity = AUDIO_RENDERED_CAPACITY;
    mix->fill = 0;
    tkLogHandleCopy(&mix->log, nullptr);
}

void audioMixDestroy(AudioMix *mix) {
    // The queues are emptied without taking the lock, so no other thread may still be using the
    // mix.
    clearQueue(&mix->inbound);
    clearQueue(&mix->outbound);
    tcDestroyMutex(&mix->lock);
}

int addDataToAudioQueue(AudioQueue *queue, const uint8_t *bytes, int count) {
    AudioMix *mix = queue->owner;
    AudioMixLock hold(&mix->lock);
    tkLogHandle(&mix->log, TK_LOG_LAYER, 2, "%s: adding %d bytes, %02x %02x %02x...", queue->name, count,
                count > 0 ? bytes[0] : 0, count > 1 ? bytes[1] : 0, count > 2 ? bytes[2] : 0);
    AudioQueueElement *element = aqeNewElement(count);
    if (element == nullptr) return -1;
    uint8_t *to = nullptr;
    aqeGetWritePtr(element, &to);
    if (count > 0) memcpy(to, bytes, count);
    (void)aqeWrSeek(element, count);
    listInsertAtTail(&queue->elements, element);
    return renderAudio(mix, 0);
}

int getAudioQueueFill(AudioQueue *queue) {
    AudioMixLock hold(&queue->owner->lock);
    int samples = 0;
    for (auto *e = static_cast<AudioQueueElement *>(listGetFirst(&queue->elements)); e != nullptr;
         e = static_cast<AudioQueueElement *>(listGetNext(e)))
        samples += e->fill - e->readOffset;
    return samples;
}

int copyDataFromAudioQueue(AudioQueue *queue, uint8_t *destination, int count, int index, int stride) {
    AudioMixLock hold(&queue->owner->lock);
    // Checked before anything is taken, so a short queue is left untouched.
    if (getAudioQueueFill(queue) < count) return -1;
    int taken = 0;
    while (auto *e = static_cast<AudioQueueElement *>(listGetFirst(&queue->elements))) {
        // The loop goes on after the last sample while the head element is empty, so used-up and
        // zero-length elements are freed here.
        if (taken == count && e->fill > e->readOffset) break;
        int remaining = e->fill - e->readOffset;
        while (taken < count && remaining > 0)
            destination[taken++ * stride + index] = static_cast<uint8_t>(aqeReadSample(e, &remaining));
        if (remaining == 0) {
            listRemoveElement(&queue->elements, e);
            aqeDeleteElement(e);
        }
    }
    return 0;
}

int renderAudio(AudioMix *mix, int minimumFrames) {
    AudioMixLock hold(&mix->lock);
    // Makes room by discarding the oldest frames. With no output buffer they are not played, but a
    // recorder still receives them.
    if (mix->fill > AUDIO_RENDERED_LIMIT) readRenderedAudio(mix, nullptr, AUDIO_RENDERED_DROP);
    int inbound = getAudioQueueFill(&mix->inbound);
    int outbound = getAudioQueueFill(&mix->outbound);
    // Without this padding a leg that stopped sending would hold back the other one for good,
    // since only samples present in both are rendered.
    while (inbound - outbound > AUDIO_LEG_DIFFERENCE) {
        padQueue(&mix->outbound, AUDIO_SILENCE_STEP);
        outbound += AUDIO_SILENCE_STEP;
    }
    while (outbound - inbound > AUDIO_LEG_DIFFERENCE) {
        padQueue(&mix->inbound, AUDIO_SILENCE_STEP);
        inbound += AUDIO_SILENCE_STEP;
    }
    int space = mix->capacity - mix->fill;
    int n = std::min({inbound, outbound, space});
    tkLogHandle(&mix->log, TK_LOG_LAYER, 2, "howMany=%d,inb=%d,outb=%d,space=%d", n, inbound, outbound, space);
    if (n > 0) {
        // A frame is two bytes, the outbound sample first and the inbound one second.
        uint8_t *frames = mix->rendered + 2 * mix->fill;
        (void)copyDataFromAudioQueue(&mix->inbound, frames, n, 1, 2);
        (void)copyDataFromAudioQueue(&mix->outbound, frames, n, 0, 2);
        mix->fill += n;
    }
    minimumFrames = std::min(minimumFrames, mix->capacity);
    if (mix->fill < minimumFrames) {
        // Fills up with silence so that a reader gets the frames it asked for. With 100 frames
        // present and 160 wanted, 120 bytes are set from offset 200.
        memset(mix->rendered + 2 * mix->fill, AUDIO_ALAW_SILENCE, 2 * (minimumFrames - mix->fill));
        mix->fill = minimumFrames;
    }
    return 0;
}

int readRenderedAudio(AudioMix *mix, int16_t *output, int frames) {
    AudioMixLock hold(&mix->lock);
    frames = std::clamp(frames, 0, mix->capacity);
    // After this fill is at least frames, so the expansion reads only set bytes and the size of
    // the move below is not negative.
    if (mix->fill < frames) renderAudio(mix, frames);
    if (output != nullptr)
        for (int i = 0; i < 2 * frames; i++) output[i] = audioAlawToLinear(mix->rendered[i]);
    if (mix->record != nullptr) {
        // Called with the lock held and before the bytes are moved away. The length is in bytes,
        // two per frame, while recordedSamples counts frames.
        mix->record(mix->recordUser, mix->rendered, 2 * frames);
        mix->recordedSamples += frames;
    }
    memmove(mix->rendered, mix->rendered + 2 * frames, 2 * (mix->fill - frames));
    mix->fill -= frames;
    return 0;
}

void audioMixFlushLegs(AudioMix *mix) {
    AudioMixLock hold(&mix->lock);
    int inbound = getAudioQueueFill(&mix->inbound);
    int outbound = getAudioQueueFill(&mix->outbound);
    // Evens the legs exactly, so the render below is not held back by the shorter one: with 300
    // inbound and 220 outbound samples, 80 of silence go to outbound.
    if (inbound < outbound) padQueue(&mix->inbound, outbound - inbound);
    if (outbound < inbound) padQueue(&mix->outbound, inbound - outbound);
    // At most 800 samples per leg wait here, far below the rendered room.
    renderAudio(mix, 0);
}

}  // namespace tarvik
