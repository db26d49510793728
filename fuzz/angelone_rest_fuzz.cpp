// Angel One REST replies from arbitrary bytes: no reader may crash or read past the input.
#include "broker/angelone/angelone_wire.h"
#include "fuzz_support.h"

// Passes one parsed body to the reply-level readers, then passes its data rows to the row readers.
// The HTTP status is built but not used here; only the body matters, and it starts at the input's
// second byte. For example, the input "{}" leaves "}" as the body, which is not JSON, so no reader
// runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  using fuzzing::refusal_allowed;
  const HttpResponse reply = fuzzing::response_of(data, size);
  const Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) return 0;
  namespace wire = angelone;
  refusal_allowed([&] { (void)wire::session_tokens(body); });
  refusal_allowed([&] { (void)wire::refusal_text(body); });
  refusal_allowed([&] { (void)wire::is_ok(body); });
  refusal_allowed([&] { (void)wire::session_fault(body); });
  refusal_allowed([&] { (void)wire::confirms_order(body, "1"); });
  refusal_allowed([&] { (void)wire::available_cash(body); });
  refusal_allowed([&] { (void)wire::decode_candles(body); });
  refusal_allowed([&] { (void)wire::fetched_quotes(body); });
  refusal_allowed([&] { (void)wire::decode_quote(body); });
  refusal_allowed([&] { (void)wire::order_id(body); });
  // data_rows runs outside any guard, so an exception from it would end the run.
  for (const Json& row : wire::data_rows(body)) {
    refusal_allowed([&] { (void)wire::order_status_code(row); });
    refusal_allowed([&] { (void)wire::order_state(row); });
    refusal_allowed([&] { (void)wire::fill_price(row); });
  }
  return 0;
}
