/*
 * Finds the file behind an image name by asking the application's core resources for one file type
 * after another, and offers that lookup through one object.
 */
#include "config/TovrinApplicationImages.h"

#include <array>
#include <memory>

#include "config/TovrinApplication.h"

namespace {

class ApplicationImageResources : public TovrinImageResources {
public:
    std::optional<std::string> pathForImageNamed(std::string_view name) const override {
        const std::shared_ptr<TovrinCoreResources> resources = TovrinApplication::shared().resources();
        if (!resources || name.empty()) return std::nullopt;
        for (const std::string_view type : kImageTypes) {
            if (std::optional<std::string> path = resources->pathForResource(name, type)) return path;
        }
        return std::nullopt;
    }

private:
    // The order is the precedence: with both logo.jpg and logo.gif present, the jpg path is
    // returned.
    static constexpr std::array<std::string_view, 4> kImageTypes{"png", "jpg", "jpeg", "gif"};
};

}  // namespace

TovrinImageResources& applicationImageResources() {
    static ApplicationImageResources resources;
    return resources;
}
