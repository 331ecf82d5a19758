#include "feedback/DACPLibraryHooks.h"

#include <mutex>

namespace {

std::mutex& dacpHooksLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<const DACPLibraryHooks>& dacpInstalledHooks() {
    static std::shared_ptr<const DACPLibraryHooks> hooks;
    return hooks;
}

class DACPLibraryFamily final : public FeedbackFamily {
public:
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override {
        const auto hooks = DACPLibraryHooks::installed();
        if (!hooks) {
            logFamilyNotSupported("dacp");
            return;
        }
        hooks->dacpFeedback(context.parser, reply.data, reply.command, reply.params, reply.controller, reply.device);
    }
};

}  // namespace

void DACPLibraryHooks::install(std::shared_ptr<const DACPLibraryHooks> hooks) {
    std::lock_guard lock(dacpHooksLock());
    dacpInstalledHooks() = std::move(hooks);
}

std::shared_ptr<const DACPLibraryHooks> DACPLibraryHooks::installed() {
    std::lock_guard lock(dacpHooksLock());
    return dacpInstalledHooks();
}

const FeedbackFamily& dacpLibraryFamily() {
    static const DACPLibraryFamily family;
    return family;
}
