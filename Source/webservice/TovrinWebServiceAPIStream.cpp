// The handset event stream: the WebSocket handshake of GET "/api/v1/stream" and the push of one
// event to every open stream.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "foundation/CollectionHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinEventStream.h"
#include "net/TovrinWebSocketFrame.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/TovrinWebSocketUpgrade.h"

namespace {

constexpr std::size_t kEventsKeptInPlace = 4;
// Room for a push's archive texts that a thread keeps for its next push; more is let go.
constexpr std::size_t kKeptArchiveRoom = 64 * 1024;

// Where a frame, and its payload, lie in the frames of a push.
struct EventPayload {
    std::size_t frameOffset;
    std::size_t offset;
    std::size_t length;
};

// The message JSONSerialization writes for {"type": type, "params": archive} ('/' as "\/"), framed
// as a final text frame at the end of `frames`. Written straight there: every device report makes
// a few of them, and the detour through a dictionary, the JSON writer and a copy per frame cost a
// third of each.
EventPayload appendEventFrame(Bytes& frames, std::int64_t type, std::string_view archive) {
    static constexpr std::string_view head = R"({"type":)", middle = R"(,"params":")", tail = R"("})";
    char number[24];
    const std::string_view typeText(number, static_cast<std::size_t>(std::to_chars(number, number + sizeof number, type).ptr - number));
    std::size_t slashes = 0;  // a few per archive: memchr skips the runs between them
    for (std::size_t at = archive.find('/'); at != std::string_view::npos; at = archive.find('/', at + 1)) ++slashes;
    const std::size_t length = head.size() + typeText.size() + middle.size() + archive.size() + slashes + tail.size();
    const std::size_t frameOffset = frames.size();
    appendWebSocketFrameHead(frames, TovrinWebSocketOpcodeText, true, false, length);
    const std::size_t offset = frames.size();
    frames.resize(offset + length);
    auto* out = reinterpret_cast<char*>(frames.data() + offset);
    const auto put = [&out](std::string_view text) { out = std::copy(text.begin(), text.end(), out); };
    put(head);
    put(typeText);
    put(middle);
    for (std::size_t at = 0; at < archive.size();) {
        const std::size_t slash = std::min(archive.find('/', at), archive.size());
        put(archive.substr(at, slash - at));
        if (slash == archive.size()) break;
        put("\\/");
        at = slash + 1;
    }
    put(tail);
    return EventPayload{frameOffset, offset, length};
}

}  // namespace

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::getStreamWithRequest(const RequestPointer& request,
                                                                               const InstancePointer& instance) {
    if (!(instance && instance->useSSL())) return sslRedirectResponseForRequest(request);
    if (!isRequestAuthenticated(request)) return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    if (!request->isWebSocketRequest()) return TovrinWebServiceResponse::responseWithStatusCode(400);

    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Checking WebSocket handshake request");
    const auto handshake = TovrinWebSocketUpgrade::handshakeForRequest(*request, TovrinEventStream::subprotocol);
    if (!handshake) return TovrinWebServiceResponse::responseWithStatusCode(500);
    if (auto refused = TovrinWebSocketUpgrade::refusedClientVersion(*request, TovrinEventStream::versionHeader,
                                                                    TovrinEventStream::highestMajorVersion,
                                                                    TovrinWebSocketUpgrade::VersionWithoutNumber::AcceptedAsZero)) {
        return refused;
    }

    auto response = TovrinWebSocketUpgrade::upgradeResponse(*handshake, TovrinEventStream::versionHeader, TovrinEventStream::version);
    response->setMaximumQueuedLength(TovrinEventStream::maximumQueuedLength);
    addResponse(response);
    request->setCompletedWebSocketHandshake(true);
    return response;
}

void TovrinWebServiceAPI::pushEventToStreamListeners(const std::optional<Dictionary>& params, std::int64_t type) {
    if (!params) return;
    const TovrinEvent event{type, *params};
    pushEventsToStreamListeners(std::span<const TovrinEvent>(&event, 1));
}

void TovrinWebServiceAPI::pushEventsToStreamListeners(std::span<const TovrinEvent> events) {
    if (events.empty() || !hasPushResponses_) return;
    std::vector<ResponsePointer> listeners = allResponses();
    if (listeners.empty()) return;
    try {
        // Every listener gets the same bytes: each frame is made once for all of them, and the
        // frames go one after the other, so that one task per run loop writes them to that loop's
        // streams with one write per stream.
        // A report makes one to three events: their lists stay on the stack, and their archives'
        // texts go one after the other into room the thread keeps.
        struct Archive {
            const TovrinEvent* event;
            std::size_t offset;
            std::size_t length;
        };
        boost::container::small_vector<Archive, kEventsKeptInPlace> archives;
        // A push that an archive's failure (its log line) may start on this thread takes room of its own.
        thread_local std::string keptTexts;
        thread_local bool keptTextsInUse = false;
        std::string ownTexts;
        const bool kept = !keptTextsInUse;
        std::string& texts = kept ? keptTexts : ownTexts;
        struct Release {
            bool kept;
            ~Release() {
                if (kept) keptTextsInUse = false;
            }
        } release{kept};
        keptTextsInUse = true;
        texts.clear();
        for (const TovrinEvent& event : events) {
            const std::size_t offset = texts.size();
            if (appendArchivedString(event.params, texts)) archives.push_back(Archive{&event, offset, texts.size() - offset});
        }
        if (archives.empty()) return;
        TovrinWebFrames frames;
        frames.block.reserve(texts.size() + texts.size() / 32 + 48 * archives.size());
        frames.frames.reserve(archives.size());
        boost::container::small_vector<EventPayload, kEventsKeptInPlace> payloads;
        for (const Archive& archive : archives) {
            const EventPayload payload = appendEventFrame(frames.block, archive.event->type, std::string_view(texts).substr(archive.offset, archive.length));
            payloads.push_back(payload);
            // Its kind, for a stream that falls behind: made once here for all of them.
            frames.frames.push_back({payload.frameOffset, payload.offset + payload.length - payload.frameOffset,
                                     TovrinEventKind::of(archive.event->type, archive.event->params)});
        }
        if (texts.capacity() > kKeptArchiveRoom) texts = std::string();
        TovrinWebWriteBatch batch(std::move(frames), listeners.size());
        boost::container::small_vector<std::span<const std::uint8_t>, kEventsKeptInPlace> messages;
        for (const EventPayload& payload : payloads)
            messages.push_back(std::span<const std::uint8_t>(batch.block()).subspan(payload.offset, payload.length));
        for (const ResponsePointer& response : listeners)
            response->addFramesToBatch(batch, std::span<const std::span<const std::uint8_t>>(messages.data(), messages.size()));
        batch.post();
    } catch (const std::exception& exception) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Caught exception attemping to push event to listeners: %@", exception.what());
    }
}
