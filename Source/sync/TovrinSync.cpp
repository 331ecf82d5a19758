// TovrinSync: creation, the flags, the superseded-command rule and the datagram codec.

#include "sync/TovrinSync.h"

#include <algorithm>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"

TovrinSync::TovrinSync() {
    TovrinApplication& application = TovrinApplication::shared();
    rsLocalSender_ = application.localSenderID();
    rsLocalName_ = application.deviceNameCleanType(3);
    const std::string version = application.platformVersion();
    const std::string build = application.platformBuild();
    // Version "14.2" with build "23C64" gives "14.2 Build (23C64)"; without a build the version
    // stands alone, with no empty brackets.
    rsOSVersion_ = build.empty() ? version : stringWithFormat("%@ Build (%@)", version, build);
    // The observer captures this weak copy next to the raw this pointer. A notification that runs
    // after the object is gone finds the pointer expired and returns without touching members.
    std::weak_ptr<int> alive = webServiceAlive_;
    configObserver_ = NotificationCenter::defaultCenter().addObserverForName(
        TovrinConfigDidChangeNotification, nullptr, &DispatchQueue::main(), [this, alive](const Notification& notification) {
            if (alive.lock()) tovrinConfigDidChangeNotification(notification.userInfo);
        });
}

TovrinSync::~TovrinSync() {
    NotificationCenter::defaultCenter().removeObserver(configObserver_);
    stopTovrinCloudHeartbeat();
    // Expires the weak copies before the web service stops, so a callback that checks its copy
    // during the shutdown already sees the object as gone.
    webServiceAlive_.reset();
    stopWebService();
    stopRSListener();
}

TovrinSyncDelegate* TovrinSync::delegate() const {
    // The lock covers the pointer only, not the object behind it: whoever sets a delegate must
    // keep it alive, or set another or null, before it is destroyed.
    std::lock_guard guard(mutex_);
    return delegate_;
}

void TovrinSync::setDelegate(TovrinSyncDelegate* delegate) {
    std::lock_guard guard(mutex_);
    delegate_ = delegate;
}

bool TovrinSync::anyHome() const {
    std::lock_guard guard(mutex_);
    return anyHome_;
}

void TovrinSync::setAnyHome(bool anyHome) {
    std::lock_guard guard(mutex_);
    anyHome_ = anyHome;
}

bool TovrinSync::pairingInProgress() const {
    std::lock_guard guard(mutex_);
    return pairingInProgress_;
}

void TovrinSync::setPairingInProgress(bool inProgress) {
    std::lock_guard guard(mutex_);
    pairingInProgress_ = inProgress;
}

void TovrinSync::switchedConfiguration() {
    // The flag is cleared first, so a delegate that asks anyHome() during the call gets false.
    // delegate() has released mutex_ by the time the call is made; holding this non-recursive
    // mutex across it would deadlock such a delegate.
    setAnyHome(false);
    if (TovrinSyncDelegate* target = delegate()) target->tovrinSyncSwitchedConfiguration(*this, true);
}

bool TovrinSync::isSupercededRSCommand(std::string_view command, bool isSending) {
    (void)isSending;
    static constexpr std::string_view superseded[] = {"activity", "agentactivity", "command", "power", "unlock"};
    // Commands outside the list pass in every pair state: "announce" gives false even when paired,
    // whereas "power" gives true in state 2 and false in state 0.
    if (std::find(std::begin(superseded), std::end(superseded), command) == std::end(superseded)) return false;
    const std::uint64_t state = TovrinGranule::pairState();
    if (state == 0) return false;
    // States 3 and 4 are reported but not exempted: the command still counts as superseded, as in
    // the other nonzero states.
    if (state == 3 || state == 4) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync,
                         "TovrinSync: intermediate pair state detected, superceding RS commands until state is clarified");
        DebugBreak::debugBreak();
    }
    return true;
}

std::optional<std::string> TovrinSync::syncAgentIP() const {
    // Both conditions are needed. An agent without "mastermode", or another role with it set,
    // falls through to the configured host.
    if (TovrinApplication::shared().isTovrinAgent() && UserDefaults::standardUserDefaults().boolForKey("mastermode")) {
        return TovrinNetwork::getIPAddress();
    }
    const Value host = Value(TovrinConfiguration::shared().tovrinData()).objectForKey("remoteAccess").objectForKey("agent").objectForKey(
        "internalHost");
    return host.asString();
}

std::optional<Bytes> TovrinSync::encodeDatagram(const Dictionary& message) {
    // The encoded size is not checked here, so a successful result may still exceed
    // maximumDatagramLength.
    Error error;
    std::optional<Bytes> data = PropertyListSerialization::dataWithPropertyList(message, PropertyListFormat::Binary, &error);
    if (!data) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSync, "TovrinSync: cannot encode %@: %@", message.stringForKey("command"), error);
    return data;
}

std::optional<Dictionary> TovrinSync::decodeDatagram(const Bytes& datagram, std::string* problem) {
    // Checked before parsing, so the parser never works on more than the limit. Exactly 8192 bytes
    // are accepted; 8193 give "oversized (8193 bytes)".
    if (datagram.size() > maximumDatagramLength) {
        if (problem) *problem = stringWithFormat("oversized (%lu bytes)", static_cast<unsigned long>(datagram.size()));
        return std::nullopt;
    }
    Error error;
    const Value plist = PropertyListSerialization::propertyListWithData(datagram, PropertyListMutability::Immutable, nullptr, &error);
    std::optional<Dictionary> message = plist.asDictionary();
    if (!message) {
        // Two failures meet here: a value that parsed but is no dictionary, such as an array, is
        // reported by its type name, while data that did not parse is reported with the parser's
        // own error text.
        if (problem) *problem = plist ? stringWithFormat("a %@, not a dictionary", plist.typeName()) : error.description;
        return std::nullopt;
    }
    return message;
}
