#pragma once
// Entries of the state level that the granule layer reads and edits.

inline constexpr const char* TovrinGranuleStateKeyLastActivities = "lastActivities";
inline constexpr const char* TovrinGranuleStateKeyActivityToggleState = "activityToggleState";
inline constexpr const char* TovrinGranuleStateKeyPowerToggleState = "powerToggleState";
inline constexpr const char* TovrinGranuleStateKeyDeviceFeedbacks = "deviceFeedbacks";
