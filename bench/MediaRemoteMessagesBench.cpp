// The Apple TV's messages through the hub's envelope calls against protobuf's own parse and
// serialise of the same bytes (the ratio should be 1: the calls add a bound and a log line only).
// Cases: a state update with a 200-item playback queue, and a touch sample.
#include <benchmark/benchmark.h>

#include "appletv/MediaRemoteEnvelope.h"

namespace {

// The large case: the encoded size is dominated by the 200 queue items, each a nested message with
// its own metadata. Values are fixed or derived from the index, so every call builds the same
// message and the paired benchmarks work on equal input.
atv4::MediaRemoteMessage nowPlayingUpdate() {
    atv4::MediaRemoteMessage message;
    message.set_type(atv4::MediaRemoteMessage::SetState);
    auto* state = message.mutable_set_state_message();
    auto* info = state->mutable_now_playing_info();
    info->set_title("Song");
    info->set_artist("Artist");
    info->set_album("Album");
    info->set_duration(241.5);
    info->set_elapsed_time(12.0);
    info->set_playback_rate(1.0f);
    // Raw numbers need the cast because the generated setter takes the enum type.
    for (int command : {1, 2, 3, 5, 6, 46, 47}) {
        auto* entry = state->mutable_supported_commands()->add_supported_commands();
        entry->set_command(static_cast<atv4::Command>(command));
        entry->set_enabled(true);
    }
    auto* queue = state->mutable_playback_queue();
    for (int i = 0; i < 200; ++i) {
        auto* item = queue->add_content_items();
        // The index keeps items distinct: i = 0 gives "item-0", 180 seconds and track 1; i = 199
        // gives "item-199", 379 seconds and track 200.
        item->set_identifier("item-" + std::to_string(i));
        auto* metadata = item->mutable_metadata();
        metadata->set_title("Track " + std::to_string(i));
        metadata->set_album_name("Album");
        metadata->set_track_artist_name("Artist");
        metadata->set_duration(180.0 + i);
        metadata->set_track_number(i + 1);
        metadata->set_itunes_store_identifier(1000000000LL + i);
    }
    state->set_playback_state(1);
    return message;
}

// The small case: with a handful of scalar fields, fixed per-call costs weigh far more here than
// in the queue case.
atv4::MediaRemoteMessage touchSample() {
    atv4::MediaRemoteMessage message;
    message.set_type(atv4::MediaRemoteMessage::SendVirtualTouchEvent);
    message.set_error_code(0);
    auto* touch = message.mutable_send_virtual_touch_event_message();
    touch->set_virtual_device_id(3);
    touch->mutable_event()->set_x(500.0);
    touch->mutable_event()->set_y(250.0);
    touch->mutable_event()->set_phase(atv4::SendVirtualTouchEventMessage_VirtualTouchEvent::moved);
    touch->mutable_event()->set_number_4(1);
    return message;
}

// Maps the benchmark argument to a case: 0 is the state update, anything else the touch sample.
atv4::MediaRemoteMessage messageFor(int which) { return which == 0 ? nowPlayingUpdate() : touchSample(); }

}  // namespace

static void BM_MediaRemoteDecode(benchmark::State& state) {
    // Encoded once, outside the timed loop. The dereference relies on encode succeeding for both
    // cases.
    const Bytes payload = *MediaRemoteEnvelope::encode(messageFor(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(MediaRemoteEnvelope::decode(payload));
    // Set after the loop, when the iteration count is final: 1,000 iterations over a 50-byte
    // payload would count as 50,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_MediaRemoteDecode)->Arg(0)->Arg(1);

static void BM_MediaRemoteDecodeProtobufItself(benchmark::State& state) {
    // Uses the envelope's encoder too, so both decode benchmarks read identical bytes.
    const Bytes payload = *MediaRemoteEnvelope::encode(messageFor(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        // A new message each time keeps allocation and destruction in the measurement; a reused
        // one would retain its item storage between parses and look cheaper.
        auto message = std::make_unique<atv4::MediaRemoteMessage>();
        benchmark::DoNotOptimize(message->ParseFromArray(payload.data(), static_cast<int>(payload.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_MediaRemoteDecodeProtobufItself)->Arg(0)->Arg(1);

static void BM_MediaRemoteEncode(benchmark::State& state) {
    const atv4::MediaRemoteMessage message = messageFor(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(MediaRemoteEnvelope::encode(message));
}
BENCHMARK(BM_MediaRemoteEncode)->Arg(0)->Arg(1);

static void BM_MediaRemoteEncodeProtobufItself(benchmark::State& state) {
    const atv4::MediaRemoteMessage message = messageFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // SerializeToArray returns false if the buffer is too small, so it is sized first; sizing
        // and allocation are timed along with the write.
        Bytes payload(message.ByteSizeLong());
        benchmark::DoNotOptimize(message.SerializeToArray(payload.data(), static_cast<int>(payload.size())));
    }
}
BENCHMARK(BM_MediaRemoteEncodeProtobufItself)->Arg(0)->Arg(1);
