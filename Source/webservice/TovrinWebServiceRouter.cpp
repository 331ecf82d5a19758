#include "webservice/TovrinWebServiceRouter.h"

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

bool TovrinWebServiceRoute::canHandlePath(std::string_view path) const {
    const auto pieces = componentsSeparatedByString(path, "/");
    if (pieces.size() != pathComponents_.size()) return false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pathComponents_[i] != "*" && pathComponents_[i] != pieces[i]) return false;
    }
    return true;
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
