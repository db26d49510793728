// Upstox REST replies from arbitrary bytes: no reader may crash or read past the input.
#include "broker/upstox/upstox_wire.h"
#include "fuzz_support.h"

// Each reader gets its own refusal_allowed, so one that refuses the body does not keep the readers
// after it from running on the same input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  using fuzzing::refusal_allowed;
  const HttpResponse reply = fuzzing::response_of(data, size);
  // With exceptions turned off, text that is not JSON comes back as a discarded value instead of a
  // throw; it ends the run here, since the readers below take a parsed value.
  const Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) return 0;
  refusal_allowed([&] { (void)upstox::data_of(body); });
  refusal_allowed([&] { (void)upstox::confirms_order(body, "1"); });
  refusal_allowed([&] { (void)upstox::available_margin(body); });
  refusal_allowed([&] { (void)upstox::decode_candles(body); });
  refusal_allowed([&] { (void)upstox::decode_quote(body); });
  refusal_allowed([&] { (void)upstox::first_quote(body); });
  refusal_allowed([&] { (void)upstox::quotes_by_key(body); });
  refusal_allowed([&] { (void)upstox::placed_order_id(body); });
  refusal_allowed([&] { (void)upstox::orderbook_row(body); });
  refusal_allowed([&] { (void)upstox::position_row(body); });
  refusal_allowed([&] { (void)upstox::fill_price(body); });
  return 0;
}
