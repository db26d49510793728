// libFuzzer target: the Dhan live-feed decoder and tick normalisation on
// arbitrary bytes (one websocket frame per input).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/dhan/dhan_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto frame = kestrelvane::dhan::decode_feed_frame(bytes);
  for (const auto& message : frame.messages) (void)kestrelvane::dhan::normalize_tick(message);
  return 0;
}
