// TovrinSync: the receiving side of the UDP sync protocol.

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/SocketHelper.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/RemoteAccessService.h"
#include "sync/TovrinSync.h"

namespace {

// type_identity_t keeps the format out of template deduction: Args come from the arguments alone,
// and the literal is then converted to the matching CheckedFormat. Without it a plain string
// literal would not deduce.
template <class... Args>
void logRS(int level, CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    TovrinLogMessage(level, TovrinLogContextSync, format, args...);
}

// A dropped datagram's line, within the budget the sender cannot outspend: a flood writes a few
// lines, then says how many it held back.
template <class... Args>
void logDropped(LogBudget& budget, int level, CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    // The level is tested first so that a line which would not be written anyway uses up none of
    // the budget.
    if (!TovrinLogGate::passes(level)) return;
    std::uint64_t withheld = 0;
    if (!budget.spend(&withheld)) return;
    if (withheld > 0)
        logRS(level, "TovrinSync: rsReceive: %llu more dropped datagrams were not logged", static_cast<unsigned long long>(withheld));
    logRS(level, format, args...);
}

// The version must be a number: the same digits sent as text are refused, and so is a missing
// version.
bool hasProtocolVersion(const Dictionary& message) {
    const Value version = message.objectForKey("version");
    return version.isNumber() && version.asInteger() == TovrinSync::protocolVersion;
}

// An empty stored home counts as none, which lets applyMessage adopt one from a message.
std::optional<std::string> localHome() {
    std::optional<std::string> home = TovrinConfiguration::shared().tovrinData().stringForKey("home");
    if (home && home->empty()) return std::nullopt;
    return home;
}

bool masterMode() { return UserDefaults::standardUserDefaults().boolForKey("mastermode"); }

Value remoteAccessAgent() { return Value(TovrinConfiguration::shared().tovrinData()).objectForKey("remoteAccess").objectForKey("agent"); }

// A home identifier a node may adopt: a real one, never the wildcard of a node without a home.
bool isAdoptableHome(const std::optional<std::string>& home) { return home && !home->empty() && *home != "*"; }

void adoptHome(const std::string& home) { TovrinGranule::updateTovrinValue(Value(home), "home"); }

}  // namespace

void TovrinSync::rsReceiveDatagramFromNetwork(std::span<const std::uint8_t> datagram, const std::string& senderAddress) {
    // Before anything reads it, and silently: a flood from outside fills no log either.
    if (!SocketHelper::hostIPAddressIsOnLocalNetwork(senderAddress)) return;
    // The size is checked on the span, before the copy into Bytes below, so an oversized datagram
    // costs no allocation. One of exactly maximumDatagramLength bytes still passes.
    if (datagram.size() > maximumDatagramLength) {
        logDropped(droppedDatagramLog_, TovrinLogLevelDebug, "TovrinSync: rsReceive: dropped, oversized datagram from %@", senderAddress);
        return;
    }
    rsReceiveDatagram(Bytes(datagram.begin(), datagram.end()), senderAddress);
}

// Each check can end the handling, and their order matters: what gets past them all is applied
// first and then shown to the delegate.
void TovrinSync::rsReceiveDatagram(const Bytes& datagram, const std::string& senderAddress) {
    std::string problem;
    const std::optional<Dictionary> message = decodeDatagram(datagram, &problem);
    if (!message) {
        logDropped(droppedDatagramLog_, TovrinLogLevelDebug, "TovrinSync: rsReceive: dropped, invalid packet: %@ from %@", problem, senderAddress);
        return;
    }
    // Another socket of this node on the same port, or a peer repeating us: never our own record.
    if (message->stringForKey("sender") == rsLocalSender_) {
        logDropped(droppedDatagramLog_, TovrinLogLevelDebug, "TovrinSync: rsReceive: dropped, own datagram from %@", senderAddress);
        return;
    }
    // Devices are recorded before the checks below, so a peer stays visible during pairing or when
    // it speaks another protocol version.
    trackVisibleDevicesForMsgDict(*message, senderAddress);
    if (pairingInProgress()) {
        logDropped(droppedDatagramLog_, TovrinLogLevelDebug, "TovrinSync: rsReceive: dropped, pairing in progress, sender %@, %@", senderAddress,
                   message->stringForKey("command"));
        return;
    }
    if (!hasProtocolVersion(*message)) {
        logDropped(droppedDatagramLog_, TovrinLogLevelDebug, "TovrinSync: dropped, different version %@, sender %@", message->objectForKey("version"),
                   senderAddress);
        return;
    }
    // In states 4 and 3 the datagram only serves as the trigger for undoing or repeating the
    // pairing; its content is not applied.
    switch (TovrinGranule::pairState()) {
        case 4:
            requireUnPairing();
            return;
        case 3:
            requestRePairing();
            return;
        default:
            break;
    }
    // A missing command becomes an empty text and goes on. applyMessage then does nothing for it
    // after its home checks, but the delegate is still told.
    const std::string command = message->stringForKey("command").value_or("");
    if (isSupercededRSCommand(command, false)) {
        logDropped(droppedDatagramLog_, TovrinLogLevelDebug, "TovrinSync: rsReceive: superceded, dropped command %@", command);
        return;
    }
    // applyMessage does have a branch for this command; it serves messages handed in through
    // rsReceiveMessage, as sendAgentCommand does.
    if (command == "command") {
        // Agent commands control the host; a datagram proves nothing about who sent it.
        logDropped(droppedDatagramLog_, TovrinLogLevelWarning, "TovrinSync: rsReceive: dropped agent command %@ from %@: not taken from the network",
                   message->stringForKey("acmd"), senderAddress);
        return;
    }
    applyMessage(*message, senderAddress);
    // applyMessage reports no result, so this call also comes for messages it dropped, such as
    // those of a different home.
    if (TovrinSyncDelegate* target = delegate()) target->tovrinSyncReceived(*this, *message, senderAddress);
}

// Enters behind the datagram checks: the own-sender, pairing and pair-state tests do not apply
// here. An empty fromSender marks the message as coming from this computer.
void TovrinSync::rsReceiveMessage(const std::optional<Dictionary>& message, const std::optional<std::string>& fromSender) {
    if (!message) return;
    applyMessage(*message, fromSender);
}

void TovrinSync::applyMessage(const Dictionary& message, const std::optional<std::string>& fromSender) {
    if (fromSender && !TovrinConfiguration::tovrinSyncActive()) return;
    // A local message may name an address itself. Then `from` is set, and rsReceiveSyncNotify
    // treats it like one from a peer.
    const std::optional<std::string> from = fromSender ? fromSender : message.stringForKey("address");
    if (!hasProtocolVersion(message)) {
        logDropped(droppedDatagramLog_, TovrinLogLevelDebug, "TovrinSync: dropped, different version");
        return;
    }
    const std::optional<std::string> messageHome = message.stringForKey("home");
    std::optional<std::string> home = localHome();
    // Adoption comes before the comparison below, and `home` is updated along with it, so the
    // message that brought the home is accepted as one of its own.
    if (!home && anyHome() && isAdoptableHome(messageHome)) {
        adoptHome(*messageHome);
        logRS(TovrinLogLevelDebug, "rsReceive: !localHome assigned new Home UUID %@", messageHome);
        home = messageHome;
    }
    TovrinSyncDelegate* target = delegate();
    // For home "A", messages with "A" or "*" pass; "B" or no home at all is foreign. A foreign
    // message is dropped unless anyHome() holds, but an agent among the senders is reported in
    // both cases, except in master mode.
    if ((!messageHome || messageHome != home) && messageHome != "*") {
        if (message.boolForKey("agent").value_or(false) && !masterMode() && target) target->tovrinSyncUnrecognizedAgent(*this, message);
        if (!anyHome()) {
            logDropped(droppedDatagramLog_, TovrinLogLevelDebug, "TovrinSync: rsReceive: dropped, different home: %@", messageHome);
            // The delegate still hears of the dropped message, first as an update and then as an
            // unrecognized home.
            if (target) {
                target->tovrinSyncReceivedUpdate(*this, message, from);
                target->tovrinSyncUnrecognizedHome(*this, message);
            }
            return;
        }
    }
    const std::optional<std::string> command = message.stringForKey("command");
    if (!command) return;
    if (*command == "command") {
        const std::optional<std::string> receiver = message.stringForKey("receiver");
        // A command that names no receiver is accepted; only one naming another node is dropped.
        if (receiver && *receiver != rsLocalSender_) {
            logDropped(droppedDatagramLog_, TovrinLogLevelDebug, "TovrinSync: dropped agent command for different agent");
            return;
        }
        if (target) target->tovrinSyncReceivedUpdate(*this, message, from);
    } else if (*command == "screen") {
        if (target) target->tovrinSyncScreenUpdate(*this, message.objectForKey("scr"), from);
    } else if (*command == "announce") {
        // Only "announce" asks for a reply. Replying to "announcereply" as well would let two
        // nodes answer each other without end. For now sendAnnounce writes just a log line.
        sendAnnounce(true);
        rsReceiveSyncNotify(message, from);
        if (target) target->tovrinSyncReceivedUpdate(*this, message, from);
    } else if (*command == "announcereply") {
        rsReceiveSyncNotify(message, from);
        if (target) target->tovrinSyncReceivedUpdate(*this, message, from);
    } else if (*command == "hello" || *command == "bye") {
        if (target) target->tovrinSyncReceivedUpdate(*this, message, from);
    }
}

// Decides from a peer's change counter whether this node is behind. Only an unpaired node compares
// counters; a paired one uses the message just to notice its hub nearby.
void TovrinSync::rsReceiveSyncNotify(const Dictionary& message, const std::optional<std::string>& from) {
    const std::string command = message.stringForKey("command").value_or("");
    // rsReceiveDatagram has already asked this, but messages from rsReceiveMessage arrive without
    // that check.
    if (isSupercededRSCommand(command, false)) return;
    TovrinApplication& application = TovrinApplication::shared();
    if (TovrinGranule::pairState() != 0) {
        const std::optional<std::string> agentIP = remoteAccessAgent().objectForKey("internalHost").asString();
        // agentIP must be present before the comparison: otherwise a missing "sa" and a missing
        // "internalHost" would count as equal.
        if (!masterMode() && message.boolForKey("agent").value_or(false) && agentIP && message.stringForKey("sa") == agentIP) {
            // The paired hub is heard on the home network: the client may reach it there now.
            RemoteAccessService::sharedService().checkAgentAvailability();
        }
        return;
    }
    const Value remoteValue = message.objectForKey("sync");
    if (!remoteValue.isNumber()) return;
    const std::uint64_t remote = remoteValue.asUnsigned().value_or(0);
    const std::uint64_t local = TovrinConfiguration::shared().tovrinData().objectForKey("sync").asUnsigned().value_or(0);
    const std::optional<std::string> messageHome = message.stringForKey("home");
    // With local 7 and remote 9 this node is behind; with 9 and 7 it is not. For local 0 the first
    // test already covers remote 1 to 4, so the second adds just the case where both are 0.
    if (local < remote || (local == 0 && remote <= 4)) {
        logRS(TovrinLogLevelDebug, "TovrinSync: rsReceive: %@: requesting %@, local = %lu, sender: %@", command, remoteValue,
              static_cast<unsigned long>(local), from);
        // Without a sender the newer counter belongs to this computer's own shared document, so
        // loading it again is enough.
        if (!from) {
            reloadLocalConfiguration();
            return;
        }
        // From here on the matter is joining another home, which needs a node open to any home and
        // a real home in the message.
        if (!messageHome || !anyHome() || *messageHome == "*") return;
        const std::string agentAddress = message.stringForKey("sa").value_or("");
        TovrinSyncDelegate* target = delegate();
        // A delegate that handles unrecognized homes gets to decide about one that has an agent
        // address. Otherwise the home is adopted directly, though not by the agent itself.
        if (!masterMode() && !agentAddress.empty() && target && target->handlesUnrecognizedHome()) {
            logRS(TovrinLogLevelDebug, "TovrinSync: rsReceiveSyncNotify: detected new Home %@ agent %@", messageHome, agentAddress);
            target->tovrinSyncUnrecognizedHome(*this, message);
        } else if (!application.isTovrinAgent() && isAdoptableHome(messageHome)) {
            adoptHome(*messageHome);
            logRS(TovrinLogLevelDebug, "TovrinSync: rsReceiveSyncNotify: assigned new Home UUID %@", messageHome);
        }
    } else if (local > remote) {
        if (!application.isTovrinAgent() && messageHome == "*" && remoteAccessAgent().objectForKey("internalHost")) {
            logRS(TovrinLogLevelDebug, "TovrinSync: rsReceiveSyncNotify: ignoring, wildcard and not agent");
        }
    }
}

// The rooms are loaded first, so that the user codes and the application are refreshed after the
// new configuration is in place.
void TovrinSync::reloadLocalConfiguration() {
    TovrinConfiguration::shared().loadRoomsSaveAndBroadcast(false);
    TovrinApplication::shared().reloadUserCodes();
    TovrinApplication::shared().updatedRooms();
}

void TovrinSync::requestRePairing() {
    TovrinSyncDelegate* target = delegate();
    // True from the delegate means it has taken over the recovery. A missing delegate and a
    // refusal both end in the error and the debug break below.
    if (target && target->tovrinSyncRequiresRePairing(*this)) return;
    logRS(TovrinLogLevelError, "TovrinSync: error: automatic pair recovery impossible, missing delegate implementation");
    DebugBreak::debugBreak();
}

void TovrinSync::requireUnPairing() {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "requireUnPairing: removing remote access credentials");
    // The client token and the login cookies, then the hub's record and the paired devices.
    TovrinConfiguration::shared().removeRemoteAccessCredentials();
    TovrinConfiguration::shared().removeRemoteAccessPrefs();
    // The delegate is told last, when the credentials and preferences have been removed; their
    // removal does not depend on there being a delegate.
    if (TovrinSyncDelegate* target = delegate()) target->tovrinSyncRequiresUnPairing(*this);
}
