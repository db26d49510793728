// Alice Blue REST replies from arbitrary bytes: the login steps and every reader.
#include "broker/aliceblue/aliceblue_wire.h"
#include "fuzz_support.h"

// Turns one fuzz input into a reply and feeds it first to the two login parsers, which take the
// whole reply, then to the readers of parsed JSON. Each call has its own guard, so a refusal by
// one doesn't keep the next from running.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  using fuzzing::refusal_allowed;
  namespace ab = aliceblue;
  const HttpResponse reply = fuzzing::response_of(data, size);
  refusal_allowed([&] { (void)ab::parse_encryption_key(reply); });
  refusal_allowed([&] { (void)ab::parse_user_session(reply); });
  // With exceptions off, a bad body comes back as a discarded value, which ends the run early.
  const Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) return 0;
  refusal_allowed([&] { (void)ab::stat_ok(body); });
  refusal_allowed([&] { (void)ab::stat_refused(body); });
  refusal_allowed([&] { (void)ab::is_ok(body); });
  refusal_allowed([&] { (void)ab::emsg(body); });
  refusal_allowed([&] { (void)ab::session_refusal(body); });
  refusal_allowed([&] { (void)ab::order_number(ab::order_result(body)); });
  refusal_allowed([&] { (void)ab::modified_order_number(body); });
  refusal_allowed([&] { (void)ab::available_funds(body); });
  // A missing snapshot becomes a null value, so decode_quote meets null too.
  refusal_allowed([&] { (void)ab::decode_quote(ab::quote_snapshot(body).value_or(Json())); });
  refusal_allowed([&] { (void)ab::normalize_tick(body); });
  // One guard spans the loop, so the first refusal also skips the remaining rows.
  refusal_allowed([&] {
    for (const Json& row : ab::rows(body)) {
      (void)ab::row_order_id(row);
      (void)ab::row_status(row);
      (void)ab::row_fill_price(row);
      (void)ab::reconciliation_fields(row);
    }
  });
  return 0;
}
