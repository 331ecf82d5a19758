// The audio frame processor: fixed encoder frames on one sample clock, gaps and overlaps, and
// buffers that are not rewritten while the encoder still holds them.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "TranscoderTestSupport.h"
#include "transcoder/audio_frame_processor.h"

namespace {

// Feeds synthetic stereo frames to the audio frame processor and checks the sizes, timestamps and
// samples it hands to its callback. Each test makes its own processor and an `AudioTestOutput`
// that records every call. Timestamps count in 1/48000, the same as the sample rate, so one tick
// is one sample and the expected times are plain sums of frame sizes.
const tc::AudioFormat kAudioTestFormat{AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 48000};

// A decoded frame of `samples` samples at `pts` (in 1/48000), every sample `value`.
ff::FramePtr audioTestFrame(int samples, std::int64_t pts, float value) {
    ff::FramePtr frame = ff::make_frame();
    frame->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_from_mask(&frame->ch_layout, AV_CH_LAYOUT_STEREO);
    frame->sample_rate = 48000;
    frame->nb_samples = samples;
    frame->pts = pts;
    // Format, layout and sample count must be set before this call, which sizes the buffer from
    // them. It is EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    // FLTP is planar: each channel has its own plane, indexed by sample alone.
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < samples; ++i) reinterpret_cast<float*>(frame->extended_data[channel])[i] = value;
    return frame;
}

struct AudioTestOutput {
    std::vector<int> sizes;
    std::vector<std::int64_t> pts;
    int nulls = 0;
    std::vector<ff::FramePtr> held;  // references kept, as an encoder with delay keeps them
    // The lambda captures `this`, so the output object must stay in place for as long as the
    // callback is used.
    tc::FrameCallback callback() {
        return [this](const AVFrame* frame) {
            if (!frame) {
                // A null frame marks the end of the stream, so it is counted and never
                // dereferenced.
                ++nulls;
                return;
            }
            sizes.push_back(frame->nb_samples);
            pts.push_back(frame->pts);
            held.push_back(ff::clone_frame(frame));
        };
    }
};

TEST(AudioFrameProcessor, RegroupsIntoEncoderFramesOnOneClock) {
    ScopedTranscoderLog log;
    tc::AudioFrameProcessor processor(0, {1, 48000}, 0, {1, 48000}, 1024, kAudioTestFormat);
    AudioTestOutput out;
    for (int i = 0; i < 4; ++i) processor.process(audioTestFrame(1152, i * 1152, 0.5f).get(), out.callback());
    // 4 x 1152 = 4608 samples: four whole frames, 512 waiting.
    EXPECT_EQ(out.sizes, (std::vector<int>{1024, 1024, 1024, 1024}));
    // Output times follow the samples, not the input frames: the second frame starts at 1024,
    // inside the first input frame, which runs to 1152.
    EXPECT_EQ(out.pts, (std::vector<std::int64_t>{0, 1024, 2048, 3072}));
    // Null flushes the waiting 512 samples as a short frame at 4 x 1024 = 4096, then is passed on
    // itself.
    processor.process(nullptr, out.callback());
    ASSERT_EQ(out.sizes.size(), 5u);
    EXPECT_EQ(out.sizes.back(), 512);
    EXPECT_EQ(out.pts.back(), 4096);
    EXPECT_EQ(out.nulls, 1);
}

TEST(AudioFrameProcessor, FillsLargeGapsWithSilenceAndAbsorbsJitter) {
    ScopedTranscoderLog log;
    tc::AudioFrameProcessor processor(0, {1, 48000}, 0, {1, 48000}, std::nullopt, kAudioTestFormat);
    AudioTestOutput out;
    processor.process(audioTestFrame(960, 0, 0.5f).get(), out.callback());
    // Starts at 2880 where 960 was due: 1920 samples, or 40 ms.
    processor.process(audioTestFrame(960, 960 + 1920, 0.5f).get(), out.callback());          // 40 ms late: absorbed
    // Starts at 8640, while the frame before it ended at 2880 + 960 = 3840, which leaves 4800
    // samples.
    processor.process(audioTestFrame(960, 960 * 2 + 1920 + 4800, 0.5f).get(), out.callback());  // 100 ms gap after the absorbed one
    ASSERT_GE(out.sizes.size(), 3u);
    EXPECT_EQ(out.sizes[0], 960);
    EXPECT_EQ(out.sizes[1], 960);
    EXPECT_EQ(out.pts[1], 960);  // back to back
    // Without a frame size every append goes out: silence first, then the frame; the absorbed
    // 40 ms add nothing.
    EXPECT_EQ(out.sizes, (std::vector<int>{960, 960, 4800, 960}));
    EXPECT_EQ(out.pts[3], 960 * 2 + 1920 + 4800);  // the frame after the gap at its own time
}

TEST(AudioFrameProcessor, AFrameSizeOfZeroMeansAnySize) {
    ScopedTranscoderLog log;
    tc::AudioFrameProcessor processor(0, {1, 48000}, 0, {1, 48000}, 0, kAudioTestFormat);
    AudioTestOutput out;
    processor.process(audioTestFrame(700, 0, 0.25f).get(), out.callback());
    // All 700 samples come out at once, with no flush, just as when no size is given.
    EXPECT_EQ(out.sizes, std::vector<int>{700});
}

TEST(AudioFrameProcessor, AFrameTheEncoderHoldsIsNotOverwritten) {
    ScopedTranscoderLog log;
    tc::AudioFrameProcessor processor(0, {1, 48000}, 0, {1, 48000}, 1024, kAudioTestFormat);
    AudioTestOutput out;
    processor.process(audioTestFrame(1024, 0, 0.5f).get(), out.callback());
    processor.process(audioTestFrame(1024, 1024, -0.75f).get(), out.callback());
    ASSERT_EQ(out.held.size(), 2u);
    // Both frames are checked only after the second was processed, while `held` still refers to
    // the first; a reused buffer would show -0.75 here.
    EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(out.held[0]->extended_data[0])[10], 0.5f);
    EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(out.held[1]->extended_data[0])[10], -0.75f);
}

TEST(AudioFrameProcessor, DropsFramesWithoutFormatAndFollowsAFormatChange) {
    ScopedTranscoderLog log;
    tc::AudioFrameProcessor processor(0, {1, 48000}, 0, {1, 48000}, 1024, kAudioTestFormat);
    AudioTestOutput out;
    ff::FramePtr broken = audioTestFrame(1024, 0, 0.5f);
    // Everything else about the frame stays valid, so the missing rate alone causes the drop.
    broken->sample_rate = 0;
    processor.process(broken.get(), out.callback());
    EXPECT_TRUE(out.sizes.empty());
    EXPECT_EQ(log.logger->count("no sample rate set (dropping)"), 1u);

    // The same timestamp again: the dropped frame must not have moved the clock.
    processor.process(audioTestFrame(1024, 0, 0.5f).get(), out.callback());
    ff::FramePtr mono = ff::make_frame();
    mono->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_from_mask(&mono->ch_layout, AV_CH_LAYOUT_MONO);
    mono->sample_rate = 44100;
    mono->nb_samples = 1024;
    mono->pts = 1024;
    ASSERT_EQ(av_frame_get_buffer(mono.get(), 0), 0);
    // The new buffer's contents are undefined until written, so it is filled with silence.
    av_samples_set_silence(mono->extended_data, 0, 1024, 1, AV_SAMPLE_FMT_S16);
    processor.process(mono.get(), out.callback());
    processor.process(nullptr, out.callback());
    EXPECT_EQ(log.logger->count("Audio frame source format has changed"), 1u);
    // Resampling from 44100 makes exact sizes awkward to predict, so only strictly rising times
    // are required across the change and the flush.
    for (std::size_t i = 1; i < out.pts.size(); ++i) EXPECT_GT(out.pts[i], out.pts[i - 1]);
}

}  // namespace
