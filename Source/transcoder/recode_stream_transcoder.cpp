/*
 * Turns the packets of one source stream into packets of a codec the output container takes, by
 * decoding, converting and encoding again. The constructor settles everything about the encoder
 * and opens it before the target stream is made from it. After that each packet runs through
 * decoder, frame processor, encoder and target within a single transcode call, with send_frame and
 * receive_packets as the last two steps. A bit-rate change swaps in a new encoder under the same
 * target stream, after the old one has been drained. The factory at the end picks this path when
 * passing the stream through is refused.
 */
#include "transcoder/recode_stream_transcoder.h"

#include <bit>
#include <cassert>
#include <map>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "transcoder/audio_frame_processor.h"
#include "transcoder/log_format.h"
#include "transcoder/video_frame_processor.h"

namespace tc {

namespace {

// Null stands for no usable choice: a type that names no codec here, a stream neither video nor
// audio, or an FFmpeg build lacking the encoder. The constructor then falls back on the
// container's default codec.
const AVCodec* recodeChooseEncoder(AVMediaType type, const TranscoderOptions& options) {
    if (type == AVMEDIA_TYPE_VIDEO) {
        switch (options.video.type) {
            case VideoType::H264:
            case VideoType::AVPLAYER: return avcodec_find_encoder(AV_CODEC_ID_H264);
            case VideoType::MJPEG: return avcodec_find_encoder(AV_CODEC_ID_MJPEG);
            default: return nullptr;
        }
    }
    if (type == AVMEDIA_TYPE_AUDIO) {
        switch (options.audio.type) {
            case AudioType::MP3: return avcodec_find_encoder(AV_CODEC_ID_MP3);
            case AudioType::AAC:
            case AudioType::AVPLAYER: return avcodec_find_encoder(AV_CODEC_ID_AAC);
            case AudioType::AC3: return avcodec_find_encoder(AV_CODEC_ID_AC3);
            default: return nullptr;
        }
    }
    return nullptr;
}

// An encoder without a list sets no limits, so the decoder's format stays. Otherwise the list is
// folded pairwise, keeping whichever format loses less of the decoder's picture; starting from
// NONE lets the first candidate win.
AVPixelFormat recodePixelFormat(const AVCodec* encoder, AVPixelFormat decoderFormat) {
    if (!encoder->pix_fmts) return decoderFormat;
    AVPixelFormat best = AV_PIX_FMT_NONE;
    for (const AVPixelFormat* format = encoder->pix_fmts; *format != AV_PIX_FMT_NONE; ++format) {
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(*format);
        // Hardware formats describe frames in device memory, which would need a device context
        // that is not set up here.
        if (descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL)) continue;
        best = av_find_best_pix_fmt_of_2(best, *format, decoderFormat, 0, nullptr);
    }
    return best;
}

// Goes from lossless to lossy: the same format, then the same samples in the other of packed and
// planar, then another format of equal width, then the narrowest wider one, and last the widest
// there is. A 16-bit source with an encoder that lists just planar float gets planar float; a
// double source offered 16-bit and float gets float.
AVSampleFormat recodeSampleFormat(const AVCodec* encoder, AVSampleFormat decoderFormat) {
    if (!encoder->sample_fmts) return decoderFormat;
    std::vector<AVSampleFormat> listed;
    for (const AVSampleFormat* format = encoder->sample_fmts; *format != AV_SAMPLE_FMT_NONE; ++format) listed.push_back(*format);
    // This also guarantees that the fallback at the end has a value to dereference.
    if (listed.empty()) throw std::runtime_error("Encoder lists no sample format");
    for (AVSampleFormat format : listed)
        if (format == decoderFormat) return format;
    for (AVSampleFormat format : listed)
        if (format == av_get_packed_sample_fmt(decoderFormat) || format == av_get_planar_sample_fmt(decoderFormat)) return format;
    const int bytes = av_get_bytes_per_sample(decoderFormat);
    for (AVSampleFormat format : listed)
        if (av_get_bytes_per_sample(format) == bytes) return format;
    std::optional<AVSampleFormat> fewestAbove, most;
    for (AVSampleFormat format : listed) {
        const int size = av_get_bytes_per_sample(format);
        if (size >= bytes && (!fewestAbove || size < av_get_bytes_per_sample(*fewestAbove))) fewestAbove = format;
        if (!most || size > av_get_bytes_per_sample(*most)) most = format;
    }
    return fewestAbove ? *fewestAbove : *most;
}

// Takes the lowest listed rate that is not below the source's, so that no treble is lost, or else
// the highest listed. With 32000, 44100 and 48000 on offer, 22050 becomes 32000 and 96000 becomes
// 48000. The list ends at a zero.
int recodeSampleRate(const AVCodec* encoder, int decoderRate) {
    if (!encoder->supported_samplerates) return decoderRate;
    std::optional<int> atOrAbove;
    int largest = 0;
    for (const int* rate = encoder->supported_samplerates; *rate; ++rate) {
        if (*rate >= decoderRate && (!atOrAbove || *rate < *atOrAbove)) atOrAbove = *rate;
        largest = std::max(largest, *rate);
    }
    if (!atOrAbove && largest <= 0) throw std::runtime_error("Encoder lists no sample rate");
    return atOrAbove.value_or(largest);
}

// Among the encoder's layouts that fit the request, the one sharing the most channels with the
// source wins, and on a tie the one adding the fewest channels the source lacks. A result of 0
// means undecided, which the constructor turns into stereo.
std::uint64_t recodeChannelLayout(const AVCodec* encoder, ChannelLayout wanted, std::uint64_t decoderLayout) {
    std::optional<std::uint64_t> best;
    // A 64-bit mask has at most 64 channels outside the source, so 65 lets the first matching
    // layout win even when it shares none.
    int bestCommon = 0, bestOutside = 65;
    if (encoder->ch_layouts) {
        for (const AVChannelLayout* layout = encoder->ch_layouts; layout->nb_channels; ++layout) {
            const std::uint64_t mask = channelMask(*layout);
            if (!channelLayoutMatches(wanted, mask)) continue;
            const int common = std::popcount(mask & decoderLayout);
            const int outside = std::popcount(mask & ~decoderLayout);
            if (common > bestCommon || (common == bestCommon && outside < bestOutside)) {
                best = mask;
                bestCommon = common;
                bestOutside = outside;
            }
        }
    }
    if (best) return *best;
    switch (wanted) {
        case ChannelLayout::BEST: return decoderLayout;
        case ChannelLayout::MONO: return AV_CH_LAYOUT_MONO;
        case ChannelLayout::STEREO: return AV_CH_LAYOUT_STEREO;
        // Drops the channels beyond 5.1: a 7.1 source loses its two back channels and keeps the
        // side pair.
        case ChannelLayout::AVPLAYER: return decoderLayout & AV_CH_LAYOUT_5POINT1;
        default: return 0;
    }
}

}  // namespace

RecodeStreamTranscoder::RecodeStreamTranscoder(AVFormatContext* input, int sourceIndex, AVFormatContext* output,
                                               const TranscoderOptions& options)
    : StreamTranscoder(sourceIndex),
      input_start_time(input->start_time),
      output(output),
      chunk_duration(options.container.chunkDuration.value_or(2.0f)),
      packet(ff::make_packet()) {
    AVStream* stream = input->streams[sourceIndex];
    decoder.emplace(stream);
    const AVMediaType type = stream->codecpar->codec_type;
    encoder = recodeChooseEncoder(type, options);
    // An encoder the user asked for is of no use if the container cannot carry its codec, so it
    // gives way to the container's default below.
    if (encoder && !muxerAccepts(output->oformat, encoder->id)) encoder = nullptr;
    if (!encoder) {
        const AVCodecID guessed = av_guess_codec(output->oformat, nullptr, nullptr, nullptr, type);
        encoder = guessed == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(guessed);
    }
    if (!encoder) throw std::runtime_error("Could not find encoder");

    encoder_context.reset(avcodec_alloc_context3(encoder));
    if (!encoder_context) throw ff::exception(AVERROR(ENOMEM));
    AVCodecContext* context = encoder_context.get();
    context->codec_id = encoder->id;
    context->time_base = stream->time_base;
    const AVCodecContext* decoded = decoder->codec_context();
    if (type == AVMEDIA_TYPE_VIDEO) {
        // The decoder's own rate comes first, then the stream's average, then its base rate. The
        // last is taken unchecked and may be 0/0, hence the tests wherever frame_rate is used.
        frame_rate = decoded->framerate.num > 0 && decoded->framerate.den > 0 ? decoded->framerate
                     : stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0 ? stream->avg_frame_rate
                     : stream->r_frame_rate;
        context->bit_rate = options.video.bitRate.bitRate;
        context->pix_fmt = recodePixelFormat(encoder, decoded->pix_fmt);
        context->width = decoded->width;
        context->height = decoded->height;
        context->sample_aspect_ratio = decoded->sample_aspect_ratio;
        // x264 budgets its bits per frame from this; the stream's time base is no frame rate.
        if (frame_rate.num > 0 && frame_rate.den > 0) context->framerate = frame_rate;
        // Zero lets libavcodec choose the number of threads.
        context->thread_count = 0;
    } else if (type == AVMEDIA_TYPE_AUDIO) {
        context->bit_rate = options.audio.bitRate.bitRate;
        const std::uint64_t decoderLayout = channelMask(decoded->ch_layout);
        context->sample_fmt = recodeSampleFormat(encoder, decoded->sample_fmt);
        const std::uint64_t layout = recodeChannelLayout(encoder, options.audio.channelLayout, decoderLayout);
        ff::check(av_channel_layout_from_mask(&context->ch_layout, layout ? layout : AV_CH_LAYOUT_STEREO));
        context->sample_rate = recodeSampleRate(encoder, decoded->sample_rate);
        // One tick per sample, so a frame of 1024 samples advances the clock by 1024. It needs the
        // sample rate chosen just above.
        context->time_base = AVRational{1, context->sample_rate};
    }
    // Such containers keep codec headers once in the file header rather than in the packets. The
    // flag has to be set before the encoder opens, as that is when extradata is written.
    if (output->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // An HLS segment can be cut only at a key frame, and the regular ones lie a whole chunk apart.
    // For a shorter first chunk an extra one is due at this offset, counted in encoder ticks; at a
    // time base of 1/90000, one second would be 90000.
    if (type == AVMEDIA_TYPE_VIDEO && std::string_view(output->oformat->name) == "hls" && chunk_duration > firstHlsChunkSeconds)
        first_chunk_key_frame_offset =
            av_rescale_q(static_cast<std::int64_t>(firstHlsChunkSeconds * AV_TIME_BASE), AV_TIME_BASE_Q, context->time_base);
    // Opening comes before the target stream is built, since extradata and the audio frame size
    // exist only afterwards.
    open_encoder(context);
    target = std::make_unique<TargetStream>(output, context);
}

// Released in reverse order of use: the target and the processor were both built with the encoder
// context, so they go before it.
RecodeStreamTranscoder::~RecodeStreamTranscoder() {
    packet.reset();
    target.reset();
    processor.reset();
    encoder_context.reset();
    decoder.reset();
}

// Expects bit rate, time base and format to be set already; the constructor and setBitRate share
// it so that both encoders get the same rate control. The allowed swing is a sixteenth either way:
// 1,600,000 gives a range of 1,500,000 to 1,700,000 and, for video, a buffer of 3,400,000 bits.
void RecodeStreamTranscoder::open_encoder(AVCodecContext* context) {
    const int tolerance = static_cast<int>(context->bit_rate / 16);
    context->bit_rate_tolerance = tolerance;
    context->rc_max_rate = context->bit_rate + tolerance;
    context->rc_min_rate = context->bit_rate - tolerance;
    if (encoder->type == AVMEDIA_TYPE_VIDEO) {
        if (std::string_view(output->oformat->name) == "hls") {
            const double fps = frame_rate.num > 0 && frame_rate.den > 0 ? av_q2d(frame_rate) : 30.0;
            // Rounded down so that a key frame comes no later than the chunk's end: 2 seconds at
            // 29.97 frames give 59. At least 1, for very short chunks or slow sources.
            context->gop_size = std::max(1, static_cast<int>(chunk_duration * fps));
        } else {
            // Without B-frames, packets leave in the order they are shown.
            context->max_b_frames = 0;
        }
        // A maximum rate means nothing to x264 without a buffer to hold it to.
        if (!context->rc_buffer_size) context->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(context->rc_max_rate * 2, INT32_MAX));
    }
    logf(tc::LogLevelInfo, "Opening codec context for %1%: bitrate = %2% (max = %3%, min = %4%, tol = %5%)", avcodec_get_name(encoder->id),
         context->bit_rate, context->rc_max_rate, context->rc_min_rate, context->bit_rate_tolerance);
    std::map<std::string, std::string> options;
    if (std::string_view(encoder->name) == "libx264") {
        // A player waits for the first segment: x264's defaults hold some 50 frames (look-ahead,
        // B-frames, frame threads) and about 250 MiB at 720p before the first packet, and again
        // after every bit-rate switch. Real-time settings emit each frame as it comes.
        options["preset"] = "veryfast";
        options["tune"] = "zerolatency";
    }
    ff::open_codec(options, context, encoder);
}

void RecodeStreamTranscoder::transcode(const AVPacket* input) {
    // One packet may yield no frame or several; each is encoded before decode returns.
    decoder->decode(input, [this](const AVFrame* frame) { send_frame(frame); });
}

// A null frame flushes: it goes through the processor and then puts the encoder into draining. The
// processor is built on the first call, and the output's start time is read at that moment.
void RecodeStreamTranscoder::send_frame(const AVFrame* frame) {
    if (!processor) {
        AVCodecContext* context = encoder_context.get();
        const AVRational inputTimeBase = decoder->codec_context()->pkt_timebase;
        const std::int64_t outputStart = output->start_time == AV_NOPTS_VALUE ? 0 : output->start_time;
        // Frames go to the encoder on its own clock; receive_packets moves packets to the stream's.
        switch (mediaType()) {
            case AVMEDIA_TYPE_VIDEO:
                processor = std::make_unique<VideoConversionFrameProcessor>(input_start_time, inputTimeBase, outputStart,
                                                                            context->time_base, context);
                break;
            case AVMEDIA_TYPE_AUDIO: {
                std::optional<int> frameSize;
                // An encoder of fixed frame size, such as AAC with 1024 samples, rejects other
                // sizes, so the processor is told the size to cut to. Left empty, frames may have
                // any length.
                if (context->codec && !(context->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && context->frame_size > 0)
                    frameSize = context->frame_size;
                const AudioFormat target{context->sample_fmt, channelMask(context->ch_layout), context->sample_rate};
                processor = std::make_unique<AudioFrameProcessor>(input_start_time, inputTimeBase, outputStart, context->time_base,
                                                                  frameSize, target);
                break;
            }
            default:
                processor = std::make_unique<FrameProcessor>(input_start_time, inputTimeBase, outputStart, context->time_base);
        }
    }
    processor->process(frame, [this](const AVFrame* processed) {
        // Declared outside the branch because processed points into it until the encoder has taken
        // the frame. The picture type is set on a clone, as the processor's frame is const.
        ff::FramePtr keyFrame;
        if (processed && takes_first_chunk_key_frame(processed)) {
            keyFrame = ff::clone_frame(processed);
            keyFrame->pict_type = AV_PICTURE_TYPE_I;
            processed = keyFrame.get();
        }
        for (;;) {
            const int result = avcodec_send_frame(encoder_context.get(), processed);
            // The encoder takes no more input until its output is fetched; the frame was not
            // consumed, so the same one is sent again after draining.
            if (result == AVERROR(EAGAIN)) {
                receive_packets();
                continue;
            }
            ff::check(result);
            receive_packets();
            return;
        }
    });
}

// True for a single frame, the first to lie the offset or more after the first frame seen. With an
// offset of 90000 and a first timestamp of 3000, that is the first frame at 93000 or later.
// Clearing the offset ends the test for good. Frames without a timestamp are passed over.
bool RecodeStreamTranscoder::takes_first_chunk_key_frame(const AVFrame* frame) {
    if (!first_chunk_key_frame_offset || frame->pts == AV_NOPTS_VALUE) return false;
    if (!first_frame_pts) first_frame_pts = frame->pts;
    if (frame->pts - *first_frame_pts < *first_chunk_key_frame_offset) return false;
    first_chunk_key_frame_offset.reset();
    return true;
}

// Empties the encoder. EAGAIN means it wants more frames, EOF that a flush is complete; both are
// normal ends.
void RecodeStreamTranscoder::receive_packets() {
    for (;;) {
        const int result = avcodec_receive_packet(encoder_context.get(), packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        ff::check(result);
        // The muxer may have chosen another time base for its stream. From 1/48000 to 1/90000, a
        // timestamp of 1024 becomes 1920.
        av_packet_rescale_ts(packet.get(), encoder_context->time_base, target->stream()->time_base);
        target->push(packet.get());
        av_packet_unref(packet.get());
    }
}

void RecodeStreamTranscoder::setBitRate(std::int32_t rate) {
    AVCodecContext* current = encoder_context.get();
    // Changes within the current tolerance are ignored, which spares a new encoder for small
    // steps: at 1,600,000, a request for 1,700,000 does nothing.
    if (std::llabs(current->bit_rate - rate) <= current->bit_rate_tolerance) return;
    logf(tc::LogLevelInfo, "Stream %1% switching bitrate %2% -> %3%", sourceIndex, current->bit_rate, rate);
    ff::CodecContextPtr next(avcodec_alloc_context3(encoder));
    if (!next) throw ff::exception(AVERROR(ENOMEM));
    std::unique_ptr<AVCodecParameters, ff::CodecParametersDeleter> parameters(avcodec_parameters_alloc());
    if (!parameters) throw ff::exception(AVERROR(ENOMEM));
    // An open context cannot be copied, so the settings travel through codec parameters, and those
    // these may not carry are set by hand below.
    ff::check(avcodec_parameters_from_context(parameters.get(), current));
    parameters->bit_rate = rate;
    ff::check(avcodec_parameters_to_context(next.get(), parameters.get()));
    // The encoder writes its own header data when it opens (some without freeing what is there).
    av_freep(&next->extradata);
    next->extradata_size = 0;
    next->codec_id = encoder->id;
    next->time_base = current->time_base;
    next->framerate = current->framerate;
    next->flags = current->flags;
    next->thread_count = current->thread_count;
    // The new encoder is opened while the old one is still untouched, so a failure here leaves the
    // stream running at its former rate.
    try {
        open_encoder(next.get());
    } catch (const std::exception& error) {
        logf(tc::LogLevelWarning, "Failed to open codec with new bitrate, will ignore rate change: %1%", error.what());
        return;
    }
    // Has to precede the swap: the frames still held in the old encoder come out here, and
    // receive_packets reads from encoder_context.
    send_frame(nullptr);
    encoder_context = std::move(next);
}

std::unique_ptr<StreamTranscoder> makeStreamTranscoder(AVFormatContext* input, int sourceIndex, AVFormatContext* output,
                                                       const TranscoderOptions& options) {
    if (!input) throw std::invalid_argument("Null source format context");
    if (sourceIndex < 0 || sourceIndex >= static_cast<int>(input->nb_streams)) throw std::out_of_range("Source stream index out of range");
    if (!output) throw std::invalid_argument("Null target format context");
    // The passthrough constructor decides by throwing whether the stream can be copied as it is.
    // Just its IncompatibleException leads to recoding; other errors reach the caller.
    try {
        return std::make_unique<PassthroughStreamTranscoder>(input, sourceIndex, output, options);
    } catch (const PassthroughStreamTranscoder::IncompatibleException&) {
        return std::make_unique<RecodeStreamTranscoder>(input, sourceIndex, output, options);
    }
}

}  // namespace tc
