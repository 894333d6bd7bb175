// The two-leg renderer on its own: padding of a lagging leg, frame layout, silence behind what is
// rendered, and the frames taken out when nobody plays them.
#include "layers/audio_queue.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarvik {
namespace {

class AudioQueueTest : public testing::Test {
protected:
    void SetUp() override { audioMixInit(&mix); }
    void TearDown() override { audioMixDestroy(&mix); }
    void add(AudioQueue *q, uint8_t value, int count) {
        std::vector<uint8_t> block(count, value);
        ASSERT_EQ(addDataToAudioQueue(q, block.data(), count), 0);
    }
    AudioMix mix{};
};

TEST_F(AudioQueueTest, BlocksOfBothLegsRenderOneFramePerSamplePair) {
    add(&mix.inbound, 0x11, 160);
    EXPECT_EQ(mix.fill, 0);  // the outbound leg has nothing yet
    add(&mix.outbound, 0x22, 160);
    ASSERT_EQ(mix.fill, 160);
    for (int i = 0; i < 160; i++) {
        ASSERT_EQ(mix.rendered[2 * i], 0x22) << i;  // byte 0: outbound
        ASSERT_EQ(mix.rendered[2 * i + 1], 0x11) << i;
    }
    EXPECT_EQ(getAudioQueueFill(&mix.inbound), 0);
}

TEST_F(AudioQueueTest, ALaggingLegIsPaddedWithSilence) {
    for (int i = 0; i < 5; i++) add(&mix.inbound, 0x11, 160);
    EXPECT_EQ(mix.fill, 0);  // 800 ahead is allowed
    add(&mix.inbound, 0x11, 160);
    // 960 ahead: 160 samples of silence on the outbound leg, rendered at once.
    ASSERT_EQ(mix.fill, 160);
    EXPECT_EQ(mix.rendered[0], AUDIO_ALAW_SILENCE);
    EXPECT_EQ(mix.rendered[1], 0x11);
    EXPECT_EQ(getAudioQueueFill(&mix.inbound), 800);
}

TEST_F(AudioQueueTest, ReadingMoreThanIsRenderedGivesSilence) {
    add(&mix.inbound, 0xD5, 10);
    add(&mix.outbound, 0x55, 10);
    int16_t out[2 * 20];
    ASSERT_EQ(readRenderedAudio(&mix, out, 20), 0);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(out[2 * i], -8);  // 0x55 on the left
        EXPECT_EQ(out[2 * i + 1], 8);
    }
    for (int i = 20; i < 40; i++) EXPECT_EQ(out[i], 8);
    EXPECT_EQ(mix.fill, 0);
}

TEST_F(AudioQueueTest, AlawExpansionIsSpandspsG711) {
    for (int a = 0; a < 256; a++) ASSERT_EQ(audioAlawToLinear(static_cast<uint8_t>(a)), alaw_to_linear(a)) << a;
}

TEST_F(AudioQueueTest, EmptyBlocksAreDroppedAndShortCopiesTakeNothing) {
    add(&mix.inbound, 0x11, 0);
    add(&mix.inbound, 0x12, 3);
    uint8_t out[8] = {};
    EXPECT_EQ(copyDataFromAudioQueue(&mix.inbound, out, 4, 0, 1), -1);
    EXPECT_EQ(getAudioQueueFill(&mix.inbound), 3);
    EXPECT_EQ(copyDataFromAudioQueue(&mix.inbound, out, 3, 0, 2), 0);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[4], 0x12);
    EXPECT_EQ(mix.inbound.elements.count, 0);
}

TEST_F(AudioQueueTest, WithoutPlaybackFramesAboveTheLimitGoToTheRecording) {
    char path[] = "/tmp/audio-queue-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *file = fdopen(fd, "w+b");
    mix.record = [](void *user, const uint8_t *frames, int bytes) {
        fwrite(frames, 1, static_cast<size_t>(bytes), static_cast<FILE *>(user));
    };
    mix.recordUser = file;
    for (int i = 0; i < 27; i++) {
        add(&mix.inbound, 0x11, 160);
        add(&mix.outbound, 0x22, 160);
    }
    // The first rendering that starts above 4000 frames (at 4160) took 400 out into the file.
    EXPECT_EQ(mix.recordedSamples, 400);
    EXPECT_EQ(mix.fill, 27 * 160 - 400);
    fflush(file);
    EXPECT_EQ(ftell(file), 800);
    mix.record = nullptr;
    fclose(file);
    unlink(path);
}

}  // namespace
}  // namespace tarvik
