// Timestamp mapping, bit-rate split, compatibility rules, FFmpeg error texts and the log format.
#include <gtest/gtest.h>

#include "TranscoderTestSupport.h"
#include "transcoder/ffmpeg_glue.h"
#include "transcoder/frame_processor.h"
#include "transcoder/log_format.h"
#include "transcoder/stream_transcoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

// Each row maps one timestamp by subtracting the input start, changing the clock and adding the
// output start, so a stream that begins late comes out from zero.
TEST(TimestampMapping, CarriesTimestampsBetweenClocks) {
    const struct {
        // The starts count microseconds, whatever the time bases are, while the timestamp counts
        // ticks of inBase and the expected value ticks of outBase. A start of 1400000 is 1.4 s, or
        // 126000 ticks at 90 kHz, so 126000 maps to 0 and 129600 to 3600.
        std::int64_t inStart;
        AVRational inBase;
        std::int64_t outStart;
        AVRational outBase;
        std::int64_t timestamp, expected;
    } table[] = {
        {1400000, {1, 90000}, 0, {1, 90000}, 126000, 0},
        {1400000, {1, 90000}, 0, {1, 90000}, 129600, 3600},
        {0, {1, 1000}, 0, {1, 90000}, 40, 3600},
        {0, {1, 90000}, 0, {1, 1000}, 3645, 41},  // 40.5 rounds away from zero
        {0, {2, 180000}, 0, {1, 1000}, 90, 1},    // time bases are reduced first
        {AV_NOPTS_VALUE, {1, 1000}, AV_NOPTS_VALUE, {1, 90000}, 10, 900},  // an unknown start counts as 0
    };
    for (const auto& row : table) {
        const tc::TimestampMapping mapping(row.inStart, row.inBase, row.outStart, row.outBase);
        EXPECT_EQ(mapping.apply(row.timestamp), row.expected) << row.timestamp;
    }
    // The no-value marker has to pass through unchanged; scaled like a number, it would become a
    // timestamp that looks real.
    EXPECT_EQ(tc::TimestampMapping(0, {1, 1000}, 0, {1, 90000}).apply(AV_NOPTS_VALUE), AV_NOPTS_VALUE);
}

TEST(FrameProcessor, RetimesAFrameWithoutPtsFromItsBestEffortTimestamp) {
    tc::FrameProcessor processor(0, {1, 1000}, 0, {1, 90000});
    ff::FramePtr frame = ff::make_frame();
    // av_frame_get_buffer sizes the buffer from the format, layout and sample count, so all three
    // are set before it.
    frame->format = AV_SAMPLE_FMT_S16;
    av_channel_layout_from_mask(&frame->ch_layout, AV_CH_LAYOUT_MONO);
    frame->nb_samples = 16;
    ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    // With no pts, the best-effort 40 ms is what gets mapped: 40 * 90 = 3600 ticks.
    frame->pts = AV_NOPTS_VALUE;
    frame->best_effort_timestamp = 40;
    std::int64_t seen = 0;
    processor.process(frame.get(), [&](const AVFrame* out) { seen = out->pts; });
    EXPECT_EQ(seen, 3600);
    int nulls = 0;
    // A null frame, FFmpeg's usual end-of-stream signal, must reach the callback exactly once, or
    // what comes after would not be flushed.
    processor.process(nullptr, [&](const AVFrame* out) { nulls += out == nullptr; });
    EXPECT_EQ(nulls, 1);
}

// The figures fit an overhead of a tenth of the total plus 48000, but at least 64000, with the
// rest shared at seven parts per video stream to one per audio stream. For 1000000 the overhead is
// 148000, leaving 852000: audio gets an eighth, 106500, and video 745500. Audio stops at 256000 in
// the first row, and video takes what that frees.
TEST(BitRateSplit, SharesOneTotal) {
    const struct {
        std::int32_t total, video, audio;
        tc::BitRateSplit expected;
    } table[] = {
        {8388608, 1, 1, {886860, 7245748, 256000, 0}},
        {1000000, 1, 1, {148000, 745500, 106500, 0}},
        {100000, 1, 1, {64000, 31500, 4500, 0}},
        {500000, 1, 2, {98000, 312668, 44666, 0}},
        {1000000, 0, 1, {148000, 0, 106500, 0}},  // audio only: no division by zero
    };
    for (const auto& row : table) {
        // The audio figure is per stream. With two of them, 402000 is left of 500000: each gets
        // 402000 / 9 = 44666, rounded down, and video takes the remaining 312668, so the parts
        // still add up to the total.
        const tc::BitRateSplit split = tc::splitBitRate(row.total, row.video, row.audio, 0);
        EXPECT_EQ(split.overhead, row.expected.overhead) << row.total;
        EXPECT_EQ(split.video, row.expected.video) << row.total;
        EXPECT_EQ(split.audio, row.expected.audio) << row.total;
        EXPECT_EQ(split.text, 0);
    }
}

TEST(PassthroughRules, CodecLayoutAndRateDecide) {
    EXPECT_TRUE(tc::videoTypeMatches(tc::VideoType::AVPLAYER, AV_CODEC_ID_H264));
    EXPECT_FALSE(tc::videoTypeMatches(tc::VideoType::MJPEG, AV_CODEC_ID_H264));
    EXPECT_TRUE(tc::videoTypeMatches(tc::VideoType::PASSTHROUGH, AV_CODEC_ID_MPEG2VIDEO));
    EXPECT_TRUE(tc::audioTypeMatches(tc::AudioType::AVPLAYER, AV_CODEC_ID_AC3));
    EXPECT_FALSE(tc::audioTypeMatches(tc::AudioType::AAC, AV_CODEC_ID_MP3));

    EXPECT_TRUE(tc::channelLayoutMatches(tc::ChannelLayout::AVPLAYER, AV_CH_LAYOUT_5POINT1));
    EXPECT_FALSE(tc::channelLayoutMatches(tc::ChannelLayout::AVPLAYER, AV_CH_LAYOUT_7POINT1));
    // A layout mask of 0 means the layout is unknown, and that does not rule out passthrough here.
    EXPECT_TRUE(tc::channelLayoutMatches(tc::ChannelLayout::AVPLAYER, 0));
    EXPECT_FALSE(tc::channelLayoutMatches(tc::ChannelLayout::STEREO, AV_CH_LAYOUT_5POINT1));
    EXPECT_TRUE(tc::channelLayoutMatches(tc::ChannelLayout::MONO, AV_CH_LAYOUT_MONO));

    EXPECT_TRUE(tc::bitRateInRange({0, std::nullopt, std::nullopt}, 0));
    // A rate of 0 passes while no bound is set, but fails once there is a minimum of 1000.
    EXPECT_FALSE(tc::bitRateInRange({0, 1000, std::nullopt}, 0));
    EXPECT_TRUE(tc::bitRateInRange({0, 1000, 2000}, 1500));
    EXPECT_FALSE(tc::bitRateInRange({0, 1000, 2000}, 2500));

    AVCodecParameters* parameters = avcodec_parameters_alloc();
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_H264;
    tc::TranscoderOptions options;
    EXPECT_TRUE(tc::canPassthrough(options, parameters));
    options.container.dynamicBitRate = true;  // a rate that can change needs an encoder
    EXPECT_FALSE(tc::canPassthrough(options, parameters));
    avcodec_parameters_free(&parameters);
}

TEST(FFmpegGlue, ErrorTextsNameTheCode) {
    // rfind with position 0 tests for a prefix, so the description after the colon is left open.
    // AVERROR_EOF is a negated four-letter tag, which is why its letters can be printed; ENOMEM is
    // plain -12, whose bytes are not printable and show as underscores.
    EXPECT_EQ(ff::error_string(AVERROR_EOF).rfind("FFmpeg error 0xdfb9b0bb (EOF ): ", 0), 0u) << ff::error_string(AVERROR_EOF);
    EXPECT_EQ(ff::error_string(AVERROR(ENOMEM)).rfind("FFmpeg error 0xfffffff4 (____): ", 0), 0u);
    EXPECT_THROW(ff::check(AVERROR(EINVAL)), ff::exception);
    // Results that are not negative come back unchanged, so a call that returns a count can be
    // wrapped directly.
    EXPECT_EQ(ff::check(5), 5);
}

// Each codec a first transcode uses opens, and the H.264 encoder takes and gives back a frame.
TEST(FFmpegGlue, WarmsUpTheCodecsOfAFirstTranscode) {
    // The log is the only thing judged here, so it has to be captured before the warm-up runs.
    ScopedTranscoderLog log;
    ff::warm_up();
    EXPECT_EQ(log.logger->count("Couldn't warm up"), 0u) << log.logger->text();
}

TEST(TranscoderLog, AFormatThatDoesNotFitNeverThrows) {
    ScopedTranscoderLog log;
    // Two placeholders get one argument: the failure must end up as a single log line, not as an
    // exception in the caller.
    tc::logf(tc::LogLevelWarning, "%1% and %2%", "one");
    const auto lines = log.logger->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("!!! Error formatting log message: "), std::string::npos) << lines[0];
}

TEST(TargetStream, GivesPacketsBackInDtsOrder) {
    auto output = ff::make_output_context(av_guess_format("mpegts", nullptr, nullptr));
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->time_base = {1, 48000};
    tc::TargetStream target(output.get(), encoder);
    // Each packet is released at the end of its pass, so the target must keep the data by itself
    // and not rely on the pointer it was given.
    for (const std::int64_t dts : {30, 10, 20}) {
        ff::PacketPtr packet = ff::make_packet();
        packet->dts = packet->pts = dts;
        target.push(packet.get());
    }
    std::vector<std::int64_t> order;
    // An empty pointer from pop ends the loop, and each packet must already carry the index of the
    // target's stream.
    while (ff::PacketPtr packet = target.pop()) {
        order.push_back(packet->dts);
        EXPECT_EQ(packet->stream_index, target.index);
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{10, 20, 30}));
    avcodec_free_context(&encoder);
}

TEST(TranscoderOptions, EqualityComparesEveryField) {
    tc::TranscoderOptions a, b;
    EXPECT_EQ(a, b);
    b.audio.bitRate.minBitRate = 0;  // present 0 is not absent
    EXPECT_NE(a, b);
    // NaN is unequal even to itself. Once the minimum is reset below, this field is the only
    // difference left, so the inequality shows that chunkDuration is compared, and by value.
    a.container.chunkDuration = b.container.chunkDuration = std::numeric_limits<float>::quiet_NaN();
    b.audio.bitRate.minBitRate.reset();
    EXPECT_NE(a, b);
    EXPECT_NE(tc::describe(a).find("chunkCount:(null)"), std::string::npos) << tc::describe(a);
}

}  // namespace
