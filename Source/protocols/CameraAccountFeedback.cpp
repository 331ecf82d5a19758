/*
 * Drives the sign-in, camera lists and streams of Arlo and Ring accounts as a chain in which a
 * reply stores what it brought and sends the next status command. A login reply puts the token
 * into DeviceStatus under the account's uuid and asks for the manifest, whose cameras end up in
 * the device's "mcams" list. For Ring the chain goes on per doorbell, from its history to the
 * download of one event. Arlo streams asked for before the login wait in the parser's family
 * state, and the login reply sends them.
 */
#include "protocols/CameraAccountFeedback.h"

#include <cmath>
#include <string>

#include "config/DeviceSecrets.h"
#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringParsing.h"
#include "platform/Date.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

std::string cameraAccountUUID(const Dictionary& device) { return device.stringForKey("uuid").value_or(""); }

// A changed camera list is stored, handed to the activity controller and reported (60) with the
// record as the configuration now holds it.
void storeCameraList(CommandParser& parser, const Array& cameras, const Dictionary& device) {
    // An unchanged list ends here, without a configuration write or a report.
    if (device.objectForKey("mcams") == Value(cameras)) return;
    const std::string uuid = cameraAccountUUID(device);
    TovrinGranule::updateDeviceUUID(uuid, Value(cameras), "mcams");
    MutableDictionary copy = device.mutableCopy();
    copy.setObject(Value(cameras), "mcams");
    // `device` is the record as it was when the reply came in, so the controller gets a copy with
    // the new list put in.
    updateActivityDevice(parser, copy.copy());
    parser.incAuthentication(parser.tc().deviceByUUID(uuid));
}

bool isNonEmptyText(const Value& value) { return value.asString() && !value.asString()->empty(); }

// "web!" + 7 + "." + 6 characters of two random values' lower-cased Base64 + "!" + the time.
std::string arloTransactionID() {
    // Six bytes encode to eight Base64 characters without padding, enough for both the 7 and the 6
    // characters cut from them.
    auto characters = [](std::size_t count) {
        const std::optional<Bytes> random = randomDataWithLength(6);
        return asciiLowercased(base64String(random.value_or(Bytes(6, 0)))).substr(0, count);
    };
    const auto seconds = static_cast<long long>(std::floor(Date::now().timeIntervalSince1970()));
    return "web!" + characters(7) + "." + characters(6) + "!" + std::to_string(seconds);
}

void arloCameraList(CommandParser& parser, const Array& devices, const Dictionary& device) {
    MutableArray cameras = MutableArray::make();
    for (const Value& entry : devices) {
        if (entry.objectForKey("deviceType") != Value("camera")) continue;
        MutableDictionary camera = MutableDictionary::make({{"address", entry.objectForKey("deviceId")}, {"name", entry.objectForKey("deviceName")}});
        // Copied only when present. startArloStream needs both this and the cloud ID and does
        // nothing for a camera that lacks either.
        if (const Value parent = entry.objectForKey("parentId"); !parent.isNil()) camera.setObject(parent, "parentId");
        if (const Value cloudID = entry.objectForKey("xCloudId"); !cloudID.isNil()) camera.setObject(cloudID, "xCloudId");
        if (const Value image = entry.objectForKey("presignedLastImageUrl"); isNonEmptyText(image)) camera.setObject(image, "presignedLastImageUrl");
        cameras.addObject(Value(camera.copy()));
    }
    storeCameraList(parser, cameras.copy(), device);
}

void arloStreamStarted(CommandParser& parser, const Dictionary& data, const std::string& command, const Value& device) {
    const std::optional<std::string> url = data.objectForKey("url").asString();
    if (!url) return;
    const std::size_t marker = url->find("&cameraId=");
    // The marker is 10 characters long; an address that ends right behind it names no camera and
    // is ignored.
    if (marker == std::string::npos || marker + 10 >= url->size()) return;
    const std::string rest = url->substr(marker + 10);
    // The camera is the part before the first underscore: "&cameraId=AB12_1700" gives "AB12".
    // Without an underscore the whole rest is used.
    const std::string camera = rest.substr(0, rest.find('_'));
    std::string address = *url;
    if (address.rfind("rtsp://", 0) == 0) address = "rtsps://" + address.substr(7);
    parser.incomingFeedback(FeedbackCameraStream, Value(address), device, command, Dictionary::make(), Dictionary::make({{"param", camera}}));
}

// The doorbells of the list, each keeping the recording the redirect handler wrote for it.
Array ringCameraList(const Array& doorbots, const Dictionary& device, CommandController& controller) {
    const Array stored = device.objectForKey("mcams").asArray().value_or(Array::make());
    MutableArray cameras = MutableArray::make();
    for (const Value& doorbot : doorbots) {
        const Value description = doorbot.objectForKey("description");
        // The id is made text once, so the stored address, the comparison with the old list and
        // the history request all use the same form.
        const std::optional<std::string> id = textFromValue(doorbot.objectForKey("id"));
        if (description.isNil() || !id) continue;
        MutableDictionary camera = MutableDictionary::make({{"address", *id}, {"name", description}});
        // Without these two keys the new list would differ from the stored one, and saving it
        // would lose the recordings.
        for (const Value& old : stored) {
            if (old.objectForKey("address") != Value(*id)) continue;
            for (const char* key : {"url", "time"})
                if (const Value kept = old.objectForKey(key); !kept.isNil()) camera.setObject(kept, key);
        }
        cameras.addObject(Value(camera.copy()));
        // Sent while the list is being built, so each listed doorbell's history is requested even
        // when the list turns out unchanged.
        sendFollowUp(controller, ".HISTORY STATUS", device, Dictionary::make({{"param", *id}}));
    }
    return cameras.copy();
}

}  // namespace

void ArloFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const Value object = JSONSerialization::JSONObjectWithData(reply.data);
    if (object.objectForKey("success") != Value(true) || !object.isDictionary()) return;
    const Value data = object.objectForKey("data");
    const std::string uuid = cameraAccountUUID(reply.device);
    // The shape of "data" separates the replies: login and stream bring a dictionary, the manifest
    // an array.
    if (const auto fields = data.asDictionary()) {
        if (reply.command == ".LOGIN STATUS") {
            DeviceStatus& status = DeviceStatus::shared();
            if (isNonEmptyText(fields->objectForKey("token"))) status.setStatusObject(fields->objectForKey("token"), uuid, "arloToken");
            if (const auto user = textFromValue(fields->objectForKey("userId")); user && !user->empty()) status.setStatusObject(Value(*user), uuid, "arloUserID");
            // A reference into the parser's state; a copy would leave the real queue filled when
            // it is reset below.
            MutableArray& pending = context.parser.familyState<State>().pendingArloStreams;
            // The waiting streams go out after the credentials are stored, in the order they were
            // queued. The queue is then emptied, or the next login reply would send them again.
            for (const Value& params : pending) sendFollowUp(reply.controller, ".STREAM STATUS", reply.device, params.asDictionary());
            pending = MutableArray::make();
            sendFollowUp(reply.controller, ".MANIFEST STATUS", reply.device);
        } else if (reply.command == ".STREAM STATUS") {
            arloStreamStarted(context.parser, *fields, reply.command, Value(reply.device));
        }
    } else if (const auto devices = data.asArray(); devices && reply.command == ".MANIFEST STATUS" && devices->count() > 0) {
        arloCameraList(context.parser, *devices, reply.device);
    }
}

// Starts a stream for a camera of the stored list. With a token and user ID at hand the request is
// sent at once; otherwise it is queued and a login is sent, whose reply in parse releases it.
void ArloFeedback::startArloStream(CommandParser& parser, const std::string& cameraAddress, const Value& device) {
    const std::optional<Dictionary> record = device.asDictionary();
    if (!record) return;
    Value camera;
    for (const Value& entry : record->objectForKey("mcams").asArray().value_or(Array::make())) {
        if (entry.objectForKey("address") == Value(cameraAddress)) {
            camera = entry;
            break;
        }
    }
    const Value parent = camera.objectForKey("parentId"), cloudID = camera.objectForKey("xCloudId");
    if (parent.isNil() || cloudID.isNil()) return;
    // Built before the login check, so a queued request keeps the transaction ID and time of the
    // moment it was asked for.
    const Dictionary params = Dictionary::make({{"param", parent}, {"param2", cameraAddress}, {"param3", arloTransactionID()}, {"param4", cloudID}});
    const auto controller = parser.ta().controllerForDevice(device);
    if (!controller) return;
    DeviceStatus& status = DeviceStatus::shared();
    const std::string uuid = cameraAccountUUID(*record);
    if (!status.statusObjectForDeviceWithUUID(uuid, "arloUserID").isNil() && !status.statusObjectForDeviceWithUUID(uuid, "arloToken").isNil()) {
        sendFollowUp(*controller, ".STREAM STATUS", *record, params);
        return;
    }
    MutableArray& pending = parser.familyState<State>().pendingArloStreams;
    bool queued = false;
    // param2 is the camera's address. Asking again for a camera that already waits keeps the first
    // request, so the login releases one stream for it.
    for (const Value& waiting : pending)
        if (waiting.objectForKey("param2") == Value(cameraAddress)) queued = true;
    if (!queued) pending.addObject(Value(params));
    // Sent even when the camera was already queued, so asking again also repeats the login.
    sendFollowUp(*controller, ".LOGIN STATUS", *record);
}

void RingFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    // Comes before the body is read, so it follows a stream reply whatever that contains.
    if (reply.command == ".STREAM STATUS") sendFollowUp(reply.controller, ".DINGS STATUS", reply.device);
    const Value object = JSONSerialization::JSONObjectWithData(reply.data);
    if (reply.command == ".LOGIN STATUS" && object.isDictionary()) {
        const Value token = object.objectForKey("profile").objectForKey("authentication_token");
        if (!isNonEmptyText(token)) return;
        // The token is stored before the manifest is requested, and a reply without one stops the
        // chain above.
        DeviceStatus::shared().setStatusObject(token, cameraAccountUUID(reply.device), "ringToken");
        sendFollowUp(reply.controller, ".MANIFEST STATUS", reply.device);
    } else if (reply.command == ".MANIFEST STATUS" && object.isDictionary()) {
        const std::optional<Array> doorbots = object.objectForKey("doorbots").asArray();
        // An empty or missing list leaves the stored cameras alone.
        if (!doorbots || doorbots->count() == 0) return;
        storeCameraList(context.parser, ringCameraList(*doorbots, reply.device, reply.controller), reply.device);
    } else if (reply.command == ".HISTORY STATUS") {
        const std::optional<Array> events = object.asArray();
        if (!events || events->count() == 0) return;
        // Only the first event is used; the code counts on the list starting with the latest.
        const Value newest = events->objectAtIndex(0);
        const std::optional<std::string> id = textFromValue(newest.objectForKey("id"));
        const Value created = newest.objectForKey("created_at");
        if (!id || created.isNil()) return;
        // param2 passes on the doorbell id that ringCameraList put into the history request, tying
        // the event to its camera: history for "42" whose first event is 9001 asks for "9001" with
        // param2 "42".
        sendFollowUp(reply.controller, ".DOWNLOAD STATUS", reply.device,
                     Dictionary::make({{"param", *id}, {"param2", reply.params.objectForKey("param")}, {"param3", created}}));
    }
}
