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
//
// A list written again and again with other values in the same places (an event's archive) is
// kept as a Layout: its objects' bytes, with the places of those values left open. The next such
// list is written from it without a lookup, as long as no value in an open place equals another
// of the list's objects of its kind (which the writer would have given once):
//
//   Bytes first = writer.write(top);
//   const auto layout = writer.layout(first, top, {leafObject, ...});   // the open places, in order
//   if (layout.takes(leaves)) length = BinaryPropertyListWriter::write(layout, leaves, room);  // in room's first bytes

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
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

    // A value for an open place of a Layout: what boolean(), integer(), ... would be given.
    struct Leaf {
        enum class Kind : std::uint8_t { Boolean, Integer, Unsigned, Real, String, Data };
        Kind kind;
        std::uint64_t bits = 0;  // Boolean 0 or 1, Integer, Unsigned, Real (the double's bits)
        std::string_view bytes;  // String, Data
        bool operator==(const Leaf&) const = default;
    };

    class Layout {
    public:
        // True when the leaves fit the open places: as many, and none equal to another leaf or
        // to one of the list's own objects of its kind, nor a string holding NUL.
        bool takes(std::span<const Leaf> leaves) const;

    private:
        friend class BinaryPropertyListWriter;
        static constexpr std::uint32_t kFixed = std::numeric_limits<std::uint32_t>::max();
        struct Piece {
            std::uint32_t leaf;  // the open place's leaf, or kFixed
            std::uint32_t end;   // kFixed: where the object's bytes end in fixed_
        };
        // One of the list's own scalars, strings or data: a leaf equal to it cannot stand apart.
        struct Own {
            std::uint64_t bits;
            std::string bytes;
        };
        std::vector<Piece> pieces_;  // one per object, in the list's order; none: takes nothing
        Bytes fixed_;                // the other objects' bytes, one after the other
        std::array<std::vector<Own>, static_cast<std::size_t>(Leaf::Kind::Data) + 1> own_;  // by the leaf kind they would stand for
        std::size_t leaves_ = 0;
        unsigned refSize_ = 1;
        Index top_ = 0;
    };

    // The list `written` by write(top), with object open[i] left open for leaf i. It takes nothing
    // when an open object is no scalar, string or data, or stands anywhere but in one place (the
    // writer gave a value once for several places that held it).
    Layout layout(const Bytes& written, Index top, std::span<const Index> open) const;
    // The list of the layout with the leaves in its open places (which it must take), written at
    // the start of `room`, which grows to hold it (what lies past the list is left as it was); its
    // length.
    static std::size_t write(const Layout& layout, std::span<const Leaf> leaves, Bytes& room);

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
    static void writeScalar(const Object& object, std::uint8_t*& out);
    static Object objectOf(const Leaf& leaf);
    static std::optional<Leaf> leafOf(const Object& object);
    // The offset table and trailer at `cursor`, after the objects; the list's length from `start`.
    static std::size_t finish(const std::uint8_t* start, std::uint8_t* cursor, std::span<const std::uint64_t> offsets, unsigned refSize,
                              Index top);

    std::string* problem_;
    std::vector<Object> objects_;
    std::vector<Index> refs_;
    std::vector<Slot> slots_;
    std::size_t slotsUsed_ = 0;
    std::size_t payloadBytes_ = 0;
    mutable std::vector<std::uint64_t> offsets_;  // write()'s, kept for the next list
};
