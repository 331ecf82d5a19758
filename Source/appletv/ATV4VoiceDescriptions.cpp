// ATV4MessageDescriptions: voice input messages and the audio format they announce.
#include "appletv/ATV4MessageDescriptions.h"
#include "platform/Format.h"
#include "platform/PropertyListSerialization.h"

// Turns voice input messages into indented text, each present field on its own line. The outermost
// function takes a whole message and descends through data block, buffer and time to format
// settings and packet descriptions, with every nested call passing a deeper level. All follow one
// pattern: a header, the fields that are set, then a footer at the header's level. Unset fields
// leave no line, so a message with nothing set gives just header and footer. The functions keep no
// state and return text for the caller to append.
std::string ATV4MessageDescriptions::descriptionForAudioFormatSettings(const AudioBuffer::AudioFormatSettings& settings, std::string_view fieldName,
                                                                       std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    if (settings.has_format_settings()) {
        // The field holds a serialized property list as raw bytes. It is copied into Bytes for the
        // parser and decoded here, so the log shows readable keys instead of a blob.
        const std::string& bytes = settings.format_settings();
        Error error;
        const Value plist = PropertyListSerialization::propertyListWithData(Bytes(bytes.begin(), bytes.end()), PropertyListMutability::Immutable,
                                                                           nullptr, &error);
        if (const std::optional<Dictionary> dictionary = plist.asDictionary()) {
            text += indent + "format_settings = {\n";
            // Entries sit four spaces deeper than the braces that enclose them, on top of the
            // indent for this level.
            for (const DictionaryEntry& entry : *dictionary) text += stringWithFormat("%@    %@ = %@,\n", indent, entry.key, entry.value);
            text += indent + "},\n";
        } else {
            // The parser fills the error only when decoding fails. A list that decodes to
            // something other than a dictionary, such as an array, would leave it empty, so a
            // reason is supplied here before the line is built.
            if (plist) error = Error("PropertyListSerialization", 0, "not a dictionary");
            // On failure the text gives the byte count and the reason, and the description carries
            // on to its footer.
            text += stringWithFormat("%@format_settings = %llu bytes (conversion failed %@),\n", indent, static_cast<unsigned long long>(bytes.size()),
                                     error);
        }
    }
    appendFooterToDescription(text, level);
    return text;
}

std::string ATV4MessageDescriptions::descriptionForAudioStreamPacketDescription(const AudioBuffer::AudioStreamPacketDescription& packet,
                                                                                std::string_view fieldName, std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    if (packet.has_start_offset()) text += stringWithFormat("%@start_offset = %lld,\n", indent, static_cast<long long>(packet.start_offset()));
    if (packet.has_variable_frames_in_packet()) {
        text += stringWithFormat("%@variable_frames_in_packet = %u,\n", indent, packet.variable_frames_in_packet());
    }
    if (packet.has_data_bytes_size()) text += stringWithFormat("%@data_bytes_size = %u,\n", indent, packet.data_bytes_size());
    appendFooterToDescription(text, level);
    return text;
}

std::string ATV4MessageDescriptions::descriptionForAudioBuffer(const AudioBuffer& buffer, std::string_view fieldName, std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    // Writes a count in decimal and hexadecimal, so 1024 appears as "packet_count = 1024 (0x400)".
    // The value is widened to 64 bits first to match the format's long long arguments; a negative
    // one shows its two's complement in the hexadecimal part.
    const auto count = [&](const char* name, std::int64_t value) {
        text += stringWithFormat("%@%s = %lld (0x%llx),\n", indent, name, static_cast<long long>(value), static_cast<unsigned long long>(value));
    };
    if (buffer.has_format_settings()) text += descriptionForAudioFormatSettings(buffer.format_settings(), "format_settings", level + 1);
    if (buffer.has_packet_capacity()) count("packet_capacity", buffer.packet_capacity());
    if (buffer.has_maximum_packet_size()) count("maximum_packet_size", buffer.maximum_packet_size());
    if (buffer.has_packet_count()) count("packet_count", buffer.packet_count());
    // Just the size of the audio is written, which keeps the sample bytes out of the description.
    if (buffer.has_contents()) text += stringWithFormat("%@contents = %llu bytes,\n", indent, static_cast<unsigned long long>(buffer.contents().size()));
    // A repeated field has no presence flag in protobuf, so its size decides. An empty list leaves
    // no brackets behind.
    if (buffer.packet_descriptions_size() > 0) {
        text += indent + "packet_descriptions = [\n";
        for (const auto& packet : buffer.packet_descriptions()) {
            // The brackets stand at the fields' own indent and take up one level, hence level + 2
            // for the packets where a directly nested message gets level + 1.
            text += descriptionForAudioStreamPacketDescription(packet, "packet_description", level + 2);
        }
        text += indent + "],\n";
    }
    appendFooterToDescription(text, level);
    return text;
}

std::string ATV4MessageDescriptions::descriptionForAudioTime(const atv4::SendVoiceInputMessage_AudioDataBlock_AudioTime& time, std::string_view fieldName,
                                                             std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    const std::string indent = stringForFieldIndentLevel(level);
    // Both values are rounded to three decimals: a sample rate of 16000 reads 16000.000.
    if (time.has_timestamp()) text += stringWithFormat("%@timestamp = %0.3f,\n", indent, time.timestamp());
    if (time.has_sample_rate()) text += stringWithFormat("%@sample_rate = %0.3f,\n", indent, time.sample_rate());
    appendFooterToDescription(text, level);
    return text;
}

std::string ATV4MessageDescriptions::descriptionForAudioDataBlock(const atv4::SendVoiceInputMessage_AudioDataBlock& block, std::string_view fieldName,
                                                                  std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    if (block.has_buffer()) text += descriptionForAudioBuffer(block.buffer(), "buffer", level + 1);
    if (block.has_time()) text += descriptionForAudioTime(block.time(), "time", level + 1);
    // Gain is the one plain field of the block, so it uses this level's indent while buffer and
    // time above go one deeper. A gain of 0.5 reads 0.50.
    if (block.has_gain()) text += stringWithFormat("%@gain = %0.2f,\n", stringForFieldIndentLevel(level), block.gain());
    appendFooterToDescription(text, level);
    return text;
}

std::string ATV4MessageDescriptions::descriptionForSendVoiceInputMessage(const atv4::SendVoiceInputMessage& message, std::string_view fieldName,
                                                                         std::uint8_t level) {
    std::string text = headerForMessageFieldName(fieldName, level);
    if (message.has_data_block()) text += descriptionForAudioDataBlock(message.data_block(), "data_block", level + 1);
    appendFooterToDescription(text, level);
    return text;
}
