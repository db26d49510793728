// libFuzzer target: the Kite ticker's binary frame decoder on arbitrary bytes.
// A refused frame must carry no ticks; nothing may be read past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/zerodha/kite_ticks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto frame = kestrelvane::kite::decode_frame(bytes);
  if (!frame.ok() && !frame.ticks.empty()) __builtin_trap();
  for (const auto& tick : frame.ticks)
    if (!tick.contains("instrument_token") || !tick.contains("last_price")) __builtin_trap();
  (void)kestrelvane::kite::decode_packet(bytes);
  return 0;
}
