#pragma once
// Chapter conversions over an activity's chapter list ("progressChapters": one single-entry
// dictionary per chapter, chapter name -> start second, in playing order). Chapter numbers are
// 1-based. Pure functions: any thread.
//
//   const std::vector<std::int64_t> starts = chapterStartTimes(chapters);   // {0, 300, 900}
//   chapterContainingElapsed(starts, 299)  -> 1      (0 before the first start or without chapters)
//   chapterStartSeconds(starts, 99)        -> 900    (numbers clamp to 1 .. the last chapter)

#include <cstdint>
#include <vector>

#include "platform/Value.h"

// The first value of each chapter dictionary that has one, in list order (a chapter without a
// value is skipped; a value that is not a number counts as 0).
std::vector<std::int64_t> chapterStartTimes(const Value& chapters);
// The chapter whose span holds `elapsed`: the last start at or before it whose next start lies
// beyond it. Starts later than `elapsed` are passed over, so an out-of-order list still finds one.
std::int64_t chapterContainingElapsed(const std::vector<std::int64_t>& starts, std::int64_t elapsed);
// The start of the chapter, as a 32-bit number widened; 0 without chapters.
std::int64_t chapterStartSeconds(const std::vector<std::int64_t>& starts, std::int64_t chapter);
