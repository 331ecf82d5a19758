/*
 * Serves media sources to players as transcoded streams, either by forwarding the request through
 * an installed TranscodeProxy or by running the transcoder here. Local requests are told apart by
 * their query: questions about a player, then the playlist or a chunk of an HLS session, and
 * otherwise a new transcode. A new one has its options parsed and its source judged against the
 * configured devices and the hub's networks; it then becomes a session the player is redirected
 * to, or a chunked response fed by ResponseTranscoderSink. The installed proxy and the players'
 * last-seen times are shared by all requests, each behind its own mutex.
 */
#include "webservice/TovrinWebServiceTranscodeHandler.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "config/TovrinConfiguration.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringEscaping.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "net/HomeNetwork.h"
#include "net/IPAddress.h"
#include "net/URL.h"
#include "platform/Format.h"
#include "transcoder/transcoder.h"
#include "webservice/HlsServiceManager.h"
#include "webservice/TranscodeProxy.h"
#include "webservice/TransferRateTracker.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// A query parameter the route cannot use: answered 400 with the reason.
class TranscodeArgumentException : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A streamed transcode waits while this much of its output is not yet taken by the socket: the
// player's reading paces the transcoder (each write is at most the muxer's 1 MiB buffer).
constexpr std::size_t kTranscodeQueuedBytesHighWater = 2 * 1024 * 1024;
// Far above what the pacing lets wait: only a stream that stops being paced meets it.
constexpr std::size_t kTranscodeMaximumQueuedBytes = 8 * 1024 * 1024;
// A player that takes nothing for this long has stopped reading: its transcoder ends.
std::atomic<double> transcodeStalledReaderSeconds{TovrinWebServiceConnection::streamingIdleTimeout};
// The sink polls the queue at this interval instead of being woken, so it notices room, a closed
// connection or a stalled reader up to about 10 ms late.
constexpr auto kTranscodePacingSlice = std::chrono::milliseconds(10);

// A direct stream's source opens in this time (FFmpeg's own network time-outs are 10 s) or is
// answered as a failure.
constexpr double kTranscodeOpenSeconds = 30;

// The bounds of a session's chunks: their length, and how many a live playlist lists.
constexpr std::int32_t kTranscodeMaximumChunkDuration = 30;
// Together the two bounds limit a live playlist to 30 x 60 = 1800 seconds of stream.
constexpr std::int32_t kTranscodeMaximumChunkCount = 60;

// A forwarded request the hub has not answered by then is given up (the proxy's own limit too).
constexpr double kTranscodeProxyTimeoutSeconds = 30;
// Atomic because the testing setter may change it while requests read it.
std::atomic<double> transcodeProxyTimeoutSeconds{kTranscodeProxyTimeoutSeconds};

std::mutex transcodeProxyMutex;
// Guarded by transcodeProxyMutex; null while no proxy is installed.
std::shared_ptr<TranscodeProxy> transcodeInstalledProxy;

// What the connection to the hub carries, for every forwarded request of the process.
TransferRateTracker& transcodeRateTracker() {
    // Built on the first call and not deleted, so that requests still running while the process
    // ends find it intact.
    static auto* const tracker = new TransferRateTracker();
    return *tracker;
}

OverlappedTransferMeasurement& transcodeTransferMeasurement() {
    // Holds on to the tracker, which this call builds first if need be; neither is destroyed, so
    // their order at exit does not matter.
    static auto* const measurement = new OverlappedTransferMeasurement(transcodeRateTracker());
    return *measurement;
}

// The hub's reply headers that describe its own connection, not the content.
bool transcodeIsHopHeader(const std::string& name) {
    // Transfer-Encoding too: the body arrives here whole, and goes out with its own framing.
    for (const char* hop : {"Server", "Date", "Connection", "Keep-Alive", "Content-Length", "Transfer-Encoding"})
        if (name == hop) return true;
    return false;
}

std::mutex transcodePlayersMutex;
// Guarded by transcodePlayersMutex. The times are from the steady clock, so setting the wall clock
// does not change how long ago a player was seen.
std::map<std::string, std::chrono::steady_clock::time_point> transcodePlayerLastSeen;

// Writes the transcoder's output into the chunked response at the pace the player reads it (on the
// transcoder's write task, which waits, and the whole pipeline with it).
class ResponseTranscoderSink : public tc::TranscoderSink {
public:
    explicit ResponseTranscoderSink(std::shared_ptr<TovrinWebServiceResponse> response) : response_(std::move(response)) {}
    std::string name() override { return "HTTP streaming response"; }
    // Once the reader has stalled the sink stays closed, even if the player starts to read again.
    bool isOpen() override { return !stalled_ && !response_->isDataWriterClosed(); }
    // Returns the number of bytes taken. 0 means that nothing was queued: no input, a closed
    // connection or a stalled reader.
    std::int32_t write(const std::optional<std::vector<std::uint8_t>>& bytes) override {
        if (!bytes || bytes->empty() || stalled_) return 0;
        // The time allowed starts anew with each write, so a slow player that lets each write
        // through in time is not cut off.
        const auto stalledAt = std::chrono::steady_clock::now() + std::chrono::duration<double>(transcodeStalledReaderSeconds.load());
        std::size_t queued = response_->queuedLength();
        // Waits on what is already queued, before adding this write. With just 2 MiB waiting a 1
        // MiB write goes through at once and leaves 3 MiB, well under the 8 MiB the response is
        // limited to.
        while (queued > kTranscodeQueuedBytesHighWater) {
            // A player that has hung up ends the wait at once instead of holding the write task
            // until the time-out.
            if (response_->isDataWriterClosed()) return 0;
            if (std::chrono::steady_clock::now() >= stalledAt) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "/transcode: The player has stopped reading (%lu bytes waiting); ending its stream",
                                 static_cast<unsigned long>(queued));
                // Makes isOpen false and later writes return at once, so the transcoder does not
                // wait the full time again for the same player.
                stalled_ = true;
                return 0;
            }
            std::this_thread::sleep_for(kTranscodePacingSlice);
            queued = response_->queuedLength();
        }
        // Asked once more because the connection may have closed during the last sleep, or before
        // a write that did not have to wait.
        if (response_->isDataWriterClosed()) return 0;
        response_->addDataForWriting(*bytes);
        return static_cast<std::int32_t>(bytes->size());
    }

private:
    std::shared_ptr<TovrinWebServiceResponse> response_;
    // Atomic because isOpen may be asked on another thread than the one that is in write.
    std::atomic<bool> stalled_{false};
};

// Ends the chunked response when the transcoder has written its last bytes (without the last chunk
// the player would wait for more until its own time-out), and gives its place under the cap back.
class ResponseTranscoderEnd : public tc::TranscoderCallback {
public:
    ResponseTranscoderEnd(std::shared_ptr<TovrinWebServiceResponse> response, std::shared_ptr<tc::TranscoderSlot> slot)
        : response_(std::move(response)), slot_(std::move(slot)) {}
    void done() override {
        // The place is given back before the end of the stream goes out, so a player that sees the
        // end and asks for its next stream at once does not find its own old place still taken.
        slot_.reset();
        // Empty data is the mark that ends the chunked body.
        response_->addDataForWriting({});
    }

private:
    std::shared_ptr<TovrinWebServiceResponse> response_;
    std::shared_ptr<tc::TranscoderSlot> slot_;
};

// The answer when every place under the cap is taken: the player may try again once one ends.
TovrinWebServiceHandler::ResponsePointer transcodeBusyResponse() {
    // The status stands twice, in the JSON body and as the HTTP status, so the two have to be
    // changed together.
    const std::string message = stringWithFormat("Too many transcodes at once (%d); stop another one first", HlsServiceManager::maximumTranscodes);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "/transcode: %@", message);
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value("Busy"), 503, message), 503);
}

// As the platform reads integers: spaces, a sign, digits up to the first other character;
// no digits give 0; out of range saturates.
std::int64_t transcodeIntegerValue(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    // Takes a single sign: "--5" stops at the second one and gives 0.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::int64_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        // Held at 2147483648 after each digit, so the next multiplication by 10 stays far inside
        // 64 bits however long the number is. That limit is one above INT32_MAX so that
        // "-2147483648" still comes out exactly; the clamp at the end brings the positive case
        // down to 2147483647.
        value = std::min<std::int64_t>(value * 10 + (text[at] - '0'), std::int64_t{INT32_MAX} + 1);
    }
    value = negative ? -value : value;
    return std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX);
}

template <class Enum>
Enum transcodeKeyword(const std::optional<std::string>& value, Enum absent, const std::map<std::string, Enum>& keywords,
                      const std::string& invalid) {
    // A missing parameter takes the default, but one that is present has to be a known keyword: an
    // empty value throws too. The value is lower-cased before the lookup, so "HLS" and "hls" are
    // the same and the keys of the maps must be in lower case.
    if (!value) return absent;
    const auto found = keywords.find(lowercaseString(*value));
    if (found == keywords.end()) throw TranscodeArgumentException(invalid + *value);
    return found->second;
}

// Reads the transcode parameters through one function, which keeps the parsing apart from the
// request. Callers pass a lambda holding their this pointer, so a TranscodeQuery must not outlive
// the handler call that made it.
struct TranscodeQuery {
    std::function<std::optional<std::string>(const char*)> raw;

    std::optional<std::int32_t> positiveInt(const std::string& name, std::optional<std::int32_t> absent) const {
        const std::optional<std::string> value = raw(name.c_str());
        if (!value) return absent;
        const std::int64_t number = transcodeIntegerValue(*value);
        // "0", "-3" and "abc" are refused, the last because text without digits reads as 0.
        // "12abc" passes as 12, and "99999999999" as 2147483647.
        if (number < 1) throw TranscodeArgumentException(stringWithFormat("Invalid %@: %@", name, *value));
        return static_cast<std::int32_t>(number);
    }
    std::optional<std::int32_t> boundedInt(const std::string& name, std::int32_t maximum) const {
        const std::optional<std::int32_t> number = positiveInt(name, std::nullopt);
        // chunkDuration=30 passes and 31 is refused. The parameter can be read again without a
        // test here, since a number was found only because it is present.
        if (number && *number > maximum) throw TranscodeArgumentException(stringWithFormat("Invalid %@: %@ (at most %d)", name, *raw(name.c_str()), maximum));
        return number;
    }
    tc::StreamSelection selection(const std::string& name, tc::StreamSelection absent) const {
        return transcodeKeyword<tc::StreamSelection>(
            raw(name.c_str()), absent,
            {{"none", tc::StreamSelection::NONE}, {"first", tc::StreamSelection::FIRST}, {"all", tc::StreamSelection::ALL}},
            "Invalid " + name + ": ");
    }
    tc::BitRateOptions bitRate(const std::string& prefix, std::int32_t absent) const {
        tc::BitRateOptions options;
        // The absent value is always given, so this optional is not empty. With the prefix "video"
        // the names read are videoBitRate, videoMinBitRate and videoMaxBitRate; the last two leave
        // the transcoder's own defaults alone when they are missing.
        options.bitRate = *positiveInt(prefix + "BitRate", absent);
        if (auto minimum = positiveInt(prefix + "MinBitRate", std::nullopt)) options.minBitRate = *minimum;
        if (auto maximum = positiveInt(prefix + "MaxBitRate", std::nullopt)) options.maxBitRate = *maximum;
        return options;
    }
    tc::TranscoderOptions options() const {
        tc::TranscoderOptions options;
        options.container.type = transcodeKeyword<tc::ContainerType>(
            raw("containerType"), tc::ContainerType::HLS,
            {{"mpegts", tc::ContainerType::MPEGTS}, {"mp4", tc::ContainerType::MP4}, {"hls", tc::ContainerType::HLS}},
            "Invalid containerType: ");
        // Only the presence of the parameter counts here; the rate itself is read again where a
        // session is made or asked for. A value below 1 still throws at this point, before any
        // session exists.
        options.container.dynamicBitRate = positiveInt("dynamicBitRate", std::nullopt).has_value();
        if (auto duration = boundedInt("chunkDuration", kTranscodeMaximumChunkDuration)) options.container.chunkDuration = static_cast<float>(*duration);
        options.container.chunkCount = boundedInt("chunkCount", kTranscodeMaximumChunkCount);
        // The playlist's chunk addresses lead back to this route, with the hlsSession and chunk
        // parameters that handleWithSessionID reads.
        options.container.playlistUrlPrefix = "/transcode?hlsSession=%{id}&chunk=";
        options.video.streamSelection = selection("videoStreamSelection", tc::StreamSelection::FIRST);
        options.video.type = transcodeKeyword<tc::VideoType>(
            raw("videoType"), tc::VideoType::AVPLAYER,
            {{"passthrough", tc::VideoType::PASSTHROUGH}, {"h264", tc::VideoType::H264}, {"mjpeg", tc::VideoType::MJPEG},
             {"avplayer", tc::VideoType::AVPLAYER}},
            "Invalid videoType: ");
        // The default is 8 x 1024 x 1024; the audio default below is 256 x 1024.
        options.video.bitRate = bitRate("video", 8388608);
        options.audio.streamSelection = selection("audioStreamSelection", tc::StreamSelection::FIRST);
        options.audio.type = transcodeKeyword<tc::AudioType>(
            raw("audioType"), tc::AudioType::AVPLAYER,
            {{"passthrough", tc::AudioType::PASSTHROUGH}, {"mp3", tc::AudioType::MP3}, {"aac", tc::AudioType::AAC},
             {"ac3", tc::AudioType::AC3}, {"avplayer", tc::AudioType::AVPLAYER}},
            "Invalid audioType: ");
        options.audio.channelLayout = transcodeKeyword<tc::ChannelLayout>(
            raw("channels"), tc::ChannelLayout::AVPLAYER,
            {{"best", tc::ChannelLayout::BEST}, {"mono", tc::ChannelLayout::MONO}, {"stereo", tc::ChannelLayout::STEREO},
             {"avplayer", tc::ChannelLayout::AVPLAYER}},
            "Invalid channels: ");
        options.audio.bitRate = bitRate("audio", 262144);
        // Text is left out unless asked for, whereas video and audio default to their first
        // stream.
        options.text.streamSelection = selection("textStreamSelection", tc::StreamSelection::NONE);
        options.text.type = transcodeKeyword<tc::TextType>(
            raw("textType"), tc::TextType::AVPLAYER, {{"passthrough", tc::TextType::PASSTHROUGH}, {"avplayer", tc::TextType::AVPLAYER}},
            "Invalid textType: ");
        return options;
    }
};

// Expects a lower-case scheme. Anything but https and rtsp gets 80, which is right because
// judgeSourceURL lets no scheme but http through besides them.
std::uint16_t transcodeDefaultPort(const std::string& scheme) { return scheme == "https" ? 443 : scheme == "rtsp" ? 554 : 80; }

// Where the home's devices stand: each one's address as configured (lower-cased), that address
// when it is one in any spelling (a device's name is not looked up here), and its port (the
// scheme's own for a device that names none).
struct TranscodeDevice {
    std::string address;
    std::optional<IPAddress> numeric;
    std::int64_t port;
};

// Reads the configuration afresh for each source, so a device added or changed counts from the
// next request on. For an rtsp source a device without a port of its own is listed with 554, for
// an https one with 443.
std::vector<TranscodeDevice> transcodeDevices(std::uint16_t schemePort) {
    std::vector<TranscodeDevice> devices;
    for (const Value& device : TovrinConfiguration::shared().allDevices()) {
        const std::optional<std::string> address = device.objectForKey("address").asString();
        // A device without an address cannot be matched with a host, so it is left out.
        if (!address || address->empty()) continue;
        devices.push_back({lowercaseString(*address), IPAddress::numeric(*address), device.objectForKey("port").asInteger().value_or(schemePort)});
    }
    return devices;
}

// The URL with the address in place of its host, all else as written.
std::string transcodeURLAtAddress(const URL& url, const IPAddress& address) {
    const std::string_view specifier = url.resourceSpecifier().substr(2);  // after "//"
    const std::string_view authority = specifier.substr(0, specifier.find_first_of("/?#"));
    // The last "@" ends the user information, so a password that contains an "@" itself stays
    // whole.
    const std::size_t at = authority.rfind('@');
    const std::string userInformation = at == std::string_view::npos ? std::string() : std::string(authority.substr(0, at + 1));
    // A port is written only where the source had one; otherwise the scheme's own applies as
    // before.
    const std::string port = url.port() ? ":" + std::to_string(*url.port()) : std::string();
    return url.scheme() + "://" + userInformation + address.urlHost() + port + std::string(specifier.substr(authority.size()));
}

// "playlist.m3u8" and "12.ts" pass; "a.ts" and "../12.ts" do not. The pattern is compiled once, on
// the first call.
bool transcodeIsChunkName(const std::string& name) {
    static const std::regex chunkName("^[0-9]+\\.ts$");
    return name == "playlist.m3u8" || std::regex_match(name, chunkName);
}

}  // namespace

// Installing null takes the proxy away, and requests are then handled here.
void TranscodeProxy::install(std::shared_ptr<TranscodeProxy> proxy) {
    std::lock_guard lock(transcodeProxyMutex);
    transcodeInstalledProxy = std::move(proxy);
}

// Returns a shared pointer of the caller's own, so a request under way keeps its proxy even if
// another one is installed meanwhile.
std::shared_ptr<TranscodeProxy> TranscodeProxy::installed() {
    std::lock_guard lock(transcodeProxyMutex);
    return transcodeInstalledProxy;
}

// Decides whether the transcoder may open a source, and returns the URL it is to open. The steps
// narrow down: scheme, form of the host, a known device or a numeric address, and then the test of
// each address the host resolves to. A source that is turned down leaves as a default
// JudgedSource.
TovrinWebServiceTranscodeHandler::JudgedSource TovrinWebServiceTranscodeHandler::judgeSourceURL(std::string_view text) {
    const std::optional<URL> url = URL::URLWithString(text);
    if (!url || url->encodedHost().empty()) return {};
    const std::string scheme = lowercaseString(url->scheme());
    // Other schemes end here, so a local file or another protocol does not reach the transcoder.
    if (scheme != "http" && scheme != "https" && scheme != "rtsp") return {};
    const std::string host = lowercaseString(url->encodedHost());
    // As written: an escaped host names nothing (an IPv6 literal's zone is the one escape).
    if (!url->hostIsIPv6Literal() && host.find('%') != std::string::npos) return {};
    const std::string lookup = url->hostIsIPv6Literal() ? url->host() : host;
    const std::uint16_t schemePort = transcodeDefaultPort(scheme);
    const std::uint16_t port = url->port().value_or(schemePort);
    const std::vector<TranscodeDevice> devices = transcodeDevices(schemePort);
    // A name counts only as a device's address: no other is looked up.
    const bool deviceName = std::any_of(devices.begin(), devices.end(), [&](const TranscodeDevice& device) { return device.address == host; });
    // Turned down before anything is resolved, so a name that belongs to no device causes no
    // lookup.
    if (!deviceName && !IPAddress::numeric(lookup)) return {};
    JudgedSource judged;
    const std::vector<IPAddress> addresses = IPAddress::resolve(lookup, &judged.problem);
    // Kept apart from a refusal: the source was acceptable so far but its host gave no address,
    // and the caller answers 502 with the problem.
    if (addresses.empty()) {
        judged.verdict = JudgedSource::Verdict::unresolved;
        return judged;
    }
    // Every address has to pass, not just the first, which is the one used: a single address
    // outside the rules turns the whole source down.
    for (const IPAddress& address : addresses) {
        // A configured device, wherever it is (the hub's own machine included: the user put it
        // there); but this machine and the link are shared with whatever else listens there (the
        // hub's own services among them, a cloud's metadata service): there only a device's own
        // port is the device. Anything else must be a neighbour on one of the hub's networks.
        bool device = false, devicePort = false;
        for (const TranscodeDevice& entry : devices) {
            // A device matches by its address as configured or by its numeric address, so a
            // different spelling of the same IP is recognised. For a device configured by name
            // numeric is empty and equals no address, which leaves the comparison with the host.
            if (entry.address != host && entry.numeric != address) continue;
            device = true;
            // Gathered over all entries, since several devices may share one address with
            // different ports.
            devicePort = devicePort || entry.port == port;
        }
        const bool allowed = address.isThisMachine() || address.isLinkLocal() ? devicePort : device || HomeNetwork::isOnInterfaceNetwork(address);
        if (!allowed) return {};
    }
    // The transcoder connects to the address judged, never to the name again.
    judged.verdict = JudgedSource::Verdict::allowed;
    judged.url = transcodeURLAtAddress(*url, addresses.front());
    const std::string written = url->hostIsIPv6Literal() ? "[" + url->encodedHost() + "]" : url->encodedHost();
    if (written != addresses.front().urlHost()) judged.hostName = written;
    return judged;
}

// No value restores the default of 30 seconds.
void TovrinWebServiceTranscodeHandler::setProxyTimeoutForTesting(std::optional<double> seconds) {
    transcodeProxyTimeoutSeconds = seconds.value_or(kTranscodeProxyTimeoutSeconds);
}

std::optional<std::string> TovrinWebServiceTranscodeHandler::raw(const char* name) { return request()->queryParameter(name); }

// A parameter that is missing, cannot be decoded or is empty gives the same result, so "player="
// counts as no player at all.
std::optional<std::string> TovrinWebServiceTranscodeHandler::decoded(const char* name) {
    const std::optional<std::string> value = raw(name);
    if (!value) return std::nullopt;
    std::optional<std::string> text = removingPercentEncoding(*value);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// No value restores the connection's own idle time-out. A write that is already waiting keeps the
// limit it started with.
void TovrinWebServiceTranscodeHandler::setStalledReaderTimeoutForTesting(std::optional<double> seconds) {
    transcodeStalledReaderSeconds = seconds.value_or(TovrinWebServiceConnection::streamingIdleTimeout);
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceTranscodeHandler::handle() {
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;
    // This copy is for the log line only; the request keeps the source as it was sent.
    MutableDictionary query = request()->queryDictionary().value_or(Dictionary::make()).mutableCopy();
    // A camera's URL may carry its password.
    if (const std::optional<std::string> source = decoded("sourceUrl")) query.setObject(Value(redactedURLForLog(*source)), "sourceUrl");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "/transcode: Got query: %@", query);
    // The proxy is asked for each request, so a change of its answer takes effect with the next
    // one. The local shared pointer keeps it alive until handleByProxy returns.
    if (const std::shared_ptr<TranscodeProxy> proxy = TranscodeProxy::installed(); proxy && proxy->needToProxyVideo())
        return handleByProxy(*proxy);
    return handleLocally();
}

// Rebuilds the request's path and query with two changes. A missing audioStreamSelection, or
// "all", becomes "first", while "none" stays. dynamicBitRate is replaced by the target rate per
// player measured here, whatever the player asked for.
std::string TovrinWebServiceTranscodeHandler::proxyRequestPath() {
    MutableDictionary query = request()->queryDictionary().value_or(Dictionary::make()).mutableCopy();
    const std::optional<std::string> audio = query.objectForKey("audioStreamSelection").asString();
    if (!query.containsKey("audioStreamSelection") || audio == "all") query.setObject(Value("first"), "audioStreamSelection");
    query.setObject(Value(std::to_string(transcodeRateTracker().targetRatePerPlayer())), "dynamicBitRate");
    std::string path = request()->path() + "?";
    bool first = true;
    for (const DictionaryEntry& entry : query) {
        if (!first) path += "&";
        first = false;
        path += stringWithFormat("%@=%@", entry.key, entry.value.asString().value_or(""));
    }
    return path;
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceTranscodeHandler::handleByProxy(TranscodeProxy& proxy) {
    TransferRateTracker& tracker = transcodeRateTracker();
    // The tracker learns of a player that comes or goes before proxyRequestPath reads the rate per
    // player from it, so this very request already carries the new situation.
    if (auto player = decoded("player")) tracker.addPlayer(*player);
    if (auto player = decoded("playerStopped")) tracker.removePlayer(*player);
    const std::optional<std::string> chunk = raw("chunk");
    // A request for "12.ts" counts as a chunk, one for "playlist.m3u8" does not. Only chunks enter
    // the transfer measurement, which starts before the request goes out.
    const bool chunkRequest = chunk && chunk->find("playlist") == std::string::npos;
    std::optional<OverlappedTransferMeasurementSession> transfer;
    if (chunkRequest) transfer.emplace(transcodeTransferMeasurement());

    const auto start = std::chrono::steady_clock::now();
    const std::string path = proxyRequestPath();
    // The source URL may carry a camera's password: the log shows the path without its values.
    const std::string pathForLog = redactedURLForLog(path);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "/transcode: Proxy request to %@", pathForLog);

    struct Outcome {
        std::mutex mutex;
        std::condition_variable signal;
        bool done = false;
        std::optional<TranscodeProxyReply> reply;
        std::optional<Error> error;
    };
    // Shared with the completion, because an answer may still arrive after this method has given
    // up and returned.
    auto outcome = std::make_shared<Outcome>();
    const TranscodeProxy::Completion finish = [outcome](const std::optional<TranscodeProxyReply>& reply, const std::optional<Error>& error) {
        {
            std::lock_guard lock(outcome->mutex);
            // The first outcome stands. A second call, or one after the time-out, changes nothing,
            // so the reply is not altered while it is being read below.
            if (outcome->done) return;
            outcome->done = true;
            outcome->reply = reply;
            outcome->error = error;
        }
        outcome->signal.notify_all();
    };
    std::function<void()> cancel;
    // A request that could not be started goes through the same completion, so the wait below ends
    // at once instead of running into its time-out.
    if (const std::optional<Error> notStarted = proxy.proxyGetForPath(path, finish, &cancel)) finish(std::nullopt, notStarted);
    {
        std::unique_lock lock(outcome->mutex);
        // The condition covers an answer that came before the wait began as well as a wake-up
        // without cause.
        outcome->signal.wait_for(lock, std::chrono::duration<double>(transcodeProxyTimeoutSeconds.load()), [&] { return outcome->done; });
    }
    std::lock_guard lock(outcome->mutex);
    // Looked at again under the lock: an answer that slips in just after the wait has run out is
    // still used.
    if (!outcome->done) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: Proxy request timed out (%@)", pathForLog);
        outcome->done = true;  // a late answer finds nobody waiting
        if (cancel) cancel();
        return TovrinWebServiceResponse::responseWithStatusCode(504);
    }
    if (outcome->error || !outcome->reply) {
        const std::string description = outcome->error ? outcome->error->localizedDescription() : std::string("No reply");
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: Proxy request returned error: %@ (%@)", description, pathForLog);
        return TovrinWebServiceResponse::failureResponseWithMessage(description);
    }
    const TranscodeProxyReply& reply = *outcome->reply;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: Proxy request returned status %lu with %lu bytes in %.3fs with headers: %@ (%@)",
                     static_cast<unsigned long>(reply.statusCode), reply.body.size(), seconds, reply.headers, pathForLog);
    // The reply's status is passed on as it is, errors included; only a proxy that gave no reply
    // is answered with a failure of this hub.
    auto response = TovrinWebServiceResponse::responseWithData(reply.body, static_cast<int>(reply.statusCode));
    for (const DictionaryEntry& header : reply.headers)
        if (!transcodeIsHopHeader(header.key))
            if (const std::optional<std::string> value = header.value.asString()) response->setValue(*value, header.key);
    // Only chunks that arrived with status 200 count towards the rate, since an error page says
    // little about the connection. A larger body is counted as INT32_MAX.
    if (reply.statusCode == 200 && chunkRequest) transfer->addBytes(static_cast<std::int32_t>(std::min<std::size_t>(reply.body.size(), INT32_MAX)));
    if (reply.statusCode == 200 && !chunkRequest && raw("hlsSession"))
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "/transcode: Proxy request returned playlist: \n%@\n(%@)",
                         std::string(reply.body.begin(), reply.body.end()), pathForLog);
    return response;
}

// The order of the tests matters: a query about a player or its stop returns before the last-seen
// time is refreshed, so asking after a player does not make it look present. A session request
// comes before the option parsing, because it needs none of the transcode options.
TovrinWebServiceHandler::ResponsePointer TovrinWebServiceTranscodeHandler::handleLocally() {
    // A handset that asks here plays through this hub: the transcoder loads while it gets ready.
    HlsServiceManager::shared().preloadInBackground();
    if (auto player = decoded("playerLastSeenQuery")) return handleWithPlayerLastSeenQuery(*player);
    if (auto player = decoded("playerStopped")) return handleWithPlayerStopped(*player);
    const std::string player = decoded("player").value_or("");
    if (!player.empty()) {
        std::lock_guard lock(transcodePlayersMutex);
        // A player that names itself in a session or transcode request is noted as seen now, even
        // if the request fails later on.
        transcodePlayerLastSeen[player] = std::chrono::steady_clock::now();
    }
    if (auto session = decoded("hlsSession")) return handleWithSessionID(*session);
    tc::TranscoderOptions options;
    try {
        options = TranscodeQuery{[this](const char* name) { return raw(name); }}.options();
    } catch (const TranscodeArgumentException& error) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: Bad params: %@", error.what());
        return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string(error.what()));
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "/transcode: Got options %@", tc::describe(options));
    return handleWithTranscoderOptions(options, player);
}

// Answers with an age rather than a point in time: a player last seen two and a half seconds ago
// gives "lastSeen": 2.5. A player that has not been seen here is answered 404.
TovrinWebServiceHandler::ResponsePointer TovrinWebServiceTranscodeHandler::handleWithPlayerLastSeenQuery(const std::string& player) {
    std::optional<std::chrono::steady_clock::time_point> seen;
    {
        std::lock_guard lock(transcodePlayersMutex);
        // The time is copied out so that the response is built without holding the lock.
        if (const auto found = transcodePlayerLastSeen.find(player); found != transcodePlayerLastSeen.end()) seen = found->second;
    }
    if (!seen) return TovrinWebServiceResponse::notFoundResponseWithMessage(std::string("Unknown Player"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *seen).count();
    return TovrinWebServiceResponse::responseWithJSONDictionary(Dictionary::make({{"player", Value(player)}, {"lastSeen", Value(seconds)}}));
}

// The answer is the same empty one whether or not the player had a session. Its last-seen time
// stays, so a later query about it still gets an age.
TovrinWebServiceHandler::ResponsePointer TovrinWebServiceTranscodeHandler::handleWithPlayerStopped(const std::string& player) {
    HlsServiceManager::shared().removePlayer(player);
    return TovrinWebServiceResponse::responseWithData(Bytes{});
}

// Serves the playlist of a running session or, with a chunk parameter, one of its chunks. The
// steps are ordered so that the player and its rate are known to the session before the request
// waits for output.
TovrinWebServiceHandler::ResponsePointer TovrinWebServiceTranscodeHandler::handleWithSessionID(const std::string& id) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "/transcode: Looking for HLS session: %@", id);
    const auto session = HlsServiceManager::shared().findSession(id);
    if (!session) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: Unknown HLS session: %@", id);
        return TovrinWebServiceResponse::notFoundResponseWithMessage(stringWithFormat("Unknown HLS session ID: %@", id));
    }
    if (auto player = decoded("player")) session->add_player(*player);
    const auto chunk = decoded("chunk");
    // Only the muxer's own names reach the session: no path from a request.
    if (chunk && !transcodeIsChunkName(*chunk)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: Bad params: %@", "Invalid chunk");
        return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string("Invalid chunk"));
    }
    const TranscodeQuery query{[this](const char* name) { return raw(name); }};
    // The rate can be given with each request, so a player can adapt a running session without
    // starting a new one.
    if (auto rate = query.positiveInt("dynamicBitRate", std::nullopt)) session->set_dynamic_bit_rate(*rate);
    // Right after the redirect a new session may have no playlist yet, so the request waits up to
    // 30 seconds for it. The wait comes before the test for a failure, so a source that breaks
    // down meanwhile is reported with its reason and not as a missing playlist.
    session->wait_for_playlist(30.0f);
    if (const std::optional<std::string> failure = session->failure()) {
        // The source's fault, told to the player, which can show it; nothing an operator must do.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "/transcode: HLS session %@ has ended: %@", id, *failure);
        return TovrinWebServiceResponse::failureResponseWithMessage(stringWithFormat("HLS session %@ has ended: %@", id, *failure));
    }
    const std::string item = chunk ? stringWithFormat("chunk %@ in HLS session %@", *chunk, id) : stringWithFormat("playlist for HLS session %@", id);
    const std::optional<std::vector<std::uint8_t>> data = chunk ? session->chunk(*chunk) : session->playlist();
    // Empty data is treated like missing data: the player gets a 404 instead of an empty file it
    // would try to play.
    if (!data || data->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: Couldn't find %@", item);
        return TovrinWebServiceResponse::notFoundResponseWithMessage(stringWithFormat("Couldn't find %@", item));
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "/transcode: Returning %@ (%lu bytes)", item, data->size());
    auto response = TovrinWebServiceResponse::responseWithData(Bytes(data->begin(), data->end()));
    // The playlist changes as the stream goes on, so a cached copy would leave the player with old
    // chunks.
    if (!chunk) {
        response->setValue("no-cache", "Cache-Control");
        response->setValue("no-cache", "Pragma");
    }
    return response;
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceTranscodeHandler::handleWithTranscoderOptions(const tc::TranscoderOptions& options,
                                                                                                      const std::string& player) {
    const std::optional<std::string> sourceUrl = decoded("sourceUrl");
    if (!sourceUrl) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: Missing sourceUrl");
        return TovrinWebServiceResponse::badParamsResponseWithMessage(std::string("Missing sourceUrl"));
    }
    // Judged before a session or a place under the cap is taken, so a source that is turned down
    // costs nothing. From here on source.url, with its numeric address, is what gets opened; the
    // player's own text serves only for messages.
    const JudgedSource source = judgeSourceURL(*sourceUrl);
    // Never named in the log in full: a camera URL may carry its password.
    if (source.verdict == JudgedSource::Verdict::refused) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: %@", "sourceUrl refused: not an http, https or rtsp source of the home");
        return TovrinWebServiceResponse::badParamsResponseWithMessage(
            std::string("sourceUrl must be an http, https or rtsp URL of a device or of the home network"));
    }
    if (source.verdict == JudgedSource::Verdict::unresolved) {
        const std::string message = "The source's host could not be resolved: " + source.problem;
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "/transcode: %@", message);
        return TovrinWebServiceResponse::responseWithJSONDictionary(
            TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value("BadGateway"), 502, message), 502);
    }
    if (options.container.type == tc::ContainerType::HLS) {
        const TranscodeQuery query{[this](const char* name) { return raw(name); }};
        std::shared_ptr<tc::TranscoderHlsSession> session;
        try {
            // The rate was checked when the options were parsed, so reading it again here does not
            // throw for a bad value.
            session = HlsServiceManager::shared().makeSession(source.url, source.hostName, options, query.positiveInt("dynamicBitRate", std::nullopt));
        } catch (const std::exception& error) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: Exception creating session \"%@\": %@", redactedURLForLog(*sourceUrl), error.what());
            return TovrinWebServiceResponse::failureResponseWithMessage(
                stringWithFormat("Exception creating session \"%@\": %@", *sourceUrl, error.what()));
        }
        // No session means that the cap is reached, as opposed to a failure, which arrives as an
        // exception.
        if (!session) return transcodeBusyResponse();
        if (!player.empty()) session->add_player(player);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "/transcode: Redirecting to HLS sesssion %@", session->id());
        // The player fetches the playlist from the session's own address. Its name is added when
        // it gave one, as in "/transcode?hlsSession=...&player=kitchen", so that its next request
        // refreshes its last-seen time and names it to the session again.
        auto response = TovrinWebServiceResponse::responseWithStatusCode(307);
        response->setValue(stringWithFormat("/transcode?hlsSession=%@%@", session->id(),
                                            player.empty() ? std::string() : "&player=" + sonosURLEncode(player)),
                           "Location");
        return response;
    }
    auto response = TovrinWebServiceResponse::responseWithChunkedStream();
    response->setValue("no-cache", "Cache-Control");
    response->setValue("no-cache", "Pragma");
    response->setMaximumQueuedLength(kTranscodeMaximumQueuedBytes);
    // Has a value even before the wait; of the possible results only OPEN leads to the 200 answer
    // below.
    tc::TranscoderOpening opening = tc::TranscoderOpening::PENDING;
    std::shared_ptr<tc::Transcoder> transcoder;
    try {
        // Counted with the HLS sessions (loading the transcoder, and its log bridge, if need be).
        std::shared_ptr<tc::TranscoderSlot> slot = HlsServiceManager::shared().reserveStreamSlot();
        // The place is taken before the transcoder is made, so one request too many is turned away
        // before that work is done.
        if (!slot) return transcodeBusyResponse();
        transcoder = tc::TranscoderFactory::make(options);
        transcoder->setSourceUrl(source.url);
        transcoder->setSourceHostName(source.hostName);
        // Source, host name and sink are all set before start, because the transcoder begins to
        // work from that call on.
        transcoder->setSink(std::make_shared<ResponseTranscoderSink>(response));
        // The place moves into the end callback, which gives it back when the stream is done, long
        // after this method has returned. If something throws before this line, the local pointer
        // gives it back instead.
        transcoder->start(std::make_shared<ResponseTranscoderEnd>(response, std::move(slot)));
        // The status goes out with the head: only a source that opened is answered 200.
        opening = transcoder->waitForOpen(kTranscodeOpenSeconds);
    } catch (const std::exception& error) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "/transcode: Exception opening source \"%@\": %@", redactedURLForLog(*sourceUrl), error.what());
        return TovrinWebServiceResponse::badParamsResponseWithMessage(
            stringWithFormat("Exception opening source \"%@\": %@", *sourceUrl, error.what()));
    }
    if (opening != tc::TranscoderOpening::OPEN) {
        // The source's own failure, not the player's: at most a warning (its URL may carry a password).
        const bool timedOut = opening == tc::TranscoderOpening::PENDING;
        // A source still pending after 30 seconds is given up here; without the stop it could open
        // later and write to a response that nobody was sent.
        if (timedOut) transcoder->stop(false);
        // 504 when the time ran out, 502 when the source failed on its own.
        const int status = timedOut ? 504 : 502;
        const std::string message = timedOut ? std::string("The source did not open in time") : std::string("The source could not be opened");
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "/transcode: %@: \"%@\"", message, redactedURLForLog(*sourceUrl));
        return TovrinWebServiceResponse::responseWithJSONDictionary(
            TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(timedOut ? "GatewayTimeout" : "BadGateway"), status, message), status);
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "/transcode: Streaming response");
    // The transcoder goes on after this return: its sink and its end callback hold the response,
    // and the callback writes the last chunk.
    return response;
}
