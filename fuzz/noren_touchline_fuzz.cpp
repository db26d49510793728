// The live Noren feed's typed touchline reader on arbitrary bytes (not only
// valid UTF-8). A fresh reader's buffer is as long as the input, so a read
// past it is caught. What the reader makes of the bytes must be what the map
// road makes of them, and a reader that read another frame before must give
// the same, field for field.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/noren/noren_wire.h"

namespace {
constexpr std::string_view EARLIER_FRAME =
    R"({"t":"tk","e":"NFO","tk":"43210","lp":"101.25","v":"123456","o":"99.00","h":"104.10","l":"97.55",)"
    R"("c":"100.05","oi":"4125000","bp1":"101.20","sp1":"101.30","ft":"1742185800"})";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  using R = noren::TouchlineReader::Result;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);

  noren::TouchlineReader reader;
  NormalizedTick tick;
  const R result = reader.read(frame, tick);

  noren::TouchlineReader reused;
  NormalizedTick again;
  if (reused.read(EARLIER_FRAME, again) != R::Tick) __builtin_trap();
  if (reused.read(frame, again) != result) __builtin_trap();
  if (result == R::Other) return 0;
  if (result == R::Tick && (!(again == tick) || reused.key() != reader.key())) __builtin_trap();

  const Json map = Json::parse(frame, nullptr, false);
  if (map.is_discarded()) __builtin_trap();
  const auto by_map = noren::normalize_tick(map);
  if (result == R::NoTick) {
    if (by_map) __builtin_trap();
    return 0;
  }
  if (!by_map || !(*by_map == tick) || reader.key() != noren::feed_key_of(map)) __builtin_trap();
  return 0;
}
