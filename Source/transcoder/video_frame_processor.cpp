/*
 * Compares each decoded picture with the layout the encoder was opened with and converts it when
 * they differ. process() builds a VideoFormat from the picture and either passes it straight to
 * the base class for re-timing or fills the one reusable output frame through convert() first.
 * Scalers are made on demand and stay in a map keyed by source format until the processor is
 * destroyed.
 */
#include "transcoder/video_frame_processor.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "transcoder/log_format.h"

namespace tc {

namespace {

// Display aspect is sample aspect times width over height: 16:15 samples at 720x576 give 4:3. An
// unset sample aspect of 0/1 stays 0/1, and a height of zero or less gives 0/0.
AVRational videoDisplayAspect(AVRational sampleAspect, int width, int height) {
    if (height <= 0) return {0, 0};
    return av_mul_q(sampleAspect, AVRational{width, height});
}

}  // namespace

VideoFormat VideoFormat::of(const AVFrame* frame) {
    return {static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
            videoDisplayAspect(frame->sample_aspect_ratio, frame->width, frame->height)};
}

VideoFormat VideoFormat::of(const AVCodecContext* context) {
    if (!context) return {};
    return {context->pix_fmt, context->width, context->height,
            videoDisplayAspect(context->sample_aspect_ratio, context->width, context->height)};
}

// av_cmp_q compares the values of the ratios, so 4/3 equals 8/6.
bool VideoFormat::operator==(const VideoFormat& other) const {
    return format == other.format && width == other.width && height == other.height &&
           av_cmp_q(display_aspect_ratio, other.display_aspect_ratio) == 0;
}

// Orders the keys of the scaler map. A zero denominator counts as 0.0, because 0/0 as a double
// would be NaN and break the strict ordering std::map relies on.
bool VideoFormat::operator<(const VideoFormat& other) const {
    const auto quotient = [](AVRational r) { return r.den ? static_cast<double>(r.num) / r.den : 0.0; };
    if (format != other.format) return format < other.format;
    if (width != other.width) return width < other.width;
    if (height != other.height) return height < other.height;
    return quotient(display_aspect_ratio) < quotient(other.display_aspect_ratio);
}

VideoConversionFrameProcessor::VideoConversionFrameProcessor(std::int64_t inputStart, AVRational inputTimeBase,
                                                             std::int64_t outputStart, AVRational outputTimeBase,
                                                             const AVCodecContext* encoder)
    : FrameProcessor(inputStart, inputTimeBase, outputStart, outputTimeBase),
      frame(ff::make_frame()),
      output_format(VideoFormat::of(encoder)) {
    frame->format = output_format.format;
    frame->width = output_format.width;
    frame->height = output_format.height;
    // Reverses videoDisplayAspect: 4:3 at 720x576 gives back 16:15. With no usable ratio it is
    // 0/1, FFmpeg's value for unknown.
    frame->sample_aspect_ratio = output_format.display_aspect_ratio.den && output_format.height
                                     ? av_div_q(output_format.display_aspect_ratio, AVRational{output_format.width, output_format.height})
                                     : AVRational{0, 1};
    // Format, width and height must be set before this call, since the buffer sizes are worked out
    // from them.
    ff::check(av_frame_get_buffer(frame.get(), 32));
}

VideoConversionFrameProcessor::~VideoConversionFrameProcessor() {
    frame.reset();
    // The map holds plain pointers, so its destruction alone would not free the scalers.
    for (auto& [format, context] : sws_contexts) sws_freeContext(context);
}

void VideoConversionFrameProcessor::process(const AVFrame* input, FrameCallback callback) {
    if (!input) {
        log(tc::LogLevelInfo, "VideoConversionFrameProcessor::process(null) - flushing");
        callback(nullptr);
        return;
    }
    const VideoFormat source = VideoFormat::of(input);
    if (source == output_format) {
        FrameProcessor::process(input, std::move(callback));
        return;
    }
    // The encoder may still hold the last picture (a reference to these buffers): new ones then.
    ff::check(av_frame_make_writable(frame.get()));
    convert(input->data, input->linesize, source);
    // The output frame is reused, so the previous picture's timestamp has to be replaced before
    // the base class re-times it.
    ff::check(av_frame_copy_props(frame.get(), input));
    FrameProcessor::process(frame.get(), std::move(callback));
}

void VideoConversionFrameProcessor::convert(const uint8_t* const planes[], const int strides[], const VideoFormat& source) {
    // Pixel format and size match, so the aspect ratio is what kept process() from passing the
    // picture on; a plain copy is enough.
    if (source.format == output_format.format && source.width == output_format.width && source.height == output_format.height) {
        av_image_copy(frame->data, frame->linesize, const_cast<const uint8_t**>(planes), strides, source.format, source.width,
                      source.height);
        return;
    }
    // operator[] inserts a null entry for a new source, and the reference lets the scaler be
    // stored in place. On failure the entry is erased, so no null scaler stays in the map.
    SwsContext*& scaler = sws_contexts[source];
    if (!scaler) {
        scaler = sws_getContext(source.width, source.height, source.format, output_format.width, output_format.height,
                                output_format.format, SWS_LANCZOS, nullptr, nullptr, nullptr);
        if (!scaler) {
            sws_contexts.erase(source);
            throw ff::exception(AVERROR(ENOMEM));
        }
    }
    ff::check(sws_scale(scaler, planes, strides, 0, source.height, frame->data, frame->linesize));
}

}  // namespace tc
