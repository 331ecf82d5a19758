#pragma once
// The stream transcoder that decodes and encodes (internal to Source/transcoder), and the factory
// that picks it only when a stream cannot be copied as it is.
//
//   auto stream = tc::makeStreamTranscoder(input, index, output, options);   // passthrough or recode
//
// Video is encoded with FFmpeg's H.264 encoder (x264) unless MJPEG is asked for, audio as AAC
// unless MP3 or AC-3 is; an encoder the muxer cannot hold gives way to the muxer's default codec.
// setBitRate() beyond 1/16 of the current rate drains the encoder and switches to a new one; the
// old encoder's packets all reach the output first. Packets leave in the output stream's time base.
//
// Frame types are the encoder's choice (the source's do not carry over), except that re-encoded
// HLS video gets a key frame firstHlsChunkSeconds after its first frame: the first segment ends
// there, so a player starts as soon as those few frames are encoded.

#include <memory>
#include <optional>

#include "transcoder/decoder.h"
#include "transcoder/stream_transcoder.h"

namespace tc {

inline constexpr double firstHlsChunkSeconds = 0.5;

class RecodeStreamTranscoder : public StreamTranscoder {
public:
    RecodeStreamTranscoder(AVFormatContext* input, int sourceIndex, AVFormatContext* output, const TranscoderOptions& options);
    ~RecodeStreamTranscoder() override;

    ff::PacketPtr nextPacket() override { return target->pop(); }
    std::optional<std::int64_t> nextPacketTime() override { return target->nextTime(); }
    AVMediaType mediaType() override { return target->stream()->codecpar->codec_type; }
    void setBitRate(std::int32_t rate) override;
    void transcode(const AVPacket* packet) override;

private:
    void send_frame(const AVFrame* frame);
    void open_encoder(AVCodecContext* context);
    void receive_packets();
    bool takes_first_chunk_key_frame(const AVFrame* frame);

    std::int64_t input_start_time;
    AVFormatContext* output;
    float chunk_duration;
    AVRational frame_rate{0, 1};
    // In the encoder's time base, from the first frame; none once placed (or not wanted).
    std::optional<std::int64_t> first_chunk_key_frame_offset;
    std::optional<std::int64_t> first_frame_pts;
    std::optional<Decoder> decoder;
    const AVCodec* encoder = nullptr;
    ff::CodecContextPtr encoder_context;
    std::unique_ptr<FrameProcessor> processor;
    std::unique_ptr<TargetStream> target;
    ff::PacketPtr packet;
};

std::unique_ptr<StreamTranscoder> makeStreamTranscoder(AVFormatContext* input, int sourceIndex, AVFormatContext* output,
                                                       const TranscoderOptions& options);

}  // namespace tc
