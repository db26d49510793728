// Fyers REST replies from arbitrary bytes: no reader may crash or read past the input.
#include "broker/fyers/fyers_wire.h"
#include "fuzz_support.h"

// Hands one parsed body to each reader directly, including those meant for a single quote or
// order, so they face shapes no earlier step has narrowed. Nothing passes from one reader to the
// next, so their order does not matter.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  using fuzzing::refusal_allowed;
  const HttpResponse reply = fuzzing::response_of(data, size);
  const Json body = Json::parse(reply.body, nullptr, false);
  // An empty body is discarded as well, so inputs shorter than two bytes stop here. "0{}" goes on
  // with an empty object.
  if (body.is_discarded()) return 0;
  refusal_allowed([&] { (void)fyers::is_ok(body); });
  refusal_allowed([&] { (void)fyers::error_code(body); });
  refusal_allowed([&] { (void)fyers::classify_reply(body); });
  refusal_allowed([&] { (void)fyers::available_equity(body); });
  refusal_allowed([&] { (void)fyers::decode_candles(body); });
  refusal_allowed([&] { (void)fyers::first_quote(body); });
  refusal_allowed([&] { (void)fyers::decode_quote(body); });
  refusal_allowed([&] { (void)fyers::decode_chain_quotes(body); });
  refusal_allowed([&] { (void)fyers::find_order_row(body, "1"); });
  refusal_allowed([&] { (void)fyers::order_status(body); });
  refusal_allowed([&] { (void)fyers::book_row(body); });
  refusal_allowed([&] { (void)fyers::fill_price(body); });
  refusal_allowed([&] { (void)fyers::order_id(body); });
  refusal_allowed([&] { (void)fyers::valid_symbols(body); });
  return 0;
}
