#pragma once
// BinaryPropertyListWriter: a binary property list ("bplist00") written object by object, in the
// platform's layout: each distinct string, number, date, data and UID is one object (equal ones
// are given once, by kind and value), a container is one object whatever holds it, and the objects
// go out in the order given, then the offset table and the trailer. PropertyListSerialization
// writes Values through it; the keyed archiver writes its objects straight into it.
//
//   BinaryPropertyListWriter writer(&problem);
//   const auto name = writer.string("name");                  // bytes kept by address until write()
//   const auto list = writer.openContainer(BinaryPropertyListWriter::Kind::Array, nullptr, 1, 0, &added);
//   writer.setRef(list, 0, name);
//   writer.close(list);
//   Bytes bytes = writer.write(list);                          // the top object
//
// Every call that makes an object gives kFailed, with *problem set, when it cannot be written (a
// string holding NUL, too many objects, containers nested too deeply or holding themselves).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

class BinaryPropertyListWriter {
public:
    using Index = std::uint32_t;
    static constexpr Index kFailed = std::numeric_limits<Index>::max();
    enum class Kind : std::uint8_t { Array, Dictionary };
    // The format's opening bytes and the length of its trailer (the reader checks both).
    static constexpr std::string_view kMagic = "bplist00";
    static constexpr std::size_t kTrailerSize = 32;

    explicit BinaryPropertyListWriter(std::string* problem);
    // Starts another list, keeping the room the last one took: a writer kept for many small lists
    // allocates nothing once warm. A writer that wrote a large list is better made anew.
    void reset(std::string* problem);
    bool holdsLargeList() const;

    Index boolean(bool value);
    Index integer(std::int64_t value);
    Index unsignedInteger(std::uint64_t value);  // above INT64_MAX: a 16-byte integer
    Index real(double value);
    Index date(double secondsSinceReferenceDate);
    Index uid(std::uint64_t value);
    // The bytes are read again by write(): they must stay where they are until then.
    Index string(std::string_view text);
    Index data(std::span<const std::uint8_t> bytes);

    // A container with `count` elements (a dictionary: `count` keys, then `count` values), whose
    // refs are set before write(). With an identity (a Value's node) a container opened again is
    // the same object (*added false), or a failure while it is still open: it holds itself.
    // Without one (nullptr) each container is an object of its own.
    Index openContainer(Kind kind, const void* identity, std::size_t count, std::size_t depth, bool* added);
    void setRef(Index container, std::size_t position, Index element) { refs_[objects_[container].b + position] = element; }
    void close(Index container) { objects_[container].open = false; }

    Bytes write(Index top) const;

private:
    enum class Type : std::uint8_t { False, True, Integer, Unsigned, Real, Date, UID, String, Data, Array, Dictionary };

    // What `a` and `b` hold depends on the type:
    //   scalars         a: the value's bits
    //   strings, data   a: the address of the bytes, b: their length
    //   containers      a: the identity (or 0), b: where its refs start in refs_
    struct Object {
        Type type;
        bool open;  // a container whose contents are being numbered (met again: a cycle)
        std::uint64_t a;
        std::uint64_t b;
        std::uint64_t count;  // containers: refs (keys and values for a dictionary)
    };

    // Open addressing over object indexes: the one object of equal scalars, strings or data, or of
    // the same container identity.
    struct Slot {
        Index index = kFailed;
        std::uint32_t hash = 0;
    };

    Index fail(const char* text);
    static std::uint32_t hashOf(Type type, std::uint64_t a, std::string_view bytes);
    bool sameKey(const Object& object, const Object& candidate, std::string_view bytes) const;
    void grow();
    Index intern(const Object& candidate, std::string_view bytes, bool* added);
    Index append(const Object& object);
    Index scalar(Type type, std::uint64_t bits);
    Index bytes(Type type, std::string_view bytes);
    void writeObject(const Object& object, unsigned refSize, std::uint8_t*& out) const;

    std::string* problem_;
    std::vector<Object> objects_;
    std::vector<Index> refs_;
    std::vector<Slot> slots_;
    std::size_t slotsUsed_ = 0;
    std::size_t payloadBytes_ = 0;
    mutable std::vector<std::uint64_t> offsets_;  // write()'s, kept for the next list
};
