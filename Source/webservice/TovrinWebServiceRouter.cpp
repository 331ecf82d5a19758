/*
 * Registers path patterns and finds the handler for a request's path. Adding a pattern splits it
 * into pieces, appends the route to the bucket of its first piece and, when it has no "*", notes
 * its position in a literal index. A lookup asks that index first and otherwise walks the bucket
 * in registration order, so the index may only answer where the walk would pick the same route.
 */
#include "webservice/TovrinWebServiceRouter.h"

#include <algorithm>

#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

std::string_view TovrinWebServiceRoute::normalisedPath(std::string_view text) {
    // A request's path starts with its "/": no search for it.
    if (!text.empty() && text.front() == '/') return text.substr(1);
    const std::size_t slash = text.find('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

TovrinWebServiceRoute TovrinWebServiceRoute::routeWithPatternString(std::string_view pattern) {
    return TovrinWebServiceRoute(std::string(normalisedPath(pattern)));
}

TovrinWebServiceRoute::TovrinWebServiceRoute(std::string normalisedPattern) : pattern_(std::move(normalisedPattern)) {
    for (const std::string_view piece : componentsSeparatedByString(pattern_, "/")) {
        pathComponents_.emplace_back(piece);
        // Only a whole piece "*" is a wildcard: "dev*" stays literal and matches just its own
        // text.
        if (piece == "*") literal_ = false;
    }
}

const std::string& TovrinWebServiceRoute::firstPathComponent() const {
    static const std::string empty;
    return pathComponents_.empty() ? empty : pathComponents_.front();
}

// Piece by piece, without splitting the path into a list first: each route of a bucket is tried
// in turn, on every request.
bool TovrinWebServiceRoute::canHandlePath(std::string_view path) const {
    if (literal_) return path == pattern_;
    std::size_t start = 0;
    for (const std::string& component : pathComponents_) {
        if (start > path.size()) return false;  // the path has fewer pieces
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (component != "*" && component != path.substr(start, end - start)) return false;
        start = end + 1;
    }
    return start == path.size() + 1;  // and not more
}

void TovrinWebServiceRouter::addPath(std::string_view pattern, TovrinWebServiceRouteHandler handler) {
    if (pattern.empty() || !handler) return;
    // The pattern is looked up as if it were a path, so a literal one already covered by an
    // earlier "*" route warns too.
    if (handlerForPath(pattern)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "Warning: path pattern is already being handled: %@", pattern);
    }
    auto route = TovrinWebServiceRoute::routeWithPatternString(pattern);
    std::vector<Entry>& bucket = routesDict_[route.firstPathComponent()];
    if (route.isLiteral() && !literalRoutes_.contains(route.pattern())) {
        // Must run before the push below: it looks at earlier routes only, and bucket.size() is
        // then the new route's index.
        const bool afterWildcard = std::any_of(bucket.begin(), bucket.end(), [](const Entry& entry) { return !entry.route.isLiteral(); });
        literalRoutes_.emplace(route.pattern(), LiteralRoute{&bucket, bucket.size(), afterWildcard});
    }
    bucket.push_back(Entry{std::move(route), std::move(handler)});
}

// The result points into a bucket, so a later addPath to that bucket may invalidate it.
const TovrinWebServiceRouteHandler* TovrinWebServiceRouter::handlerForPath(std::string_view path) const {
    const std::string_view normalised = TovrinWebServiceRoute::normalisedPath(path);
    if (const auto literal = literalRoutes_.find(normalised); literal != literalRoutes_.end() && !literal->second.afterWildcard) {
        return &(*literal->second.bucket)[literal->second.index].handler;
    }
    const auto bucket = routesDict_.find(normalised.substr(0, normalised.find('/')));
    if (bucket == routesDict_.end()) return nullptr;
    for (const Entry& entry : bucket->second) {
        if (entry.route.canHandlePath(normalised)) return &entry.handler;
    }
    return nullptr;
}
