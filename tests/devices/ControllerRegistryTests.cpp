// The application's registry of command controllers: one per connection, closing by record and
// identifier, and the threads that ask for controllers at once.
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "FakeDevices.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"

namespace {

class ControllerRegistryTest : public ::testing::Test {
protected:
    void TearDown() override {
        application.closeAllControllers();
        runFor(0.01);
    }

    static Dictionary record(const char* uuid, std::int64_t port, std::optional<const char*> zone = std::nullopt,
                             std::optional<const char*> module = std::nullopt) {
        MutableDictionary device = MutableDictionary::make({{"uuid", uuid}, {"method", "lineio"}, {"address", "127.0.0.1"}, {"port", port}});
        if (zone) device.setObject(*zone, "zone");
        if (module) device.setObject(*module, "module");
        return device.copy();
    }

    TovrinApplication& application = TovrinApplication::shared();
};

TEST_F(ControllerRegistryTest, OneControllerPerConnection) {
    EXPECT_EQ(application.controllerForDevice(Value()), nullptr);
    EXPECT_EQ(application.controllerForDevice(Value(Dictionary::make({{"method", "hk"}, {"address", "a"}}))), nullptr);
    EXPECT_EQ(application.controllerForDevice(Value(record("A", 23)), false), nullptr);

    auto first = application.controllerForDevice(Value(record("A", 23)));
    ASSERT_TRUE(first);
    EXPECT_EQ(application.controllerForDevice(Value(record("B", 23))), first);  // same connection, another record
    MutableDictionary textPort = record("A", 23).mutableCopy();
    textPort.setObject("23", "port");
    EXPECT_EQ(application.controllerForDevice(Value(textPort.copy())), first);  // port as a string
    auto zoned = application.controllerForDevice(Value(record("A", 23, "2")));
    EXPECT_NE(zoned, first);
    EXPECT_EQ(application.controllerForDevice(Value(record("A", 23, "2"))), zoned);

    // Port 4999: gateway modules share an address but not a controller.
    auto module1 = application.controllerForDevice(Value(record("G", 4999, std::nullopt, "1:1")));
    auto module2 = application.controllerForDevice(Value(record("G", 4999, std::nullopt, "1:2")));
    EXPECT_NE(module1, module2);
    EXPECT_EQ(application.controllerForDevice(Value(record("G", 4999, std::nullopt, "1:2"))), module2);
    EXPECT_EQ(application.controllers().size(), 4u);
}

TEST_F(ControllerRegistryTest, ClosingDetachesAndDrops) {
    auto a = application.controllerForDevice(Value(record("A", 23)));
    auto zoned = application.controllerForDevice(Value(record("A", 23, "2")));
    auto b = application.controllerForDevice(Value(record("B", 24)));
    EXPECT_EQ(application.controllerForDeviceUUID(std::string("B")), b);
    EXPECT_EQ(application.controllerForDeviceUUID(std::nullopt), nullptr);

    application.closeControllerForDeviceUUID(std::string("B"));
    EXPECT_TRUE(b->isDetached());
    EXPECT_EQ(application.controllerForDeviceUUID(std::string("B")), nullptr);

    application.closeAllControllersForDevice(Value(record("A", 0)));
    EXPECT_TRUE(a->isDetached());
    EXPECT_TRUE(zoned->isDetached());
    EXPECT_TRUE(application.controllers().empty());

    auto fresh = application.controllerForDevice(Value(record("A", 23)));
    EXPECT_NE(fresh, a);  // a new record after a close builds a new controller
    application.closeControllerForDevice(Value(record("X", 23)));
    EXPECT_TRUE(fresh->isDetached());
}

// Callers hold on to configuration records and ask about the very same record again and again:
// the answer must always be what the record says now and what the registry holds now.
TEST_F(ControllerRegistryTest, ARecordAskedAboutAgainGetsTheAnswerOfItsContents) {
    const Dictionary held = record("A", 23);
    const auto first = application.controllerForDevice(Value(held));
    ASSERT_TRUE(first);
    EXPECT_EQ(application.controllerForDevice(Value(held)), first);
    EXPECT_TRUE(first->isControllingDevice(Value(held)));
    EXPECT_TRUE(first->isControllingDevice(Value(held)));

    // Closed: the same record gets a new controller, never the detached one.
    application.closeController(first);
    EXPECT_EQ(application.controllerForDevice(Value(held), false), nullptr);
    const auto second = application.controllerForDevice(Value(held));
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(application.controllerForDevice(Value(held)), second);

    // A mutable record changed in place between questions answers by what it holds now.
    MutableDictionary changing = held.mutableCopy();
    EXPECT_TRUE(second->isControllingDevice(Value(changing)));
    EXPECT_EQ(application.controllerForDevice(Value(changing)), second);
    changing.setObject(24, "port");
    EXPECT_FALSE(second->isControllingDevice(Value(changing)));
    const auto other = application.controllerForDevice(Value(changing));
    EXPECT_NE(other, second);
    changing.setObject("23", "port");
    EXPECT_TRUE(second->isControllingDevice(Value(changing)));
    EXPECT_EQ(application.controllerForDevice(Value(changing)), second);

    // More records than any controller remembers, asked about twice over in turn.
    std::vector<Dictionary> records;
    for (std::int64_t port = 30; port < 50; ++port) records.push_back(record("M", port));
    for (int round = 0; round < 2; ++round) {
        for (const Dictionary& each : records) {
            EXPECT_FALSE(second->isControllingDevice(Value(each)));
            EXPECT_EQ(application.controllerForDevice(Value(each))->port(), each.objectForKey("port").asInteger());
        }
    }
    EXPECT_TRUE(second->isControllingDevice(Value(held)));
    EXPECT_EQ(application.controllerForDevice(Value(held)), second);
}

// Many lines at once (ports, zones, gateway modules), controllers closed between the questions:
// every record gets the first controller of the registry that controls it and serves its module,
// as asking each controller in turn finds it, and a new one only when none does.
TEST_F(ControllerRegistryTest, AmongManyLinesEachRecordFindsItsOwnAsControllersComeAndGo) {
    std::vector<Dictionary> records;
    for (std::int64_t port = 60; port < 90; ++port) records.push_back(record("P", port));
    for (const char* zone : {"1", "2", ""}) records.push_back(record("Z", 60, zone));
    for (const char* module : {"1:1", "1:2", "1:3"}) records.push_back(record("G", 4999, std::nullopt, module));
    records.push_back(record("G", 4999));
    const auto byAskingEach = [&](const Dictionary& device) -> std::shared_ptr<CommandController> {
        for (const auto& controller : application.controllers()) {
            if (!controller->isControllingDevice(Value(device))) continue;
            const std::optional<std::string> module = device.stringForKey("module");
            if (controller->port() != 4999 || !controller->module() || (module && *module == *controller->module())) return controller;
        }
        return nullptr;
    };
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Dictionary& device = records[i];
            const auto expected = byAskingEach(device);
            EXPECT_EQ(application.controllerForDevice(Value(device), false), expected) << round << ": " << Value(device).description();
            const auto found = application.controllerForDevice(Value(device));
            ASSERT_TRUE(found);
            EXPECT_TRUE(found->isControllingDevice(Value(device)));
            EXPECT_EQ(found, byAskingEach(device));
            if ((i + static_cast<std::size_t>(round)) % 4 == 0) application.closeController(found);
        }
    }
    application.closeAllControllers();
    for (const Dictionary& device : records) EXPECT_EQ(application.controllerForDevice(Value(device), false), nullptr);
}

TEST_F(ControllerRegistryTest, ThreadsAskingAtOnceGetTheSameController) {
    std::vector<std::shared_ptr<CommandController>> found(8);
    std::latch asked(static_cast<std::ptrdiff_t>(found.size()) + 1);
    std::latch closed(1);
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < found.size(); ++index) {
        threads.emplace_back([&, index] {
            found[index] = application.controllerForDevice(Value(record("T", 42)));
            asked.arrive_and_wait();
            closed.wait();
            RunLoop::current()->runForInterval(0.05);  // the creator's loop runs the detach it was sent
        });
    }
    asked.arrive_and_wait();
    for (const auto& controller : found) EXPECT_EQ(controller, found[0]);
    EXPECT_FALSE(application.controllersBusy());
    application.closeAllControllers();
    closed.count_down();
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(found[0]->isDetached());
}

TEST_F(ControllerRegistryTest, BusyWhileAControllerHasWork) {
    BlackHole hole;
    auto device = record("W", hole.port());
    auto controller = application.controllerForDevice(Value(device));
    RecordingDelegate delegate;
    CommandController::setSharedDelegate(&delegate);
    controller->sendRawCommand("X", Value(), Value(), std::string("X"), device, {}, std::nullopt);
    EXPECT_TRUE(application.controllersBusy());
    application.closeAllControllers();
    EXPECT_FALSE(application.controllersBusy());
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"did:X:0"}));  // the flush reached the shared delegate
    CommandController::setSharedDelegate(nullptr);
}

}  // namespace
