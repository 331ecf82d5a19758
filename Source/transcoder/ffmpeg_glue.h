#pragma once
// What every part of the transcoder leans on when it calls FFmpeg (internal to Source/transcoder:
// FFmpeg's headers stay out of the public ones).
//
//   ff::init();                                   // once per process: log bridge, network
//   ff::check(avformat_write_header(out, &d));    // a negative result throws ff::exception
//   ff::PacketPtr packet = ff::make_packet();     // owned, freed by its deleter
//
// ff::exception carries FFmpeg's code; what() is "FFmpeg error 0x<hex> (<tag>): <description>".
// The AVIO callbacks, the log callback and the pixel-format callback are C frames of FFmpeg: no
// C++ exception ever leaves them (they report failures as FFmpeg error codes).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "transcoder/transcoder.h"

namespace ff {

class exception : public std::runtime_error {
public:
    explicit exception(int code);
    int code() const { return code_; }

private:
    int code_;
};

int check(int result);
std::string error_string(int code);

struct InputContextDeleter { void operator()(AVFormatContext* context) const; };
struct OutputContextDeleter { void operator()(AVFormatContext* context) const; };
struct DictionaryDeleter { void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); } };
struct CodecContextDeleter { void operator()(AVCodecContext* context) const { avcodec_free_context(&context); } };
struct CodecParametersDeleter { void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); } };
struct PacketDeleter { void operator()(AVPacket* packet) const { av_packet_free(&packet); } };
struct FrameDeleter { void operator()(AVFrame* frame) const { av_frame_free(&frame); } };
struct AvioContextDeleter { void operator()(AVIOContext* context) const; };

using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using AvioContextPtr = std::unique_ptr<AVIOContext, AvioContextDeleter>;

PacketPtr make_packet();
PacketPtr clone_packet(const AVPacket* packet);
FramePtr make_frame();
FramePtr clone_frame(const AVFrame* frame);

// An AVIO context over a buffer of `size` bytes; the deleter frees buffer and context.
AvioContextPtr make_avio_context(int size, bool write, void* opaque, int (*read)(void*, uint8_t*, int),
                                 int (*write_packet)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int));
// An output context for the muxer, with its private options at their defaults. Freed without a
// trailer; the pipeline writes the trailer itself once the header is written.
std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> make_output_context(const AVOutputFormat* format);

// Opens the codec with the options; afterwards `options` holds the ones it did not take.
void open_codec(std::map<std::string, std::string>& options, AVCodecContext* context, const AVCodec* codec);

// "AVFrame{ PTS: <pts> }"
std::string describe(const AVFrame* frame);

void init();
// init(), then opens (and with one small frame runs) the codecs a first transcode uses: H.264 and
// AAC, both ways. Their one-time set-up and code are then in before a player waits for them.
// A codec that fails is only logged.
void warm_up();

// Confines what an input opens besides its source (an HLS playlist's segments and keys, a nested
// playlist) to the source's host: that host was checked, others were not. With a host name
// (Transcoder::setSourceHostName), an open that names it goes to the source URL's host (the
// address judged), and every HTTP open sends it as Host and checks TLS against it. No open follows
// an HTTP redirect, and an RTSP source that redirects is refused (its reader connects outside
// io_open). Installed on an input context before it is opened, in front of the context's io_open;
// it must outlive the context.
class SourceHostConfinement {
public:
    void install(AVFormatContext* context, const std::string& sourceUrl, const std::string& hostName);
    // Every FFmpeg log line's object and format, on the thread that logs it: an RTSP redirect of a
    // confined context is refused there.
    static void heard(void* object, const char* format) noexcept;
    // A URL's host as FFmpeg splits it, lower-cased ("" when it has none).
    static std::string host_of(const char* url);

private:
    static int open(AVFormatContext* context, AVIOContext** io, const char* url, int flags, AVDictionary** options) noexcept;

    std::string host_;
    std::string hostName_;     // as the caller wrote it ("cam.local", "[fe80::9]"); "" for none
    std::string hostNameKey_;  // as host_of would split it
    int (*next_)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) = nullptr;
};

// The AVIO callbacks over tc::TranscoderSource and tc::TranscoderSink (opaque is the object).
int source_read_packet(void* opaque, uint8_t* buffer, int size) noexcept;
int sink_write_packet(void* opaque, uint8_t* buffer, int size) noexcept;

}  // namespace ff

namespace tc {

// Sources and sinks over an AVIO context of their own, which the pipeline hands to FFmpeg directly.
class AvioContextTranscoderSource : public TranscoderSource {
public:
    explicit AvioContextTranscoderSource(ff::AvioContextPtr context) : context_(std::move(context)) {}
    std::string name() override { return "(avio context)"; }
    std::optional<std::vector<std::uint8_t>> read(std::int32_t count) override;
    AVIOContext* context() const { return context_.get(); }

private:
    ff::AvioContextPtr context_;
};

class AvioContextTranscoderSink : public TranscoderSink {
public:
    explicit AvioContextTranscoderSink(ff::AvioContextPtr context) : context_(std::move(context)) {}
    std::string name() override { return "(avio context)"; }
    bool isOpen() override { return !avio_feof(context_.get()); }
    std::int32_t write(const std::optional<std::vector<std::uint8_t>>& bytes) override;
    AVIOContext* context() const { return context_.get(); }

private:
    ff::AvioContextPtr context_;
};

}  // namespace tc
