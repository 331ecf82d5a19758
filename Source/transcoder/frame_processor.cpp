/*
 * Converts timestamps between two stream clocks in whole-number arithmetic and applies that to
 * decoded frames. The constructor reduces both time bases to one ratio and turns the two start
 * times, given in microseconds, into ticks of their own clocks, so apply() only subtracts,
 * rescales and adds. process() works on a clone, so the caller's frame keeps its timestamps.
 */
#include "transcoder/frame_processor.h"

#include <limits>

namespace tc {

TimestampMapping::TimestampMapping(std::int64_t inputStart, AVRational inputTimeBase, std::int64_t outputStart,
                                   AVRational outputTimeBase)
    : TimestampMapping(inputStart, inputTimeBase.num, inputTimeBase.den, outputStart, outputTimeBase.num, outputTimeBase.den) {}

TimestampMapping::TimestampMapping(std::int64_t inputStart, std::int64_t inNum, std::int64_t inDen, std::int64_t outputStart,
                                   std::int64_t outNum, std::int64_t outDen) {
    const std::int64_t gi = av_gcd(inNum, inDen);
    const std::int64_t go = av_gcd(outNum, outDen);
    const std::int64_t a = inNum / gi, b = inDen / gi;
    const std::int64_t c = outNum / go, d = outDen / go;
    // From 1/90000 to 1/1000 the ratio 1000/90000 reduces to 1/90. With an input start of 2000000
    // us (180000 ticks), 270000 becomes 90000 / 90 = 1000, plus the output offset.
    const std::int64_t h = av_gcd(a * d, b * c);
    ratioNum = a * d / h;
    ratioDen = b * c / h;
    // An unknown start time counts as 0.
    inputOffset = inputStart == AV_NOPTS_VALUE ? 0 : av_rescale(inputStart, b, a * 1000000);
    outputOffset = outputStart == AV_NOPTS_VALUE ? 0 : av_rescale(outputStart, d, c * 1000000);
}

std::int64_t TimestampMapping::apply(std::int64_t timestamp) const {
    if (timestamp == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    const std::int64_t u = timestamp - inputOffset;
    if (u == std::numeric_limits<std::int64_t>::min()) return u + outputOffset;
    return av_rescale(u, ratioNum, ratioDen) + outputOffset;
}

void FrameProcessor::process(const AVFrame* frame, FrameCallback callback) {
    if (!callback) throw std::bad_function_call();
    if (!frame) {
        callback(nullptr);
        return;
    }
    ff::FramePtr clone = ff::clone_frame(frame);
    std::int64_t timestamp = clone->pts;
    // With neither timestamp known, apply() passes AV_NOPTS_VALUE through.
    if (timestamp == AV_NOPTS_VALUE) timestamp = clone->best_effort_timestamp;
    clone->pts = mapping.apply(timestamp);
    clone->best_effort_timestamp = clone->pts;
    // The source's frame types are no orders for the encoder (an I there would force a key frame).
    clone->pict_type = AV_PICTURE_TYPE_NONE;
    callback(clone.get());
}

}  // namespace tc
