// Creation, identity and the end of a command controller.
#include "devices/CommandController.h"

#include <charconv>
#include <functional>
#include <string_view>

#include "codesets/TovrinCodeSet.h"
#include "config/DeviceSecrets.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandControllerConnection.h"
#include "devices/MediaServerAccount.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/StringValidation.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// Both slots hold plain pointers and own nothing, so a delegate must be taken out of its slot
// before it is destroyed. They are atomic because they can be read and set from different threads.
std::atomic<CommandControllerDelegate*> sharedDelegate_{nullptr};
std::atomic<CommandControllerDelegate*> defaultSharedDelegate_{nullptr};

std::optional<std::string> stringFrom(const Dictionary& dictionary, std::string_view key) {
    return dictionary.stringForKey(key);
}

// A missing code set, a missing entry and an entry of another kind all read as false, so callers
// need no check of their own. metadataInteger does the same with 0.
bool metadataBool(const std::shared_ptr<TovrinCodeSet>& codeSet, std::string_view name) {
    if (!codeSet) return false;
    return codeSet->metadataWithName(name, ValueFamily::Number).asBool().value_or(false);
}

std::int64_t metadataInteger(const std::shared_ptr<TovrinCodeSet>& codeSet, std::string_view name) {
    if (!codeSet) return 0;
    return codeSet->metadataWithName(name, ValueFamily::Number).asInteger().value_or(0);
}

std::optional<std::string> codeText(const std::shared_ptr<TovrinCodeSet>& codeSet, std::string_view name) {
    if (!codeSet) return std::nullopt;
    return codeSet->codeWithName(name).asString();
}

// "Serial2" -> 2.
std::int64_t serialNumber(const std::optional<std::string>& module) {
    // Reads the digits after the six letters of "Serial" and stops at the first other character:
    // "Serial2" gives 2, "Serial" alone or another module name gives 0.
    if (!module || module->rfind("Serial", 0) != 0) return 0;
    std::int64_t value = 0;
    const char* begin = module->data() + 6;
    const char* end = module->data() + module->size();
    const auto [pointer, error] = std::from_chars(begin, end, value);
    return error == std::errc() && pointer != begin ? value : 0;
}

}  // namespace

CommandControllerTimings& CommandController::defaultTimings() {
    static CommandControllerTimings timings;
    return timings;
}

// Unless another delegate was set, the default one (the activity controllers' manager) takes every report.
CommandControllerDelegate* CommandController::sharedDelegate() {
    if (CommandControllerDelegate* delegate = sharedDelegate_.load()) return delegate;
    return defaultSharedDelegate_.load();
}
// Setting null hands the reports back to the default delegate, since sharedDelegate() falls
// through to it.
void CommandController::setSharedDelegate(CommandControllerDelegate* delegate) { sharedDelegate_.store(delegate); }
void CommandController::installDefaultSharedDelegate(CommandControllerDelegate* delegate) { defaultSharedDelegate_.store(delegate); }

CommandController::CommandController() : timings_(defaultTimings()) {}

CommandController::~CommandController() {
    // Timers and the socket hold only weak references; stop them so nothing fires for a dead object.
    for (auto* timer : {&timeoutTimer_, &outputTimer_, &refreshTimer_, &deferredTimer_, &reconnectTimer_, &endRepeatTimer_}) {
        if (*timer) (*timer)->invalidate();
    }
    // The connection is created in setUp and not in the constructor, so it can still be null here.
    if (connection_) connection_->close();
    closeListenStream();
    stopListen();
}

std::shared_ptr<CommandController> CommandController::initWithDevice(const Dictionary& device) {
    // Construction has two steps because timers and callbacks take weak_from_this(), which works
    // only once a shared_ptr owns the object. setUp can already start a token fetch or a listener,
    // so it must not run inside the constructor.
    std::shared_ptr<CommandController> controller(new CommandController());
    controller->setUp(device);
    return controller;
}

std::shared_ptr<CommandController> CommandController::initWithDevice(const Dictionary& device,
                                                                     std::shared_ptr<CommandControllerPlugin> plugin) {
    if (!plugin) {
        TovrinLogMessage(TovrinLogLevelCritical, TovrinLogContextController, "missing command controller plugin");
        return nullptr;
    }
    std::shared_ptr<CommandController> controller(new CommandController());
    // The plugin is in place before setUp runs, and its probe starts only after setUp has filled
    // in the device's fields.
    controller->plugin_ = std::move(plugin);
    controller->setUp(device);
    // setUp has just derived the type and the ACK rule from the record's "method"; a controller
    // made with a plugin overrules both, whatever the method says.
    controller->controllerType_ = TypePlugin;
    controller->needsACK_ = true;
    if (controller->plugin_->pluginRequiresProbe()) controller->pluginStartProbe();
    return controller;
}

std::shared_ptr<CommandController> CommandController::initWithDevice(const Dictionary& device, CommandControllerDelegate* delegate) {
    auto controller = initWithDevice(device);
    // Set after setUp, so a report made during setup still goes to the shared delegate.
    controller->superDelegate_ = delegate;
    return controller;
}

// Maps the record's "method" to a connection type by exact, case-sensitive match. Only "gc" looks
// further: a "controller" that begins with "GC" gives TypeGCGateway, another or a missing one
// gives TypeGCGateway2. An unknown or missing method gives TypeNone.
std::int32_t CommandController::getControllerType(const Dictionary& device) {
    const std::optional<std::string> method = device.stringForKey("method");
    if (!method) return TypeNone;
    if (*method == "gc") {
        const std::optional<std::string> controller = device.stringForKey("controller");
        return controller && controller->rfind("GC", 0) == 0 ? TypeGCGateway : TypeGCGateway2;
    }
    static const std::pair<const char*, std::int32_t> kMethods[] = {
        {"lineio", TypeLine}, {"lineio-crlf", TypeLineCRLF}, {"rs", TypeRelay}, {"http", TypeHTTP}, {"binary", TypeBinary},
        {"binary-ack", TypeBinaryACK}, {"hk", TypeHomeKit}, {"samsungdtv", TypeSamsung}, {"mindrpc", TypeMindRPC},
        {"dacp", TypeDACP}, {"udp", TypeUDP}, {"rtsp", TypeRTSP}, {"onkyo", TypeOnkyo}, {"websocket", TypeWebSocket},
        {"sio", TypeSocketIO}, {"adb", TypeADB}, {"plugin", TypePlugin}, {"gcast", TypePlugin},
    };
    for (const auto& [name, type] : kMethods) {
        if (*method == name) return type;
    }
    return TypeNone;
}

namespace {

// The fields of a device record that name its line, read in place, without copies.
struct RecordLine {
    std::int64_t port = 0;
    std::string_view address, method;
    // A pointer and not a view, so that a record without a zone stays distinct from one whose zone
    // is empty.
    const std::string* zone = nullptr;
};

// The result points into the record's own strings and is valid only as long as the record lives.
RecordLine recordLine(const Dictionary& record) {
    RecordLine line;
    const Value portValue = record.objectForKey("port");
    line.port = portValue.asInteger().value_or(0);
    // A port may be stored as text: "8080" is read as 8080. If the text does not start with a
    // number, from_chars leaves the value from the line above.
    if (const std::string* text = portValue.stringPointer()) std::from_chars(text->data(), text->data() + text->size(), line.port);
    const auto textOrEmpty = [&record](std::string_view key) {
        const std::string* found = record.objectForKey(key).stringPointer();
        return found ? std::string_view(*found) : std::string_view();
    };
    line.address = textOrEmpty("address");
    line.method = textOrEmpty("method");
    line.zone = record.objectForKey("zone").stringPointer();
    return line;
}

// Each field with its length before it: no text of a field can pass for another's.
std::string lineKeyOf(std::int64_t port, std::string_view address, std::string_view method, const std::string* zone) {
    // Port 23, address "abc" and method "rs" give "23:3:abc:2:rs", and a zone "z2" adds ":2:z2".
    // No zone adds nothing while an empty zone adds ":0:", so the two keys differ.
    std::string key = std::to_string(port);
    for (const std::string_view field : {address, method}) {
        key += ':' + std::to_string(field.size()) + ':';
        key += field;
    }
    if (zone) key += ':' + std::to_string(zone->size()) + ':' + *zone;
    return key;
}

// Covers the same fields as lineKeyOf, so equal lines have equal hashes, but different lines can
// collide and only the key or the fields settle equality. std::hash may differ from one run of the
// program to the next, so the value must not be stored.
std::uint64_t lineHashOf(std::int64_t port, std::string_view address, std::string_view method, const std::string* zone) {
    std::uint64_t hash = std::hash<std::int64_t>{}(port);
    const auto mix = [&hash](std::uint64_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    mix(std::hash<std::string_view>{}(address));
    mix(std::hash<std::string_view>{}(method));
    // The added 1 keeps a zone apart from no zone even if its text hashes to 0.
    mix(zone ? std::hash<std::string_view>{}(*zone) + 1 : 0);
    return hash;
}

}  // namespace

void CommandController::setUp(const Dictionary& device) {
    // The run loop of the creating thread becomes the controller's own: its timers are scheduled
    // there, and detach() moves itself there when called from another thread.
    runLoop_ = RunLoop::current()->shared_from_this();
    connection_ = std::make_shared<Connection>(*runLoop_);
    codeSet_ = TovrinApplication::shared().codeSetLookup(device);
    codeSetUUID_ = stringFrom(device, "codesetuuid").value_or("");
    address_ = stringFrom(device, "address").value_or("");
    deviceUUID_ = stringFrom(device, "uuid").value_or("");
    method_ = stringFrom(device, "method").value_or("");
    auth1_ = stringFrom(device, "auth1");
    auth2_ = DeviceSecrets::passwordForDevice(Value(device));
    zone_ = stringFrom(device, "zone");
    loginParam_ = stringFrom(device, "login");
    machineIdentifier_ = stringFrom(device, "machineIdentifier");
    agentIdentifier_ = stringFrom(device, "persistent");

    // Credentials from the code set take precedence over those of the device record read above.
    if (auto code = codeText(codeSet_, ".AUTH 1 STATUS")) auth1_ = code;
    if (auto code = codeText(codeSet_, ".AUTH 2 STATUS")) auth2_ = code;
    if (auth1_ || auth2_) {
        // The format is searched for words, and each word sets its own flag: a text with both
        // "parse" and "open" sets authParse_ and authOpen_. Without credentials the flags are not
        // touched.
        const std::string format = codeText(codeSet_, ".AUTH FORMAT").value_or("");
        authParse_ = format.find("parse") != std::string::npos;
        authOpen_ = format.find("open") != std::string::npos;
        disableHTTPAuth_ = format.find("nohttp") != std::string::npos;
        authInline_ = format.find("inline") != std::string::npos;
    }
    // The DACP pairing id comes with its subsystem. A media server's token: the one its account
    // client has cached, else a fetch.
    if (!loginParam_ && method_ != "dacp" && isAuthTokenDevice()) {
        plexCloud_ = MediaServerAccount::make(auth1_.value_or(""), auth2_.value_or(""), codeSetUUID_);
        // The cache can be asked only with both an account client and a machine identifier. If
        // either is missing the token counts as not cached and is fetched.
        const std::string cached =
            plexCloud_ && machineIdentifier_ ? plexCloud_->tokenForMachineIdentifier(*machineIdentifier_) : std::string();
        if (!cached.empty()) {
            authToken_ = cached;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: using cached auth token", description());
        } else {
            fetchAuthToken();
        }
    }
    if (loginParam_) {
        loginCmd_ = codeText(codeSet_, ".LOGIN FORMAT");
        // A login parameter is of no use without the command that carries it. After this step a
        // set loginParam_ means that loginCmd_ is set too; the logout command may still be
        // missing.
        if (!loginCmd_) loginParam_.reset();
        logoutCmd_ = codeText(codeSet_, ".LOGOUT FORMAT");
    }

    controllerType_ = getControllerType(device);
    port_ = device.objectForKey("port").asInteger().value_or(0);
    if (auto text = device.stringForKey("port")) {
        // Reads a textual port the way recordLine does. The two must agree, or controlsRecord
        // would not recognise the controller's own device record.
        std::int64_t value = 0;
        if (std::from_chars(text->data(), text->data() + text->size(), value).ec == std::errc()) port_ = value;
    }
    // Zero means that no alternate port is in use, and addressPortType() then shows port_.
    altPort_ = 0;

    if (metadataBool(codeSet_, "hasPortHop")) {
        altPortBase_ = metadataInteger(codeSet_, "altPortBase");
        altPortIncrements_ = metadataInteger(codeSet_, "altPortIncrements");
        // The highest port that can be reached must still be a valid one: base 50000 with 100
        // increments ends at 50100 and passes, base 65500 with 100 would end at 65600 and is
        // refused.
        if (altPortBase_ > 0 && altPortBase_ <= 65535 && altPortIncrements_ > 0 && altPortBase_ + altPortIncrements_ <= 65535) {
            hasPortHop_ = true;
            TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextController, "%@: using alternate port base: %lu, maximum increments %lu", description(),
                             altPortBase_, altPortIncrements_);
        } else {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "%@: invalid port hop configuration", description());
            hasPortHop_ = false;
            altPortBase_ = altPortIncrements_ = 0;
        }
    }
    noAutoClose_ = metadataBool(codeSet_, "noAutoClose");
    sslStream_ = metadataBool(codeSet_, "ssl");
    if (codeSet_) encodingStyle_ = codeSet_->metadataWithName("encoding", ValueFamily::String).asString();
    module_ = stringFrom(device, "module");
    gcSerial_ = serialNumber(module_);

    needsCRLF_ = false;
    escapeParameters_ = true;
    switch (controllerType_) {
    case TypeHTTP:
        // Port 443 switches TLS on even if the code set's "ssl" entry does not; this comes after
        // that entry was read, so it is not overwritten.
        if (port_ == 443) sslStream_ = true;
        if (codeSetUUID_ == kCodeSetDISH) {
            clientCertPath_ = Connection::certificatePath("crt-es");
            clientCAPath_ = Connection::certificatePath("crt-es-ca");
        }
        // The code may be stored as the text "1" or as the number 1, so both forms are tried.
        // Either one turns the escaping of parameters off.
        if (codeSet_ && codeSet_->codeWithName(".ENCODE FORMAT").asString() == std::optional<std::string>("1")) escapeParameters_ = false;
        if (codeSet_ && codeSet_->codeWithName(".ENCODE FORMAT").asInteger() == std::optional<std::int64_t>(1)) escapeParameters_ = false;
        needsACK_ = true;
        break;
    case TypeLineCRLF:
        needsCRLF_ = true;
        needsACK_ = false;
        break;
    case TypeMindRPC:
        sslStream_ = true;
        needsACK_ = false;
        clientCertPath_ = Connection::certificatePath("crt-t");
        clientCAPath_ = Connection::certificatePath("crt-t-ca");
        tivoTSN_ = stringFrom(device, "tsn");
        break;
    case TypeRelay:
        openCompleted_ = true;  // no line to open: commands go over the sync streams
        needsACK_ = false;
        break;
    case TypeBinary: case TypeSamsung: case TypeLine: case TypeUDP: case TypeOnkyo: case TypeWebSocket:
    case TypeSocketIO: case TypeADB:
        needsACK_ = false;
        break;
    // The types not named above, the two gateway types and TypeNone among them, wait for an
    // acknowledgement.
    default:
        needsACK_ = true;
        break;
    }
    if (controllerType_ == TypeWebSocket && codeSet_) {
        wsURL_ = codeSet_->metadataWithName("wsurl", ValueFamily::String).asString();
        wsURLStatic_ = true;
        wsOpenPending_ = codeSet_->metadataWithName("wsOpenPending", ValueFamily::Number).asBool().value_or(false);
    }
    if (controllerType_ == TypeBinaryACK && device.stringForKey("brand") == std::optional<std::string>("Sony")) addChecksum_ = true;
    // Drops the credentials whatever their source, so this must stay behind the code set's
    // override further up.
    if (controllerType_ == TypeLineCRLF && codeSetUUID_ == kCodeSetVLC) {
        auth1_.reset();
        auth2_.reset();
    }
    isLocalAddress_ = isValidIPV4AddressString(address_);
    // Built only now that port, address, method and zone are settled, and by the same functions as
    // lineKeyOfRecord and lineHashOfRecord, so the results can be compared directly.
    lineKey_ = lineKeyOf(port_, address_, method_, zone_ ? &*zone_ : nullptr);
    lineHash_ = lineHashOf(port_, address_, method_, zone_ ? &*zone_ : nullptr);
    listenPort_ = metadataInteger(codeSet_, "listenPort");
    // Listening starts last, when the fields it may draw on are filled in. A code set without a
    // listen port gives 0 and starts no listener.
    if (listenPort_ != 0) listen();
}

bool CommandController::isControllingDevice(const Value& device) const {
    const std::optional<Dictionary> record = device.asDictionary();
    if (!record) return false;
    // Each report of a written command asks every session this, mostly about the same records.
    {
        std::lock_guard guard(recordAnswersLock_);
        // The answer is copied out while the lock is held. The lock is released for the comparison
        // itself, so two threads may both work out the same record.
        if (const bool* known = recordAnswers_.find(*record)) return *known;
    }
    const bool controls = controlsRecord(*record);
    std::lock_guard guard(recordAnswersLock_);
    recordAnswers_.remember(*record, controls);
    return controls;
}

bool CommandController::controlsRecord(const Dictionary& record) const {
    const RecordLine line = recordLine(record);
    if (line.port != port_ || line.address != address_ || line.method != method_) return false;
    // A record without a zone matches only a controller without one; an empty zone is not the same
    // as none.
    return line.zone ? zone_ == *line.zone : !zone_;
}

std::string CommandController::lineKeyOfRecord(const Dictionary& record) {
    const RecordLine line = recordLine(record);
    return lineKeyOf(line.port, line.address, line.method, line.zone);
}

std::uint64_t CommandController::lineHashOfRecord(const Dictionary& record) {
    const RecordLine line = recordLine(record);
    return lineHashOf(line.port, line.address, line.method, line.zone);
}

std::string CommandController::addressPortType() const {
    // Shows where the controller really connects: a redirect replaces the address and a non-zero
    // alternate port replaces the configured one. With port 23 and alternate port 50001, the text
    // contains 50001.
    return stringWithFormat("%@:%u(%d)", redirectAddress_.value_or(address_), altPort_ ? altPort_ : port_, controllerType_);
}

bool CommandController::isOpen() const {
    // UDP and relay controllers count as open without a socket, so commands for them need not wait
    // for a connection.
    return connection_->hasSocket() || controllerType_ == TypeUDP || controllerType_ == TypeRelay;
}

CommandControllerDelegate* CommandController::delegate() const { return superDelegate_ ? superDelegate_ : sharedDelegate(); }

// The peer is checked only on TLS connections to hosts outside the home network, and a redirect is
// judged by its target and not by the original address.
bool CommandController::verifiesPeer() const { return sslStream_ && !Connection::isHomeNetworkHost(redirectAddress_.value_or(address_)); }

namespace {

// The timer holds the controller weakly, so a pending timer does not keep it alive and does
// nothing once it is gone. While the action runs, the locked pointer keeps the object in
// existence.
Timer::Callback controllerAction(std::weak_ptr<CommandController> weak, void (CommandController::*action)()) {
    return [weak = std::move(weak), action](Timer&) {
        if (auto self = weak.lock()) ((*self).*action)();
    };
}

}  // namespace

std::shared_ptr<Timer> CommandController::makeTimer(double interval, bool repeats, void (CommandController::*action)()) {
    return Timer::scheduledTimer(*runLoop_, interval, repeats, controllerAction(weak_from_this(), action));
}

void CommandController::scheduleKeptTimer(std::shared_ptr<Timer>& timer, double seconds, void (CommandController::*action)()) {
    // A timer that is still valid is reused and only its time is moved. It keeps the action it was
    // created with, so one timer member must always be scheduled with the same action.
    if (!timer || !timer->isValid()) timer = Timer::keptTimer(*runLoop_, controllerAction(weak_from_this(), action));
    timer->scheduleAfter(seconds);
}

// The pointer is cleared as well, so the next scheduleKeptTimer creates a fresh timer.
void CommandController::cancelTimer(std::shared_ptr<Timer>& timer) {
    if (timer) timer->invalidate();
    timer.reset();
}

void CommandController::detach() {
    if (isDetached_) return;
    // From another thread the work is only queued, and the caller returns before the controller is
    // detached. The captured shared pointer keeps the object alive until the loop gets to it.
    if (!runLoop_->isCurrent()) {
        // The registry may close a controller from another thread; its state belongs to its loop.
        runLoop_->perform([self = shared_from_this()] { self->detach(); });
        return;
    }
    settleHeldFollowUp();  // a written command is reported sent, not flushed as unsent
    releaseFloodWindow();  // what the device said last while it flooded still reaches the handsets
    // Set after the two last reports and before the teardown, so a detach() that comes back in
    // through a callback during close() returns at once.
    isDetached_ = true;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "%@: detach", description());
    close(false);
    closeListenStream();
    stopListen();
    removeAllEntries();
    cancelTimer(reconnectTimer_);
    cancelTimer(endRepeatTimer_);
    cancelTimer(deferredTimer_);
    deferredCommands_.reset();
    connection_->releaseContext();
    if (plugin_) plugin_->pluginDetach();
    // Moving the pointer out empties the member before the child is detached, so the child cannot
    // be reached through this controller any more while it shuts down.
    if (std::shared_ptr<CommandController> child = std::move(childController_)) child->detach();
}

// Each stage counts only if the plugin requires it: one that needs pairing but no login is ready
// once pairing and any required probe and configuration are complete. A controller without a
// plugin is ready at once.
bool CommandController::pluginIsReadyForCommands() const {
    if (!plugin_) return true;
    if (plugin_->pluginRequiresProbe() && !plugin_->pluginIsProbeComplete()) return false;
    if (plugin_->pluginRequiresPairing() && !plugin_->pluginIsPairComplete()) return false;
    if (plugin_->pluginRequiresLogin() && !plugin_->pluginIsLoginComplete()) return false;
    return !plugin_->pluginRequiresConfig() || plugin_->pluginIsConfigComplete();
}

bool CommandController::isBusy() const {
    // The two atomic values are looked at first, so the lock is taken only when neither shows
    // work. The answer is a snapshot and can be out of date as soon as it is returned.
    if (outputTimerArmed_.load() || queuedCount_.load() > 0) return true;
    std::lock_guard lock(remoteOutputLock_);
    return remoteOutputCount_ > 0;
}
