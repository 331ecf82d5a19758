#pragma once

// Code sets that the hub's own code treats apart, by identifier.
inline constexpr const char* kCodeSetEcobee = "B33291DB-171F-41AF-B1CC-91A8F6401B34";
inline constexpr const char* kCodeSetHEOS = "0EC867D2-B238-44D4-942C-F7515039A18D";
inline constexpr const char* kCodeSetHoneywell = "08A70363-2871-4B84-8FBE-E455A11E07AA";
inline constexpr const char* kCodeSetHue = "F86D0AF3-1005-4CCD-B73C-067DB85969F3";
inline constexpr const char* kCodeSetIPort = "BC38023C-99F5-497C-8F15-1F037753D9CB";
inline constexpr const char* kCodeSetISY = "F6E83AB0-9F02-401E-AF74-620F13754729";
inline constexpr const char* kCodeSetITunes = "9F5AF143-D2A8-4AF5-A2DD-932B9304F922";
inline constexpr const char* kCodeSetLighting = "EE89CDED-2168-4365-84EA-499DB605A709";
// Lutron's devices carry connect parameters that polling must not touch.
inline constexpr const char* kCodeSetLutron = "FCA2CD71-8D70-4271-9E0F-74A3C102F1FC";
inline constexpr const char* kCodeSetMusicCast = "44F40732-DAA8-44C7-94DC-D49DCF269EE4";
inline constexpr const char* kCodeSetNest = "9B36D578-5DE2-46A7-AA84-4E16686D5C23";
inline constexpr const char* kCodeSetOtherHub = "EDFD19BA-2814-4775-BF47-0014EA35C9BF";
inline constexpr const char* kCodeSetPairing8A09 = "8A0900E7-881B-45F9-8C0A-CCF14421729D";
inline constexpr const char* kCodeSetPlex = "F5A0D622-5FE6-49ED-935F-FBFA2A9E3CFE";
inline constexpr const char* kCodeSetShadow0870 = "08704882-C26F-4FEE-84C7-51405A9AB8AF";
inline constexpr const char* kCodeSetShadowF609 = "F6092665-7F6F-4436-B043-21BE5FC29880";
inline constexpr const char* kCodeSetSonos = "1D0DFB53-C021-4503-A5D2-97C5021B99A5";
inline constexpr const char* kCodeSetVera = "30C19A04-3960-4FC5-8FEE-84EA13416374";
inline constexpr const char* kCodeSetVLC = "7DAA325F-0CA8-4E74-AAA7-D1777CA9D3C6";
inline constexpr const char* kCodeSetXBMC = "B940A636-D111-4A91-9FAE-0B4C620F044A";
