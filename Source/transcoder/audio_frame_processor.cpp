/*
 * Converts decoded audio frames to one target format and cuts them into frames of a fixed size, or
 * passes them on piece by piece when no size is set. Each input frame goes through
 * AudioFrameProcessor::process to the Resampler, which converts and restamps it, and then to the
 * Chunker, which fills gaps, drops overlaps and calls the callback. Both stages reuse one buffer
 * frame, so a receiver must take a reference or copy to keep the samples. A null frame ends the
 * stream: the resampler is drained first, then the chunker, and the callback gets null last.
 */
#include "transcoder/audio_frame_processor.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "transcoder/log_format.h"
#include "transcoder/stream_transcoder.h"

namespace tc {

namespace {

// The old layout is released first, because av_channel_layout_from_mask overwrites the struct
// without freeing what it held.
void audioSetLayout(AVFrame* frame, std::uint64_t mask) {
    av_channel_layout_uninit(&frame->ch_layout);
    ff::check(av_channel_layout_from_mask(&frame->ch_layout, mask));
}

// New buffers for `samples` samples, keeping the frame's format, layout and rate.
void audioRenewBuffers(AVFrame* frame, int samples) {
    const int format = frame->format;
    const int rate = frame->sample_rate;
    const std::int64_t pts = frame->pts;
    AVChannelLayout layout{};
    ff::check(av_channel_layout_copy(&layout, &frame->ch_layout));
    // This resets the fields of the frame, so the values to keep are read out before it. The
    // copied layout then passes to the frame, which owns it from there on.
    av_frame_unref(frame);
    frame->format = format;
    frame->sample_rate = rate;
    frame->ch_layout = layout;
    frame->pts = frame->best_effort_timestamp = pts;
    frame->nb_samples = samples;
    ff::check(av_frame_get_buffer(frame, 0));
}

// Leaves nb_samples at the full capacity, so callers must set the real fill afterwards. Too small
// a buffer is replaced and its samples are lost, not copied. For count 4096 and extra 32 the new
// buffer is asked for 4096 + 16 + 32 = 4144 samples.
void audioEnsureCapacity(AVFrame* frame, int count, int extra) {
    const int capacity = sample_capacity(frame);
    if (capacity >= count + 16) {
        frame->nb_samples = capacity;
        return;
    }
    audioRenewBuffers(frame, count + 16 + extra);
    frame->nb_samples = sample_capacity(frame);
}

ff::FramePtr audioMakeFrame(int capacity, const AudioFormat& format) {
    ff::FramePtr frame = ff::make_frame();
    frame->format = format.sample_format;
    audioSetLayout(frame.get(), format.channel_layout);
    frame->sample_rate = format.sample_rate;
    audioEnsureCapacity(frame.get(), capacity, 32);
    return frame;
}

void audioStampFrame(AVFrame* frame, std::int64_t timestamp) {
    frame->pts = timestamp;
    frame->best_effort_timestamp = timestamp;
}

}  // namespace

// linesize[0] covers one channel in planar formats and all channels in interleaved ones. With
// 16384 bytes, stereo 16-bit interleaved gives 16384 / 4 = 4096 samples, and planar float also
// gives 16384 / 4 = 4096. A frame without buffers has capacity 0.
int sample_capacity(const AVFrame* frame) {
    const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
    const int channels = frame->ch_layout.nb_channels;
    if (bytes <= 0 || channels <= 0 || !frame->buf[0]) return 0;
    const int perSample = bytes * (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) ? 1 : channels);
    return frame->linesize[0] / perSample;
}

std::string AudioFormat::text() const {
    char layout[128] = {};
    AVChannelLayout channels{};
    if (av_channel_layout_from_mask(&channels, channel_layout) == 0) av_channel_layout_describe(&channels, layout, sizeof layout);
    const char* name = av_get_sample_fmt_name(sample_format);
    return (boost::format("%1% %2% %3%Hz") % (name ? name : "none") % layout % sample_rate).str();
}

// swr_next_pts counts in units of 1 / (input rate * output rate) seconds, and the two converters
// map to and from that scale. From 44100 to 48000 Hz one input sample is 48000 units and one
// output sample is 44100.
AudioFrameProcessor::Resampler::Resampler(std::int64_t inputStart, AVRational inputTimeBase, std::int64_t outputStart,
                                          AVRational outputTimeBase, const AudioFormat& source, const AudioFormat& target)
    : source(source),
      to_swr_time(inputStart, inputTimeBase.num, inputTimeBase.den, 0, 1,
                  static_cast<std::int64_t>(source.sample_rate) * target.sample_rate),
      from_swr_time(0, 1, static_cast<std::int64_t>(source.sample_rate) * target.sample_rate, outputStart, outputTimeBase.num,
                    outputTimeBase.den) {
    AVChannelLayout in{}, out{};
    ff::check(av_channel_layout_from_mask(&in, source.channel_layout));
    ff::check(av_channel_layout_from_mask(&out, target.channel_layout));
    const int made = swr_alloc_set_opts2(&swr, &out, target.sample_format, target.sample_rate, &in, source.sample_format,
                                         source.sample_rate, 0, nullptr);
    if (made < 0 || !swr) throw ff::exception(AVERROR(ENOMEM));
    try {
        ff::check(swr_init(swr));
        buffer_frame_ = audioMakeFrame(4096, target);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the context is freed here.
        swr_free(&swr);
        throw;
    }
    buffer_frame_->nb_samples = 0;
    logf(tc::LogLevelInfo, "Initializing audio resampler, from %1% to %2%", source.text(), target.text());
}

AudioFrameProcessor::Resampler::~Resampler() { swr_free(&swr); }

// A null frame drains the samples still held in the resampler and then passes null on. The output
// size is an upper bound for the new and held samples together; swr_convert_frame sets nb_samples
// to what it really wrote, which may be 0, and then nothing is passed on.
void AudioFrameProcessor::Resampler::process(const AVFrame* frame, const FrameCallback& callback) {
    if (!frame) log(tc::LogLevelInfo, "AudioFrameProcessor::Resampler::process(null) - flushing");
    const int count = frame ? frame->nb_samples : 0;
    const int buffer_size = ff::check(swr_get_out_samples(swr, count));
    std::int64_t inputTimestamp = AV_NOPTS_VALUE;
    if (frame) inputTimestamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    // Asked before the conversion, because the result allows for the samples now waiting in the
    // resampler and converting changes their number.
    const std::int64_t outputTimestamp = from_swr_time.apply(swr_next_pts(swr, to_swr_time.apply(inputTimestamp)));
    audioEnsureCapacity(buffer_frame_.get(), buffer_size, 32);
    ff::check(swr_convert_frame(swr, buffer_frame_.get(), frame));
    audioStampFrame(buffer_frame_.get(), outputTimestamp);
    if (buffer_frame_->nb_samples > 0) callback(buffer_frame_.get());
    if (!frame) callback(nullptr);
}

AudioFrameProcessor::Chunker::Chunker(AVRational timeBase, int sampleRate, std::optional<int> frameSize, const AudioFormat& target)
    : time_base(timeBase),
      sample_rate(sampleRate),
      target_frame_size_(frameSize && *frameSize > 0 ? frameSize : std::nullopt),
      gap_tolerance(sampleRate / 20),
      buffer_frame_(audioMakeFrame(target_frame_size_.value_or(4096), target)) {
    buffer_frame_->nb_samples = 0;
    logf(tc::LogLevelInfo, "Initializing audio chunker, frame size: %1%", target_frame_size_ ? std::to_string(*target_frame_size_) : "null");
}

void AudioFrameProcessor::Chunker::stamp(std::int64_t sampleIndex) {
    audioStampFrame(buffer_frame_.get(), av_rescale_q(sampleIndex, AVRational{1, sample_rate}, time_base));
}

// Keeps the output continuous by comparing where a frame starts with the sample index expected
// next. A gap above the tolerance is filled with silence, an overlap above it is cut from the
// frame's start, and smaller differences leave the samples as they are. A frame without pts is
// taken to start at the expected index.
void AudioFrameProcessor::Chunker::process(const AVFrame* frame, const FrameCallback& callback) {
    if (!frame) {
        log(tc::LogLevelInfo, "AudioFrameProcessor::Chunker::process(null) - flushing");
        flush_buffer(callback);
        callback(nullptr);
        return;
    }
    const auto indexOf = [&](std::int64_t pts) { return av_rescale_q(pts, time_base, AVRational{1, sample_rate}); };
    if (!next_expected_sample_index_) {
        std::int64_t start = frame->pts == AV_NOPTS_VALUE ? 0 : indexOf(frame->pts);
        // Starts on a multiple of the frame size: index 5000 with size 1024 becomes 4096.
        if (target_frame_size_) start -= start % *target_frame_size_;
        next_expected_sample_index_ = start;
        stamp(start);
    }
    const std::int64_t start = frame->pts == AV_NOPTS_VALUE ? *next_expected_sample_index_ : indexOf(frame->pts);
    const std::int64_t gap = start - *next_expected_sample_index_;
    if (gap > gap_tolerance) buffer_silence(gap, callback);
    // At 48000 Hz, with index 10000 expected and a frame of 4096 samples starting at 7000, the
    // overlap of 3000 exceeds 2400, so only the last 1096 samples are appended.
    buffer_samples(frame, -gap > gap_tolerance ? -gap : 0, callback);
    // Moves past an unfilled small gap, so that such gaps do not add up, and never moves back
    // after an overlap.
    next_expected_sample_index_ = std::max(*next_expected_sample_index_, start + frame->nb_samples);
}

void AudioFrameProcessor::Chunker::buffer_silence(std::int64_t count, const FrameCallback& callback) {
    if (count < 1) return;
    if (count >= 16384) logf(tc::LogLevelWarning, "Audio chunker buffering %1% samples of silence", count);
    while (count > 0) {
        // With size 1024 and 1000 samples buffered, 3000 samples of silence go in as 24, 1024,
        // 1024 and 928.
        const std::int64_t room = target_frame_size_ ? *target_frame_size_ - buffer_frame_->nb_samples : count;
        const int piece = static_cast<int>(std::min(count, room));
        buffer_frame_append(nullptr, 0, piece, callback);
        count -= piece;
    }
}

void AudioFrameProcessor::Chunker::buffer_samples(const AVFrame* frame, std::int64_t skip, const FrameCallback& callback) {
    if (skip >= frame->nb_samples) return;
    int offset = static_cast<int>(skip);
    while (offset < frame->nb_samples) {
        const int remaining = frame->nb_samples - offset;
        const int room = target_frame_size_ ? *target_frame_size_ - buffer_frame_->nb_samples : remaining;
        const int piece = std::min(remaining, room);
        buffer_frame_append(frame, offset, piece, callback);
        offset += piece;
    }
}

// Appends `count` samples of `frame` from `offset`, or silence without a frame; hands the buffer
// on once it holds a whole frame (every append without a frame size).
void AudioFrameProcessor::Chunker::buffer_frame_append(const AVFrame* frame, int offset, int count, const FrameCallback& callback) {
    if (count <= 0) return;
    AVFrame* buffer = buffer_frame_.get();
    const int buffered = buffer->nb_samples;
    if (sample_capacity(buffer) < buffered + count) {
        // Only an empty buffer grows (without a frame size, for a longer input frame).
        audioEnsureCapacity(buffer, buffered + count, 32);
        buffer->nb_samples = buffered;
    }
    const int channels = buffer->ch_layout.nb_channels;
    const auto format = static_cast<AVSampleFormat>(buffer->format);
    if (frame) {
        ff::check(av_samples_copy(buffer->extended_data, frame->extended_data, buffered, offset, count, channels, format));
    } else {
        ff::check(av_samples_set_silence(buffer->extended_data, buffered, count, channels, format));
    }
    buffer->nb_samples = buffered + count;
    *next_expected_sample_index_ += count;
    if (!target_frame_size_ || buffer->nb_samples >= *target_frame_size_) flush_buffer(callback);
}

// Also sends a shorter last frame when the stream ends. The append has already advanced the
// expected index, so the stamp is the start of the next buffer, and renewing the buffers keeps it.
void AudioFrameProcessor::Chunker::flush_buffer(const FrameCallback& callback) {
    if (buffer_frame_->nb_samples == 0) return;
    callback(buffer_frame_.get());
    stamp(*next_expected_sample_index_);
    // The encoder may keep a reference to what it was given: the next samples go into new buffers.
    if (!av_frame_is_writable(buffer_frame_.get())) audioRenewBuffers(buffer_frame_.get(), sample_capacity(buffer_frame_.get()));
    buffer_frame_->nb_samples = 0;
}

AudioFrameProcessor::AudioFrameProcessor(std::int64_t inputStart, AVRational inputTimeBase, std::int64_t outputStart,
                                         AVRational outputTimeBase, std::optional<int> frameSize, const AudioFormat& target)
    : FrameProcessor(inputStart, inputTimeBase, outputStart, outputTimeBase),
      input_start(inputStart),
      input_time_base(inputTimeBase),
      output_start(outputStart),
      output_time_base(outputTimeBase),
      target(target),
      chunker(outputTimeBase, target.sample_rate, frameSize, target) {}

AudioFrameProcessor::~AudioFrameProcessor() = default;

// The closing null is held back from the chunker, because a format change also comes through here
// and the output must go on.
void AudioFrameProcessor::flushResampler(const FrameCallback& callback) {
    resampler->process(nullptr, [&](const AVFrame* frame) {
        if (frame) chunker.process(frame, callback);
    });
    resampler.reset();
}

void AudioFrameProcessor::process(const AVFrame* frame, FrameCallback callback) {
    if (!frame) {
        log(tc::LogLevelInfo, "AudioFrameProcessor::process(null) - flushing");
        if (resampler) flushResampler(callback);
        chunker.process(nullptr, callback);
        return;
    }
    if (frame->format < 0) {
        log(tc::LogLevelError, "AudioFrameProcessor::process() - source frame has no sample foramt set (dropping)");
        return;
    }
    if (frame->sample_rate < 1) {
        log(tc::LogLevelError, "AudioFrameProcessor::process() - source frame has no sample rate set (dropping)");
        return;
    }
    if (frame->ch_layout.nb_channels <= 0) {
        log(tc::LogLevelError, "AudioFrameProcessor::process() - source frame has neither channel layout set, nor channel count (dropping)");
        return;
    }
    // The resampler is set up for a channel mask: a frame whose layout names none gets the default one.
    ff::FramePtr clone;
    const std::uint64_t mask = channelMask(frame->ch_layout);
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_NATIVE) {
        clone = ff::clone_frame(frame);
        audioSetLayout(clone.get(), mask);
        frame = clone.get();
    }
    const AudioFormat source{static_cast<AVSampleFormat>(frame->format), mask, frame->sample_rate};
    // The old resampler's remaining samples reach the chunker before the first ones in the new
    // format, which keeps them in order.
    if (resampler && !(resampler->source == source)) {
        logf(tc::LogLevelInfo, "Audio frame source format has changed: %1% -> %2%", resampler->source.text(), source.text());
        flushResampler(callback);
    }
    if (!resampler) resampler.emplace(input_start, input_time_base, output_start, output_time_base, source, target);
    resampler->process(frame, [&](const AVFrame* converted) {
        if (converted) chunker.process(converted, callback);
    });
}

}  // namespace tc
