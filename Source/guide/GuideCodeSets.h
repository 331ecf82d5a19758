#pragma once
// The code sets (and the one device family) the guide treats apart, by identifier.

#include <optional>
#include <string>

#include "config/KnownCodeSets.h"

struct GuideCodeSets {
    static constexpr const char* appleTV = "C325A914-DCD6-4C7E-8BC7-DB0E5350541D";
    static constexpr const char* iTunes = "9F5AF143-D2A8-4AF5-A2DD-932B9304F922";
    static constexpr const char* bose = "8EFB06E2-C9EE-4C72-B18E-45D491D5C08A";
    static constexpr const char* heos = kCodeSetHEOS;
    static constexpr const char* sonos = kCodeSetSonos;
    static constexpr const char* kaleidescape = "08704882-C26F-4FEE-84C7-51405A9AB8AF";
    static constexpr const char* lgWebOS = "A3EA8DD8-BDFB-4224-B17E-4B05A42BFF88";
    static constexpr const char* lgROAP = "B541477D-ABA0-4F81-93B1-884CE709685F";
    static constexpr const char* sony = "08D8FF07-283B-44C3-BF8F-6CE7552F68FA";
    static constexpr const char* sonyWithGuide = "F6092665-7F6F-4436-B043-21BE5FC29880";
    static constexpr const char* samsung = "A9068DD4-20E8-41DF-91F8-29F5AF33FC55";
    static constexpr const char* samsungOther = "ACC5B509-9F30-4DB1-806E-18A36EF4788B";
    static constexpr const char* roku = "C0CB5082-2A8E-4CD4-81FE-91684AE682AB";
    static constexpr const char* rokuOther = "962F2031-26E8-41B5-8CF3-9E003867B6B7";
    static constexpr const char* vizio = "BFF4F9D4-CAA4-4159-A035-C421F16058B5";
    static constexpr const char* wdTV = "42FC813D-EC17-4EC1-803F-13773D66D295";
    static constexpr const char* casaTunes = "B57A19FE-25DC-465F-B40B-E996658F9C01";
    static constexpr const char* hdHomeRun = "4FE4E1EE-DE4C-4D94-8FDB-80A8D97473E3";
    static constexpr const char* dish = "DCC8E315-D03E-4DB2-AE5F-F927A26D8F1A";
    static constexpr const char* tivo = "C5D9652B-5925-4E80-890E-6E3756121678";
    // Boxes keyed with "LIVE TV" first and "." for the separator, like a TiVo.
    static constexpr const char* liveTVKeyedA = "6B3CD112-C980-4D62-B126-D0F97593F347";
    static constexpr const char* liveTVKeyedB = "EBDD3479-0433-488F-BF64-E389FBEEC257";
    static constexpr const char* yamahaYXCFamily = "7A5AF04C-7782-4713-B386-9255360B593B";

    static bool isSamsung(const std::optional<std::string>& codeSet) { return codeSet == samsung || codeSet == samsungOther; }
    static bool isRoku(const std::optional<std::string>& codeSet) { return codeSet == roku || codeSet == rokuOther; }
    // The TVs and players whose 32026 list is their service list.
    static bool showsServiceList(const std::optional<std::string>& codeSet) {
        return codeSet == lgWebOS || codeSet == lgROAP || codeSet == sony || codeSet == sonyWithGuide || codeSet == casaTunes ||
               isRoku(codeSet) || isSamsung(codeSet) || codeSet == vizio || codeSet == wdTV;
    }
};
