// Dhan REST replies from arbitrary bytes: the envelope and every data reader.
#include "broker/dhan/dhan_wire.h"
#include "fuzz_support.h"

// Runs the same readers over two views of one reply: the value envelope makes from status and
// body, and the body parsed directly. The second view gives the readers shapes that envelope might
// not produce.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  using fuzzing::refusal_allowed;
  const HttpResponse reply = fuzzing::response_of(data, size);
  Json wrapped;
  // If envelope refuses, wrapped stays null and the readers still run on it.
  refusal_allowed([&] { wrapped = dhan::envelope(reply); });
  const Json body = Json::parse(reply.body, nullptr, false);
  // The cast gives both pointers one type, which the braced list needs.
  for (const Json* j : {static_cast<const Json*>(&wrapped), &body}) {
    // Skips only this view; the other may still be readable.
    if (j->is_discarded()) continue;
    refusal_allowed([&] { (void)dhan::is_ok(*j); });
    refusal_allowed([&] { (void)dhan::confirms_order(*j, "1"); });
    refusal_allowed([&] { (void)dhan::session_rejected(*j); });
    refusal_allowed([&] { (void)dhan::remarks_text(*j); });
    refusal_allowed([&] { (void)dhan::error_code(*j); });
    refusal_allowed([&] { (void)dhan::available_balance(*j); });
    refusal_allowed([&] { (void)dhan::order_object(*j); });
    refusal_allowed([&] { (void)dhan::fill_price(*j); });
    refusal_allowed([&] { (void)dhan::decode_quote(*j, dhan::Instrument{"43885", "NSE_FNO"}); });
    refusal_allowed([&] { (void)dhan::decode_candles(*j); });
  }
  return 0;
}
