/*
 * Translates infrared codes between Pronto hex and the gateway's timing text, in both directions.
 * A parameter form is first spelled out as a string of half-bits, whose runs become the on/off
 * pairs of a raw code; convertProntoToGC then calls itself on that raw code, so one path writes
 * the timing text for both kinds. The way back consumes the text from its front and rebuilds the
 * carrier word and pair counts. gcFromProntoCode and prontoFromGCCode sit on top and handle two
 * variants joined by a semicolon. Nothing is kept between calls.
 */
#include "codesets/IRConversion.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "platform/Format.h"

namespace {

// Length of one half-bit. At 36000 Hz this rounds to 32 carrier cycles (32.004), and the RC6 unit
// below to 16 (15.984).
constexpr unsigned kRC5UnitMicroseconds = 889;
constexpr unsigned kRC6UnitMicroseconds = 444;
constexpr unsigned kDefaultCarrierHz = 36000;
// RC6 leader (6 units on, 2 off) and start bit 1, then the mode bits: 000 for mode 0, 110 for 6A.
constexpr std::string_view kRC6Mode0Header = "1111110010010101";
// After the leader 11111100, read in pairs: 10 is the start bit and 10 10 01 are the mode bits
// 110. A one is on-then-off here, the reverse of RC5.
constexpr std::string_view kRC6Mode6AHeader = "1111110010101001";

// Accepts one to four digits in either case. The length limit keeps the result within 0xFFFF, so
// later sums on words cannot overflow.
std::optional<unsigned> hexWord(std::string_view word) {
    if (word.empty() || word.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : word) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        const unsigned digit = std::isdigit(static_cast<unsigned char>(c)) ? unsigned(c - '0')
                                                                          : unsigned(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        value = value * 16 + digit;
    }
    return value;
}

// The words of a parameter form, split at single spaces; nothing when one is not hexadecimal.
std::optional<std::vector<unsigned>> parameterWords(std::string_view code) {
    std::vector<unsigned> words;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = code.find(' ', start);
        // A doubled or trailing space leaves an empty piece, which hexWord refuses, so the whole
        // code is refused. With a trailing space `start` equals the size, which substr still
        // accepts.
        const std::optional<unsigned> word = hexWord(code.substr(start, space == std::string_view::npos ? space : space - start));
        if (!word) return std::nullopt;
        words.push_back(*word);
        if (space == std::string_view::npos) return words;
        start = space + 1;
    }
}

// Truncates to whole hertz: word 0x73 (115) gives 1000000 / 27.74329, so 36044. Word 0 would
// divide by zero and takes the default carrier instead.
unsigned carrierFromWord(unsigned word) {
    return word == 0 ? kDefaultCarrierHz : static_cast<unsigned>(1000000.0 / (word * 0.241246));
}

// The half-bits of the RC5 and RC5x header: start bit 1, field bit, toggle, five system bits.
std::string rc5Header(unsigned system, unsigned command, bool toggle) {
    // RC5 writes a one as off-then-on ("01") and a zero as on-then-off ("10"). The leading off
    // half is dropped later, since raw Pronto begins with a burst.
    std::string halfBits = "01";
    // The field bit carries the seventh command bit inverted, and callers append only the low six.
    // Command 76 therefore sends field bit 0 followed by 001100, the same six bits as command 12
    // with field bit 1.
    halfBits += command < 64 ? "01" : "10";
    halfBits += toggle ? "01" : "10";
    IRConversionAppendBits(halfBits, system, 4, 0, "10", "01");
    return halfBits;
}

// The toggle bit is twice as wide as the others, hence four half-bits instead of two. It must
// directly follow the mode bits.
std::string rc6Header(std::string_view modeHeader, bool toggle) {
    std::string halfBits(modeHeader);
    halfBits += toggle ? "1100" : "0011";
    return halfBits;
}

// A non-zero `extraWord` puts the whole burst in the repeat part of the raw code, otherwise it
// stands in the once part. Upper-casing comes last because the formatter writes lower-case hex.
std::string rawPronto(std::string_view halfBits, unsigned carrierHz, unsigned unit, unsigned extraWord) {
    std::string raw;
    IRConversionRawFromHalfBits(raw, halfBits, carrierHz, unit, extraWord != 0);
    for (char& c : raw) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return raw;
}

// The word after the parameters is optional; a missing one reads as 0 and so selects the once
// part.
unsigned extraWord(const std::vector<unsigned>& words, std::size_t index) { return words.size() > index ? words[index] : 0; }

// Reads the decimal integer at the front of `text` and drops it; nothing when there is none.
std::optional<long long> takeInteger(std::string_view& text) {
    std::size_t length = 0;
    long long value = 0;
    // Stopping at twelve digits keeps the value far inside long long. A longer run leaves digits
    // behind, so the comma expected next is not found and the caller fails.
    while (length < text.size() && std::isdigit(static_cast<unsigned char>(text[length])) && length < 12) {
        value = value * 10 + (text[length] - '0');
        ++length;
    }
    if (length == 0) return std::nullopt;
    text.remove_prefix(length);
    return value;
}

bool takeComma(std::string_view& text) {
    if (text.empty() || text.front() != ',') return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

// Both ends are included, which is why the loop tests for the end after appending; equal positions
// give one bit. Value 12 from bit 5 to 0 with "10" and "01" is 001100 and appends 10 10 01 01 10
// 10.
void IRConversionAppendBits(std::string& destination, unsigned value, unsigned fromBit, unsigned toBit,
                            std::string_view zero, std::string_view one) {
    if (fromBit > 15 || toBit > 15) return;
    const int step = fromBit >= toBit ? -1 : 1;
    for (int bit = static_cast<int>(fromBit);; bit += step) {
        destination.append((value >> bit) & 1U ? one : zero);
        if (bit == static_cast<int>(toBit)) break;
    }
}

void IRConversionRawFromHalfBits(std::string& destination, std::string_view halfBits, unsigned carrierHz,
                                 unsigned unitMicroseconds, bool repeat) {
    // Leading silence is cut so that the first pair starts with an on time. A string without any
    // '1' becomes empty and yields a raw code with both counts 0.
    const std::size_t firstOn = halfBits.find('1');
    std::string bits(firstOn == std::string_view::npos ? std::string_view() : halfBits.substr(firstOn));
    if (!bits.empty() && bits.back() == '1') bits.push_back('0');

    const std::uint64_t carrier = carrierHz;
    const unsigned frequencyWord = carrierHz == 0 ? 0 : static_cast<unsigned>(1000000.0 / (carrierHz * 0.241246));
    // Adding half the divisor rounds to the nearest cycle. Runs are multiplied by this rounded
    // unit, so every run is an exact multiple of it.
    const std::uint64_t cyclesPerUnit = (unitMicroseconds * carrier + 500000) / 1000000;
    // The silence that closes the burst lasts 69 ms: 2484 cycles at 36000 Hz.
    const std::uint64_t finalGap = (carrier * 69 + 500) / 1000;

    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::size_t position = 0;
    while (position < bits.size()) {
        std::size_t on = 0;
        while (position < bits.size() && bits[position] == '1') ++on, ++position;
        std::size_t off = 0;
        while (position < bits.size() && bits[position] == '0') ++off, ++position;
        pairs.emplace_back(on * cyclesPerUnit, off * cyclesPerUnit);
    }
    // Replaces the last off time, whatever the half-bits said, so that repeated bursts stay apart.
    // The check matters for the empty case, where back() would be undefined.
    if (!pairs.empty()) pairs.back().second = finalGap;

    const std::size_t count = pairs.size();
    destination += stringWithFormat("0000 %04x %04x %04x", frequencyWord, repeat ? 0 : count, repeat ? count : 0);
    for (const auto& [on, off] : pairs) destination += stringWithFormat(" %04llx %04llx", (unsigned long long)on, (unsigned long long)off);
}

// For system 0, command 12 and toggle clear, the half-bits start 01 01 10 10. Without the first 0
// the runs are 1 on, 1 off, 2 on, 1 off, giving 32, 32, 64, 32 cycles; a set toggle gives 32, 32,
// 32, 32, 64 instead.
std::optional<std::string> IRConversion::flattenPronto5000(std::string_view code, bool toggle) {
    const auto words = parameterWords(code);
    if (!words || words->size() < 6) return std::nullopt;
    const auto& w = *words;
    const unsigned system = w[4], command = w[5];
    // The counts must be 0 once and 1 repeat pair, the pair being system and command. The limits
    // are what the frame can carry: five system bits, and seven command bits including the field
    // bit.
    if (w[2] != 0 || w[3] != 1 || system > 31 || command > 127) return std::nullopt;
    std::string halfBits = rc5Header(system, command, toggle);
    IRConversionAppendBits(halfBits, command, 5, 0, "10", "01");
    return rawPronto(halfBits, carrierFromWord(w[1]), kRC5UnitMicroseconds, extraWord(w, 6));
}

std::optional<std::string> IRConversion::flattenPronto5001(std::string_view code, bool toggle) {
    const auto words = parameterWords(code);
    if (!words || words->size() < 8) return std::nullopt;
    const auto& w = *words;
    const unsigned system = w[4], command = w[5], data = w[6];
    // Two pairs hold three parameters, so the fourth word is filler and must be 0. The optional
    // repeat word therefore sits at index 8, not 6.
    if (w[2] != 0 || w[3] != 2 || w[7] != 0 || system > 31 || command > 127 || data > 63) return std::nullopt;
    std::string halfBits = rc5Header(system, command, toggle);
    halfBits += "0000";  // two bit times of silence before the command
    IRConversionAppendBits(halfBits, command, 5, 0, "10", "01");
    IRConversionAppendBits(halfBits, data, 5, 0, "10", "01");
    return rawPronto(halfBits, carrierFromWord(w[1]), kRC5UnitMicroseconds, extraWord(w, 8));
}

std::optional<std::string> IRConversion::flattenPronto6000(std::string_view code, bool toggle) {
    const auto words = parameterWords(code);
    if (!words || words->size() < 6) return std::nullopt;
    const auto& w = *words;
    const unsigned system = w[4], command = w[5];
    if (w[2] != 0 || w[3] != 1 || system > 255 || command > 255) return std::nullopt;
    std::string halfBits = rc6Header(kRC6Mode0Header, toggle);
    // The zero and one patterns are swapped compared with RC5. Exchanging them would invert each
    // bit sent.
    IRConversionAppendBits(halfBits, system, 7, 0, "01", "10");
    IRConversionAppendBits(halfBits, command, 7, 0, "01", "10");
    return rawPronto(halfBits, carrierFromWord(w[1]), kRC6UnitMicroseconds, extraWord(w, 6));
}

std::optional<std::string> IRConversion::flattenPronto6001(std::string_view code, bool toggle) {
    const auto words = parameterWords(code);
    if (!words || words->size() < 8) return std::nullopt;
    const auto& w = *words;
    const unsigned customer = w[4], system = w[5], command = w[6];
    // Customer codes come in two widths: 0 to 127, or 32768 and above with bit 15 set. Values
    // between fit neither and are refused below.
    const bool longCustomer = customer >= 32768;
    if (w[2] != 0 || w[3] != 2 || w[7] != 0 || (customer > 127 && !longCustomer) || system > 255 || command > 255)
        return std::nullopt;
    std::string halfBits = rc6Header(kRC6Mode6AHeader, toggle);
    if (longCustomer) {
        // This "10" is bit 15 itself, a one that marks the long form, so only bits 14 to 0 follow.
        // The short form opens with a zero and seven bits, making 8 bits in all against 16.
        halfBits += "10";
        IRConversionAppendBits(halfBits, customer, 14, 0, "01", "10");
    } else {
        halfBits += "01";
        IRConversionAppendBits(halfBits, customer, 6, 0, "01", "10");
    }
    IRConversionAppendBits(halfBits, system, 7, 0, "01", "10");
    IRConversionAppendBits(halfBits, command, 7, 0, "01", "10");
    return rawPronto(halfBits, carrierFromWord(w[1]), kRC6UnitMicroseconds, extraWord(w, 8));
}

bool IRConversion::convertProntoToGC(std::string_view code, std::optional<std::string>* toggle0,
                                     std::optional<std::string>* toggle1) {
    if (toggle0) *toggle0 = std::nullopt;
    if (toggle1) *toggle1 = std::nullopt;
    if (code.size() < 4) return false;
    std::vector<unsigned> words;
    // Each step covers four digits and one separator. A tail of fewer than four characters is not
    // read.
    for (std::size_t position = 0; position + 4 <= code.size(); position += 5) {
        const std::string_view text = code.substr(position, 4);
        const std::optional<unsigned> word = text.size() == 4 ? hexWord(text) : std::nullopt;
        if (!word) return false;
        words.push_back(*word);
    }

    std::optional<std::string> flattened;
    std::optional<std::string> toggledText;
    switch (words[0]) {
    case 0x0000: break;
    case 0x5000:
    case 0x5001:
    case 0x6000:
    case 0x6001: {
        using Flatten = std::optional<std::string> (*)(std::string_view, bool);
        const Flatten flatten = words[0] == 0x5000   ? &flattenPronto5000
                                : words[0] == 0x5001 ? &flattenPronto5001
                                : words[0] == 0x6000 ? &flattenPronto6000
                                                     : &flattenPronto6001;
        flattened = flatten(code, false);
        const std::optional<std::string> toggled = flatten(code, true);
        // The flattened text starts with 0000, so the inner call takes the raw path and the
        // recursion stops there. Results stay in locals until both variants have succeeded, which
        // leaves the out-parameters empty on failure.
        if (!flattened || !toggled || !convertProntoToGC(*toggled, &toggledText, nullptr)) return false;
        std::optional<std::string> plainText;
        if (!convertProntoToGC(*flattened, &plainText, nullptr)) return false;
        if (toggle0) *toggle0 = std::move(plainText);
        if (toggle1) *toggle1 = std::move(toggledText);
        return true;
    }
    default: return false;
    }

    if (words.size() < 2 || words[1] == 0) return false;
    // 41450 / W is the carrier in units of 100 Hz, then rounded to whole kHz. Word 0x6D (109)
    // gives 380, then 385 / 10 = 38, so 38000.
    const unsigned carrier = ((41450 / words[1] + 5) / 10) * 1000;
    if (carrier == 0) return false;  // below 500 Hz: no carrier the gateway can send
    if (words.size() < 5) return false;  // no timing after the two counts
    const unsigned onceCount = words[2];
    const unsigned repeatCount = words[3];
    // Each once pair takes two timings. With 34 once pairs and a repeat part the offset is 69,
    // just after the 68 timings sent once; without a repeat part it points at the first timing.
    const unsigned offset = repeatCount != 0 ? 2 * onceCount + 1 : 1;
    // The subtraction cannot wrap, because fewer than five words have already been turned away.
    if (offset > words.size() - 4) return false;  // the repeated part would start past the timings
    std::string text = stringWithFormat("%u,%%d,%u", carrier, offset);
    // A zero duration is written as 10 cycles, so the text never holds a zero timing.
    for (std::size_t i = 4; i < words.size(); ++i) text += stringWithFormat(",%d", words[i] == 0 ? 10 : words[i]);
    if (toggle0) *toggle0 = std::move(text);
    return true;
}

std::optional<std::string> IRConversion::gcFromProntoCode(std::string_view code) {
    const std::size_t separator = code.find(';');
    std::optional<std::string> first;
    std::optional<std::string> second;
    if (separator == std::string_view::npos) {
        if (!convertProntoToGC(code, &first, &second) || !first || first->empty()) return std::nullopt;
        return second ? *first + ";" + *second : *first;
    }
    // In a joined pair each half must be a single variant. A parameter form on the left already
    // yields two, so the whole code is refused; an unusable right half only drops out, leaving the
    // left one.
    if (!convertProntoToGC(code.substr(0, separator), &first, &second) || !first || first->empty() || second) return std::nullopt;
    std::optional<std::string> other;
    std::optional<std::string> otherToggled;
    if (convertProntoToGC(code.substr(separator + 1), &other, &otherToggled) && other && !other->empty() && !otherToggled)
        return *first + ";" + *other;
    return first;
}

bool IRConversion::convertGCToPronto(std::string_view code, std::optional<std::string>* pronto) {
    if (pronto) *pronto = std::nullopt;
    std::string_view rest = code;
    const std::optional<long long> carrier = takeInteger(rest);
    if (!carrier || !takeComma(rest)) return false;
    // The repeat field may hold any text but must not be empty; it is skipped, since Pronto has no
    // place for it.
    const std::size_t fieldEnd = rest.find(',');
    if (fieldEnd == 0 || fieldEnd == std::string_view::npos) return false;  // the repeat field
    rest.remove_prefix(fieldEnd);
    if (!takeComma(rest)) return false;
    const std::optional<long long> offset = takeInteger(rest);
    if (!offset || !takeComma(rest)) return false;

    std::vector<long long> timings;
    while (true) {
        const std::optional<long long> timing = takeInteger(rest);
        // Larger timings would not fit a four-digit word. A trailing comma also ends here, as no
        // integer follows it.
        if (!timing || *timing > 0xFFFF) return false;
        timings.push_back(*timing);
        if (rest.empty()) break;
        if (!takeComma(rest)) return false;
    }
    // Below 1 kHz the carrier word has no meaning (and its divisor turns negative).
    if (*carrier < 1000 || *offset < 1) return false;
    // 36000 gives 41450 / 355 = 116 (0x74). A code that came from 0x73 thus returns with a
    // different word, yet 0x74 converts to 36000 again.
    const long long frequencyWord = 41450 / (10 * (*carrier / 1000) - 5);
    const long long onceCount = (*offset - 1) / 2;
    // Offset 69 with 72 timings gives 34 once pairs and 36 - 34 = 2 repeat pairs. An offset past
    // the timings turns this negative and is refused.
    const long long repeatCount = static_cast<long long>(timings.size()) / 2 - *offset / 2;
    if (repeatCount < 0) return false;

    std::string text = stringWithFormat("0000 %04llx %04llx %04llx", frequencyWord, onceCount, repeatCount);
    for (long long timing : timings) text += stringWithFormat(" %04llx", timing);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (pronto) *pronto = std::move(text);
    return timings.size() % 2 == 0;
}

std::optional<std::string> IRConversion::prontoFromGCCode(std::string_view code) {
    const std::size_t separator = code.find(';');
    std::optional<std::string> first;
    if (separator == std::string_view::npos) {
        // The answer is ignored on purpose here: a lone code with an odd number of timings still
        // yields its text. In a joined pair the same oddness makes the whole result empty.
        convertGCToPronto(code, &first);
        return first;
    }
    std::optional<std::string> second;
    if (!convertGCToPronto(code.substr(0, separator), &first) || !convertGCToPronto(code.substr(separator + 1), &second))
        return std::nullopt;
    return *first + ";" + *second;
}
