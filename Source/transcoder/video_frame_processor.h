#pragma once
// Brings decoded pictures to the encoder's pixel format, size and aspect ratio, then re-times them
// (internal to Source/transcoder).
//
//   tc::VideoConversionFrameProcessor processor(inStart, inTimeBase, outStart, outTimeBase, encoder);
//   processor.process(frame, feedEncoder);   // null: flush, passed on as null
//
// A picture that already matches goes on as a re-timed clone; others are scaled (one scaler per
// source layout, kept). The output picture gets fresh buffers whenever the encoder still holds
// the previous one, so a picture handed on is never overwritten behind the encoder's back.

#include <map>

#include "transcoder/frame_processor.h"

struct SwsContext;

namespace tc {

struct VideoFormat {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    AVRational display_aspect_ratio{0, 0};

    static VideoFormat of(const AVFrame* frame);
    static VideoFormat of(const AVCodecContext* context);
    bool operator==(const VideoFormat& other) const;
    bool operator<(const VideoFormat& other) const;
};

class VideoConversionFrameProcessor : public FrameProcessor {
public:
    VideoConversionFrameProcessor(std::int64_t inputStart, AVRational inputTimeBase, std::int64_t outputStart,
                                  AVRational outputTimeBase, const AVCodecContext* encoder);
    ~VideoConversionFrameProcessor() override;
    void process(const AVFrame* frame, FrameCallback callback) override;

private:
    void convert(const uint8_t* const planes[], const int strides[], const VideoFormat& source);

    std::map<VideoFormat, SwsContext*> sws_contexts;
    ff::FramePtr frame;
    VideoFormat output_format;
};

}  // namespace tc
