/*
 * Wraps FFmpeg's C interface: error codes become exceptions, raw objects get owners, and C
 * callbacks reach C++ code without an exception crossing back. init routes FFmpeg's log into tc's,
 * and the same log bridge feeds SourceHostConfinement::heard, so catching RTSP redirects depends
 * on init having run. SourceHostConfinement also takes over a context's io_open to check the host
 * of what is opened through it. Stream bytes travel through source_read_packet and
 * sink_write_packet, whose opaque pointer is the tc source or sink.
 */
#include "transcoder/ffmpeg_glue.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "transcoder/log_format.h"

namespace ff {

exception::exception(int code) : std::runtime_error(error_string(code)), code_(code) {}

// Only negative results are errors; zero and positive ones, such as byte counts, pass through for
// the caller to use.
int check(int result) {
    if (result < 0) throw exception(result);
    return result;
}

std::string error_string(int code) {
    std::ostringstream out;
    out << "FFmpeg error 0x" << std::hex << static_cast<std::uint32_t>(code) << std::dec << " (";
    // FFmpeg's own codes are negated four-character tags, lowest byte first. AVERROR_EOF negates
    // to 0x20464F45, which prints as "EOF "; a negated errno such as 12 prints as "____". Widening
    // to 64 bits first keeps the negation from overflowing for the smallest int.
    const std::uint32_t tag = static_cast<std::uint32_t>(-static_cast<std::int64_t>(code));
    for (int shift = 0; shift < 32; shift += 8) {
        const unsigned char byte = static_cast<unsigned char>(tag >> shift);
        out << (byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '_');
    }
    char description[64] = {};
    av_strerror(code, description, sizeof description);
    out << "): " << description;
    return out.str();
}

void InputContextDeleter::operator()(AVFormatContext* context) const {
    if (context) avformat_close_input(&context);
}

void OutputContextDeleter::operator()(AVFormatContext* context) const {
    if (!context) return;
    // FFmpeg permits the trailer only after a successfully written header, so a context belongs
    // under this deleter only from then on. The trailer goes out through the context's pb, which
    // must still be alive here and is not closed by the free below.
    av_write_trailer(context);
    avformat_free_context(context);
}

void AvioContextDeleter::operator()(AVIOContext* context) const {
    if (!context) return;
    // avio_context_free leaves the buffer alone, so it goes first. It is taken from the context
    // because FFmpeg may have replaced the one originally allocated.
    av_freep(&context->buffer);
    avio_context_free(&context);
}

PacketPtr make_packet() {
    PacketPtr packet(av_packet_alloc());
    if (!packet) throw exception(AVERROR(ENOMEM));
    return packet;
}

PacketPtr clone_packet(const AVPacket* packet) {
    PacketPtr clone(av_packet_clone(packet));
    if (!clone) throw exception(AVERROR(ENOMEM));
    return clone;
}

FramePtr make_frame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw exception(AVERROR(ENOMEM));
    return frame;
}

FramePtr clone_frame(const AVFrame* frame) {
    FramePtr clone(av_frame_clone(frame));
    if (!clone) throw exception(AVERROR(ENOMEM));
    return clone;
}

AvioContextPtr make_avio_context(int size, bool write, void* opaque, int (*read)(void*, uint8_t*, int),
                                 int (*write_packet)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int)) {
    // The buffer must come from av_malloc, since FFmpeg may reallocate or free it. Until the
    // context exists nothing else owns it, hence the av_free on failure.
    auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(size)));
    if (!buffer) throw exception(AVERROR(ENOMEM));
    AVIOContext* context = avio_alloc_context(buffer, size, write ? 1 : 0, opaque, read, write_packet, seek);
    if (!context) {
        av_free(buffer);
        throw exception(AVERROR(ENOMEM));
    }
    return AvioContextPtr(context);
}

// The deleter only frees and writes no trailer, so the result can be dropped at any point before
// the header is written.
std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> make_output_context(const AVOutputFormat* format) {
    if (!format) throw std::invalid_argument("Null output format");
    AVFormatContext* context = nullptr;
    check(avformat_alloc_output_context2(&context, format, nullptr, nullptr));
    if (!context) throw exception(AVERROR(ENOMEM));
    return {context, &avformat_free_context};
}

// The map is both input and output: afterwards it holds the options the codec did not consume.
// With {"enable_er": "1"}, a codec that knows the option leaves the map empty, and another leaves
// the entry in place.
void open_codec(std::map<std::string, std::string>& options, AVCodecContext* context, const AVCodec* codec) {
    AVDictionary* dictionary = nullptr;
    const auto takeBack = [&] {
        options.clear();
        const AVDictionaryEntry* entry = nullptr;
        while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX))) options[entry->key] = entry->value;
        av_dict_free(&dictionary);
    };
    try {
        for (const auto& [name, value] : options) check(av_dict_set(&dictionary, name.c_str(), value.c_str(), 0));
        check(avcodec_open2(context, codec, &dictionary));
    } catch (...) {
        // avcodec_open2 may have replaced the dictionary before failing, so the map is refilled
        // and the dictionary freed on this path as well.
        takeBack();
        throw;
    }
    takeBack();
}

std::string describe(const AVFrame* frame) { return "AVFrame{ PTS: " + std::to_string(frame->pts) + " }"; }

namespace {

void glueLogBridge(void* context, int level, const char* format, va_list arguments) noexcept {
    try {
        // Comes before the level test, so that a redirect is noticed even when its message is too
        // detailed to be logged.
        if (format) SourceHostConfinement::heard(context, format);
        // FFmpeg calls the callback for every message, whatever the level set; filtering is the
        // callback's job. Higher numbers mean more detail.
        if (!format || !*format || level > av_log_get_level()) return;
        if (std::strcmp(format, "pkt->duration = 0, maybe the hls segment duration will not precise\n") == 0) return;
        va_list measuring;
        // Measuring uses up a va_list, and the arguments are needed again for the real formatting
        // below.
        va_copy(measuring, arguments);
        const int length = std::vsnprintf(nullptr, 0, format, measuring);
        va_end(measuring);
        if (length < 0) return;
        // One extra char for the terminating null, which the string built from length leaves out
        // again.
        std::vector<char> text(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, arguments);
        const int tcLevel = level <= AV_LOG_ERROR ? tc::LogLevelError : level <= AV_LOG_WARNING ? tc::LogLevelWarning : level <= AV_LOG_INFO ? tc::LogLevelInfo : tc::LogLevelVerbose;
        tc::log(tcLevel, "ff: " + std::string(text.data(), static_cast<size_t>(length)));
    } catch (...) {
        // A log line is not worth unwinding through FFmpeg.
    }
}

void glueLogCodecs(AVMediaType type) {
    for (const bool encoders : {false, true}) {
        std::string line = std::string("Available ") + av_get_media_type_string(type) + (encoders ? " encoders: " : " decoders: ");
        void* iterator = nullptr;
        bool first = true;
        while (const AVCodec* codec = av_codec_iterate(&iterator)) {
            if (codec->type != type || (encoders ? !av_codec_is_encoder(codec) : !av_codec_is_decoder(codec))) continue;
            line += (first ? "" : ", ") + std::string(codec->name);
            first = false;
        }
        tc::log(tc::LogLevelInfo, line);
    }
}

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        tc::log(tc::LogLevelInfo, "Initializing FFMpeg...");
        // Installed first, so that what the following calls log already goes through the bridge.
        av_log_set_callback(&glueLogBridge);
        av_log_set_level(AV_LOG_VERBOSE);
        avformat_network_init();
        glueLogCodecs(AVMEDIA_TYPE_VIDEO);
        glueLogCodecs(AVMEDIA_TYPE_AUDIO);
    });
}

namespace {

// Opens a codec once with small dummy settings and closes it again when the context goes out of
// scope. A null codec is skipped and a failed open is only logged, so a missing codec does not
// stop the caller.
void glueWarmUp(const AVCodec* codec) {
    if (!codec) return;
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return;
    const bool encoder = av_codec_is_encoder(codec);
    std::map<std::string, std::string> options;
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
        context->width = 64;
        context->height = 64;
        // The codec's first listed format is one it accepts; a codec without a list gets a common
        // default.
        context->pix_fmt = codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
        context->time_base = {1, 30};
        context->framerate = {30, 1};
        if (std::string_view(codec->name) == "libx264") options = {{"preset", "veryfast"}, {"tune", "zerolatency"}};
    } else {
        context->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
        context->sample_rate = 48000;
        context->time_base = {1, 48000};
        av_channel_layout_default(&context->ch_layout, 2);
    }
    try {
        open_codec(options, context.get(), codec);
        // Decoders and audio encoders are done once opened; only video encoders go on to encode a
        // frame.
        if (!encoder || codec->type != AVMEDIA_TYPE_VIDEO) return;
        // One frame through, and the encoder drained: its encoding code is in too.
        FramePtr frame = make_frame();
        frame->format = context->pix_fmt;
        frame->width = context->width;
        frame->height = context->height;
        frame->pts = 0;
        check(av_frame_get_buffer(frame.get(), 0));
        // av_frame_get_buffer does not initialise the pixels. In 8-bit YUV, 0x80 everywhere is
        // mid-grey.
        for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->buf[plane]; ++plane)
            std::memset(frame->buf[plane]->data, 0x80, frame->buf[plane]->size);
        check(avcodec_send_frame(context.get(), frame.get()));
        // The null frame starts draining, so an encoder that holds frames back gives up its
        // packet, and the loop below ends at AVERROR_EOF.
        check(avcodec_send_frame(context.get(), nullptr));
        PacketPtr packet = make_packet();
        while (avcodec_receive_packet(context.get(), packet.get()) >= 0) av_packet_unref(packet.get());
    } catch (const std::exception& error) {
        tc::logf(tc::LogLevelWarning, "Couldn't warm up %1%: %2%", codec->name, error.what());
    }
}

}  // namespace

void warm_up() {
    init();
    static std::once_flag once;
    std::call_once(once, [] {
        glueWarmUp(avcodec_find_decoder(AV_CODEC_ID_H264));
        glueWarmUp(avcodec_find_encoder(AV_CODEC_ID_H264));
        glueWarmUp(avcodec_find_decoder(AV_CODEC_ID_AAC));
        glueWarmUp(avcodec_find_encoder(AV_CODEC_ID_AAC));
    });
}

// Must run before the context is opened. The context keeps a raw pointer to this object, which
// therefore has to outlive it and stay in place. The previous io_open is kept because open hands
// accepted requests on to it.
void SourceHostConfinement::install(AVFormatContext* context, const std::string& sourceUrl, const std::string& hostName) {
    host_ = host_of(sourceUrl.c_str());
    hostName_ = hostName;
    // The name is wrapped in a URL so that it goes through the same parsing and lower-casing as
    // the URLs it is compared with: "Cam.Local" becomes "cam.local". An empty name gives an empty
    // key, which open never matches.
    hostNameKey_ = hostName.empty() ? std::string() : host_of(("http://" + hostName + "/").c_str());
    next_ = context->io_open;
    context->opaque = this;
    context->io_open = &SourceHostConfinement::open;
}

namespace {

// What FFmpeg's RTSP reader logs, on the opening thread, after it has taken a 3xx reply's
// Location as the context's URL and before it connects there.
constexpr const char* kGlueRtspRedirectLine = "Status %d: Redirecting to %s\n";

}  // namespace

void SourceHostConfinement::heard(void* object, const char* format) noexcept {
    // Compares the unformatted text, so it must equal FFmpeg's own format string exactly; a
    // different wording there would go unnoticed here.
    if (!object || std::strcmp(format, kGlueRtspRedirectLine) != 0) return;
    // An object passed to av_log starts with a pointer to its AVClass, which tells whether the
    // cast below is valid. The io_open test then limits the effect to contexts that install has
    // prepared.
    if (*static_cast<const AVClass* const*>(object) != avformat_get_class()) return;
    auto* context = static_cast<AVFormatContext*>(object);
    if (context->io_open != &SourceHostConfinement::open) return;
    // The reader opens its connections itself, outside io_open: with no protocol left on its
    // whitelist the one to the new place fails before any socket exists.
    av_opt_set(context, "protocol_whitelist", "none", 0);
    try {
        tc::logf(tc::LogLevelWarning, "Refusing to follow a redirect of the RTSP source to %1%", tc::redactedUrl(context->url ? context->url : ""));
    } catch (...) {
    }
}

// Host names ignore case, so the result is lower-cased for plain comparison. av_url_split also
// strips the brackets from an IPv6 host.
std::string SourceHostConfinement::host_of(const char* url) {
    char host[1024] = {};
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof host, nullptr, nullptr, 0, url);
    std::string text(host);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int SourceHostConfinement::open(AVFormatContext* context, AVIOContext** io, const char* url, int flags, AVDictionary** options) noexcept {
    const auto* confinement = static_cast<const SourceHostConfinement*>(context->opaque);
    try {
        const std::string host = url ? host_of(url) : std::string();
        // A URL may name the host either as the source URL does or by the separate name given to
        // install; anything else is refused with EPERM.
        const bool byName = !confinement->hostNameKey_.empty() && host == confinement->hostNameKey_;
        if (!url || (host != confinement->host_ && !byName)) {
            tc::logf(tc::LogLevelWarning, "Refusing to open %1%: not on the source's host", tc::redactedUrl(url ? url : ""));
            return AVERROR(EPERM);
        }
        // No part of a URL is longer than the URL itself, so buffers of its full length plus the
        // null cannot truncate one.
        const std::size_t length = std::strlen(url) + 1;
        std::vector<char> scheme(length), authorization(length), split(length), path(length);
        int port = -1;
        av_url_split(scheme.data(), length, authorization.data(), length, split.data(), length, &port, path.data(), length, url);
        std::string opened = url;
        if (byName && host != confinement->host_) {
            // Where the name was judged to be, not where it resolves now.
            const std::string& address = confinement->host_;
            // Rebuilds the URL with only the host exchanged; credentials, port and path with its
            // query stay. A colon marks an IPv6 address, which needs its brackets back or the
            // colon would read as the start of a port. port is -1 when the URL has none.
            opened = std::string(scheme.data()) + "://" + (authorization[0] ? std::string(authorization.data()) + "@" : "") +
                     (address.find(':') != std::string::npos ? "[" + address + "]" : address) +
                     (port >= 0 ? ":" + std::to_string(port) : "") + path.data();
        }
        const std::string_view protocol(scheme.data());
        if (options && !confinement->hostName_.empty() && (protocol == "http" || protocol == "https")) {
            // The URL may carry an address, so the server is told the name separately: with port
            // 8080 the line reads "Host: cam.local:8080". For https the certificate has to match
            // that name too, not the address.
            const std::string hostHeader = "Host: " + confinement->hostName_ + (port >= 0 ? ":" + std::to_string(port) : "") + "\r\n";
            if (av_dict_set(options, "headers", hostHeader.c_str(), 0) < 0) return AVERROR(ENOMEM);
            if (protocol == "https" && av_dict_set(options, "verifyhost", confinement->hostNameKey_.c_str(), 0) < 0) return AVERROR(ENOMEM);
        }
        // The host was judged, not where an HTTP redirect might send this open next: FFmpeg's HTTP
        // client would follow one to any host. Every open (the source, and a playlist's segments,
        // keys and variants, which the HLS reader opens with options of its own) refuses them.
        if (options && av_dict_set(options, "max_redirects", "0", 0) < 0) return AVERROR(ENOMEM);
        return confinement->next_(context, io, opened.c_str(), flags, options);
    } catch (...) {
        return AVERROR(ENOMEM);
    }
}

// AVIO read callback. opaque must have been stored as a TranscoderSource pointer, because the cast
// from void* cannot adjust a derived one.
int source_read_packet(void* opaque, uint8_t* buffer, int size) noexcept {
    try {
        if (!opaque) throw std::invalid_argument("opaque pointer is null");
        const std::optional<std::vector<std::uint8_t>> bytes = static_cast<tc::TranscoderSource*>(opaque)->read(size);
        // An empty read counts as the end, because AVIO expects AVERROR_EOF rather than 0.
        if (!bytes || bytes->empty()) return AVERROR_EOF;
        // Copying more than size would run past FFmpeg's buffer. The throw ends in the handler
        // below, so FFmpeg sees EIO.
        if (bytes->size() > static_cast<size_t>(size)) throw std::out_of_range("result size larger than specified buffer_size");
        std::memcpy(buffer, bytes->data(), bytes->size());
        return static_cast<int>(bytes->size());
    } catch (const std::exception& error) {
        tc::logf(tc::LogLevelError, "Transcoder source read failed: %1%", error.what());
    } catch (...) {
        tc::log(tc::LogLevelError, "Transcoder source read failed");
    }
    return AVERROR(EIO);
}

int sink_write_packet(void* opaque, uint8_t* buffer, int size) noexcept {
    try {
        if (!opaque) throw std::invalid_argument("opaque pointer is null");
        // The sink gets its own copy, as FFmpeg reuses the buffer. If it takes 4000 of 4096 bytes,
        // the result is EPIPE.
        const std::int32_t taken = static_cast<tc::TranscoderSink*>(opaque)->write(std::vector<std::uint8_t>(buffer, buffer + size));
        // A sink that takes less has lost bytes: the muxer must see a failure, not a success.
        return taken == size ? taken : AVERROR(EPIPE);
    } catch (const std::exception& error) {
        tc::logf(tc::LogLevelError, "Transcoder sink write failed: %1%", error.what());
    } catch (...) {
        tc::log(tc::LogLevelError, "Transcoder sink write failed");
    }
    return AVERROR(EIO);
}

}  // namespace ff

namespace tc {

std::optional<std::vector<std::uint8_t>> AvioContextTranscoderSource::read(std::int32_t count) {
    std::vector<std::uint8_t> bytes(static_cast<size_t>(std::max(count, 0)));
    const int got = avio_read(context_.get(), bytes.data(), count);
    // The end of the stream and a read error both come back as nullopt, which source_read_packet
    // reports as AVERROR_EOF. A shorter read is trimmed to the bytes received.
    if (got <= 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(got));
    return bytes;
}

// Null writes nothing. avio_write buffers, so bytes may still sit in the context when this
// returns.
std::int32_t AvioContextTranscoderSink::write(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return 0;
    avio_write(context_.get(), bytes->data(), static_cast<int>(bytes->size()));
    return static_cast<std::int32_t>(bytes->size());
}

std::int32_t DummyTranscoderSink::write(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) {
        log(tc::LogLevelVerbose, "Dummy Sink: Received EOS");
        return 0;
    }
    logf(tc::LogLevelVerbose, "Dummy Sink: Received %1% byte(s)", bytes->size());
    // Claims every byte, so sink_write_packet sees a complete write and the muxer carries on.
    return static_cast<std::int32_t>(bytes->size());
}

}  // namespace tc
