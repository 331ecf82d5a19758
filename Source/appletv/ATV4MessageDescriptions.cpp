// ATV4MessageDescriptions: the indentation scheme and the value forms of the log's message texts.
#include "appletv/ATV4MessageDescriptions.h"

#include <cstring>

#include "appletv/ATV4ValueNames.h"
#include "foundation/StringDisplay.h"
#include "platform/Format.h"

namespace {

// A string field as the log shows it: its bytes up to the first zero byte.
std::string atv4DescriptionText(const std::string& value) { return std::string(value.c_str(), std::strlen(value.c_str())); }

const char* atv4DescriptionYesNo(bool value) { return value ? "yes" : "no"; }

// The number stands beside the name in decimal and hex, so the line does not depend on the name
// alone: 10 named "x" gives 10 (0xa) "x".
std::string atv4DescriptionEnum(int value, const std::string& name) { return stringWithFormat("%d (0x%x) \"%@\"", value, value, name); }

}  // namespace

// Places a message's header and its closing brace, which must be given the same level to line up.
// Level 2 gives 8 spaces.
std::string ATV4MessageDescriptions::stringForMessageIndentLevel(std::uint8_t level) { return std::string(4 * std::size_t(level), ' '); }

// One step deeper than the message itself. 4 × level + 4 equals the message indent of level + 1,
// so a nested message described at level + 1 lines up with the plain fields around it.
std::string ATV4MessageDescriptions::stringForFieldIndentLevel(std::uint8_t level) { return std::string(4 * std::size_t(level) + 4, ' '); }

// Opens a block that the caller must close with appendFooterToDescription at the same level. The
// line break is included, so the first field can be appended directly.
std::string ATV4MessageDescriptions::headerForMessageFieldName(std::string_view name, std::uint8_t level) {
    return stringForMessageIndentLevel(level) + std::string(name) + " = {\n";
}

// Appends in place, while the header function returns a new string. A nested block brings its own
// comma and line break, so the enclosing description adds no separator after it.
void ATV4MessageDescriptions::appendFooterToDescription(std::string& description, std::uint8_t level) {
    description += stringForMessageIndentLevel(level) + "}" + (level != 0 ? ",\n" : "");
}

// Builds the text in a fixed order, testing presence before each optional field. An absent field
// leaves no line, which keeps it apart from one that is present but empty, zero or false. The
// description functions below follow the same pattern: header, present fields, footer.
std::string ATV4MessageDescriptions::descriptionForDeviceInfo(const atv4::DeviceInfoMessage& info, std::string_view fieldName, std::uint8_t level,
                                                              bool isServerDevice) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    // The three helpers append to text through their reference capture and end each line with a
    // comma. They do not test presence, so each call needs its has_ check in front.
    const auto quoted = [&](const char* name, const std::string& value) { text += indent + name + " = \"" + atv4DescriptionText(value) + "\",\n"; };
    const auto bare = [&](const char* name, const std::string& value) { text += indent + name + " = " + atv4DescriptionText(value) + ",\n"; };
    const auto yesNo = [&](const char* name, bool value) { text += indent + name + " = " + atv4DescriptionYesNo(value) + ",\n"; };
    if (info.has_unique_identifier()) {
        // The identifier goes in as a C string, so like the helpers' values it ends at the first
        // zero byte. It has no helper because the label carries the server or client mark.
        text += stringWithFormat("%@unique_identifier (%@) = %s,\n", indent, std::string(isServerDevice ? "server" : "client"),
                                 info.unique_identifier().c_str());
    }
    if (info.has_name()) quoted("name", info.name());
    if (info.has_system_build_version()) bare("system_build_version", info.system_build_version());
    if (info.has_application_bundle_identifier()) quoted("application_bundle_identifier", info.application_bundle_identifier());
    if (info.has_application_bundle_version()) bare("application_bundle_version", info.application_bundle_version());
    if (info.has_protocol_version()) {
        text += stringWithFormat("%@protocol_version = %llu,\n", indent, static_cast<unsigned long long>(info.protocol_version()));
    }
    if (info.has_last_supported_message_type()) {
        text += stringWithFormat("%@last_supported_message_type = %u (0x%x),\n", indent, info.last_supported_message_type(),
                                 info.last_supported_message_type());
    }
    if (info.has_supports_system_pairing()) yesNo("supports_system_pairing", info.supports_system_pairing());
    if (info.has_allows_pairing()) yesNo("allows_pairing", info.allows_pairing());
    if (info.has_system_media_application()) quoted("system_media_application", info.system_media_application());
    if (info.has_supports_acl()) yesNo("supports_acl", info.supports_acl());
    if (info.has_supports_shared_queue()) yesNo("supports_shared_queue", info.supports_shared_queue());
    if (info.has_supports_extended_motion()) yesNo("supports_extended_motion", info.supports_extended_motion());
    // Only the length is logged, not the address bytes.
    if (info.has_bluetooth_address()) text += stringWithFormat("%@bluetooth_address = %lu bytes,\n", indent, info.bluetooth_address().size());
    if (info.has_shared_queue_version()) {
        text += stringWithFormat("%@shared_queue_version = %u (0x%x),\n", indent, info.shared_queue_version(), info.shared_queue_version());
    }
    if (info.has_local_receiver_pairing_identity()) quoted("local_receiver_pairing_identity", info.local_receiver_pairing_identity());
    if (info.has_managed_config_device_id()) quoted("managed_config_device_id", info.managed_config_device_id());
    if (info.has_device_class()) {
        // Held as a plain int because both the printed number and the name lookup use it.
        const int value = info.device_class();
        text += indent + "device_class = " + atv4DescriptionEnum(value, ATV4ValueNames::stringFromDeviceClass(value)) + ",\n";
    }
    if (info.has_grouped_device_count()) text += stringWithFormat("%@grouped_device_count = %u,\n", indent, info.grouped_device_count());
    if (info.has_tightly_synced_group()) yesNo("tightly_synced_group", info.tightly_synced_group());
    if (info.has_is_proxy_group_player()) yesNo("is_proxy_group_player", info.is_proxy_group_player());
    if (info.has_tight_sync_uid()) quoted("tight_sync_uid", info.tight_sync_uid());
    if (info.has_group_uid()) quoted("group_uid", info.group_uid());
    if (info.has_group_name()) quoted("group_name", info.group_name());
    // A repeated field has no presence flag, so this line is written even when the count is 0. The
    // grouped devices themselves are not described, which also keeps this function from recursing.
    text += stringWithFormat("%@grouped_devices_count = %u,\n", indent, static_cast<unsigned>(info.grouped_devices_size()));
    if (info.has_is_group_leader()) yesNo("is_group_leader", info.is_group_leader());
    appendFooterToDescription(text, level);
    return text;
}

std::string ATV4MessageDescriptions::descriptionForPlaybackQueueContext(const atv4::PlaybackQueueContext& context, std::string_view fieldName,
                                                                        std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    // Without a revision the result is just the header and the closing brace, so the log still
    // shows that the context was there.
    if (context.has_revision()) text += stringForFieldIndentLevel(level) + "revision = \"" + atv4DescriptionText(context.revision()) + "\",\n";
    appendFooterToDescription(text, level);
    return text;
}

std::string ATV4MessageDescriptions::descriptionForOrigin(const atv4::PlayerPath_Origin& origin, std::string_view fieldName, std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    // The same type value is passed twice, once as the number to print and once to look up its
    // name.
    if (origin.has_type()) text += indent + "type = " + atv4DescriptionEnum(origin.type(), ATV4ValueNames::stringFromOriginType(origin.type())) + ",\n";
    if (origin.has_display_name()) text += indent + "display_name = \"" + atv4DescriptionText(origin.display_name()) + "\",\n";
    if (origin.has_identifier()) text += stringWithFormat("%@identifier = %d (0x%x),\n", indent, origin.identifier(), origin.identifier());
    // Passing false labels the nested unique_identifier "client". With the origin at level 1, this
    // block's header is at 8 spaces and its fields at 12.
    if (origin.has_device_info()) text += descriptionForDeviceInfo(origin.device_info(), "device_info(deprecated)", level + 1, false);
    appendFooterToDescription(text, level);
    return text;
}

std::string ATV4MessageDescriptions::descriptionForColor(const atv4::Client_Color& color, std::string_view fieldName, std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    // Each channel is tested separately, so a missing one is left out and not shown as 0.000. The
    // value is widened to double, the type %f takes, and cut to three decimals: 0.5 reads 0.500.
    if (color.has_red()) text += stringWithFormat("%@red = %0.3f,\n", indent, double(color.red()));
    if (color.has_green()) text += stringWithFormat("%@green = %0.3f,\n", indent, double(color.green()));
    if (color.has_blue()) text += stringWithFormat("%@blue = %0.3f,\n", indent, double(color.blue()));
    if (color.has_alpha()) text += stringWithFormat("%@alpha = %0.3f,\n", indent, double(color.alpha()));
    appendFooterToDescription(text, level);
    return text;
}

// Mixes plain fields, one nested message and one repeated field. The plain fields use this level's
// field indent, while tint_color gets level + 1 and works out its own.
std::string ATV4MessageDescriptions::descriptionForClient(const atv4::Client& client, std::string_view fieldName, std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    if (client.has_process_identifier()) {
        text += stringWithFormat("%@process_identifier = %d (0x%x),\n", indent, client.process_identifier(), client.process_identifier());
    }
    if (client.has_bundle_identifier()) text += indent + "bundle_identifier = \"" + atv4DescriptionText(client.bundle_identifier()) + "\",\n";
    if (client.has_application_bundle_identifier()) {
        text += indent + "application_bundle_identifier = \"" + atv4DescriptionText(client.application_bundle_identifier()) + "\",\n";
    }
    if (client.has_process_user_identifier()) {
        text += stringWithFormat("%@process_user_identifier = %d (0x%x),\n", indent, client.process_user_identifier(), client.process_user_identifier());
    }
    // The visibility is read into an int once, then serves as both number and name lookup.
    if (client.has_now_playing_visibility()) {
        const int visibility = client.now_playing_visibility();
        text += indent + "now_playing_visibility = " + atv4DescriptionEnum(visibility, ATV4ValueNames::stringFromVisibility(visibility)) + ",\n";
    }
    if (client.has_tint_color()) text += descriptionForColor(client.tint_color(), "tint_color", level + 1);
    if (client.has_display_name()) text += indent + "display_name = \"" + atv4DescriptionText(client.display_name()) + "\",\n";
    // An empty list leaves no line at all, unlike grouped_devices_count in the device description,
    // which shows 0.
    if (client.bundle_identifier_hierarchy_size() > 0) {
        text += indent + "bundle_identifier_hierarchys = [\n";
        for (const std::string& entry : client.bundle_identifier_hierarchy()) {
            // The entry is passed with its explicit length and not through atv4DescriptionText, so
            // a zero byte inside does not decide where it ends. The four extra spaces set entries
            // one step inside the bracket.
            text += indent + "    bundle_identifier_hierarchy = " + stringWithHexBytes(entry.data(), entry.size());
        }
        text += indent + "],\n";
    }
    // The schema marks the field deprecated; the log still shows it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (client.has_is_empty()) text += indent + "is_empty(deprecated) = " + atv4DescriptionYesNo(client.is_empty()) + ",\n";
#pragma GCC diagnostic pop
    appendFooterToDescription(text, level);
    return text;
}

// Describes a player from plain fields only, so nothing here goes a level deeper.
std::string ATV4MessageDescriptions::descriptionForPlayer(const atv4::PlayerPath_Player& player, std::string_view fieldName, std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    if (player.has_identifier()) text += indent + "identifier = \"" + atv4DescriptionText(player.identifier()) + "\",\n";
    if (player.has_display_name()) text += indent + "display_name = \"" + atv4DescriptionText(player.display_name()) + "\",\n";
    // The suffix is part of the printed label only; the value is read and shown like any other
    // flag.
    if (player.has_is_default_player()) text += indent + "is_default_player(removed) = " + atv4DescriptionYesNo(player.is_default_player()) + ",\n";
    if (player.has_audio_session_type()) {
        const int type = player.audio_session_type();
        text += indent + "audio_session_type = " + atv4DescriptionEnum(type, ATV4ValueNames::stringFromAudioSessionType(type)) + ",\n";
    }
    appendFooterToDescription(text, level);
    return text;
}

// Joins the descriptions of origin, client and player, in that order, and skips absent parts. It
// has no plain fields of its own, so it needs no field indent. At level 0 the parts' headers stand
// at 4 spaces and their fields at 8; with no parts, only the header and the closing brace remain.
std::string ATV4MessageDescriptions::descriptionForPlayerPath(const atv4::PlayerPath& path, std::string_view fieldName, std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    if (path.has_origin()) text += descriptionForOrigin(path.origin(), "origin", level + 1);
    if (path.has_client()) text += descriptionForClient(path.client(), "client", level + 1);
    if (path.has_player()) text += descriptionForPlayer(path.player(), "player", level + 1);
    // Uses the path's own level, not the parts' level + 1, so the brace lines up with the header
    // above.
    appendFooterToDescription(text, level);
    return text;
}
