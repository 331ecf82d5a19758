/*
 * Builds a binary property list in two stages: values are collected as numbered objects, then
 * written in one pass, followed by an offset table and a trailer. Equal scalars, strings and data,
 * and containers of one identity, are stored once through a hash table. Strings and data are held
 * by address, so the caller's bytes must stay alive and unchanged until the list is written. A
 * written list can become a layout, whose fixed bytes are copied while its open leaves take new
 * values. Both ways of writing size the buffer by an upper bound first, because the cursor
 * functions check nothing.
 */
#include "platform/BinaryPropertyListWriter.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <boost/container/small_vector.hpp>

#include "platform/PropertyListSerialization.h"
#include "platform/ShortTextHash.h"
#include "platform/Utf16.h"

namespace {

// The fewest of 1, 2, 4 or 8 bytes that hold the number.
unsigned bytesFor(std::uint64_t value) {
    // 255 still fits one byte and 256 takes two.
    if (value < (std::uint64_t(1) << 8)) return 1;
    if (value < (std::uint64_t(1) << 16)) return 2;
    if (value < (std::uint64_t(1) << 32)) return 4;
    return 8;
}

// The bytes go through a cursor into room sized beforehand for the whole list (the bound write()
// computes): no capacity check per byte. A number of 1, 2, 4 or 8 bytes is one store.
template <class Number>
void putSwapped(std::uint8_t*& out, Number number) {
    // The swaps below give big-endian output only on a little-endian machine, so another one fails
    // to compile instead of writing wrong numbers. memcpy is used because the cursor may be
    // unaligned.
    static_assert(std::endian::native == std::endian::little);
    if constexpr (sizeof number == 2) number = __builtin_bswap16(number);
    if constexpr (sizeof number == 4) number = __builtin_bswap32(number);
    if constexpr (sizeof number == 8) number = __builtin_bswap64(number);
    std::memcpy(out, &number, sizeof number);
    out += sizeof number;
}

void putBigEndian(std::uint8_t*& out, std::uint64_t value, unsigned size) {
    switch (size) {
    case 1: *out++ = static_cast<std::uint8_t>(value); break;
    case 2: putSwapped(out, static_cast<std::uint16_t>(value)); break;
    case 4: putSwapped(out, static_cast<std::uint32_t>(value)); break;
    default: putSwapped(out, value); break;
    }
}

// Numbers of one size (refs, offsets): the size is chosen once for all of them.
template <class Number>
void putBigEndianList(std::uint8_t*& out, const Number* numbers, std::size_t count, unsigned size) {
    const Number* const end = numbers + count;
    switch (size) {
    case 1:
        for (; numbers != end; ++numbers) *out++ = static_cast<std::uint8_t>(*numbers);
        break;
    case 2:
        for (; numbers != end; ++numbers) putSwapped(out, static_cast<std::uint16_t>(*numbers));
        break;
    case 4:
        for (; numbers != end; ++numbers) putSwapped(out, static_cast<std::uint32_t>(*numbers));
        break;
    default:
        for (; numbers != end; ++numbers) putSwapped(out, static_cast<std::uint64_t>(*numbers));
        break;
    }
}

// Non-negative integers in the fewest bytes; negative ones always in eight, as the platform writes.
void putInteger(std::uint8_t*& out, std::int64_t value) {
    // 300 takes 2 bytes: the marker's low bits hold the power of two, 1, so the output is 0x11
    // 0x01 0x2C. -1 takes 8 bytes: 0x13 and eight times 0xFF.
    const unsigned size = value < 0 ? 8 : bytesFor(static_cast<std::uint64_t>(value));
    *out++ = static_cast<std::uint8_t>(0x10 | std::countr_zero(size));
    putBigEndian(out, static_cast<std::uint64_t>(value), size);
}

// A marker with its count in the low nibble, or 0xF and the count as an integer object.
void putMarker(std::uint8_t*& out, std::uint8_t type, std::uint64_t count) {
    // A count of 15 does not fit the nibble, because 0xF there announces a separate count. A
    // 20-character ASCII string therefore starts with 0x5F 0x10 0x14.
    if (count < 15) {
        *out++ = static_cast<std::uint8_t>(type << 4 | count);
        return;
    }
    *out++ = static_cast<std::uint8_t>(type << 4 | 0xF);
    putInteger(out, static_cast<std::int64_t>(count));
}

void putBytes(std::uint8_t*& out, std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
}

void putString(std::uint8_t*& out, std::string_view text) {
    // ASCII text takes one byte per character. One other character turns the whole string into
    // UTF-16, whose marker counts 16-bit units, not bytes or characters: a surrogate pair counts
    // as two.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        putMarker(out, 0x5, text.size());
        putBytes(out, text);
        return;
    }
    const std::u16string units = toUtf16(text);
    putMarker(out, 0x6, units.size());
    for (char16_t unit : units) putBigEndian(out, unit, 2);
}

// A writer that wrote a list of more objects than this holds a large list's room.
constexpr std::size_t kKeptObjects = 4096;

}  // namespace

// Room for a small list (an event's archive is a few dozen objects) from the start.
BinaryPropertyListWriter::BinaryPropertyListWriter(std::string* problem) : problem_(problem) {
    objects_.reserve(64);
    refs_.reserve(128);
    grow();
}

// Keeps the allocated room for the next list. The slots have to be emptied along with the objects,
// since they hold indices into them. The problem pointer must not be null, because fail writes
// through it unchecked.
void BinaryPropertyListWriter::reset(std::string* problem) {
    problem_ = problem;
    objects_.clear();
    refs_.clear();
    std::fill(slots_.begin(), slots_.end(), Slot{});
    slotsUsed_ = 0;
    payloadBytes_ = 0;
}

// Capacity survives a reset, so this tells how large a list the writer has held, not how large the
// present one is. For refs the limit is 4 * 4096 = 16384.
bool BinaryPropertyListWriter::holdsLargeList() const { return objects_.capacity() > kKeptObjects || refs_.capacity() > 4 * kKeptObjects; }

BinaryPropertyListWriter::Index BinaryPropertyListWriter::boolean(bool value) { return scalar(value ? Type::True : Type::False, 0); }

BinaryPropertyListWriter::Index BinaryPropertyListWriter::integer(std::int64_t value) {
    return scalar(Type::Integer, static_cast<std::uint64_t>(value));
}

BinaryPropertyListWriter::Index BinaryPropertyListWriter::unsignedInteger(std::uint64_t value) { return scalar(Type::Unsigned, value); }

// Reals are compared by their bits, not as numbers: 0.0 and -0.0 stay two objects, while two NaNs
// with the same bits become one.
BinaryPropertyListWriter::Index BinaryPropertyListWriter::real(double value) { return scalar(Type::Real, std::bit_cast<std::uint64_t>(value)); }

// A date and a real with the same bits stay apart, because the type is part of the key.
BinaryPropertyListWriter::Index BinaryPropertyListWriter::date(double secondsSinceReferenceDate) {
    return scalar(Type::Date, std::bit_cast<std::uint64_t>(secondsSinceReferenceDate));
}

BinaryPropertyListWriter::Index BinaryPropertyListWriter::uid(std::uint64_t value) { return scalar(Type::UID, value); }

BinaryPropertyListWriter::Index BinaryPropertyListWriter::string(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail("strings with a NUL character cannot be written");
    return bytes(Type::String, text);
}

BinaryPropertyListWriter::Index BinaryPropertyListWriter::data(std::span<const std::uint8_t> data) {
    return bytes(Type::Data, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// Adds a container and reserves its refs, one per array element or two per dictionary entry, to be
// filled in afterwards. With *added false there is nothing to fill: the call failed or the
// container is already known. A null identity is not looked up, so it makes a new container at
// each call.
BinaryPropertyListWriter::Index BinaryPropertyListWriter::openContainer(Kind kind, const void* identity, std::size_t count,
                                                                        std::size_t depth, bool* added) {
    *added = false;
    if (depth >= PropertyListSerialization::kMaximumDepth) return fail("containers nested too deeply or containing themselves");
    const Type type = kind == Kind::Array ? Type::Array : Type::Dictionary;
    const std::size_t refCount = kind == Kind::Array ? count : count * 2;
    // The refs start at the present end of refs_, which grows only once the object is in. An array
    // of 3 opened at size 10 owns 10 to 12, and a container opened inside it starts at 13, so each
    // run stays contiguous.
    const Object object{type, true, reinterpret_cast<std::uint64_t>(identity), refs_.size(), refCount};
    Index index;
    if (identity) {
        index = intern(object, {}, added);
        if (index == kFailed) return kFailed;
        // Meeting an identity that is still open means that the container lies inside itself,
        // which would have no end. A closed one is shared by its index.
        if (!*added) return objects_[index].open ? fail("containers nested too deeply or containing themselves") : index;
    } else {
        index = append(object);
        if (index == kFailed) return kFailed;
        *added = true;
    }
    refs_.resize(refs_.size() + refCount);
    return index;
}

Bytes BinaryPropertyListWriter::write(Index top) const {
    // Taken from the number of objects, not the highest index: 256 objects use 2-byte refs
    // although index 255 would fit one byte. Layouts and the trailer use the same rule.
    const unsigned refSize = bytesFor(objects_.size());
    // At most 17 bytes of marker and length, and 8 of offset, per object.
    Bytes out(kMagic.size() + objects_.size() * (17 + 8) + payloadBytes_ + refs_.size() * refSize + kTrailerSize);
    std::uint8_t* cursor = out.data();
    putBytes(cursor, kMagic);
    // The offsets stay in the writer after the call because layout reads them, so a layout has to
    // be made from the latest write, before objects are added.
    offsets_.clear();
    for (const Object& object : objects_) {
        offsets_.push_back(static_cast<std::uint64_t>(cursor - out.data()));
        writeObject(object, refSize, cursor);
    }
    // The buffer was sized for the worst case; this cuts it to the length really written.
    out.resize(finish(out.data(), cursor, offsets_, refSize, top));
    return out;
}

std::size_t BinaryPropertyListWriter::finish(const std::uint8_t* start, std::uint8_t* cursor, std::span<const std::uint64_t> offsets,
                                             unsigned refSize, Index top) {
    const std::uint64_t tableOffset = static_cast<std::uint64_t>(cursor - start);
    // The table lies behind the objects, so a size that holds its own offset holds theirs too. A
    // table at byte 300 gives 2-byte offsets.
    const unsigned offsetSize = bytesFor(tableOffset);
    putBigEndianList(cursor, offsets.data(), offsets.size(), offsetSize);
    const std::uint8_t trailerHead[8] = {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(offsetSize), static_cast<std::uint8_t>(refSize)};
    putBytes(cursor, std::string_view(reinterpret_cast<const char*>(trailerHead), 8));
    putBigEndian(cursor, offsets.size(), 8);
    putBigEndian(cursor, top, 8);
    putBigEndian(cursor, tableOffset, 8);
    return static_cast<std::size_t>(cursor - start);
}

// Turns a written list into a pattern in which the open objects can be given new values. An empty
// layout is the refusal, and takes then answers false.
BinaryPropertyListWriter::Layout BinaryPropertyListWriter::layout(const Bytes& written, Index top, std::span<const Index> open) const {
    Layout layout;
    std::vector<std::uint32_t> leafAt(objects_.size(), Layout::kFixed);
    std::vector<std::uint32_t> uses(objects_.size(), 0);
    // Counts how often each object is referred to, so the containers' refs must have been filled
    // in by now.
    for (const Index ref : refs_) ++uses[ref];
    for (std::size_t leaf = 0; leaf < open.size(); ++leaf) {
        const Index object = open[leaf];
        // An open object must exist, be named once, be of a kind that a leaf can carry and have
        // exactly one use. With two uses, a new value for one place would also change the other.
        if (object >= objects_.size() || leafAt[object] != Layout::kFixed || uses[object] != 1 || !leafOf(objects_[object])) return Layout();
        leafAt[object] = static_cast<std::uint32_t>(leaf);
    }
    // The objects end where the offset table starts, which the trailer's last number gives.
    if (written.size() < kMagic.size() + kTrailerSize || offsets_.empty() || offsets_.size() != objects_.size()) return Layout();
    std::uint64_t tableOffset = 0;
    // The trailer's last 8 bytes are read as one big-endian number: the ending 0x01 0x2C after six
    // zeros gives 300.
    for (std::size_t i = written.size() - 8; i < written.size(); ++i) tableOffset = tableOffset << 8 | written[i];
    if (tableOffset < offsets_.back() || tableOffset > written.size()) return Layout();
    layout.pieces_.reserve(objects_.size());
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        if (leafAt[i] != Layout::kFixed) {
            layout.pieces_.push_back({leafAt[i], 0});
            continue;
        }
        // An object ends where the next one begins, and the last one ends at the offset table.
        const std::uint64_t end = i + 1 < objects_.size() ? offsets_[i + 1] : tableOffset;
        layout.fixed_.insert(layout.fixed_.end(), written.begin() + static_cast<std::ptrdiff_t>(offsets_[i]),
                             written.begin() + static_cast<std::ptrdiff_t>(end));
        // The end is counted from the start of fixed_, over the earlier fixed pieces too: objects
        // of 5 and 3 bytes get the ends 5 and 8.
        layout.pieces_.push_back({Layout::kFixed, static_cast<std::uint32_t>(layout.fixed_.size())});
        // The values that stay fixed are kept so that takes can compare new leaves with them.
        // Their bytes are copied, as the layout may outlive the text they came from.
        if (const std::optional<Leaf> own = leafOf(objects_[i]))
            layout.own_[static_cast<std::size_t>(own->kind)].push_back({own->bits, std::string(own->bytes)});
    }
    layout.leaves_ = open.size();
    layout.refSize_ = bytesFor(objects_.size());
    layout.top_ = top;
    return layout;
}

// A leaf equal to another leaf or to a fixed value is refused: the collecting writer would store
// both as one object, while the layout has a place for each. Strings with a NUL are refused as in
// string().
bool BinaryPropertyListWriter::Layout::takes(std::span<const Leaf> leaves) const {
    if (pieces_.empty() || leaves.size() != leaves_) return false;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const Leaf& leaf = leaves[i];
        if (leaf.kind == Leaf::Kind::String && leaf.bytes.find('\0') != std::string_view::npos) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (leaves[j] == leaf) return false;
        for (const Own& own : own_[static_cast<std::size_t>(leaf.kind)])
            if (own.bits == leaf.bits && own.bytes == leaf.bytes) return false;
    }
    return true;
}

// Expects leaves that takes has accepted, since their number is not checked here. The list is at
// the start of room, which may be larger; the result is its length.
std::size_t BinaryPropertyListWriter::write(const Layout& layout, std::span<const Leaf> leaves, Bytes& room) {
    // A leaf takes at most 17 bytes of marker and length and its bytes twice over (UTF-16).
    std::size_t bound = kMagic.size() + layout.fixed_.size() + layout.pieces_.size() * 8 + kTrailerSize;
    for (const Leaf& leaf : leaves) bound += 17 + 2 * leaf.bytes.size();
    // Grown only: the room of the thread's last list is reused without filling it again.
    if (room.size() < bound) room.resize(std::max(bound, 2 * room.size()));
    // Taken after the resize, which may move the buffer.
    std::uint8_t* const start = room.data();
    std::uint8_t* cursor = start;
    putBytes(cursor, kMagic);
    // One offset per piece, stored through a cursor: a push per object was a quarter of the write.
    boost::container::small_vector<std::uint64_t, 64> offsets(layout.pieces_.size(), boost::container::default_init);
    std::uint64_t* offset = offsets.data();
    std::uint32_t fixedAt = 0;
    for (auto piece = layout.pieces_.begin(); piece != layout.pieces_.end();) {
        if (piece->leaf != Layout::kFixed) {
            *offset++ = static_cast<std::uint64_t>(cursor - start);
            writeScalar(objectOf(leaves[piece->leaf]), cursor);
            ++piece;
            continue;
        }
        // The fixed objects between two open places go in one copy.
        const std::uint64_t runAt = static_cast<std::uint64_t>(cursor - start);
        // fixedAt runs on through fixed_ from run to run. With the ends 5 and 8 and a run that
        // starts at byte 8 of the list, the offsets are 8 and 8 + 5 = 13, and one copy moves 8
        // bytes.
        const std::uint32_t runStart = fixedAt;
        for (; piece != layout.pieces_.end() && piece->leaf == Layout::kFixed; ++piece) {
            *offset++ = runAt + (fixedAt - runStart);
            fixedAt = piece->end;
        }
        std::memcpy(cursor, layout.fixed_.data() + runStart, fixedAt - runStart);
        cursor += fixedAt - runStart;
    }
    return finish(start, cursor, offsets, layout.refSize_, layout.top_);
}

// The object holds only the address of a string or data, so the leaf's bytes must outlive its use.
BinaryPropertyListWriter::Object BinaryPropertyListWriter::objectOf(const Leaf& leaf) {
    // Empty data may have no address: the bytes are read from one all the same.
    const auto address = reinterpret_cast<std::uint64_t>(leaf.bytes.data() ? leaf.bytes.data() : "");
    switch (leaf.kind) {
    case Leaf::Kind::Boolean: return Object{leaf.bits ? Type::True : Type::False, false, 0, 0, 0};
    case Leaf::Kind::Integer: return Object{Type::Integer, false, leaf.bits, 0, 0};
    case Leaf::Kind::Unsigned: return Object{Type::Unsigned, false, leaf.bits, 0, 0};
    case Leaf::Kind::Real: return Object{Type::Real, false, leaf.bits, 0, 0};
    case Leaf::Kind::String: return Object{Type::String, false, address, leaf.bytes.size(), 0};
    case Leaf::Kind::Data: return Object{Type::Data, false, address, leaf.bytes.size(), 0};
    }
    return Object{Type::False, false, 0, 0, 0};
}

std::optional<BinaryPropertyListWriter::Leaf> BinaryPropertyListWriter::leafOf(const Object& object) {
    // For types other than string and data this view is made from bits that are no address, so it
    // must not be read there.
    const std::string_view bytes(reinterpret_cast<const char*>(object.a), object.b);
    switch (object.type) {
    case Type::False: return Leaf{Leaf::Kind::Boolean, 0, {}};
    case Type::True: return Leaf{Leaf::Kind::Boolean, 1, {}};
    case Type::Integer: return Leaf{Leaf::Kind::Integer, object.a, {}};
    case Type::Unsigned: return Leaf{Leaf::Kind::Unsigned, object.a, {}};
    case Type::Real: return Leaf{Leaf::Kind::Real, object.a, {}};
    case Type::String: return Leaf{Leaf::Kind::String, 0, bytes};
    case Type::Data: return Leaf{Leaf::Kind::Data, 0, bytes};
    // These types have no leaf form, so they cannot be left open in a layout.
    case Type::Date:
    case Type::UID:
    case Type::Array:
    case Type::Dictionary: break;
    }
    return std::nullopt;
}

BinaryPropertyListWriter::Index BinaryPropertyListWriter::fail(const char* text) {
    *problem_ = text;
    return kFailed;
}

std::uint32_t BinaryPropertyListWriter::hashOf(Type type, std::uint64_t a, std::string_view bytes) {
    // A null data pointer, not an empty length, marks a key made of bits. An empty string
    // therefore needs a real address to be hashed as text.
    std::uint64_t x = bytes.data() ? shortTextHash(bytes) : a;
    x = (x ^ static_cast<std::uint64_t>(type)) * 0xFF51AFD7ED558CCDull;
    // The shifts and the multiplication carry the high bits down, because the table takes its
    // position from the low ones.
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return static_cast<std::uint32_t>(x);
}

bool BinaryPropertyListWriter::sameKey(const Object& object, const Object& candidate, std::string_view bytes) const {
    if (object.type != candidate.type) return false;
    if (!bytes.data()) return object.a == candidate.a;
    // Strings and data are compared by content, so equal text at two addresses is one object.
    return object.b == bytes.size() && std::memcmp(reinterpret_cast<const void*>(object.a), bytes.data(), bytes.size()) == 0;
}

void BinaryPropertyListWriter::grow() {
    // Small to start with: most lists written are a few dozen objects (an event's archive).
    std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.index == kFailed) continue;
        // The stored hash is enough to place an entry again. Nothing is compared, since the
        // entries are already distinct.
        std::size_t i = slot.hash & mask;
        while (slots_[i].index != kFailed) i = (i + 1) & mask;
        slots_[i] = slot;
    }
}

// The object equal to the candidate (strings and data: `bytes`, else its type and `a`), added
// when there is none yet (*added then true).
BinaryPropertyListWriter::Index BinaryPropertyListWriter::intern(const Object& candidate, std::string_view bytes, bool* added) {
    *added = false;
    // At most half of the slots are used, so the search below meets an empty one and ends. With 64
    // slots the 33rd entry makes the table grow.
    if ((slotsUsed_ + 1) * 2 > slots_.size()) grow();
    const std::uint32_t hash = hashOf(candidate.type, candidate.a, bytes);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.index == kFailed) {
            // The object is appended before the slot is taken, so a failure leaves the table as it
            // was.
            const Index index = append(candidate);
            if (index == kFailed) return kFailed;
            slot = Slot{index, hash};
            ++slotsUsed_;
            *added = true;
            return index;
        }
        if (slot.hash == hash && sameKey(objects_[slot.index], candidate, bytes)) return slot.index;
    }
}

BinaryPropertyListWriter::Index BinaryPropertyListWriter::append(const Object& object) {
    // kFailed also marks an empty slot, so no object may get it as its index.
    if (objects_.size() >= kFailed - 1) return fail("too many objects for one property list");
    objects_.push_back(object);
    return static_cast<Index>(objects_.size() - 1);
}

BinaryPropertyListWriter::Index BinaryPropertyListWriter::scalar(Type type, std::uint64_t bits) {
    bool added = false;
    // The default view has a null address, which makes the bits the key.
    return intern(Object{type, false, bits, 0, 0}, {}, &added);
}

BinaryPropertyListWriter::Index BinaryPropertyListWriter::bytes(Type type, std::string_view bytes) {
    bool added = false;
    const auto address = reinterpret_cast<std::uint64_t>(bytes.data() ? bytes.data() : "");
    const Index index = intern(Object{type, false, address, bytes.size(), 0}, std::string_view(reinterpret_cast<const char*>(address), bytes.size()), &added);
    // Counted only for a new object, as a shared one is written once. A byte of text gives at most
    // one UTF-16 unit, so twice the length is enough.
    if (added) payloadBytes_ += bytes.size() * 2;  // room for UTF-16
    return index;
}

void BinaryPropertyListWriter::writeObject(const Object& object, unsigned refSize, std::uint8_t*& out) const {
    if (object.type != Type::Array && object.type != Type::Dictionary) {
        writeScalar(object, out);
        return;
    }
    // object.count is the number of refs, so a dictionary of 2 entries has 4: its marker is 0xD2
    // and four refs follow.
    putMarker(out, object.type == Type::Array ? 0xA : 0xD, object.type == Type::Array ? object.count : object.count / 2);
    putBigEndianList(out, refs_.data() + object.b, object.count, refSize);
}

void BinaryPropertyListWriter::writeScalar(const Object& object, std::uint8_t*& out) {
    switch (object.type) {
    case Type::False: *out++ = 0x08; break;
    case Type::True: *out++ = 0x09; break;
    case Type::Integer: putInteger(out, static_cast<std::int64_t>(object.a)); break;
    case Type::Unsigned:  // above INT64_MAX: a 16-byte integer whose high half is zero
        *out++ = 0x14;
        putBigEndian(out, 0, 8);
        putBigEndian(out, object.a, 8);
        break;
    case Type::Real:
        *out++ = 0x23;
        putBigEndian(out, object.a, 8);
        break;
    case Type::Date:
        *out++ = 0x33;
        putBigEndian(out, object.a, 8);
        break;
    // The low bits hold the size less one, not a power of two as for integers: 300 becomes 0x81
    // 0x01 0x2C.
    case Type::UID: {
        const unsigned size = bytesFor(object.a);
        *out++ = static_cast<std::uint8_t>(0x80 | (size - 1));
        putBigEndian(out, object.a, size);
        break;
    }
    case Type::String: putString(out, std::string_view(reinterpret_cast<const char*>(object.a), object.b)); break;
    case Type::Data:
        putMarker(out, 0x4, object.b);
        putBytes(out, std::string_view(reinterpret_cast<const char*>(object.a), object.b));
        break;
    case Type::Array:
    case Type::Dictionary: break;  // writeObject's
    }
}
