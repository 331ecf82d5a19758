#pragma once
// Real media peers for the transcoder's tests: sources made by ffmpeg, served over HTTP (python3)
// and RTSP (GStreamer's RTSP server), and what ffprobe and ffmpeg make of an output.
//
//   std::string whyNot;
//   auto source = MediaPeers::makeSource(dir, "clip.ts", {.seconds = 3}, &whyNot);   // testsrc + sine
//   auto http = MediaPeers::startHttpServer(dir, &whyNot);     // http->url("clip.ts")
//   auto rtsp = MediaPeers::startRtspServer(*source, &whyNot); // rtsp->url("live")
//   MediaProbe probe = MediaPeers::probe(playlistPath);       // streams, duration, packets
//   MediaPeers::playsThrough(playlistPath)                    // ffmpeg -i ... -f null - exits 0
//
// Missing programs give nothing and the reason (tests then skip). Servers bind free loopback
// ports and stop when their object goes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class PeerProcess;

struct MediaSourceSpec {
    double seconds = 3;
    int width = 160;
    int height = 120;
    int frameRate = 25;
    bool video = true;
    bool audio = true;
    std::string videoCodec = "libx264";  // "mpeg2video" and others make a source that must be re-encoded
    int videoBitRate = 0;  // bits per second, held constant (x264 pads with filler); 0: the encoder's choice
    std::string audioCodec = "aac";
    int audioChannels = 1;
};

class MediaServer {
public:
    MediaServer(std::unique_ptr<PeerProcess> process, std::string scheme, std::uint16_t port);
    ~MediaServer();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    std::unique_ptr<PeerProcess> process_;
    std::string scheme_;
    std::uint16_t port_;
};

struct MediaProbe {
    struct Packet {
        int stream = 0;
        std::optional<double> pts, dts;  // seconds
        std::optional<double> duration;  // seconds
        bool key = false;
    };
    std::vector<std::string> streamTypes;   // "video", "audio", in stream order
    std::vector<std::string> codecs;        // "h264", "aac"
    double duration = 0;                    // seconds, 0 when unknown
    std::vector<Packet> packets;
    bool ok = false;
    // Per stream, DTS never goes back (and never repeats).
    bool monotonic() const;
};

class MediaPeers {
public:
    static bool available(std::string* whyNot);  // ffmpeg and ffprobe
    static std::optional<std::string> makeSource(const std::string& directory, const std::string& name, const MediaSourceSpec& spec,
                                                 std::string* whyNot);
    static std::unique_ptr<MediaServer> startHttpServer(const std::string& root, std::string* whyNot);
    static std::unique_ptr<MediaServer> startRtspServer(const std::string& file, std::string* whyNot);
    static MediaProbe probe(const std::string& pathOrUrl);
    static bool playsThrough(const std::string& pathOrUrl, std::string* output = nullptr);
};
