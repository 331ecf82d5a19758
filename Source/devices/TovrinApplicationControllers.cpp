// The registry of command controllers: whoever talks to a device asks here for the controller that
// serves its connection. A change of the hub's role closes them all (the configuration's host).
#include <algorithm>
#include <mutex>
#include <optional>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "devices/CommandController.h"
#include "platform/RecentRecords.h"

namespace {

constexpr std::int64_t kSharedGatewayPort = 4999;

std::int32_t portOf(const Dictionary& device) {
    const Value port = device.objectForKey("port");
    if (const std::optional<std::string> text = port.asString()) return static_cast<std::int32_t>(std::atoll(text->c_str()));
    return static_cast<std::int32_t>(port.asInteger().value_or(0));
}

// The application is a process singleton, so its registry is too. Detaching happens after the lock
// is released: a controller's delegate may call back into the registry from the flush reports.
// `byLine` files the controllers under their lines' hashes, each line's in the order of
// `controllers`, so that finding a record's controller asks only those of its line; both change
// together.
struct Registry {
    std::recursive_mutex lock;
    std::vector<std::shared_ptr<CommandController>> controllers;
    std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<CommandController>>> byLine;
    // What a lookup reads of a record: whether it is HomeKit's (no controller), its line's hash and
    // its port. Press after press asks about the same few configuration records: read once each.
    struct RecordFacts {
        bool homeKit = false;
        std::uint64_t lineHash = 0;
        std::int32_t port = 0;
    };
    RecentRecords<RecordFacts, 8> recordFacts;

    RecordFacts factsOf(const Dictionary& record) {
        if (const RecordFacts* known = recordFacts.find(record)) return *known;
        const Value method = record.objectForKey("method");
        const std::string* methodText = method.stringPointer();
        const RecordFacts facts{methodText && *methodText == "hk", CommandController::lineHashOfRecord(record), portOf(record)};
        recordFacts.remember(record, facts);
        return facts;
    }

    void add(const std::shared_ptr<CommandController>& controller) {
        controllers.push_back(controller);
        byLine[controller->lineHash()].push_back(controller);
    }
    void unfile(const CommandController& controller) {
        const auto line = byLine.find(controller.lineHash());
        if (line == byLine.end()) return;
        std::erase_if(line->second, [&](const auto& filed) { return filed.get() == &controller; });
        if (line->second.empty()) byLine.erase(line);
    }
};

Registry& registry() {
    static Registry* instance = new Registry();  // outlives every static that might still close controllers
    return *instance;
}

bool matches(const CommandController& controller, const Dictionary& device, std::int32_t port) {
    if (!controller.isControllingDevice(Value(device))) return false;
    // Gateway modules on the shared port each have their own.
    if (port != kSharedGatewayPort || !controller.module()) return true;
    const std::optional<std::string> module = device.stringForKey("module");
    return module && *module == *controller.module();
}

void detachAll(const std::vector<std::shared_ptr<CommandController>>& detached) {
    for (const auto& controller : detached) controller->detach();
}

class RegistryConfigurationControllers final : public ConfigurationControllers {
public:
    void closeAllControllers() override { TovrinApplication::shared().closeAllControllers(); }
};

RegistryConfigurationControllers registryConfigurationControllers;
[[maybe_unused]] const bool registryConfigurationControllersInstalled =
    (ConfigurationControllers::install(&registryConfigurationControllers), true);

}  // namespace

std::shared_ptr<CommandController> TovrinApplication::controllerForDevice(const Value& device, bool createIfNeeded) {
    const std::optional<Dictionary> record = device.asDictionary();
    if (!record) return nullptr;
    Registry& shared = registry();
    std::lock_guard lock(shared.lock);
    const Registry::RecordFacts facts = shared.factsOf(*record);
    if (facts.homeKit) return nullptr;
    if (const auto line = shared.byLine.find(facts.lineHash); line != shared.byLine.end()) {
        for (const auto& controller : line->second) {
            if (matches(*controller, *record, facts.port)) return controller;
        }
    }
    if (!createIfNeeded) return nullptr;
    std::shared_ptr<CommandControllerPlugin> plugin;
    const std::optional<std::string> codeSet = record->stringForKey("codesetuuid");
    if (codeSet == std::optional<std::string>(kCodeSetAppleTVMediaRemote) && !record->stringForKey("persistent").value_or("").empty()) {
        plugin = pluginForATV4Device(*record);
    } else if (codeSet == std::optional<std::string>(kCodeSetChromecast)) {
        plugin = pluginForChromecastDevice(*record);
    }
    std::shared_ptr<CommandController> created = plugin ? CommandController::initWithDevice(*record, plugin) : nullptr;
    if (!created) created = CommandController::initWithDevice(*record);
    shared.add(created);
    return created;
}

std::shared_ptr<CommandController> TovrinApplication::controllerForDevice(const Value& device) { return controllerForDevice(device, true); }

std::shared_ptr<CommandController> TovrinApplication::controllerForDeviceUUID(const std::optional<std::string>& uuid) {
    if (!uuid) return nullptr;
    Registry& shared = registry();
    std::lock_guard lock(shared.lock);
    for (const auto& controller : shared.controllers) {
        if (controller->deviceUUID() == *uuid) return controller;
    }
    return nullptr;
}

namespace {

// Takes the controllers that qualify out of the registry, under its lock, and detaches them after.
template <class Qualifies>
void closeWhere(Qualifies qualifies, bool firstOnly) {
    std::vector<std::shared_ptr<CommandController>> closing;
    {
        Registry& shared = registry();
        std::lock_guard lock(shared.lock);
        auto& list = shared.controllers;
        for (auto it = list.begin(); it != list.end();) {
            if (qualifies(**it)) {
                shared.unfile(**it);
                closing.push_back(*it);
                it = list.erase(it);
                if (firstOnly) break;
            } else {
                ++it;
            }
        }
    }
    detachAll(closing);
}

}  // namespace

void TovrinApplication::closeControllerForDevice(const Value& device) { closeController(controllerForDevice(device, false)); }

void TovrinApplication::closeControllerForDeviceUUID(const std::optional<std::string>& uuid) { closeController(controllerForDeviceUUID(uuid)); }

void TovrinApplication::closeAllControllersForDevice(const Value& device) {
    const std::optional<std::string> uuid = device.objectForKey("uuid").asString();
    if (!uuid) return;
    closeWhere([&](const CommandController& controller) { return controller.deviceUUID() == *uuid; }, false);
}

void TovrinApplication::closeController(const std::shared_ptr<CommandController>& controller) {
    if (!controller) return;
    closeWhere([&](const CommandController& candidate) { return &candidate == controller.get(); }, true);
}

void TovrinApplication::closeAllControllers() {
    closeWhere([](const CommandController&) { return true; }, false);
}

bool TovrinApplication::controllersBusy() {
    Registry& shared = registry();
    std::lock_guard lock(shared.lock);
    return std::any_of(shared.controllers.begin(), shared.controllers.end(), [](const auto& controller) { return controller->isBusy(); });
}

std::vector<std::shared_ptr<CommandController>> TovrinApplication::controllers() {
    Registry& shared = registry();
    std::lock_guard lock(shared.lock);
    return shared.controllers;
}

namespace {

// The makers higher folders install; read under the lock, called outside it.
struct PluginMakers {
    std::mutex lock;
    TovrinApplication::PluginMaker atv4;
    TovrinApplication::PluginMaker chromecast;
};

PluginMakers& pluginMakers() {
    static PluginMakers makers;
    return makers;
}

void installPluginMaker(TovrinApplication::PluginMaker PluginMakers::*slot, TovrinApplication::PluginMaker maker) {
    PluginMakers& makers = pluginMakers();
    std::lock_guard lock(makers.lock);
    makers.*slot = std::move(maker);
}

std::shared_ptr<CommandControllerPlugin> makePlugin(TovrinApplication::PluginMaker PluginMakers::*slot, const Dictionary& device) {
    TovrinApplication::PluginMaker maker;
    {
        PluginMakers& makers = pluginMakers();
        std::lock_guard lock(makers.lock);
        maker = makers.*slot;
    }
    return maker ? maker(device) : nullptr;
}

}  // namespace

void TovrinApplication::installATV4PluginMaker(PluginMaker maker) { installPluginMaker(&PluginMakers::atv4, std::move(maker)); }

void TovrinApplication::installChromecastPluginMaker(PluginMaker maker) { installPluginMaker(&PluginMakers::chromecast, std::move(maker)); }

std::shared_ptr<CommandControllerPlugin> TovrinApplication::pluginForATV4Device(const Dictionary& device) {
    return makePlugin(&PluginMakers::atv4, device);
}

std::shared_ptr<CommandControllerPlugin> TovrinApplication::pluginForChromecastDevice(const Dictionary& device) {
    return makePlugin(&PluginMakers::chromecast, device);
}
