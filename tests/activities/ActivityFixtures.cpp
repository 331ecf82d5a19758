/*
 * Builds the home the activity tests run in and the TCP devices its records point to, and collects
 * what the hub sends out. SetUp() takes the hub role, hooks the recorders and then installs code
 * sets and home, using the ports the two LineDevice members got on construction. A line sent to
 * such a device reaches serve() over loopback, is recorded and may be answered. Events end up in
 * lists that events() and syncEvents() filter by type. The mutexes are needed because device
 * threads and publishing loops work beside the test thread.
 */
#include "ActivityFixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/WebServiceEvents.h"
#include "configsync/SyncStreamListeners.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"

// --- LineDevice ---

LineDevice::LineDevice() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname() reads back below. The socket
    // listens before the thread starts, so an early connection waits in the queue.
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// Order matters: serve() uses the sockets outside the lock, so they are closed after its thread
// has ended. The wait is short, as an idle poll() gives up after 20 ms.
LineDevice::~LineDevice() {
    stop_ = true;
    thread_.join();
    for (int peer : peers_)
        if (peer >= 0) ::close(peer);
    ::close(listener_);
}

std::vector<std::string> LineDevice::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::size_t LineDevice::count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::size_t LineDevice::connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

// The lock is held while sending, so serve() cannot close a descriptor in between. MSG_NOSIGNAL
// turns a send to a closed peer into an error, ignored here, instead of a SIGPIPE that would by
// default end the process.
void LineDevice::push(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    for (int peer : peers_)
        if (peer >= 0) (void)!::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// fds[i], peers_[i - 1] and partial[i - 1] belong to one connection. Slots are therefore added at
// the end and not removed; a closed one holds -1, which poll() passes over.
void LineDevice::serve() {
    std::vector<std::string> partial;
    while (!stop_) {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        {
            std::lock_guard lock(mutex_);
            for (int peer : peers_) fds.push_back({peer, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int peer = ::accept(listener_, nullptr, nullptr);
            if (peer >= 0) {
                std::lock_guard lock(mutex_);
                peers_.push_back(peer);
                ++accepted_;
                partial.emplace_back();
            }
        }
        // Runs over fds, not peers_: a peer accepted in this round is not in fds yet and gets its
        // turn after the next poll().
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                // The peer went: polling its end again would only spin.
                std::lock_guard lock(mutex_);
                ::close(peers_[i - 1]);
                peers_[i - 1] = -1;
                continue;
            }
            std::string& pending = partial[i - 1];
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t end;
            // CR and LF each end a line, so "MV?" with CR LF gives "MV?" and then an empty line,
            // which is skipped. Text without a line end stays in pending until more arrives.
            while ((end = pending.find_first_of("\r\n")) != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.empty()) continue;
                std::string answer;
                {
                    // The lock covers just the append. reply runs after its release and may
                    // therefore call lines() or push() without a deadlock.
                    std::lock_guard lock(mutex_);
                    lines_.push_back(line);
                }
                if (reply) answer = reply(line);
                if (!answer.empty()) (void)!::send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
    }
}

// --- ActivityTest ---

Value ActivityTest::codeSet(const char* uuid, Dictionary codes, Dictionary metadata, std::int64_t type) {
    return Value(Dictionary::make({{"uuid", uuid}, {"brand", "Test"}, {"cat", "Box"}, {"type", type}, {"method", "ip"},
                                   {"codes", Value(codes)}, {"codeSetMetadata", Value(metadata)}}));
}

void ActivityTest::installCodeSets(const std::vector<Value>& extra) {
    std::vector<Value> sets = {
        codeSet("TV-CS", Dictionary::make({{"POWER ON", "PWON"}, {".STATUS", "ST?"}, {".PLAY SET", "PLAY"}})),
        codeSet("AVR-CS",
                Dictionary::make({{".POWER STATUS", "PW?"}, {".INPUT STATUS", "SI?"}, {".MODE STATUS", "MS?"}, {".MUTE STATUS", "MU?"},
                                  {".VOLUME STATUS", "MV?"}, {".VOLUME FORMAT", "1"}, {"VOLUME UP", "MVUP"}}),
                Dictionary::make(), 16),
    };
    sets.insert(sets.end(), extra.begin(), extra.end());
    // A failed assertion returns from this helper only; the caller goes on.
    ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make(sets))));
}

Dictionary ActivityTest::tvDevice(std::uint16_t port) {
    return Dictionary::make({{"uuid", "D-TV"}, {"name", "TV"}, {"brand", "Test"}, {"cat", "Box"}, {"type", 23}, {"method", "lineio-crlf"},
                             {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)}, {"codesetuuid", "TV-CS"}});
}

Dictionary ActivityTest::receiverDevice(std::uint16_t port) {
    return Dictionary::make({{"uuid", "D-AVR"}, {"name", "Receiver"}, {"brand", "Test"}, {"cat", "Receiver"}, {"type", 16},
                             {"method", "lineio-crlf"}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)},
                             {"codesetuuid", "AVR-CS"}});
}

// Makes the whole home anew on each call. Extra records follow the built-in ones, so the TV stays
// first among the devices and A-1 first among the activities.
void ActivityTest::installHome(const std::vector<Value>& extraDevices, const std::vector<Value>& extraActivities) {
    MutableArray devices = MutableArray::make({Value(tvDevice(device.port()).mutableCopy()), Value(receiverDevice(receiverLine.port()).mutableCopy())});
    for (const Value& extra : extraDevices) devices.addObject(extra);
    MutableArray activities = MutableArray::make({Value(MutableDictionary::make(
        {{"uuid", "A-1"}, {"name", "Watch TV"}, {"open", "D-TV"}, {"vuuid", "D-AVR"}}))});
    for (const Value& extra : extraActivities) activities.addObject(extra);
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
        {{"uuid", "R-1"}, {"name", "Living"}, {"devices", Value(devices)}, {"sources", Value(activities)}}))}));
}

void ActivityTest::SetUp() {
    TovrinApplication& application = TovrinApplication::shared();
    application.setTovrinAgent(true);
    application.setAppClass(TovrinAppClass::hubAgent);
    application.setDelegate(&host);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    WebServiceEvents::setHandler(
        [recorded = recorded_](std::span<const TovrinEvent> events) {
            std::lock_guard lock(recorded->lock);
            for (const TovrinEvent& event : events) recorded->web.push_back({event.type, event.params});
        });
    SyncStreamListeners::setNotificationBlock(
        [recorded = recorded_](std::int64_t type, const Dictionary& params, const std::optional<Dictionary>&,
                               const std::optional<std::string>&) {
            std::lock_guard lock(recorded->lock);
            recorded->sync.push_back({type, params});
        });
    installCodeSets();
    installHome();
    ActivityControllerManager::shared().reset();
}

void ActivityTest::TearDown() {
    TovrinApplication& application = TovrinApplication::shared();
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    manager.detachAll();
    manager.setCleanupTimeScale(1.0);
    application.closeAllControllers();
    // Lets work queued by the closing calls above run while the recorders and the host are still
    // connected.
    runFor(0.02);
    WebServiceEvents::setHandler(nullptr);
    SyncStreamListeners::setNotificationBlock(nullptr);
    // host is a member of the test, so the application must drop the pointer before the test
    // object goes.
    application.setDelegate(nullptr);
    // The user codes file of SetUp goes too: a later suite of the same process would find codes
    // it never installed (a handset's whole-configuration validation then asks for codes data).
    application.syncUserCodes(Value());
    application.setTovrinAgent(false);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    manager.reset();
}

Value ActivityTest::installedActivity() { return TovrinConfiguration::shared().activityByUUID("A-1"); }

Value ActivityTest::installedDevice(const char* uuid) { return TovrinConfiguration::shared().deviceByUUID(uuid); }

// A test has to call this or runUntil() for work handed to its own thread's loop to run.
void ActivityTest::runFor(double seconds) { RunLoop::current()->runForInterval(seconds); }

bool ActivityTest::runUntil(const std::function<bool()>& done, double timeout) { return RunLoop::current()->runUntil(done, timeout); }

// Returns copies in order of arrival, taken under the lock, so a test can go through them while
// more events come in.
std::vector<RecordedEvent> ActivityTest::events(std::int64_t type) const {
    std::lock_guard lock(recorded_->lock);
    std::vector<RecordedEvent> matching;
    for (const RecordedEvent& event : recorded_->web)
        if (event.type == type) matching.push_back(event);
    return matching;
}

std::vector<RecordedEvent> ActivityTest::syncEvents(std::int64_t type) const {
    std::lock_guard lock(recorded_->lock);
    std::vector<RecordedEvent> matching;
    for (const RecordedEvent& event : recorded_->sync)
        if (event.type == type) matching.push_back(event);
    return matching;
}
