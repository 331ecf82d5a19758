#pragma once
// Decodes the packets of one input stream into frames (internal to Source/transcoder).
//
//   tc::Decoder decoder(inputStream);
//   decoder.decode(packet, [](const AVFrame* frame) { ... });  // null frame: end of stream
//   decoder.decode(nullptr, callback);                          // flush
//
// A frame handed to the callback is the decoder's own and valid during the call only. When the
// working context stops turning keyframes into pictures after it has produced some, a second
// context is started on the same stream and takes over as soon as it yields a picture. Decoding
// is in software: the hub uses no hardware decoder. One thread at a time.

#include <memory>

#include "transcoder/frame_processor.h"

namespace tc {

class Decoder {
public:
    explicit Decoder(AVStream* stream);
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void decode(const AVPacket* packet, const FrameCallback& callback);
    const AVCodecContext* codec_context() const { return primary->codec_context.get(); }

    class Context {
    public:
        explicit Context(AVStream* stream);
        void send_packet(const AVPacket* packet, const FrameCallback& callback);
        void receive_frames(const FrameCallback& callback);
        AVPixelFormat choose_pixel_format(const AVPixelFormat* formats);

        ff::CodecContextPtr codec_context;
        ff::FramePtr frame;
    };

private:
    AVStream* stream;
    std::unique_ptr<Context> primary;
    std::unique_ptr<Context> secondary;
    bool primary_spun_up = false;
};

}  // namespace tc
