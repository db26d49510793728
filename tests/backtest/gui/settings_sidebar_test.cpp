/*
 * Checks the settings sidebar's initial controls, its reactions to clicks and selections, and the
 * statistics it derives from a strategy's JSON. The tests drive the public child widgets directly
 * and read the results back from them. Default dates depend on the current day in Indian time, so
 * the test that checks them sets a fake clock before building the sidebar.
 */
#include "backtest/gui/settings_sidebar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace kestrelvane {
namespace {

using ::testing::ElementsAre;

TEST(SettingsSidebar, TabsAndControlsWithTheirRangesAndDefaults) {
  // Must come before the sidebar, whose constructor sets the dates. 01:00 in India is 19:30 UTC on
  // the previous day, so taking the day from UTC would shift the defaults by one.
  test::ScopedFakeClock clock(test::ist_instant(2025, 3, 3, 1, 0));  // still 2 March in UTC
  SettingsSidebar s;
  std::vector<QString> tabs;
  for (int i = 0; i < s.count(); ++i) tabs.push_back(s.tabText(i));
  EXPECT_THAT(tabs, ElementsAre("📋  Strategy", "⏱  Timeframes", "📊  Instrument", "🛡  Risk", "💰  Costs",
                                "⚙  Execution"));
  EXPECT_TRUE(s.documentMode());

  // One expected row per spin box. The pointer has the common base type because integer and double
  // boxes share no closer one; range and value are reached by casting below.
  struct Spin {
    const char* name;
    QAbstractSpinBox* box;
    double lo, hi, step, value;
    int decimals;
    const char* prefix;
    const char* suffix;
  };
  const Spin spins[] = {
      {"lot_size", s.lot_size, 1, 1800, 1, 65, 0, "", ""},
      {"num_lots", s.num_lots, 1, 50, 1, 1, 0, "", ""},
      {"tp_pct", s.tp_pct, 0, 500, 1, 30, 1, "", " %"},
      {"sl_pct", s.sl_pct, 0, 100, 1, 25, 1, "", " %"},
      {"slippage", s.slippage, 0, 5, 1, 0.25, 2, "", " %"},
      {"brokerage", s.brokerage, 0, 500, 1, 40, 0, "₹ ", ""},
      {"capital", s.capital, 10000, 100000000, 10000, 100000, 0, "₹ ", ""},
  };
  for (const Spin& e : spins) {
    if (auto* d = qobject_cast<QDoubleSpinBox*>(e.box)) {
      EXPECT_EQ(d->minimum(), e.lo) << e.name;
      EXPECT_EQ(d->maximum(), e.hi) << e.name;
      EXPECT_EQ(d->singleStep(), e.step) << e.name;
      EXPECT_EQ(d->value(), e.value) << e.name;
      EXPECT_EQ(d->decimals(), e.decimals) << e.name;
      EXPECT_EQ(d->prefix(), e.prefix) << e.name;
      EXPECT_EQ(d->suffix(), e.suffix) << e.name;
    } else {
      // Integer boxes are compared on range and value; the other columns apply to double boxes.
      auto* i = qobject_cast<QSpinBox*>(e.box);
      ASSERT_NE(i, nullptr) << e.name;
      EXPECT_EQ(i->minimum(), e.lo) << e.name;
      EXPECT_EQ(i->maximum(), e.hi) << e.name;
      EXPECT_EQ(i->value(), e.value) << e.name;
    }
  }
  // Collects the entries in display order, which ElementsAre then checks along with the texts.
  auto items = [](QComboBox* c) {
    std::vector<QString> out;
    for (int i = 0; i < c->count(); ++i) out.push_back(c->itemText(i));
    return out;
  };
  EXPECT_THAT(items(s.derivative), ElementsAre("NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX"));
  EXPECT_THAT(items(s.expiry_type), ElementsAre("weekly", "monthly"));
  EXPECT_THAT(items(s.execution_interval), ElementsAre("1", "2", "3", "5", "10", "15", "30"));
  EXPECT_EQ(s.execution_interval->currentText(), "5");
  EXPECT_EQ(s.execution_interval->toolTip(),
            "Candle width used for signal evaluation and trade execution.\n"
            "Data is always fetched at 1-min resolution from the broker\n"
            "and resampled to this interval — no separate broker call needed.");
  EXPECT_EQ(s.vix_note->text(),
            "Uncheck to use rolling historical volatility (HV) computed\n"
            "from the spot candles — no VIX download required.\n"
            "HV updates every bar using the last 20 closes.");
  // Counting line breaks fixes the layout without the wording: five breaks make six lines, two
  // make three.
  EXPECT_EQ(s.notes_text->text().count('\n'), 5);
  EXPECT_EQ(s.use_vix->toolTip().count('\n'), 2);

  const std::pair<QCheckBox*, bool> ticks[] = {{s.use_tp, true},       {s.use_sl, true},   {s.skip_sideway, true},
                                               {s.auto_export, false}, {s.use_vix, true}};
  for (const auto& [box, on] : ticks) EXPECT_EQ(box->isChecked(), on) << box->text().toStdString();
  EXPECT_EQ(s.skip_sideway->text(), "Skip 12:00–14:00 (sideway zone)");

  // Today in Indian time is 3 March.
  EXPECT_EQ(s.date_from->date(), QDate(2025, 2, 1));
  EXPECT_EQ(s.date_to->date(), QDate(2025, 3, 2));
  EXPECT_EQ(s.date_from->displayFormat(), "dd MMM yyyy");
  EXPECT_EQ(s.date_to->text(), "02 Mar 2025");

  // With no strategy loaded, the rule count is 0 and the other two labels show a dash.
  EXPECT_EQ(s.rule_count_lbl->text(), "0");
  EXPECT_EQ(s.min_conf_lbl->text(), "—");
  EXPECT_EQ(s.enabled_grp_lbl->text(), "—");
  EXPECT_EQ(s.refresh_btn->text(), "🔄  Refresh List");
}

TEST(SettingsSidebar, TimeframesSteppingAndLotSizes) {
  SettingsSidebar s;
  std::vector<QString> labels;
  // The order must run from shortest to longest. A container sorted by label text would put 10m
  // before 1m.
  for (const auto& [label, box] : s.timeframe_checkboxes) labels.push_back(label);
  EXPECT_THAT(labels, ElementsAre("1m", "2m", "3m", "5m", "10m", "15m", "30m", "60m", "120m", "240m"));
  EXPECT_EQ(s.get_selected_timeframes(), QStringList{"5m"});
  s.select_all_btn->click();
  EXPECT_EQ(s.get_selected_timeframes().size(), 10);
  s.deselect_all_btn->click();
  EXPECT_TRUE(s.get_selected_timeframes().isEmpty());

  // The step is a whole 1 although the box shows two decimals, so 0.25 becomes 1.25.
  s.slippage->stepBy(1);
  EXPECT_DOUBLE_EQ(s.slippage->value(), 1.25);
  s.capital->stepBy(1);
  EXPECT_DOUBLE_EQ(s.capital->value(), 110000);
  // Twenty steps of 10000 down from 110000 would reach -90000; the box stops at its minimum
  // instead.
  s.capital->stepBy(-20);
  EXPECT_DOUBLE_EQ(s.capital->value(), 10000);

  // The lot size starts at 65, the same as NIFTY's, so BANKNIFTY goes first: reaching 30 and then
  // returning to 65 both require a real update.
  const std::pair<const char*, int> lots[] = {{"BANKNIFTY", 30}, {"NIFTY", 65}};
  for (const auto& [index, size] : lots) {
    s.derivative->setCurrentText(index);
    EXPECT_EQ(s.lot_size->value(), size) << index;
  }
  s.lot_size->setValue(99);  // still editable
  EXPECT_EQ(s.lot_size->value(), 99);
}

TEST(SettingsSidebar, StrategyStatistics) {
  SettingsSidebar s;
  // An empty strategy must be accepted and count no rules.
  s.update_strategy_stats(Json::object());
  EXPECT_EQ(s.rule_count_lbl->text(), "0");
  // Builds a group with the given number of rules. Passing nullopt leaves the "enabled" key out,
  // which is not the same input as false.
  auto g = [](int rules, std::optional<bool> enabled) {
    Json group{{"logic", "AND"}, {"rules", Json::array()}};
    for (int i = 0; i < rules; ++i) group["rules"].push_back({{"op", ">"}});
    if (enabled) group["enabled"] = *enabled;
    return group;
  };
  // Rules add up to 2+1+1+0 = 4. BUY_PUT has no "enabled" key and HOLD is absent, yet both count
  // as enabled, giving 5/5. Without min_confidence the label shows 60%.
  s.update_strategy_stats({{"engine", {{"BUY_CALL", g(2, true)}, {"BUY_PUT", g(1, std::nullopt)},
                                       {"EXIT_CALL", g(1, true)}, {"EXIT_PUT", g(0, true)}}}});
  EXPECT_EQ(s.rule_count_lbl->text(), "4");
  EXPECT_EQ(s.min_conf_lbl->text(), "60%");
  EXPECT_EQ(s.enabled_grp_lbl->text(), "5/5");
  // The new figures replace the old ones. The rule in the disabled BUY_CALL still counts, so the
  // total is 1; BUY_CALL and HOLD are off, leaving 3 of 5. min_confidence sits beside the groups
  // but is not counted as one, and 0.75 is shown as 75%.
  s.update_strategy_stats({{"engine", {{"BUY_CALL", g(1, false)}, {"HOLD", g(0, false)}, {"min_confidence", 0.75}}}});
  EXPECT_EQ(s.rule_count_lbl->text(), "1");
  EXPECT_EQ(s.min_conf_lbl->text(), "75%");
  EXPECT_EQ(s.enabled_grp_lbl->text(), "3/5");
}

}  // namespace
}  // namespace kestrelvane
