/*
 * Carries the hub's HTTPS requests to the cloud and turns the answers into errors, JSON values and
 * login results. A request is checked and its body serialised on the calling thread, written and
 * sent on a dedicated run loop, and its completion is called on the main loop. Login and
 * registration go straight through send, while sendJSON adds judging of the answer and, after a
 * bad-authentication error, one repeat behind a new login. The table of requests in flight and
 * their counter carry no lock, because only the dedicated loop touches them. At process exit that
 * loop is emptied and stopped before OpenSSL's own teardown.
 */
#include "remoteaccess/TovrinCloud.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "config/TovrinConfiguration.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinSharedRunLoop.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "remoteaccess/TovrinAccountManager.h"

namespace {

std::string tovrinCloudLowercase(std::string_view text) {
    std::string lower(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char gives for bytes above 127 on platforms where it is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Returns a view into the caller's text, not a copy, so that text must outlive the result. Only
// spaces and tabs are cut.
std::string_view tovrinCloudTrimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One cookie of a Set-Cookie value ("a=v; Path=/; Secure") as platform cookie properties.
std::optional<Dictionary> tovrinCloudCookieFromText(std::string_view text, std::string_view host) {
    // The text is eaten part by part at each ";": the first part is the cookie's own name and
    // value, the later ones are attributes. Empty text skips the loop and gives a dictionary
    // without a "Name", which sessionCookieFromSetCookieFields then passes over by its name check.
    MutableDictionary cookie = MutableDictionary::make();
    bool first = true;
    while (!text.empty()) {
        const std::size_t semicolon = text.find(';');
        const std::string_view part = tovrinCloudTrimmed(text.substr(0, semicolon));
        // After the last part there is no semicolon left: substr(0, npos) above took the whole
        // rest, and the emptied view ends the loop.
        text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
        // Only the first "=" separates name and value, so a value may hold more of them:
        // "a=dG9r==" gives the name "a" and the value "dG9r==".
        const std::size_t equals = part.find('=');
        const std::string_view name = tovrinCloudTrimmed(part.substr(0, equals));
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : tovrinCloudTrimmed(part.substr(equals + 1));
        if (first) {
            // A first part without "=" or without a name is no cookie at all, so the whole text is
            // refused, whatever attributes follow.
            if (equals == std::string_view::npos || name.empty()) return std::nullopt;
            cookie.setObject(std::string(name), "Name");
            cookie.setObject(std::string(value), "Value");
            first = false;
            continue;
        }
        // Attribute names are compared in lower case, so "Path", "path" and "PATH" are the same.
        // An attribute that no branch below knows is dropped without refusing the cookie.
        const std::string attribute = tovrinCloudLowercase(name);
        if (attribute == "domain") {
            std::string domain = tovrinCloudLowercase(value);
            // A leading dot carries no meaning of its own: ".example.org" and "example.org" are
            // checked and stored alike.
            if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
            const std::string lowerHost = tovrinCloudLowercase(host);
            // The host must be the domain itself or end in "." plus the domain. With the domain
            // "example.org", "cloud.example.org" is covered, but "badexample.org" is not, because
            // the dot is part of the compared ending.
            const bool covers = lowerHost == domain ||
                                (lowerHost.size() > domain.size() && lowerHost.ends_with("." + domain));
            if (!covers) return std::nullopt;  // a cookie for another site is not ours to keep
            cookie.setObject(domain, "Domain");
        } else if (attribute == "path") {
            cookie.setObject(std::string(value), "Path");
        } else if (attribute == "expires") {
            cookie.setObject(std::string(value), "Expires");
        } else if (attribute == "max-age") {
            cookie.setObject(std::string(value), "Max-Age");
        } else if (attribute == "secure") {
            cookie.setObject(true, "Secure");
        } else if (attribute == "httponly") {
            cookie.setObject(true, "HttpOnly");
        }
    }
    // Without a Domain attribute the cookie belongs to the host that was asked, and without a Path
    // to the whole site, so a cookie returned from here has both keys.
    if (!cookie.objectForKey("Domain")) cookie.setObject(tovrinCloudLowercase(host), "Domain");
    if (!cookie.objectForKey("Path")) cookie.setObject("/", "Path");
    return cookie.copy();
}

// Splits a field that joins several Set-Cookie values with ",", keeping commas inside an
// "Expires=Wdy, DD Mon ..." date.
std::vector<std::string_view> tovrinCloudSetCookieValues(std::string_view field) {
    // The values are views into the field, which must stay alive while they are used. In "a=1;
    // Expires=Wed, 21 Oct 2026 07:28:00 GMT, b=2" the first comma is kept as part of the date and
    // the second one splits, giving the values "a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT" and "
    // b=2".
    std::vector<std::string_view> values;
    std::size_t start = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != ',') continue;
        const std::string_view before = field.substr(start, i - start);
        // The search runs on a lower-case copy, but the position found fits the original too,
        // since lowering changes no lengths. rfind takes the last "expires=" of the value so far.
        const std::size_t expires = tovrinCloudLowercase(before).rfind("expires=");
        // A comma belongs to a date only while the Expires attribute is still open (no ";" after
        // it) and has had no comma yet. The second comma after the same "expires=" therefore ends
        // the cookie.
        if (expires != std::string::npos && before.find(';', expires) == std::string_view::npos &&
            before.substr(expires).find(',') == std::string_view::npos)
            continue;  // the comma after the weekday of a date
        values.push_back(before);
        start = i + 1;
    }
    // What follows the last splitting comma is a value too, so a field without any comma comes
    // back whole and an empty field gives one empty value.
    values.push_back(field.substr(start));
    return values;
}

std::optional<std::string> tovrinCloudString(const Value& dictionary, const char* key) {
    return dictionary.objectForKey(key).asString();
}

// A login's or a registration's answer: the ids and token of the body (and the names, for a
// login), the session cookie of the headers; error set when the request or the body failed.
TovrinCloud::LoginAnswer loginAnswerFromReport(const TovrinCloud::Report& report, bool withNames, std::optional<Error>& error) {
    TovrinCloud::LoginAnswer answer;
    // The request's own outcome comes first: after a transport error or a status other than 200
    // the body is not read, and the answer keeps its ids, token and names unset.
    error = TovrinCloud::errorFromReport(report.status, report.transportError);
    if (!error && !report.body.empty()) {
        Error parseError;
        const Value json = JSONSerialization::JSONObjectWithData(report.body, 0, &parseError);
        if (!json) error = parseError;
        if (withNames) {
            answer.firstName = tovrinCloudString(json, "first_name");
            answer.lastName = tovrinCloudString(json, "last_name");
        }
        answer.customerId = tovrinCloudString(json, "customer_id");
        answer.authToken = tovrinCloudString(json, "auth_token");
    }
    // The cookie is looked for only when nothing failed before. An empty body with status 200 is
    // no error here, so such an answer may hold a cookie and no ids, and callers must check the
    // fields they need.
    if (!error) answer.cookie = TovrinCloud::sessionCookieFromSetCookieFields(report.setCookieFields, report.requestHost);
    return answer;
}

// Calls the completion and lets it go here, on the main loop, so that what it holds ends where it
// was made, not on the cloud's loop.
void tovrinCloudReportOnce(TovrinCloud::ReportCompletion& completion, const TovrinCloud::Report& report) {
    TovrinCloud::ReportCompletion taken = std::move(completion);
    // A moved-from std::function is left in an unspecified state. Clearing it makes a second call
    // with the same shared completion find nothing to run.
    completion = nullptr;
    if (taken) taken(report);
}

// How long the exit waits for each step of the cloud's loop's stop.
constexpr int kTovrinCloudStopWaitSeconds = 10;

// Runs `then` on `loop` once what is queued there now, and what that queues in turn, has run:
// closing a TLS socket queues its aborted operations, and their end releases the TLS objects.
void tovrinCloudAfterQueuedWork(RunLoop* loop, int passes, std::function<void()> then) {
    // Each pass queues itself again behind the work that is waiting at that moment. With 4 passes
    // the function goes through the queue four times, and `then` runs inside the fourth queued
    // call; with 0 it runs at once on the caller's thread.
    if (passes == 0) {
        then();
        return;
    }
    loop->perform([loop, passes, then = std::move(then)]() mutable { tovrinCloudAfterQueuedWork(loop, passes - 1, std::move(then)); });
}

}  // namespace

struct TovrinCloud::RequestInFlight {
    // Held weakly, so that an entry in the table does not keep a connection alive. Whoever uses it
    // must lock it and cope with its being gone.
    std::weak_ptr<URLConnection> connection;
    std::string operation;
};

TovrinCloud& TovrinCloud::shared() {
    static TovrinCloud cloud;
    return cloud;
}

std::string TovrinCloud::host() {
    const Value setting = TovrinConfiguration::settingForKey(TovrinSettingCloudHost);
    // An empty setting counts as none, so a cleared host falls back to the default instead of
    // making a URL without a host.
    if (auto host = setting.asString(); host && !host->empty()) return *host;
    return defaultHost;
}

std::uint16_t TovrinCloud::port() {
    const Value setting = TovrinConfiguration::settingForKey(TovrinSettingCloudPort);
    // The range is checked before the cast, which would otherwise cut large numbers: 65979 would
    // turn into 443 by wrapping. A port of 0, a negative one or one above 65535 gives the default.
    if (auto port = setting.asInteger(); port && *port > 0 && *port <= 65535) return static_cast<std::uint16_t>(*port);
    return defaultPort;
}

std::string TovrinCloud::urlWithPath(std::string_view path) {
    const std::string name = host();
    const std::string shownHost = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    return stringWithFormat("https://%@:%@%@", shownHost, std::to_string(port()), std::string(path));
}

std::string TovrinCloud::agentURLForHomeUUID(std::string_view homeUUID) {
    return urlWithPath(stringWithFormat("/api/v1/registry/home/%@/agent", percentEscapedWithSlash(homeUUID)));
}

std::optional<Error> TovrinCloud::errorFromJSONDictionary(const Value& dictionary) {
    if (!dictionary.asDictionary()) return std::nullopt;
    const Value statusCode = dictionary.objectForKey("statusCode");
    const std::optional<std::string> message = tovrinCloudString(dictionary, "message");
    // A status code counts only when it is a number. {"message": "gone"} gives an error with code
    // 0, {"statusCode": 409} one with code 409 and empty text, and a dictionary with neither key
    // is no error.
    const bool hasStatus = statusCode.isNumber();
    if (!hasStatus && !message) return std::nullopt;
    return Error(errorDomain, hasStatus ? statusCode.asInteger().value_or(0) : 0, message.value_or(""));
}

// This code and those of the two errors below lie above 1000, outside the three-digit HTTP
// statuses that share the domain, so a caller can tell them from a status the server sent.
Error TovrinCloud::accessDeniedError() { return Error(errorDomain, errorAccessDenied, "Access denied"); }

Error TovrinCloud::configNotFoundError(std::string_view configUUID) {
    return Error(errorDomain, errorConfigNotFound, stringWithFormat("Config not found: %@", std::string(configUUID)));
}

Error TovrinCloud::configDeletedError(std::string_view configUUID) {
    return Error(errorDomain, errorConfigDeleted, stringWithFormat("Config deleted: %@", std::string(configUUID)));
}

bool TovrinCloud::isBadAuthError(const std::optional<Error>& error) {
    // The domain is compared as well as the code, because a transport failure keeps its own domain
    // and a number there has another meaning than the HTTP status 401.
    return error && error->domain == errorDomain && error->code == errorBadAuthentication;
}

std::optional<Error> TovrinCloud::errorFromReport(std::uint64_t status, std::uint64_t transportError) {
    // The transport error goes first, since without a complete exchange the status says nothing: a
    // request that could not be written is reported with status 0.
    if (transportError != 0) return Error("URLConnection", static_cast<std::int64_t>(transportError),
                                          URLConnection::urlConnectionErrorString(transportError));
    // Only 200 is success. Other 2xx statuses, such as 201 or 204, come out as errors with the
    // status as their code.
    if (status != 200) return Error(errorDomain, static_cast<std::int64_t>(status), "");
    return std::nullopt;
}

std::vector<TovrinConfigPermission> TovrinCloud::userPermissionsFromJSONArray(const Value& array) {
    std::vector<TovrinConfigPermission> permissions;
    const auto elements = array.asArray();
    // Something other than an array gives an empty list, so a caller that must tell a missing list
    // from an empty one has to look at the value itself.
    if (!elements) return permissions;
    for (const Value& element : *elements) {
        const Value user = element.objectForKey("user");
        const Value permission = element.objectForKey("permission");
        if (!user.asDictionary() || !permission.asDictionary()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Missing complete user dictionary (element skipped)",
                             "userPermissionsFromJSONArray");
            continue;
        }
        permissions.push_back(TovrinConfigPermission::permissionWithJSONDictionary(permission, user));
    }
    return permissions;
}

// Two ways of failing must be kept apart: an error returned from here means the completion will
// not be called, while nothing returned means only that the request was handed over. Later
// failures, even one in writing the request, come through the completion.
std::optional<Error> TovrinCloud::send(Request request, ReportCompletion completion) {
    const std::string urlText = request.url.empty() ? urlWithPath(request.path) : request.url;
    // The check covers a full URL given in `url` as well as one built from the path, so a request
    // with its session cookie cannot leave over plain HTTP.
    std::optional<URL> url = URL::URLWithString(urlText);
    if (!url || url->scheme() != "https")
        return Error(errorDomain, errorConnection, "The cloud service's address is not a valid HTTPS URL");
    std::optional<Bytes> body;
    std::string contentType;
    // jsonBody wins over body when both are set. It is serialised here, on the caller's thread, so
    // that a value that is not JSON can still be answered at once.
    if (request.jsonBody) {
        Error serialisationError;
        body = JSONSerialization::dataWithJSONObject(*request.jsonBody, 0, &serialisationError);
        if (!body) return serialisationError;
        contentType = "application/json; charset=utf-8";
    } else if (request.body) {
        body = std::move(request.body);
        contentType = request.contentType;
    }
    RunLoop* loop = sessionRunLoop();
    if (!loop) return Error(errorDomain, errorConnection, "The request could not be made");
    // Everything from here on (the cookie's read, writing the request, name resolution, connect, TLS
    // and the body) happens on the cloud's own loop: none of it may hold up a button press.
    loop->perform([this, loop, url = std::move(*url), body = std::move(body), contentType = std::move(contentType),
                   request = std::move(request), completion = std::move(completion)]() mutable {
        URLRequest httpRequest(url);
        httpRequest.setHTTPMethod(request.method);
        if (body) {
            if (!contentType.empty()) httpRequest.setValue(contentType, "Content-Type");
            httpRequest.setValue(std::to_string(body->size()), "Content-Length");
            httpRequest.setHTTPBody(std::move(*body));
        }
        // The cookie is read when the request is written, not when send was called. The repeat
        // that sendJSON makes after a new login depends on this to carry the new session cookie.
        if (request.authenticated) {
            if (const auto cookie = TovrinAccountManager::authCookie()) {
                const auto name = cookie->stringForKey("Name");
                const auto value = cookie->stringForKey("Value");
                if (name && value) httpRequest.setValue(stringWithFormat("%@=%@", std::string(*name), std::string(*value)), "Cookie");
            }
        }
        const std::string operation = request.operation;
        const std::string requestHost = url.host();
        // Shared because two paths may need the completion: the connection's callback and the
        // branch for a request that could not be written. Both use it on the main loop through
        // tovrinCloudReportOnce, which empties it, so it runs once.
        auto shared = std::make_shared<ReportCompletion>(std::move(completion));
        const std::uint64_t number = ++requestsStarted_;
        auto connection = URLConnection::initWithRequest(
            httpRequest, /*ssl=*/true, request.timeout, request.retries,
            [this, number, shared, operation, requestHost](URLConnection& connection, const Bytes& body, const Dictionary& headers,
                                                           std::uint64_t status, std::uint64_t error, bool willRetry) {
                // A failed try that will be repeated leaves the entry in the table, so that the
                // request can still be cancelled at exit between its tries.
                if (willRetry) {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | try failed (err=%lu), retrying", operation,
                                     static_cast<unsigned long>(error));
                    return;
                }
                inFlight_.erase(number);
                // The report takes its own copies of the headers and body, since it is read later
                // on the main loop, when the references given to this callback may no longer be
                // valid.
                Report report{status, error, headers, body, requestHost, connection.responseSetCookieFields()};
                RunLoop::main().perform([shared, report = std::move(report)] { tovrinCloudReportOnce(*shared, report); });
            });
        if (!connection) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | the request could not be written", operation);
            RunLoop::main().perform([shared, requestHost] {
                tovrinCloudReportOnce(*shared, Report{0, URLConnectionErrorInternal, Dictionary::make(), Bytes(), requestHost, {}});
            });
            return;
        }
        // The entry goes in before the request is sent. Were it added afterwards, a callback that
        // had already run would have erased nothing, and the entry would stay behind.
        inFlight_[number] = RequestInFlight{connection, operation};
        connection->scheduleOnRunLoop(loop);
        // Peer verification has to be set before sendRequest, so that it is in force for the
        // connection that carries the cookie, password or token.
        connection->setSslPeerTrust(URLConnection::PeerTrust::Verified);
        connection->sendRequest();
    });
    return std::nullopt;
}

void TovrinCloud::cancelRequestsInFlight() {
    // The process ends: the main loop, where completions run, runs no more, so none is queued.
    for (const auto& [number, request] : std::exchange(inFlight_, {})) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextCloud, "TovrinCloud: %@ | cancelled: the process ends", request.operation);
        if (auto connection = request.connection.lock()) connection->cancel();
    }
}

RunLoop* TovrinCloud::sessionRunLoop() {
    // A process that ends through its exit handlers (the agent ends with _Exit; tests and benchmarks
    // do not) tears OpenSSL down in them: the loop stops before, so that no TLS work of a request
    // still under way runs under that. Registered after this object, so it runs before its end.
    // OpenSSL registers its own teardown when it starts: it starts first, so that its teardown comes
    // after this stop (exit handlers run last registered first).
    static const bool stopsAtExit = OPENSSL_init_ssl(0, nullptr) == 1 && std::atexit([] { shared().stopSessionRunLoop(); }) == 0;
    (void)stopsAtExit;
    // Requests may start on any thread, so the lock keeps two first callers from both setting the
    // shared loop. A loop whose thread is gone is asked for anew on the next call.
    std::lock_guard lock(sessionLoopMutex_);
    if (!sessionLoop_ || !sessionLoop_->runLoop()) sessionLoop_ = TovrinSharedRunLoop::sharedRunLoopWithName("TovrinCloud");
    return sessionLoop_ ? sessionLoop_->runLoop() : nullptr;
}

void TovrinCloud::stopSessionRunLoop() {
    std::shared_ptr<TovrinSharedRunLoop> loop;
    {
        // The lock covers only the copying of the pointer. Holding it through the waits below
        // would block any thread that calls sessionRunLoop for as long as the stop takes.
        std::lock_guard lock(sessionLoopMutex_);
        loop = sessionLoop_;  // stays held: what the loop still holds ends with this object, on this thread
    }
    if (!loop) return;
    if (RunLoop* runLoop = loop->runLoop()) {
        // A thread that ends after the exit's OpenSSL teardown would free its OpenSSL state a second
        // time (or, with requests under way, leave their TLS objects behind): all of it ends here.
        auto settled = std::make_shared<std::promise<void>>();
        // The promise is shared with the queued work because the wait below may give up first: the
        // work may then still set the value after this function has left its block.
        std::future<void> done = settled->get_future();
        runLoop->perform([this, runLoop, settled] {
            cancelRequestsInFlight();
            tovrinCloudAfterQueuedWork(runLoop, 4, [settled] {
                // OPENSSL_thread_stop frees the state of the thread that calls it, so it must run
                // here on the loop's thread, and only after the passes have let the closed
                // connections release their TLS objects.
                OPENSSL_thread_stop();
                settled->set_value();
            });
        });
        // The callback under way (loading the trusted certificates takes seconds on a slow machine)
        // finishes first.
        done.wait_for(std::chrono::seconds(kTovrinCloudStopWaitSeconds));
    }
    loop->stop();
    // The run loop's pointer turning null is taken as the sign that the thread has ended. This
    // wait has a limit of its own, so the whole stop may take up to about 20 seconds, 10 for the
    // queued work and 10 for the thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTovrinCloudStopWaitSeconds);
    while (loop->runLoop() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::optional<Dictionary> TovrinCloud::sessionCookieFromSetCookieFields(const std::vector<std::string>& setCookieFields,
                                                                        std::string_view host) {
    for (const std::string& field : setCookieFields) {
        for (std::string_view text : tovrinCloudSetCookieValues(field)) {
            std::optional<Dictionary> cookie = tovrinCloudCookieFromText(text, host);
            // Cookies that were refused or have another name are passed over and the search goes
            // on, so an unrelated cookie ahead of the session cookie does no harm. The name is
            // compared with its case.
            if (cookie && cookie->stringForKey("Name") == std::string_view(sessionCookieName)) return cookie;
        }
    }
    return std::nullopt;
}

std::optional<Error> TovrinCloud::loginWithEmail(const std::optional<std::string>& email, const std::optional<std::string>& password,
                                                 LoginCompletion completion) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Logging in to Tovrin Cloud Service with account: %@",
                     "loginWithEmail", email.value_or(""));
    MutableDictionary body = MutableDictionary::make();
    // A missing email or password is left out of the body rather than sent as empty text, which
    // leaves the refusal to the cloud.
    if (email) body.setObject(*email, "email");
    if (password) body.setObject(*password, "password");
    return loginWithBody(body.copy(), std::move(completion));
}

std::optional<Error> TovrinCloud::loginWithEmailAuthToken(const std::optional<std::string>& email,
                                                          const std::optional<std::string>& authToken,
                                                          LoginCompletion completion) {
    // The token is a credential: only the account goes to the log.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Logging in to Tovrin Cloud Service using authentication token: %@",
                     "loginWithEmailAuthToken", email.value_or(""));
    MutableDictionary body = MutableDictionary::make();
    if (email) body.setObject(*email, "email");
    if (authToken) body.setObject(*authToken, "auth_token");
    return loginWithBody(body.copy(), std::move(completion));
}

std::optional<Error> TovrinCloud::loginWithBody(const Dictionary& body, LoginCompletion completion) {
    Request request;
    request.method = "POST";
    request.path = "/api/v1/auth/login";
    request.jsonBody = Value(body);
    // A login carries no old session cookie. It also goes through send, not sendJSON: a 401 here
    // is the answer to the login itself and must not start another login.
    request.authenticated = false;
    request.timeout = 25;
    request.retries = 3;
    request.operation = "loginWithBody";
    return send(request, [completion = std::move(completion)](const Report& report) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Login finished with status: %lu (err=%lu)", "loginWithBody",
                         static_cast<unsigned long>(report.status), static_cast<unsigned long>(report.transportError));
        std::optional<Error> error;
        const LoginAnswer answer = loginAnswerFromReport(report, true, error);
        if (completion) completion(answer, error);
    });
}

std::optional<Error> TovrinCloud::registerUserWithEmail(const std::optional<std::string>& email,
                                                        const std::optional<std::string>& firstName,
                                                        const std::optional<std::string>& lastName,
                                                        const std::optional<std::string>& password, LoginCompletion completion) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | Registering user email=%@, firstName=%@, lastName=%@",
                     "registerUserWithEmail", email.value_or(""), firstName.value_or(""), lastName.value_or(""));
    MutableDictionary body = MutableDictionary::make();
    if (email) body.setObject(*email, "email");
    if (firstName) body.setObject(*firstName, "first_name");
    if (lastName) body.setObject(*lastName, "last_name");
    if (password) body.setObject(*password, "password");
    Request request;
    request.method = "POST";
    request.path = "/api/v1/auth/register";
    request.jsonBody = Value(body.copy());
    request.authenticated = false;
    request.timeout = 20;
    // The retry count stays at its default of 0, unlike a login's 3, so the HTTP client does not
    // post a registration again when its answer got lost.
    request.operation = "registerUserWithEmail";
    return send(request, [completion = std::move(completion)](const Report& report) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | User registration finished with status: %lu (err=%lu)",
                         "registerUserWithEmail", static_cast<unsigned long>(report.status),
                         static_cast<unsigned long>(report.transportError));
        std::optional<Error> error;
        // The names are not read from the answer, so firstName and lastName stay unset; the caller
        // already has those it sent.
        const LoginAnswer answer = loginAnswerFromReport(report, false, error);
        if (completion) completion(answer, error);
    });
}

void TovrinCloud::reattemptAfterLoggingIn(std::function<void()> retry, std::function<void()> onError) {
    // Without a retry there is nothing to log in for, and the function returns without calling
    // onError either. Callers must pass a retry if they count on hearing back.
    if (!retry) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | missing reattempt block", "reattemptAfterLoggingIn");
        return;
    }
    TovrinAccountManager& accounts = TovrinAccountManager::shared();
    if (accounts.loginState() == TovrinAccountManager::loggingIn) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | delaying reattempt until login succeeds/times-out",
                         "reattemptAfterLoggingIn");
        // Whichever comes first, the login notification or the time-out, ends the wait: one call.
        struct Wait {
            // Whichever of the observer and the timer exchanges this to true first owns the
            // outcome; the other sees true and leaves. This is what keeps retry and onError from
            // both running.
            std::atomic<bool> done{false};
            ObserverToken token;
            std::mutex mutex;
        };
        auto wait = std::make_shared<Wait>();
        // Held while the observer is registered, because the notification may come on another
        // thread before the token is stored. The blocks that remove the observer take the same
        // lock and so see the finished token.
        std::lock_guard lock(wait->mutex);
        // The observer holds the wait only weakly, so the notification centre does not keep it
        // alive. The delayed block below holds it strongly, which keeps it reachable until the
        // time-out has passed.
        wait->token = NotificationCenter::defaultCenter().addObserverForName(
            TovrinDidLogInNotification, nullptr, nullptr, [weakWait = std::weak_ptr<Wait>(wait), retry](const Notification&) {
                auto wait = weakWait.lock();
                if (!wait || wait->done.exchange(true)) return;
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud,
                                 "TovrinCloud: %@ | login status changed to logged-in while waiting to reattempt",
                                 "reattemptAfterLoggingIn");
                // The retry is put on the main queue instead of running inside the notification,
                // so the code that posted it is not held up by the observer's removal and the new
                // request.
                BlockHelper::mainQueueBlock([wait, retry] {
                    std::lock_guard lock(wait->mutex);
                    NotificationCenter::defaultCenter().removeObserver(wait->token);
                    retry();
                });
            });
        BlockHelper::mainQueueBlock(
            [wait, retry, onError] {
                if (wait->done.exchange(true)) return;
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud,
                                 "TovrinCloud: %@ | reattempt timed out waiting for login state to change",
                                 "reattemptAfterLoggingIn");
                {
                    std::lock_guard lock(wait->mutex);
                    NotificationCenter::defaultCenter().removeObserver(wait->token);
                }
                // The state is asked once more at the time-out. A login that finished between the
                // state check above and the observer's registration sends this observer no
                // notification, and the request is then still repeated.
                if (TovrinAccountManager::shared().isLoggedIn()) retry();
                else if (onError) onError();
            },
            reattemptWaitSeconds_);
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | attempting to log in after bad auth error", "reattemptAfterLoggingIn");
    std::optional<Error> startError =
        accounts.loginWithSavedCredentials([retry, onError](bool success, const std::optional<Error>& error) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | login reattempt completed with success %d: %@",
                             "reattemptAfterLoggingIn", success ? 1 : 0, error ? error->text() : std::string("(null)"));
            if (success) retry();
            else if (onError) onError();
        });
    // An error returned at the start is taken to mean that the login's callback will not run;
    // onError is called here on that basis, and a callback that came as well would call it twice.
    if (startError) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | login reattempt failed", "reattemptAfterLoggingIn");
        if (onError) onError();
    }
}

// `json` must not be null. It is left untouched when the body is empty or not looked at, so a
// success with status 200 and no body leaves it as the caller made it.
std::optional<Error> TovrinCloud::judge(const Report& report, Judgement judgement, Value* json, const std::string& operation) {
    if (report.transportError != 0) return errorFromReport(report.status, report.transportError);
    if (judgement == Judgement::StatusFirst && report.status != 200) return errorFromReport(report.status, 0);
    if (!report.body.empty()) {
        Error parseError;
        *json = JSONSerialization::JSONObjectWithData(report.body, 0, &parseError);
        if (!*json) return parseError;
        // The cloud's error body takes the place of the HTTP status. A status 500 with
        // {"statusCode": 401} becomes a 401, which makes sendJSON log in again, and a "message"
        // alone makes even a 200 fail.
        if (judgement == Judgement::BodyFirst) {
            if (std::optional<Error> cloudError = errorFromJSONDictionary(*json)) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | failed with error: %@", operation, cloudError->text());
                return cloudError;
            }
        }
    }
    return errorFromReport(report.status, 0);
}

// The whole request, its body included, is copied into the callback, as the repeat needs it again.
// `completion` is called without a check and must not be empty.
std::optional<Error> TovrinCloud::sendJSON(const Request& request, Judgement judgement, bool reattempt, JSONCompletion completion) {
    return send(request, [this, request, judgement, reattempt, completion](const Report& report) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | finished with status: %lu (err=%lu)", request.operation,
                         static_cast<unsigned long>(report.status), static_cast<unsigned long>(report.transportError));
        Value json;
        std::optional<Error> error = judge(report, judgement, &json, request.operation);
        if (isBadAuthError(error) && reattempt) {
            // Kept for the case that the login fails: the caller then gets the 401 of its own
            // request, not the login's error, which goes only to the log.
            const Error badAuthentication = *error;
            reattemptAfterLoggingIn(
                [this, request, judgement, completion, badAuthentication] {
                    // The repeat carries the new session cookie; a second 401 ends it.
                    if (std::optional<Error> startError = sendJSON(request, judgement, /*reattempt=*/false, completion))
                        completion(startError, Value());
                },
                [completion, badAuthentication] { completion(badAuthentication, Value()); });
            return;
        }
        // The value is passed on only without an error, so a caller never sees the parsed body of
        // a failed request. A second 401 ends here too, since the repeat is sent with reattempt
        // false.
        completion(error, error ? Value() : json);
    });
}
