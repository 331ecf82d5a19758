// ATV4MessageDescriptions: the parts of the Apple TV's state message as the now-playing log lines
// show them.
#include <cstring>

#include "appletv/ATV4MessageDescriptions.h"
#include "appletv/ATV4ValueNames.h"
#include "platform/Format.h"

namespace {

// Cuts the value at its first NUL byte, because c_str() with strlen() ends there while the string
// itself may run on: the five bytes "ab", NUL, "cd" come out as "ab". An empty value gives an
// empty text.
std::string playingText(const std::string& value) { return std::string(value.c_str(), std::strlen(value.c_str())); }

const char* playingYesNo(bool value) { return value ? "yes" : "no"; }

// The values of a list joined with ", ", each in the given form.
template <typename List, typename Form>
std::string playingJoined(const List& list, Form form) {
    // The text built so far decides about the separator, so the first value gets none. A form that
    // gave empty text for the first value would leave no separator before the second either. The
    // form has to return a std::string, since the separator is a plain char pointer and the +
    // needs a string on one side.
    std::string text;
    for (const auto& value : list) text += (text.empty() ? "" : ", ") + form(value);
    return text;
}

// Builds the table row for one command, followed by up to five indented lines with the values of
// its lists. The text ends with a line break, so descriptionForSupportedCommands can append row
// after row without adding anything.
std::string playingCommandRow(const atv4::SetStateMessage_SupportedCommands_CommandInfo& info) {
    // Three states, not two: a field that was not sent shows "-", which keeps it apart from one
    // sent as false. With "E" and "D", enabled = false gives "D" and a missing enabled gives "-".
    const auto flag = [](bool has, bool value, const char* yes, const char* no) { return std::string(has ? (value ? yes : no) : "-"); };
    // Seven characters wide, as is the dash text, so the columns stay in line: 1.0 becomes "
    // 1.000". From 1000 up the number takes eight characters and moves the rest of its row by one.
    const auto rating = [](bool has, float value) { return has ? stringWithFormat("%7.3f", double(value)) : std::string("   -   "); };
    // Also seven characters, two blanks, two digits and three blanks, so 3 becomes "   3   ". A
    // list has no "has" flag, so an empty list and one that was not sent both show the dash.
    const auto count = [](int size) { return size > 0 ? stringWithFormat("  %2d   ", size) : std::string("   -   "); };
    // The value goes to the formatter in its own type, so the format must suit that type; this is
    // why skip_frequency is cast to unsigned for its "%u". The result is not padded, as these
    // values stand inside the parentheses, outside the aligned columns.
    const auto number = [](bool has, auto value, const char* format) { return has ? stringWithFormat(format, value) : std::string("-"); };
    const std::string command = info.has_command() ? stringWithFormat("%2d", int(info.command())) : std::string(" -");
    // The arguments are matched to the placeholders by position alone: twelve columns first, then
    // eight values in parentheses. Their order has to stay that of the heading in
    // descriptionForSupportedCommands, or values appear under the wrong title.
    std::string row = stringWithFormat(
        "    %@  %@  %@  %@  %@  %@  %@  %@  %@  %@  %@  %@  (%@, %@, %@, %@, %@, \"%s\", \"%s\", %@),\n", command,
        flag(info.has_enabled(), info.enabled(), "E", "D"), flag(info.has_active(), info.active(), "A", "I"), count(info.preferred_intervals_size()),
        rating(info.has_minimum_rating(), info.minimum_rating()), rating(info.has_maximum_rating(), info.maximum_rating()),
        count(info.supported_rates_size()), rating(info.has_preferred_rate(), info.preferred_rate()),
        info.has_repeat_mode() ? ATV4ValueNames::stringFromRepeatMode(info.repeat_mode(), true) : std::string("-"),
        info.has_shuffle_mode() ? ATV4ValueNames::stringFromShuffleMode(info.shuffle_mode(), true) : std::string("-"),
        flag(info.has_sc_flag(), info.sc_flag() != 0, "Y", "N"), flag(info.has_sq_flag(), info.sq_flag(), "Y", "N"),
        number(info.has_presentation_style(), info.presentation_style(), "%d"), number(info.has_skip_interval(), info.skip_interval(), "%d"),
        number(info.has_num_available_skips(), info.num_available_skips(), "%d"),
        number(info.has_skip_frequency(), static_cast<unsigned>(info.skip_frequency()), "%u"), number(info.has_next_count(), info.next_count(), "%d"),
        info.has_short_title() ? playingText(info.short_title()) : std::string("-"), info.has_title() ? playingText(info.title()) : std::string("-"),
        info.has_command() ? ATV4ValueNames::stringFromCommand(info.command()) : std::string("-"));
    // Three decimals without a minimum width, since these values stand in running text: 0.5
    // becomes "0.500". Shared by the interval and the rate lists.
    const auto real = [](double value) { return stringWithFormat("%0.3f", value); };
    // Decimal and hexadecimal side by side, so 26 becomes "26 (0x1a)". The cast makes a negative
    // number show its 32-bit pattern: -1 becomes "-1 (0xffffffff)".
    const auto code = [](int value) { return stringWithFormat("%d (0x%x)", value, unsigned(value)); };
    // The row itself has room only for the number of intervals and rates, so the values follow on
    // lines of their own. An empty list adds no line.
    if (info.preferred_intervals_size() > 0) row += "        preferred_intervals: [ " + playingJoined(info.preferred_intervals(), real) + " ],\n";
    if (info.supported_rates_size() > 0) {
        row += "        supported_rates: [ " + playingJoined(info.supported_rates(), [&](float rate) { return real(double(rate)); }) + " ],\n";
    }
    // This list and the two after it have no column in the row at all; these lines are the one
    // place where the table shows them.
    if (info.supported_playback_queue_types_size() > 0) {
        row += "        supported_playback_queue_types: [ " + playingJoined(info.supported_playback_queue_types(), code) + " ],\n";
    }
    if (info.supported_insertion_positions_size() > 0) {
        row += "        supported_insertion_positions: [ " + playingJoined(info.supported_insertion_positions(), code) + " ],\n";
    }
    if (info.supported_custom_queue_identifiers_size() > 0) {
        row += "        supported_custom_queue_identifiers: [ " +
               playingJoined(info.supported_custom_queue_identifiers(), [](const std::string& name) { return "\"" + playingText(name) + "\""; }) +
               " ],\n";
    }
    return row;
}

// Describes one entry of the content_items list, indented by eight spaces to sit inside the
// playback queue's text. Fields that were not sent leave no line, and the block ends with its own
// comma and line break, so the caller can append several in a row.
std::string playingQueueItem(const atv4::ContentItem& item) {
    std::string text = "        content_item = {\n";
    // Appends straight to text through the captured reference, so the order of the calls below is
    // the order of the lines in the log.
    const auto quoted = [&](const char* name, const std::string& value) { text += stringWithFormat("            %s = \"%s\",\n", name, playingText(value)); };
    if (item.has_identifier()) quoted("identifier", item.identifier());
    // The 3 goes with the twelve spaces of the neighbouring lines, four to a level, just as
    // descriptionForPlaybackQueue passes 1 where its lines have four. The returned text is
    // appended as it is, so it has to bring its own line end.
    if (item.has_metadata()) text += ATV4MessageDescriptions::descriptionForMetadataMessage(item.metadata(), "metadata", 3);
    // Only the size is written; image bytes would flood the log and could not be read there.
    if (item.has_artwork_data()) text += stringWithFormat("            artwork_data = %lu bytes,\n", item.artwork_data().size());
    if (item.has_info()) quoted("info", item.info());
    // For the language options and the lyrics the line says only that something was sent. The
    // sections below also give their number.
    if (item.available_language_options_size() > 0) text += "            available_language_options = present,\n";
    if (item.current_language_options_size() > 0) text += "            current_language_options = present,\n";
    if (item.has_lyrics_item()) text += "            lyrics = present,\n";
    if (item.sections_size() > 0) text += stringWithFormat("            sections = present, %d section(s),\n", item.sections_size());
    if (item.has_parent_item_identifier()) quoted("parent_identifier", item.parent_item_identifier());
    if (item.has_ancestor_identifier()) quoted("ancestor_identifier", item.ancestor_identifier());
    if (item.has_queue_identifier()) quoted("queue_identifier", item.queue_identifier());
    if (item.has_request_identifier()) quoted("request_identifier", item.request_identifier());
    if (item.has_artwork_data_width()) text += stringWithFormat("            artwork_data_width = %d,\n", item.artwork_data_width());
    if (item.has_artwork_data_height()) text += stringWithFormat("            artwork_data_height = %d,\n", item.artwork_data_height());
    return text + "        },\n";
}

}  // namespace

// Each field that was sent adds one line, in the order of the checks below; a message with no
// fields set gives just the opening line and the closing brace. No line break follows that brace,
// so the caller decides what comes after it.
std::string ATV4MessageDescriptions::descriptionForNowPlayingInfo(const atv4::SetStateMessage_NowPlayingInfo& info) {
    std::string text = "now_playing_info = {\n";
    const auto quoted = [&](const char* name, const std::string& value) { text += stringWithFormat("    %s = \"%s\",\n", name, playingText(value)); };
    const auto real = [&](const char* name, double value) { text += stringWithFormat("    %s = %.3f,\n", name, value); };
    const auto yesNo = [&](const char* name, bool value) { text += stringWithFormat("    %s = %s,\n", name, playingYesNo(value)); };
    if (info.has_album()) quoted("album", info.album());
    if (info.has_artist()) quoted("artist", info.artist());
    if (info.has_duration()) real("duration", info.duration());
    if (info.has_elapsed_time()) real("elapsed_time", info.elapsed_time());
    if (info.has_playback_rate()) real("playback_rate", double(info.playback_rate()));
    // Asks for the names with false, while the command table asks for the same names with true, so
    // the two places may use different forms of one mode.
    if (info.has_repeat_mode()) text += "    repeat_mode = " + ATV4ValueNames::stringFromRepeatMode(info.repeat_mode(), false) + ",\n";
    if (info.has_shuffle_mode()) text += "    shuffle_mode = " + ATV4ValueNames::stringFromShuffleMode(info.shuffle_mode(), false) + ",\n";
    if (info.has_timestamp()) real("timestamp", info.timestamp());
    if (info.has_title()) quoted("title", info.title());
    if (info.has_unique_identifier()) {
        // The cast gives both placeholders the exact type that "%llu" and "%llx" expect. 255 shows
        // as "255 (0xff)"; a negative identifier would show as its unsigned 64-bit pattern. The
        // radio station identifier below is handled the same way.
        const auto value = static_cast<unsigned long long>(info.unique_identifier());
        text += stringWithFormat("    unique_identifier = %llu (0x%llx),\n", value, value);
    }
    if (info.has_is_explicit_track()) yesNo("is_explicit_track", info.is_explicit_track());
    if (info.has_is_music_app()) yesNo("is_music_app", info.is_music_app());
    if (info.has_radio_station_id()) {
        const auto value = static_cast<unsigned long long>(info.radio_station_id());
        text += stringWithFormat("    radio_station_id = %llu (0x%llx),\n", value, value);
    }
    if (info.has_radio_station_hash()) quoted("radio_station_hash", info.radio_station_hash());
    if (info.has_radio_station_name()) quoted("radio_station_name", info.radio_station_name());
    if (info.has_artwork_data_digest()) {
        // The digest is binary, so its length is logged and its content is not.
        text += stringWithFormat("    artwork_data_digest = %llu bytes,\n", static_cast<unsigned long long>(info.artwork_data_digest().size()));
    }
    if (info.has_is_always_live()) yesNo("is_always_live", info.is_always_live());
    if (info.has_is_advertisement()) yesNo("is_advertisement", info.is_advertisement());
    return text + "}";
}

// Writes the heading and then one playingCommandRow for each command, in the order of the message.
// With no commands the heading stands alone.
std::string ATV4MessageDescriptions::descriptionForSupportedCommands(const atv4::SetStateMessage_SupportedCommands& commands) {
    // The column titles are spaced by hand to fit the widths used in playingCommandRow, so a
    // changed column has to be changed in both places.
    std::string text =
        "supported_commands = {\n    ID  En Ac Interval Min-Rtng Max-Rtng Sup-Rtes PrefRate R  S  Sc SQ (Presentation Style, Skip Interval, "
        "Num Available Skips, Skip Freq, Next Count, Short Title, Title, Command)\n";
    for (const auto& info : commands.supported_commands()) text += playingCommandRow(info);
    return text + "}";
}

// Either name may be missing on its own; with neither sent the result is an empty pair of braces.
std::string ATV4MessageDescriptions::descriptionForDisplay(const atv4::SetStateMessage& state) {
    std::string text = "display = {\n";
    if (state.has_display_id()) text += stringWithFormat("    display_id = \"%s\",\n", playingText(state.display_id()));
    if (state.has_display_name()) text += stringWithFormat("    display_name = \"%s\",\n", playingText(state.display_name()));
    return text + "}";
}

// Nests three kinds of text: queue items from playingQueueItem, and the context and player path
// from their own describing methods. All are added in place, so the result is one block with a
// single closing brace for the queue.
std::string ATV4MessageDescriptions::descriptionForPlaybackQueue(const atv4::SetStateMessage_PlaybackQueue& queue) {
    std::string text = "playback_queue = {\n";
    if (queue.has_location()) text += stringWithFormat("    location = %d,\n", queue.location());
    // The list's brackets are written only when there is something to put in them, so an empty
    // list leaves no trace in the log.
    if (queue.content_items_size() > 0) {
        text += "    content_items = [\n";
        for (const atv4::ContentItem& item : queue.content_items()) text += playingQueueItem(item);
        text += "    ],\n";
    }
    // Nothing is added after the returned text, so the context description must end its own line;
    // the player path below relies on the same rule.
    if (queue.has_context()) text += descriptionForPlaybackQueueContext(queue.context(), "context", 1);
    if (queue.has_request_id()) text += stringWithFormat("    request_id = \"%s\",\n", playingText(queue.request_id()));
    if (queue.has_resolved_player_path()) text += descriptionForPlayerPath(queue.resolved_player_path(), "resolved_player_path", 1);
    if (queue.has_sending_playback_queue_transaction()) {
        text += stringWithFormat("    sending_playback_queue_transaction(formerly not_sending_transaction) = %s,\n",
                                 playingYesNo(queue.sending_playback_queue_transaction()));
    }
    if (queue.has_queue_identifier()) text += stringWithFormat("    queue_identifier = \"%s\",\n", playingText(queue.queue_identifier()));
    return text + "}";
}

// A capability that was sent as false shows "no", while one that was not sent has no line. A
// reader of the log can thus tell a refusal from silence.
std::string ATV4MessageDescriptions::descriptionForPlaybackQueueCapabilities(const atv4::SetStateMessage_PlaybackQueueCapabilities& capabilities) {
    std::string text = "playback_queue_capabilities = {\n";
    if (capabilities.has_request_by_range()) text += stringWithFormat("    request_by_range = %s,\n", playingYesNo(capabilities.request_by_range()));
    if (capabilities.has_request_by_identifiers()) {
        text += stringWithFormat("    request_by_identifiers = %s,\n", playingYesNo(capabilities.request_by_identifiers()));
    }
    if (capabilities.has_request_by_request()) text += stringWithFormat("    request_by_request = %s,\n", playingYesNo(capabilities.request_by_request()));
    return text + "}";
}

// Describes what was asked of the queue, as descriptionForPlaybackQueue does for what it holds.
// Only fields that are present are written, so defaults the other side may assume do not appear as
// if they had been sent.
std::string ATV4MessageDescriptions::descriptionForPlaybackQueueRequest(const atv4::PlaybackQueueRequest& request) {
    std::string text = "playback_queue_request = {\n";
    const auto yesNo = [&](const char* name, bool value) { text += stringWithFormat("    %s = %s,\n", name, playingYesNo(value)); };
    if (request.has_location()) text += stringWithFormat("    location = %d,\n", request.location());
    if (request.has_length()) text += stringWithFormat("    length = %d,\n", request.length());
    if (request.has_include_metadata()) yesNo("include_metadata", request.include_metadata());
    if (request.has_artwork_width()) text += stringWithFormat("    artwork_width = %0.3f,\n", request.artwork_width());
    if (request.has_artwork_height()) text += stringWithFormat("    artwork_height = %0.3f,\n", request.artwork_height());
    if (request.has_include_lyrics()) yesNo("include_lyrics", request.include_lyrics());
    if (request.has_include_sections()) yesNo("include_sections", request.include_sections());
    if (request.has_include_info()) yesNo("include_info", request.include_info());
    if (request.has_include_language_options()) yesNo("include_language_options", request.include_language_options());
    if (request.has_playback_queue_context()) text += descriptionForPlaybackQueueContext(request.playback_queue_context(), "playback_queue_context", 1);
    if (request.has_request_id()) text += stringWithFormat("    request_id = \"%s\",\n", playingText(request.request_id()));
    if (request.content_item_identifiers_size() > 0) {
        text += "    content_item_identifiers = [\n";
        // Each identifier gets a line of its own under the same name, in message order, and
        // duplicates are kept.
        for (const std::string& identifier : request.content_item_identifiers()) {
            text += stringWithFormat("        content_item_identifier = \"%s\",\n", playingText(identifier));
        }
        text += "    ],\n";
    }
    if (request.has_return_content_item_assets_in_user_completion()) {
        yesNo("return_content_item_assets_in_user_completion", request.return_content_item_assets_in_user_completion());
    }
    if (request.has_player_path()) text += descriptionForPlayerPath(request.player_path(), "player_path", 1);
    if (request.has_caching_policy()) {
        // The hexadecimal form is there for values read as bits; the cast keeps a negative policy
        // within 32 bits, as in the code lists of the command table.
        text += stringWithFormat("    caching_policy = %d (0x%x),\n", request.caching_policy(), unsigned(request.caching_policy()));
    }
    if (request.has_label()) text += stringWithFormat("    label = \"%s\",\n", playingText(request.label()));
    if (request.has_is_legacy_now_playing_info_request()) yesNo("is_legacy_now_playing_info_request", request.is_legacy_now_playing_info_request());
    return text + "}";
}
