#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/TovrinWebServiceRouter.h"

namespace {

TovrinWebServiceRouteHandler handlerAnswering(int status) {
    return [status](const auto&, const auto&) { return TovrinWebServiceResponse::responseWithStatusCode(status); };
}

int statusFor(const TovrinWebServiceRouter& router, std::string_view path) {
    const auto handler = router.handlerForPath(path);
    return handler ? (*handler)(nullptr, nullptr)->statusCode() : 0;
}

// A path and the status of the handler it should find (0: none).
struct PathCase {
    const char* path;
    int expected;
};

void expectStatuses(const TovrinWebServiceRouter& router, std::initializer_list<PathCase> cases) {
    for (const PathCase& c : cases) EXPECT_EQ(statusFor(router, c.path), c.expected) << c.path;
}

}  // namespace

TEST(TovrinWebServiceRouterTests, MatchesPatternsByComponent) {
    TovrinWebServiceRouter router;
    router.addPath("/api/v1/config", handlerAnswering(200));
    router.addPath("/api/v1/*", handlerAnswering(201));
    router.addPath("/*/x", handlerAnswering(202));
    router.addPath("/", handlerAnswering(203));

    expectStatuses(router, {
        {"/api/v1/config", 200},
        {"/api/v1/config/extra", 0},  // four pieces against three
        {"/api/v1/config/", 0},       // so is a trailing slash
        {"/API/v1/config", 0},        // letter case counts
        {"/api/v1/anything", 201},
        {"/api/v1/", 201},            // "*" takes the empty piece too
        {"/api/v1", 0},
        {"/*/x", 202},                // the first component is always literal
        {"/a/x", 0},
        {"/", 203},
        {"api/v1/config", 0},         // loses "api" at normalisation: looked up as v1/config
    });
}

TEST(TovrinWebServiceRouterTests, FirstRegistrationKeepsWinningAndTheSecondIsWarnedAbout) {
    LogCapture log;
    TovrinWebServiceRouter router;
    router.addPath("/api/v1/config", handlerAnswering(200));
    router.addPath("/api/v1/config", handlerAnswering(500));
    router.addPath("", handlerAnswering(500));       // ignored
    router.addPath("/api/v1/other", nullptr);        // ignored
    EXPECT_EQ(statusFor(router, "/api/v1/config"), 200);
    EXPECT_EQ(router.routesDict().at("api").size(), 2u);
    EXPECT_TRUE(log.logged("Warning: path pattern is already being handled: /api/v1/config"));
    EXPECT_EQ(statusFor(router, "/api/v1/other"), 0);
}

// The first route registered that matches wins, whether a pattern with "*" or a literal one comes
// first, in every bucket.
TEST(TovrinWebServiceRouterTests, TheFirstMatchingRouteWinsBetweenLiteralAndWildcardPatterns) {
    TovrinWebServiceRouter router;
    router.addPath("/api/v1/sendcommands", handlerAnswering(200));
    router.addPath("/api/v1/*", handlerAnswering(201));
    router.addPath("/api/v1/config", handlerAnswering(202));  // behind the wildcard: never reached
    router.addPath("/hub/*/state", handlerAnswering(203));
    router.addPath("/hub/one/state", handlerAnswering(204));
    router.addPath("/hub/one/name", handlerAnswering(205));
    router.addPath("/hub/one/name", handlerAnswering(206));
    expectStatuses(router, {
        {"/api/v1/sendcommands", 200}, {"/api/v1/config", 201}, {"/api/v1/other", 201}, {"/hub/one/state", 203},
        {"/hub/two/state", 203},       {"/hub/one/name", 205},  {"/hub/two/name", 0},   {"/api/v1/sendcommands/x", 0},
    });
}
