/*
 * Feeds packets to an FFmpeg decoder and passes the pictures on through a callback, with a standby
 * decoder for when the first stops producing. Decoder::decode counts what a packet yields; that
 * count and the packet's key flag decide when the standby is started, promoted or dropped. A
 * Context pairs one codec context with one reused frame: send_packet pushes data in, then
 * receive_frames empties the codec. Undecodable data is logged and skipped, while misuse and lack
 * of memory throw.
 */
#include "transcoder/decoder.h"

#include <map>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "transcoder/log_format.h"

namespace tc {

namespace {

// FFmpeg's get_format callback: a C frame, so nothing may be thrown through it.
AVPixelFormat decoderSelectPixelFormat(AVCodecContext* codecContext, const AVPixelFormat* formats) noexcept {
    auto* context = static_cast<Decoder::Context*>(codecContext->opaque);
    if (!context) return AV_PIX_FMT_NONE;
    try {
        return context->choose_pixel_format(formats);
    } catch (...) {
        return avcodec_default_get_format(codecContext, formats);
    }
}

}  // namespace

Decoder::Context::Context(AVStream* stream) : frame(ff::make_frame()) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) throw std::runtime_error((boost::format("Could not find decoder for codec %1%") % avcodec_get_name(stream->codecpar->codec_id)).str());
    codec_context.reset(avcodec_alloc_context3(codec));
    if (!codec_context) throw ff::exception(AVERROR(ENOMEM));
    ff::check(avcodec_parameters_to_context(codec_context.get(), stream->codecpar));
    // FFmpeg keeps this raw pointer for the format callback, so a Context must stay at its
    // address; promoting the standby moves only the unique_ptr.
    codec_context->opaque = this;
    codec_context->get_format = &decoderSelectPixelFormat;
    codec_context->time_base = stream->time_base;
    codec_context->pkt_timebase = stream->time_base;
    std::map<std::string, std::string> options{{"enable_er", "1"}};
    // A decoder that does not know enable_er still opens; the entry merely stays in the map, which
    // is dropped here.
    ff::open_codec(options, codec_context.get(), codec);
}

AVPixelFormat Decoder::Context::choose_pixel_format(const AVPixelFormat* formats) {
    // The hub decodes in software: FFmpeg's default, never a hardware format.
    const AVPixelFormat chosen = avcodec_default_get_format(codec_context.get(), formats);
    logf(tc::LogLevelInfo, "Selecting software decoding to default format %1%", av_get_pix_fmt_name(chosen) ? av_get_pix_fmt_name(chosen) : "none");
    return chosen;
}

void Decoder::Context::send_packet(const AVPacket* packet, const FrameCallback& callback) {
    for (;;) {
        const int result = avcodec_send_packet(codec_context.get(), packet);
        if (result == 0) {
            receive_frames(callback);
            return;
        }
        // The codec took nothing because its output is waiting to be read. Once emptied, it is
        // offered the same packet again, so the packet is not lost.
        if (result == AVERROR(EAGAIN)) {
            receive_frames(callback);
            continue;
        }
        if (result == AVERROR(EINVAL) || result == AVERROR(ENOMEM)) throw ff::exception(result);
        logf(tc::LogLevelWarning, "avcodec_send_packet failed decoding packet: %1%", ff::error_string(result));
        return;
    }
}

void Decoder::Context::receive_frames(const FrameCallback& callback) {
    for (;;) {
        const int result = avcodec_receive_frame(codec_context.get(), frame.get());
        if (result == 0) {
            callback(frame.get());
            av_frame_unref(frame.get());
            continue;
        }
        // Reached only after a null packet has flushed the codec; the callback sees it as a null
        // frame.
        if (result == AVERROR_EOF) {
            callback(nullptr);
            return;
        }
        if (result == AVERROR(EAGAIN)) return;
        if (result == AVERROR(EINVAL) || result == AVERROR(ENOMEM)) throw ff::exception(result);
        logf(tc::LogLevelWarning, "avcodec_receive_frame failed decoding packet: %1%", ff::error_string(result));
        return;
    }
}

Decoder::Decoder(AVStream* stream) : stream(stream), primary(std::make_unique<Context>(stream)) {}

void Decoder::decode(const AVPacket* packet, const FrameCallback& callback) {
    int delivered = 0;
    // A flush's null frame is counted too, but decode returns before that count is used.
    const FrameCallback counting = [&](const AVFrame* frame) {
        callback(frame);
        ++delivered;
    };
    primary->send_packet(packet, counting);
    if (!packet) return;
    if (delivered > 0) {
        if (secondary) {
            log(tc::LogLevelWarning, "primary decoder recovered; shutting down secondary decoder");
            secondary.reset();
        }
        primary_spun_up = true;
        return;
    }
    // Before the first picture an empty result is normal: the codec may be waiting for a keyframe
    // or delaying its output.
    if (!primary_spun_up) return;
    if ((packet->flags & AV_PKT_FLAG_KEY) && !secondary) {
        log(tc::LogLevelWarning, "primary decoder failed to decode keyframe (after initial spin-up); starting up secondary decoder");
        secondary = std::make_unique<Context>(stream);
    }
    if (!secondary) return;
    secondary->send_packet(packet, counting);
    if (delivered > 0) {
        log(tc::LogLevelWarning, "secondary decoder has spun up; shutting down primary decoder");
        // The old primary dies here, and with it any pointer obtained from codec_context(). The
        // move leaves secondary null, so a later failure can start another standby.
        primary = std::move(secondary);
    }
}

}  // namespace tc
