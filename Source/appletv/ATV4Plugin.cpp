// ATV4Plugin: creation from the device record and its saved pairing state, the stage step
// machines, time-outs and resets.
#include "appletv/ATV4Plugin.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "appletv/ATV4Crypto.h"
#include "appletv/ATV4Log.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "feedback/PairingPINRequests.h"
#include "foundation/StringDisplay.h"
#include "foundation/StringGenerators.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"

namespace {

// Handed to the caller as the description of an errorNeedsUserInput error, after the reply to pair
// request 1 and again when a text was refused as a PIN.
constexpr const char* kATV4PluginPinPrompt = "To add Apple TV control, enter the 4-digit passcode shown on the television screen.";
// The pairing error of a setup code the Apple TV did not accept.
constexpr std::uint8_t kATV4PluginWrongPIN = 2;

// Names one item of the secret store by class, service and the device's persistent UUID. Reading,
// updating, adding and deleting all start from this query, so they meet the same item; a change
// here would leave keys stored earlier out of reach.
Dictionary atv4PluginClientLTSKQuery(std::string_view persistentUUID) {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                             {Keychain::attrService, ATV4Plugin::clientLTSKService},
                             {Keychain::attrAccount, std::string(persistentUUID)}});
}

// A missing value and one that is not data both become empty bytes, so callers need only one test,
// empty(), for "no key" or "no input".
Bytes atv4PluginBytes(const Value& value) {
    const std::shared_ptr<const Bytes> data = value.asData();
    return data ? *data : Bytes();
}

// An identifier stored as empty text counts as missing, so it gets replaced on creation and does
// not pass for a pairing.
bool atv4PluginNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// --- Creation ------------------------------------------------------------------------------------

std::string ATV4Plugin::createMeshUUID() { return stringWithUUID(); }

// A fresh UUID in lower case. The lambda takes unsigned char because tolower is undefined for
// negative values, which a plain char can hold.
std::string ATV4Plugin::createClientDevicePairingID() {
    std::string text = stringWithUUID();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Gives the secret key only when the lookup succeeded and returned at least one byte. An empty
// UUID, a failed lookup and an empty item all read as nullopt, so a caller cannot tell them apart.
// The length is not checked here; checkLoadedPairingState does that.
std::optional<Bytes> ATV4Plugin::storedClientLTSK(std::string_view persistentUUID) {
    if (persistentUUID.empty()) return std::nullopt;
    MutableDictionary query = atv4PluginClientLTSKQuery(persistentUUID).mutableCopy();
    // Without this flag the lookup would only report whether the item exists and would not hand
    // back its bytes.
    query.setObject(true, Keychain::returnData);
    Value found;
    if (Keychain::shared().copyMatching(query, &found) != errSecSuccess) return std::nullopt;
    Bytes key = atv4PluginBytes(found);
    if (key.empty()) return std::nullopt;
    return key;
}

// Writes the key, or removes the item when the key is empty; forgetRemovedPairings passes {} for
// that. The result tells whether the store is now in the wanted state.
bool ATV4Plugin::storeClientLTSK(std::string_view persistentUUID, const Bytes& key) {
    if (persistentUUID.empty()) return false;
    const Dictionary query = atv4PluginClientLTSKQuery(persistentUUID);
    if (key.empty()) {
        const OSStatus status = Keychain::shared().deleteItems(query);
        // An item that was not there is as good as deleted, so removing twice also succeeds.
        return status == errSecSuccess || status == errSecItemNotFound;
    }
    // Updating comes first because adding an item that already exists fails as a duplicate. When
    // the update fails, most simply because there is no item yet, the same query plus the key data
    // is added as a new one.
    if (Keychain::shared().update(query, key) == errSecSuccess) return true;
    MutableDictionary attributes = query.mutableCopy();
    attributes.setObject(Value(key), Keychain::valueData);
    return Keychain::shared().add(attributes) == errSecSuccess;
}

// Prepares the saved state so that initWithDevice finds what it insists on: "muid" and "cpid" are
// made when missing, and a synced secret key is moved. The work is done on the stored state, not
// on the device record, and initWithDevice then reads that state back from the configuration.
std::shared_ptr<CommandControllerPlugin> ATV4Plugin::pluginForDevice(const Dictionary& device) {
    static constexpr const char* method = "pluginForATV4Device";
    const std::string persistent = device.stringForKey("persistent").value_or("");
    if (!persistent.empty()) {
        const Value saved = TovrinConfiguration::shared().atv4StateForPersistentUUID(persistent);
        // A deep copy, so the edits below do not reach the value the configuration handed out. A
        // device without a saved dictionary starts with an empty one, which counts as a change and
        // is therefore written.
        MutableDictionary state = saved.asDictionary() ? *saved.deepMutableCopy().asMutableDictionary() : MutableDictionary::make();
        // Stored only when something changed: this runs under the controller registry's lock, and
        // an unchanged record needs no configuration write.
        bool changed = !saved.asDictionary();
        // The comma joins both actions under the one if. An existing identifier is kept, since a
        // pairing made earlier was made under it.
        if (!atv4PluginNonEmpty(state.stringForKey("muid"))) state.setObject(createMeshUUID(), "muid"), changed = true;
        if (!atv4PluginNonEmpty(state.stringForKey("cpid"))) state.setObject(createClientDevicePairingID(), "cpid"), changed = true;
        // A secret key that reached the synced state (an older hub kept it there) moves to the
        // secret store; the state part keeps no copy.
        const Bytes syncedKey = atv4PluginBytes(state.objectForKey("cltk"));
        // Tested on the presence of the entry and not on its bytes, so an empty or malformed entry
        // is also cleaned out of the state.
        if (state.objectForKey("cltk")) {
            // The entry stays only if there is a key, the secret store has none yet and storing it
            // fails. Then the state holds the last copy: initWithDevice falls back on it, and the
            // next creation tries the move again. A key already in the secret store wins over the
            // synced one and is not overwritten.
            if (!syncedKey.empty() && !storedClientLTSK(persistent) && !storeClientLTSK(persistent, syncedKey)) {
                ATV4LogMessage(ATV4LogLevelError, true, method, "unable to keep the pairing's secret key in the secret store");
            } else {
                state.removeObjectForKey("cltk");
                changed = true;
            }
        }
        // Has to come before initWithDevice, which reads the state from the configuration and
        // refuses a device whose identifiers are not there yet.
        if (changed) ConfigurationGranules::current().updateAppleTV4StateForPersistentUUID(persistent, state);
        notePairings();
    }
    // A record without a persistent UUID skips the preparation and comes here directly;
    // initWithDevice then logs the reason and returns null.
    return initWithDevice(Value(device));
}

// Hands the maker over as a function, so the application layer can create these plugins without
// depending on this class, and starts the watch over removed pairings at the same time.
void ATV4Plugin::installIntoLowerLayers() {
    TovrinApplication::installATV4PluginMaker(pluginForDevice);
    observePairingRemovals();
}

// --- Removed pairings --------------------------------------------------------------------------------
// The configuration forgets an Apple TV's pairing state when its last device record goes; the
// secret key it kept in the secret store goes with it. The pairings the configuration held are
// remembered (they only grow while the configuration changes) so that a removal can tell which
// ones are gone.

namespace {

// The lock guards the set, because notifications and plugin creation may reach it from different
// threads.
struct ATV4PluginPairingRegistry {
    std::mutex lock;
    std::set<std::string> known;
};

ATV4PluginPairingRegistry& atv4PluginPairings() {
    // Allocated once and not deleted, so a notification that arrives while static objects are
    // being destroyed at exit still finds a valid registry.
    static ATV4PluginPairingRegistry* registry = new ATV4PluginPairingRegistry;
    return *registry;
}

// Collects the persistent UUIDs under "state" and "atv4" whose entry is a dictionary. If that
// branch is missing the set is empty, which forgetRemovedPairings takes as "no pairing is
// configured any more".
std::set<std::string> atv4PluginConfiguredPairings() {
    std::set<std::string> persistents;
    const std::optional<Dictionary> atv4 = TovrinConfiguration::shared().tovrinData().objectForKey("state").objectForKey("atv4").asDictionary();
    if (!atv4) return persistents;
    for (const DictionaryEntry& entry : *atv4) {
        if (entry.value.asDictionary()) persistents.insert(entry.key);
    }
    return persistents;
}

}  // namespace

// The configuration is read before the lock is taken, so the lock is not held across a call into
// another component. The merge only adds: a pairing missing from the configuration stays known
// until forgetRemovedPairings deals with it.
void ATV4Plugin::notePairings() {
    std::set<std::string> current = atv4PluginConfiguredPairings();
    ATV4PluginPairingRegistry& registry = atv4PluginPairings();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.known.merge(current);
}

// Takes the difference between the remembered pairings and the configured ones. With A and B known
// and only A configured, B leaves the registry and its secret key is deleted. A pairing that was
// not noted beforehand cannot be found this way.
void ATV4Plugin::forgetRemovedPairings() {
    const std::set<std::string> current = atv4PluginConfiguredPairings();
    std::vector<std::string> gone;
    {
        ATV4PluginPairingRegistry& registry = atv4PluginPairings();
        std::lock_guard<std::mutex> guard(registry.lock);
        for (auto it = registry.known.begin(); it != registry.known.end();) {
            if (current.count(*it)) {
                ++it;
            } else {
                gone.push_back(*it);
                // erase gives the iterator to the next entry, as the erased one is no longer
                // valid; this is why the loop header does not advance it.
                it = registry.known.erase(it);
            }
        }
    }
    // Runs after the guard's block has ended, so the calls to the secret store do not hold up
    // other threads waiting for the registry.
    for (const std::string& persistent : gone) {
        if (!storeClientLTSK(persistent, {})) {
            ATV4LogMessage(ATV4LogLevelError, true, "forgetRemovedPairings", "unable to remove a pairing's secret key from the secret store");
        }
    }
}

// Registers the two observers once per process, however often it is called. The change
// notification only adds pairings and the removal notification only takes them away.
void ATV4Plugin::observePairingRemovals() {
    static std::once_flag once;
    std::call_once(once, [] {
        NotificationCenter& center = NotificationCenter::defaultCenter();
        center.addObserverForName(TovrinConfigDidChangeNotification, nullptr, nullptr, [](const Notification&) { notePairings(); });
        center.addObserverForName(TovrinDeviceRemovedNotification, nullptr, nullptr, [](const Notification&) { forgetRemovedPairings(); });
    });
    // Notes the pairings present at this moment. Without it, a device removed before the first
    // configuration change would be unknown and its key would stay behind.
    notePairings();
}

// Builds the plugin from the record and the saved state, and returns null with a log line at the
// first missing piece. Only the persistent UUID and the two identifiers of this side are required;
// server identifier and keys may be absent, which means the device has yet to be paired.
std::shared_ptr<ATV4Plugin> ATV4Plugin::initWithDevice(const Value& device) {
    static constexpr const char* method = "initWithDevice";
    const std::optional<Dictionary> record = device.asDictionary();
    // The comma operator logs first and then yields nullptr as the result; the checks below use
    // the same form.
    if (!record) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing device"), nullptr;
    const std::string persistent = record->stringForKey("persistent").value_or("");
    if (persistent.empty()) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing server UUID"), nullptr;
    const std::optional<Dictionary> state = TovrinConfiguration::shared().atv4StateForPersistentUUID(persistent).asDictionary();
    if (!state) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing persistent dict"), nullptr;
    const std::optional<std::string> mesh = state->stringForKey("muid");
    if (!atv4PluginNonEmpty(mesh)) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing mesh UUID"), nullptr;
    const std::optional<std::string> pairingID = state->stringForKey("cpid");
    if (!atv4PluginNonEmpty(pairingID)) return ATV4LogMessage(ATV4LogLevelError, false, method, "missing client device pairing ID"), nullptr;

    std::shared_ptr<ATV4Plugin> plugin(new ATV4Plugin);
    // A deep copy, so later changes to the caller's dictionaries do not alter the plugin's record.
    plugin->device_ = *Value(*record).deepCopy().asDictionary();
    plugin->requestUUID_ = stringWithUUID();
    plugin->meshUUID_ = *mesh;
    plugin->clientDevicePairingID_ = *pairingID;
    plugin->serverDevicePairingID_ = state->stringForKey("spid");
    // The secret store comes first. The copy in the state is used only when the store gives
    // nothing, as after a move that failed in pluginForDevice.
    plugin->clientLTSK_ = storedClientLTSK(persistent).value_or(atv4PluginBytes(state->objectForKey("cltk")));
    plugin->serverLTPK_ = atv4PluginBytes(state->objectForKey("sltk"));
    // The public key is computed from the secret one and not loaded, so the two cannot disagree.
    // If the computation fails it stays empty, and the check below then drops the whole pairing.
    if (!plugin->clientLTSK_.empty()) plugin->clientLTPK_ = ATV4Crypto::ed25519PublicKey(plugin->clientLTSK_).value_or(Bytes());
    plugin->checkLoadedPairingState();
    return plugin;
}

// A pairing is kept whole or not at all: server identifier, both client keys and the server's key.
// With none of them the device is simply unpaired and nothing is logged; a partial set is cleared
// with a warning, so the probe asks for pairing. Only the members are cleared here, not the saved
// state.
void ATV4Plugin::checkLoadedPairingState() {
    const bool hasServerID = atv4PluginNonEmpty(serverDevicePairingID_);
    if (!hasServerID && clientLTSK_.empty() && clientLTPK_.empty() && serverLTPK_.empty()) return;
    // A stored key of another length is as good as none.
    const auto exact = [](const Bytes& key) { return key.size() == ATV4Crypto::keyLength; };
    // All three keys must have exactly the crypto layer's key length; a server identifier alone,
    // or keys without one, do not pass.
    if (hasServerID && exact(clientLTSK_) && exact(clientLTPK_) && exact(serverLTPK_)) return;
    ATV4LogMessage(ATV4LogLevelWarning, false, "checkLoadedPairingState", "incomplete pairing state cleared");
    serverDevicePairingID_.reset();
    clientLTSK_.clear();
    clientLTPK_.clear();
    serverLTPK_.clear();
}

void ATV4Plugin::pluginDetach() { stopElapsedTimer(); }

// Five seconds apply until the probe has finished; after that the answer is 0.0. A reset that puts
// the probe back to its start brings the five seconds back as well.
double ATV4Plugin::pluginCommandTimeoutDuration() {
    const double duration = pluginIsProbeComplete() ? 0.0 : 5.0;
    ATV4LogMessage(ATV4LogLevelDebug, false, "pluginCommandTimeoutDuration", "%0.1f seconds", duration);
    return duration;
}

// Returns false in every case, so that a stage can set its error and leave in one return
// statement.
bool ATV4Plugin::fail(Error* outError, std::int64_t code, std::string description) {
    Error::set(outError, errorDomain, code, std::move(description));
    return false;
}

bool ATV4Plugin::failWithLine(std::string_view method, Error* outError, std::int64_t code, const std::string& description) {
    // The description goes in as an argument and not as the format, so a percent sign in it is
    // printed and not interpreted.
    ATV4LogMessage(ATV4LogLevelError, false, method, "%@", description);
    return fail(outError, code, description);
}

// Common entry for steps that wait for a reply. True means payload holds a valid message and the
// step goes on. False means the caller must return *result at once: true when nothing has arrived
// yet, so the step is tried again later, or false with outError set when the input was bad.
bool ATV4Plugin::takeReply(const Value& input, std::string_view description, std::int64_t exchangeError, Bytes& payload, Error* outError,
                           bool* result) {
    payload = atv4PluginBytes(input);
    // A local error, so that outError stays untouched while the stage is merely waiting.
    Error error;
    if (validateInOutMessageData(payload, description, exchangeError, &error)) return true;
    *result = error.code == 0;  // nothing at hand: nothing to do yet
    if (!*result && outError) *outError = error;
    return false;
}

// --- Probe -----------------------------------------------------------------------------------------

bool ATV4Plugin::pluginHandleProbeExchange(const Value& input, Value* outData, Error* outError) {
    static constexpr const char* method = "pluginHandleProbeExchangeInputData";
    // Step 0 sends the device info request, step 2 waits for the answer and step 3 means done.
    // Entering at 1 or 3 is an error, because the controller should not be driving this stage
    // then.
    switch (probeStep_) {
    case 0: {
        if (input) {
            return failWithLine(method, outError, errorProbe, "input provided for inital probe step");
        }
        std::optional<Bytes> request = deviceInfoRequest();
        if (!request) return fail(outError, errorProbe, "unable to build device info request");
        if (outData) *outData = Value(std::move(*request));
        // Advanced only after the request was built, so a failure leaves the stage at its start
        // and it can be tried again.
        probeStep_ = 2;
        return true;
    }
    case 2: {
        Bytes payload;
        bool result = false;
        if (!takeReply(input, "device info response", errorProbe, payload, outError, &result)) return result;
        Error error;
        const std::uint8_t reply = parseDeviceInfoResponse(payload);
        // An Apple TV that answers starts the count of time-outs again: only time-outs in a row
        // give up, so a device that was away for a while is reopened once it is back.
        if (reply == 0 || reply == 3) timeouts_ = 0;
        switch (reply) {
        case 0:
            // An identifier plus keys is taken as a valid pairing, and step 7 marks the pair stage
            // as finished, so login comes next. Whether the Apple TV still knows the pairing shows
            // only in the login exchange, which can send the plugin back to pairing.
            if (atv4PluginNonEmpty(serverDevicePairingID_) && hasPairingKeys()) {
                ATV4LogMessage(ATV4LogLevelInfo, false, method, "pairing state present, assuming paired for now");
                pairStep_ = 7;
            } else {
                ATV4LogMessage(ATV4LogLevelDebug, false, method, "pairing state absent");
                error = Error(errorDomain, errorNeedsPairing, "pairing state absent");
            }
            break;
        case 3: {
            // Both texts travel with the same error code, so only the log and the description
            // differ.
            const char* reason = !serverLTPK_.empty() && !clientLTSK_.empty() ? "needs re-pairing" : "needs pairing";
            ATV4LogMessage(ATV4LogLevelDebug, false, method, "%s", reason);
            error = Error(errorDomain, errorNeedsPairing, reason);
            break;
        }
        default: return fail(outError, errorProbe, "device info response refused");
        }
        // The probe is finished even when the answer calls for pairing. The step therefore moves
        // to 3 before errorNeedsPairing is returned, and false here means "pair first", not "probe
        // failed".
        packetBuffer_.reset();
        probeStep_ = 3;
        if (error.code == 0) return true;
        if (outError) *outError = error;
        return false;
    }
    case 1:
    case 3:
        return failWithLine(method, outError, errorProbe, stringWithFormat("internal state error, probe step: %u", unsigned(probeStep_)));
    default: return true;
    }
}

// --- Pair ------------------------------------------------------------------------------------------

bool ATV4Plugin::pluginHandlePairExchange(const Value& input, Value* outData, Error* outError) {
    static constexpr const char* method = "pluginHandlePairExchangeInputData";
    // The steps run 0, 2, 3, 4, 6, 7. At 2, 4 and 6 a reply is awaited, at 3 the user's PIN and
    // the proof computed from it, and 7 means paired. A wrong PIN leads from 4 back to 2, and a
    // failed attempt back to 0.
    switch (pairStep_) {
    case 0: {
        if (input) {
            return failWithLine(method, outError, errorPair, "input provided for inital pair step");
        }
        // Values left over from an earlier attempt must be gone before request 1, or they would be
        // mixed into the new exchange.
        clearPairingWorkingValues();
        std::optional<Bytes> request = cryptoPairingRequestWithPairSequence(1);
        if (!request) return fail(outError, errorPair, "unable to build pair request 1");
        if (outData) *outData = Value(std::move(*request));
        pairStep_ = 2;
        return true;
    }
    case 2: {
        Bytes payload;
        bool result = false;
        if (!takeReply(input, "crypto pairing start response", errorPair, payload, outError, &result)) return result;
        const std::uint8_t reply = parseCryptoPairingResponse(payload, 2);
        // Moved on before the reply is judged: after a good reply the stage leaves with
        // errorNeedsUserInput and has to resume at step 3. After a refusal failAfterPairingAttempt
        // puts the step back to 0.
        pairStep_ = 3;
        if (reply != 0) return failAfterPairingAttempt(outError, "pair setup M2 refused");
        return fail(outError, errorNeedsUserInput, kATV4PluginPinPrompt);
    }
    case 3: {
        if (input) {
            return failWithLine(method, outError, errorPair, "input provided for pair verify request step");
        }
        // The order of these checks matters. A failed computation ends the attempt, a running one
        // waits, and only then are the PIN and the finished proof looked at, so no second
        // computation starts beside the first.
        if (srpFailure_) return failAfterPairingAttempt(outError, *srpFailure_);
        if (isComputingSRPProof()) return true;  // the worker's result drives this step again
        if (!pin_) {
            // The controller drives the stages again while the user is still typing: wait. A text
            // that was not a PIN asks again, as long as answers are left.
            if (!pinRefused_) return true;
            pinRefused_ = false;
            // Texts that are not a PIN count together with PINs the Apple TV refused in step 4. If
            // the maximum were 3, one refused text and two wrong PINs would use it up.
            if (++wrongPINs_ >= PairingPINRequests::maximumAttempts) return failAfterPairingAttempt(outError, "too many PINs refused");
            return fail(outError, errorNeedsUserInput, kATV4PluginPinPrompt);
        }
        // The first pass with a PIN finds no srpUser_, starts the computation and leaves without
        // output. A later pass, once the worker is done, finds it set and builds request 3.
        if (!srpUser_) {
            if (!startSRPProof()) return failAfterPairingAttempt(outError, "unable to start the SRP proof");
            return true;
        }
        std::optional<Bytes> request = cryptoPairingRequestWithPairSequence(3);
        if (!request) return failAfterPairingAttempt(outError, "unable to build pair request 3");
        if (outData) *outData = Value(std::move(*request));
        pairStep_ = 4;
        return true;
    }
    case 4: {
        Bytes payload;
        bool result = false;
        if (!takeReply(input, "crypto pairing verify response", errorPair, payload, outError, &result)) return result;
        if (parseCryptoPairingResponse(payload, 4) != 0) {
            // The count rises only for the wrong-PIN code, because && stops before the increment
            // otherwise. Any other refusal ends the attempt at once, as does the wrong PIN that
            // reaches the maximum.
            if (lastPairingErrorCode_ == kATV4PluginWrongPIN && ++wrongPINs_ < PairingPINRequests::maximumAttempts) return restartPairSetup(outData, outError);
            return failAfterPairingAttempt(outError, "pair setup M4 refused");
        }
        std::optional<Bytes> request = cryptoPairingRequestWithPairSequence(5);
        if (!request) return failAfterPairingAttempt(outError, "unable to build pair request 5");
        if (outData) *outData = Value(std::move(*request));
        pairStep_ = 6;
        return true;
    }
    case 6: {
        Bytes payload;
        bool result = false;
        if (!takeReply(input, "crypto pairing exchange response", errorPair, payload, outError, &result)) return result;
        if (parseCryptoPairingResponse(payload, 6) != 0) return failAfterPairingAttempt(outError, "pair setup M6 refused");
        // The pairing counts as complete only once it is saved; if saving fails, the attempt fails
        // too and the keys are dropped from the plugin.
        if (!savePairingState()) return failAfterPairingAttempt(outError, "unable to save pairing state");
        ATV4LogMessage(ATV4LogLevelInfo, false, method, "pairing complete!");
        clearPairingWorkingValues();
        wrongPINs_ = 0;
        pairStep_ = 7;
        // Ends the request for a PIN for this device, which is listed under the record's "uuid"
        // and not under its persistent UUID.
        PairingPINRequests::shared().close(device_.stringForKey("uuid").value_or(""));
        return true;
    }
    case 1:
    case 5:
    case 7:
        return failWithLine(method, outError, errorPair, stringWithFormat("internal state error, pair step: %u", unsigned(pairStep_)));
    default: return true;
    }
}

// A wrong PIN starts pair-setup again on the same connection: the television shows a PIN again and
// the user is asked again, while the commands that wait for the pairing stay queued.
bool ATV4Plugin::restartPairSetup(Value* outData, Error* outError) {
    ATV4LogMessage(ATV4LogLevelInfo, false, "pluginHandlePairExchangeInputData", "wrong PIN, asking again (%u of %d)", unsigned(wrongPINs_),
                   PairingPINRequests::maximumAttempts);
    // wrongPINs_ is left alone here, unlike in resetPluginStateForTimeout, so that the attempts
    // add up across restarts and the limit can be reached.
    clearPairingWorkingValues();
    // Without this, step 3 would find the refused PIN still set and use it again instead of asking
    // the user.
    pin_.reset();
    pinRefused_ = false;
    std::optional<Bytes> request = cryptoPairingRequestWithPairSequence(1);
    if (!request) return failAfterPairingAttempt(outError, "unable to build pair request 1");
    if (outData) *outData = Value(std::move(*request));
    // Step 0 is skipped because request 1 has already been put into outData here; what remains is
    // to wait for its reply.
    pairStep_ = 2;
    return true;
}

// A failed attempt keeps nothing of itself: not the keys it made, not the PIN (a wrong one must be
// asked again), and the next connection starts with a fresh probe.
bool ATV4Plugin::failAfterPairingAttempt(Error* outError, const std::string& description) {
    // The code is held across the two resets and put back below, so the cause of the failure can
    // still be read afterwards.
    const std::uint8_t code = lastPairingErrorCode_;
    // The order of the two resets counts. The first drops the keys and leaves the probe at 3; the
    // second sets the probe back to 0. The other way round, the next connection would skip the
    // probe.
    resetPluginStateForPairing();
    resetPluginStateForTimeout();
    pin_.reset();
    pinRefused_ = false;
    lastPairingErrorCode_ = code;
    return fail(outError, errorPair, description);
}

// --- Login (pair-verify) --------------------------------------------------------------------------

bool ATV4Plugin::pluginHandleLoginExchange(const Value& input, Value* outData, Error* outError) {
    static constexpr const char* method = "pluginHandleLoginExchangeInputData";
    // Step 0 sends verify request 1, steps 2 and 4 wait for the replies, and 5 means logged in.
    // The stage works with keys that are already there; it does not make a pairing.
    switch (verifyStep_) {
    case 0: {
        if (input) {
            return failWithLine(method, outError, errorLogin, "input provided for inital verify step");
        }
        std::optional<Bytes> request = cryptoVerifyRequestWithVerifySequence(1);
        if (!request) return fail(outError, errorLogin, "unable to build verify request 1");
        if (outData) *outData = Value(std::move(*request));
        verifyStep_ = 2;
        return true;
    }
    case 2: {
        Bytes payload;
        bool result = false;
        if (!takeReply(input, "crypto verify start response", errorLogin, payload, outError, &result)) return result;
        const std::uint8_t reply = parseCryptoVerifyResponse(payload, 2);
        // Only a refusal of the pairing itself (authentication, or a reply that does not prove the
        // saved identity) pairs again; a busy, refused or garbled envelope keeps the pairing for
        // the next try.
        if (reply == 2 && verifyIdentityRefused_) {
            // Clears the keys in the plugin and leaves the probe finished with the pair stage at
            // 0, so pairing can follow without another probe.
            resetPluginStateForPairing();
            return fail(outError, errorNeedsPairing, "pairing refused");
        }
        if (reply != 0) {
            // Puts the steps back to the start but leaves identifier and keys in place, so the
            // next connection can log in with the same pairing.
            resetPluginStateForTimeout();
            return fail(outError, errorLogin, "pair verify M2 not accepted");
        }
        std::optional<Bytes> request = cryptoVerifyRequestWithVerifySequence(3);
        if (!request) return fail(outError, errorLogin, "unable to build verify request 3");
        if (outData) *outData = Value(std::move(*request));
        verifyStep_ = 4;
        return true;
    }
    case 4: {
        Bytes payload;
        bool result = false;
        if (!takeReply(input, "crypto verify finish response", errorLogin, payload, outError, &result)) return result;
        if (parseCryptoVerifyResponse(payload, 4) != 0) {
            resetPluginStateForTimeout();
            return fail(outError, errorLogin, "pair verify M4 refused");
        }
        ATV4LogMessage(ATV4LogLevelInfo, false, method, "login complete!");
        verifyStep_ = 5;
        // The last act of the login: the session starts only after the final reply has been
        // accepted, and every earlier way out of this stage leaves without it.
        startEncryptedSession(encryptSessionKey_, decryptSessionKey_);
        return true;
    }
    case 1:
    case 3:
    case 5:
        return failWithLine(method, outError, errorLogin, stringWithFormat("internal state error, verify step: %u", unsigned(verifyStep_)));
    default: return true;
    }
}

// --- Config ----------------------------------------------------------------------------------------

bool ATV4Plugin::pluginHandleConfigExchange(const Value& input, Value* outData, Error* outError) {
    static constexpr const char* method = "pluginHandleConfigExchangeInputData";
    // Step 0 sends the registration commands in one go, step 1 waits until the Apple TV has given
    // a HID device identifier, and 2 means done.
    switch (configStep_) {
    case 0: {
        Bytes frames;
        Error error;
        std::optional<Bytes> frame;
        // The four frames are built in a fixed order and joined into one output, beginning with
        // the connection state. If one cannot be built nothing is sent at all; the frames
        // collected so far are dropped and the step stays at 0.
        for (int which = 0; which < 4; ++which) {
            switch (which) {
            case 0: frame = commandSetConnectionState(2, &error); break;
            case 1: frame = commandClientUpdatesConfiguration(&error); break;
            case 2: frame = commandRegisterHIDDevice(&error); break;
            default: frame = commandRegisterVoiceInputDevice(&error); break;
            }
            if (!frame) {
                if (error.code == 0) return true;  // built again on the next call
                if (outError) *outError = error;
                return false;
            }
            frames.insert(frames.end(), frame->begin(), frame->end());
        }
        if (outData) *outData = Value(std::move(frames));
        // From this system build on the stage does not wait for an answer: the identifier is set
        // to 1 and the configuration is complete at once. Older systems go through step 1, where
        // the identifier comes from the device.
        if (isAtLeastSystemBuildVersion("15L5546a")) {
            configStep_ = 2;
            setHidDeviceIdentifier(1);
            ATV4LogMessage(ATV4LogLevelInfo, false, method, "config complete!");
        } else {
            configStep_ = 1;
        }
        return true;
    }
    case 1: {
        Value data;
        // Uses the control stage's handler to read the message, so the control state must already
        // allow traffic. With no input yet the handler returns true, and this step stays pending
        // without an error.
        const std::optional<bool> handled = pluginHandleHostToControllerData(input, &data, outError);
        if (!handled.value_or(false)) return false;
        // The identifier is the sign that the registration was answered; other messages may arrive
        // before it and leave the step at 1.
        if (hidDeviceIdentifier_) {
            ATV4LogMessage(ATV4LogLevelInfo, false, method, "config complete!");
            configStep_ = 2;
        } else {
            ATV4LogMessage(ATV4LogLevelDebug, false, method, "config pending, pushing controller data (actually device feedback)");
        }
        // Device messages read while waiting may carry state the controller wants to know. They
        // are pushed as feedback, since outData is not filled by this step.
        if (data) pushUnsolicitedFeedbackData(data);
        return true;
    }
    case 2:
        return failWithLine(method, outError, errorConfig, stringWithFormat("internal state error, config step: %u", unsigned(configStep_)));
    default: return true;
    }
}

// --- Control ---------------------------------------------------------------------------------------

namespace {

// The control stage in either direction: false with the error when the state allows no traffic.
bool atv4PluginControlStateAllows(std::uint8_t controlState, std::string_view method, Error* outError) {
    // States 0 and 2 are errors. State 1 lets traffic through to the handlers below, and for
    // anything higher they return true without doing anything.
    if (controlState != 0 && controlState != 2) return true;
    return ATV4Plugin::failWithLine(method, outError, ATV4Plugin::errorControl,
                                    stringWithFormat("internal state error, control: %u", unsigned(controlState)));
}

}  // namespace

// Passes the command on to rewriteControllerCommand, which works on the dictionary and on
// outHostCommands. Nothing is rewritten outside control state 1.
std::optional<bool> ATV4Plugin::pluginHandleControllerToHostCommand(const MutableDictionary& command, Array* outHostCommands,
                                                                    Error* outError) {
    static constexpr const char* method = "pluginHandleControllerToHostCommand";
    if (!atv4PluginControlStateAllows(controlState_, method, outError)) return false;
    if (controlState_ > 1) return true;
    return rewriteControllerCommand(command, outHostCommands, outError);
}

// Turns received bytes into controller data: takeReply checks the input, deserializeMessage makes
// a message of it, and parseMediaRemoteMessage fills outData and updates the plugin. The
// configuration stage reads its replies through here as well.
std::optional<bool> ATV4Plugin::pluginHandleHostToControllerData(const Value& input, Value* outData, Error* outError) {
    static constexpr const char* method = "pluginHandleHostToControllerData";
    if (!atv4PluginControlStateAllows(controlState_, method, outError)) return false;
    if (controlState_ > 1) return true;
    Bytes payload;
    bool result = false;
    if (!takeReply(input, "control response", errorControl, payload, outError, &result)) return result;
    std::unique_ptr<atv4::MediaRemoteMessage> message = deserializeMessage(payload);
    if (!message) {
        // A sealed frame's bytes are shown, never what they decrypt to.
        return failWithLine(method, outError, errorControl, stringWithFormat("original message 1: %@", stringWithHexData(payload)));
    }
    if (!parseMediaRemoteMessage(*message, outData, outError)) {
        // Only the size is logged at this point; the error itself was left to the parser, which
        // was given outError.
        ATV4LogMessage(ATV4LogLevelError, false, method, "original message 2: %zu bytes", payload.size());
        return false;
    }
    return true;
}

// --- Time-outs and resets ------------------------------------------------------------------------

std::optional<std::uint16_t> ATV4Plugin::pluginShouldReopenForTimeout(bool openCompleted) {
    // Counted before the test, so time-outs one to three reopen the connection and the fourth
    // returns nullopt. The reset below leaves this count alone; an answered probe sets it to zero.
    ++timeouts_;
    resetPluginStateForTimeout();
    const bool reopen = timeouts_ < 4;
    // Read for the log line only. The result does not use it, and a record without a port shows 0.
    const std::int64_t port = device_.objectForKey("port").asInteger().value_or(0);
    ATV4LogMessage(ATV4LogLevelInfo, false, "pluginShouldReopenForTimeoutWithOpenCompleted", "open: %s, timeouts: %u, reopen: %s, port: %hu",
                   openCompleted ? "yes" : "no", timeouts_, reopen ? "yes" : "no", static_cast<unsigned short>(port));
    if (!reopen) return std::nullopt;
    return std::uint16_t(0);  // the device's own port
}

// A closed connection goes back to the start like a time-out but is not counted as one, so it does
// not use up the reopen attempts. pluginWriteError does the same.
void ATV4Plugin::pluginRemoteClosed() {
    ATV4LogMessage(ATV4LogLevelDebug, false, "pluginRemoteClosed", "");
    resetPluginStateForTimeout();
}

void ATV4Plugin::pluginWriteError(int errnoValue) {
    ATV4LogMessage(ATV4LogLevelDebug, false, "pluginWriteError", "socket error %d", errnoValue);
    resetPluginStateForTimeout();
}

// Drops what was learned over the connection: the device's capabilities and identifiers, the
// playing item and the recording state. Both resets call it. Pairing keys, steps and the session
// cipher are not its concern.
void ATV4Plugin::resetProtocolState() {
    maxSupportedMessageType_ = 0;
    serverSystemBuildVersion_.reset();
    hidDeviceIdentifier_.reset();
    gameControllerId_.reset();
    // An empty dictionary means "not known yet", and canSendATV4Command then lets every command
    // through until a new list arrives.
    supportedCommands_ = Dictionary::make();
    inputMode_ = 0;
    stopElapsedTimer();
    title_.reset(), artist_.reset(), album_.reset(), artwork_.reset();
    duration_.reset(), elapsedTimeBase_.reset(), timestamp_.reset(), playbackRate_.reset();
    mediaPlayState_.reset(), repeatState_.reset(), shuffleState_.reset();
    recordingState_ = 0;
    internalStopRecording();
    gameControllerLastId_ = 0;
}

// A new connection registers again: the identifiers the registration obtained are gone with the
// protocol state, and a control stage without them would send touches for device 0.
void ATV4Plugin::resetPluginStateForTimeout() {
    // Prepares for a new connection with the same pairing: steps at 0, a new request UUID and no
    // session cipher, as the old session's keys do not fit a new one. Server identifier and
    // long-term keys stay.
    packetBuffer_.reset();
    wrongPINs_ = 0;
    clearPairingWorkingValues();
    requestUUID_ = stringWithUUID();
    probeStep_ = pairStep_ = verifyStep_ = controlState_ = 0;
    configStep_ = 0;
    sessionCipher_.reset();
    resetProtocolState();
}

// Forgets the pairing itself but not the connection: the probe counts as done and pairing starts
// from 0. The count of wrong PINs and the request UUID are kept, unlike in the time-out reset. The
// saved state is not written here.
void ATV4Plugin::resetPluginStateForPairing() {
    packetBuffer_.reset();
    clearPairingWorkingValues();
    probeStep_ = 3;
    pairStep_ = verifyStep_ = controlState_ = 0;
    configStep_ = 0;
    sessionCipher_.reset();
    serverDevicePairingID_.reset();
    clientLTPK_.clear();
    clientLTSK_.clear();
    serverLTPK_.clear();
    resetProtocolState();
}

void ATV4Plugin::internalStopRecording() { ATV4LogMessage(ATV4LogLevelInfo, false, "internalStopRecording", "not supported"); }

// Looks the command up in the list the Apple TV sent, whose keys are decimal numbers as text. Once
// a list is there, a command missing from it, or present without a true "available", may not be
// sent.
bool ATV4Plugin::canSendATV4Command(std::int32_t command) const {
    if (supportedCommands_.count() == 0) return true;
    for (const DictionaryEntry& entry : supportedCommands_) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(entry.key.c_str(), &end, 10);
        // The whole key must be a number: "5" matches command 5, while "", "x" and "5x" are passed
        // over. The command is compared as unsigned 32 bits, so -1 would match the key
        // "4294967295".
        if (end == entry.key.c_str() || *end != '\0' || value != static_cast<std::uint32_t>(command)) continue;
        return entry.value.objectForKey("available").asBool().value_or(false);
    }
    return false;
}

// Setting a value also lets step 1 of the configuration finish. Clearing it with nullopt writes no
// log line.
void ATV4Plugin::setHidDeviceIdentifier(std::optional<std::uint32_t> identifier) {
    hidDeviceIdentifier_ = identifier;
    if (identifier) ATV4LogMessage(ATV4LogLevelInfo, false, "setHidDeviceIdentifier", "%u", *identifier);
}

// Sets the five step counters and nothing else, so a test that jumps into a stage must itself
// provide the keys, PIN or cipher that stage expects.
void ATV4Plugin::setStepsForTesting(std::uint8_t probe, std::uint8_t pair, std::uint8_t verify, std::uint8_t config, std::uint8_t control) {
    probeStep_ = probe;
    pairStep_ = pair;
    verifyStep_ = verify;
    configStep_ = config;
    controlState_ = control;
}
