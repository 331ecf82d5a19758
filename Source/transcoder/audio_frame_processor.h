#pragma once
// Brings decoded audio to the encoder's sample format, layout and rate, and regroups it into
// frames of exactly the encoder's frame size on one continuous sample clock (internal to
// Source/transcoder).
//
//   tc::AudioFrameProcessor processor(inStart, inTimeBase, outStart, outTimeBase, 1024, target);
//   processor.process(frame, feedEncoder);    // zero or more frames out
//   processor.process(nullptr, feedEncoder);  // flush: the rest, then a null frame
//
// Jitter up to 50 ms is absorbed; larger gaps are filled with silence and overlaps cut. A change
// of input format drains and rebuilds the resampler on the same clock. Frames handed on are valid
// during the call only; the buffers are renewed when the encoder still holds them.

#include <optional>

#include "transcoder/frame_processor.h"

struct SwrContext;

namespace tc {

struct AudioFormat {
    AVSampleFormat sample_format = AV_SAMPLE_FMT_NONE;
    std::uint64_t channel_layout = 0;
    int sample_rate = 0;
    bool operator==(const AudioFormat&) const = default;
    std::string text() const;  // "fltp stereo 48000Hz"
};

class AudioFrameProcessor : public FrameProcessor {
public:
    AudioFrameProcessor(std::int64_t inputStart, AVRational inputTimeBase, std::int64_t outputStart, AVRational outputTimeBase,
                        std::optional<int> frameSize, const AudioFormat& target);
    ~AudioFrameProcessor() override;
    void process(const AVFrame* frame, FrameCallback callback) override;

    class Resampler {
    public:
        Resampler(std::int64_t inputStart, AVRational inputTimeBase, std::int64_t outputStart, AVRational outputTimeBase,
                  const AudioFormat& source, const AudioFormat& target);
        ~Resampler();
        void process(const AVFrame* frame, const FrameCallback& callback);
        const AudioFormat source;

    private:
        TimestampMapping to_swr_time;
        TimestampMapping from_swr_time;
        SwrContext* swr = nullptr;
        ff::FramePtr buffer_frame_;
    };

    class Chunker {
    public:
        Chunker(AVRational timeBase, int sampleRate, std::optional<int> frameSize, const AudioFormat& target);
        void process(const AVFrame* frame, const FrameCallback& callback);

    private:
        void buffer_silence(std::int64_t count, const FrameCallback& callback);
        void buffer_samples(const AVFrame* frame, std::int64_t skip, const FrameCallback& callback);
        void buffer_frame_append(const AVFrame* frame, int offset, int count, const FrameCallback& callback);
        void flush_buffer(const FrameCallback& callback);
        void stamp(std::int64_t sampleIndex);

        AVRational time_base;
        int sample_rate;
        std::optional<int> target_frame_size_;
        std::int64_t gap_tolerance;
        std::optional<std::int64_t> next_expected_sample_index_;
        ff::FramePtr buffer_frame_;
    };

private:
    void flushResampler(const FrameCallback& callback);

    std::int64_t input_start;
    AVRational input_time_base;
    std::int64_t output_start;
    AVRational output_time_base;
    AudioFormat target;
    std::optional<Resampler> resampler;
    Chunker chunker;
};

// Samples the frame's buffers hold (per channel).
int sample_capacity(const AVFrame* frame);

}  // namespace tc
