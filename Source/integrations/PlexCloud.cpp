/*
 * Signs in to an owner's Plex account, fetches the account's server list and answers which token
 * and address belong to a server. The password and a cache entry with the owner's token and server
 * records live in the keychain, not in the object, so objects for the same owner see the same
 * data. A login must have stored a token before a refresh can succeed, because the refresh sends
 * that token. Replies are XML: they are parsed into records, cached with their tokens, and passed
 * on to the configuration with the secrets removed. Both requests report through a completion
 * callback.
 */
#include "integrations/PlexCloud.h"

#include <charconv>
#include <mutex>

#include "config/TovrinApplication.h"
#include "codesets/TovrinCodeSet.h"
#include "feedback/XMLElementTree.h"
#include "foundation/KeychainHelper.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "integrations/PlexServerDevice.h"
#include "net/TovrinNetwork.h"
#include "net/URL.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/JSONSerialization.h"
#include "platform/Keychain.h"

namespace {

constexpr double kPlexCloudTimeout = 10.0;
constexpr std::uint64_t kPlexCloudRetries = 2;

// Guards the text returned by accountBaseURLStorage, which hands out a bare reference: take this
// lock before touching it, and copy the text out before letting go.
std::mutex& accountBaseURLLock() {
    static std::mutex lock;
    return lock;
}

std::string& accountBaseURLStorage() {
    static std::string baseURL = PlexCloud::defaultAccountBaseURL;
    return baseURL;
}

// Service and account together identify one entry, so the password and the cache entry of an owner
// are told apart by the service alone.
Dictionary secretQuery(const char* service, const std::string& account) {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service}, {Keychain::attrAccount, account}});
}

// The owner's entry: {"OwnerAuthToken": ..., "Servers": [...]}, empty when there is none.
Dictionary ownerEntry(const std::string& ownerUsername) {
    const std::optional<std::string> text = KeychainHelper::stringForQuery(secretQuery(PlexCloud::cacheService, ownerUsername));
    if (!text) return Dictionary::make();
    const Value entry = JSONSerialization::JSONObjectWithData(Bytes(text->begin(), text->end()));
    // Text that does not decode to a dictionary counts as no entry, and the next store then
    // replaces it.
    return entry.asDictionary().value_or(Dictionary::make());
}

void storeOwnerEntryValue(const std::string& ownerUsername, const Value& value, const char* key) {
    // Starts from the stored entry so that the other key survives: caching servers must not lose
    // the owner's token, nor the reverse.
    MutableDictionary entry = ownerEntry(ownerUsername).mutableCopy();
    entry.setObject(value, key);
    const std::optional<Bytes> text = JSONSerialization::dataWithJSONObject(entry);
    // If the entry cannot be encoded, the stored one stays as it was.
    if (!text) return;
    KeychainHelper::setString(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
                              secretQuery(PlexCloud::cacheService, ownerUsername));
}

// A metadata URL is used only over https to the account host: credentials go nowhere else.
std::string acceptedAccountURL(const std::string& candidate, const std::string& fallbackPath) {
    std::string baseText = PlexCloud::accountBaseURL();
    while (!baseText.empty() && baseText.back() == '/') baseText.pop_back();
    // Trailing slashes are gone by now, so a base ending in "/" joined to "/users/sign_in.xml"
    // does not get a double slash.
    const std::optional<URL> base = URL::URLWithString(baseText);
    // An empty candidate asks for the built-in path on the base URL; an unusable base gives an
    // empty text.
    if (candidate.empty()) return base ? baseText + fallbackPath : std::string();
    const std::optional<URL> url = URL::URLWithString(candidate);
    // Host and port must equal those of the base, and the scheme must be https; path and query are
    // free.
    if (base && url && url->scheme() == "https" && url->host() == base->host() && url->port() == base->port()) return candidate;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "PlexCloud: refusing account URL outside %@: %@", PlexCloud::accountBaseURL(),
                     redactedURLForLog(candidate));
    // The empty text travels on as the object's URL: accountRequest then yields nothing, and the
    // login or refresh reports false without sending.
    return std::string();
}

std::optional<URLRequest> accountRequest(const std::string& url, const char* method) {
    if (url.empty()) return std::nullopt;
    std::optional<URLRequest> request = URLRequest::mutableURLRequestFromStringURL(url);
    if (!request) return std::nullopt;
    request->setHTTPMethod(method);
    // Login and server list must reflect the account as it is now, so a locally cached reply is
    // not acceptable.
    request->setCachePolicy(URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    return request;
}

void addHeaders(URLRequest& request, const Dictionary& headers) {
    for (const DictionaryEntry& header : headers.entries()) {
        // Header values that are not strings are skipped.
        if (const std::string* value = header.value.stringPointer()) request.setValue(*value, header.key);
    }
}

// Sends with the account's time-out and retries; `finished` gets the last attempt's outcome.
bool sendAccountRequest(const URLRequest& request, std::function<void(const Bytes& body, std::uint64_t status, std::uint64_t error)> finished,
                        const char* operation) {
    std::shared_ptr<URLConnection> connection = URLConnection::initWithRequest(
        request, kPlexCloudTimeout, kPlexCloudRetries,
        [finished = std::move(finished), operation](URLConnection& connection, const Bytes& body, const Dictionary&, std::uint64_t status,
                                                     std::uint64_t error, bool willRetry) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "PlexCloud: %s: finished with status: %u, error: %u", operation, status, error);
            // This handler runs for each attempt. Returning here while a retry is due keeps
            // `finished`, and so the caller's completion, from running more than once.
            if (willRetry) return;
            connection.cancel();
            finished(body, status, error);
        });
    // False tells the caller that `finished` will not run, so the caller has to report the failure
    // itself.
    if (!connection) return false;
    connection->sendRequest();
    return true;
}

bool succeeded(const Bytes& body, std::uint64_t status, std::uint64_t error) {
    // A success without a body is useless here because both callers parse it, so a 204 counts as a
    // failure.
    return error == 0 && (status == 200 || status == 201) && !body.empty();
}

std::shared_ptr<XMLParser> parsedXML(const Bytes& body, const char* operation) {
    std::shared_ptr<XMLParser> parser = XMLParser::initWithXMLString(std::string(body.begin(), body.end()));
    // Covers both a parser that could not be made and one that failed on the text; callers only
    // test for null.
    if (parser && parser->parse()) return parser;
    // The body itself may hold credentials: only its size is logged.
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "PlexCloud: %s: failed to parse Plex Auth Server Response <%lu bytes>", operation,
                     static_cast<unsigned long>(body.size()));
    return nullptr;
}

// A missing attribute and an empty one look the same to the callers.
std::string attributeText(const Dictionary& attributes, const char* name) { return attributes.stringForKey(name).value_or(""); }

std::optional<std::int64_t> strictInteger(const std::string& text) {
    std::int64_t value = 0;
    // The whole text must be digits with an optional minus sign: "32400" passes, while "32400x",
    // "+32400", " 32400" and an empty text fail. Overflow fails too.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One "Server" element of the list as a server record, or the reason it is skipped.
Value serverRecordFromElement(const Dictionary& attributes, const char** skipped) {
    // Each refusal below uses the comma operator: it stores the reason in *skipped, then returns
    // nil. The reason is set only with a nil result, so the caller must test the record first.
    const std::string accessToken = attributeText(attributes, "accessToken");
    const std::string localAddresses = attributeText(attributes, "localAddresses");
    if (accessToken.empty()) return *skipped = "missing access token", Value();
    if (localAddresses.empty()) return *skipped = "missing local addresses", Value();
    MutableArray addresses = MutableArray::make();
    bool anyPart = false;
    // With no comma left, find gives npos and min turns it into the text's size. For "A,,B" (size
    // 4) start runs 0, 2, 3, giving "A", "" and "B", then becomes 5 and ends the loop. The <= lets
    // a trailing comma yield one last empty part.
    for (std::size_t start = 0; start <= localAddresses.size();) {
        const std::size_t comma = std::min(localAddresses.find(',', start), localAddresses.size());
        const std::string part = localAddresses.substr(start, comma - start);
        if (!part.empty()) {
            anyPart = true;
            // Only IPv4 addresses are kept; other parts are dropped without refusing the server as
            // long as one valid address remains.
            if (TovrinNetwork::isValidIPV4AddressString(part)) addresses.addObject(part);
        }
        start = comma + 1;
    }
    // Separates a text of nothing but commas from one whose parts are all unusable, so that the
    // log gives the right reason.
    if (!anyPart) return *skipped = "missing local address", Value();
    if (addresses.empty()) return *skipped = "invalid local addresses", Value();
    const std::string portText = attributeText(attributes, "port");
    if (portText.empty()) return *skipped = "missing port", Value();
    const std::optional<std::int64_t> port = strictInteger(portText);
    // Ports below 1024 are refused: 1024 and 65535 pass, 443 does not. Negative numbers parse
    // above and are caught here.
    if (!port || *port < 1024 || *port > 65535) return *skipped = "invalid port", Value();
    const std::string machineIdentifier = attributeText(attributes, "machineIdentifier");
    if (machineIdentifier.empty()) return *skipped = "missing machine identifier", Value();
    const std::string owned = attributeText(attributes, "owned");
    if (owned.empty()) return *skipped = "missing owned", Value();

    // The port goes under "RemotePort", not the "Port" that plexServerForNetService writes. Only
    // an "owned" of exactly "1" marks the server as owned; any other non-empty text means it is
    // not.
    MutableDictionary record = MutableDictionary::make({{"AccessToken", accessToken},
                                                        {"LocalAddresses", addresses.copy()},
                                                        {"IsOwned", owned == "1"},
                                                        {"RemotePort", *port},
                                                        {"MachineIdentifier", machineIdentifier}});
    // These do not decide whether a server is accepted. An empty one leaves its key out, so
    // readers see a missing key and not an empty text.
    const std::pair<const char*, const char*> optional[] = {{"address", "Address"}, {"host", "Host"}, {"name", "Name"}, {"version", "Version"}};
    for (const auto& [attribute, key] : optional) {
        if (const std::string text = attributeText(attributes, attribute); !text.empty()) record.setObject(text, key);
    }
    return record.copy();
}

Array serverRecordsFromList(const XMLParser& parser) {
    MutableArray servers = MutableArray::make();
    // The parser gives an element as a dictionary whose children are under "valueArray". Without
    // children the list is empty, which the refresh treats as a valid answer and caches.
    const std::optional<Array> children = parser.elementForXMLPath("/MediaContainer").objectForKey("valueArray").asArray();
    if (!children) return servers.copy();
    for (const Value& child : *children) {
        if (child.objectForKey("name") != Value("Server")) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "PlexCloud: refreshServersWithCompletionHandler: skipping non-server media item %@",
                             redactedForLog(child));
            continue;
        }
        const char* skipped = nullptr;
        const Value record = serverRecordFromElement(child.objectForKey("attributes").asDictionary().value_or(Dictionary::make()), &skipped);
        if (record.isNil()) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "PlexCloud: refreshServersWithCompletionHandler: %s, skipping server media item %@",
                             skipped, redactedForLog(child));
            // One unusable server does not spoil the list; the remaining elements are still read.
            continue;
        }
        servers.addObject(record);
    }
    return servers.copy();
}

}  // namespace

void PlexCloud::installIntoLowerLayers() {
    MediaServerAccount::installFactory([](const std::string& ownerUsername, const std::string& ownerPassword, const std::string& urlCodeSet) {
        // A null from initWithOwnerUsername stays null through the cast, so the factory's callers
        // can get no account.
        return std::static_pointer_cast<MediaServerAccount>(initWithOwnerUsername(ownerUsername, ownerPassword, urlCodeSet));
    });
}

std::optional<std::string> PlexCloud::storedPassword(const std::string& ownerUsername) {
    // Without an owner there is no entry to look for, so the keychain is not asked.
    if (ownerUsername.empty()) return std::nullopt;
    return KeychainHelper::stringForQuery(secretQuery(passwordService, ownerUsername));
}

void PlexCloud::setAccountBaseURL(std::string baseURL) {
    // Affects only objects created afterwards, because each one works out its login and server
    // URLs when it is created.
    std::lock_guard lock(accountBaseURLLock());
    accountBaseURLStorage() = std::move(baseURL);
}

std::string PlexCloud::accountBaseURL() {
    std::lock_guard lock(accountBaseURLLock());
    // Returned by value: the copy is made while the lock is held, so a later change cannot disturb
    // the caller's text.
    return accountBaseURLStorage();
}

std::shared_ptr<PlexCloud> PlexCloud::initWithOwnerUsername(const std::string& ownerUsername, const std::string& ownerPassword,
                                                            const std::string& urlCodeSet) {
    // The owner's name is the keychain account under which everything is stored, so no object
    // exists without it.
    if (ownerUsername.empty()) return nullptr;
    if (!ownerPassword.empty()) {
        // Written only when it differs from the stored one, which avoids a needless keychain write
        // each time the account is opened. The object does not keep the password; the login reads
        // it back from the keychain.
        if (storedPassword(ownerUsername) != ownerPassword) KeychainHelper::setString(ownerPassword, secretQuery(passwordService, ownerUsername));
    } else if (storedPassword(ownerUsername).value_or("").empty()) {
        // Without a given or stored password a login could not work, so no object is made.
        return nullptr;
    }
    std::string login, servers;
    if (!urlCodeSet.empty()) {
        // A code set that is not found or has no metadata leaves both URLs empty, which selects
        // the built-in paths below.
        if (const std::shared_ptr<TovrinCodeSet> codeSet = TovrinApplication::shared().codeSetLookup(Dictionary::make({{"codesetuuid", urlCodeSet}}))) {
            const std::optional<Dictionary> metadata = codeSet->metadata();
            login = metadata ? metadata->stringForKey("plexCloudLoginURL").value_or("") : "";
            servers = metadata ? metadata->stringForKey("plexCloudServersURL").value_or("") : "";
        }
    }
    if (login.empty() && servers.empty()) {
        login = acceptedAccountURL("", "/users/sign_in.xml");
        servers = acceptedAccountURL("", "/pms/servers.xml");
    } else {
        // Only one given: the other stays unset, and what needs it fails.
        login = login.empty() ? std::string() : acceptedAccountURL(login, "");
        // The empty test must come before the call: acceptedAccountURL would answer an empty
        // candidate with the bare base URL, and the unset URL would then look usable.
        servers = servers.empty() ? std::string() : acceptedAccountURL(servers, "");
    }
    return std::make_shared<PlexCloud>(ownerUsername, std::move(login), std::move(servers));
}

PlexCloud::PlexCloud(std::string ownerUsername, std::string loginURL, std::string serversURL)
    : ownerUsername_(std::move(ownerUsername)), loginURL_(std::move(loginURL)), serversURL_(std::move(serversURL)) {}

std::optional<std::string> PlexCloud::ownerAuthToken() {
    std::optional<std::string> token = ownerEntry(ownerUsername_).stringForKey("OwnerAuthToken");
    // An empty stored token counts as none, so callers need only test whether there is a value.
    if (!token || token->empty()) return std::nullopt;
    return token;
}

// Nothing until a refresh has stored a list; after one that found no servers it is an empty array.
std::optional<Array> PlexCloud::servers() { return ownerEntry(ownerUsername_).objectForKey("Servers").asArray(); }

void PlexCloud::cacheOwnerAuthToken(const std::string& token) {
    // An empty token must not overwrite one that is already stored.
    if (token.empty()) return;
    storeOwnerEntryValue(ownerUsername_, token, "OwnerAuthToken");
}

void PlexCloud::cacheServers(const Array& servers) { storeOwnerEntryValue(ownerUsername_, servers, "Servers"); }

void PlexCloud::clearCache() {
    // The query names no account, so it covers the cache entries of all owners and not just this
    // object's.
    Keychain::shared().deleteItems(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, cacheService}}));
}

std::string PlexCloud::tokenForMachineIdentifier(const std::string& machineIdentifier) {
    // Read once, so the server's token and the fallback come from the same state of the entry.
    const Dictionary entry = ownerEntry(ownerUsername_);
    if (!machineIdentifier.empty()) {
        if (const std::optional<Array> cached = entry.objectForKey("Servers").asArray()) {
            for (const Value& server : *cached) {
                if (server.objectForKey("MachineIdentifier") != Value(machineIdentifier)) continue;
                if (const std::string token = server.objectForKey("AccessToken").asString().value_or(""); !token.empty()) return token;
                // The first record with this identifier decides. If its token is empty, later
                // duplicates are not tried and the owner's token is used.
                break;
            }
        }
    }
    // Also the answer for an empty or unknown identifier; an empty text means that there is no
    // token at all.
    return entry.stringForKey("OwnerAuthToken").value_or("");
}

// Holds the result of this object's last successful refresh and is not filled from the keychain,
// so a new object starts without any.
Array PlexCloud::recentlyDiscoveredPlexCloudServers() const { return recentPlexCloudServers_; }

void PlexCloud::loginWithCompletionHandler(std::function<void(bool succeeded)> completion) {
    // Without a completion nothing is sent, not even for the sake of caching the token.
    if (!completion) return;
    std::optional<URLRequest> request = accountRequest(loginURL_, "POST");
    const std::optional<std::string> password = storedPassword(ownerUsername_);
    // Reported at once, before this method returns, so callers must be ready for the completion to
    // run inside their own call.
    if (!request || !password) return completion(false);
    request->basicAuthWithUsername(ownerUsername_, *password);
    addHeaders(*request, URLConnection::generatePlexHomeAuthHeadersForAuthentication());
    // The handler holds this reference so that the object outlives the request. It requires the
    // object to be owned by a shared_ptr, as initWithOwnerUsername arranges.
    std::shared_ptr<PlexCloud> self = shared_from_this();
    const bool sent = sendAccountRequest(*request, [self, completion](const Bytes& body, std::uint64_t status, std::uint64_t error) {
        bool result = false;
        if (succeeded(body, status, error)) {
            if (std::shared_ptr<XMLParser> parser = parsedXML(body, "loginWithCompletionHandler")) {
                const Value user = parser->elementForXMLPath("/user/authentication-token");
                const std::string token = user.objectForKey("valueString").asString().value_or("");
                // A reply that parses but has no token is still a failed login, and the cached
                // token stays as it was.
                if (!token.empty()) {
                    self->cacheOwnerAuthToken(token);
                    result = true;
                }
            }
        }
        completion(result);
    }, "loginWithCompletionHandler");
    // The handler never runs when nothing was sent, so the completion is called here instead.
    if (!sent) completion(false);
}

void PlexCloud::refreshServerList(std::function<void(bool succeeded)> completion) {
    if (!completion) return;
    // The token comes from the keychain, so a login made earlier by another object for the same
    // owner is enough.
    const std::optional<std::string> token = ownerAuthToken();
    std::optional<URLRequest> request = accountRequest(serversURL_, "GET");
    if (!token || !request) return completion(false);
    addHeaders(*request, *URLConnection::generatePlexHomeAuthHeadersForAuthToken(*token));
    std::shared_ptr<PlexCloud> self = shared_from_this();
    const bool sent = sendAccountRequest(*request, [self, completion](const Bytes& body, std::uint64_t status, std::uint64_t error) {
        // On any failure the method leaves early, so the cached list and the recent servers keep
        // their former contents.
        if (!succeeded(body, status, error)) return completion(false);
        std::shared_ptr<XMLParser> parser = parsedXML(body, "refreshServersWithCompletionHandler");
        if (!parser) return completion(false);
        const Array servers = serverRecordsFromList(*parser);
        // The full records are cached first, since tokenForMachineIdentifier needs the access
        // tokens that the next step strips.
        self->cacheServers(servers);
        // The access tokens stay in the secret store; the configuration gets the rest.
        self->recentPlexCloudServers_ = withoutSecrets(servers).asArray().value_or(Array::make());
        PlexServerDevice::plexServerUpdatePMSDevicesFromPlexCloudDevices(self->recentPlexCloudServers_);
        // Called last, so the completion already sees the new cache and the updated recent
        // servers.
        completion(true);
    }, "refreshServersWithCompletionHandler");
    if (!sent) completion(false);
}

void PlexCloud::refreshServersWithCompletionHandler(std::function<void()> completion) {
    // The wrapper is never empty, so the refresh runs even when the caller passes no completion;
    // passing an empty one straight on would stop it at its first test. The outcome is dropped.
    refreshServerList([completion = std::move(completion)](bool) {
        if (completion) completion();
    });
}

Value PlexCloud::plexServerForNetService(const Value& service) {
    const std::string address = service.objectForKey("address").asString().value_or("");
    const Value port = service.objectForKey("port");
    // A service still lacking its address or port cannot be reached, so it gives nil and not a
    // partial record.
    if (address.empty() || port.isNil()) return Value();
    // The single address is put in a list so that the record has the same shape as one from the
    // account, and the address and name methods below can read both.
    MutableDictionary record = MutableDictionary::make({{"LocalAddresses", Array::make({Value(address)})}, {"Port", port}});
    const std::pair<const char*, const char*> optional[] = {{"name", "Name"}, {"persistent", "MachineIdentifier"}, {"version", "Version"}};
    // The service's "persistent" text becomes the machine identifier, the key by which
    // tokenForMachineIdentifier finds a server's token.
    for (const auto& [from, to] : optional) {
        if (const std::string text = service.objectForKey(from).asString().value_or(""); !text.empty()) record.setObject(text, to);
    }
    return record.copy();
}

Value PlexCloud::nameForPlexServer(const Value& server) {
    if (const std::string name = server.objectForKey("Name").asString().value_or(""); !name.empty()) return Value(name);
    // A server without a name is shown by its first local address, and only without one by its
    // identifier, which may itself be nil.
    if (const std::vector<std::string> addresses = localAddresses(server); !addresses.empty()) return Value(addresses.front());
    return server.objectForKey("MachineIdentifier");
}

std::string PlexCloud::addressForPlexServer(const Value& server) {
    const std::vector<std::string> addresses = localAddresses(server);
    // The first local address is preferred over the "Address" that the account reports.
    std::string address = addresses.empty() ? std::string() : addresses.front();
    if (address.empty()) address = server.objectForKey("Address").description();
    const Value port = server.objectForKey("Port");
    // Records from the account's list carry "RemotePort" and no "Port", so they get the default
    // port here, while a discovered server with "Port" 32401 ends in ":32401".
    return address + ":" + (port.isNil() ? std::to_string(defaultPort) : port.description());
}
