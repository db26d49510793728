/*
 * Checks how a TrendDetector turns candle frames into JSON records, and how a signal result is
 * laid out as debug text. A frame given to detect is either refused with a log line or comes back
 * as rounded columns, bar times and, when a signal engine is set, an option_signal that is also
 * written to the shared trade state. The fixture supplies temporary storage and reaches that same
 * state, so tests can compare the record with what was stored. The rounding and dump tests need no
 * storage: they run on literal input, the dump on one hand-written evaluation.
 */
#include "strategy/trend_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "data/trade_state_manager.h"
#include "rule_fixtures.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

using test::frame_of;
using test::group;

// Stands for a missing bar value. JSON has no NaN, so the tests expect null in its place.
constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();

// The record's map, as a reader gets it.
std::optional<Json> map_of(const std::optional<TrendRecord>& record) {
  // A refused frame stays nullopt, so a caller must check the result before indexing into it.
  if (!record) return std::nullopt;
  return record->to_json();
}

// Config reads and writes the database: keep it in a temporary data folder.
class TrendDetectorTest : public test::StorageTest {
 protected:
  TradeState& state() { return state_manager().get_state(); }

  // Builds an engine whose rules come straight from the given JSON. The first constructor
  // argument, the strategy slug, is nullopt, which is why get_active_strategy_info later reports a
  // null slug and the default configuration.
  static std::shared_ptr<DynamicSignalEngine> engine_with(const Json& config) {
    auto engine = std::make_shared<DynamicSignalEngine>(std::nullopt, "WAIT", nullptr, nullptr);
    engine->from_dict(config);
    return engine;
  }
};

TEST(RoundSeriesTest, RoundsToTwoPlacesAndMarksMissingValues) {
  struct Case {
    std::vector<double> in;
    Json out;
  };
  // An empty series gives an empty array, not null. NaN and infinity both become null in place, so
  // the positions of the other values do not shift.
  const Case cases[] = {
      {{}, Json::array()},
      {{100.126, 99.994, 2.675}, {100.13, 99.99, 2.67}},  // 2.675 is 2.67499... in binary
      {{1.0, QUIET_NAN, 3.333}, {1.0, nullptr, 3.33}},
      {{std::numeric_limits<double>::infinity()}, {nullptr}},
  };
  for (const Case& c : cases) EXPECT_EQ(round_series(c.in), c.out);
  // A bare number is accepted too and comes back as an array of one.
  EXPECT_EQ(round_series(5.555), Json::array({5.55}));  // 5.555 lies below the tie in binary
  // On single values, floats are rounded while integers and null pass through unchanged.
  EXPECT_EQ(to_native(Json(1.23456)), Json(1.23));
  EXPECT_EQ(to_native(Json(7)), Json(7));
  EXPECT_EQ(to_native(Json(nullptr)), Json(nullptr));
}

// One log capture spans the four refusals, so the order of the checks matters: the bare "NIFTY" is
// looked for first, before later messages could supply it, and the later checks look for text that
// no earlier call logs.
TEST_F(TrendDetectorTest, RejectsMissingEmptyAndIncompleteFrames) {
  TrendDetector detector(nullptr);
  test::LogCapture cap;
  EXPECT_EQ(detector.detect(std::nullopt, "NIFTY"), std::nullopt);
  EXPECT_TRUE(cap.contains("NIFTY"));
  EXPECT_EQ(detector.detect(CandleFrame{}, "NIFTY"), std::nullopt);
  EXPECT_TRUE(cap.contains("Empty DataFrame for symbol NIFTY"));

  // The column still exists as a member but holds no values against three bars, which counts as
  // missing.
  CandleFrame no_volume = frame_of({1, 2, 3});
  no_volume.volume.clear();
  EXPECT_EQ(detector.detect(no_volume, "NIFTY"), std::nullopt);
  EXPECT_TRUE(cap.contains("DataFrame for NIFTY missing required columns: {'volume'}"));

  // Two values against three bars make a column as unusable as an empty one. Both short columns
  // are named in a single message, low before open.
  CandleFrame short_columns = frame_of({1, 2, 3});
  short_columns.low.pop_back();
  short_columns.open.pop_back();
  EXPECT_EQ(detector.detect(short_columns, "NIFTY"), std::nullopt);
  EXPECT_TRUE(cap.contains("missing required columns: {'low', 'open'}"));
}

TEST_F(TrendDetectorTest, WithoutARuleEngineTheRecordCarriesNoSignalAndTheStateIsUntouched) {
  TrendDetector detector(std::make_shared<Config>());
  CandleFrame f = frame_of({100.126, 101.0, 102.555});
  // The gap is put in close alone: it must turn up as null at index 1 there, while open keeps its
  // 101.0 at the same index.
  f.close[1] = QUIET_NAN;
  f.volume = {10.5, 20.25, 0.0};
  // With an empty symbol the record is still made, under the name "Unknown".
  auto record = map_of(detector.detect(f, ""));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["name"], "Unknown");
  EXPECT_EQ((*record)["close"], Json::array({100.13, nullptr, 102.56}));
  EXPECT_EQ((*record)["open"], Json::array({100.13, 101.0, 102.56}));
  // 100.126 plus 1 is 101.126, which rounds to 101.13; rounding first and adding afterwards would
  // give the same here.
  EXPECT_EQ((*record)["high"][0], 101.13);
  EXPECT_EQ((*record)["volume"], Json::array({10.5, 20.25, 0.0}));
  EXPECT_EQ((*record)["timestamps"],
            Json::array({"2026-03-10T09:15:00+05:30", "2026-03-10T09:16:00+05:30", "2026-03-10T09:17:00+05:30"}));
  EXPECT_TRUE((*record)["option_signal"].is_null());
  EXPECT_EQ(state().option_signal_result(), nullptr);
  // Walks the items to pin the order in which the keys come out, which is not alphabetical; the
  // lookups by name above would not notice a change of order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : record->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "close", "open", "high", "low", "volume", "timestamps",
                                            "option_signal"}));
}

// Bar times are written once and then taken from the frame before: whatever
// the frames that came earlier, a record's stamps are those of its own bars.
TEST_F(TrendDetectorTest, TimestampsFollowTheFrameWhateverCameBefore) {
  // Makes count one-minute bars beginning from minutes after the start. The start is midnight UTC
  // plus 3:45, which is 09:15 in India, so bars(1, 2) covers 09:16 and 09:17.
  auto bars = [](int from, int count) {
    CandleFrame f;
    const Instant start = Instant(std::chrono::sys_days(std::chrono::year(2026) / 3 / 10)) + std::chrono::hours(3) +
                          std::chrono::minutes(45);
    for (int i = from; i < from + count; ++i)
      f.push_back(Candle{start + std::chrono::minutes(i), 1.0, 2.0, 0.5, 1.5, 10.0, std::nullopt});
    return f;
  };
  // Only the times are turned round. The prices are the same in each bar, so nothing but the
  // stamps can tell this frame from the one before it.
  CandleFrame reversed = bars(3, 4);
  std::reverse(reversed.time.begin(), reversed.time.end());
  // The third bar comes 19 hours after 09:16, at 04:16 on the next day, so both the date and the
  // time of day must change within one frame.
  CandleFrame gap = bars(0, 2);
  gap.push_back(Candle{gap.time.back() + std::chrono::hours(19), 1.0, 2.0, 0.5, 1.5, 10.0, std::nullopt});
  // The order is part of the test, since each frame meets what its predecessor left behind. The
  // first covers minutes 0 to 4 and the second 1 to 5, so four stamps overlap; later ones repeat,
  // reverse or jump back.
  const std::vector<std::pair<const char*, CandleFrame>> frames = {
      {"first", bars(0, 5)},        {"one bar on", bars(1, 5)}, {"two bars on, one fewer", bars(3, 4)},
      {"the same again", bars(3, 4)}, {"in reverse", reversed},   {"back to the start", bars(0, 6)},
      {"a day apart", gap},
  };
  // This detector lives through the whole loop and may reuse earlier stamps, while the fresh one
  // made in each pass has none to reuse and so gives the reference.
  TrendDetector seasoned(nullptr);
  for (const auto& [what, frame] : frames) {
    SCOPED_TRACE(what);
    TrendDetector fresh(nullptr);
    const auto expected = map_of(fresh.detect(frame, "NIFTY"));
    const auto record = map_of(seasoned.detect(frame, "NIFTY"));
    ASSERT_TRUE(record && expected);
    EXPECT_EQ((*record)["timestamps"], (*expected)["timestamps"]);
  }
  // Checked against literal text, because two detectors sharing the same mistake would still agree
  // with each other.
  EXPECT_EQ((*map_of(seasoned.detect(bars(1, 2), "NIFTY")))["timestamps"],
            Json::array({"2026-03-10T09:16:00+05:30", "2026-03-10T09:17:00+05:30"}));
}

TEST_F(TrendDetectorTest, DetectStoresTheResultOnTheTradeStateAndKeepsTheCache) {
  // The trend is filled beforehand with a key the detector does not know, to show that storing a
  // signal adds to the map instead of replacing it.
  state().set_derivative_trend(Json{{"name", "NIFTY"}, {"close", {1.0}}, {"extra", "kept"}});
  // BUY_CALL is expected to fire although one rule of its AND group fails, so a group is judged by
  // confidence and not by a strict AND. BUY_PUT has no passing rule.
  auto engine = engine_with(Json{{"BUY_CALL", group("AND", {test::pass(2.0), test::fail(1.0)})},
                                 {"BUY_PUT", group("OR", {test::fail()})}});
  TrendDetector detector(nullptr, engine);
  auto record = map_of(detector.detect(frame_of({100, 101, 102}), "NIFTY", std::nullopt));
  ASSERT_TRUE(record);
  const Json& signal = (*record)["option_signal"];
  EXPECT_EQ(signal["signal_value"], "BUY_CALL");
  EXPECT_EQ(signal["available"], true);

  SignalResultPtr stored = state().option_signal_result();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->to_json(), signal);
  EXPECT_EQ(state().option_signal(), "BUY_CALL");
  EXPECT_TRUE(state().should_buy_call());

  Json trend = state().derivative_trend();
  EXPECT_EQ(trend["name"], "NIFTY");
  EXPECT_EQ(trend["extra"], "kept");
  EXPECT_EQ(trend["option_signal"], signal);

  EXPECT_EQ(detector.get_indicator_cache(), engine->last_cache());
  EXPECT_EQ(detector.get_active_strategy_info(),
            (Json{{"active", true}, {"slug", nullptr}, {"message", "Using default strategy configuration"}}));

  // A position hands the evaluation to the exit groups: no BUY_CALL while in a call.
  auto in_call = map_of(detector.detect(frame_of({100, 101, 102}), "NIFTY", std::string("Call")));
  // The position is passed as "Call" and reported in upper case. The frame and rules are those
  // that gave BUY_CALL above; only the position differs.
  EXPECT_EQ((*in_call)["option_signal"]["position_context"], "CALL");
  EXPECT_NE((*in_call)["option_signal"]["signal_value"], "BUY_CALL");
}

TEST_F(TrendDetectorTest, TheStoreOnAnEmptyTrendAndAfterCleanup) {
  TrendDetector detector(std::make_shared<Config>(), engine_with(Json{{"BUY_PUT", group("AND", {test::pass()})}}));
  SignalResult result;
  result.signal = OptionSignal::BUY_PUT;
  result.signal_value = "BUY_PUT";
  result.available = true;
  // Called directly, without detect, so that the stored trend starts out empty; name and close are
  // then filled in as null beside the signal.
  detector._update_state_with_signal_result(result);
  EXPECT_EQ(state().derivative_trend(),
            (Json{{"name", nullptr}, {"close", nullptr}, {"option_signal", result.to_json()}}));

  test::LogCapture cap;
  detector.cleanup();
  // The second call checks that cleanup may be repeated.
  detector.cleanup();
  EXPECT_TRUE(cap.contains("[TrendDetector] Starting cleanup"));
  EXPECT_TRUE(cap.contains("[TrendDetector] Cleanup completed"));
  EXPECT_EQ(detector.signal_engine(), nullptr);
  EXPECT_EQ(detector.config(), nullptr);
  // After cleanup the cache is empty but not a null pointer, so readers may still dereference it.
  EXPECT_TRUE(detector.get_indicator_cache()->empty());
  EXPECT_EQ(detector.get_active_strategy_info(),
            (Json{{"active", false}, {"message", "No signal engine configured"}}));
  // A cleaned-up detector still builds records, just without a signal, and it leaves the last
  // stored result in the state alone.
  auto record = map_of(detector.detect(frame_of({1, 2, 3}), "NIFTY"));
  ASSERT_TRUE(record);
  EXPECT_TRUE((*record)["option_signal"].is_null());
  EXPECT_EQ(state().option_signal_result()->signal_value, "BUY_PUT");  // unchanged

  detector.set_signal_engine(std::make_shared<DynamicSignalEngine>(std::string("trend"), "WAIT", nullptr, nullptr));
  EXPECT_EQ(detector.get_active_strategy_info(),
            (Json{{"active", true}, {"slug", "trend"}, {"message", "Using strategy: trend"}}));
}

TEST_F(TrendDetectorTest, ConfidenceSummary) {
  TrendDetector detector(nullptr);
  struct Case {
    Json result;
    std::string text;
  };
  // With threshold 0.6, 0.75 gets the tick, 0.3 the warning sign and 0.0 the cross. Reaching the
  // threshold exactly is enough: 0.5 against 0.5 gets the tick, while without a threshold in the
  // result 0.5 falls short. A confidence that is not a number yields an error text, not an
  // exception.
  const Case cases[] = {
      {Json{{"available", true},
            {"confidence", {{"BUY_CALL", 0.75}, {"BUY_PUT", 0.3}, {"HOLD", 0.0}}},
            {"threshold", 0.6}},
       "✅ BUY_CALL: 75% | ⚠️ BUY_PUT: 30% | ❌ HOLD: 0%"},
      {Json{{"available", true}, {"confidence", {{"EXIT_CALL", 0.5}}}}, "⚠️ EXIT_CALL: 50%"},
      {Json{{"available", true}, {"confidence", {{"EXIT_CALL", 0.5}}}, {"threshold", 0.5}}, "✅ EXIT_CALL: 50%"},
      {Json::object(), "No signal available"},
      {Json{{"available", false}, {"confidence", {{"BUY_CALL", 1.0}}}}, "No signal available"},
      {Json{{"available", true}, {"confidence", Json::object()}}, "No confidence data"},
      {Json{{"available", true}, {"confidence", {{"BUY_CALL", "high"}}}}, "Error getting confidence summary"},
  };
  for (const Case& c : cases) EXPECT_EQ(detector.get_confidence_summary(c.result), c.text) << py_str(c.result);
}

// Weight is taken as JSON and not as a double so that an entry can carry null, as the EXIT_CALL
// rule does.
Json entry(const char* rule, bool result, Json lhs, Json rhs, Json weight, const char* detail) {
  return Json{{"rule", rule},  {"result", result},    {"lhs_value", std::move(lhs)}, {"rhs_value", std::move(rhs)},
              {"weight", std::move(weight)}, {"lhs_shift", 0}, {"rhs_shift", 0}, {"detail", detail}};
}

// One fixed evaluation: BUY_CALL held back by the position, BUY_PUT below the
// threshold, EXIT_CALL missed on a self-comparison, HOLD without rules.
Json fixed_result() {
  // The confidences follow from the weights: BUY_CALL passes 2.0 of 3.0, about 67%, and BUY_PUT
  // 1.0 of 2.5, 40%. Keep the two in step when editing, since the expected dump prints both.
  return Json{
      {"signal", "WAIT"},
      {"signal_value", "WAIT"},
      {"fired", {{"BUY_CALL", false}, {"BUY_PUT", false}, {"EXIT_CALL", false}, {"HOLD", false}}},
      {"raw_fired", {{"BUY_CALL", true}, {"BUY_PUT", true}, {"EXIT_CALL", false}, {"HOLD", false}}},
      {"rule_results",
       {{"BUY_CALL",
         {entry("CLOSE > 100 (w=2.0)", true, 101.5, 100.0, 2.0, "101.5000 > 100.0000 → ✓"),
          entry("RSI(length=14) > 55 (w=1.0)", false, 45.0, 55.0, 1.0, "45.0000 > 55.0000 → ✗")}},
        {"BUY_PUT",
         {entry("CLOSE < 102 (w=1.0)", true, 101.5, 102.0, 1.0, "101.5000 < 102.0000 → ✓"),
          entry("RSI(length=14) < 30 (w=1.5)", false, 45.0, 30.0, 1.5, "45.0000 < 30.0000 → ✗")}},
        {"EXIT_CALL",
         {entry("MACD(fast=12, slow=26, signal=9) < MACD(fast=12, slow=26, signal=9) (w=1.0)", false, 0.25, 0.25,
                nullptr, "0.2500 < 0.2500 → ✗")}},
        {"HOLD", Json::array()}}},
      {"indicator_values",
       {{"rsi_{\"drift\": 1, \"length\": 14, \"scalar\": 100.0}_0_default", {{"last", 45.0}, {"prev", 47.5}}},
        {"macd_{\"fast\": 12}_0_default", {{"last", 0.25}, {"prev", nullptr}}},
        {"sma_10_0_default", {{"last", 3.0}, {"prev", 3.0}}}}},
      {"conflict", false},
      {"available", true},
      {"confidence", {{"BUY_CALL", 2.0 / 3.0}, {"BUY_PUT", 0.4}, {"EXIT_CALL", 0.0}, {"HOLD", 0.0}}},
      {"threshold", 0.6},
      {"explanation",
       "📊 Position: CALL | BUY_CALL: 67% ⚠️ LOW_CONF | ⏸️ WAIT reason: holding CALL, BUY_CALL ignored | 🔒 Position "
       "lock"},
      {"position_context", "CALL"}};
}

// The line character takes several bytes in UTF-8, so it is appended as a string; the std::string
// fill constructor repeats a single char.
std::string dashes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

TEST(SignalDebugDumpTest, GoldenTextOfOneEvaluation) {
  // Header and footer are both 73 characters wide. Indicator names are cut or padded to 40
  // characters and rule texts to 35, which is why the rsi key and the MACD rule end early. HOLD,
  // having no rules, gets no block, zero confidences are left out of the summary line, and the
  // null weight prints as w=1.0. Of the explanation, only the WAIT reason and the lock are shown.
  const std::string golden =
      "┌─ SIGNAL: WAIT ─ Position: CALL " + dashes(40) + "\n"
      "│ ⚠ HIGH CONFIDENCE SUPPRESSED:  BUY_CALL 67%\n"
      "│ ⏸️ WAIT reason: holding CALL, BUY_CALL ignored\n"
      "│ 🔒 Position lock\n"
      "│\n"
      "│ Confidence: ⚠️ BUY_CALL 67% | 📉 BUY_PUT 40%  (threshold 60%)\n"
      "│\n"
      "│ Indicator snapshot:\n"
      "│   rsi_{\"drift\": 1, \"length\": 14, \"scalar\":  last=45.0000  prev=47.5000  ↓2.5000\n"
      "│   macd_{\"fast\": 12}_0_default               last=0.2500  prev=N/A \n"
      "│   sma_10_0_default                          last=3.0000  prev=3.0000  →0.0000\n"
      "│\n"
      "│ BUY_CALL     conf=67%  SUPPRESSED ⚠️  ← rules passed, blocked by position/conflict\n"
      "│   ✓  CLOSE > 100 (w=2.0)                  101.5000 > 100.0000 → ✓ (w=2.0)\n"
      "│   ✗  RSI(length=14) > 55 (w=1.0)          45.0000 > 55.0000 → ✗ (w=1.0)  ← BLOCKER\n"
      "│\n"
      "│ BUY_PUT      conf=40%  LOW CONF ❌ (40% < 60%)\n"
      "│   ✓  CLOSE < 102 (w=1.0)                  101.5000 < 102.0000 → ✓ (w=1.0)\n"
      "│   ✗  RSI(length=14) < 30 (w=1.5)          45.0000 < 30.0000 → ✗ (w=1.5)  ← BLOCKER\n"
      "│\n"
      "│ EXIT_CALL    conf=0%  MISS ✗\n"
      "│   ✗  MACD(fast=12, slow=26, signal=9) <   0.2500 < 0.2500 → ✗ (w=1.0)  ← BLOCKER\n"
      "│\n"
      "│ Min Confidence Threshold: 60%\n"
      "└" + dashes(72);
  // The fallback text makes a refused dump show up as a plain mismatch instead of an exception.
  EXPECT_EQ(signal_debug_text(fixed_result()).value_or("<none>"), golden);

  test::LogCapture cap;
  _debug_signal_result(fixed_result());
  // The log keeps it as one record on one line, its line breaks escaped.
  std::string logged;
  // Only the newline byte is replaced, by a backslash and an n; other bytes are copied one by one,
  // which keeps multi-byte characters whole.
  for (const char c : golden) logged += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_TRUE(cap.contains(logged));
}

TEST(SignalDebugDumpTest, SelfCompareHeaderFillAndSkippedDumps) {
  Json r = fixed_result();
  // The compared values stay 0.25 and 0.25; with this shorter rule text the line ends in the
  // self-compare mark, where the longer text in the full dump ends in BLOCKER.
  r["rule_results"]["EXIT_CALL"][0]["rule"] = "MACD < MACD (w=1.0)";
  r["position_context"] = "A POSITION NAME LONG ENOUGH TO PASS THE SEVENTY-TWO MARK";
  std::string text = signal_debug_text(r).value();
  EXPECT_NE(text.find("MACD < MACD (w=1.0)                  0.2500 < 0.2500 → ✗ (w=1.0)  ← SELF-COMPARE BUG"),
            std::string::npos);
  // The header already runs past the fill width, so no dashes follow and the line ends with the
  // space after the position.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "┌─ SIGNAL: WAIT ─ Position: A POSITION NAME LONG ENOUGH TO PASS THE SEVENTY-TWO MARK ");

  test::LogCapture cap;
  EXPECT_EQ(signal_debug_text(Json{{"available", false}}), std::nullopt);
  EXPECT_TRUE(cap.contains("[SignalEngine] No result / engine not available."));
  // An array where a map from signal to flag is expected makes the dump give up with a log line,
  // even though the rest of the result is intact.
  r["fired"] = Json::array();
  EXPECT_EQ(signal_debug_text(r), std::nullopt);
  EXPECT_TRUE(cap.contains("Invalid rule_results or fired format"));
}

}  // namespace
}  // namespace kestrelvane
