// Upstox feed frames from the network: any bytes must either decode into
// messages whose normalisation never throws, or be refused with
// std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "broker/upstox/upstox_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& message : kestrelvane::upstox::decode_feed_frame(frame))
      (void)kestrelvane::upstox::normalize_feed_message(message);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
