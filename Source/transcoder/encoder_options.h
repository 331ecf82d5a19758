#pragma once
// What the transcoder may ask of a hardware video encoder.

namespace tc {

// True: the encoder gets the option "realtime"; false: "require_sw". This build always allows it.
constexpr bool encoderRealtimeAllowed() { return true; }

}  // namespace tc
