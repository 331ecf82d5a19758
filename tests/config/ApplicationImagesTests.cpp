// Named images come from the application's resources once the configuration is linked in.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinApplicationImages.h"
#include "foundation/TovrinImage.h"

namespace {

// Resource files by "<name>.<type>"; every question is recorded.
struct RecordingResources : TovrinCoreResources {
    std::map<std::string, std::string> files;
    // The list is mutable because the lookup that fills it is const. It keeps the order of the
    // questions, so a test can check which file types were tried and in what sequence.
    mutable std::vector<std::string> asked;
    std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const override {
        const std::string file = std::string(name) + "." + std::string(type);
        asked.push_back(file);
        const auto found = files.find(file);
        // A miss is already in the list by now, so failed lookups can be checked as well as
        // successful ones.
        return found == files.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> gcmFileName() const override { return std::nullopt; }
};

class ApplicationImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The current resources have to be read before the recorder is set, or TearDown would put
        // the recorder back into the shared application.
        previous_ = application.resources();
        application.setResources(resources);
    }
    void TearDown() override { application.setResources(previous_); }

    TovrinApplication& application = TovrinApplication::shared();
    std::shared_ptr<RecordingResources> resources = std::make_shared<RecordingResources>();

private:
    std::shared_ptr<TovrinCoreResources> previous_;
};

}  // namespace

TEST_F(ApplicationImagesTest, InstalledWhenTheProgramStarts) {
    EXPECT_EQ(TovrinImageResources::current(), &applicationImageResources());
}

TEST_F(ApplicationImagesTest, ImageFilesByType) {
    resources->files = {{"playlist-tv.png", "/res/playlist-tv.png"}, {"ch-cbs.jpg", "/res/ch-cbs.jpg"}};
    const std::optional<TovrinImage> playlist = TovrinImage::imageNamed("playlist-tv");
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist->path(), "/res/playlist-tv.png");

    // Starting from an empty list leaves only the icon lookup's questions for the comparison
    // below.
    resources->asked.clear();
    const std::optional<TovrinImage> channel = TovrinImage::channelIcon("KPIX-DT", std::nullopt);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->name(), "ch-cbs");
    EXPECT_EQ(channel->path(), "/res/ch-cbs.jpg");
    // The png is not among the files, so the jpg is tried next. It is found, and jpeg and gif are
    // not asked for.
    EXPECT_EQ(resources->asked, (std::vector<std::string>{"ch-cbs.png", "ch-cbs.jpg"}));

    resources->asked.clear();
    EXPECT_FALSE(TovrinImage::imageNamed("missing"));
    // Only a name without a file goes through all four types.
    EXPECT_EQ(resources->asked, (std::vector<std::string>{"missing.png", "missing.jpg", "missing.jpeg", "missing.gif"}));
}

TEST_F(ApplicationImagesTest, NothingWithoutResources) {
    // TearDown puts the earlier resources back, so the null pointer does not outlast this test.
    application.setResources(nullptr);
    EXPECT_FALSE(TovrinImage::imageNamed("playlist-tv"));
}
