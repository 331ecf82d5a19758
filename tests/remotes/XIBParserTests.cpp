// Drawn remotes read from interface files, through the hardened XML reader.
#include <gtest/gtest.h>

#include "RemoteLayoutFixtures.h"
#include "remotes/XIBParser.h"
#include "support/TestFiles.h"

namespace {

TEST(XIBParser, ButtonsTakeTheirFrameAndTheFirstTitle) {
    const auto parser = XIBParser::initWithXIB((fixturesDirectory() / "remotes" / "Living Room.xib").string());
    ASSERT_TRUE(parser);
    const Dictionary remote = parser->convertToRemote();
    EXPECT_EQ(remote.objectForKey("name").asString(), "Living Room");
    EXPECT_EQ(remote.objectForKey("or"), Value(true));
    EXPECT_EQ(remote.objectForKey("width"), Value(320));
    EXPECT_EQ(remote.objectForKey("height"), Value(460));
    const Value buttons = remote.objectForKey("buttons");
    ASSERT_EQ(buttons.count(), 4u);
    EXPECT_EQ(buttons.objectAtIndex(0), Value(Dictionary::make({{"x", 3}, {"y", 4}, {"width", 10}, {"height", 20},
                                                                {"actions", Value(Array::make({Value(Dictionary::make(
                                                                                {{"command", "VOLUME UP"}, {"repeat", -1}}))}))}})));
    EXPECT_EQ(buttons.objectAtIndex(1).objectForKey("actions"), Value(Array::make({Value(Dictionary::make({{"command", "POWER ON"}}))})));
    // A zero-width frame and an empty title give frame-only buttons when the button closes.
    EXPECT_EQ(buttons.objectAtIndex(2), Value(Dictionary::make({{"x", 1}, {"y", 2}, {"width", 0}, {"height", 30}})));
    EXPECT_TRUE(buttons.objectAtIndex(3).objectForKey("actions").isNil());
    EXPECT_FALSE(parser->inButton());
}

TEST(XIBParser, NamesLoseEveryXibAndBadFilesStopEarly) {
    const std::filesystem::path doubled = tempPath("a.xib.xib");
    writeText(doubled, "<document><button><rect x=\"1\" y=\"1\" width=\"2\" height=\"2\"/><state title=\"PLAY\"/></button></document>");
    const auto parser = XIBParser::initWithXIB(doubled.string());
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->convertToRemote().objectForKey("name").asString(), "a");

    // Malformed after the first button: that button is kept, the remote gets no list and no name.
    const std::filesystem::path broken = tempPath("broken.xib");
    writeText(broken, "<document><button><rect x=\"1\" y=\"1\" width=\"2\" height=\"2\"/><state title=\"PLAY\"/></button><view></document>");
    const auto partial = XIBParser::initWithXIB(broken.string());
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->buttonArray().count(), 1u);
    EXPECT_FALSE(partial->convertToRemote().containsKey("buttons"));
    EXPECT_FALSE(partial->convertToRemote().containsKey("name"));

    // Entities are refused before anything is expanded.
    const std::filesystem::path entities = tempPath("entities.xib");
    writeText(entities, "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"VOLUME UP\">]>"
                        "<document><button><rect x=\"1\" y=\"1\" width=\"2\" height=\"2\"/><state title=\"&a;\"/></button></document>");
    const auto refused = XIBParser::initWithXIB(entities.string());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->buttonArray().count(), 0u);
    EXPECT_FALSE(refused->convertToRemote().containsKey("buttons"));

    EXPECT_FALSE(XIBParser::initWithXIB(tempPath("missing.xib").string()));
    EXPECT_FALSE(XIBParser::initWithXIB(std::nullopt));
}

}  // namespace
