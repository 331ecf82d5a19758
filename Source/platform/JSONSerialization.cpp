/*
 * Turns JSON text into Values and Values back into JSON text. Reading drives Boost.JSON's event
 * parser, whose handler collects the members of all open containers in one flat list and builds
 * each container when it closes. Writing walks the Value recursively and appends to a text buffer
 * that the thread keeps between calls. Both directions share one nesting limit and reuse
 * per-thread storage, so neither needs a lock. Malformed input and unwritable strings are reported
 * through Error, while a value of a kind JSON has no form for makes the writer throw.
 */
#include "platform/JSONSerialization.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/Exception.h"
#include "platform/Utf16.h"

namespace {

constexpr const char* kReadFailureText = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";

// --- Reading: Boost.JSON's event parser building Values directly ----------------------------

class ValueBuilder {
public:
    // basic_parser requires these four limits of its handler; the largest size_t amounts to no
    // limit beyond memory.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Takes over the thread's spare list, leaving an empty one behind, so a second builder alive
    // on the same thread would simply start with a list of its own.
    ValueBuilder(bool mutableContainers, bool fragmentsAllowed)
        : mutableContainers_(mutableContainers), fragmentsAllowed_(fragmentsAllowed), pending_(std::move(spare())) {
        pending_.clear();
        pending_.reserve(kPendingReserve);
    }
    // The pending list's room goes back to this thread's next parse, unless a large body grew it.
    ~ValueBuilder() {
        // Clearing keeps the capacity, so up to 256 entries of room stay with the thread; anything
        // larger is freed with the builder.
        if (pending_.capacity() > kKeptPendingCapacity) return;
        pending_.clear();
        spare() = std::move(pending_);
    }
    ValueBuilder(const ValueBuilder&) = delete;
    ValueBuilder& operator=(const ValueBuilder&) = delete;

    // Moves the result out, so it gives the value once, and only after the parser has finished
    // without an error.
    Value takeResult() { return std::move(result_); }
    const std::string& problem() const { return problem_; }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_array_begin(boost::json::error_code& ec) { return open(false, ec); }
    // The parser counts the elements: each array is made once, at its final size.
    bool on_array_end(std::size_t count, boost::json::error_code& ec) {
        // The depth has to drop before add runs, because add files the finished array under the
        // container now innermost. For {"a":[1,2]} the list holds a, 1, 2; the array takes the
        // last two, and add then stores it as the value of a.
        --depth_;
        const auto first = pending_.end() - static_cast<std::ptrdiff_t>(count);
        std::vector<Value> elements;
        elements.reserve(count);
        for (auto entry = first; entry != pending_.end(); ++entry) elements.push_back(std::move(entry->value));
        // The elements have been moved from, and erasing them makes the parent's newest entry the
        // last one again, which add depends on.
        pending_.erase(first, pending_.end());
        if (mutableContainers_) return add(MutableArray::make(std::move(elements)), ec);
        return add(Array::make(std::move(elements)), ec);
    }

    bool on_object_begin(boost::json::error_code& ec) { return open(true, ec); }
    // `count` counts repeated keys too; the dictionary keeps a repeated key's last value.
    bool on_object_end(std::size_t count, boost::json::error_code& ec) {
        // As for arrays, the depth drops and the members leave the list before add places the
        // result in the parent.
        --depth_;
        const auto first = pending_.end() - static_cast<std::ptrdiff_t>(count);
        std::vector<DictionaryEntry> entries(std::make_move_iterator(first), std::make_move_iterator(pending_.end()));
        pending_.erase(first, pending_.end());
        if (mutableContainers_) return add(MutableDictionary::make(std::move(entries)), ec);
        return add(Dictionary::make(std::move(entries)), ec);
    }

    // Keys and strings share text_: the parser finishes one before it starts the next, and
    // finishText leaves it empty.
    bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_key(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        // The entry waits with an empty value until add fills it. Entries of a container nested in
        // that value come and go behind it, so it is last again when its value is complete.
        pending_.push_back(DictionaryEntry{finishText(part), Value()});
        return true;
    }

    bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
        text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(boost::json::string_view part, std::size_t, boost::json::error_code& ec) {
        return add(Value(finishText(part)), ec);
    }

    bool on_number_part(boost::json::string_view part, boost::json::error_code&) {
        number_.append(part.data(), part.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code& ec) {
        // The parser has already worked out the integer; the text gathered by on_number_part is
        // dropped so that it cannot run into the next number.
        number_.clear();
        return add(Value(i), ec);
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code& ec) {
        number_.clear();
        return add(Value(u), ec);
    }
    // Boost.JSON 1.81 reads some numbers of many digits to a neighbouring double (it has no
    // correctly rounded mode): the text is read again exactly, so that the shortest form the writer
    // gives a double reads back to that double.
    bool on_double(double d, boost::json::string_view part, boost::json::error_code& ec) {
        number_.append(part.data(), part.size());
        double exact = 0;
        // The parser's own d stays in use unless from_chars reads the whole text without an error.
        const auto [end, failure] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
        if (failure == std::errc() && end == number_.data() + number_.size()) d = exact;
        // The text is kept for the message, and number_ is emptied before either return.
        std::string text = std::move(number_);
        number_.clear();
        if (!std::isfinite(d)) return fail(ec, "number out of range: " + text);
        return add(Value(d), ec);
    }
    bool on_bool(bool b, boost::json::error_code& ec) { return add(Value(b), ec); }
    bool on_null(boost::json::error_code& ec) { return add(Value::null(), ec); }

    // Comments are off in the parser's default options, which the reader leaves as they are; the
    // handler must still have both methods.
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    // Room for the members of a small body's containers before the pending list has to grow.
    static constexpr std::size_t kPendingReserve = 16;
    static constexpr std::size_t kKeptPendingCapacity = 256;

    // A string or key whole: what arrived in parts before, and its last part.
    std::string finishText(boost::json::string_view part) {
        // The usual case, text that arrived in one piece, is copied straight from the input
        // without passing through text_.
        if (text_.empty()) return std::string(part.data(), part.size());
        text_.append(part.data(), part.size());
        std::string text = std::move(text_);
        text_.clear();
        return text;
    }

    // One list per thread, so parses on different threads share nothing.
    static std::vector<DictionaryEntry>& spare() {
        thread_local std::vector<DictionaryEntry> entries;
        return entries;
    }

    bool open(bool isObject, boost::json::error_code& ec) {
        if (depth_ == inObject_.size()) return fail(ec, "too deep");  // the parser stops sooner
        // Remembers the kind of the container being opened; add looks it up to decide between
        // filling a key's value and appending an element.
        inObject_[depth_++] = isObject;
        return true;
    }

    // Every finished value, scalar or container, comes through here. At depth 0 it is the whole
    // document; otherwise it goes to the innermost open container.
    bool add(Value value, boost::json::error_code& ec) {
        if (depth_ == 0) {
            // Without the fragments option a bare top-level value such as 42 or "text" ends the
            // parse with this message.
            if (!fragmentsAllowed_ && !value.isArray() && !value.isDictionary())
                return fail(ec, "JSON text did not start with array or object and option to allow fragments not set.");
            result_ = std::move(value);
            return true;
        }
        if (inObject_[depth_ - 1]) pending_.back().value = std::move(value);  // the member whose key came last
        else pending_.push_back(DictionaryEntry{std::string(), std::move(value)});
        return true;
    }

    // Returning false with ec set stops the parser. The error code says no more than syntax, so
    // the actual reason is kept in problem_ for the caller's message.
    bool fail(boost::json::error_code& ec, std::string problem) {
        problem_ = std::move(problem);
        ec = boost::json::error::syntax;
        return false;
    }

    bool mutableContainers_;
    bool fragmentsAllowed_;
    // The members of the open containers, innermost last (an array's elements with no key); a
    // container takes its own off the end when it closes.
    std::vector<DictionaryEntry> pending_;
    std::bitset<JSONSerialization::kMaximumDepth + 1> inObject_;  // for each open container, outermost first
    std::size_t depth_ = 0;  // the open containers
    std::string text_;    // a string or key arriving in parts
    std::string number_;  // a number arriving in parts
    Value result_;
    std::string problem_;
};

void setReadError(Error* error, const std::string& problem) {
    // The main text is the same for every failure; the particular reason travels in the user info
    // under NSDebugDescription.
    Error::set(error, JSONSerialization::kErrorDomain, JSONSerialization::kReadCorruptError, kReadFailureText,
               Dictionary::make({{"NSDebugDescription", Value(problem)}}));
}

// --- Writing --------------------------------------------------------------------------------

// Why a value cannot be written at all (the platform raises for these), or nothing.
std::optional<std::string> invalidKindReason(const Value& value) {
    // Used by the writer, which throws the reason, and by isValidContent, which answers false, so
    // the two agree on the kinds they refuse. It looks at this value only, not at what a container
    // holds.
    switch (value.kind()) {
    case Value::Kind::Nil: return "Invalid value (nil) in JSON write";
    case Value::Kind::Data: return "Invalid type in JSON write (NSData)";
    case Value::Kind::Date: return "Invalid type in JSON write (NSDate)";
    case Value::Kind::Set: return "Invalid type in JSON write (NSSet)";
    case Value::Kind::Real: {
        const double d = *value.asDouble();
        if (std::isnan(d)) return "Invalid number value (NaN) in JSON write";
        if (std::isinf(d)) return "Invalid number value (infinite) in JSON write";
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

// Writes one Value as text: write picks the form by kind, and the array and dictionary methods
// call it again for their members one level deeper. All of them append to out_, so a failure
// leaves partial text there, and take is for use after write returned true. As out_ is the
// thread's shared buffer, only one writer may be in use per thread, and on the thread that made
// it.
class JSONWriter {
public:
    explicit JSONWriter(unsigned options)
        : pretty_(options & JSONSerialization::PrettyPrinted),
          sorted_(options & JSONSerialization::SortedKeys),
          escapeSlashes_(!(options & JSONSerialization::WithoutEscapingSlashes)),
          out_(room()) {
        // Removes what an earlier write left behind, including one that failed or threw halfway;
        // the capacity stays.
        out_.clear();
    }

    // False with *problem for a failure reported as an error; throws for a value JSON cannot hold.
    bool write(const Value& value, std::size_t depth, std::string* problem) {
        if (auto reason = invalidKindReason(value)) throw Exception(InvalidArgumentException, *reason);
        switch (value.kind()) {
        case Value::Kind::Null: append("null"); return true;
        case Value::Kind::Boolean: append(*value.asBool() ? "true" : "false"); return true;
        case Value::Kind::Integer:
            // Values above the signed 64-bit range, such as 18446744073709551615, can only be
            // written through the unsigned form.
            if (value.isUnsignedInteger()) appendNumber(*value.asUnsigned());
            else appendNumber(*value.asInteger());
            return true;
        case Value::Kind::Real: appendNumber(*value.asDouble()); return true;
        case Value::Kind::String: return writeString(*value.stringPointer(), problem);
        case Value::Kind::Array: return writeArray(*value.asArray(), depth, problem);
        case Value::Kind::Dictionary: return writeDictionary(*value.asDictionary(), depth, problem);
        default: break;
        }
        *problem = "unknown value";
        return false;
    }

    // The text in bytes of its own size; a large text's room goes back.
    Bytes take() {
        Bytes text(out_.size());
        std::memcpy(text.data(), out_.data(), out_.size());
        // Above 65536 bytes the buffer is swapped with an empty string, since clear alone would
        // keep the memory for the life of the thread.
        if (out_.capacity() > kRoomKept) std::string().swap(out_);
        return text;
    }

private:
    // The text is written in room the thread keeps, not in bytes grown a doubling at a time per
    // answer: the growth was a fifth of a press's answer.
    static constexpr std::size_t kRoomKept = std::size_t(1) << 16;
    static std::string& room() {
        thread_local std::string text;
        return text;
    }

    void append(std::string_view text) { out_.append(text); }
    void append(char c) { out_.push_back(c); }

    template <class Number>
    void appendNumber(Number number) {
        // to_chars without a format gives the shortest text that reads back to the same double:
        // 0.1 stays 0.1, and 1.0 comes out as 1. The longest doubles take 24 characters and 64-bit
        // integers at most 20, so 32 is enough and the result's error code needs no check. NaN and
        // infinity were refused before.
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        append(std::string_view(buffer, result.ptr - buffer));
    }

    void newLine(std::size_t level) {
        append('\n');
        out_.append(2 * level, ' ');
    }

    bool enter(std::size_t depth, std::string* problem) {
        // depth counts the containers around this one, so the outermost has 0 and kMaximumDepth of
        // them may nest. This check is also what ends the recursion when a mutable container holds
        // itself.
        if (depth < JSONSerialization::kMaximumDepth) return true;
        *problem = "containers nested too deeply or containing themselves";
        return false;
    }

    bool writeString(const std::string& text, std::string* problem) {
        // Checked before the first byte is written, so the loop below can work byte by byte and
        // pass multi-byte characters through unchanged.
        if (!isValidUtf8(text)) {
            *problem = "string is not valid UTF-8";
            return false;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        append('"');
        // Runs of characters that need no escape go in one piece.
        const auto plain = [this](char c) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and count as control characters.
            return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && (c != '/' || !escapeSlashes_);
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (plain(text[i])) {
                std::size_t end = i + 1;
                while (end < text.size() && plain(text[end])) ++end;
                append(std::string_view(text).substr(i, end - i));
                // The loop's own increment moves on to end. In ab"c the run ab ends at 2, i
                // becomes 1, and the next turn looks at the quote.
                i = end - 1;
                continue;
            }
            const char c = text[i];
            switch (c) {
            case '"': append("\\\""); break;
            case '\\': append("\\\\"); break;
            case '/': append(escapeSlashes_ ? "\\/" : "/"); break;
            case '\b': append("\\b"); break;
            case '\f': append("\\f"); break;
            case '\n': append("\\n"); break;
            case '\r': append("\\r"); break;
            case '\t': append("\\t"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    append("\\u00");
                    append(kHex[(c >> 4) & 0xF]);
                    append(kHex[c & 0xF]);
                } else {
                    append(c);
                }
            }
        }
        append('"');
        return true;
    }

    // When pretty, [1,2] at the top level puts each element on its own line indented by two
    // spaces, with the closing bracket back at the level of depth. An empty array still gets both
    // line breaks, so its brackets stand two lines apart.
    bool writeArray(const Array& array, std::size_t depth, std::string* problem) {
        if (!enter(depth, problem)) return false;
        append('[');
        if (pretty_) append('\n');
        bool first = true;
        for (const Value& element : array) {
            if (!first) append(',');
            if (pretty_ && !first) append('\n');
            if (pretty_) out_.append(2 * (depth + 1), ' ');
            first = false;
            if (!write(element, depth + 1, problem)) return false;
        }
        if (pretty_) newLine(depth);
        append(']');
        return true;
    }

    bool writeDictionary(const Dictionary& dictionary, std::size_t depth, std::string* problem) {
        if (!enter(depth, problem)) return false;
        append('{');
        if (pretty_) append('\n');
        bool first = true;
        // Writes one member, with its comma and indentation, for both loops below. Keys go through
        // writeString, so they are escaped and checked for UTF-8 just as values are.
        const auto writeEntry = [&](const DictionaryEntry& entry) {
            if (!first) append(',');
            if (pretty_ && !first) append('\n');
            if (pretty_) out_.append(2 * (depth + 1), ' ');
            first = false;
            if (!writeString(entry.key, problem)) return false;
            append(pretty_ ? " : " : ":");
            return write(entry.value, depth + 1, problem);
        };
        if (sorted_) {
            // Sorts pointers rather than copies of the entries; they stay valid because the
            // dictionary is only read here.
            std::vector<const DictionaryEntry*> entries;
            entries.reserve(dictionary.count());
            for (const DictionaryEntry& entry : dictionary) entries.push_back(&entry);
            std::sort(entries.begin(), entries.end(),
                      [](const DictionaryEntry* a, const DictionaryEntry* b) { return utf16Compare(a->key, b->key) < 0; });
            for (const DictionaryEntry* entry : entries)
                if (!writeEntry(*entry)) return false;
        } else {
            // In the dictionary's own order: no list of its entries to allocate.
            for (const DictionaryEntry& entry : dictionary)
                if (!writeEntry(entry)) return false;
        }
        if (pretty_) newLine(depth);
        append('}');
        return true;
    }

    bool pretty_;
    bool sorted_;
    bool escapeSlashes_;
    std::string& out_;
};

// Answers without throwing what the writer would run into: a kind JSON cannot hold, text or a key
// that is not UTF-8, or nesting past the limit. The first problem found ends the walk.
bool isValidContent(const Value& value, std::size_t depth) {
    if (invalidKindReason(value)) return false;
    if (const std::string* text = value.stringPointer()) return isValidUtf8(*text);
    // The same limit as the writer's enter, so a container that holds itself gives false instead
    // of endless recursion.
    if (value.isContainer() && depth >= JSONSerialization::kMaximumDepth) return false;
    if (const auto array = value.asArray())
        return std::all_of(array->begin(), array->end(), [&](const Value& v) { return isValidContent(v, depth + 1); });
    if (const auto dictionary = value.asDictionary())
        return std::all_of(dictionary->begin(), dictionary->end(), [&](const DictionaryEntry& entry) {
            return isValidUtf8(entry.key) && isValidContent(entry.value, depth + 1);
        });
    return true;
}

}  // namespace

// Parses in place, without copying the data first. Failures set the error and return a default
// Value, whereas the JSON text null, where fragments are allowed, gives Value::null().
Value JSONSerialization::JSONObjectWithData(std::span<const std::uint8_t> data, unsigned options, Error* error) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // Skips a UTF-8 byte order mark, which the parser would reject. Byte positions in the error
    // messages then count from after the mark.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Covers empty data as well as data that is all whitespace.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        setReadError(error, "No value.");
        return Value();
    }
    try {
        boost::json::parse_options parseOptions;
        parseOptions.max_depth = kMaximumDepth;
        // The arguments after the options are passed on to ValueBuilder's constructor.
        boost::json::basic_parser<ValueBuilder> parser(parseOptions, (options & MutableContainers) != 0,
                                                       (options & FragmentsAllowed) != 0);
        boost::json::error_code ec;
        // False says that no more text follows, so a document cut off in the middle is an error
        // here rather than a pause for further input.
        const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
        if (ec) {
            const std::string& problem = parser.handler().problem();
            // The builder's own reason is preferred; it is empty when the parser itself found the
            // fault, and then ec supplies the message.
            setReadError(error, (problem.empty() ? ec.message() : problem) + " around byte " + std::to_string(consumed));
            return Value();
        }
        // The parser stops after one complete document, so text such as "[1] x" parses without an
        // error and is caught only by this comparison.
        if (consumed != text.size()) {
            setReadError(error, "Garbage at end, byte " + std::to_string(consumed));
            return Value();
        }
        return parser.handler().takeResult();
    } catch (const std::exception& exception) {
        // Exceptions thrown while Values are being built, running out of memory among them, become
        // read errors and do not reach the caller.
        setReadError(error, exception.what());
        return Value();
    }
}

// A wrong kind of value throws, at the top level or further down. Invalid UTF-8 and nesting too
// deep set the error and return nullopt.
std::optional<Bytes> JSONSerialization::dataWithJSONObject(const Value& object, unsigned options, Error* error) {
    if (object.isNil()) throw Exception(InvalidArgumentException, "Invalid top-level type in JSON write (nil)");
    if (!(options & FragmentsAllowedWriting) && !object.isArray() && !object.isDictionary())
        throw Exception(InvalidArgumentException, "Invalid top-level type in JSON write");
    JSONWriter writer(options);
    std::string problem;
    if (!writer.write(object, 0, &problem)) {
        Error::set(error, kErrorDomain, kWriteInvalidError, "The data couldn\u2019t be written: " + problem);
        return std::nullopt;
    }
    return writer.take();
}

bool JSONSerialization::isValidJSONObject(const Value& object) {
    // Stricter than the writer with its fragments option: a bare string or number is not valid
    // here, whatever option the caller means to write with.
    if (!object.isArray() && !object.isDictionary()) return false;
    return isValidContent(object, 0);
}
