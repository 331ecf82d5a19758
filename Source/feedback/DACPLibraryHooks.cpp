/*
 * Holds the installed DACP hooks and a stateless routing family that looks them up anew for each
 * reply, so a newly installed or removed set counts from the next reply on. The shared pointer
 * taken in parse keeps the hooks alive until their call returns.
 */
#include "feedback/DACPLibraryHooks.h"

#include "foundation/InstalledObject.h"

namespace {

InstalledObject<const DACPLibraryHooks> dacpInstalledHooksObject;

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
    dacpInstalledHooksObject.install(std::move(hooks));
}

std::shared_ptr<const DACPLibraryHooks> DACPLibraryHooks::installed() {
    return dacpInstalledHooksObject.current();
}

const FeedbackFamily& dacpLibraryFamily() {
    static const DACPLibraryFamily family;
    return family;
}
