// Chapter conversions over an activity's chapter list.
#include "feedback/ChapterHelpers.h"

#include <gtest/gtest.h>

namespace {

// Builds a list in its stored form: one dictionary per chapter, with the name as its only key and
// the start as the value. The position in the list gives the chapter number.
Value chapters(std::initializer_list<std::pair<const char*, Value>> list) {
    MutableArray array = MutableArray::make();
    for (const auto& [name, start] : list) array.addObject(Value(Dictionary::make({{name, start}})));
    return Value(array.copy());
}

TEST(ChapterHelpers, StartTimesSkipChaptersWithoutAValue) {
    // The empty dictionary and the text leave no gap in the result: "Two" is fourth in the list
    // but second among the starts, and so becomes chapter 2.
    MutableArray list = MutableArray::make({Value(Dictionary::make({{"One", 0}})), Value(Dictionary::make()), Value("junk"),
                                            Value(Dictionary::make({{"Two", 300}}))});
    EXPECT_EQ(chapterStartTimes(Value(list.copy())), (std::vector<std::int64_t>{0, 300}));
    EXPECT_TRUE(chapterStartTimes(Value()).empty());
    EXPECT_TRUE(chapterStartTimes(Value("not a list")).empty());
}

TEST(ChapterHelpers, ChapterFromElapsedAndBack) {
    const std::vector<std::int64_t> three = chapterStartTimes(chapters({{"A", 0}, {"B", 300}, {"C", 900}}));
    const std::vector<std::int64_t> late = chapterStartTimes(chapters({{"A", 10}, {"B", 20}}));
    const std::vector<std::int64_t> unordered = {100, 0, 50};
    struct Case {
        const std::vector<std::int64_t>* starts;
        std::int64_t elapsed;
        std::int64_t chapter;
    };
    // A start belongs to its own chapter, so 299 is in chapter 1 and 300 in chapter 2, and 0 means
    // before the first start. In the unordered list the last start reached wins: 75 reaches 0 and
    // 50, giving 3, while 20 reaches only 0, giving 2.
    const Case fromElapsed[] = {
        {&three, 0, 1}, {&three, 299, 1}, {&three, 300, 2}, {&three, 899, 2}, {&three, 900, 3}, {&three, 5000, 3},
        {&late, 5, 0}, {&late, 10, 1}, {&late, 25, 2},
        // Later starts are passed over, not an end of the walk.
        {&unordered, 20, 2}, {&unordered, 75, 3}, {&unordered, 150, 3},
    };
    for (const Case& test : fromElapsed) EXPECT_EQ(chapterContainingElapsed(*test.starts, test.elapsed), test.chapter) << test.elapsed;
    EXPECT_EQ(chapterContainingElapsed({}, 40), 0);

    // Chapters count from 1. Zero and negative numbers give 0 seconds, and a number past the end
    // takes the last start, so 99 gives 900.
    const std::pair<std::int64_t, std::int64_t> toElapsed[] = {{0, 0}, {-3, 0}, {1, 0}, {2, 300}, {3, 900}, {99, 900}};
    for (const auto& [chapter, seconds] : toElapsed) EXPECT_EQ(chapterStartSeconds(three, chapter), seconds) << chapter;
    EXPECT_EQ(chapterStartSeconds({}, 2), 0);
    // A start beyond 32 bits wraps as the widened 32-bit number it is read as.
    EXPECT_EQ(chapterStartSeconds({4294967296 + 7}, 1), 7);
}

}  // namespace
