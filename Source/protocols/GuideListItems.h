#pragma once
// Guide list items ({"chname", "userData", ...}) in the order media lists use: by "chname" with the
// list-style comparison (titles that start with a letter first, then the rest), stable for equal
// names.

#include <vector>

#include "platform/Value.h"

Array sortedByChannelName(std::vector<Dictionary> items);
