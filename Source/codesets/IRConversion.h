#pragma once
// IRConversion: IR codes between Pronto hex and the IR gateway's timing text.
//
//   IRConversion::gcFromProntoCode("0000 006D 0000 0002 0060 0018 0030 0018")
//       -> "38000,%d,1,96,24,48,24"
//   IRConversion::gcFromProntoCode("5000 0073 0000 0001 0000 000C")   // RC5: both toggle variants
//       -> "36000,%d,1,32,32,64,...;36000,%d,1,32,32,32,32,64,..."
//   IRConversion::prontoFromGCCode("36000,%d,1,32,32,...") -> "0000 0074 0000 000C 0020 0020 ..."
//
// Pronto hex: four-digit hex words. Word 0 is the form: 0000 raw; 5000 RC5, 5001 RC5x, 6000 RC6
// mode 0, 6001 RC6 mode 6A (protocol parameters, flattened here into raw timings twice: toggle bit
// clear and set). Word 1 is the carrier word W (carrier = 1 000 000 / (W x 0.241246) Hz); a raw code
// then has its once and repeat pair counts and the on/off burst pairs in carrier cycles.
//
// Timing text: "<carrier in whole kHz x 1000>,%d,<offset>,<t1>,<t2>,..." where "%d" is left for the
// repeat count and the offset (from 1) is the first timing of the repeated part. Two variants are
// joined by ";" (toggle clear first).
//
// Integer arithmetic truncates exactly as the gateway's own tools do, so results match them digit
// for digit. Bad input (unknown form, too few words, a word that is not hex, a parameter out of
// range, a zero carrier, no timings, an unreadable timing text) gives nothing; nothing here logs.
// The one result delivered with a failure is convertGCToPronto on an odd number of timings.
//
// Stateless: every function may run on any thread.

#include <optional>
#include <string>
#include <string_view>

class IRConversion {
public:
    // Raw Pronto (upper case) of a parameter form; nothing when the code is not of that form.
    static std::optional<std::string> flattenPronto5000(std::string_view code, bool toggle);
    static std::optional<std::string> flattenPronto5001(std::string_view code, bool toggle);
    static std::optional<std::string> flattenPronto6000(std::string_view code, bool toggle);
    static std::optional<std::string> flattenPronto6001(std::string_view code, bool toggle);

    // Both out-parameters (may be null) are reset first; toggle1 is set only for parameter forms.
    static bool convertProntoToGC(std::string_view code, std::optional<std::string>* toggle0,
                                  std::optional<std::string>* toggle1);
    static std::optional<std::string> gcFromProntoCode(std::string_view code);

    // The text is delivered even when the answer is false because the timings are odd in number.
    static bool convertGCToPronto(std::string_view code, std::optional<std::string>* pronto);
    static std::optional<std::string> prontoFromGCCode(std::string_view code);
};

// Appends `one` or `zero` for each bit of `value` from `fromBit` to `toBit` (counting down when
// fromBit is the higher); nothing when either position is above 15.
void IRConversionAppendBits(std::string& destination, unsigned value, unsigned fromBit, unsigned toBit,
                            std::string_view zero, std::string_view one);
// Raw Pronto from a half-bit string ('1' carrier on, '0' off, one character per `unitMicroseconds`).
void IRConversionRawFromHalfBits(std::string& destination, std::string_view halfBits, unsigned carrierHz,
                                 unsigned unitMicroseconds, bool repeat);
