/*
 * Turns the numeric input and mode codes of four receiver makers into display names. Each maker's
 * codes sit in constant tables of code and name, and one shared lookup scans the table it is given
 * for an exact match. The public functions mainly choose the table; only the Pioneer mode function
 * consults two, a small one for older models first and then the general one. The same number means
 * different things per maker, 0x2 being "GAME" for Onkyo and "CD" for Sony, so a code must go to
 * its own maker's function. Nothing is modified after start-up, and calls need no order.
 */
#include "protocols/ReceiverNames.h"

#include <algorithm>
#include <iterator>


namespace {

// One table entry. The tables are constexpr arrays of this plain aggregate, so a new name is one
// more {code, name} pair and no other code changes, because lookup takes the array's length from
// its type.
struct NameRow {
    // Held at the same width as the lookup argument, so a large code is compared whole:
    // 0x100000001 does not match the row for 0x1. The tables hold no negative codes, so a negative
    // argument ends as "UNKNOWN".
    std::int64_t code;
    // Points at a string literal, which lives as long as the program, so rows own nothing. It must
    // not be null, because lookup builds a std::string from it.
    const char* name;
};

// Keys: Onkyo, Sony, Pioneer modes and Yamaha as the hexadecimal numbers the receivers send (Yamaha:
// first character * 256 + second), Pioneer inputs as decimal numbers.
constexpr NameRow kOnkyoInputs[] = {
    {0x0, "STB/DVR"}, {0x1, "CBL/SAT"}, {0x2, "GAME"}, {0x3, "AUX"}, {0x4, "VIDEO5"}, {0x5, "PC"}, {0x6, "VIDEO7"},
    {0x7, "EXTRA 1"}, {0x8, "EXTRA 2"}, {0x10, "DVD BD"}, {0x11, "STRM BOX"}, {0x20, "TAPE1"}, {0x21, "TAPE2"}, {0x22, "PHONO"},
    {0x23, "CD"}, {0x24, "FM"}, {0x25, "AM"}, {0x26, "TUNER"}, {0x27, "MUSIC SERVER"}, {0x28, "INTERNET RADIO"},
    {0x29, "USB FRONT"}, {0x2a, "USB REAR"}, {0x2b, "NETWORK"}, {0x2c, "USB"}, {0x2d, "AIRPLAY"}, {0x30, "MULTI CH"},
    {0x31, "XM"}, {0x32, "SIRIUS"}, {0x33, "DAB"}, {0x40, "PORT"}, {0x55, "HDMI 5"}, {0x56, "HDMI 6"}, {0x57, "HDMI 7"},
    {0x80, "SOURCE"},
};

// The number base matters before the lookup: the text "12" read as hexadecimal is 0x12,
// "MULTIPLEX", while read as decimal it is 0xc, "ALL CH STEREO". Both are listed, so a wrong base
// gives a believable but wrong name rather than "UNKNOWN". Gaps such as 0x10 and 0x17 to 0x1e do
// give "UNKNOWN".
constexpr NameRow kOnkyoModes[] = {
    {0x0, "STEREO"}, {0x1, "DIRECT"}, {0x2, "SURROUND"}, {0x3, "FILM"}, {0x4, "THX"}, {0x5, "ACTION"}, {0x6, "MUSICAL"},
    {0x7, "MONO MOVIE"}, {0x8, "ORCHESTRA"}, {0x9, "UNPLUGGED"}, {0xa, "STUDIO MIX"}, {0xb, "TV LOGIC"}, {0xc, "ALL CH STEREO"},
    {0xd, "THEATER"}, {0xe, "ENHANCED"}, {0xf, "MONO"}, {0x11, "PURE AUDIO"}, {0x12, "MULTIPLEX"}, {0x13, "FULL MONO"},
    {0x14, "DOLBY VIRTUAL"}, {0x15, "DTS SURROUND"}, {0x16, "AUDYSSEY DSX"}, {0x1f, "WHOLE HOUSE"}, {0x40, "STRAIGHT"},
    {0x41, "DOLBY EX DTS"}, {0x42, "THX CINEMA"}, {0x43, "THX SURROUND EX"}, {0x44, "THX MUSIC"}, {0x45, "THX GAMES"},
    {0x50, "THX U2 CINEMA"}, {0x51, "THX U2 MUSIC"}, {0x52, "THX U2 GAMES"}, {0x80, "DOLBY MOVIE"}, {0x81, "PLII MUSIC"},
    {0x82, "DTS:X"}, {0x83, "NEO 6 MUSIC"}, {0x84, "DOLBY THX CINEMA"}, {0x85, "DTS:X THX CINEMA"}, {0x86, "PLII GAME"},
    {0x87, "NEURAL SURROUND"}, {0x88, "NEURAL THX"}, {0x89, "DOLBY THX GAMES"}, {0x8a, "DTS:X THX GAMES"},
    {0x8b, "DOLBY THX MUSIC"}, {0x8c, "DTS:X THX MUSIC"}, {0x8d, "NEURAL THX CINEMA"}, {0x8e, "NEURAL THX MUSIC"},
    {0x8f, "NEURAL THX GAMES"}, {0x90, "PLIIZ HEIGHT"}, {0x91, "NEO 6 CINEMA DTS"}, {0x92, "NEO 6 MUSIC DTS"},
    {0x93, "NEURAL DIGITAL MUSIC"}, {0x94, "PLIIZ HEIGHT THX CINEMA"}, {0x95, "PLIIZ HEIGHT THX MUSIC"},
    {0x96, "PLIIZ HEIGHT THX GAMES"}, {0x97, "PLIIZ HEIGHT THX U2 CINEMA"}, {0x98, "PLIIZ HEIGHT THX U2 MUSIC"},
    {0x99, "PLIIZ HEIGHT THX U2 GAMES"}, {0x9a, "NEO X GAME"}, {0xa0, "PLIIX MOVIE AUDYSSEY"}, {0xa1, "PLIIX MUSIC AUDYSSEY"},
    {0xa2, "PLIIX GAME AUDYSSEY"}, {0xa3, "NEO 6 CINEMA AUDYSSEY"}, {0xa4, "NEO 6 MUSIC AUDYSSEY"},
    {0xa5, "NEURAL SURROUND AUDYSSEY"}, {0xa6, "NEURAL MUSIC AUDYSSEY"}, {0xa7, "DOLBY EX AUDYSSEY"},
};

// Names keep mixed case here: 0x35 is "Airplay", while the Onkyo table has "AIRPLAY" for 0x2d, so
// a case-sensitive comparison of names across makers fails. Code 0 is a real input, "TUNER", so a
// caller cannot pass 0 to mean that no input was read. The codes between 0x1c and 0x20 and between
// 0x26 and 0x2a are not listed.
constexpr NameRow kSonyInputs[] = {
    {0x0, "TUNER"}, {0x1, "PHONO"}, {0x2, "CD"}, {0x3, "DAT"}, {0x4, "MD"}, {0x5, "TAPE 1"}, {0x6, "TAPE 2"},
    {0x7, "DIGITAL 1"}, {0x8, "DIGITAL 2"}, {0x9, "DIGITAL 3"}, {0xa, "AUX 1"}, {0xb, "AUX 2"}, {0xc, "MD WM"}, {0xd, "MD 2"},
    {0xe, "MS"}, {0xf, "SOURCE"}, {0x10, "VIDEO 1"}, {0x11, "VIDEO 2"}, {0x12, "VIDEO 3"}, {0x13, "VIDEO 4"}, {0x14, "VIDEO 5"},
    {0x15, "LD"}, {0x16, "SAT"}, {0x17, "DSS"}, {0x18, "VCD"}, {0x19, "DVD"}, {0x1a, "TV"}, {0x1b, "BD"}, {0x1c, "GAME"},
    {0x20, "MULTI CH IN"}, {0x21, "HDMI 1"}, {0x22, "HDMI 2"}, {0x23, "HDMI 3"}, {0x24, "HDMI 4"}, {0x25, "HDMI 5"},
    {0x26, "HDMI 6"}, {0x2a, "XM RADIO"}, {0x2b, "DM PORT 1"}, {0x2c, "DM PORT 2"}, {0x2d, "SIRIUS"}, {0x2e, "FM"},
    {0x2f, "AM"}, {0x30, "Server"}, {0x31, "Rhapsody"}, {0x32, "SHOUTcast"}, {0x33, "Bluetooth"}, {0x34, "USB"},
    {0x35, "Airplay"}, {0x36, "Music"}, {0x37, "Video"}, {0x38, "Photos"}, {0x39, "Internet"}, {0x3a, "Internet Music"},
    {0x3b, "Internet Video"}, {0x3c, "Internet Photo"}, {0x3d, "Network"}, {0x3e, "SEN"},
};

// These keys are written in decimal, unlike the other tables. The text "10" must arrive as 10 to
// give "VIDEO 1"; parsed as hexadecimal it would be 16 and give "DVR2". The HDMI inputs are not
// one run either: 19 to 24 are "HDMI 1" to "HDMI 6", but "HDMI 7" is 34, so the socket number
// cannot be calculated from the code.
constexpr NameRow kPioneerInputs[] = {
    {0, "PHONO"}, {1, "CD"}, {2, "TUNER"}, {3, "CD-R/TAPE"}, {4, "DVD"}, {5, "TV/SAT"}, {6, "SAT/CABLE"}, {10, "VIDEO 1"},
    {12, "MULTI CH IN"}, {13, "USB-DAC"}, {14, "VIDEO 2"}, {15, "DVR"}, {16, "DVR2"}, {17, "iPod/USB"}, {18, "XM RADIO"},
    {19, "HDMI 1"}, {20, "HDMI 2"}, {21, "HDMI 3"}, {22, "HDMI 4"}, {23, "HDMI 5"}, {24, "HDMI 6"}, {25, "BD"},
    {26, "HOME MEDIA GALLERY"}, {27, "SIRIUS"}, {29, "AUX"}, {33, "ADAPTER PORT"}, {34, "HDMI 7"}, {38, "INTERNET RADIO"},
    {40, "SiriusXM"}, {41, "PANDORA"}, {44, "MEDIA SERVER"}, {45, "FAVORITES"}, {46, "AIRPLAY"}, {48, "MHL"}, {49, "GAME"},
};

// Each key packs two ASCII characters. For "0A" that is 48 * 256 + 65 = 12353, or 0x3041, which
// gives "DVR/VCR2". The letters are upper case, so "0a" would pack to 0x3061 and find nothing. The
// numeric value 0 is not a key; the character pair "00" is 0x3030, "PHONO".
constexpr NameRow kYamahaInputs[] = {
    {0x3030, "PHONO"}, {0x3031, "CD"}, {0x3032, "TUNER"}, {0x3033, "CD-R"}, {0x3034, "MD/TAPE"}, {0x3035, "DVD"},
    {0x3036, "DTV"}, {0x3037, "CBL/SAT"}, {0x3038, "SAT"}, {0x3039, "VCR1"}, {0x3041, "DVR/VCR2"}, {0x3042, "VCR3/DVR"},
    {0x3043, "V-AUX/DOCK"}, {0x3044, "NET/USB"}, {0x3045, "XM"}, {0x3130, "MULTI CH IN"},
};

// The second character goes past '9' in two ways, and both are listed for several programs. "0:"
// (0x303a) and "0A" (0x3041) both give "ROYAUMONT", and "0<" (0x303c) and "0C" (0x3043) both give
// "VILLAGE GATE". The pairs do not always agree: "1<" (0x313c) is "RECITAL/OPERA" but "1C"
// (0x3143) is "CLASSICAL/OPERA". Keep both forms when editing, since lookup does not convert one
// into the other.
constexpr NameRow kYamahaModes[] = {
    {0x3030, "MUNICH A"}, {0x3031, "MUNICH B"}, {0x3032, "FRANKFURT"}, {0x3034, "STUTTGART"}, {0x3035, "VIENNA"},
    {0x3036, "LIVE CONCERT"}, {0x3037, "HALL IN AMSTERDAM"}, {0x3038, "TOKYO"}, {0x3039, "FREIBURG"}, {0x303a, "ROYAUMONT"},
    {0x303b, "CHAMBER"}, {0x303c, "VILLAGE GATE"}, {0x303d, "VILLAGE VANGUARD"}, {0x303e, "THE BOTTOM LINE"},
    {0x303f, "CELLAR CLUB"}, {0x3041, "ROYAUMONT"}, {0x3043, "VILLAGE GATE"}, {0x3044, "VILLAGE VANGUARD"},
    {0x3045, "THE BOTTOM LINE"}, {0x3130, "THE ROXY THEATRE"}, {0x3131, "WAREHOUSE LOFT"}, {0x3132, "ARENA"}, {0x3134, "DISCO"},
    {0x3135, "PARTY"}, {0x3136, "GAME"}, {0x3137, "7ch/9ch STEREO"}, {0x3138, "POP/ROCK"}, {0x3139, "DJ"},
    {0x313c, "RECITAL/OPERA"}, {0x313d, "ACTION GAME"}, {0x313e, "ROLEPLAYING GAME"}, {0x313f, "PAVILION"},
    {0x3143, "CLASSICAL/OPERA"}, {0x3144, "PAVILION"}, {0x3230, "MONO MOVIE"}, {0x3231, "TV SPORTS"}, {0x3234, "SPECTACLE"},
    {0x3235, "SCI-FI"}, {0x3238, "ADVENTURE"}, {0x3239, "DRAMA"}, {0x323c, "SURROUND DECODE"}, {0x323d, "STANDARD"},
    {0x3243, "PRO LOGIC"}, {0x3244, "PRO LOGIC ENH"}, {0x3330, "PLII MOVIE"}, {0x3331, "PLII MUSIC"}, {0x3332, "Neo:6 MOVIE"},
    {0x3333, "Neo:6 MUSIC"}, {0x3334, "2ch STEREO"}, {0x3335, "2ch DIRECT ANALOG"}, {0x3336, "THX CINEMA"},
    {0x3337, "THX MUSIC"}, {0x3339, "AMSTERDAM"}, {0x333c, "THX GAME"}, {0x3341, "USA HALL A"}, {0x3342, "USA HALL B"},
    {0x3430, "ENHANCER 2ch LOW"}, {0x3431, "ENHANCER 2ch HIGH"}, {0x3432, "ENHANCER 7ch/9ch LOW"},
    {0x3433, "ENHANCER 7ch/9ch HIGH"}, {0x3830, "STRAIGHT"},
};

// Holds only the codes whose meaning differs from the general table below. Code 0x2 is "PRO LOGIC"
// here and "F.S.SURR FOCUS" there, and 0x110 is "PRO LOGIC II MUSIC" here and "STEREO" there.
// Codes left out, such as 0x0, fall through to the general table, so a name that is the same in
// both need not be repeated.
constexpr NameRow kPioneerModesOlder[] = {
    {0x1, "PRO LOGIC II MUSIC"}, {0x2, "PRO LOGIC"}, {0x3, "Neo:6 CINEMA"}, {0x4, "Neo:6 MUSIC"}, {0x110, "PRO LOGIC II MUSIC"},
};

// Codes are more than one byte wide and must arrive whole: 0x701 is "STREAM DIRECT PURE 2ch", but
// its low byte alone, 0x1, would give "STEREO". Names are not unique, as 0x1, 0x80 and 0x401 all
// give "STEREO", so a name cannot be turned back into a code. Spacing also varies, with "DTS
// +Neo:6" for 0x408 and "DTS + Neo:6" for 0x508, so compare codes rather than names. Neighbouring
// groups can have different gaps: 0x508 is listed, 0x608 is not.
constexpr NameRow kPioneerModes[] = {
    {0x0, "PRO LOGIC II MOVIE"}, {0x1, "STEREO"}, {0x2, "F.S.SURR FOCUS"}, {0x3, "F.S.SURR WIDE"}, {0x4, "RETRIEVER AIR"},
    {0x5, "PRO LOGIC II GAME"}, {0x8, "96kHz PRO LOGIC"}, {0x9, "96kHz PRO LOGIC II MOVIE"}, {0xa, "96kHz PRO LOGIC II MUSIC"},
    {0xb, "96kHz PRO LOGIC II GAME"}, {0x10, "DOLBY DIGITAL"}, {0x11, "DOLBY DIGITAL EX"}, {0x13, "DTS"}, {0x1b, "MPEG-2 AAC"},
    {0x1c, "MPEG-2 AAC EX"}, {0x1e, "DTS 96/24"}, {0x1f, "PCM"}, {0x20, "ACTION"}, {0x21, "SCIFI"}, {0x22, "DRAMA"},
    {0x23, "ENTERTAINMENT SHOW"}, {0x24, "MONO FILM"}, {0x2b, "EXPANDED THEATER"}, {0x32, "PRO LOGIC IIx MOVIE"},
    {0x33, "PRO LOGIC IIx MUSIC"}, {0x34, "Neo:6 96K CINEMA"}, {0x35, "Neo:6 96K MUSIC"}, {0x38, "PRO LOGIC IIx GAME"},
    {0x39, "96kHz PRO LOGIC IIx MOVIE"}, {0x3a, "96kHz PRO LOGIC IIx MUSIC"}, {0x3b, "96kHz PRO LOGIC IIx GAME"},
    {0x50, "THX CINEMA"}, {0x51, "THX SURROUND EX"}, {0x52, "THX ULTRA2 CINEMA"}, {0x55, "DTS + Neo:6 + THX CINEMA"},
    {0x57, "PRO LOGIC IIx MOVIE + THX CINEMA"}, {0x5a, "THX MUSIC"}, {0x5b, "THX GAMES"}, {0x5c, "THX SELECT2 MUSIC"},
    {0x5d, "THX SELECT2 GAMES"}, {0x5e, "THX ULTRA2 MUSIC"}, {0x60, "CLASSICAL"}, {0x62, "UNPLUGGED"}, {0x63, "ROCK/POP"},
    {0x6b, "EXTENDED STEREO"}, {0x7a, "NEURAL THX"}, {0x7b, "XM HD SURROUND"}, {0x7c, "SACD DIRECT"}, {0x7d, "PCM DIRECT"},
    {0x7e, "ANALOG DIRECT"}, {0x80, "STEREO"}, {0x82, "96kHz STEREO"}, {0x86, "192kHz STEREO"},
    {0x87, "FRONT STAGE SURROUND ADVANCE FOCUS"}, {0x88, "FRONT STAGE SURROUND ADVANCE WIDE"}, {0x89, "AUTO LEVEL CONTROL"},
    {0x9a, "DOLBY DIGITAL + PRO LOGIC IIx MOVIE"}, {0x9b, "DOLBY DIGITAL + PRO LOGIC IIx MUSIC"},
    {0x9c, "DTS + PRO LOGIC IIx MOVIE"}, {0x9d, "DTS + PRO LOGIC IIx MUSIC"}, {0x9e, "MPEG-2 AAC + PRO LOGIC IIx MOVIE"},
    {0x9f, "MPEG-2 AAC + PRO LOGIC IIx MUSIC"}, {0xa6, "DTS Express"}, {0xa7, "DTS-HD HIGH RESOLUTION"},
    {0xa8, "DTS-HD MASTER AUDIO"}, {0xa9, "DOLBY DIGITAL PLUS"}, {0xaa, "DOLBY DIGITAL PLUS EX"},
    {0xab, "DOLBY D PLUS + PL IIx MOVIE"}, {0xac, "DOLBY D PLUS + PL IIx MUSIC"},
    {0xad, "DOLBY D PLUS + PL IIx MOVIE +THX CINEMA"}, {0xae, "DOLBY TrueHD"}, {0xaf, "DOLBY TrueHD EX"},
    {0xb0, "DOLBY TrueHD +PL IIx MOVIE"}, {0xb1, "DOLBY TrueHD +PL IIx MUSIC"},
    {0xb2, "DOLBY TrueHD +PL IIx MOVIE +THX CINEMA"}, {0xb3, "DTS-(HD)ES 8ch Discrete"}, {0xb5, "TV SURROUND"},
    {0xb6, "SPORTS"}, {0xb7, "ADVANCED GAME"}, {0xb9, "PHONES SURROUND"}, {0xd5, "MULTI CH IN"},
    {0xd6, "PRO LOGIC IIx GAME + THX GAMES"}, {0xd7, "THX ULTRA2 GAMES"}, {0xd8, "PRO LOGIC II GAME + THX GAMES"},
    {0xdb, "HDMI THROUGH"}, {0xdc, "PRO LOGIC + THX CINEMA"}, {0xdd, "PRO LOGIC II MOVIE + THX CINEMA"},
    {0xde, "Neo:6 CINEMA + THX CINEMA"}, {0xe0, "THX SELECT2 GAMES"}, {0xe1, "PRO LOGIC II MUSIC + THX MUSIC"},
    {0xe2, "PRO LOGIC IIx MUSIC + THX MUSIC"}, {0xe3, "Neo:6 MUSIC + THX MUSIC"}, {0xe4, "PRO LOGIC + THX MUSIC"},
    {0xe5, "PRO LOGIC + THX GAMES"}, {0xe6, "DOLBY D + PLIIx MOVIE + THX CINEMA"}, {0xe7, "DTS + PLIIx MOVIE + THX CINEMA"},
    {0xe8, "DTS-ES MATRIX 6.1 + THX CINEMA"}, {0xe9, "DTS-ES DISCRETE6.1 + THX CINEMA"},
    {0xea, "MPEG-2 AAC + PLIIx MOVIE + THX CINEMA"}, {0xeb, "WMA 9 Pro + PLIIx MOVIE + THX CINEMA"},
    {0xec, "THX SELECT2 CINEMA"}, {0xed, "THX SELECT2 GAMES"}, {0xee, "PCM + PLIIx MOVIE + THX CINEMA"},
    {0xef, "DTS-(HD)ES 8ch Discrete + THX CINEMA"}, {0xf0, "DTS-(HD)ES Discrete + THX CINEMA"},
    {0xf1, "DTS-(HD)ES Matrix + THX CINEMA"}, {0xf2, "PCM + PLIIx MUSIC + THX MUSIC"}, {0xf3, "PCM + DOLBY EX + THX GAMES"},
    {0xf4, "DOLBY D + PLIIx MUSIC + THX MUSIC"}, {0xf5, "DOLBY DIGITAL EX + THX GAMES"},
    {0xf6, "DTS + PLIIx MUSIC + THX MUSIC"}, {0xf8, "DTS-(HD)ES Matrix"}, {0xf9, "DTS-(HD)ES Discrete"},
    {0x101, "[)(] PLIIx MOVIE"}, {0x102, "[)(] PLII MOVIE"}, {0x103, "[)(] PLIIx MUSIC"}, {0x104, "[)(] PLII MUSIC"},
    {0x105, "[)(] PLIIx GAME"}, {0x106, "[)(] PLII GAME"}, {0x107, "[)(] PROLOGIC"}, {0x108, "Neo:6 CINEMA"},
    {0x109, "Neo:6 MUSIC"}, {0x10a, "XM HD SURROUND"}, {0x10b, "NEURAL SURR"}, {0x10c, "2ch STRAIGHT DECODE"},
    {0x10d, "[)(]PLIIz HEIGHT"}, {0x10e, "WIDE SURR MOVIE"}, {0x10f, "WIDE SURR MUSIC"}, {0x110, "STEREO"},
    {0x111, "Neo:X CINEMA"}, {0x112, "Neo:X MUSIC"}, {0x113, "Neo:X GAME"}, {0x114, "NEURAL+Neo:X CINEMA"},
    {0x115, "NEURAL+Neo:X MUSIC"}, {0x116, "NEURAL+Neo:X GAMES"}, {0x117, "DOLBY SURROUND"}, {0x118, "SACD + PRO LOGIC"},
    {0x119, "SACD + PRO LOGIC II MOVIE"}, {0x11a, "SACD + PRO LOGIC II MUSIC"}, {0x11b, "SACD + PRO LOGIC II GAME"},
    {0x11c, "SACD + PRO LOGIC II MOVIE"}, {0x11d, "SACD + PRO LOGIC II MUSIC"}, {0x11e, "SACD + PRO LOGIC II GAME"},
    {0x11f, "SACD + PRO LOGIC II MOVIE"}, {0x120, "SACD + PRO LOGIC II MUSIC"}, {0x142, "DTS 96/24 STEREO"},
    {0x144, "DTS + Neo:6"}, {0x14a, "PCM +EX"}, {0x14d, "PCM + PRO LOGICIIx MOVIE"}, {0x14e, "PCM + PRO LOGICIIx MUSIC"},
    {0x154, "SACD"}, {0x156, "SACD STEREO"}, {0x158, "SACD +EX"}, {0x173, "DTS 96/24 + Neo:6"}, {0x174, "DTS 96/24 ES MATRIX"},
    {0x17c, "WMA 9 PRO"}, {0x17e, "WMA 9 PRO + EX"}, {0x180, "WMA 9 Pro + PRO LOGICIIx MOVIE"},
    {0x181, "WMA 9 Pro + PRO LOGICIIx MUSIC"}, {0x186, "DTS + Neo:6 + THX MUSIC"}, {0x187, "DTS + Neo:6 + THX GAMES"},
    {0x188, "DTS-ES MATRIX6.1 + THX MUSIC"}, {0x189, "DTS-ES MATRIX6.1 + THX GAMES"}, {0x18a, "DTS-ES DISCRETE6.1 + THX MUSIC"},
    {0x18b, "DTS-ES DISCRETE6.1 + THX GAMES"}, {0x18c, "DTS-(HD)ES 8ch Discrete +THX MUSIC"},
    {0x18d, "DTS-(HD)ES 8ch Discrete +THX GAMES"}, {0x18e, "DTS-(HD)ES Discrete +THX MUSIC"},
    {0x18f, "DTS-(HD)ES Discrete +THX GAMES"}, {0x190, "DTS-(HD)ES Matrix +THX MUSIC"}, {0x191, "DTS-(HD)ES Matrix +THX GAMES"},
    {0x192, "MPEG-2 AAC + PLIIx MUSIC + THX MUSIC"}, {0x193, "MPEG-2 AAC + DOLBY EX + THX GAMES"},
    {0x194, "WMA 9 Pro + PLIIx MUSIC + THX MUSIC"}, {0x195, "WMA 9 Pro + DOLBY EX + THX GAMES"},
    {0x198, "DOLBY D PLUS + PLIIx MUSIC + THX MUSIC"}, {0x199, "DOLBY D PLUS + DOLBY EX + THX GAMES"},
    {0x19a, "DOLBY True HD + PLIIx MUSIC + THX MUSIC"}, {0x19b, "DOLBY True HD + DOLBY EX + THX GAMES"}, {0x1a4, "OPTIMUM"},
    {0x201, "ACTION"}, {0x202, "DRAMA"}, {0x203, "SCI-FI"}, {0x204, "MONOFILM"}, {0x205, "ENT.SHOW"}, {0x206, "EXPANDED"},
    {0x207, "TV SURROUND"}, {0x208, "ADVANCEDGAME"}, {0x209, "SPORTS"}, {0x20a, "CLASSICAL"}, {0x20b, "ROCK/POP"},
    {0x20c, "UNPLUGGED"}, {0x20d, "EXT.STEREO"}, {0x20e, "PHONES SURR."}, {0x212, "ECO MODE 1"}, {0x213, "ECO MODE 2"},
    {0x301, "[)(]PLIIx MOVIE +THX"}, {0x302, "[)(]PLII MOVIE +THX"}, {0x303, "[)(]PL + THX CINEMA"},
    {0x304, "Neo:6 CINEMA +THX"}, {0x305, "THX CINEMA"}, {0x306, "[)(]PLIIx MUSIC +THX"}, {0x307, "[)(]PLII MUSIC + THX"},
    {0x308, "[)(]PL +THX MUSIC"}, {0x309, "Neo:6 MUSIC +THX"}, {0x30a, "THX MUSIC"}, {0x30b, "[)(]PLIIx GAME +THX"},
    {0x30c, "[)(]PLII GAME +THX"}, {0x30d, "[)(]PL +THX GAMES"}, {0x30e, "THX ULTRA2 GAMES"}, {0x30f, "THX SELECT2 GAMES"},
    {0x310, "THX GAMES"}, {0x311, "[)(]PLIIz +THX CINEMA"}, {0x312, "[)(]PLIIz +THX MUSIC"}, {0x313, "[)(]PLIIz +THX GAMES"},
    {0x314, "Neo:X+THX CINEMA"}, {0x315, "Neo:X+THX MUSIC"}, {0x316, "Neo:X+THX GAMES"}, {0x401, "STEREO"},
    {0x402, "[)(]PLII MOVIE"}, {0x403, "[)(]PLIIx MOVIE"}, {0x404, "Neo:6 CINEMA"}, {0x405, "AUTO SURROUND STRAIGHT DECODE"},
    {0x406, "[)(]DIGITAL EX"}, {0x407, "[)(]PLIIx MOVIE"}, {0x408, "DTS +Neo:6"}, {0x409, "ES MATRIX"}, {0x40a, "ES DISCRETE"},
    {0x40b, "DTS-ES 7.1"}, {0x40c, "XM HD SURROUND"}, {0x40d, "NEURALSURR"}, {0x40e, "RETRIEVER AIR"}, {0x40f, "Neo:X CINEMA"},
    {0x410, "Neo:X CINEMA"}, {0x501, "STEREO"}, {0x502, "[)(]PLII MOVIE"}, {0x503, "[)(]PLIIx MOVIE"}, {0x504, "Neo:6 CINEMA"},
    {0x505, "ALC STRAIGHT DECODE"}, {0x506, "[)(]DIGITAL EX"}, {0x507, "[)(]PLIIx MOVIE"}, {0x508, "DTS + Neo:6"},
    {0x509, "ES MATRIX"}, {0x50a, "ES DISCRETE"}, {0x50b, "DTS-ES 7.1"}, {0x50c, "XM HD SURROUND"}, {0x50d, "NEURAL SURR"},
    {0x50e, "RETRIEVER AIR"}, {0x50f, "Neo:X CINEMA"}, {0x510, "Neo:X CINEMA"}, {0x601, "STEREO"}, {0x602, "[)(]PLII MOVIE"},
    {0x603, "[)(]PLIIx MOVIE"}, {0x604, "Neo:6 CINEMA"}, {0x605, "STREAM DIRECT NORMAL STRAIGHT"}, {0x606, "[)(]DIGITAL EX"},
    {0x607, "[)(]PLIIx MOVIE"}, {0x609, "ES MATRIX"}, {0x60a, "ES DISCRETE"}, {0x60b, "DTS-ES 7.1"}, {0x60c, "Neo:X CINEMA"},
    {0x60d, "Neo:X CINEMA"}, {0x701, "STREAM DIRECT PURE 2ch"}, {0x702, "[)(]PLII MOVIE"}, {0x703, "[)(]PLIIx MOVIE"},
    {0x704, "Neo:6 CINEMA"}, {0x705, "STREAM DIRECT PURE STRAIGHT"}, {0x706, "[)(]DIGITAL EX"}, {0x707, "[)(]PLIIx MOVIE"},
    {0x709, "ES MATRIX"}, {0x70a, "ES DISCRETE"}, {0x70b, "DTS-ES 7.1"}, {0x70c, "Neo:X CINEMA"}, {0x70d, "Neo:X CINEMA"},
    {0x70e, "PURE DIRECT DOLBY"}, {0x881, "OPTIMUM"}, {0xe01, "HDMI THROUGH"}, {0xf01, "MULTI CH IN"},
    {0x1101, "[)(]PLIIx MOVIE"}, {0x1102, "[)(]PLIIx MUSIC"}, {0x1103, "[)(]DIGITAL EX"}, {0x1104, "DTS +Neo:6 / DTS-HD+Neo:6"},
    {0x1105, "ES MATRIX"}, {0x1106, "ES DISCRETE"}, {0x1107, "DTS-ES 7.1"}, {0x1108, "MULTI CH STRAIGHT DECODE"},
    {0x1109, "[)(]PLIIz HEIGHT"}, {0x110a, "WIDE SURR MOVIE"}, {0x110b, "WIDE SURR MUSIC"}, {0x110c, "Neo:X CINEMA"},
    {0x110d, "Neo:X MUSIC"}, {0x110e, "Neo:X GAME"}, {0x1301, "THX SURR EX"}, {0x1302, "Neo:6 +THX MUSIC"},
    {0x1303, "ES MTRX +THX CINEMA"}, {0x1304, "ES DISC +THX CINEMA"}, {0x1305, "ES7.1 +THX CINEMA"},
    {0x1306, "[)(]PLIIx MOVIE +THX"}, {0x1307, "THX ULTRA2 CINEMA"}, {0x1308, "THX SELECT2 CINEMA"}, {0x1309, "THX CINEMA"},
    {0x130a, "Neo:6 +THX MUSIC"}, {0x130b, "ES MTRX +THX MUSIC"}, {0x130c, "ES DISC +THX MUSIC"}, {0x130d, "ES7.1 +THX MUSIC"},
    {0x130e, "[)(]PLIIx MUSIC +THX"}, {0x130f, "THX ULTRA2 MUSIC"}, {0x1310, "THX SELECT2 MUSIC"}, {0x1311, "THX MUSIC"},
    {0x1312, "Neo:6 +THX GAMES"}, {0x1313, "ES MTRX +THX GAMES"}, {0x1314, "ES DISC +THX GAMES"}, {0x1315, "ES7.1 +THX GAMES"},
    {0x1316, "[)(]EX +THX GAMES"}, {0x1317, "THX ULTRA2 GAMES"}, {0x1318, "THX SELECT2 GAMES"}, {0x1319, "THX GAMES"},
    {0x131a, "[)(]PLIIz +THX CINEMA"}, {0x131b, "[)(]PLIIz +THX MUSIC"}, {0x131c, "[)(]PLIIz +THX GAMES"},
    {0x131d, "Neo:X+THX CINEMA"}, {0x131e, "Neo:X+THX MUSIC"}, {0x131f, "Neo:X+THX GAMES"},
};

// Takes the array by reference so that N is deduced and std::end knows where the table stops; a
// plain pointer would lose the length. The result is a new std::string, so callers own their copy.
// A missing code is not an error: it returns the text "UNKNOWN", which receiverPioneerMode also
// relies on to detect a miss.
template <std::size_t N>
std::string lookup(const NameRow (&table)[N], std::int64_t code) {
    // A linear scan, so the rows need not be sorted, and the ascending order only helps the
    // reader. If a code were entered twice, the first row would win and the second would never be
    // reached.
    const auto* row = std::find_if(std::begin(table), std::end(table), [code](const NameRow& r) { return r.code == code; });
    // The end iterator must not be dereferenced, hence the test before reading the name. Changing
    // the "UNKNOWN" text here also means changing the comparison in receiverPioneerMode.
    return row != std::end(table) ? row->name : "UNKNOWN";
}

}  // namespace

// Code 0 gives "STB/DVR", so a reading that failed must be dropped before this call, not passed on
// as 0.
std::string receiverOnkyoInput(std::int64_t code) { return lookup(kOnkyoInputs, code); }
// Input and mode codes overlap in number but not in meaning: 0x2 is the input "GAME" and the mode
// "SURROUND".
std::string receiverOnkyoMode(std::int64_t code) { return lookup(kOnkyoModes, code); }
std::string receiverSonyInput(std::int64_t code) { return lookup(kSonyInputs, code); }
// Expects the value of the decimal text, so "25" arrives as 25 and gives "BD". The same text read
// as hexadecimal would be 37, which is not listed.
std::string receiverPioneerInput(std::int64_t code) { return lookup(kPioneerInputs, code); }

// Resolves in two steps for the older model groups and in one for the rest. With "Older Models",
// code 0x1 is found in the small table as "PRO LOGIC II MUSIC", while 0x5 is not there and
// continues to "PRO LOGIC II GAME" in the general table. With another category, 0x1 is "STEREO". A
// code in neither table gives "UNKNOWN".
std::string receiverPioneerMode(std::int64_t code, std::string_view cat) {
    // A case-sensitive prefix test, so text after "2009 Models" does not matter, but "older
    // models" would not match. An empty category matches neither prefix and goes straight to the
    // general table.
    if (cat.starts_with("2009 Models") || cat.starts_with("Older Models")) {
        const std::string older = lookup(kPioneerModesOlder, code);
        // The text "UNKNOWN" is the only sign of a miss. If lookup returned something else for a
        // miss, this test would let it through as a name, and older models would lose every mode
        // listed only in the general table.
        if (older != "UNKNOWN") return older;
    }
    // Reached by newer models directly and by older ones after a miss, so a name changed in this
    // table can affect both groups.
    return lookup(kPioneerModes, code);
}

// The caller packs the two characters first, with the first one in the high byte. Swapping them
// turns "01", 0x3031 or "CD", into 0x3130, which is "MULTI CH IN".
std::string receiverYamahaInput(std::int64_t code) { return lookup(kYamahaInputs, code); }
// Uses the same packing as the inputs but a separate table: 0x3130 is "THE ROXY THEATRE" here and
// "MULTI CH IN" as an input. Unlisted pairs inside the range, such as "03" (0x3033), give
// "UNKNOWN".
std::string receiverYamahaMode(std::int64_t code) { return lookup(kYamahaModes, code); }
