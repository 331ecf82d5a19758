#pragma once
// TovrinWebServiceRouter: the routes of one HTTP method, and the lookup of the handler for a path.
//
//   TovrinWebServiceRouter router;
//   router.addPath("/api/v1/config", handler);
//   router.addPath("/api/v1/device/*", deviceHandler);       // "*" matches any one component
//   if (auto found = router.handlerForPath(url.path())) response = (*found)(request, instance);
//
// A pattern and a path are normalised by dropping everything up to the first "/" ("/api/v1" ->
// "api/v1"; "api/v1" -> "v1"). Routes are kept in buckets by their first component, which is always
// literal; inside a bucket the first route registered that matches wins. Components compare
// exactly (letter case included); the counts must be equal. Registering a pattern that is already
// handled logs a warning and appends the route behind the earlier one, which keeps winning.
//
// Routes are only added, before the service listens; afterwards several threads may look up at once.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/StringKeyedMap.h"

class TovrinWebServiceRequest;
class TovrinWebServiceResponse;
class TovrinWebServiceInstance;

using TovrinWebServiceRouteHandler = std::function<std::shared_ptr<TovrinWebServiceResponse>(
    const std::shared_ptr<TovrinWebServiceRequest>& request, const std::shared_ptr<TovrinWebServiceInstance>& instance)>;

class TovrinWebServiceRoute {
public:
    static TovrinWebServiceRoute routeWithPatternString(std::string_view pattern);
    explicit TovrinWebServiceRoute(std::string normalisedPattern);

    const std::string& pattern() const { return pattern_; }
    const std::vector<std::string>& pathComponents() const { return pathComponents_; }
    const std::string& firstPathComponent() const;
    // `path` normalised as above.
    bool canHandlePath(std::string_view path) const;
    bool isLiteral() const { return literal_; }

    friend bool operator==(const TovrinWebServiceRoute& a, const TovrinWebServiceRoute& b) { return a.pattern_ == b.pattern_; }

    // "/a/b" -> "a/b"; a text without "/" stays as it is.
    static std::string_view normalisedPath(std::string_view text);

private:
    std::string pattern_;
    std::vector<std::string> pathComponents_;
    bool literal_ = true;  // no "*": only its own text matches
};

class TovrinWebServiceRouter {
public:
    struct Entry {
        TovrinWebServiceRoute route;
        TovrinWebServiceRouteHandler handler;
    };

    TovrinWebServiceRouter() = default;
    // The literal index points into the routes: a copy would point into the original's.
    TovrinWebServiceRouter(const TovrinWebServiceRouter&) = delete;
    TovrinWebServiceRouter& operator=(const TovrinWebServiceRouter&) = delete;

    // Nothing happens for an empty pattern or handler.
    void addPath(std::string_view pattern, TovrinWebServiceRouteHandler handler);
    // The handler of the first matching route, or nothing.
    const TovrinWebServiceRouteHandler* handlerForPath(std::string_view path) const;

    const std::map<std::string, std::vector<Entry>, std::less<>>& routesDict() const { return routesDict_; }

private:
    // A literal pattern's first route, found in one probe: a press's path would otherwise be
    // compared with every route of its bucket registered before it.
    struct LiteralRoute {
        const std::vector<Entry>* bucket;
        std::size_t index;
        bool afterWildcard;  // a pattern with "*" comes first in the bucket and may match the path
    };

    std::map<std::string, std::vector<Entry>, std::less<>> routesDict_;
    StringKeyedMap<LiteralRoute> literalRoutes_;
};
