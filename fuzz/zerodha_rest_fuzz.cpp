// Kite REST replies from arbitrary bytes: the envelope reader and every reader
// of its data refuse bad replies; none may crash or read past the input.
#include "broker/zerodha/kite_wire.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  using fuzzing::refusal_allowed;
  const HttpResponse reply = fuzzing::response_of(data, size);
  refusal_allowed([&] { (void)kite::unwrap(reply); });
  const Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) return 0;
  refusal_allowed([&] { (void)kite::last_history_row(body); });
  refusal_allowed([&] { (void)kite::fill_price(body); });
  refusal_allowed([&] { (void)kite::book_row(body); });
  refusal_allowed([&] { (void)kite::live_balance(body); });
  refusal_allowed([&] { (void)kite::decode_quote(body); });
  refusal_allowed([&] { (void)kite::decode_candles(body); });
  if (body.is_array())
    for (const auto& row : body) refusal_allowed([&] { (void)kite::book_row(row); });
  return 0;
}
