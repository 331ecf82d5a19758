/*
 * Builds ffmpeg command lines for test clips, starts python3 scripts that serve them, and turns
 * ffprobe's text into a MediaProbe. Programs that run to their end go through LocalServers::run.
 * Servers go through mediaStartReporting, which reads the port from the line the script reports
 * and hands the process to a MediaServer. Failures in making a source or starting a server are
 * written to *whyNot without a null check, so callers must pass a real string there.
 */
#include "support/MediaPeers.h"

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "support/HostControlPeers.h"
#include "support/LocalServers.h"

MediaServer::MediaServer(std::unique_ptr<PeerProcess> process, std::string scheme, std::uint16_t port)
    : process_(std::move(process)), scheme_(std::move(scheme)), port_(port) {}

// Defined here because the header only declares PeerProcess, and unique_ptr needs the complete
// type to delete it.
MediaServer::~MediaServer() = default;

std::string MediaServer::url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// Packets of different streams are interleaved, so the last DTS is kept for each stream. Stream 0
// at 0.00 and 0.04 with stream 1 at 0.02 between them passes; a second 0.04 on stream 0 fails. A
// packet without DTS fails too, but an empty packet list passes, so check ok or packets as well.
bool MediaProbe::monotonic() const {
    std::map<int, double> last;
    for (const Packet& packet : packets) {
        if (!packet.dts) return false;
        const auto found = last.find(packet.stream);
        if (found != last.end() && *packet.dts <= found->second) return false;
        last[packet.stream] = *packet.dts;
    }
    return true;
}

bool MediaPeers::available(std::string* whyNot) { return LocalServers::havePrograms({"ffmpeg", "ffprobe"}, whyNot); }

std::optional<std::string> MediaPeers::makeSource(const std::string& directory, const std::string& name, const MediaSourceSpec& spec,
                                                  std::string* whyNot) {
    if (!available(whyNot)) return std::nullopt;
    const std::string path = directory + "/" + name;
    const std::string seconds = std::to_string(spec.seconds);
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    // ffmpeg applies options to the next file named, so the inputs come first and the encoder
    // options follow them, right before the output path.
    if (spec.video) {
        for (const std::string& word : {std::string("-f"), std::string("lavfi"), std::string("-i"),
                                        "testsrc=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                                            ":rate=" + std::to_string(spec.frameRate)})
            argv.push_back(word);
    }
    if (spec.audio) {
        for (const std::string& word : {std::string("-f"), std::string("lavfi"), std::string("-i"),
                                        std::string("sine=frequency=440:sample_rate=48000")})
            argv.push_back(word);
    }
    // The generated inputs have no end of their own; this limit on the output is what makes ffmpeg
    // stop.
    for (const std::string& word : {std::string("-t"), seconds}) argv.push_back(word);
    if (spec.video) {
        // A keyframe interval equal to the frame rate gives at least one keyframe a second, for
        // example every 25 frames at 25 frames per second.
        for (const std::string& word : {std::string("-c:v"), spec.videoCodec, std::string("-g"), std::to_string(spec.frameRate),
                                        std::string("-pix_fmt"), std::string("yuv420p")})
            argv.push_back(word);
        // Equal minimum and maximum rates with a buffer of half a second hold the rate steady:
        // 1000000 bits per second gets a buffer of 500000 bits.
        if (spec.videoBitRate > 0) {
            const std::string rate = std::to_string(spec.videoBitRate);
            for (const std::string& word : {std::string("-b:v"), rate, std::string("-minrate"), rate, std::string("-maxrate"), rate,
                                            std::string("-bufsize"), std::to_string(spec.videoBitRate / 2)})
                argv.push_back(word);
            // This option belongs to x264, so other encoders are not given it.
            if (spec.videoCodec == "libx264")
                for (const std::string& word : {std::string("-x264-params"), std::string("nal-hrd=cbr")}) argv.push_back(word);
        }
    }
    if (spec.audio) {
        for (const std::string& word : {std::string("-c:a"), spec.audioCodec, std::string("-ac"), std::to_string(spec.audioChannels)})
            argv.push_back(word);
    }
    argv.push_back(path);
    std::string output;
    if (!LocalServers::run(argv, &output)) {
        *whyNot = "ffmpeg could not make " + name + ": " + output;
        return std::nullopt;
    }
    return path;
}

namespace {

std::unique_ptr<MediaServer> mediaStartReporting(const std::vector<std::string>& argv, const std::string& scheme, std::string* whyNot) {
    std::string line;
    auto process = PeerProcess::startReportingLine(argv, &line, whyNot);
    if (!process) return nullptr;
    // atoi gives 0 for text that does not start with a number, so such a line counts as no port.
    // Returning then also destroys process.
    const int port = std::atoi(line.c_str());
    if (port <= 0) {
        *whyNot = argv[1] + " reported no port";
        return nullptr;
    }
    return std::make_unique<MediaServer>(std::move(process), scheme, static_cast<std::uint16_t>(port));
}

// ffprobe prints "N/A" for a time it does not know. Other text has to start with a number, or stod
// throws.
std::optional<double> mediaSeconds(const std::string& text) {
    if (text.empty() || text == "N/A") return std::nullopt;
    return std::stod(text);
}

}  // namespace

std::unique_ptr<MediaServer> MediaPeers::startHttpServer(const std::string& root, std::string* whyNot) {
    if (!std::filesystem::exists("/usr/bin/python3")) {
        *whyNot = "Debian's python3 is not installed";
        return nullptr;
    }
    return mediaStartReporting({"/usr/bin/python3", LocalServers::testsDirectory() + "/fixtures/transcoder/http-file-server.py", root}, "http",
                               whyNot);
}

std::unique_ptr<MediaServer> MediaPeers::startRtspServer(const std::string& file, std::string* whyNot) {
    // A trial import in its own python3 run tells a missing library apart from a server script
    // that fails to start.
    std::string output;
    // Debian's python3 with GObject introspection and GStreamer's RTSP server.
    if (!LocalServers::run({"/usr/bin/python3", "-c",
                            "import gi; gi.require_version('GstRtspServer', '1.0'); from gi.repository import GstRtspServer"},
                           &output)) {
        *whyNot = "GStreamer's RTSP server for python3 is missing (gir1.2-gst-rtsp-server-1.0, python3-gi)";
        return nullptr;
    }
    return mediaStartReporting({"/usr/bin/python3", LocalServers::testsDirectory() + "/fixtures/transcoder/rtsp-server.py", file}, "rtsp",
                               whyNot);
}

// Runs ffprobe twice, first for streams and duration, then for packets. ok is set only after both
// succeed, so a failed second run leaves the stream fields filled in with ok false.
MediaProbe MediaPeers::probe(const std::string& pathOrUrl) {
    MediaProbe probe;
    std::string output;
    if (!LocalServers::run({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_type,codec_name:format=duration", "-of",
                            "default=noprint_wrappers=1", pathOrUrl},
                           &output))
        return probe;
    std::istringstream lines(output);
    std::set<std::string> seen;
    bool repeated = false;  // a playlist lists its streams once more under its program
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        // The index line comes first in each stream's block, so this flag holds for the codec
        // lines after it. With indexes 0, 1, 0, 1 the second pair adds nothing.
        if (key == "index") repeated = !seen.insert(value).second;
        if (key == "codec_name" && !repeated) probe.codecs.push_back(value);
        if (key == "codec_type" && !repeated) probe.streamTypes.push_back(value);
        if (key == "duration") probe.duration = mediaSeconds(value).value_or(0);
    }
    if (!LocalServers::run({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time,dts_time,duration_time,flags", "-of",
                            "csv=p=0", pathOrUrl},
                           &output))
        return probe;
    std::istringstream packets(output);
    for (std::string line; std::getline(packets, line);) {
        std::istringstream fields(line);
        std::string stream, pts, dts, duration, flags;
        // A line looks like "0,1.40,1.36,0.04,K__". One without a stream and a pts field is
        // skipped; later fields that are absent stay empty and become nullopt.
        if (!std::getline(fields, stream, ',') || !std::getline(fields, pts, ',')) continue;
        std::getline(fields, dts, ',');
        std::getline(fields, duration, ',');
        std::getline(fields, flags, ',');
        probe.packets.push_back({std::atoi(stream.c_str()), mediaSeconds(pts), mediaSeconds(dts), mediaSeconds(duration), flags.find('K') != std::string::npos});
    }
    probe.ok = true;
    return probe;
}

// Decodes the whole input and throws the result away. -xerror makes ffmpeg stop with a failure on
// an error, and the printed text is searched as well, since messages can appear even when the exit
// status is 0. "rror" matches both "Error" and "error".
bool MediaPeers::playsThrough(const std::string& pathOrUrl, std::string* output) {
    std::string text;
    const bool ok = LocalServers::run({"ffmpeg", "-hide_banner", "-v", "error", "-xerror", "-i", pathOrUrl, "-f", "null", "-"}, &text);
    if (output) *output = text;
    return ok && text.find("rror") == std::string::npos;
}
