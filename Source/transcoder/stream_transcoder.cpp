/*
 * Carries the packets of one input stream through a locked queue to an output stream, and decides
 * whether a stream may be copied without re-encoding. Packets enter through queuePacket(),
 * takeWork() turns the oldest into a deferred call of transcode(), and the copying kind re-times
 * it and pushes it to a TargetStream, whose heap gives the muxer the smallest DTS first. The input
 * queue, the processing and the output heap each have their own lock, so reading, transcoding and
 * writing can overlap. The copy test near the end runs before an output stream is added.
 */
#include "transcoder/stream_transcoder.h"

#include <algorithm>

#include "transcoder/log_format.h"

namespace tc {

void StreamTranscoder::queuePacket(const AVPacket* packet) {
    // Cloned before the lock is taken, so other users of the queue wait only for the push; the
    // caller keeps its own packet.
    ff::PacketPtr copy = ff::clone_packet(packet);
    std::lock_guard<std::mutex> guard(queueLock);
    inputQueue.push_back(std::move(copy));
}

void StreamTranscoder::queueEndOfStream() {
    std::lock_guard<std::mutex> guard(queueLock);
    // Must follow the stream's last packet: takeWork() takes entries from the front and hands this
    // null to transcode() as the end.
    inputQueue.push_back(nullptr);
}

std::size_t StreamTranscoder::queuedEntries() {
    std::lock_guard<std::mutex> guard(queueLock);
    // Counts a waiting end marker too, but not an entry that takeWork() has already removed.
    return inputQueue.size();
}

std::future<void> StreamTranscoder::takeWork() {
    // Taken before queueLock and held until the unit goes, which keeps two tasks from transcoding
    // packets of this stream at once. A std::mutex must be unlocked by the thread that locked it,
    // so the caller has to run and drop the future on its own thread.
    std::unique_lock<std::mutex> processing(processingLock, std::try_to_lock);
    if (!processing.owns_lock()) return {};
    ff::PacketPtr entry;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        // Runs under both locks: an override that called queuePacket() or queuedEntries() here
        // would deadlock.
        prepareQueue(inputQueue);
        if (inputQueue.empty()) return {};
        entry = std::move(inputQueue.front());
        inputQueue.pop_front();
    }
    // The unit owns the entry and the processing lock until its shared state goes.
    return std::async(std::launch::deferred,
                      [this, entry = std::shared_ptr<AVPacket>(entry.release(), ff::PacketDeleter()),
                       processing = std::make_shared<std::unique_lock<std::mutex>>(std::move(processing))] {
                          // Being deferred, this runs inside the caller's get(); a future dropped
                          // without get() loses its entry, which has already left the queue.
                          transcode(entry.get());
                      });
}

TargetStream::TargetStream(AVFormatContext* context, const AVCodecContext* encoder) : context(context) {
    AVStream* stream = avformat_new_stream(context, encoder->codec);
    if (!stream) throw ff::exception(AVERROR(ENOMEM));
    index = static_cast<int>(context->nb_streams) - 1;
    // Only a request: the muxer may choose another time base when it writes the header, so later
    // code reads it back from stream().
    stream->time_base = encoder->time_base;
    ff::check(avcodec_parameters_from_context(stream->codecpar, encoder));
}

TargetStream::TargetStream(AVFormatContext* context, const AVStream* input, const AVCodec* codec) : context(context) {
    AVStream* stream = avformat_new_stream(context, codec);
    if (!stream) throw ff::exception(AVERROR(ENOMEM));
    index = static_cast<int>(context->nb_streams) - 1;
    stream->time_base = input->time_base;
    ff::check(avcodec_parameters_copy(stream->codecpar, input->codecpar));
    stream->codecpar->codec_tag = 0;  // the input container's tag may mean nothing to the muxer
}

void TargetStream::push(const AVPacket* packet) {
    ff::PacketPtr clone = ff::clone_packet(packet);
    clone->stream_index = index;
    std::lock_guard<std::mutex> guard(lock);
    queue.push_back(std::move(clone));
    // The comparison is reversed, so the front is the smallest DTS: after pushing 30, 10 and 20,
    // pop() gives 10.
    std::push_heap(queue.begin(), queue.end(), &TargetStream::queue_compare);
}

std::optional<std::int64_t> TargetStream::nextTime() {
    std::lock_guard<std::mutex> guard(lock);
    if (queue.empty()) return std::nullopt;
    if (queue.front()->dts == AV_NOPTS_VALUE) return INT64_MIN;  // the write task drops it at once
    // A common unit makes streams with different time bases comparable: DTS 180000 at 1/90000
    // gives 2000000.
    return av_rescale_q(queue.front()->dts, stream()->time_base, AV_TIME_BASE_Q);
}

ff::PacketPtr TargetStream::pop() {
    std::lock_guard<std::mutex> guard(lock);
    if (queue.empty()) return nullptr;
    // Moves the smallest entry to the back first; taking the front directly would leave a null
    // pointer in the heap for queue_compare to dereference.
    std::pop_heap(queue.begin(), queue.end(), &TargetStream::queue_compare);
    ff::PacketPtr packet = std::move(queue.back());
    queue.pop_back();
    return packet;
}

namespace {

// The encoder that names the output stream's codec, once the stream has passed every test.
const AVCodec* passthroughCodec(AVFormatContext* input, int sourceIndex, AVFormatContext* output, const TranscoderOptions& options) {
    const AVCodecParameters* parameters = input->streams[sourceIndex]->codecpar;
    // Evaluated as an argument of target's constructor, so a refusal throws before any stream has
    // been added to the output.
    if (!canPassthrough(options, parameters) || !muxerAccepts(output->oformat, parameters->codec_id))
        throw PassthroughStreamTranscoder::IncompatibleException();
    const AVCodec* codec = avcodec_find_encoder(parameters->codec_id);
    if (!codec) throw PassthroughStreamTranscoder::IncompatibleException();
    return codec;
}

}  // namespace

PassthroughStreamTranscoder::PassthroughStreamTranscoder(AVFormatContext* input, int sourceIndex, AVFormatContext* output,
                                                         const TranscoderOptions& options)
    : StreamTranscoder(sourceIndex),
      target(output, input->streams[sourceIndex], passthroughCodec(input, sourceIndex, output, options)),
      inputStream(input->streams[sourceIndex]),
      inputStart(input->start_time) {}

void PassthroughStreamTranscoder::transcode(const AVPacket* packet) {
    if (!packet) {
        // The last packet at PTS 0 would otherwise never reach the output.
        if (pendingPacket) target.push(pendingPacket.get());
        pendingPacket.reset();
        return;
    }
    if (!mapping) {
        const AVFormatContext* output = target.context;
        mapping.emplace(inputStart, inputStream->time_base, output->start_time, target.stream()->time_base);
    }
    const std::int64_t pts = mapping->apply(packet->pts);
    const std::int64_t dts = mapping->apply(packet->dts);
    // A duration is a length, so it is scaled by the ratio alone, with no start offset.
    const std::int64_t duration = packet->duration == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                                     : av_rescale(packet->duration, mapping->ratioNum, mapping->ratioDen);
    ff::PacketPtr clone = ff::clone_packet(packet);
    clone->pts = pts;
    clone->dts = dts;
    clone->duration = duration;
    clone->time_base = target.stream()->time_base;
    if (pts < 0) {
        logf(tc::LogLevelWarning, "Passthrough stream #%1% dropping packet with PTS (%2%) < 0", target.index, pts);
        return;
    }
    // Held until a packet with a PTS above 0 arrives or the stream ends; another packet at 0
    // replaces it. With PTS 0, 0, 3000 the first is discarded and the second is pushed just ahead
    // of the third.
    if (pts == 0) {
        pendingPacket = std::move(clone);
        return;
    }
    if (pendingPacket) {
        target.push(pendingPacket.get());
        pendingPacket.reset();
    }
    target.push(clone.get());
}

BitRateSplit splitBitRate(std::int32_t total, std::int32_t videoCount, std::int32_t audioCount, std::int32_t) {
    BitRateSplit split;
    // For a total of 1000000 with one video and one audio stream, overhead is 148000, audio 852000
    // / 8 = 106500 and video the remaining 745500. The lower bounds can push the sum above a small
    // total: 64000 gives 64000 + 2000 + 15000. The text share stays 0.
    split.overhead = std::max(total / 10 + 48000, 64000);
    split.audio = std::clamp((total - split.overhead) / (audioCount + 7), 2000, 256000);
    if (videoCount > 0) split.video = std::max((total - split.overhead - split.audio * audioCount) / videoCount, 15000);
    return split;
}

bool videoTypeMatches(VideoType type, AVCodecID codec) {
    switch (type) {
        case VideoType::H264:
        case VideoType::AVPLAYER: return codec == AV_CODEC_ID_H264;
        case VideoType::MJPEG: return codec == AV_CODEC_ID_MJPEG;
        default: return true;
    }
}

bool audioTypeMatches(AudioType type, AVCodecID codec) {
    switch (type) {
        case AudioType::MP3: return codec == AV_CODEC_ID_MP3;
        case AudioType::AAC: return codec == AV_CODEC_ID_AAC;
        case AudioType::AC3: return codec == AV_CODEC_ID_AC3;
        case AudioType::AVPLAYER: return codec == AV_CODEC_ID_MP3 || codec == AV_CODEC_ID_AAC || codec == AV_CODEC_ID_AC3;
        default: return true;
    }
}

bool channelLayoutMatches(ChannelLayout layout, std::uint64_t mask) {
    switch (layout) {
        case ChannelLayout::MONO: return mask == AV_CH_LAYOUT_MONO;
        case ChannelLayout::STEREO: return mask == AV_CH_LAYOUT_STEREO;
        // Passes a mask with no speaker outside 5.1: stereo fits, 7.1 does not.
        case ChannelLayout::AVPLAYER: return (mask & ~static_cast<std::uint64_t>(AV_CH_LAYOUT_5POINT1)) == 0;
        default: return true;
    }
}

bool bitRateInRange(const BitRateOptions& options, std::int64_t rate) {
    // The rate is unknown, so it passes only when no limit is set; the limits below are inclusive.
    if (rate <= 0) return !options.minBitRate && !options.maxBitRate;
    return (!options.minBitRate || rate >= *options.minBitRate) && (!options.maxBitRate || rate <= *options.maxBitRate);
}

std::uint64_t channelMask(const AVChannelLayout& layout) {
    if (layout.order == AV_CHANNEL_ORDER_NATIVE) return layout.u.mask;
    if (layout.nb_channels <= 0) return 0;
    AVChannelLayout defaults{};
    // A layout without a native mask is judged by its channel count: two unlabelled channels count
    // as stereo. The result is 0 when the default has no mask either.
    av_channel_layout_default(&defaults, layout.nb_channels);
    const std::uint64_t mask = defaults.order == AV_CHANNEL_ORDER_NATIVE ? defaults.u.mask : 0;
    av_channel_layout_uninit(&defaults);
    return mask;
}

bool canPassthrough(const TranscoderOptions& options, const AVCodecParameters* parameters) {
    // A copied stream keeps its source's rate, since setBitRate() does nothing there, so even
    // subtitles are refused.
    if (options.container.dynamicBitRate) return false;
    switch (parameters->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            return videoTypeMatches(options.video.type, parameters->codec_id) &&
                   bitRateInRange(options.video.bitRate, parameters->bit_rate);
        case AVMEDIA_TYPE_AUDIO:
            return audioTypeMatches(options.audio.type, parameters->codec_id) &&
                   bitRateInRange(options.audio.bitRate, parameters->bit_rate) &&
                   channelLayoutMatches(options.audio.channelLayout, channelMask(parameters->ch_layout));
        case AVMEDIA_TYPE_SUBTITLE: return true;
        default: return false;
    }
}

bool muxerAccepts(const AVOutputFormat* format, AVCodecID codec) {
    // The query gives a negative code when the muxer cannot tell; that counts as accepted, and
    // only a plain 0 refuses.
    return avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) != 0;
}

}  // namespace tc
