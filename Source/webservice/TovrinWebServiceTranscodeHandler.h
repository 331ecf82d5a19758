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
// "sourceUrl" must be an http, https or rtsp URL whose host is a configured device's address, or
// an address literal on one of the hub's own interface networks (never the hub itself, its
// loopback or a link-local neighbour, unless a device is configured there); the transcoder opens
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

    // Whether a source may be handed to the transcoder (see above).
    static bool isAllowedSourceURL(std::string_view url);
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
