#include "remoteaccess/RemoteAccessWebClient.h"

#include "foundation/InstalledObject.h"

namespace {

InstalledObject<RemoteAccessClientHooks> remoteAccessClientHooks;

}  // namespace

void RemoteAccessClientHooks::install(RemoteAccessClientHooks hooks) {
    remoteAccessClientHooks.install(std::make_shared<RemoteAccessClientHooks>(std::move(hooks)));
}

RemoteAccessClientHooks RemoteAccessClientHooks::installed() {
    const std::shared_ptr<RemoteAccessClientHooks> hooks = remoteAccessClientHooks.current();
    return hooks ? *hooks : RemoteAccessClientHooks{};
}
