// Noren (Shoonya, Flattrade) REST replies from arbitrary bytes: no reader may
// crash or read past the input; candle rows it cannot read are counted.
#include "broker/noren/noren_wire.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  using fuzzing::refusal_allowed;
  const HttpResponse reply = fuzzing::response_of(data, size);
  const Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) return 0;
  std::size_t skipped = 0;
  const auto frame = noren::decode_candles(body, &skipped);  // promised not to throw
  if (body.is_array() && (frame ? frame->size() : 0) + skipped > body.size()) __builtin_trap();
  refusal_allowed([&] { (void)noren::parse_quick_auth_reply(body); });
  refusal_allowed([&] { (void)noren::parse_apitoken_reply(body); });
  refusal_allowed([&] { (void)noren::is_ok(body); });
  refusal_allowed([&] { (void)noren::error_message(body); });
  refusal_allowed([&] { (void)noren::is_session_refusal(body); });
  refusal_allowed([&] { (void)noren::decode_quote(body); });
  for (const Json& row : noren::rows_of(body)) {
    refusal_allowed([&] { (void)noren::fill_price(row); });
    refusal_allowed([&] { (void)noren::order_entry_time(row); });
  }
  return 0;
}
