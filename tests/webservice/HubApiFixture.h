#pragma once
// What the route-table, plain-endpoint and reset tests share: the activity tests' home and hub
// role (tests/activities) and the hub's web service with a plain and a TLS instance on loopback
// ports the kernel picked.
//
//   Reply reply = call("POST", "/api/v1/runactivity", R"({"activity_uuid": "A-1"})");  // into the API, this thread
//   Reply reply = call("GET", "/api/v1/config", "", {"Cookie: ra=" + cookie()}, outsidePeer(), tls);
//   Reply reply = curl({"-X", "POST", "--data-binary", "{}", url("/api/v1/reset", true)});   // a real client
//   reply.status, reply.header("Location"), reply.body, reply.json ({"data", "code", "status", "message"})

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../activities/ActivityFixtures.h"
#include "platform/Value.h"
#include "webservice/TovrinWebServiceRequest.h"

class TovrinWebService;
class TovrinWebServiceInstance;

class HubApiTest : public ActivityTest {
public:
    struct Reply {
        int status = 0;
        std::string head;  // status line and headers
        std::string body;
        Dictionary json = Dictionary::make();
        std::optional<std::string> header(const std::string& name) const;
    };

protected:
    void SetUp() override;
    void TearDown() override;

    // A handset in the home network, the hub itself (at its primary address: a computer without
    // one has no peer that is the hub), and a peer on the internet.
    static TovrinWebServiceRequest::Peer homePeer();
    static TovrinWebServiceRequest::Peer selfPeer();
    static TovrinWebServiceRequest::Peer outsidePeer();

    // A request handled by the API on the calling (main) thread; the plain instance by default.
    Reply call(const std::string& method, const std::string& path, const std::string& body = "",
               const std::vector<std::string>& headers = {}, const TovrinWebServiceRequest::Peer& peer = homePeer(),
               std::shared_ptr<TovrinWebServiceInstance> on = nullptr);
    // curl -s -i -k with these arguments, while the main loop runs (endpoints may wait for it).
    Reply curl(const std::vector<std::string>& arguments);
    std::string url(const std::string& path, bool secure) const;
    // A valid authentication cookie header.
    std::string cookieHeader();
    // Config-notify events to the sync peers whose parameters mention `text`. They are sent from a
    // background queue after the change is saved: a test that changes the document waits for its
    // announcement before it ends.
    std::size_t announcementsMentioning(const std::string& text) const;

    std::shared_ptr<TovrinWebService> service;
    std::shared_ptr<TovrinWebServiceInstance> plain;
    std::shared_ptr<TovrinWebServiceInstance> tls;
};
