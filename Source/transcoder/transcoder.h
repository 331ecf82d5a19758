#pragma once
// The transcoder as the rest of the hub sees it: one media source in, one container out.
//
//   auto transcoder = tc::TranscoderFactory::make(options);   // initialises FFmpeg once
//   transcoder->setSourceUrl("rtsp://192.168.1.20/live");     // or setSource(byte source)
//   transcoder->setSourceHostName("cam.local");               // when the URL names its address in place of it
//   transcoder->setSink(sink);                                // MPEG-TS and MP4 output
//   transcoder->setTempPath(directory);                       // HLS output: playlist.m3u8 and N.ts
//   transcoder->start(callback);                              // returns at once
//   ...
//   transcoder->stop(/*wait=*/true);                          // output finished, trailer written
//
// Setters come before start(); start() is called once. A session runs on threads of its own and
// keeps the transcoder alive until it ends; every failure ends it, is logged, and is reported only
// through the callback's done(), called once. A URL source is opened with a protocol whitelist
// (http, https, rtsp over tcp/udp/rtp): local files and container tricks (file:, concat:,
// subfile:) are never read. What it opens besides (a playlist's segments) is on the URL's host
// only. A source host name is the name the URL's host (an address, judged by the caller) goes by:
// it is sent as HTTP's Host (with the port the opened URL names), is the name TLS checks the
// certificate against (a numeric host gets no server name indication), and an open that names it
// goes to the URL's address instead. No FFmpeg type appears here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transcoder/transcoder_options.h"

namespace tc {

class TempPath;

// Bytes in: read(n) gives at most n bytes; an empty optional ends the input.
class TranscoderSource {
public:
    virtual ~TranscoderSource() = default;
    virtual std::string name() = 0;
    virtual std::optional<std::vector<std::uint8_t>> read(std::int32_t count) = 0;
};

// Bytes out: write() returns the number of bytes taken (fewer than given is a failure); while
// isOpen() is false the transcoder stops reading its source.
class TranscoderSink {
public:
    virtual ~TranscoderSink() = default;
    virtual std::string name() = 0;
    virtual bool isOpen() = 0;
    virtual std::int32_t write(const std::optional<std::vector<std::uint8_t>>& bytes) = 0;
};

class TranscoderCallback {
public:
    virtual ~TranscoderCallback() = default;
    virtual void done() = 0;
};

// How far a session has got with opening its source (see Transcoder::waitForOpen).
enum class TranscoderOpening : std::int32_t { PENDING = 0, OPEN = 1, FAILED = 2 };

class Transcoder {
public:
    virtual ~Transcoder() = default;
    virtual void setSource(std::shared_ptr<TranscoderSource> source) = 0;
    virtual void setSourceUrl(std::string url) = 0;
    // "" (the default): the URL's host goes by no other name.
    virtual void setSourceHostName(std::string name) = 0;
    virtual void setSink(std::shared_ptr<TranscoderSink> sink) = 0;
    // Wipes and recreates the directory, which the transcoder keeps while it lives.
    virtual void setTempPath(std::string path) = 0;
    virtual void start(std::shared_ptr<TranscoderCallback> callback) = 0;
    virtual bool isRunning() = 0;
    virtual void stop(bool wait) = 0;
    virtual void waitForStop() = 0;
    // Waits at most `seconds` for the started session to open its source and write its output's
    // head (OPEN), or to end before it did (FAILED); PENDING when neither happened in that time.
    virtual TranscoderOpening waitForOpen(double seconds) = 0;
};

// Takes every byte and keeps none (logging what arrives).
class DummyTranscoderSink : public TranscoderSink {
public:
    std::string name() override { return "(dummy sink)"; }
    bool isOpen() override { return true; }
    std::int32_t write(const std::optional<std::vector<std::uint8_t>>& bytes) override;
};

class TranscoderFactory {
public:
    static void ffInit();
    // ffInit(), and the codecs of a first transcode readied, so that it starts sooner.
    static void warmUp();
    static std::shared_ptr<TranscoderSink> makeDummySink();
    static std::shared_ptr<Transcoder> make(const TranscoderOptions& options);
};

}  // namespace tc
