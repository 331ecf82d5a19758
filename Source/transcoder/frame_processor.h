#pragma once
// Timestamps from an input stream's clock onto an output stream's, and the frame processor base
// that re-times decoded frames on their way to an encoder (internal to Source/transcoder).
//
//   TimestampMapping mapping(inputStartUs, {1, 90000}, outputStartUs, {1, 1000});
//   mapping.apply(pts)   // removes the input's start, converts exactly, adds the output's start
//
// AV_NOPTS_VALUE stays AV_NOPTS_VALUE. FrameProcessor::process hands the callback a re-timed clone
// that is valid during the call only; a null frame (end of stream) is passed on as null.

#include <cstdint>
#include <functional>

#include "transcoder/ffmpeg_glue.h"

namespace tc {

struct TimestampMapping {
    TimestampMapping() = default;
    TimestampMapping(std::int64_t inputStart, AVRational inputTimeBase, std::int64_t outputStart, AVRational outputTimeBase);
    // Time bases as 64-bit num/den pairs, for clocks finer than AVRational holds (1/(48000 x 44100)).
    TimestampMapping(std::int64_t inputStart, std::int64_t inNum, std::int64_t inDen, std::int64_t outputStart, std::int64_t outNum,
                     std::int64_t outDen);
    std::int64_t apply(std::int64_t timestamp) const;

    std::int64_t inputOffset = 0;
    std::int64_t outputOffset = 0;
    std::int64_t ratioNum = 1;
    std::int64_t ratioDen = 1;
};

using FrameCallback = std::function<void(const AVFrame*)>;

class FrameProcessor {
public:
    FrameProcessor(std::int64_t inputStart, AVRational inputTimeBase, std::int64_t outputStart, AVRational outputTimeBase)
        : mapping(inputStart, inputTimeBase, outputStart, outputTimeBase) {}
    virtual ~FrameProcessor() = default;
    virtual void process(const AVFrame* frame, FrameCallback callback);

protected:
    TimestampMapping mapping;
};

}  // namespace tc
