#pragma once
// DNSSDServicePacket: one DNS message (RFC 1035 layout, as multicast DNS uses it) built from
// questions and resource records, and its bytes.
//
//   DNSSDServicePacket packet(/*transactionID=*/0, /*serviceFlags=*/0x8400);
//   packet.addAnswerResourceRecordWithNames(Array::make({"_http", "_tcp", "local", Value::null()}),
//                                           12, 1, 4500, Value(), Value(), Value(),
//                                           Array::make({"Printer", "_http", "_tcp", "local"}));
//   const Bytes& wire = packet.encodedData();   // built once, then kept
//
// Records are dictionaries ("names", "type", "class", "ttl", "priority", "weight", "port",
// "dataValues"); a number left nil is absent. Each add checks its record and refuses it (false,
// nothing added) when it would not encode to a valid message:
//   - names are texts, each a label of 1 to 63 UTF-8 bytes; in questions and answers a null marker
//     may end the name (nothing may follow it); a whole name stays within 255 bytes;
//   - type, class, priority, weight and port are 16-bit, ttl 32-bit;
//   - answer and authority data values: TXT (16) takes byte blocks and texts, a text being one
//     character-string of at most 255 bytes, and its RDATA must read back as character-strings
//     (RFC 6763 §6); in other types a run of texts is a domain name (labels as above);
//   - additional records: A one 4-byte block, AAAA one 16-byte block, NSEC one block; byte blocks
//     only; RDATA stays within 65535 bytes.
//
// Names end with the root label. A name, or its tail, that the message already holds is written as
// a pointer to the earlier copy (RFC 1035 §4.1.4, offsets up to 0x3FFF), in record names and in the
// target names of PTR, CNAME, NS and SRV records; NSEC's next name is never compressed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class DNSSDServicePacket {
public:
    static constexpr std::size_t maximumLabelLength = 63;
    static constexpr std::size_t maximumNameLength = 255;
    static constexpr std::size_t maximumCharacterStringLength = 255;
    static constexpr std::uint16_t maximumPointerOffset = 0x3FFF;

    enum RecordType : std::uint16_t { A = 1, NS = 2, CNAME = 5, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, NSEC = 47 };

    DNSSDServicePacket(std::uint16_t transactionID, std::uint16_t serviceFlags);

    bool addQuestionResourceRecordWithNames(const Array& names, const Value& serviceType, const Value& serviceClass);
    bool addAnswerResourceRecordWithNames(const Array& names, const Value& serviceType, const Value& serviceClass, const Value& ttl,
                                          const Value& priority, const Value& weight, const Value& port, const Array& dataValues);
    bool addAuthorityResourceRecordWithNames(const Array& names, const Value& serviceType, const Value& serviceClass, const Value& ttl,
                                             const Value& priority, const Value& weight, const Value& port, const Array& dataValues);
    bool addAdditionalResourceRecordWithNames(const Array& names, const Value& serviceType, const Value& serviceClass, const Value& ttl,
                                              const Array& dataValues);

    // The message; the first call fixes it, so records added later never appear.
    const Bytes& encodedData();

    // One text as a label or character-string: its UTF-8 byte count in one byte, then the bytes.
    // Compression works on whole names (above), so a label alone is always written out.
    static Bytes dataForAppendingString(std::string_view text);

    std::uint16_t transactionID() const { return transactionID_; }
    std::uint16_t serviceFlags() const { return serviceFlags_; }
    Array questionRRs() const { return questionRRs_.copy(); }
    Array answerRRs() const { return answerRRs_.copy(); }
    Array authorityRRs() const { return authorityRRs_.copy(); }
    Array additionalRRs() const { return additionalRRs_.copy(); }
    const std::optional<Bytes>& packet() const { return packet_; }

private:
    enum class Section { Question, Answer, Authority, Additional };
    bool addRecord(MutableArray& list, Section section, const Array& names, const Value& type, const Value& cls, const Value& ttl,
                   const Value& priority, const Value& weight, const Value& port, const Array& dataValues);
    void appendName(Bytes& out, const std::vector<std::string>& labels, bool compress);
    void appendRecord(Bytes& out, const Dictionary& record, Section section);

    std::uint16_t transactionID_;
    std::uint16_t serviceFlags_;
    MutableArray questionRRs_ = MutableArray::make();
    MutableArray answerRRs_ = MutableArray::make();
    MutableArray authorityRRs_ = MutableArray::make();
    MutableArray additionalRRs_ = MutableArray::make();
    std::optional<Bytes> packet_;
    std::map<std::string, std::uint16_t> nameOffsets_;  // a name tail in wire form -> its offset
};
