/*
 * Checks how signals and orders turn into JSON maps and back. Key order and default values are
 * part of what is tested, because a map may come in with keys missing. Unknown signal text falls
 * back to WAIT with a log line, whereas values of the wrong type throw std::invalid_argument.
 */
#include "data/order_record.h"
#include "data/signal_types.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kestrelvane {
namespace {

TEST(OptionSignal, TextsAndUnknownValues) {
  test::LogCapture cap;
  EXPECT_EQ(to_option_signal("EXIT_PUT"), OptionSignal::EXIT_PUT);
  EXPECT_EQ(option_signal_text(OptionSignal::BUY_CALL), "BUY_CALL");
  EXPECT_FALSE(cap.contains("Unknown OptionSignal"));
  // Matching is case-sensitive, so even a known name in lower case falls back to WAIT.
  EXPECT_EQ(to_option_signal("buy_call"), OptionSignal::WAIT);
  EXPECT_TRUE(cap.contains("Unknown OptionSignal value: buy_call, defaulting to WAIT"));
}

TEST(SignalResult, MapRoundTripKeepsKeyOrder) {
  SignalResult r;
  r.signal = OptionSignal::BUY_PUT;
  r.signal_value = "BUY_PUT";
  r.available = true;
  r.set_confidence(Json::parse(R"({"BUY_CALL": 0.0, "BUY_PUT": 0.75})"));
  r.set_explanation("put rules");
  r.position_context = "PUT";
  Json j = r.to_json();
  std::vector<std::string> keys;
  // Keys are gathered as the map yields them, so the comparison fails on a changed order as well
  // as on a missing key.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"signal", "signal_value", "fired", "raw_fired", "rule_results",
                                            "indicator_values", "conflict", "available", "confidence",
                                            "threshold", "explanation", "position_context"}));
  SignalResult back = SignalResult::from_json(j);
  // The two maps are compared, not the two objects, so a field that to_json does not write would
  // go unnoticed here.
  EXPECT_EQ(back.to_json(), j);

  // The backtester's override reason is the one extra key, last, and only when set.
  r.bt_override = "flat:exit_suppressed(bc=40%,bp=30%)";
  Json with = r.to_json();
  EXPECT_EQ(with.back(), "flat:exit_suppressed(bc=40%,bp=30%)");
  EXPECT_EQ(std::prev(with.end()).key(), "_bt_override");
  EXPECT_EQ(SignalResult::from_json(with).bt_override, r.bt_override);
}

TEST(SignalResult, MissingKeysReadAsNoSignal) {
  SignalResult r = SignalResult::from_json(Json::parse(R"({"conflict": true})"));
  EXPECT_EQ(r.signal_value, "WAIT");
  EXPECT_FALSE(r.available);
  EXPECT_TRUE(r.conflict);
  SignalResult only_value = SignalResult::from_json(Json::parse(R"({"signal_value": "HOLD"})"));
  // With no "signal" key, the enum is worked out from the text in signal_value.
  EXPECT_EQ(only_value.signal, OptionSignal::HOLD);
  EXPECT_THROW(SignalResult::from_json(Json(5)), std::invalid_argument);
  EXPECT_THROW(SignalResult::from_json(Json::parse(R"({"signal_value": 3})")), std::invalid_argument);
}

TEST(OrderRecord, MapRoundTripAndBadValues) {
  OrderRecord o{42, std::string("PAPER_12345_1773115500"), 75, "NIFTY2631025000CE", 101.5, "PAPER"};
  // Comparing the dumped text pins key names, key order and number format all at once.
  EXPECT_EQ(o.to_json().dump(),
            R"({"id":42,"broker_id":"PAPER_12345_1773115500","qty":75,"symbol":"NIFTY2631025000CE","price":101.5,)"
            R"("mode":"PAPER"})");
  EXPECT_EQ(OrderRecord::from_json(o.to_json()), o);
  // A map without its mode: a paper id reads as PAPER, anything else as LIVE.
  EXPECT_EQ(OrderRecord::from_json(Json::parse(R"({"broker_id": "PAPER_1_2"})")).mode, "PAPER");
  EXPECT_EQ(OrderRecord::from_json(Json::parse(R"({"broker_id": "2503170001"})")).mode, "LIVE");
  EXPECT_EQ(OrderRecord::from_json(Json::parse(R"({"broker_id": null})")).mode, "LIVE");
  // A mode that is given wins over what the id suggests: "B" alone would read as LIVE.
  EXPECT_EQ(OrderRecord::from_json(Json::parse(R"({"broker_id": "B", "mode": "PAPER"})")).mode, "PAPER");
  // An id held as digits in a string is converted to a number; text that is not a number throws.
  EXPECT_EQ(OrderRecord::from_json(Json::parse(R"({"id": "42", "broker_id": null})")).id, 42);
  EXPECT_THROW(OrderRecord::from_json(Json::parse(R"({"id": "x"})")), std::invalid_argument);
  EXPECT_THROW(OrderRecord::from_json(Json(3)), std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvane
