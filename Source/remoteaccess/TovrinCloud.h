#pragma once
// TovrinCloud: the hub's client of the cloud service's REST API: URLs, the session cookie, errors,
// login and registration, and the one re-login after a bad-authentication answer.
//
//   TovrinCloud::shared().loginWithEmail("ada@example.org", password,
//       [](const TovrinCloud::LoginAnswer& answer, const std::optional<Error>& error) { ... });
//   TovrinCloud::shared().send(TovrinCloud::Request{"GET", "/api/v1/config", ...}, completion);
//
// Where the cloud is
//   The group settings "cloudHost" (default "cloud.tovrin.com") and "cloudPort" (default 443).
//   Every request is HTTPS, verified by chain and host name against the system's CAs (or the file
//   URLConnection::setTrustedCertificatesFile names); the session cookie, password and token
//   therefore reach only a peer whose identity was checked.
//
// Reports
//   A request that cannot start (a body that is not JSON, a missing value) answers its error at
//   once and sends nothing. Otherwise its completion runs once, on the main run loop, with the
//   final outcome: a try the HTTP client retries is logged, never reported as a result (a request
//   the HTTP client cannot write reports transport error URLConnectionErrorInternal there).
//
// Where the work happens
//   The main run loop also carries the button presses, so a request does nothing there but hand
//   itself over: writing it, name resolution, connect, the TLS handshake, the body's upload and
//   the answer's reading all run on the cloud's own loop (a shared run-loop thread, "TovrinCloud"),
//   as does the persistent connection's socket. Only the completion comes back to the main loop.
//
// Errors: domain "TovrinCloud" with the HTTP status as code, the cloud's own "statusCode" from an
// error body, or the named codes below; transport failures keep the HTTP client's domain and code.
//
// Secrets never reach the log: lines carry operation names, e-mail addresses and statuses only.
//
// Threads: start requests on any thread; completions run on the main run loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/TovrinConfigMetadata.h"
#include "config/TovrinConfigPermission.h"
#include "platform/Error.h"
#include "platform/Value.h"
#include "webservice/TovrinAgentAuthenticator.h"

class RunLoop;
class TovrinCloudFetchedImages;
class TovrinSharedRunLoop;

inline constexpr const char* TovrinSettingCloudHost = "cloudHost";  // string
inline constexpr const char* TovrinSettingCloudPort = "cloudPort";  // integer

class TovrinCloud {
public:
    static constexpr const char* errorDomain = "TovrinCloud";
    static constexpr const char* defaultHost = "cloud.tovrin.com";
    static constexpr std::uint16_t defaultPort = 443;
    static constexpr const char* sessionCookieName = "a";
    // The device the hub's token for the cloud is issued to (no handset may pair under it).
    static constexpr const char* cloudDeviceId = TovrinAgentAuthenticator::cloudDeviceId;

    enum ErrorCode : std::int64_t {
        errorBadAuthentication = 401,
        errorMissingConfigUUID = 400,
        errorNoSessionCookie = 1000,
        errorWebSocketEncoding = 1001,
        errorAccessDenied = 1002,
        errorConfigDeleted = 1003,
        errorConfigNotFound = 1004,
        errorConnection = 1005,
    };

    static TovrinCloud& shared();

    // --- Where the cloud is ---
    static std::string host();
    static std::uint16_t port();
    // "https://host:port/path"
    static std::string urlWithPath(std::string_view path);
    static std::string agentURLForHomeUUID(std::string_view homeUUID);

    // --- Errors ---
    // An error when the dictionary has "statusCode" or "message"; nothing otherwise.
    static std::optional<Error> errorFromJSONDictionary(const Value& dictionary);
    static Error accessDeniedError();
    static Error configNotFoundError(std::string_view configUUID);
    static Error configDeletedError(std::string_view configUUID);
    static bool isBadAuthError(const std::optional<Error>& error);
    // The error of a final report: the transport's, else a status other than 200.
    static std::optional<Error> errorFromReport(std::uint64_t status, std::uint64_t transportError);

    // Permissions of a "users" array, in order; elements without "user" and "permission" are skipped.
    static std::vector<TovrinConfigPermission> userPermissionsFromJSONArray(const Value& array);

    // The cloud's own loop, where requests and the persistent connection do their socket work;
    // started on first use; nullptr when its thread cannot start.
    RunLoop* sessionRunLoop();

    // --- Requests ---
    struct Request {
        std::string method = "GET";
        std::string path{};                // from "/"; or a full URL in `url`
        std::string url{};                 // overrides `path` when set
        std::optional<Value> jsonBody{};   // serialised compactly, "application/json; charset=utf-8"
        std::optional<Bytes> body{};       // sent as is with `contentType`
        std::string contentType{};
        bool authenticated = true;         // carries the session cookie when one is stored
        double timeout = 20;
        std::uint64_t retries = 0;
        std::string operation{};           // names the request in log lines
    };
    struct Report {
        std::uint64_t status = 0;
        std::uint64_t transportError = 0;
        Dictionary headers = Dictionary::make();
        Bytes body;
        std::string requestHost;
        std::vector<std::string> setCookieFields;  // every "Set-Cookie" field, in order
    };
    using ReportCompletion = std::function<void(const Report& report)>;
    // Starts the request; an error (and nothing sent) when it cannot. `completion` runs once. A
    // request handed over by std::move keeps its body from being copied.
    std::optional<Error> send(Request request, ReportCompletion completion);

    // --- Login and registration ---
    struct LoginAnswer {
        std::optional<std::string> firstName;
        std::optional<std::string> lastName;
        std::optional<std::string> customerId;
        std::optional<std::string> authToken;
        std::optional<Dictionary> cookie;  // the session cookie's properties (see sessionCookieFromHeaders)
    };
    using LoginCompletion = std::function<void(const LoginAnswer& answer, const std::optional<Error>& error)>;
    std::optional<Error> loginWithEmail(const std::optional<std::string>& email, const std::optional<std::string>& password,
                                        LoginCompletion completion);
    std::optional<Error> loginWithEmailAuthToken(const std::optional<std::string>& email,
                                                 const std::optional<std::string>& authToken, LoginCompletion completion);
    std::optional<Error> registerUserWithEmail(const std::optional<std::string>& email,
                                               const std::optional<std::string>& firstName,
                                               const std::optional<std::string>& lastName,
                                               const std::optional<std::string>& password, LoginCompletion completion);

    // The first cookie named "a" of the "Set-Cookie" fields (a field may also join several cookies
    // with ","), as {"Name", "Value", "Domain", "Path", "Expires", "Secure", "HttpOnly"}; a cookie
    // whose Domain does not cover `host` is refused.
    static std::optional<Dictionary> sessionCookieFromSetCookieFields(const std::vector<std::string>& setCookieFields,
                                                                      std::string_view host);

    // --- Requests with one re-login after a bad-authentication answer ---
    // How a report becomes an error and a JSON value:
    //   StatusFirst: transport error, else a status other than 200, else the body's parse error.
    //   BodyFirst:   transport error, else the body's parse error or cloud error body, else the status.
    enum class Judgement { StatusFirst, BodyFirst };
    using JSONCompletion = std::function<void(const std::optional<Error>& error, const Value& json)>;
    // Sends the request; on a 401 with `reattempt` logs in once and sends it once more, else (or when
    // the login fails) completes with the error. `completion` runs once.
    std::optional<Error> sendJSON(const Request& request, Judgement judgement, bool reattempt, JSONCompletion completion);
    static std::optional<Error> judge(const Report& report, Judgement judgement, Value* json, const std::string& operation);

    // --- The agent address registry (TovrinCloudRegistry.cpp) ---
    struct AgentAddress {
        std::optional<std::string> hostname;
        std::optional<std::string> ipAddress;
        std::optional<std::int64_t> port;
        std::optional<std::string> authToken;  // connection details only
    };
    using AgentAddressCompletion = std::function<void(const AgentAddress& address, const std::optional<Error>& error)>;
    // `address` nothing: the port mapping's own address; a dotted IPv4 address or a host name: an
    // explicit mapping. `cloudAuthToken` is the hub's token for the cloud's calls ("" when none).
    std::optional<Error> registerExternalIP(const std::optional<std::string>& address, std::int64_t port,
                                            const std::optional<std::string>& cloudAuthToken, const std::string& homeUUID,
                                            AgentAddressCompletion completion, bool reattemptOnAuthFailure = true);
    std::optional<Error> queryExternalIPForHomeUUID(const std::string& homeUUID, AgentAddressCompletion completion,
                                                    bool reattemptOnAuthFailure = true);
    std::optional<Error> fetchConnectionDetailsForConfigUUID(const std::string& configUUID, AgentAddressCompletion completion,
                                                             bool reattemptOnAuthFailure = true);
    std::optional<Error> requestOAuthCodeForState(const std::string& state,
                                                  std::function<void(const std::optional<Error>& error)> completion,
                                                  bool reattemptOnAuthFailure = true);

    // --- Homes in the cloud (TovrinCloudHomes.cpp) ---
    // The cloud keeps copies of the user's homes ("configs"), each named by its home identifier.
    // Home identifiers are plain 8-4-4-4-12 UUIDs both ways: one given that is empty or of another
    // form is refused at once (400 "Missing config UUID" / "Invalid config UUID"), and a home the
    // cloud hands back under another identifier is refused or left out.
    // Each operation answers an error at once when it cannot send (the completion is then never
    // called); otherwise its completion runs once, on the main run loop, also on a failure. A 401
    // leads to one re-login and one repeat (with `reattemptOnAuthFailure`; the update and the
    // homes list always), else completes with the 401 error.
    // Building an upload and reading a fetched home (megabytes, with its images) run on the
    // default global queue, never on the main loop.
    using ConfigCompletion = std::function<void(const std::optional<Error>& error)>;
    struct FetchedConfig {
        // {"config" (with its state keys), "channels", "codes"}; nothing when "tovrin.json" did not come.
        std::optional<Dictionary> package;
        // The home's images, in a private directory that lives as long as this holder (see below).
        std::shared_ptr<const TovrinCloudFetchedImages> images;
        std::optional<Array> hashSet;  // "tovrinhashset.json", decoded
    };
    using FetchConfigCompletion = std::function<void(const FetchedConfig& fetched, const std::optional<Error>& error)>;
    using HashSetCompletion = std::function<void(const std::optional<Array>& hashSet, const std::optional<Error>& error)>;
    // The reply's JSON object (a configuration metadata record) of an update.
    using UpdateConfigCompletion = std::function<void(const Value& metadata, const std::optional<Error>& error)>;

    // 200: nothing; 409: configDeletedError; 404: configNotFoundError; 401: accessDeniedError.
    std::optional<Error> getConfigStatus(const std::string& configUUID, ConfigCompletion completion);
    // `files`: the names of the parts wanted (all when nothing or empty).
    std::optional<Error> fetchConfig(const std::string& configUUID, const std::vector<std::string>& files,
                                     FetchConfigCompletion completion, bool reattemptOnAuthFailure = true);
    std::optional<Error> fetchConfig(const std::string& configUUID, FetchConfigCompletion completion,
                                     bool reattemptOnAuthFailure = true);
    std::optional<Error> fetchConfigHashSet(const std::string& configUUID, HashSetCompletion completion);
    // Uploads the loaded home (its configuration, state, channels, codes, hash set and images), only
    // with a session cookie (else errorNoSessionCookie at once); the configuration and the state go
    // without their secrets (withoutSecrets: device credentials, tokens, passwords, PINs).
    std::optional<Error> submitConfigWithCompletionBlock(ConfigCompletion completion, bool restoreIfDeleted,
                                                         bool reattemptOnAuthFailure = true);
    // An empty identifier is refused at once: it would name the whole collection.
    std::optional<Error> deleteConfig(const std::string& configUUID, ConfigCompletion completion,
                                      bool reattemptOnAuthFailure = true);
    // `name` "" leaves the name; `description` nothing leaves it, "" clears it; `mapCoordinates`
    // [latitude, longitude] as two numbers or two nulls (clears), anything else leaves the position.
    std::optional<Error> updateConfig(const std::string& configUUID, const std::string& name,
                                      const std::optional<std::string>& description,
                                      const std::optional<Array>& mapCoordinates, UpdateConfigCompletion completion);

    // --- Users of a home in the cloud (TovrinCloudHomeUsers.cpp) ---
    // Permission mask bits: the keys a request sets (each sent as 1 when its bit is set).
    enum PermissionMask : std::int64_t { permissionRead = 1, permissionWrite = 2, permissionOwner = 4 };
    // The home's users after the operation (nothing when the reply had none), or the error. A reply
    // with "users" also posts TovrinCloudConfigUsersNotification. Customer ids go into the path
    // escaped ("", "." and ".." are refused at once as "Missing user customer id").
    using UsersCompletion = std::function<void(const TovrinConfigPermissionList& users, const std::optional<Error>& error)>;
    // The homes this account may use (always a list, perhaps empty), or the error.
    using ConfigsCompletion =
        std::function<void(const std::vector<TovrinConfigMetadata>& configs, const std::optional<Error>& error)>;
    std::optional<Error> addUser(const std::string& email, const std::string& configUUID, std::int64_t permission,
                                 UsersCompletion completion, bool reattemptOnAuthFailure = true);
    std::optional<Error> updateUser(const std::string& customerId, const std::string& configUUID, std::int64_t permission,
                                    UsersCompletion completion, bool reattemptOnAuthFailure = true);
    std::optional<Error> deleteUser(const std::string& customerId, const std::string& configUUID, UsersCompletion completion,
                                    bool reattemptOnAuthFailure = true);
    std::optional<Error> listUsersForConfig(const std::string& configUUID, UsersCompletion completion,
                                            bool reattemptOnAuthFailure = true);
    std::optional<Error> listAvailableConfigsWithCompletionBlock(ConfigsCompletion completion);

    // --- After a bad-authentication answer ---
    // Logs in once (or waits up to 30 s for the login under way), then calls `retry` when the session
    // is logged in, else `onError`. Exactly one of them runs, once.
    void reattemptAfterLoggingIn(std::function<void()> retry, std::function<void()> onError);
    // How long a re-attempt waits for a login under way (tests shorten it).
    void setReattemptWaitSeconds(double seconds) { reattemptWaitSeconds_ = seconds; }

private:
    TovrinCloud() = default;
    std::optional<Error> loginWithBody(const Dictionary& body, LoginCompletion completion);
    struct RequestInFlight;
    // Ends the cloud's loop for the process's exit (at most 10 s a step): the requests under way are
    // cancelled (their completions are not called: the main loop runs no more), what their closing
    // queued runs, and the thread lets go of its OpenSSL state before the exit tears OpenSSL down.
    void stopSessionRunLoop();
    void cancelRequestsInFlight();  // on the cloud's loop

    double reattemptWaitSeconds_ = 30;
    std::mutex sessionLoopMutex_;
    std::shared_ptr<TovrinSharedRunLoop> sessionLoop_;
    // Requests handed to the HTTP client and not yet answered; the cloud's loop only.
    std::map<std::uint64_t, RequestInFlight> inFlight_;
    std::uint64_t requestsStarted_ = 0;
};

// Images of a fetched home, written to a private temporary directory (mode 0700). The directory
// and its files are removed (on the default global queue) when the last holder lets go of this
// object, never earlier: copy or move the files before letting go.
class TovrinCloudFetchedImages {
public:
    TovrinCloudFetchedImages(std::string directory, std::vector<std::string> paths);
    ~TovrinCloudFetchedImages();
    TovrinCloudFetchedImages(const TovrinCloudFetchedImages&) = delete;
    TovrinCloudFetchedImages& operator=(const TovrinCloudFetchedImages&) = delete;

    const std::string& directory() const { return directory_; }
    // Full paths, in the order of the reply's parts; each file is named as its part was.
    const std::vector<std::string>& paths() const { return paths_; }

private:
    std::string directory_;
    std::vector<std::string> paths_;
};

// Posted (on the main thread) when a user operation learnt the users of a home: object nothing,
// user information {"config_uuid": text, "customer_ids": [texts of users who may read, not pending]}.
inline constexpr const char* TovrinCloudConfigUsersNotification = "tovrinCloudConfigUsers";
