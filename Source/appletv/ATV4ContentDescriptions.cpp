// ATV4MessageDescriptions: content items, their metadata, transaction packets and the property
// lists the Apple TV puts into bytes fields.
#include <cstring>
#include <variant>

#include "appletv/ATV4MessageDescriptions.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringDisplay.h"
#include "platform/Format.h"
#include "platform/KeyedArchiver.h"
#include "platform/PropertyListSerialization.h"

namespace {

using ATV4Metadata = atv4::ContentItem_Metadata;

// Stops at the first zero byte, because strlen decides the length: a value holding "ab", a zero
// byte and "cd" comes out as "ab". Use it for text that goes between quotes and not for binary
// fields, which would lose everything after their first zero.
std::string atv4ContentText(const std::string& value) { return std::string(value.c_str(), std::strlen(value.c_str())); }

// Copies the whole value, zero bytes included, since protobuf hands out bytes fields as
// std::string while the property list functions here take Bytes.
Bytes atv4ContentBytes(const std::string& value) { return Bytes(value.begin(), value.end()); }

// "<label> = " and a hex dump of the bytes, at the field indent.
std::string atv4ContentDump(const std::string& indent, const char* label, const std::string& data) {
    // The length comes from size() and not from a terminator, so binary data with zero bytes in it
    // is dumped to its end.
    return indent + label + " = " + stringWithHexBytes(data.data(), data.size());
}

// One metadata field: its name and how its value is written.
enum class ATV4MetadataForm { Text, YesNo, Real, Int, IntHex, UInt64Hex, Int64Hex, Dump };

// One row of the table that drives descriptionForMetadataMessage. The has and get members point at
// the generated accessors of the same field, and the variant has one alternative per C++ type a
// getter may return. A field whose getter returns another type does not compile until an
// alternative is added here, and atv4MetadataValue then needs a branch that suits it.
struct ATV4MetadataField {
    const char* name;
    ATV4MetadataForm form;
    bool (ATV4Metadata::*has)() const;
    std::variant<const std::string& (ATV4Metadata::*)() const, bool (ATV4Metadata::*)() const, float (ATV4Metadata::*)() const,
                 double (ATV4Metadata::*)() const, std::int32_t (ATV4Metadata::*)() const, std::int64_t (ATV4Metadata::*)() const>
        get;
};

// Builds a whole row from one name, so the printed label, the presence test and the getter cannot
// drift apart. For example (title, Text) becomes "title", ATV4MetadataForm::Text,
// &ATV4Metadata::has_title and &ATV4Metadata::title.
#define ATV4_METADATA(field, form) ATV4MetadataField{#field, ATV4MetadataForm::form, &ATV4Metadata::has_##field, &ATV4Metadata::field}

// In field-number order.
const ATV4MetadataField kATV4MetadataFields[] = {
    ATV4_METADATA(title, Text), ATV4_METADATA(subtitle, Text), ATV4_METADATA(is_container, YesNo), ATV4_METADATA(is_playable, YesNo),
    ATV4_METADATA(playback_progress, Real), ATV4_METADATA(album_name, Text), ATV4_METADATA(track_artist_name, Text),
    ATV4_METADATA(album_artist_name, Text), ATV4_METADATA(director_name, Text), ATV4_METADATA(season_number, Int),
    ATV4_METADATA(episode_number, Int), ATV4_METADATA(release_date, Real), ATV4_METADATA(play_count, Int), ATV4_METADATA(duration, Real),
    ATV4_METADATA(localized_content_rating, Text), ATV4_METADATA(is_explicit, YesNo), ATV4_METADATA(playlist_type, IntHex),
    ATV4_METADATA(radio_station_type, IntHex), ATV4_METADATA(artwork_available, YesNo), ATV4_METADATA(info_available, YesNo),
    ATV4_METADATA(language_options_available, YesNo), ATV4_METADATA(number_of_sections, Int), ATV4_METADATA(lyrics_available, YesNo),
    ATV4_METADATA(editing_style_flags, IntHex), ATV4_METADATA(is_streaming_content, YesNo), ATV4_METADATA(is_currently_playing, YesNo),
    ATV4_METADATA(collection_identifier, Text), ATV4_METADATA(profile_identifier, Text), ATV4_METADATA(start_time, Real),
    ATV4_METADATA(artwork_mime_type, Text), ATV4_METADATA(asset_url_string, Text), ATV4_METADATA(composer, Text),
    ATV4_METADATA(disc_number, Int), ATV4_METADATA(elapsed_time, Real), ATV4_METADATA(genre, Text), ATV4_METADATA(is_always_live, YesNo),
    ATV4_METADATA(playback_rate, Real), ATV4_METADATA(chapter_count, Int), ATV4_METADATA(total_disc_count, Int),
    ATV4_METADATA(total_track_count, Int), ATV4_METADATA(track_number, Int), ATV4_METADATA(content_identifier, Text),
    ATV4_METADATA(is_sharable, YesNo), ATV4_METADATA(is_liked, YesNo), ATV4_METADATA(is_in_wish_list, YesNo),
    ATV4_METADATA(radio_station_identifier, UInt64Hex), ATV4_METADATA(radio_station_name, Text), ATV4_METADATA(radio_station_string, Text),
    ATV4_METADATA(itunes_store_identifier, Int64Hex), ATV4_METADATA(itunes_store_subscription_identifier, Int64Hex),
    ATV4_METADATA(itunes_store_artist_identifier, Int64Hex), ATV4_METADATA(itunes_store_album_identifier, Int64Hex),
    ATV4_METADATA(purchase_info_data, Dump), ATV4_METADATA(default_playback_rate, Real), ATV4_METADATA(download_state, IntHex),
    ATV4_METADATA(download_progress, Real), ATV4_METADATA(app_metrics_data, Dump), ATV4_METADATA(series_name, Text),
    ATV4_METADATA(media_type, IntHex), ATV4_METADATA(media_subtype, IntHex), ATV4_METADATA(now_playing_info_data, Dump),
    ATV4_METADATA(user_info_data, Dump), ATV4_METADATA(is_steerable, YesNo), ATV4_METADATA(artwork_url, Text), ATV4_METADATA(lyrics_url, Text),
    ATV4_METADATA(device_specific_user_info_data, Dump), ATV4_METADATA(collection_info_data, Dump), ATV4_METADATA(elapsed_time_timestamp, Real),
    ATV4_METADATA(inferred_timestamp, Real), ATV4_METADATA(service_identifier, Text), ATV4_METADATA(artwork_data_width, Int),
    ATV4_METADATA(artwork_data_height, Int), ATV4_METADATA(current_playback_date_data, Dump), ATV4_METADATA(artwork_identifier, Text),
    ATV4_METADATA(is_loading, YesNo), ATV4_METADATA(artwork_url_templates_data, Dump), ATV4_METADATA(legacy_unique_identifier, Int64Hex),
    ATV4_METADATA(episode_type, IntHex),
};

#undef ATV4_METADATA

// Turns one field into the text after "name = ". The getter's return type picks the branch at
// compile time; the form is consulted only where one type has several renderings, that is for
// strings and for the 32-bit and 64-bit integers. A bool or floating-point row is written the same
// way whatever its form says.
std::string atv4MetadataValue(const ATV4Metadata& metadata, const ATV4MetadataField& field) {
    return std::visit(
        [&](auto getter) -> std::string {
            // Plain auto drops the reference, so a string is copied here. The decay on the next
            // line also strips the const; without it the is_same_v tests below would not match,
            // and a string would fall through to the integer branch and fail to compile.
            const auto value = (metadata.*getter)();
            using Type = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Type, std::string>) {
                // Text and bytes fields both have a std::string getter, so only the form in the
                // table tells them apart. A bytes field listed as Text would be cut at its first
                // zero byte.
                if (field.form == ATV4MetadataForm::Dump) return stringWithHexBytes(value.data(), value.size());
                return "\"" + atv4ContentText(value) + "\",\n";
            } else if constexpr (std::is_same_v<Type, bool>) {
                return std::string(value ? "yes" : "no") + ",\n";
            } else if constexpr (std::is_floating_point_v<Type>) {
                // Three decimals, so a progress of 0.5 reads "0.500" and anything smaller than
                // half a thousandth reads as zero.
                return stringWithFormat("%0.3f,\n", double(value));
            } else if constexpr (std::is_same_v<Type, std::int32_t>) {
                // Decimal first, then the same 32 bits in hex: 16 gives "16 (0x10)" and -1 gives
                // "-1 (0xffffffff)". The cast supplies the unsigned argument that %x expects.
                if (field.form == ATV4MetadataForm::IntHex) return stringWithFormat("%d (0x%x),\n", value, static_cast<unsigned>(value));
                return stringWithFormat("%d,\n", value);
            } else {
                // The conversion to unsigned keeps the bit pattern, so the hex part is the same
                // for both 64-bit forms and only the decimal part differs.
                const auto bits = static_cast<unsigned long long>(value);
                // With all 64 bits set this form reads 18446744073709551615, while the signed form
                // below reads -1; both show 0xffffffffffffffff. The field is signed in the
                // message, so the table's form alone decides how a value with its top bit set is
                // shown.
                if (field.form == ATV4MetadataForm::UInt64Hex) return stringWithFormat("%llu (0x%llx),\n", bits, bits);
                return stringWithFormat("%lld (0x%llx),\n", static_cast<long long>(value), bits);
            }
        },
        field.get);
}

}  // namespace

// Tries the same bytes twice, once as a plain property list and once as a keyed archive, and
// writes one entry for each attempt. The attempts are independent: a failure of the first does not
// stop the second, and the closing footer is written on every path.
std::string ATV4MessageDescriptions::descriptionForBinaryPropertyListData(const Bytes& data, std::string_view fieldName, std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    // The Apple TV's bytes are read for the log only: a larger list is not decoded at all.
    if (data.size() > maximumDescribedPropertyListLength) {
        // The comparison above is strict, so a list of exactly the maximum length is still
        // decoded. Both entries are written here as well, which keeps the block in the same shape
        // as after a normal attempt.
        text += stringWithFormat("%@property_list = conversion error %zu bytes, more than %zu\n", indent, data.size(), maximumDescribedPropertyListLength);
        text += indent + "keyed_archive = conversion error\n";
        appendFooterToDescription(text, level);
        return text;
    }
    Error error;
    const Value plist = PropertyListSerialization::propertyListWithData(data, PropertyListMutability::Immutable, nullptr, &error);
    // Success is judged by the returned value and not by the error object, which is read only in
    // the failure branch.
    if (plist) {
        text += stringWithFormat("%@property_list = %@\n", indent, plist);
    } else {
        text += stringWithFormat("%@property_list = conversion error %@\n", indent, error);
    }
    Error archiveError;
    // A keyed archive is itself stored as a property list, so real archive data can fill both
    // entries: the raw object table above and the decoded object here. An ordinary property list
    // yields only the first one.
    const Value unarchived = KeyedUnarchiver::unarchiveObjectWithData(data, &archiveError);
    if (unarchived) {
        text += stringWithFormat("%@keyed_archive = %@\n", indent, unarchived);
    } else {
        text += indent + "keyed_archive = conversion error\n";
    }
    appendFooterToDescription(text, level);
    return text;
}

// Walks kATV4MetadataFields, so the output follows the order of the table, and a new field is
// shown once it has a row there. Nested blocks are requested with level + 1 so that they indent
// below their parent.
std::string ATV4MessageDescriptions::descriptionForMetadataMessage(const ATV4Metadata& metadata, std::string_view fieldName, std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    for (const ATV4MetadataField& field : kATV4MetadataFields) {
        // Presence decides, not the value: a field explicitly set to 0, false or an empty string
        // still gets its line.
        if (!(metadata.*field.has)()) continue;
        text += indent + field.name + " = " + atv4MetadataValue(metadata, field);
        // Comparing the member pointer finds the row for now_playing_info_data without a string
        // comparison. The hex dump has already been written at this point, so the decoded block is
        // an addition to it, and data that is not a binary property list keeps the dump alone.
        if (field.has == &ATV4Metadata::has_now_playing_info_data && isBinaryPropertyList(atv4ContentBytes(metadata.now_playing_info_data()))) {
            text += descriptionForBinaryPropertyListData(atv4ContentBytes(metadata.now_playing_info_data()), "now_playing_info_data", level + 1);
        }
    }
    appendFooterToDescription(text, level);
    return text;
}

// Writes the item's own fields and nests its metadata one level deeper. Bulky or structured parts
// are only summed up: artwork by its byte count, lists by their number of entries, lyrics by the
// word "present".
std::string ATV4MessageDescriptions::descriptionForContentItemMessage(const atv4::ContentItem& item, std::string_view fieldName, std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    // Captures text and indent by reference and appends in place, so the order of the calls below
    // is the order of the lines. Values pass through atv4ContentText and end at their first zero
    // byte.
    const auto quoted = [&](const char* name, const std::string& value) { text += indent + name + " = \"" + atv4ContentText(value) + "\",\n"; };
    if (item.has_identifier()) quoted("identifier", item.identifier());
    if (item.has_metadata()) text += descriptionForMetadataMessage(item.metadata(), "metadata", level + 1);
    if (item.has_artwork_data()) text += stringWithFormat("%@artwork_data = %lu bytes,\n", indent, item.artwork_data().size());
    if (item.has_info()) quoted("info", item.info());
    // Repeated fields have no has_ accessor in protobuf, so the entry count stands in for presence
    // and an empty list leaves no line.
    if (item.available_language_options_size() > 0) {
        text += stringWithFormat("%@available_language_options = %d options,\n", indent, item.available_language_options_size());
    }
    if (item.current_language_options_size() > 0) {
        text += stringWithFormat("%@current_language_options = %d options,\n", indent, item.current_language_options_size());
    }
    if (item.has_lyrics_item()) text += indent + "lyrics_item = present,\n";
    if (item.sections_size() > 0) text += stringWithFormat("%@sections = %d sections,\n", indent, item.sections_size());
    if (item.has_parent_item_identifier()) quoted("parent_item_identifier", item.parent_item_identifier());
    if (item.has_ancestor_identifier()) quoted("ancestor_identifier", item.ancestor_identifier());
    if (item.has_queue_identifier()) quoted("queue_identifier", item.queue_identifier());
    if (item.has_request_identifier()) quoted("request_identifier", item.request_identifier());
    if (item.has_artwork_data_width()) text += stringWithFormat("%@artwork_data_width = %d,\n", indent, item.artwork_data_width());
    if (item.has_artwork_data_height()) text += stringWithFormat("%@artwork_data_height = %d,\n", indent, item.artwork_data_height());
    appendFooterToDescription(text, level);
    return text;
}

// Serves two callers' needs in descriptionForTransactionPacketMessage: the packet's own key, and a
// key parsed out of the packet's data. The transaction name is passed in because the key message
// alone does not tell how user_data is to be read.
std::string ATV4MessageDescriptions::descriptionForTransactionPacketKeyMessage(const atv4::TransactionPacketsMessage_TransactionPacket_TransactionKey& key,
                                                                              std::uint64_t transactionName, std::string_view fieldName,
                                                                              std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    if (key.has_identifier()) text += indent + "identifier = \"" + atv4ContentText(key.identifier()) + "\",\n";
    if (key.has_user_data()) {
        const std::string& data = key.user_data();
        ATV4Metadata metadata;
        // Only transaction name 2 has its user_data read as metadata; for other names the bytes
        // are dumped without an attempt to parse them.
        if (transactionName != 2) {
            text += atv4ContentDump(indent, "packet_data", data);
        } else if (metadata.ParseFromString(data)) {
            text += descriptionForMetadataMessage(metadata, "user_data (metadata)", level + 1);
        } else {
            // A failed parse may leave metadata partly filled, so that object is left alone and
            // the original bytes are dumped instead.
            text += atv4ContentDump(indent, "user_data (parse_error)", data);
        }
    }
    appendFooterToDescription(text, level);
    return text;
}

// For transaction name 2 the content is wrapped twice: packet_data holds a serialized key message,
// whose user_data holds serialized metadata. With the packet at level 1, the sub key is described
// at level 2 and its metadata at level 3.
std::string ATV4MessageDescriptions::descriptionForTransactionPacketMessage(const atv4::TransactionPacketsMessage_TransactionPacket& packet,
                                                                           std::uint64_t transactionName, std::string_view fieldName,
                                                                           std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    if (packet.has_key()) text += descriptionForTransactionPacketKeyMessage(packet.key(), transactionName, "key", level + 1);
    if (packet.has_packet_data()) {
        const std::string& data = packet.packet_data();
        atv4::TransactionPacketsMessage_TransactionPacket_TransactionKey subKey;
        if (transactionName != 2) {
            text += atv4ContentDump(indent, "packet_data", data);
        } else if (subKey.ParseFromString(data)) {
            // The literal equals transactionName here, since the first branch has taken all other
            // values. It makes the nested call try its user_data as metadata in turn.
            text += descriptionForTransactionPacketKeyMessage(subKey, 2, "packet_data (sub_key)", level + 1);
        } else {
            text += atv4ContentDump(indent, "packet_data (parse_error)", data);
        }
    }
    if (packet.has_identifier()) text += indent + "identifier = \"" + atv4ContentText(packet.identifier()) + "\",\n";
    if (packet.has_total_length()) {
        // The cast makes the argument match %llu on platforms where a 64-bit integer is declared
        // as unsigned long; the write position below needs it for the same reason.
        text += stringWithFormat("%@total_length = %llu,\n", indent, static_cast<unsigned long long>(packet.total_length()));
    }
    if (packet.has_total_write_position()) {
        text += stringWithFormat("%@total_write_position = %llu,\n", indent, static_cast<unsigned long long>(packet.total_write_position()));
    }
    appendFooterToDescription(text, level);
    return text;
}
