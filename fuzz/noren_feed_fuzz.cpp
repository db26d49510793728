// Noren feed messages and REST list replies from arbitrary bytes: the decoders
// must neither crash nor read out of bounds, whatever the broker sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/noren/noren_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) return 0;
  (void)noren::feed_event(message);
  (void)noren::normalize_tick(message);
  (void)noren::feed_key_of(message);
  (void)noren::decode_candles(message);
  (void)noren::decode_quote(message);
  (void)noren::parse_quick_auth_reply(message);
  (void)noren::parse_apitoken_reply(message);
  for (const auto& row : noren::rows_of(message)) {
    (void)noren::fill_price(row);
    (void)noren::order_entry_time(row);
  }
  return 0;
}
