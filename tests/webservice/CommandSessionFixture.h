#pragma once
// What the command-session tests share: the activity tests' home (tests/activities) with a box on
// a loopback line of its own ("D-BOX": "CURSOR UP" -> "CU", "POWER ON" -> "PWON"), the command
// manager's and the session controllers' time-outs under a test scale, and the hub's web service
// on a loopback port 0 serving the three command endpoints.
//
//   Reply reply = send("/api/v1/sendcommands", R"({"commands": [...]})");  // into the API, this thread
//   Reply reply = curl("/api/v1/sendcommands", body);                     // a real client on loopback
//   reply.status, reply.json ({"data", "code", "status", "message"}), reply.cors

#include <memory>
#include <string>

#include "activities/ActivityFixtures.h"
#include "platform/Value.h"

class TovrinWebService;
class TovrinWebServiceInstance;

class CommandSessionTest : public ActivityTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The manager's repeat time-outs fire after interval x scale; the 5 s session clean-up too.
    void setRepeatScale(double scale);
    void setCleanupScale(double scale);

    // An action record for the manager: "CURSOR UP" to the box, with these extra keys.
    static Value boxAction(const char* command, std::initializer_list<std::pair<const char*, Value>> extra = {});
    // The session's controller (a lookup: it re-arms the session's clean-up).
    static std::shared_ptr<ActivityController> sessionController(const std::string& session);
    // What the box received: lines without their CR LF.
    std::size_t boxCount(const std::string& line) const { return box.count(line); }

    LineDevice box;
};

class SendCommandsTest : public CommandSessionTest {
public:
    struct Reply {
        int status = 0;
        std::string body;
        Dictionary json = Dictionary::make();
        bool cors = false;  // "Access-Control-Allow-Origin: *"
    };

protected:
    void SetUp() override;
    void TearDown() override;

    // A POST from a home-network peer, handled by the API on the calling (main) thread.
    Reply send(const std::string& path, const std::string& body);
    // A POST by curl over loopback while the main loop runs.
    Reply curl(const std::string& path, const std::string& body);
    // The session named by a successful reply.
    static std::string sessionOf(const Reply& reply);

    std::shared_ptr<TovrinWebService> service;
    std::shared_ptr<TovrinWebServiceInstance> instance;
    std::uint16_t port = 0;
};
