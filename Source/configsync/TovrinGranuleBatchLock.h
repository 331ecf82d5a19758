#pragma once
// The two locks a batch of granules is applied under, taken in the order every applier takes
// them: the batch monitor, then the configuration lock. For a caller that applies a batch and
// counts and announces it with no other change in between (the hub judging a handset's request).
//   TovrinGranuleWithBatchAndConfigLock([&] { apply(); count(); announce(); }, "handleSyncRequest:");
// Both locks are recursive: the work may apply granules and take the configuration lock again.

#include <functional>
#include <string_view>

void TovrinGranuleWithBatchAndConfigLock(const std::function<void()>& work, std::string_view lockingSelector);
