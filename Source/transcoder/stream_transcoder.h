#pragma once
// One selected input stream on its way to one output stream (internal to Source/transcoder).
//
//   stream->queuePacket(packet);           // read task, under the pipeline's work lock
//   std::future<void> work = stream->takeWork();
//   if (work.valid()) work.get();           // a transcoder task runs transcode() on one entry
//   while (auto out = stream->nextPacket()) mux(out);   // write task, smallest DTS first
//   stream->nextPacketTime();              // when that packet is, to interleave the streams
//
// takeWork() never waits: a stream another task is working on, or one with nothing queued, gives
// an invalid future; so one stream is worked on by one task at a time. The passthrough kind copies
// packets and only re-times them; the re-encoding kind is recode_stream_transcoder.h.

#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "transcoder/frame_processor.h"
#include "transcoder/transcoder_options.h"

namespace tc {

class StreamTranscoder {
public:
    explicit StreamTranscoder(int sourceIndex) : sourceIndex(sourceIndex) {}
    virtual ~StreamTranscoder() = default;

    virtual ff::PacketPtr nextPacket() = 0;
    // The DTS of the packet nextPacket() gives, in AV_TIME_BASE units; nothing while there is none.
    virtual std::optional<std::int64_t> nextPacketTime() = 0;
    virtual AVMediaType mediaType() = 0;
    virtual void setBitRate(std::int32_t) {}
    // A null packet is the end of the stream.
    virtual void transcode(const AVPacket* packet) = 0;

    void queuePacket(const AVPacket* packet);
    void queueEndOfStream();
    std::future<void> takeWork();
    std::size_t queuedEntries();

    const int sourceIndex;

protected:
    virtual void prepareQueue(std::deque<ff::PacketPtr>&) {}

private:
    std::mutex processingLock;
    std::mutex queueLock;
    std::deque<ff::PacketPtr> inputQueue;  // an empty pointer is the end-of-stream marker
};

// An output stream and its packets waiting for the muxer, ordered by DTS.
class TargetStream {
public:
    TargetStream(AVFormatContext* context, const AVCodecContext* encoder);
    TargetStream(AVFormatContext* context, const AVStream* input, const AVCodec* codec);
    TargetStream(TargetStream&&) = delete;

    void push(const AVPacket* packet);
    ff::PacketPtr pop();
    // The smallest DTS queued, in AV_TIME_BASE units.
    std::optional<std::int64_t> nextTime();
    AVStream* stream() const { return context->streams[index]; }

    static bool queue_compare(const ff::PacketPtr& a, const ff::PacketPtr& b) { return a->dts > b->dts; }

    AVFormatContext* const context;
    int index = -1;

private:
    std::mutex lock;
    std::vector<ff::PacketPtr> queue;
};

class PassthroughStreamTranscoder : public StreamTranscoder {
public:
    class IncompatibleException : public std::invalid_argument {
    public:
        IncompatibleException() : std::invalid_argument("Packets cannot be passed through without re-encoding") {}
    };

    PassthroughStreamTranscoder(AVFormatContext* input, int sourceIndex, AVFormatContext* output, const TranscoderOptions& options);
    ff::PacketPtr nextPacket() override { return target.pop(); }
    std::optional<std::int64_t> nextPacketTime() override { return target.nextTime(); }
    AVMediaType mediaType() override { return target.stream()->codecpar->codec_type; }
    void transcode(const AVPacket* packet) override;

private:
    TargetStream target;
    AVStream* inputStream;
    std::int64_t inputStart;
    std::optional<TimestampMapping> mapping;  // made on the first packet: the muxer may change the time base in its header
    ff::PacketPtr pendingPacket;
};

struct BitRateSplit {
    std::int32_t overhead = 0;
    std::int32_t video = 0;
    std::int32_t audio = 0;
    std::int32_t text = 0;
};

// Shares of one total bit rate; without video streams the video share is 0.
BitRateSplit splitBitRate(std::int32_t total, std::int32_t videoCount, std::int32_t audioCount, std::int32_t textCount);

bool canPassthrough(const TranscoderOptions& options, const AVCodecParameters* parameters);
bool videoTypeMatches(VideoType type, AVCodecID codec);
bool audioTypeMatches(AudioType type, AVCodecID codec);
bool channelLayoutMatches(ChannelLayout layout, std::uint64_t mask);
bool bitRateInRange(const BitRateOptions& options, std::int64_t rate);
bool muxerAccepts(const AVOutputFormat* format, AVCodecID codec);
// The channel mask of a layout; the default layout of its channel count when it names no mask.
std::uint64_t channelMask(const AVChannelLayout& layout);

}  // namespace tc
