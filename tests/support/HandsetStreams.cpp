/*
 * Builds the files of a test home, plays the receivers it names, and acts as a handset that pairs,
 * logs in, subscribes and reads its event stream. The data goes round: a FakeReceiverLine writes
 * Denon lines to the agent, and the frames the agent then sends are decoded by HandsetScreen into
 * feedback, response bytes and counts. The receiver's port goes into the home's settings, so the
 * listener must exist before the home is written. The cookie from pairAndLogIn goes into the
 * upgrade request, and subscribeFrame is sent on the stream that this opens.
 */
#include "support/HandsetStreams.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "foundation/CollectionHelpers.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinEventTypes.h"
#include "net/TovrinEventStream.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/JSONSerialization.h"
#include "support/BenchSockets.h"
#include "support/TemporaryHome.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

std::string receiverOfHome(std::size_t index) { return "D-AVR-" + std::to_string(index + 1); }
std::string activityOfHome(std::size_t index) { return "A-" + std::to_string(index + 1); }

// The uuid has to stay equal to the "codesetuuid" that makeReceiversHome gives each receiver,
// since that is what ties a receiver to these codes.
Value denonReceiverCodeSet() {
    return Value(Dictionary::make(
        {{"uuid", "AVR-CS"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16}, {"method", "ip"},
         {"codes", Value(Dictionary::make({{"POWER ON", "PWON"}, {"POWER OFF", "PWSTANDBY"}, {"MUTE ON", "MUON"}, {"MUTE OFF", "MUOFF"},
                                           {"VOLUME UP", "MVUP"}, {"VOLUME DOWN", "MVDOWN"}, {".VOLUME SET", "MV##"},
                                           {".VOLUME FORMAT", "1"}}))}}));
}

// TOVRIN_HOME is read only after useTemporaryHome has run. Any earlier home of the same name is
// deleted first, so a repeated call starts from empty settings. Receivers and activities are made
// in step: index 0 gives "D-AVR-1" on the first port and "A-1", which refers to that receiver.
fs::path makeReceiversHome(const std::string& name, const std::vector<int>& devicePorts) {
    useTemporaryHome();
    const fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / name;
    fs::remove_all(home);
    const fs::path settings = home / "data" / "Tovrin Agent";
    fs::create_directories(settings);
    std::vector<Value> receivers, activities;
    for (std::size_t i = 0; i < devicePorts.size(); ++i) {
        const std::string uuid = receiverOfHome(i);
        receivers.push_back(Value(Dictionary::make({{"uuid", uuid}, {"name", "Receiver " + std::to_string(i + 1)}, {"brand", "Denon"},
                                                    {"cat", "AVR Zone 1"}, {"type", 16}, {"method", "lineio"}, {"address", "127.0.0.1"},
                                                    {"port", static_cast<std::int64_t>(devicePorts[i])}, {"codesetuuid", "AVR-CS"},
                                                    {"autovolume", true}})));
        const Value powerOn(Dictionary::make({{"deviceuuid", uuid}, {"command", "POWER ON"}}));
        activities.push_back(Value(Dictionary::make({{"uuid", activityOfHome(i)}, {"name", "Listen " + std::to_string(i + 1)},
                                                     {"open", uuid}, {"vuuid", uuid}, {"actions", Value(Array::make({powerOn}))}})));
    }
    const Value room(Dictionary::make({{"uuid", "R-LIV"}, {"name", "Living Room"}, {"devices", Value(Array::make(std::move(receivers)))},
                                       {"sources", Value(Array::make(std::move(activities)))}}));
    writePropertyList(settings / "Tovrin.plist",
                      Value(Dictionary::make({{"version", 74}, {"home", "H-receivers"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
    writePropertyList(settings / "TovrinCodes.plist", Value(Array::make({denonReceiverCodeSet()})));
    return home;
}

// The order matters: shutdown makes the blocked recv in the drain thread return, join waits for
// the thread to end, and only then is the descriptor closed. Closing it earlier could leave the
// thread reading a number the system has given to another file. Without an accepted connection,
// fd_ is still negative and there is nothing to undo.
FakeReceiverLine::~FakeReceiverLine() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (drain_.joinable()) drain_.join();
    if (fd_ >= 0) ::close(fd_);
}

// To be called once per object, because assigning a new thread over a joinable drain_ would
// terminate the program. The thread reads and discards so that the agent's writes do not fill the
// socket buffers and stall.
bool FakeReceiverLine::accept(double timeoutSeconds) {
    fd_ = listener_.accept(timeoutSeconds);
    if (fd_ < 0) return false;
    drain_ = std::thread([fd = fd_] {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    return true;
}

// True only if one send took the whole string. MSG_NOSIGNAL turns a connection closed by the agent
// into a false result instead of a SIGPIPE that would end the test program.
bool FakeReceiverLine::say(const std::string& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Sends from one prepared buffer over and over, with `sent` counting all bytes so far and its
// remainder by the buffer size giving the place to go on from. A partial write therefore resumes
// at the right byte. An error other than EAGAIN ends the loop early, even if `stop` is not set.
std::size_t FakeReceiverLine::flood(const std::atomic<bool>& stop, std::size_t bytesPerSecond) const {
    // A small buffer on this side: what the agent still has to read once the flood stops is little
    // more than what its own side holds.
    const int buffer = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::string lines;
    // The lines run from MV10 to MV79 and repeat. Each has 5 bytes, so the loop ends at 13108
    // lines or 65540 bytes, and since the buffer ends with a CR, going back to its start never
    // cuts a line.
    for (int i = 0; lines.size() < 65536; ++i) lines += "MV" + std::to_string(10 + i % 70) + "\r";
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::size_t sent = 0;
    while (!stop) {
        // At most up to the end of the buffer: with 65541 bytes sent the offset is 1 and 65539
        // bytes remain.
        std::size_t wanted = lines.size() - sent % lines.size();
        if (bytesPerSecond > 0) {
            // Paced in steps of a millisecond: what is due by now and not sent yet.
            const double due = std::chrono::duration<double>(Clock::now() - start).count() * static_cast<double>(bytesPerSecond);
            if (due <= static_cast<double>(sent)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // At 1000 bytes per second, half a second in, 500 bytes are due; with 480 already sent
            // this allows 20 more.
            wanted = std::min(wanted, static_cast<std::size_t>(due) - sent);
        }
        pollfd writable{fd_, POLLOUT, 0};
        // The 50 ms limit lets the loop look at `stop` again even while the agent is not reading
        // and the line stays full.
        if (::poll(&writable, 1, 50) <= 0) continue;
        const ssize_t n = ::send(fd_, lines.data() + sent % lines.size(), wanted, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    // The rest of a line cut at the end of the last write, so that the next line is whole.
    const std::size_t cut = sent % lines.size();
    // If the last write ended after "MV10\rMV", cut is 7 and the CR is at 9, so "11\r" is still
    // sent. A cut of 0 means the end of the buffer, which is already a whole line. This send may
    // block until the agent reads, unlike those in the loop.
    if (cut > 0 && lines[cut - 1] != '\r') {
        const std::size_t lineEnd = lines.find('\r', cut);
        if (say(lines.substr(cut, lineEnd + 1 - cut))) sent += lineEnd + 1 - cut;
    }
    return sent;
}

std::string FakeReceiverLine::announceChanges(const std::atomic<bool>& stop) const {
    std::string said;
    for (int change = 0; !stop; ++change) {
        // The first six lines are MV20, MUON, SIDVD, MV23, MUOFF and SICD. Steps of one kind are
        // three apart, so their parity alternates and each mute or input line differs from the one
        // before it of that kind. Volumes stay between 20 and 59.
        const std::string line = change % 3 == 0   ? "MV" + std::to_string(20 + change % 40) + "\r"
                                 : change % 3 == 1 ? (change % 2 ? "MUON\r" : "MUOFF\r")
                                                   : (change % 2 ? "SICD\r" : "SIDVD\r");
        // Only lines the socket took whole are added, so the result can be compared with what
        // reached the handset.
        if (say(line)) said += line;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return said;
}

namespace {

std::string postRequest(const std::string& path, const std::string& contentType, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The JSON of the multipart part named "response".
Value responsePart(const std::string& reply) {
    const std::size_t at = reply.find("name=\"response\"");
    // A missing part name passes npos on, so one check covers both that and a missing blank line,
    // and gives a null Value. The JSON begins 4 bytes later, past the blank line, and runs to the
    // next boundary or, without one, to the end of the reply.
    const std::size_t start = at == std::string::npos ? at : reply.find("\r\n\r\n", at);
    if (start == std::string::npos) return Value();
    const std::size_t end = reply.find("\r\n--", start + 4);
    const std::string json = reply.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4);
    return JSONSerialization::JSONObjectWithData(Bytes(json.begin(), json.end()));
}

}  // namespace

// Three requests on one TLS connection, each needing the result of the one before: pairdevice
// yields the pairing and auth tokens, pairconfirm returns the pairing token, and login trades the
// auth token for the cookie. `whyNot` is written at any failure and must not be null.
std::string pairAndLogIn(ssl_ctx_st* context, int tlsPort, std::string* whyNot) {
    const std::string device = "5d1c0a7e-0b6f-4d8e-9a3c-2f41e6b7c9d0";
    const std::string part = R"({"device_id": ")" + device + R"(", "device_name": "Test handset"})";
    const std::string multipart = "--handset\r\nContent-Disposition: form-data; name=\"request\"\r\nContent-Type: application/json\r\n\r\n" +
                                  part + "\r\n--handset--\r\n";
    const auto fail = [whyNot](const char* reason) {
        *whyNot = reason;
        return std::string();
    };
    LoopbackTLSClient connection(tlsPort, context);
    if (!connection.ok()) return fail("no TLS connection to the agent");
    const Value approved = responsePart(connection.replyTo(postRequest("/api/v2/pairdevice", "multipart/form-data; boundary=handset", multipart)));
    const std::optional<std::string> pairingToken = approved.objectForKey("pairing_token").asString();
    const std::optional<std::string> authToken = approved.objectForKey("auth_token").asString();
    if (!pairingToken || !authToken) return fail("the pairing was not approved");
    if (connection.exchange(postRequest("/api/v2/pairconfirm", "application/json",
                                        R"({"device_id": ")" + device + R"(", "pairing_token": ")" + *pairingToken + "\"}")) != 200)
        return fail("the pairing was not confirmed");
    const std::string login =
        connection.replyTo(postRequest("/api/v1/login", "application/json", R"({"device_id": ")" + device + R"(", "auth_token": ")" + *authToken + "\"}"));
    const std::size_t at = login.find("ra=");
    if (at == std::string::npos) return fail("the login gave no cookie");
    // From "ra=abc; Path=/" this takes "abc": 3 skips the name and the equals sign, and the value
    // stops at a semicolon or at the end of the header line.
    return login.substr(at + 3, login.find_first_of(";\r", at) - at - 3);
}

std::string eventStreamUpgrade(const std::string& cookie) {
    return std::string("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " +
           TovrinEventStream::subprotocol + "\r\nCookie: ra=" + cookie + "\r\n\r\n";
}

std::string subscribeFrame(const std::string& activity) {
    // The parameters travel as an archived string inside the event's JSON, not as a nested object;
    // HandsetScreen::take unpacks incoming events the same way.
    const std::optional<std::string> params = archivedString(Dictionary::make({{"activity_uuid", Value(activity)}}));
    const std::optional<Bytes> message = JSONSerialization::dataWithJSONObject(
        Dictionary::make({{"type", Value(TovrinWebServiceEventTypes::webServiceEventSubscribeActivity)}, {"params", Value(params.value_or(""))}}));
    const Bytes frame = encodedWebSocketPacketWithTextPayload(message.value_or(Bytes()), true);
    return std::string(frame.begin(), frame.end());
}

// Walks the frames with `at` as the start of the next one and erases everything before it once at
// the end. An incomplete header or payload breaks the loop without moving `at`, so those bytes are
// parsed again when the caller has appended more.
void HandsetScreen::take(std::string& bytes) {
    std::size_t at = 0;
    while (bytes.size() - at >= 2) {
        const std::uint8_t code = static_cast<std::uint8_t>(bytes[at + 1]) & 0x7F;
        std::size_t head = 2, length = code;
        // A code below 126 is the length itself; 126 puts it in the next 2 bytes and 127 in the
        // next 8, high byte first. For 126 followed by 01 00 the length is 256 and the frame takes
        // 260 bytes. No masking key is skipped, because a WebSocket server sends its frames
        // unmasked.
        if (code == 126 || code == 127) {
            head = code == 126 ? 4 : 10;
            if (bytes.size() - at < head) break;
            length = 0;
            for (std::size_t i = 2; i < head; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[at + i]);
        }
        if (bytes.size() - at < head + length) break;
        const std::string_view message(bytes.data() + at + head, length);
        at += head + length;
        bytes_ += head + length;
        const Value event = JSONSerialization::JSONObjectWithData(Bytes(message.begin(), message.end()));
        const std::int64_t type = event.objectForKey("type").asInteger().value_or(-1);
        // A type seen for the first time starts from zeros, since the map value-initialises its
        // pair. Counting comes before the parameters are unpacked, so an event with unreadable
        // ones still counts; one without an integer type goes under -1.
        auto& [count, typeBytes] = byType_[type];
        ++count;
        typeBytes += head + length;
        if (type != TovrinWebServiceEventTypes::webServiceEventIncomingFeedback && type != TovrinWebServiceEventTypes::webServiceEventCommandResponse)
            continue;
        const std::optional<Dictionary> params = dictionaryWithArchivedString(event.objectForKey("params").asString().value_or(""));
        if (!params) continue;
        if (type == TovrinWebServiceEventTypes::webServiceEventCommandResponse) {
            auto& [deviceBytes, frameBytes] = responses_[params->stringForKey("device_uuid").value_or("")];
            if (const std::optional<Bytes> data = dataWithBase64String(params->stringForKey("data").value_or("")))
                deviceBytes.append(data->begin(), data->end());
            // The frame's size counts even if its data could not be decoded, so it can grow while
            // the device's bytes do not.
            frameBytes += head + length;
            continue;
        }
        const std::optional<Dictionary> where = params->dictionaryForKey("params");
        // Later feedback with the same four-part key replaces the earlier value. Missing parts get
        // defaults: empty device or activity, code -1, zone 0.
        latest_[Kind{params->stringForKey("device_uuid").value_or(""), params->stringForKey("activity_uuid").value_or(""),
                     params->objectForKey("type").asInteger().value_or(-1), where ? where->objectForKey("zone").asInteger().value_or(0) : 0}] =
            params->objectForKey("value");
    }
    bytes.erase(0, at);
}

const std::string& HandsetScreen::responses(const std::string& device) const {
    // Static, so that a reference can be returned for a device without responses. For other
    // devices the reference is to the live entry, which grows with later calls of take.
    static const std::string none;
    const auto found = responses_.find(device);
    return found == responses_.end() ? none : found->second.first;
}

std::size_t HandsetScreen::responseFrameBytes(const std::string& device) const {
    const auto found = responses_.find(device);
    return found == responses_.end() ? 0 : found->second.second;
}

std::size_t HandsetScreen::events(std::int64_t type) const {
    const auto found = byType_.find(type);
    return found == byType_.end() ? 0 : found->second.first;
}

std::size_t HandsetScreen::bytes(std::int64_t type) const {
    const auto found = byType_.find(type);
    return found == byType_.end() ? 0 : found->second.second;
}
