// Speed of the feedback readers on large replies: a 1 MiB VLC playlist through the VLC reply parser,
// against a bare expat pass over the same bytes (the floor any parser over expat pays), and the same
// reply through the XML element tree; and receiver frames cut from a full device buffer.
#include <cstdint>
#include <span>
#include <string>

#include <benchmark/benchmark.h>

#include "ExpatPass.h"
#include "protocols/ReceiverFrames.h"
#include "feedback/VLCResponseParser.h"
#include "feedback/XMLElementTree.h"

namespace {

// A playlist as VLC writes it, with nested folders, grown to at least `size` bytes.
std::string vlcPlaylist(std::size_t size) {
    std::string reply = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>\n\n\n<node ro=\"rw\" name=\"\" id=\"0\">\n"
                        "<node ro=\"ro\" name=\"Playlist\" id=\"1\">\n";
    int id = 2;
    while (reply.size() < size) {
        reply += "<node ro=\"rw\" name=\"Album " + std::to_string(id) + "\" id=\"" + std::to_string(id) + "\">\n";
        ++id;
        for (int track = 1; track <= 12; ++track, ++id) {
            reply += "<leaf uri=\"file:///srv/music/Artist%20" + std::to_string(id % 97) + "/Track%20" + std::to_string(track) +
                     "%20%26%20More.mp3\" duration=\"" + std::to_string(180 + id % 120) + "\" ro=\"rw\" name=\"Track " +
                     std::to_string(track) + " &amp; More.mp3\" id=\"" + std::to_string(id) + "\"/>\n";
        }
        reply += "</node>\n";
    }
    reply += "</node></node>";
    return reply;
}

const std::string& playlistReply() {
    static const std::string reply = vlcPlaylist(1 << 20);
    return reply;
}

void BM_VLCPlaylist1MiB(benchmark::State& state) {
    const std::string& reply = playlistReply();
    for (auto _ : state) {
        auto parser = VideoLANHTTPParser::initWithStatusResponse(reply, VideoLANHTTPParser::modePlaylist);
        benchmark::DoNotOptimize(parser->parse());
        benchmark::DoNotOptimize(parser->parseResults().count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_VLCPlaylist1MiB)->Unit(benchmark::kMillisecond);

// Reference: expat alone, with element and text handlers that only count.
void BM_ExpatPassReference1MiB(benchmark::State& state) {
    const std::string& reply = playlistReply();
    for (auto _ : state) benchmark::DoNotOptimize(expatPassEvents(reply));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ExpatPassReference1MiB)->Unit(benchmark::kMillisecond);

void BM_XMLElementTree1MiB(benchmark::State& state) {
    const std::string& reply = playlistReply();
    for (auto _ : state) {
        auto parser = XMLParser::initWithXMLString(reply);
        benchmark::DoNotOptimize(parser->parse());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_XMLElementTree1MiB)->Unit(benchmark::kMillisecond);

// A device buffer at its cap (256 KiB) full of short eISCP frames, cut the way a pass cuts it.
void BM_EISCPFramesFullBuffer(benchmark::State& state) {
    Bytes stream;
    const std::string message = "!1MVL2A\x1a\r\n";
    while (stream.size() < 256 * 1024) {
        stream.insert(stream.end(), {'I', 'S', 'C', 'P', 0, 0, 0, 16, 0, 0, 0, static_cast<std::uint8_t>(message.size()), 1, 0, 0, 0});
        stream.insert(stream.end(), message.begin(), message.end());
    }
    std::size_t frames = 0;
    for (auto _ : state) {
        std::size_t used = 0;
        while (used < stream.size()) {
            const ReceiverFrameCut cut = nextEISCPFrame(std::span<const std::uint8_t>(stream).subspan(used));
            if (cut.kind == ReceiverFrameCut::Kind::Wait) break;
            used += cut.consumed;
            ++frames;
        }
        benchmark::DoNotOptimize(used);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_EISCPFramesFullBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace
