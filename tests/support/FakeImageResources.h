#pragma once
// FakeImageResources: application resources that hold exactly the named images ("<name>.png"),
// and nothing else.
//
//   auto images = std::make_shared<FakeImageResources>(std::set<std::string>{"logo-sony"});
//   TovrinApplication::shared().setResources(images);   // setResources(nullptr) at the end
//   images->names.clear();                              // read at each question

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "config/TovrinApplicationDelegate.h"

class FakeImageResources final : public TovrinCoreResources {
public:
    explicit FakeImageResources(std::set<std::string> imageNames) : names(std::move(imageNames)) {}

    std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const override {
        if (type != "png" || !names.contains(std::string(name))) return std::nullopt;
        return "/resources/" + std::string(name) + ".png";
    }
    std::optional<std::string> gcmFileName() const override { return std::nullopt; }

    std::set<std::string> names;
};
