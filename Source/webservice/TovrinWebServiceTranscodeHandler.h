#pragma once
// TovrinWebServiceTranscodeHandler: GET "/transcode", through which a handset's player plays a
// camera or media source through the transcoder.
//
//   /transcode?sourceUrl=<url>&player=<id>[&containerType=hls|mpegts|mp4][&videoType=...]...
//       HLS (the default): 307 to "/transcode?hlsSession=<id>&player=<id>", whose playlist lists
//       its chunks as "/transcode?hlsSession=<id>&chunk=<n>.ts"; MPEG-TS and MP4: the stream
//       itself as a chunked response
//   /transcode?hlsSession=<id>[&chunk=<n>.ts|playlist.m3u8]   the playlist, or one chunk
//   /transcode?playerStopped=<id>                               the player has gone
//   /transcode?playerLastSeenQuery=<id>                         {"player", "lastSeen": seconds}
//
// "sourceUrl" must be an http, https or rtsp URL whose host is an address (in any spelling:
// "2130706433" and "0x7f000001" are 127.0.0.1) or a configured device's address as written (a
// name is looked up only then). Every address the host gives must be a configured device's (its
// address written as the URL's host, or that address in any spelling) or a neighbour on one of
// the hub's own interface networks; on this machine (loopback, 0.0.0.0, the hub's own addresses)
// and on the link (169.254/16, fe80::/10) only a device's own port (its scheme's when it names
// none) is the device. Otherwise 400; a device's name that resolves to nothing is 502. The
// transcoder then connects to the first address judged, never to the name again: the URL it gets
// names that address, with the host as written as HTTP's Host (and TLS's name to check). It opens
// it with a protocol whitelist, on that host only. "chunk" names are "<digits>.ts" or
// "playlist.m3u8" only; "chunkDuration" is at most 30 (s), "chunkCount" at most 60.
// From outside the home network the API's cookie gate applies as on every protected route.
//
// At most four transcodes run at once, HLS sessions and streams together (HlsServiceManager): a
// new one beyond them is answered 503 with the reason. A stream goes at the pace its player reads
// it; one whose player takes nothing for 120 s ends, and every stream's transcoder ends when its
// connection closes.
//
// In a process that is not the hub but reaches its hub over remote access (TranscodeProxy), every
// request is forwarded to the hub's route instead, with the bit rate that the measured chunk
// transfers allow per player as "dynamicBitRate" (TransferRateTracker); the hub's status, body
// and content headers come back. No answer within 30 s: 504.

#include <optional>
#include <string>

#include "webservice/TovrinWebServiceHandler.h"

namespace tc {
struct TranscoderOptions;
}
class TranscodeProxy;

class TovrinWebServiceTranscodeHandler : public TovrinWebServiceHandler {
public:
    using TovrinWebServiceHandler::TovrinWebServiceHandler;
    static std::optional<std::string> endpoint() { return "/transcode"; }
    static std::optional<std::string> method() { return "GET"; }
    ResponsePointer handle() override;

    // What the route makes of a source URL (see above).
    struct JudgedSource {
        enum class Verdict { refused, unresolved, allowed };
        Verdict verdict = Verdict::refused;
        std::string url;       // allowed: the source's URL with the judged address in place of its host
        std::string hostName;  // allowed: the host as written, when the URL names an address in its place
        std::string problem;   // unresolved: the resolver's reason
    };
    static JudgedSource judgeSourceURL(std::string_view url);
    // How long a forwarded request waits for the hub (30 s; nothing restores the default).
    static void setProxyTimeoutForTesting(std::optional<double> seconds);
    // How long a streamed transcode waits for a player that takes nothing (120 s; nothing restores it).
    static void setStalledReaderTimeoutForTesting(std::optional<double> seconds);

private:
    ResponsePointer handleByProxy(TranscodeProxy& proxy);
    std::string proxyRequestPath();
    ResponsePointer handleLocally();
    ResponsePointer handleWithPlayerLastSeenQuery(const std::string& player);
    ResponsePointer handleWithPlayerStopped(const std::string& player);
    ResponsePointer handleWithSessionID(const std::string& id);
    ResponsePointer handleWithTranscoderOptions(const tc::TranscoderOptions& options, const std::string& player);

    std::optional<std::string> raw(const char* name);
    std::optional<std::string> decoded(const char* name);
};
