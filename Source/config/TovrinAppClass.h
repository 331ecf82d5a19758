#pragma once
// The kinds of application that run the core (TovrinApplication::appClass()).
//
//   if (TovrinApplication::shared().appClass() == TovrinAppClass::widget) return;

#include <cstdint>

struct TovrinAppClass {
    static constexpr std::int64_t widgetHost = 1;  // an application hosting a widget
    static constexpr std::int64_t hubAgent = 2;    // the default
    static constexpr std::int64_t widget = 4;      // a widget extension
};
