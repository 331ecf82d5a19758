#include "platform/Format.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cstring>

#include "platform/Error.h"
#include "platform/Exception.h"
#include "platform/Utf16.h"

namespace {

constexpr int kMaxWidthOrPrecision = FormatConversionSyntax::maximumWidthOrPrecision;

struct Conversion {
    std::string_view text;            // as written, from '%' to the conversion character
    std::string flags;                // of "-+ #0"
    std::optional<int> width;         // set when written as digits
    bool widthFromArgument = false;   // "*"
    std::optional<int> precision;     // set when written as digits (or "." alone)
    bool precisionFromArgument = false;
    std::string_view length;          // hh h l ll q z t j L
    char conversion = 0;
    std::size_t position = 0;         // "%n$": the argument's number, 0 when not given
    bool valid = true;                // digits that overflow, for instance
};

// The conversion that starts at format[i] == '%'; nothing when the format ends inside it.
std::optional<Conversion> parseConversion(std::string_view format, std::size_t i) {
    const FormatConversionSyntax syntax = FormatConversionSyntax::read(format, i);
    if (syntax.length == 0) return std::nullopt;
    Conversion c;
    c.text = format.substr(i, syntax.length);
    for (const char flag : syntax.flags) {
        if (flag != '\'') c.flags += flag;  // digit grouping is a locale matter: ignored
    }
    c.widthFromArgument = syntax.widthFromArgument;
    if (syntax.width >= 0) c.width = syntax.width;
    c.precisionFromArgument = syntax.precisionFromArgument;
    if (syntax.precision >= 0) c.precision = syntax.precision;
    c.length = syntax.lengthModifier;
    c.conversion = syntax.conversion;
    c.position = syntax.position;
    if (syntax.positionGiven && syntax.position == 0) c.valid = false;
    if ((c.width && *c.width > kMaxWidthOrPrecision) || (c.precision && *c.precision > kMaxWidthOrPrecision)) c.valid = false;
    return c;
}

bool isKnownConversion(char c) { return FormatConversionSyntax::isKnownConversion(c); }
bool isIntegerArgument(const FormatArgument* a) {
    return a && (a->sort() == FormatArgument::Sort::Signed || a->sort() == FormatArgument::Sort::Unsigned);
}

// A "*" width or precision, clamped just beyond what is accepted.
std::optional<long long> starValue(const FormatArgument* a) {
    if (!isIntegerArgument(a)) return std::nullopt;
    constexpr long long kBeyond = kMaxWidthOrPrecision + 1;
    if (a->sort() == FormatArgument::Sort::Signed) return std::clamp<long long>(a->signedValue(), -kBeyond, kBeyond);
    return static_cast<long long>(std::min<std::uint64_t>(a->unsignedValue(), kBeyond));
}

// The printf conversion for fmt: flags, width and precision as given (the "*" ones resolved),
// no length modifier (the argument is passed with the C type we chose).
std::string fmtSpec(const Conversion& c, char conversion) {
    std::string spec = "%" + c.flags;
    if (c.width) spec += std::to_string(*c.width);
    if (c.precision) spec += "." + std::to_string(*c.precision);
    spec += conversion;
    return spec;
}

// Width and precision of text count UTF-16 code units, as the platform's string does.
std::string padText(std::string text, const Conversion& c) {
    if (c.precision && utf16Length(text) > static_cast<std::size_t>(*c.precision))
        text = utf16Substring(text, 0, static_cast<std::size_t>(*c.precision));
    if (!c.width) return text;
    const std::size_t units = utf16Length(text);
    if (units >= static_cast<std::size_t>(*c.width)) return text;
    const std::size_t padding = static_cast<std::size_t>(*c.width) - units;
    if (c.flags.find('-') != std::string::npos) text.append(padding, ' ');
    else text.insert(0, padding, ' ');
    return text;
}

std::optional<std::string> formatInteger(const Conversion& c, const FormatArgument& a) {
    const bool isSigned = a.sort() == FormatArgument::Sort::Signed;
    const char conversion = c.conversion == 'D' ? 'd' : c.conversion == 'U' ? 'u' : c.conversion == 'O' ? 'o' : c.conversion;
    const bool signedConversion = conversion == 'd' || conversion == 'i';

    if (conversion == 'c') {
        const auto byte = static_cast<char>(isSigned ? a.signedValue() : static_cast<std::int64_t>(a.unsignedValue()));
        return fmt::sprintf(fmtSpec(c, 'c'), byte);
    }

    if (signedConversion && (isSigned || c.length == "h" || c.length == "hh")) {
        std::int64_t value = isSigned ? a.signedValue() : static_cast<std::int64_t>(a.unsignedValue());
        if (c.length == "hh") value = static_cast<signed char>(value);
        if (c.length == "h") value = static_cast<short>(value);
        return fmt::sprintf(fmtSpec(c, 'd'), static_cast<long long>(value));
    }

    std::uint64_t value = isSigned ? static_cast<std::uint64_t>(a.signedValue()) : a.unsignedValue();
    if (isSigned && a.signedValue() < 0 && a.size() < 8) value &= (std::uint64_t(1) << (a.size() * 8)) - 1;
    if (c.length == "hh") value = static_cast<unsigned char>(value);
    if (c.length == "h") value = static_cast<unsigned short>(value);
    return fmt::sprintf(fmtSpec(c, signedConversion ? 'u' : conversion), static_cast<unsigned long long>(value));
}

std::string characterText(std::uint64_t unit) {
    const auto codeUnit = static_cast<char16_t>(unit);
    return fromUtf16(std::u16string_view(&codeUnit, 1)).value_or("\xEF\xBF\xBD");
}

// The text of one conversion with its argument, or nothing when the argument does not fit it.
std::optional<std::string> formatOne(const Conversion& c, const FormatArgument* a) {
    if (!a) return std::nullopt;
    using Sort = FormatArgument::Sort;
    switch (c.conversion) {
    case '@':
        switch (a->sort()) {
        case Sort::Object: return padText(a->objectValue().description(), c);
        case Sort::Text: return padText(std::string(a->textValue()), c);
        case Sort::CString: return padText(a->cstringValue() ? a->cstringValue() : "(null)", c);
        case Sort::Error: return padText(a->errorValue().text(), c);
        case Sort::Exception: {
            // The platform describes an exception by its reason.
            const auto* named = dynamic_cast<const Exception*>(&a->exceptionValue());
            return padText(named ? named->reason() : a->exceptionValue().what(), c);
        }
        default: return std::nullopt;
        }
    case 's':
        if (a->sort() == Sort::Text) return padText(std::string(a->textValue()), c);
        if (a->sort() == Sort::CString) return padText(a->cstringValue() ? a->cstringValue() : "(null)", c);
        return std::nullopt;
    case 'C':
        if (!isIntegerArgument(a)) return std::nullopt;
        return padText(characterText(a->sort() == Sort::Signed ? static_cast<std::uint64_t>(a->signedValue()) : a->unsignedValue()), c);
    case 'p': {
        // As the platform prints pointers: "0x" and lower-case hex, a null one as "0x0".
        const void* pointer;
        if (a->sort() == Sort::Pointer) pointer = a->pointerValue();
        else if (a->sort() == Sort::CString) pointer = a->cstringValue();
        else return std::nullopt;
        Conversion padding = c;
        padding.precision.reset();
        return padText(fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(pointer)), padding);
    }
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
        double value;
        if (a->sort() == Sort::Real) value = a->realValue();
        else if (a->sort() == Sort::Signed) value = static_cast<double>(a->signedValue());
        else if (a->sort() == Sort::Unsigned) value = static_cast<double>(a->unsignedValue());
        else return std::nullopt;
        return fmt::sprintf(fmtSpec(c, c.conversion), value);
    }
    default:
        if (!isIntegerArgument(a)) return std::nullopt;
        return formatInteger(c, *a);
    }
}

}  // namespace

std::string formatString(std::string_view format, std::initializer_list<const FormatArgument*> arguments) {
    const FormatArgument* const* args = arguments.begin();
    const std::size_t argumentCount = arguments.size();
    std::size_t nextArgument = 0;
    auto takeArgument = [&]() -> const FormatArgument* { return nextArgument < argumentCount ? args[nextArgument++] : nullptr; };

    std::string out;
    out.reserve(format.size() + 16 * argumentCount);
    std::size_t i = 0;
    while (i < format.size()) {
        const std::size_t percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, percent - i));
        if (percent + 1 < format.size() && format[percent + 1] == '%') {
            out += '%';
            i = percent + 2;
            continue;
        }
        std::optional<Conversion> parsed = parseConversion(format, percent);
        if (!parsed) {  // the format ends inside a conversion
            out.append(format.substr(percent));
            break;
        }
        Conversion& c = *parsed;
        i = percent + c.text.size();
        if (!isKnownConversion(c.conversion)) {
            out.append(c.text);  // consumes no argument: what it would take is unknown
            continue;
        }

        if (c.widthFromArgument) {
            std::optional<long long> width = starValue(takeArgument());
            if (width && *width < 0) {  // a negative width means left-justified
                c.flags += '-';
                *width = -*width;
            }
            if (!width || *width > kMaxWidthOrPrecision) c.valid = false;
            else c.width = static_cast<int>(*width);
        }
        if (c.precisionFromArgument) {
            const std::optional<long long> precision = starValue(takeArgument());
            if (!precision || *precision > kMaxWidthOrPrecision) c.valid = false;
            else if (*precision >= 0) c.precision = static_cast<int>(*precision);  // negative: as if none
        }
        const FormatArgument* argument = c.position ? (c.position <= argumentCount ? args[c.position - 1] : nullptr) : takeArgument();

        std::optional<std::string> text;
        if (c.valid) {
            try {
                text = formatOne(c, argument);
            } catch (const std::exception&) {
                text.reset();  // fmt refused the combination of flags: keep the conversion's text
            }
        }
        out.append(text ? *text : std::string(c.text));
    }
    return out;
}
