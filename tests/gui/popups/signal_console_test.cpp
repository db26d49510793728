/*
 * Tests the signal console from its parts up to the whole popup. The first tests call the free
 * functions that decode indicator keys, split rule texts and format numbers; the next ones feed
 * hand-built JSON to single widgets such as the group card and the indicator table. The last ones
 * run the popup against the trade state: a result goes from the state through refresh into badge,
 * pills, cards, gauges and raw view, and is read back from their labels. Expected colours are
 * looked up in the palette at run time, and refresh is called directly except in the timer test.
 */
#include "gui/gui_logging.h"
#include "gui/popups/signal_console.h"
#include "gui/contrast.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QTimer>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTableWidget>

#include "data/trade_state_manager.h"
#include "strategy/dynamic_signal_engine.h"
#include "strategy/indicator_cache.h"
#include "support/gui/popup_fixture.h"

namespace kestrelvane {
namespace {

using test::PopupTest;

class ConsoleTest : public PopupTest {
 protected:
  static std::string colour(const char* token) { return (*theme_manager().palette())[token]; }
};

TEST_F(ConsoleTest, IndicatorKeysFromTheEnginesWriter) {
  struct Case {
    const char* name;
    Json params;
    Json shift;
    Json tag;
    const char* label;
    const char* output;
  };
  // The second half of the pair is a display name: MINUS_DI becomes −DI and ITS becomes Senkou A,
  // while k passes unchanged. A null tag gives an empty output, and a shift of 1 or -1 leaves no
  // trace in either half.
  const Case cases[] = {
      {"macd", Json{{"fast", 12}, {"signal", 9}, {"slow", 26}}, 0, "SIGNAL", "MACD", "Signal"},
      {"rsi", Json{{"drift", 1}, {"length", 14}, {"scalar", 100.0}}, 0, nullptr, "RSI", ""},
      {"supertrend", Json{{"drift", 1}, {"length", 7}, {"multiplier", 3.0}}, 1, "DIRECTION", "SUPERTREND",
       "Direction"},
      {"adx", Json{{"drift", 1}, {"length", 14}}, 0, "MINUS_DI", "ADX", "−DI"},
      {"ichimoku", Json{{"kijun", 26}, {"senkou", 52}, {"tenkan", 9}}, 0, "ITS", "ICHIMOKU", "Senkou A"},
      {"true_range", Json::object(), 0, nullptr, "TRUE_RANGE", ""},
      {"ema", Json{{"length", 9}}, -1, nullptr, "EMA", ""},
      {"stoch", Json{{"d", 3}, {"k", 14}, {"smooth_k", 3}}, 0, "k", "STOCH", "k"},
  };
  for (const auto& c : cases) {
    // The key comes from the engine's own writer and goes straight into the parser, so a change of
    // the key format on one side alone fails here.
    const std::string key = indicator_side_key(c.name, c.params, c.shift, c.tag);
    auto [label, output] = _parse_cache_key(key);
    EXPECT_EQ(label, c.label) << key;
    EXPECT_EQ(output, c.output) << key;
  }
  // An internal key gives an empty pair, which tells it apart from an indicator without an output:
  // that one still has a label.
  EXPECT_EQ(_parse_cache_key("__norm_rsi_x"), (std::pair<std::string, std::string>{}));
}

TEST_F(ConsoleTest, RuleSidesAndOperators) {
  // Parameters are dropped, and a bracket or dot suffix becomes the output: SIGNAL turns into
  // Signal, DIRECTION after a dot into Dir, FOO_BAR into Foo_Bar. A bare number names no
  // indicator, so both halves are empty. After parameters a bracketed number is not reported:
  // EMA[2] gives 2, but EMA(length=9)[2] gives an empty output.
  const std::pair<const char*, std::pair<const char*, const char*>> sides[] = {
      {"RSI(length=14)", {"RSI", ""}},  {"CLOSE", {"CLOSE", ""}},
      {"EMA[2]", {"EMA", "2"}},         {"EMA(length=9)[2]", {"EMA", ""}},
      {"30.0", {"", ""}},               {"MACD[SIGNAL]", {"MACD", "Signal"}},
      {"SUPERTREND.DIRECTION", {"SUPERTREND", "Dir"}},
      {"STOCH[FOO_BAR]", {"STOCH", "Foo_Bar"}},
  };
  for (const auto& [text, want] : sides) {
    auto got = _parse_side_expr(text);
    EXPECT_EQ(got.first, want.first) << text;
    EXPECT_EQ(got.second, want.second) << text;
  }
  // An operator needs spaces around it: A<B has none, so the op is ? and the whole text stays on
  // the left. The weight suffix (w=2.0) remains part of the right side, which is then no longer a
  // plain number; the group card test below depends on that.
  const std::tuple<const char*, const char*, const char*, const char*> rules[] = {
      {"RSI(length=14) >= 30.0", ">=", "RSI(length=14)", "30.0"},
      {"CLOSE > EMA(length=9) (w=2.0)", ">", "CLOSE", "EMA(length=9) (w=2.0)"},
      {"A != B", "!=", "A", "B"},
      {"A == B", "==", "A", "B"},
      {"A < B", "<", "A", "B"},
      {"A<B", "?", "A<B", ""},
  };
  for (const auto& [rule, op, left, right] : rules) {
    RuleSides s = _split_sides(rule);
    EXPECT_EQ(s.op, op) << rule;
    EXPECT_EQ(s.left, left) << rule;
    EXPECT_EQ(s.right, right) << rule;
  }
}

TEST_F(ConsoleTest, ValueFormatAndConfidencePainting) {
  // Decimals shrink as the number grows: six for 0.5, four for 1.5 and 50, two for 100 and 250,
  // none but a thousands separator for 10000. The sign does not matter for this, so -12345.6
  // rounds to -12,346. A numeric string is formatted like a number, other text passes through, and
  // null, NaN and infinity give a dash.
  const std::pair<Json, const char*> values[] = {
      {Json(), "—"},        {0.5, "0.500000"}, {50, "50.0000"},       {100, "100.00"},   {10000, "10,000"},
      {250, "250.00"},      {1.5, "1.5000"},   {-12345.6, "-12,346"}, {"abc", "abc"},    {"2.5", "2.5000"},
      {std::nan(""), "—"},  {INFINITY, "—"},
  };
  for (const auto& [v, text] : values) EXPECT_EQ(_fmt_val(v), text) << v.dump();

  // Cut off, not rounded: 66.67 gives 66. Input outside 0 to 1 is clamped to the ends of the
  // scale.
  EXPECT_EQ(confidence_percent(2.0 / 3.0), 66);
  EXPECT_EQ(confidence_percent(1.4), 100);
  EXPECT_EQ(confidence_percent(-0.2), 0);
  // Reaching the threshold is enough for green. Below it, 0.4 against 0.6 is still yellow and 0.3
  // is red.
  EXPECT_EQ(confidence_token(0.6, 0.6), "GREEN_BRIGHT");
  EXPECT_EQ(confidence_token(0.4, 0.6), "YELLOW_BRIGHT");
  EXPECT_EQ(confidence_token(0.3, 0.6), "RED_BRIGHT");

  _ConfGauge gauge("BUY_CALL");
  gauge.set_confidence(2.0 / 3.0, 0.6);
  EXPECT_EQ(gauge.percent_label()->text(), "66%");
  EXPECT_EQ(gauge.bar()->value(), 66);
  EXPECT_EQ(gauge.threshold_label()->text(), "/60%");
  EXPECT_TRUE(gauge.percent_label()->styleSheet().contains(QString::fromStdString(colour("GREEN_BRIGHT"))));
  gauge.set_confidence(0.4, 0.6);
  EXPECT_TRUE(gauge.percent_label()->styleSheet().contains(QString::fromStdString(colour("YELLOW_BRIGHT"))));
}

// Makes one rule entry in the shape the card reads. A null result leaves the key out altogether,
// which is how a test gets a rule without an outcome.
Json rule(const char* text, Json result, Json lhs = 10.0, Json rhs = 30.0, Json weight = 1.0) {
  Json e = {{"rule", text}, {"lhs_value", lhs}, {"rhs_value", rhs}, {"weight", weight}};
  if (!result.is_null()) e["result"] = result;
  return e;
}

TEST_F(ConsoleTest, GroupCardBlockersFlagsAndCells) {
  _GroupCard card("BUY_CALL");
  const Json and_rules = Json::array({rule("A > 1", true), rule("B > 2", false), rule("C > 3", false)});
  struct Case {
    Json rules;
    bool fired;
    const char* logic;
    int blocker;
  };
  // The blocker is the first failed rule of an AND group that did not fire. B and C both fail, so
  // it is row 1, counted from 0. An OR group is not held back by one single rule and a fired group
  // by none, so both give -1.
  const Case cases[] = {
      {and_rules, false, "AND", 1},
      {and_rules, false, "or", -1},
      {and_rules, true, "AND", -1},
      {Json::array({rule("A > 1", Json())}), false, "AND", -1},  // no result counts as passed
  };
  for (const auto& c : cases) {
    // One card serves all cases, so an update must also clear the blocker that the update before
    // it marked.
    card.update_data(c.rules, c.fired, c.logic, true, 0.3, 0.6);
    EXPECT_EQ(card.blocker_row(), c.blocker) << c.logic << c.fired;
  }
  // Lower-case logic is accepted, and the tag shows it in capitals.
  card.update_data(and_rules, false, "and", true, 0.333, 0.6);
  EXPECT_EQ(card.logic_tag()->text(), "AND");
  // Column 1 holds the rule text, yellow on the blocker's row. Column 3 is bold there and plain on
  // row 0, whose rule passed.
  EXPECT_EQ(card.table()->item(1, 1)->foreground().color().name(), QString::fromStdString(colour("YELLOW_BRIGHT")));
  EXPECT_TRUE(card.table()->item(1, 3)->font().bold());
  EXPECT_FALSE(card.table()->item(0, 3)->font().bold());
  // The blocker's row is a light tint of red over its row's ground (the second
  // row: the alternate colour), every text of it shaded to read on it.
  const QColor fill = card.table()->item(1, 3)->background().color();
  EXPECT_EQ(fill, tinted_look(QColor(QString::fromStdString(colour("RED"))), 0x18,
                              QColor(QString::fromStdString(colour("BG_ROW_B"))))
                      .fill);
  // Goes through all columns because the cells have text colours of their own, and each must stay
  // readable on the red ground.
  for (int c = 0; c < card.table()->columnCount(); ++c)
    EXPECT_GE(contrast_ratio(card.table()->item(1, c)->foreground().color(), fill), kReadableContrast) << c;
  EXPECT_EQ(card.fired_tag()->text(), "NOT FIRED");
  // Fired is true here as well, yet the tag says DISABLED: the enabled flag is looked at first.
  card.update_data(and_rules, true, "AND", false, 1.0, 0.6);
  EXPECT_EQ(card.fired_tag()->text(), "DISABLED");
  card.update_data(and_rules, true, "AND", true, 1.0, 0.6);
  EXPECT_EQ(card.fired_tag()->text(), "✓  FIRED");

  // The right side as written when it is a number; otherwise the formatted right value.
  const Json rhs_rules = Json::array({
      rule("RSI(length=14) > 30.0", true, 42.5, 30.0),
      rule("RSI(length=14) > 30.0 (w=2.0)", false, Json(), 30.0, 2.0),
      rule("NOOP thing", false, 1.0, Json()),
      Json{{"rule", "X > 1"}, {"result", false}, {"error", "division by zero in the indicator's window size"}},
  });
  card.update_data(rhs_rules, false, "OR", true, 0.5, 0.6);
  auto text = [&](int r, int c) { return card.table()->item(r, c)->text(); };
  // Row 0 has the plain number 30.0 on its right side, so the text appears as written. In row 1
  // the weight suffix follows the number, so the stored right value is formatted instead and gives
  // 30.0000.
  EXPECT_EQ(text(0, 6), "30.0");
  EXPECT_EQ(text(0, 7), "✓  TRUE   w=1.0");
  EXPECT_EQ(text(0, 2), "RSI");
  EXPECT_EQ(text(1, 6), "30.0000");
  // A null left value shows as ?, while a null right value shows as a dash, as row 2 does in
  // column 6.
  EXPECT_EQ(text(1, 4), "?");
  EXPECT_EQ(text(1, 7), "✗  FALSE  w=2.0");
  // NOOP thing has no operator to split at, so the operator column gets ? and the rule column
  // keeps the whole text.
  EXPECT_EQ(text(2, 5), "?");
  EXPECT_EQ(text(2, 1), "NOOP thing");
  EXPECT_EQ(text(2, 6), "—");
  // An error takes the place of the outcome. Its first 30 characters are kept, which ends the text
  // inside the word indicator's.
  EXPECT_EQ(text(3, 7), "⚠ division by zero in the indica");
  EXPECT_EQ(card.table()->item(3, 4)->foreground().color().name(), QString::fromStdString(colour("RED_BRIGHT")));
  // Header height, 28 px for each of the four rows and 4 px more. Minimum and maximum are both set
  // to this, so a layout can neither squeeze nor stretch the table.
  const int h = card.table()->horizontalHeader()->sizeHint().height() + 4 * 28 + 4;
  EXPECT_EQ(card.table()->minimumHeight(), h);
  EXPECT_EQ(card.table()->maximumHeight(), h);

  card.update_data(Json::array(), false, "AND", true, 0.0, 0.6);
  // isHidden rather than isVisible, because the card itself is not shown in this test and
  // isVisible would be false for table and note alike.
  EXPECT_TRUE(card.table()->isHidden());
  EXPECT_FALSE(card.note()->isHidden());
  EXPECT_EQ(card.note()->text(), "  No rules configured for this signal group.");
  EXPECT_EQ(card.table()->rowCount(), 0);
}

TEST_F(ConsoleTest, PillAndBadgeRepaintOnlyOnChange) {
  _FiredPill pill("EXIT_PUT");
  _SignalBadge badge;
  EXPECT_EQ(pill.text(), "EXIT PUT");
  EXPECT_EQ(badge.text(), "—  WAIT");
  // Counted from here, since construction may paint too. Setting the state a widget already has
  // must add nothing, and two equal calls in a row must add one.
  const int p0 = pill.paint_count();
  const int b0 = badge.paint_count();
  pill.set_fired(false);
  badge.update_signal("WAIT");
  EXPECT_EQ(pill.paint_count(), p0);
  EXPECT_EQ(badge.paint_count(), b0);
  pill.set_fired(true);
  pill.set_fired(true);
  badge.update_signal("BUY_CALL");
  badge.update_signal("BUY_CALL");
  EXPECT_EQ(pill.paint_count(), p0 + 1);
  EXPECT_EQ(badge.paint_count(), b0 + 1);
  EXPECT_EQ(badge.text(), "📈  BUY CALL");
  // A signal name the badge does not know falls back to WAIT.
  badge.update_signal("SOMETHING");
  EXPECT_EQ(badge.text(), "—  WAIT");
  // WAIT's faint colour, shaded to read on its tint.
  EXPECT_TRUE(badge.styleSheet().contains(
      "color: " + _console_look(QString::fromStdString(colour("TEXT_DISABLED")), 0x18).text.name() + ";"));
}

TEST_F(ConsoleTest, IndicatorTableSortsStablyAndSkipsInternalEntries) {
  _IndicatorTable table;
  Json values = Json::object();
  // Rows are sorted by indicator name, so EMA comes first although it was added later. The two RSI
  // rows tie and keep the order of the map, 21 before 14, which needs both a stable sort and a
  // Json object that keeps insertion order.
  values[indicator_side_key("rsi", Json{{"length", 21}}, 0, nullptr)] = {{"last", 55.5}, {"prev", nullptr}};
  // Starts with the internal prefix, so four entries give three rows.
  values["__norm_rsi"] = {{"last", 1.0}};
  values[indicator_side_key("ema", Json{{"length", 9}}, 0, nullptr)] = {{"last", 25000.0}, {"prev", 24990.5}};
  values[indicator_side_key("rsi", Json{{"length", 14}}, 0, nullptr)] = {{"last", 0.5}, {"prev", 50}};
  table.update_values(values);
  QTableWidget* t = table.table();
  ASSERT_EQ(t->rowCount(), 3);
  EXPECT_EQ(t->item(0, 0)->text(), "EMA");
  EXPECT_EQ(t->item(0, 2)->text(), "25,000");
  EXPECT_EQ(t->item(1, 2)->text(), "55.5000");  // length 21 came first in the map
  EXPECT_EQ(t->item(1, 3)->text(), "—");
  EXPECT_EQ(t->item(2, 2)->text(), "0.500000");
  EXPECT_EQ(t->item(2, 1)->text(), "—");
  // Null counts as no values and empties the table instead of leaving old rows in place.
  table.update_values(Json());
  EXPECT_EQ(t->rowCount(), 0);
}

TEST_F(ConsoleTest, RawViewEscapesAndKeepsRealsAndNonFiniteNumbers) {
  _RawJsonPanel panel;
  panel.update_result(Json::object());
  EXPECT_EQ(panel.view()->toPlainText(), "No data.");
  Json r = Json::object();
  // Added before a, so the expected text also shows that keys keep their insertion order.
  r["b"] = "₹ 😀";
  r["a"] = 5000.0;
  r["n"] = std::nan("");
  r["i"] = -INFINITY;
  r["l"] = Json::array({1, Json::object()});
  panel.update_result(r);
  // Characters outside ASCII are written as four-digit escapes, and the emoji, which does not fit
  // in 16 bits, as the pair d83d and de00. 5000.0 keeps its decimal so that it still reads as a
  // real number. NaN and -Infinity appear as bare words, which strict JSON does not allow, so this
  // text is for reading and not for a strict parser.
  EXPECT_EQ(panel.view()->toPlainText().toStdString(),
            "{\n  \"b\": \"\\u20b9 \\ud83d\\ude00\",\n  \"a\": 5000.0,\n  \"n\": NaN,\n  \"i\": -Infinity,\n"
            "  \"l\": [\n    1,\n    {}\n  ]\n}");
}

// A view with an empty tick queue, no websocket figures and an engine that a test can set or
// exchange between refreshes. Left null, it is an app that has no engine.
class ViewWithEngine : public TradingAppView {
 public:
  std::optional<long long> tick_queue_size() const override { return 0; }
  std::optional<Json> websocket_statistics() const override { return std::nullopt; }
  std::shared_ptr<DynamicSignalEngine> signal_engine() const override { return engine; }
  std::shared_ptr<DynamicSignalEngine> engine;
};

// BUY_CALL is the signal and has fired although one of its two rules failed, so its card must show
// no blocker. EXIT_CALL gets no rules and HOLD no confidence. The result is shared as const: to
// change what the popup sees, a test stores another result.
SignalResultPtr result_with_rules() {
  SignalResult r;
  r.available = true;
  r.signal = OptionSignal::BUY_CALL;
  r.signal_value = "BUY_CALL";
  r.set_fired({{"BUY_CALL", true}, {"BUY_PUT", false}, {"HOLD", true}});
  r.set_rule_results({{"BUY_CALL", Json::array({rule("A > 1", true), rule("B > 2", false)})},
                    {"BUY_PUT", Json::array({rule("C > 1", false)})},
                    {"HOLD", Json::array({rule("D > 1", true)})}});
  r.set_confidence({{"BUY_CALL", 0.75}, {"BUY_PUT", 0.0}});
  r.set_explanation("BUY_CALL fired");
  r.set_indicator_values({{indicator_side_key("rsi", Json{{"length", 14}}, 0, nullptr), {{"last", 61.2}, {"prev", 58.0}}}});
  return std::make_shared<const SignalResult>(r);
}

TEST_F(ConsoleTest, StatusLinesOfEveryCase) {
  ViewWithEngine view;
  TradeState& state = state_manager().get_state();
  bool no_state = false;
  bool throw_state = false;
  SignalConsoleSettings s;
  // Captures both flags by reference, so one living popup can be given a state, a null state or a
  // throwing source by setting a flag before refresh.
  s.state_source = [&]() -> TradeState* {
    if (throw_state) throw std::runtime_error("state lock poisoned");
    return no_state ? nullptr : &state;
  };
  DynamicSignalDebugPopup none(nullptr, nullptr, s);
  EXPECT_EQ(none.status_label()->text(), "Waiting…");
  none.refresh();
  EXPECT_EQ(none.status_label()->text(), "⚠  trading_app is None");

  DynamicSignalDebugPopup popup(&view, nullptr, s);
  EXPECT_EQ(popup.header_value("SYMBOL")->text(), "—");
  EXPECT_EQ(popup.right_panel()->threshold_label()->text(), "Threshold: 60%");
  EXPECT_EQ(popup.right_panel()->explanation_label()->text(), "No evaluation yet.");
  // From here the status line is taken through its cases from the outside in: no state, a state
  // without a result, a result that is not available, then a usable one.
  no_state = true;
  popup.refresh();
  EXPECT_EQ(popup.status_label()->text(), "⚠  state_manager returned None");
  no_state = false;
  popup.refresh();
  EXPECT_EQ(popup.status_label()->text(), "⚠  No signal data in state yet — waiting for first candle.");
  state.set_option_signal_result(std::make_shared<const SignalResult>(TradeState::neutral_signal_result()));
  popup.refresh();
  EXPECT_EQ(popup.status_label()->text(), "ℹ  DynamicSignalEngine not available / no rules configured.");
  EXPECT_EQ(popup.badge()->signal(), "WAIT");

  state.set_option_signal_result(result_with_rules());
  {
    // The clock is faked for this one refresh, which makes the time in the label known. Later
    // refreshes run after the fake is gone, so they are checked only for the leading tick.
    test::ScopedFakeClock clock{test::ist_instant(2026, 12, 15, 11, 2, 3)};
    popup.refresh();
  }
  EXPECT_EQ(popup.status_label()->text(), "✓  11:02:03");
  EXPECT_TRUE(popup.status_label()->styleSheet().contains(QString::fromStdString(colour("GREEN_BRIGHT"))));
  EXPECT_EQ(popup.header_value("UPDATED")->text(), "11:02:03");
  EXPECT_EQ(popup.badge()->signal(), "BUY_CALL");
  EXPECT_TRUE(popup.pill("BUY_CALL")->fired());
  EXPECT_FALSE(popup.pill("BUY_PUT")->fired());
  EXPECT_EQ(popup.header_value("CONFLICT")->text(), "No");

  throw_state = true;
  // The exception must not leave refresh. Its text becomes the status line, in red, and the next
  // refresh with a working source recovers.
  popup.refresh();
  EXPECT_EQ(popup.status_label()->text(), "⚠  state lock poisoned");
  EXPECT_TRUE(popup.status_label()->styleSheet().contains(QString::fromStdString(colour("RED_BRIGHT"))));
  throw_state = false;
  popup.refresh();
  EXPECT_TRUE(popup.status_label()->text().startsWith("✓  "));

  // A neutral result afterwards changes only the status line.
  state.set_option_signal_result(std::make_shared<const SignalResult>(TradeState::neutral_signal_result()));
  popup.refresh();
  EXPECT_EQ(popup.badge()->signal(), "BUY_CALL");
  // Cleanup lets go of the app, so the refresh after it ends in the same message as a popup built
  // without one.
  popup.cleanup();
  popup.refresh();
  EXPECT_EQ(popup.status_label()->text(), "⚠  trading_app is None");
}

TEST_F(ConsoleTest, TrendRecordResultAndTheLiveEnginesGroups) {
  ViewWithEngine view;
  TradeState& state = state_manager().get_state();
  DynamicSignalDebugPopup popup(&view, nullptr);
  // Here the result arrives as JSON inside the trend record and not through
  // set_option_signal_result, and refresh has to find it there.
  Json trend = {{"name", "NIFTY"}, {"close", Json::array({24990.5, 25000.0})},
                {"option_signal", result_with_rules()->to_json()}};
  state.set_derivative_trend(trend);
  popup.refresh();
  EXPECT_TRUE(popup.status_label()->text().startsWith("✓  "));
  EXPECT_EQ(popup.header_value("SYMBOL")->text(), "NIFTY");
  // The last of the two closes, written plainly; _fmt_val would have made it 25,000. BARS is the
  // length of the same list.
  EXPECT_EQ(popup.header_value("LAST CLOSE")->text(), "25000.0");
  EXPECT_EQ(popup.header_value("BARS")->text(), "2");
  EXPECT_EQ(popup.header_value("STRATEGY")->text(), "Default");  // no engine at all
  EXPECT_EQ(popup.card("BUY_CALL")->blocker_row(), -1);             // fired

  // Set after the popup was built, so refresh must ask the view for its engine again. Logic and
  // enabled flags then come from that engine and not from the stored result.
  view.engine = std::make_shared<DynamicSignalEngine>();
  view.engine->set_logic("BUY_PUT", "OR");
  view.engine->set_enabled("HOLD", false);
  // A null name and an empty close list must give dashes and a zero count, not an error from
  // reading the last element.
  state.set_derivative_trend(Json{{"name", nullptr}, {"close", Json::array()},
                                  {"option_signal", result_with_rules()->to_json()}});
  popup.refresh();
  EXPECT_EQ(popup.header_value("SYMBOL")->text(), "—");
  EXPECT_EQ(popup.header_value("LAST CLOSE")->text(), "—");
  EXPECT_EQ(popup.header_value("BARS")->text(), "0");
  EXPECT_EQ(popup.header_value("STRATEGY")->text(), "Default");  // slugless engine
  EXPECT_EQ(popup.card("BUY_PUT")->logic_tag()->text(), "OR");
  // HOLD did fire in the result, but the live engine has it switched off, and that decides the
  // tag.
  EXPECT_EQ(popup.card("HOLD")->fired_tag()->text(), "DISABLED");
  EXPECT_EQ(popup.card("BUY_CALL")->fired_tag()->text(), "✓  FIRED");
  EXPECT_FALSE(popup.card("EXIT_CALL")->note()->isHidden());
  EXPECT_EQ(popup.right_panel()->gauge("BUY_CALL")->percent_label()->text(), "75%");
  EXPECT_EQ(popup.right_panel()->explanation_label()->text(), "BUY_CALL fired");
  EXPECT_EQ(popup.right_panel()->indicator_table()->table()->rowCount(), 1);
  EXPECT_TRUE(popup.raw_panel()->view()->toPlainText().contains("\"signal_value\": \"BUY_CALL\""));
}

TEST_F(ConsoleTest, TimerRefreshesOnlyWhileShownAndSwitchedOn) {
  ViewWithEngine view;
  SignalConsoleSettings s;
  // With 10 ms, the waits of 40 ms below span about four ticks, enough for a timer that should be
  // stopped to show itself in refresh_count.
  s.refresh_ms = 10;
  DynamicSignalDebugPopup popup(&view, nullptr, s);
  EXPECT_FALSE(popup.timer()->isActive());
  QTest::qWait(40);
  EXPECT_EQ(popup.refresh_count(), 0);  // hidden
  popup.show();
  EXPECT_TRUE(wait_for([&] { return popup.refresh_count() >= 2; }));
  popup.auto_box()->setChecked(false);
  EXPECT_FALSE(popup.timer()->isActive());
  const int before = popup.refresh_count();
  QTest::qWait(40);
  EXPECT_EQ(popup.refresh_count(), before);
  // Works with the automatic refresh switched off, and adds exactly one to the count.
  popup.refresh_button()->click();
  EXPECT_EQ(popup.refresh_count(), before + 1);
  // Switched on again before closing, so that the stopped timer below is the work of the close and
  // not of the box.
  popup.auto_box()->setChecked(true);
  popup.close_button()->click();
  EXPECT_FALSE(popup.isVisible());
  EXPECT_FALSE(popup.timer()->isActive());
  popup.show();
  EXPECT_TRUE(popup.timer()->isActive());
  popup.close();
}

}  // namespace
}  // namespace kestrelvane
