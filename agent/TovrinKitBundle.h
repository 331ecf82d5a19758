#pragma once
// TovrinKitBundle: where the core library finds the files shipped with the agent (the code-set
// index, device certificates, the blaster list "gcm").
//
//   TovrinApplication::shared().setResources(TovrinKitBundle::tovrinCoreResources());
//
// The resource folder is $TOVRIN_RESOURCES when set (an absolute path), else "share/tovrin-agent"
// beside the folder of the executable (<prefix>/bin/tovrin-agent → <prefix>/share/tovrin-agent).
// pathForResource answers only for a plain file name that exists there as a regular file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/TovrinApplicationDelegate.h"

class TovrinKitBundle : public TovrinCoreResources {
public:
    // One provider for the process, made on first use.
    static std::shared_ptr<TovrinKitBundle> tovrinCoreResources();
    // The folder the shared provider reads.
    static std::string defaultResourceDirectory();

    explicit TovrinKitBundle(std::string resourceDirectory);

    const std::string& resourceDirectory() const { return resourceDirectory_; }

    std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const override;
    std::optional<std::string> gcmFileName() const override;

private:
    std::string resourceDirectory_;
};
