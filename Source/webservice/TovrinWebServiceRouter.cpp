#include "webservice/TovrinWebServiceRouter.h"

#include <algorithm>

#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

std::string TovrinWebServiceRoute::normalisedPath(std::string_view text) { return stringByRemovingPrefix(text, "/"); }

TovrinWebServiceRoute TovrinWebServiceRoute::routeWithPatternString(std::string_view pattern) {
    return TovrinWebServiceRoute(normalisedPath(pattern));
}

TovrinWebServiceRoute::TovrinWebServiceRoute(std::string normalisedPattern) : pattern_(std::move(normalisedPattern)) {
    for (const std::string_view piece : componentsSeparatedByString(pattern_, "/")) pathComponents_.emplace_back(piece);
}

const std::string& TovrinWebServiceRoute::firstPathComponent() const {
    static const std::string empty;
    return pathComponents_.empty() ? empty : pathComponents_.front();
}

// Piece by piece, without splitting the path into a list first: each route of a bucket is tried
// in turn, on every request.
bool TovrinWebServiceRoute::canHandlePath(std::string_view path) const {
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
    if (handlerForPath(pattern)) {
        TovrinLogMessage(2, TovrinLogContextWeb, "Warning: path pattern is already being handled: %@", pattern);
    }
    auto route = TovrinWebServiceRoute::routeWithPatternString(pattern);
    const std::string key = route.firstPathComponent();
    routesDict_[key].push_back(Entry{std::move(route), std::move(handler)});
}

TovrinWebServiceRouteHandler TovrinWebServiceRouter::handlerForPath(std::string_view path) const {
    const std::string normalised = TovrinWebServiceRoute::normalisedPath(path);
    const std::string_view key = std::string_view(normalised).substr(0, normalised.find('/'));
    const auto bucket = routesDict_.find(key);
    if (bucket == routesDict_.end()) return {};
    for (const Entry& entry : bucket->second) {
        if (entry.route.canHandlePath(normalised)) return entry.handler;
    }
    return {};
}
