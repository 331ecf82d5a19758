#include "platform/PropertyListSerialization.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <plist/plist.h>

namespace {

constexpr const char* kReadFailureText = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kBinaryTrailerSize = 32;

struct PlistFree {
    void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

void setReadError(Error* error, const std::string& problem) {
    Error::set(error, PropertyListSerialization::kErrorDomain, PropertyListSerialization::kReadCorruptError,
               kReadFailureText, Dictionary::make({{"NSDebugDescription", Value(problem)}}));
}

void setWriteError(Error* error, const std::string& problem) {
    Error::set(error, PropertyListSerialization::kErrorDomain, PropertyListSerialization::kWriteInvalidError,
               "Property list invalid for format: " + problem);
}

std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
    return value;
}

// --- Guards in front of libplist ------------------------------------------------------------
// libplist 2.2 recurses once per nesting level (so a deep file overflows the stack), copies an
// object each time it is referenced (so a small binary file of shared references expands without
// bound), and aborts on a dictionary key holding a NUL character. These checks look only at the
// structure libplist would walk and refuse such files; every other check is left to libplist.

class BinaryStructureCheck {
public:
    BinaryStructureCheck(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    bool run(std::string* problem) {
        if (!readTrailer(problem)) return false;
        return walk(problem);
    }

private:
    static constexpr std::uint64_t kMinimumExpansionLimit = 1u << 20;
    static constexpr std::uint64_t kExpansionPerObject = 64;

    bool readTrailer(std::string* problem) {
        if (size_ < kBinaryMagic.size() + 1 + 1 + kBinaryTrailerSize) return fail(problem, "binary property list too short");
        const std::uint8_t* trailer = bytes_ + size_ - kBinaryTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        objectCount_ = readBigEndian(trailer + 8, 8);
        topObject_ = readBigEndian(trailer + 16, 8);
        tableOffset_ = readBigEndian(trailer + 24, 8);
        const std::uint64_t tableLimit = size_ - kBinaryTrailerSize;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return fail(problem, "binary property list trailer has invalid integer sizes");
        if (tableOffset_ <= kBinaryMagic.size() || tableOffset_ > tableLimit)
            return fail(problem, "binary property list offset table out of range");
        if (objectCount_ == 0 || objectCount_ > (tableLimit - tableOffset_) / offsetSize_)
            return fail(problem, "binary property list object count out of range");
        if (topObject_ >= objectCount_) return fail(problem, "binary property list top object out of range");
        return true;
    }

    // The offset of an object, checked to lie between the header and the offset table.
    bool objectOffset(std::uint64_t object, std::uint64_t* offset, std::string* problem) const {
        *offset = readBigEndian(bytes_ + tableOffset_ + object * offsetSize_, offsetSize_);
        if (*offset < kBinaryMagic.size() || *offset >= tableOffset_)
            return fail(problem, "binary property list object offset out of range");
        return true;
    }

    // The element count of a container or string: the marker's low nibble, or an integer object
    // following it when the nibble is 0xF.
    bool readCount(std::uint8_t marker, std::uint64_t* position, std::uint64_t* count, std::string* problem) const {
        *count = marker & 0x0F;
        if (*count != 0x0F) return true;
        if (*position >= tableOffset_) return fail(problem, "binary property list length truncated");
        const std::uint8_t lengthMarker = bytes_[(*position)++];
        const std::uint64_t lengthSize = std::uint64_t(1) << (lengthMarker & 0x0F);
        if ((lengthMarker >> 4) != 0x1 || lengthSize > 8 || lengthSize > tableOffset_ - *position)
            return fail(problem, "binary property list length invalid");
        *count = readBigEndian(bytes_ + *position, lengthSize);
        *position += lengthSize;
        return true;
    }

    // Where a container keeps its references (keys, then values, for a dictionary).
    struct References {
        bool isContainer = false;
        std::uint64_t position = 0;
        std::uint64_t count = 0;
    };

    // The references of an object, checked to lie in the data and to name objects that exist;
    // a dictionary's keys are checked too. A leaf has none.
    bool references(std::uint64_t object, References* refs, std::string* problem) {
        std::uint64_t position = 0;
        if (!objectOffset(object, &position, problem)) return false;
        const std::uint8_t marker = bytes_[position++];
        const unsigned type = marker >> 4;
        *refs = References{};
        if (type != 0xA && type != 0xC && type != 0xD) return true;
        std::uint64_t count = 0;
        if (!readCount(marker, &position, &count, problem)) return false;
        const std::uint64_t perEntry = type == 0xD ? 2 : 1;
        if (count > (tableOffset_ - position) / refSize_ / perEntry)
            return fail(problem, "binary property list container runs past its data");
        *refs = References{true, position, count * perEntry};
        for (std::uint64_t i = 0; i < refs->count; ++i) {
            const std::uint64_t ref = reference(*refs, i);
            if (ref >= objectCount_) return fail(problem, "binary property list reference out of range");
            if (type == 0xD && i < count && !checkKey(ref, problem)) return false;
        }
        return true;
    }

    std::uint64_t reference(const References& refs, std::uint64_t index) const {
        return readBigEndian(bytes_ + refs.position + index * refSize_, refSize_);
    }

    // Dictionary keys must be strings; libplist 2.2 aborts on a key holding a NUL character.
    bool checkKey(std::uint64_t object, std::string* problem) {
        if (checkedKeys_.empty()) checkedKeys_.resize(objectCount_, false);
        if (checkedKeys_[object]) return true;
        std::uint64_t position = 0;
        if (!objectOffset(object, &position, problem)) return false;
        const std::uint8_t marker = bytes_[position++];
        const unsigned type = marker >> 4;
        if (type != 0x5 && type != 0x6) return fail(problem, "binary property list dictionary key is not a string");
        std::uint64_t count = 0;
        if (!readCount(marker, &position, &count, problem)) return false;
        const std::uint64_t unit = type == 0x6 ? 2 : 1;
        if (count > (tableOffset_ - position) / unit) return fail(problem, "binary property list string runs past its data");
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t* character = bytes_ + position + i * unit;
            if (character[0] == 0 && (unit == 1 || character[1] == 0))
                return fail(problem, "binary property list dictionary key holds a NUL character");
        }
        checkedKeys_[object] = true;
        return true;
    }

    // Depth-first over the objects reachable from the top, without recursion: finds cycles, the
    // deepest nesting, and how many nodes libplist would build (each reference copies its object).
    bool walk(std::string* problem) {
        enum class State : std::uint8_t { Unvisited, Open, Done };
        std::vector<State> state(objectCount_, State::Unvisited);
        std::vector<std::uint32_t> depth(objectCount_, 0);
        std::vector<std::uint64_t> nodes(objectCount_, 0);
        // objectCount_ is below the file size (at most 4 GiB), so the product cannot overflow.
        const std::uint64_t nodeLimit = std::max(kMinimumExpansionLimit, objectCount_ * kExpansionPerObject);

        struct Frame {
            std::uint64_t object;
            References refs;
            std::uint64_t next = 0;
            std::uint32_t deepestChild = 0;
            std::uint64_t total = 1;
        };
        std::vector<Frame> stack;
        // Opens a container on the stack; a leaf is finished at once.
        auto visit = [&](std::uint64_t object) {
            References refs;
            if (!references(object, &refs, problem)) return false;
            if (refs.isContainer) {
                state[object] = State::Open;
                stack.push_back(Frame{object, refs});
            } else {
                state[object] = State::Done;
                nodes[object] = 1;
            }
            return true;
        };
        if (!visit(topObject_)) return false;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.next < frame.refs.count) {
                const std::uint64_t child = reference(frame.refs, frame.next);
                if (state[child] == State::Open) return fail(problem, "binary property list references itself");
                if (state[child] == State::Unvisited) {
                    if (!visit(child)) return false;
                    if (state[child] == State::Open) continue;  // comes back here once the child is done
                }
                frame.deepestChild = std::max(frame.deepestChild, depth[child]);
                frame.total = std::min(nodeLimit + 1, frame.total + nodes[child]);
                ++frame.next;
                continue;
            }
            depth[frame.object] = frame.deepestChild + 1;
            nodes[frame.object] = frame.total;
            state[frame.object] = State::Done;
            if (depth[frame.object] > PropertyListSerialization::kMaximumDepth)
                return fail(problem, "binary property list nested too deeply");
            if (frame.total > nodeLimit) return fail(problem, "binary property list expands too far through shared references");
            stack.pop_back();
        }
        return true;
    }

    static bool fail(std::string* problem, const char* text) {
        *problem = text;
        return false;
    }

    const std::uint8_t* bytes_;
    std::size_t size_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t topObject_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::vector<bool> checkedKeys_;
};

// XML nesting depth, counted over the <array> and <dict> tags outside comments and CDATA, and
// the closing </plist>: libplist 2.2 accepts a document cut off inside that last tag.
bool checkXmlStructure(std::string_view text, std::string* problem) {
    std::size_t depth = 0;
    bool sawPlistOpen = false;
    bool sawPlistClose = false;
    std::size_t i = 0;
    auto skipPast = [&](std::string_view terminator) {
        const std::size_t end = text.find(terminator, i);
        i = end == std::string_view::npos ? text.size() : end + terminator.size();
    };
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            skipPast(">");
        } else {
            const bool closing = rest.starts_with("</");
            const std::size_t nameStart = closing ? 2 : 1;
            std::size_t nameEnd = nameStart;
            while (nameEnd < rest.size() && std::string_view(" \t\r\n/>").find(rest[nameEnd]) == std::string_view::npos) ++nameEnd;
            const std::string_view name = rest.substr(nameStart, nameEnd - nameStart);
            const std::size_t close = rest.find('>');
            const bool selfClosing = close != std::string_view::npos && close > 0 && rest[close - 1] == '/';
            if (name == "array" || name == "dict") {
                if (closing) {
                    if (depth > 0) --depth;
                } else if (!selfClosing && ++depth > PropertyListSerialization::kMaximumDepth) {
                    *problem = "XML property list nested too deeply";
                    return false;
                }
            } else if (name == "plist") {
                if (closing) sawPlistClose = close != std::string_view::npos;
                else if (!selfClosing) sawPlistOpen = true;
            }
            i += close == std::string_view::npos ? rest.size() : close + 1;
        }
    }
    if (sawPlistOpen && !sawPlistClose) {
        *problem = "XML property list ends before </plist>";
        return false;
    }
    return true;
}

// --- Exact dates and large unsigned integers ------------------------------------------------
// libplist 2.2 keeps a date as a double but its API trades it as 32-bit seconds plus microseconds,
// and it writes every integer created through its API as a signed 64-bit one. A one-object binary
// property list carries the exact form both ways.

Bytes singleObjectBinary(const std::uint8_t* object, std::size_t size) {
    Bytes bytes(kBinaryMagic.begin(), kBinaryMagic.end());
    bytes.insert(bytes.end(), object, object + size);
    const std::size_t tableOffset = bytes.size();
    bytes.push_back(static_cast<std::uint8_t>(kBinaryMagic.size()));  // the offset of object 0
    const std::uint8_t trailerHead[8] = {0, 0, 0, 0, 0, 0, 1, 1};       // 1-byte offsets and references
    bytes.insert(bytes.end(), trailerHead, trailerHead + 8);
    for (std::uint64_t field : {std::uint64_t(1), std::uint64_t(0), std::uint64_t(tableOffset)})
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(field >> shift));
    return bytes;
}

plist_t nodeFromSingleObject(const std::uint8_t* object, std::size_t size) {
    const Bytes bytes = singleObjectBinary(object, size);
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &node);
    return node;
}

plist_t newDateNode(double secondsSinceReferenceDate) {
    std::uint8_t object[9] = {0x33};
    const auto bits = std::bit_cast<std::uint64_t>(secondsSinceReferenceDate);
    for (int i = 0; i < 8; ++i) object[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    return nodeFromSingleObject(object, sizeof object);
}

plist_t newUnsignedNode(std::uint64_t value) {
    std::uint8_t object[17] = {0x14};  // a 128-bit integer, high half zero
    for (int i = 0; i < 8; ++i) object[9 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return nodeFromSingleObject(object, sizeof object);
}

std::optional<double> exactDate(plist_t node) {
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &out, &length);
    if (!out) return std::nullopt;
    std::unique_ptr<char, decltype(&plist_to_bin_free)> owned(out, &plist_to_bin_free);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(out);
    if (length < kBinaryMagic.size() + 9 + kBinaryTrailerSize || bytes[kBinaryMagic.size()] != 0x33) return std::nullopt;
    return std::bit_cast<double>(readBigEndian(bytes + kBinaryMagic.size() + 1, 8));
}

// libplist marks an integer read as a 128-bit value (one above INT64_MAX) by its stored width;
// the only public view of that width is comparison with a node of the ordinary width.
bool isWideUnsigned(plist_t node, std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    PlistPtr ordinary(plist_new_uint(value));
    return !plist_compare_node_value(node, ordinary.get());
}

// --- libplist nodes to Values ---------------------------------------------------------------

class NodeReader {
public:
    explicit NodeReader(bool mutableContainers) : mutableContainers_(mutableContainers) {}

    Value read(plist_t node, std::size_t depth, std::string* problem) {
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return Value(value != 0);
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            if (isWideUnsigned(node, value)) return Value(value);
            return Value(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return Value(value);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return Value(std::string(text ? text : "", text ? length : 0));
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            if (!bytes) return Value(Bytes());
            return Value(Bytes(bytes, bytes + length));
        }
        case PLIST_DATE: {
            const auto seconds = exactDate(node);
            if (!seconds) break;
            return Value(Date::dateWithTimeIntervalSinceReferenceDate(*seconds));
        }
        case PLIST_UID: {
            std::uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return PropertyListSerialization::uidValue(value);
        }
        case PLIST_ARRAY: return readArray(node, depth, problem);
        case PLIST_DICT: return readDictionary(node, depth, problem);
        case PLIST_KEY:
        case PLIST_NONE: break;
        }
        *problem = "unexpected node in property list";
        return Value();
    }

private:
    bool enter(std::size_t depth, std::string* problem) const {
        if (depth < PropertyListSerialization::kMaximumDepth) return true;
        *problem = "property list nested too deeply";
        return false;
    }

    Value readArray(plist_t node, std::size_t depth, std::string* problem) {
        if (!enter(depth, problem)) return Value();
        std::vector<Value> values;
        values.reserve(plist_array_get_size(node));
        plist_array_iter iterator = nullptr;
        plist_array_new_iter(node, &iterator);
        std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, iterator, &item);
            if (!item) break;
            Value value = read(item, depth + 1, problem);
            if (value.isNil()) return Value();
            values.push_back(std::move(value));
        }
        if (mutableContainers_) return MutableArray::make(std::move(values));
        return Array::make(std::move(values));
    }

    Value readDictionary(plist_t node, std::size_t depth, std::string* problem) {
        if (!enter(depth, problem)) return Value();
        MutableDictionary dictionary = MutableDictionary::make();
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            if (!key) break;
            std::unique_ptr<char, decltype(&std::free)> ownedKey(key, &std::free);
            if (!item) break;
            Value value = read(item, depth + 1, problem);
            if (value.isNil()) return Value();
            dictionary.setObject(std::move(value), key);
        }
        if (mutableContainers_) return dictionary;
        return dictionary.copy();
    }

    bool mutableContainers_;
};

// --- Values to libplist nodes ---------------------------------------------------------------

class NodeWriter {
public:
    // A cycle of mutable containers shows as nesting past the depth limit.
    PlistPtr write(const Value& value, std::size_t depth, std::string* problem) {
        switch (value.kind()) {
        case Value::Kind::Nil: *problem = "nil is not an object"; return nullptr;
        case Value::Kind::Null: *problem = "property lists cannot contain objects of type 'NSNull'"; return nullptr;
        case Value::Kind::Set: *problem = "property lists cannot contain objects of type 'NSSet'"; return nullptr;
        case Value::Kind::Boolean: return PlistPtr(plist_new_bool(*value.asBool() ? 1 : 0));
        case Value::Kind::Integer:
            if (value.isUnsignedInteger()) return PlistPtr(newUnsignedNode(*value.asUnsigned()));
            return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(*value.asInteger())));
        case Value::Kind::Real: return PlistPtr(plist_new_real(*value.asDouble()));
        case Value::Kind::String: {
            const std::string& text = *value.stringPointer();
            if (!checkText(text, problem)) return nullptr;
            return PlistPtr(plist_new_string(text.c_str()));
        }
        case Value::Kind::Data: {
            const auto bytes = value.asData();
            return PlistPtr(plist_new_data(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        }
        case Value::Kind::Date: return PlistPtr(newDateNode(value.asDate()->timeIntervalSinceReferenceDate()));
        case Value::Kind::Array: return writeArray(*value.asArray(), depth, problem);
        case Value::Kind::Dictionary: return writeDictionary(*value.asDictionary(), depth, problem);
        }
        *problem = "unknown value";
        return nullptr;
    }

private:
    static bool checkText(const std::string& text, std::string* problem) {
        if (text.find('\0') == std::string::npos) return true;
        *problem = "strings with a NUL character cannot be written";
        return false;
    }

    bool enter(std::size_t depth, std::string* problem) const {
        if (depth < PropertyListSerialization::kMaximumDepth) return true;
        *problem = "containers nested too deeply or containing themselves";
        return false;
    }

    PlistPtr writeArray(const Array& array, std::size_t depth, std::string* problem) {
        if (!enter(depth, problem)) return nullptr;
        PlistPtr node(plist_new_array());
        for (const Value& element : array) {
            PlistPtr child = write(element, depth + 1, problem);
            if (!child) return nullptr;
            plist_array_append_item(node.get(), child.release());
        }
        return node;
    }

    PlistPtr writeDictionary(const Dictionary& dictionary, std::size_t depth, std::string* problem) {
        if (const auto uid = PropertyListSerialization::uidFromValue(Value(dictionary)))
            return PlistPtr(plist_new_uid(*uid));
        if (!enter(depth, problem)) return nullptr;
        PlistPtr node(plist_new_dict());
        for (const DictionaryEntry& entry : dictionary) {
            if (!checkText(entry.key, problem)) return nullptr;
            PlistPtr child = write(entry.value, depth + 1, problem);
            if (!child) return nullptr;
            plist_dict_set_item(node.get(), entry.key.c_str(), child.release());
        }
        return node;
    }
};

}  // namespace

Value PropertyListSerialization::uidValue(std::uint64_t uid) { return Dictionary::make({{kUIDKey, Value(uid)}}); }

std::optional<std::uint64_t> PropertyListSerialization::uidFromValue(const Value& value) {
    const auto dictionary = value.asDictionary();
    if (!dictionary || dictionary->count() != 1) return std::nullopt;
    const Value uid = dictionary->objectForKey(kUIDKey);
    if (!uid.isInteger()) return std::nullopt;
    if (uid.isUnsignedInteger()) return uid.asUnsigned();
    const std::int64_t signedUid = *uid.asInteger();
    if (signedUid < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signedUid);
}

Value PropertyListSerialization::propertyListWithData(const Bytes& data, PropertyListMutability mutability,
                                                      PropertyListFormat* format, Error* error) {
    if (data.empty()) {
        setReadError(error, "empty data");
        return Value();
    }
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        setReadError(error, "property list larger than 4 GiB");
        return Value();
    }
    const auto* chars = reinterpret_cast<const char*>(data.data());
    const auto length = static_cast<std::uint32_t>(data.size());
    const bool binary = std::string_view(chars, data.size()).starts_with(kBinaryMagic);

    std::string problem;
    plist_t parsed = nullptr;
    if (binary) {
        if (!BinaryStructureCheck(data.data(), data.size()).run(&problem)) {
            setReadError(error, problem);
            return Value();
        }
        plist_from_bin(chars, length, &parsed);
    } else {
        if (!checkXmlStructure(std::string_view(chars, data.size()), &problem)) {
            setReadError(error, problem);
            return Value();
        }
        plist_from_xml(chars, length, &parsed);
    }
    PlistPtr root(parsed);
    if (!root) {
        setReadError(error, binary ? "corrupt binary property list" : "corrupt or truncated XML property list");
        return Value();
    }

    NodeReader reader(mutability != PropertyListMutability::Immutable);
    Value value = reader.read(root.get(), 0, &problem);
    if (value.isNil()) {
        setReadError(error, problem);
        return Value();
    }
    if (format) *format = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;
    return value;
}

std::optional<Bytes> PropertyListSerialization::dataWithPropertyList(const Value& plist, PropertyListFormat format, Error* error) {
    std::string problem;
    PlistPtr root = NodeWriter().write(plist, 0, &problem);
    if (!root) {
        setWriteError(error, problem);
        return std::nullopt;
    }
    char* out = nullptr;
    std::uint32_t length = 0;
    if (format == PropertyListFormat::Binary) plist_to_bin(root.get(), &out, &length);
    else plist_to_xml(root.get(), &out, &length);
    if (!out) {
        setWriteError(error, "the property list could not be encoded");
        return std::nullopt;
    }
    Bytes bytes(out, out + length);
    if (format == PropertyListFormat::Binary) plist_to_bin_free(out);
    else plist_to_xml_free(out);
    return bytes;
}
