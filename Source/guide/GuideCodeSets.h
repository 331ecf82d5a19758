#pragma once
// Groups of code sets that the guide treats alike.

#include <optional>
#include <string>

#include "config/KnownCodeSets.h"

struct GuideCodeSets {
    static bool isSamsung(const std::optional<std::string>& codeSet) { return codeSet == kCodeSetSamsungTV2016 || codeSet == kCodeSetSamsungTV2018; }
    static bool isRoku(const std::optional<std::string>& codeSet) { return codeSet == kCodeSetRoku || codeSet == kCodeSetRokuTV; }
    // The TVs and players whose 32026 list is their service list.
    static bool showsServiceList(const std::optional<std::string>& codeSet) {
        return codeSet == kCodeSetLGWebOS || codeSet == kCodeSetLGTV || codeSet == kCodeSetSonyTV || codeSet == kCodeSetSonyBluRay2012 || codeSet == kCodeSetCasaTunes ||
               isRoku(codeSet) || isSamsung(codeSet) || codeSet == kCodeSetVizio || codeSet == kCodeSetWDTV;
    }
};
