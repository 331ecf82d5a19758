/*
 * Builds one DNS message in two stages. The add methods go through addRecord, which checks a
 * record and stores it as a dictionary in its section's list; encodedData then walks the four
 * lists once and turns them into bytes. The encoding stage dereferences stored fields without
 * testing them, so it rests on those checks, and a change to what addRecord admits needs a
 * matching look at appendRecord. Name offsets are gathered while the message is written, so all
 * records go, in message order, into one buffer that starts with the header.
 */
#include "discovery/DNSSDServicePacket.h"

#include <arpa/inet.h>

#include <limits>

#include "foundation/DataHelpers.h"

namespace {

// RDLENGTH is a 16-bit field, so longer record data could not be described.
constexpr std::size_t dnssdMaximumRDataLength = std::numeric_limits<std::uint16_t>::max();

// Gives the number only for an integer from 0 to maximum; for other values it gives nothing, and
// addRecord then refuses the record.
std::optional<std::uint32_t> dnssdNumber(const Value& value, std::uint32_t maximum) {
    if (value.kind() != Value::Kind::Integer) return std::nullopt;
    const std::optional<std::int64_t> number = value.asInteger();
    // The sign is tested first, since a negative number cast to unsigned would become huge.
    // Comparing at 64 bits keeps a ttl of 4294967296 from being cut down to 0.
    if (!number || *number < 0 || static_cast<std::uint64_t>(*number) > maximum) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

bool dnssdIsLabel(const Value& value) {
    const std::optional<std::string> text = value.asString();
    return text && !text->empty() && text->size() <= DNSSDServicePacket::maximumLabelLength;
}

// The labels of a record's name, up to a null marker; nothing when the list does not make a name.
std::optional<std::vector<std::string>> dnssdNameLabels(const Array& names, bool nullMarkerAllowed) {
    std::vector<std::string> labels;
    std::size_t length = 1;  // the root label
    for (std::size_t index = 0; index < names.count(); ++index) {
        const Value element = names.objectAtIndex(index);
        // A list of just the marker yields no labels, which appendName writes as the root name.
        if (element.isNull() && nullMarkerAllowed) {
            if (index + 1 != names.count()) return std::nullopt;  // a name ends at its marker
            break;
        }
        if (!dnssdIsLabel(element)) return std::nullopt;
        labels.push_back(*element.asString());
        // A label costs its bytes plus one length byte: _http, _tcp, local come to 1 + 6 + 5 + 6 =
        // 18.
        length += labels.back().size() + 1;
    }
    if (length > DNSSDServicePacket::maximumNameLength) return std::nullopt;
    return labels;
}

// A TXT byte block must be whole character-strings, so that a reader finds the entries it meant.
bool dnssdIsCharacterStrings(const Bytes& block) {
    // Each step jumps over a length byte and the bytes it counts. The block 3 'a' '=' '1' ends
    // exactly at 4 and passes; 5 'a' lands on 6, past its size of 2, and fails. An empty block
    // passes.
    std::size_t at = 0;
    while (at < block.size()) at += 1 + block[at];
    return at == block.size();
}

bool dnssdCompresses(std::uint16_t type) {
    using P = DNSSDServicePacket;
    return type == P::PTR || type == P::CNAME || type == P::NS || type == P::SRV;
}

void dnssdAppendBigEndian16(Bytes& out, std::uint16_t value) { appendUInt16(out, htons(value)); }
void dnssdAppendBigEndian32(Bytes& out, std::uint32_t value) { appendUInt32(out, htonl(value)); }

// Joins the labels from one index on, each behind its length byte, without the closing root byte.
// The length bytes keep the one label a.b apart from the two labels a and b, so the result can
// serve as the key of a name tail.
std::string dnssdWireForm(const std::vector<std::string>& labels, std::size_t from) {
    std::string wire;
    for (std::size_t index = from; index < labels.size(); ++index) {
        wire.push_back(static_cast<char>(labels[index].size()));
        wire += labels[index];
    }
    return wire;
}

}  // namespace

DNSSDServicePacket::DNSSDServicePacket(std::uint16_t transactionID, std::uint16_t serviceFlags)
    : transactionID_(transactionID), serviceFlags_(serviceFlags) {}

bool DNSSDServicePacket::addQuestionResourceRecordWithNames(const Array& names, const Value& serviceType, const Value& serviceClass) {
    return addRecord(questionRRs_, Section::Question, names, serviceType, serviceClass, Value(), Value(), Value(), Value(), Array::make());
}

bool DNSSDServicePacket::addAnswerResourceRecordWithNames(const Array& names, const Value& serviceType, const Value& serviceClass,
                                                          const Value& ttl, const Value& priority, const Value& weight, const Value& port,
                                                          const Array& dataValues) {
    return addRecord(answerRRs_, Section::Answer, names, serviceType, serviceClass, ttl, priority, weight, port, dataValues);
}

bool DNSSDServicePacket::addAuthorityResourceRecordWithNames(const Array& names, const Value& serviceType, const Value& serviceClass,
                                                             const Value& ttl, const Value& priority, const Value& weight,
                                                             const Value& port, const Array& dataValues) {
    return addRecord(authorityRRs_, Section::Authority, names, serviceType, serviceClass, ttl, priority, weight, port, dataValues);
}

bool DNSSDServicePacket::addAdditionalResourceRecordWithNames(const Array& names, const Value& serviceType, const Value& serviceClass,
                                                              const Value& ttl, const Array& dataValues) {
    return addRecord(additionalRRs_, Section::Additional, names, serviceType, serviceClass, ttl, Value(), Value(), Value(), dataValues);
}

// Does its checking before the one addObject at the end, so a refused record leaves the list as it
// was.
bool DNSSDServicePacket::addRecord(MutableArray& list, Section section, const Array& names, const Value& type, const Value& cls,
                                   const Value& ttl, const Value& priority, const Value& weight, const Value& port, const Array& dataValues) {
    constexpr std::uint32_t max16 = std::numeric_limits<std::uint16_t>::max();
    if (list.count() >= max16) return false;  // the section's count is 16-bit
    const std::optional<std::uint32_t> recordType = dnssdNumber(type, max16);
    if (!recordType || !dnssdNumber(cls, max16)) return false;
    const bool srv = *recordType == SRV;
    const bool question = section == Section::Question;
    const bool nullMarkerAllowed = question || section == Section::Answer;
    // An empty name list passes only for an SRV answer, whose name is then the root, a single zero
    // byte.
    if (names.empty() && !(section == Section::Answer && srv)) return false;
    if (section == Section::Additional && !dnssdIsLabel(names.objectAtIndex(0))) return false;
    const std::optional<std::vector<std::string>> labels = dnssdNameLabels(names, nullMarkerAllowed);
    if (!labels) return false;

    MutableDictionary record = MutableDictionary::make({{"names", names.copy()}, {"type", type}, {"class", cls}});
    if (!question) {
        // The ttl may use the full 32 bits, and a record outside the question section needs at
        // least one data value.
        if (!dnssdNumber(ttl, std::numeric_limits<std::uint32_t>::max()) || dataValues.empty()) return false;
        std::size_t rdataLength = 0;
        if (section == Section::Additional) {
            for (const Value& value : dataValues) {
                if (!value.asData()) return false;
            }
            // The loop above has shown each value to be a block and the list is not empty, so this
            // dereference holds.
            const std::size_t size = dataValues.objectAtIndex(0).asData()->size();
            // appendRecord writes just the first block for these types, so a second one would be
            // lost.
            if ((*recordType == A || *recordType == AAAA || *recordType == NSEC) && dataValues.count() != 1) return false;
            if ((*recordType == A && size != 4) || (*recordType == AAAA && size != 16)) return false;
            // The record's own name is written again in full before the block: host, local take 5
            // + 6 + 1 = 12 bytes, and a block of 6 makes 18.
            if (*recordType == NSEC) rdataLength = dnssdWireForm(*labels, 0).size() + 1 + size;
        } else {
            if (srv) {
                if (!dnssdNumber(priority, max16) || !dnssdNumber(weight, max16) || !dnssdNumber(port, max16)) return false;
                record.setObject(priority, "priority");
                record.setObject(weight, "weight");
                record.setObject(port, "port");
                rdataLength += 6;
            }
            // Answers are held to more than authority records: outside TXT each value must be
            // text, and a TXT answer must begin with a byte block.
            if (section == Section::Answer) {
                const bool firstIsData = dataValues.objectAtIndex(0).asData() != nullptr;
                for (const Value& value : dataValues) {
                    if (*recordType != TXT && !value.asString()) return false;
                }
                if (*recordType == TXT && !firstIsData) return false;
            }
            // Length of the run of labels being read, without its root byte; 0 means no name is
            // open. Names are counted here as if uncompressed, so the encoded data can turn out
            // shorter than rdataLength but not longer.
            std::size_t nameLength = 0;
            for (const Value& value : dataValues) {
                if (const std::shared_ptr<const Bytes> block = value.asData()) {
                    if (*recordType == TXT && !dnssdIsCharacterStrings(*block)) return false;
                    // A block closes an open name, which costs one root byte. In an authority
                    // record the texts a, local and then a 4-byte block give 2 + 6 + 1 + 4 = 13.
                    rdataLength += block->size() + (nameLength ? 1 : 0);
                    nameLength = 0;
                } else if (const std::optional<std::string> text = value.asString()) {
                    if (*recordType == TXT) {
                        if (text->size() > maximumCharacterStringLength) return false;
                        rdataLength += 1 + text->size();
                        continue;
                    }
                    if (!dnssdIsLabel(value)) return false;
                    nameLength += 1 + text->size();
                    // The root byte is not in nameLength yet, so it is added for the comparison.
                    if (nameLength + 1 > maximumNameLength) return false;
                    rdataLength += 1 + text->size();
                } else {
                    return false;
                }
            }
            // A name still open after the last value needs its root byte too: Printer, _http,
            // _tcp, local give 8 + 6 + 5 + 6 + 1 = 26.
            rdataLength += nameLength ? 1 : 0;
            if (*recordType == TXT && rdataLength == 0) return false;  // a TXT record holds at least one string
        }
        if (rdataLength > dnssdMaximumRDataLength) return false;
        record.setObject(ttl, "ttl");
        record.setObject(dataValues.copy(), "dataValues");
    }
    list.addObject(record.copy());
    return true;
}

// The length must fit one byte, so callers pass at most 255 bytes; addRecord has held labels to 63
// and TXT texts to 255.
Bytes DNSSDServicePacket::dataForAppendingString(std::string_view text) {
    Bytes label;
    label.reserve(text.size() + 1);
    label.push_back(static_cast<std::uint8_t>(text.size()));
    label.insert(label.end(), text.begin(), text.end());
    return label;
}

// Tries the longest tail first and writes one label for each tail not seen yet. If
// _http._tcp.local stands at offset 12, just after the header, Printer._http._tcp.local becomes
// the 8 bytes of Printer and the pointer 0xC00C. With compress false, offsets are neither used nor
// recorded.
void DNSSDServicePacket::appendName(Bytes& out, const std::vector<std::string>& labels, bool compress) {
    for (std::size_t index = 0; index < labels.size(); ++index) {
        const std::string tail = dnssdWireForm(labels, index);
        if (compress) {
            if (const auto earlier = nameOffsets_.find(tail); earlier != nameOffsets_.end()) {
                dnssdAppendBigEndian16(out, static_cast<std::uint16_t>(0xC000 | earlier->second));
                // A pointer ends the name, so no root byte may follow it.
                return;
            }
            // A pointer has 14 bits for the offset, so tails that start later are not remembered.
            // The offset counts from the start of the message, which is why out must be the whole
            // message and not a piece of it.
            if (out.size() <= maximumPointerOffset) nameOffsets_.emplace(tail, static_cast<std::uint16_t>(out.size()));
        }
        const Bytes label = dataForAppendingString(labels[index]);
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

void DNSSDServicePacket::appendRecord(Bytes& out, const Dictionary& record, Section section) {
    // Markers are let through for all sections here, because addRecord has already applied the
    // section's own rule.
    const std::vector<std::string> labels = *dnssdNameLabels(*record.arrayForKey("names"), true);
    const auto type = static_cast<std::uint16_t>(*record.integerForKey("type"));
    appendName(out, labels, /*compress=*/true);
    dnssdAppendBigEndian16(out, type);
    dnssdAppendBigEndian16(out, static_cast<std::uint16_t>(*record.integerForKey("class")));
    if (section == Section::Question) return;
    dnssdAppendBigEndian32(out, static_cast<std::uint32_t>(*record.integerForKey("ttl")));
    // Compression makes the length known only after the data is written, so its place is
    // remembered and patched.
    const std::size_t lengthAt = out.size();
    dnssdAppendBigEndian16(out, 0);  // RDLENGTH, filled in below
    const Array dataValues = *record.arrayForKey("dataValues");
    if (section == Section::Additional) {
        const Bytes& value = *dataValues.objectAtIndex(0).asData();
        if (type == A || type == AAAA) {
            out.insert(out.end(), value.begin(), value.end());
        } else if (type == NSEC) {
            appendName(out, labels, /*compress=*/false);
            out.insert(out.end(), value.begin(), value.end());
        }
    } else {
        if (type == SRV) {
            for (const char* key : {"priority", "weight", "port"}) dnssdAppendBigEndian16(out, static_cast<std::uint16_t>(*record.integerForKey(key)));
        }
        std::vector<std::string> name;
        // Flushes the gathered labels as one name. An empty run writes nothing, so two blocks in a
        // row get no stray root byte, in step with the count in addRecord.
        auto endName = [&] {
            if (!name.empty()) appendName(out, name, dnssdCompresses(type));
            name.clear();
        };
        for (const Value& value : dataValues) {
            if (const std::shared_ptr<const Bytes> block = value.asData()) {
                endName();
                out.insert(out.end(), block->begin(), block->end());
            } else if (type == TXT) {
                const Bytes string = dataForAppendingString(*value.asString());
                out.insert(out.end(), string.begin(), string.end());
            } else {
                name.push_back(*value.asString());
            }
        }
        endName();
    }
    // The two bytes of the length field itself are not counted. The high byte goes first, as in
    // the other numbers.
    const std::size_t rdataLength = out.size() - lengthAt - 2;
    out[lengthAt] = static_cast<std::uint8_t>(rdataLength >> 8);
    out[lengthAt + 1] = static_cast<std::uint8_t>(rdataLength & 0xFF);
}

const Bytes& DNSSDServicePacket::encodedData() {
    if (packet_) return *packet_;
    Bytes out;
    dnssdAppendBigEndian16(out, transactionID_);
    dnssdAppendBigEndian16(out, serviceFlags_);
    for (const MutableArray* list : {&questionRRs_, &answerRRs_, &authorityRRs_, &additionalRRs_}) {
        dnssdAppendBigEndian16(out, static_cast<std::uint16_t>(list->count()));
    }
    // Same order as the counts above: a reader tells the sections apart by those counts alone.
    const std::pair<const MutableArray*, Section> sections[] = {
        {&questionRRs_, Section::Question}, {&answerRRs_, Section::Answer}, {&authorityRRs_, Section::Authority}, {&additionalRRs_, Section::Additional}};
    for (const auto& [list, section] : sections) {
        for (const Value& record : *list) appendRecord(out, *record.asDictionary(), section);
    }
    packet_ = std::move(out);
    return *packet_;
}
