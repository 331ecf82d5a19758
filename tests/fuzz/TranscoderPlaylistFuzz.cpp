// A transcode source's HLS playlist as a camera or media server serves it: FFmpeg's playlist
// reader opens what it names (segments, keys, nested playlists) through the source-host
// confinement, which lets only the source's host through: its address, or the name it was judged
// for ("camera.example"), which goes to the address and is every HTTP open's Host. Every open
// that passes is served here, from memory, with the same playlist, so nothing leaves the process.
//
// Input: the playlist text.
extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "transcoder/ffmpeg_glue.h"

namespace {

// A closed loopback port: the source's host, which nothing here ever connects to.
constexpr const char* kPlaylistSource = "http://127.0.0.1:9/live/index.m3u8";
constexpr const char* kPlaylistSourceName = "camera.example";
constexpr int kPlaylistBufferSize = 4096;
// Nested playlists may name each other without end.
constexpr int kPlaylistOpens = 32;

struct PlaylistReading {
    std::span<const std::uint8_t> playlist;
    std::size_t offset = 0;
};

// What one fuzz input's opens share (FFmpeg's callbacks carry no pointer of ours: the context's
// opaque belongs to the confinement).
struct PlaylistServer {
    std::span<const std::uint8_t> playlist;
    std::vector<std::unique_ptr<PlaylistReading>> readings;
    int opens = 0;
};
thread_local PlaylistServer* tPlaylistServer = nullptr;

int readPlaylist(void* opaque, std::uint8_t* buffer, int size) {
    auto& reading = *static_cast<PlaylistReading*>(opaque);
    const std::size_t count = std::min(static_cast<std::size_t>(size), reading.playlist.size() - reading.offset);
    if (count == 0) return AVERROR_EOF;
    std::memcpy(buffer, reading.playlist.data() + reading.offset, count);
    reading.offset += count;
    return static_cast<int>(count);
}

AVIOContext* servePlaylist() {
    PlaylistServer& server = *tPlaylistServer;
    server.readings.push_back(std::make_unique<PlaylistReading>(PlaylistReading{server.playlist}));
    return ff::make_avio_context(kPlaylistBufferSize, false, server.readings.back().get(), &readPlaylist, nullptr, nullptr).release();
}

int openServed(AVFormatContext*, AVIOContext** io, const char* url, int, AVDictionary** options) {
    fuzzCheck(url && ff::SourceHostConfinement::host_of(url) == "127.0.0.1", "only the source's address is opened");
    const AVDictionaryEntry* headers = options ? av_dict_get(*options, "headers", nullptr, 0) : nullptr;
    const std::string_view scheme(url, std::strcspn(url, ":"));
    fuzzCheck(scheme != "http" || (headers && std::string_view(headers->value).starts_with("Host: camera.example")),
              "every HTTP open names the source's host as it was written");
    if (++tPlaylistServer->opens > kPlaylistOpens) return AVERROR(EIO);
    *io = servePlaylist();
    return 0;
}

// A live playlist is read again after its target duration: FFmpeg waits for that unless told to
// give up, which the waits alone ask.
int interrupted(void*) { return 1; }

int closeServed(AVFormatContext*, AVIOContext* io) {
    ff::AvioContextDeleter{}(io);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    static const AVInputFormat* const hls = [] {
        av_log_set_level(AV_LOG_QUIET);
        return av_find_input_format("hls");
    }();
    PlaylistServer server;
    server.playlist = std::span(data, size);
    tPlaylistServer = &server;
    AVFormatContext* context = avformat_alloc_context();
    fuzzCheck(context != nullptr, "a context is made");
    context->pb = servePlaylist();
    context->io_open = &openServed;
    context->io_close2 = &closeServed;
    context->interrupt_callback = {&interrupted, nullptr};
    ff::SourceHostConfinement confinement;
    confinement.install(context, kPlaylistSource, kPlaylistSourceName);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "http,https,tls,tcp,udp,rtp", 0);
    // Reusing a connection asks for FFmpeg's own HTTP reader behind the served one.
    av_dict_set(&options, "http_persistent", "0", 0);
    AVIOContext* top = context->pb;
    if (avformat_open_input(&context, kPlaylistSource, hls, &options) == 0) avformat_close_input(&context);
    av_dict_free(&options);
    // A context that fails to open is freed by FFmpeg; a custom top-level reader stays the caller's.
    ff::AvioContextDeleter{}(top);
    tPlaylistServer = nullptr;
    return 0;
}
