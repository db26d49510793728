// SmartStream packets from the network: the decoder must never read past the
// message nor fail, whatever the bytes; a decoded packet must be valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/angelone/angelone_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto packet = kestrelvane::angelone::decode_packet(bytes)) (void)packet->dump();
  return 0;
}
