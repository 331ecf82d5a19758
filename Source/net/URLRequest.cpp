/*
 * Keeps the header fields as an ordered list of name and value pairs and builds text, credentials
 * and redirect requests from it. Look-ups and changes go through one case-insensitive search, so a
 * name occurs once whatever its spelling. The relay text and the log text share one sorting step
 * and differ in that the log text passes the URL and field values through the masking helpers.
 * Cookies and basic authentication end in setValue and so replace what was there. The service
 * hosts are apart from any request: process-wide strings behind one mutex.
 */
#include "net/URLRequest.h"

#include <algorithm>
#include <mutex>

#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/HTTPText.h"
#include "net/HTTPTraceMasking.h"

URLRequest::URLRequest(URL url, URLRequestCachePolicy cachePolicy, double timeoutInterval)
    : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

// --- Header fields ------------------------------------------------------------------------------

namespace {

// A template so that const callers get a const iterator and setValue and addValue get one they can
// write through.
template <class Fields>
auto findField(Fields& fields, std::string_view name) {
    return std::find_if(fields.begin(), fields.end(),
                        [&](const auto& field) { return equalsIgnoringASCIICase(field.first, name); });
}

}  // namespace

Dictionary URLRequest::allHTTPHeaderFields() const {
    MutableDictionary fields = MutableDictionary::make();
    for (const auto& [name, value] : headers_) fields.setObject(value, name);
    return fields.copy();
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const {
    auto it = findField(headers_, field);
    if (it == headers_.end()) return std::nullopt;
    return it->second;
}

void URLRequest::setValue(std::string_view value, std::string_view field) {
    // A nameless field is dropped silently; the caller gets no sign of it.
    if (field.empty()) return;
    auto it = findField(headers_, field);
    if (it == headers_.end()) {
        headers_.emplace_back(std::string(field), std::string(value));
    } else {
        // Changes the value alone, so the field keeps its place in the list as well as its
        // spelling.
        it->second = std::string(value);
    }
}

void URLRequest::addValue(std::string_view value, std::string_view field) {
    if (field.empty()) return;
    auto it = findField(headers_, field);
    if (it == headers_.end()) {
        headers_.emplace_back(std::string(field), std::string(value));
    } else {
        // No space follows the comma: "a" and then "b" gives "a,b".
        it->second.append(",").append(value);
    }
}

void URLRequest::removeValueForHTTPHeaderField(std::string_view field) {
    std::erase_if(headers_, [&](const auto& entry) { return equalsIgnoringASCIICase(entry.first, field); });
}

// --- Reading ------------------------------------------------------------------------------------

bool URLRequest::sslEnabled() const {
    if (!url_) return false;
    return equalsIgnoringASCIICase(url_->scheme(), "https") || equalsIgnoringASCIICase(url_->scheme(), "wss");
}

namespace {

std::vector<std::pair<std::string, std::string>> sortedFieldsForText(
    const std::vector<std::pair<std::string, std::string>>& headers) {
    // Works on a copy, because headers_ must keep the order in which fields were set.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : headers) {
        if (field.first != "Host" && field.first != "User-Agent") fields.push_back(field);
    }
    // Sorting makes the text independent of the order of the setValue calls, so equal requests
    // give equal cache keys. The comparison is by byte, which puts "Z" before "a".
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return fields;
}

}  // namespace

std::optional<std::string> URLRequest::absoluteString() const {
    if (!url_ || url_->absoluteString().empty()) return std::nullopt;
    std::string text = (method_.empty() ? std::string("GET") : method_) + " " + url_->absoluteString();
    for (const auto& [name, value] : sortedFieldsForText(headers_)) text.append("\n").append(name).append(": ").append(value);
    return text;
}

std::string URLRequest::loggingDescription() const {
    if (!url_ || url_->absoluteString().empty()) return "(no URL)";
    std::string text = (method_.empty() ? std::string("GET") : method_) + " " + maskedURLText(url_->absoluteString());
    for (const auto& [name, value] : sortedFieldsForText(headers_)) {
        text.append("\n").append(name).append(": ").append(maskedHTTPFieldValue(name, value));
    }
    return text;
}

// --- Credentials --------------------------------------------------------------------------------

void URLRequest::addNSHTTPCookies(const std::vector<HTTPCookie>& cookies) {
    // Without this return an empty list would overwrite an existing Cookie field with an empty
    // value.
    if (cookies.empty()) return;
    std::string value;
    for (const HTTPCookie& cookie : cookies) {
        // The first cookie adds at least "=", so value is empty only before it: a=1 and b=2 give
        // "a=1; b=2".
        if (!value.empty()) value.append("; ");
        value.append(cookie.name).append("=").append(cookie.value);
    }
    static constexpr const char* kField = "Cookie";
    // Must run before setValue below, which overwrites the old value; both values are masked for
    // the log.
    if (auto old = valueForHTTPHeaderField(kField)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextURL, "Overriding HTTP header \"%@ %@\" with cookie \"%@ %@\"", kField,
                         maskedHTTPFieldValue(kField, *old), kField, maskedHTTPFieldValue(kField, value));
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextURL, "Adding HTTP cookie \"%@ %@\" to NSURLRequest(%p) %@", kField,
                         maskedHTTPFieldValue(kField, value), static_cast<const void*>(this),
                         url_ ? maskedURLText(url_->absoluteString()) : std::string());
    }
    setValue(value, kField);
}

void URLRequest::basicAuthWithUsername(const std::optional<std::string>& username, const std::optional<std::string>& password) {
    // If either is missing, an Authorization field set earlier stays as it is.
    if (!username || !password) return;
    // Encodes the pair joined by a colon: "u" and "p" give "Basic dTpw".
    setValue("Basic " + base64String(std::string_view(*username + ":" + *password)), "Authorization");
}

std::optional<URLRequest> URLRequest::requestForRedirectToLocation(std::string_view location) const {
    if (!url_) return std::nullopt;
    std::optional<URL> target = URL::URLWithString(location, *url_);
    if (!target) return std::nullopt;

    auto effectivePort = [](const URL& url) -> unsigned {
        if (auto port = url.port()) return *port;
        return equalsIgnoringASCIICase(url.scheme(), "https") || equalsIgnoringASCIICase(url.scheme(), "wss") ? 443 : 80;
    };
    // Has to be worked out before target is moved from below. A step from http to https on one
    // host already differs in scheme, so it counts as leaving the origin.
    const bool sameOrigin = equalsIgnoringASCIICase(target->scheme(), url_->scheme()) &&
                            equalsIgnoringASCIICase(target->host(), url_->host()) &&
                            effectivePort(*target) == effectivePort(*url_);

    // The copy carries over method, body, cache policy, time-out and the remaining fields.
    URLRequest next = *this;
    next.setURL(std::move(*target));
    // Removed even within the same origin, since an explicit Host value was set for the old URL.
    next.removeValueForHTTPHeaderField("Host");
    if (!sameOrigin) {
        for (const char* field : {"Authorization", "Proxy-Authorization", "Cookie"}) next.removeValueForHTTPHeaderField(field);
    }
    return next;
}

// --- Service hosts ------------------------------------------------------------------------------

namespace {

struct ServiceHosts {
    std::mutex mutex;
    std::string amazonS3 = "s3.amazonaws.com";
    std::string googleHomeGraph = "homegraph.googleapis.com";
};

ServiceHosts& serviceHosts() {
    // Never deleted, so the mutex and strings stay usable for code that still runs during static
    // destruction at exit.
    static ServiceHosts* const hosts = new ServiceHosts();  // lives for the whole process
    return *hosts;
}

}  // namespace

std::string URLRequest::amazonS3Host() {
    // The returned copy is made before the lock is released, so callers never hold a reference
    // into the shared string.
    std::lock_guard lock(serviceHosts().mutex);
    return serviceHosts().amazonS3;
}

void URLRequest::setAmazonS3Host(std::string host) {
    std::lock_guard lock(serviceHosts().mutex);
    serviceHosts().amazonS3 = std::move(host);
}

std::string URLRequest::googleHomeGraphHost() {
    std::lock_guard lock(serviceHosts().mutex);
    return serviceHosts().googleHomeGraph;
}

void URLRequest::setGoogleHomeGraphHost(std::string host) {
    std::lock_guard lock(serviceHosts().mutex);
    // Seen by later calls of the getter; strings it returned earlier do not change.
    serviceHosts().googleHomeGraph = std::move(host);
}
