#include "Utils/OptionUtils.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/holiday_file.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

std::string expiry_ymd(const DateTime& t) { return t.strftime("%Y-%m-%d"); }

TEST(OptionUtils, SymbolsMatch) {
  struct Case { const char* a; const char* b; bool match; };
  const Case cases[] = {
      {"NIFTY50", "NSE_INDEX|Nifty 50", true},
      {"NSE:NIFTY50-INDEX", "NSE:NIFTY 50", true},
      {"NSE|NIFTY-INDEX", "NIFTY", true},
      {"NSE:NIFTY2631025000CE", "NFO|NIFTY2631025000CE", true},
      {"NSE_FO|NIFTY2631025000CE", "NIFTY2631025000CE", true},
      {"NSE:NIFTY2631025000CE", "NSE:NIFTY2631025000PE", false},
      {"NSE:NIFTY BANK", "NIFTYBANK-INDEX", true},
      {"NSE_INDEX|Nifty Bank", "BANKNIFTY", true},
      {"BSE_INDEX|SENSEX", "BSE:SENSEX-INDEX", true},
      {"NSE_INDEX|NIFTY MID SELECT", "MIDCPNIFTY-INDEX", true},
      {"NSE_INDEX|Nifty Fin Service", "NSE:FINNIFTY", true},
      {"NIFTY", "BANKNIFTY", false},
      {"", "NIFTY", false},
      {"", "", false},
      {"12345", "12345", true},
      {"12345", "12346", false},
      {"nifty50", "NIFTY", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OptionUtils::symbols_match(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(OptionUtils::symbols_match(c.b, c.a), c.match) << c.b << " / " << c.a;
  }
}

TEST(OptionUtils, CanonicalSymbol) {
  struct Case { const char* symbol; const char* canonical; };
  const Case cases[] = {
      {"NSE:NIFTY50-INDEX", "NIFTY"}, {"NSE:NIFTY 50", "NIFTY"},      {"NSE_INDEX|Nifty 50", "NIFTY"},
      {"NSE|NIFTY-INDEX", "NIFTY"},   {"NIFTY50", "NIFTY"},           {"Nifty 50", "NIFTY"},
      {"SENSEX", "SENSEX"},           {"BSE:SENSEX", "SENSEX"},       {"NSE:NIFTY2631025000CE", "NIFTY2631025000CE"},
      {"NFO:BANKNIFTY26MAR52000PE", "BANKNIFTY26MAR52000PE"},          {"MCX_FO|CRUDEOIL", "CRUDEOIL"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OptionUtils::canonical_symbol(c.symbol), c.canonical) << c.symbol;
}

TEST(OptionUtils, SymbolForBroker) {
  struct Case { const char* symbol; const char* broker; const char* expected; };
  const Case cases[] = {
      {"BANKNIFTY", "zerodha", "NSE:NIFTY BANK"},
      {"NIFTY50-INDEX", "upstox", "NSE_INDEX|Nifty 50"},
      {"NIFTY2631025000CE", "upstox", "NSE_FO|NIFTY2631025000CE"},
      {"NSE:NIFTY2631025000CE", "shoonya", "NFO|NIFTY2631025000CE"},
      {"NIFTY", "FYERS", "NSE:NIFTY50-INDEX"},
      {"NIFTY", "aliceblue", "NIFTY"},
      {"NIFTY2631025000CE", "aliceblue", "NIFTY2631025000CE"},
      {"NSE:SENSEX-INDEX", "flattrade", "BSE|SENSEX-INDEX"},
      {"SENSEX", "dhan", "SENSEX"},
      {"NFO:NIFTY26MAR25000CE", "angelone", "NIFTY26MAR25000CE"},
      {"NSE_INDEX|Nifty 50", "nobroker", "NSE_INDEX|Nifty 50"},
      {"", "fyers", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OptionUtils::get_symbol_for_broker(c.symbol, c.broker), c.expected) << c.symbol << " " << c.broker;
    EXPECT_EQ(OptionUtils::get_index_symbol_for_broker(c.symbol, c.broker), c.expected);
  }
}

TEST(OptionUtils, Intervals) {
  struct Case { const char* interval; const char* broker; const char* expected; };
  const Case cases[] = {
      {"5", "angelone", "FIVE_MINUTE"}, {"2", "zerodha", "2"},    {"15", "aliceblue", "15"},
      {"2", "dhan", "5"},               {"3", "DHAN", "5"},       {"10", "dhan", "15"},
      {"30", "dhan", "60"},             {"60", "upstox", "1hour"}, {"D", "zerodha", "day"},
      {"W", "shoonya", "W"},            {"M", "flattrade", "M"},  {"1", "fyers", "1"},
      {"1D", "fyers", "1D"},            {"5", "nobroker", "5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OptionUtils::translate_interval(c.interval, c.broker), c.expected) << c.interval << " " << c.broker;
  EXPECT_EQ(OptionUtils::translate_interval(60, "angelone"), "ONE_HOUR");

  using V = std::vector<std::string>;
  EXPECT_EQ(OptionUtils::get_supported_intervals("dhan"), (V{"1", "2", "10", "25", "30", "D"}));
  EXPECT_EQ(OptionUtils::get_supported_intervals("zerodha"), (V{"1", "3", "5", "10", "15", "30", "60", "D"}));
  EXPECT_EQ(OptionUtils::get_supported_intervals("aliceblue"), V{});
  EXPECT_EQ(OptionUtils::get_supported_intervals("other"), (V{"1", "5", "15", "30", "60", "D"}));

  struct Minutes { const char* interval; int minutes; };
  for (const auto& m : {Minutes{"D", 375}, Minutes{"15", 15}, Minutes{"1", 1}, Minutes{"5m", 5}, Minutes{"", 5},
                        Minutes{"W", 5}, Minutes{"99999999999999", 5}})
    EXPECT_EQ(OptionUtils::get_interval_minutes(m.interval), m.minutes) << m.interval;
}

TEST(OptionUtils, LotAndFreezeSizes) {
  test::LogCapture cap;
  EXPECT_EQ(OptionUtils::get_lot_size("NIFTYBANK"), 30);
  EXPECT_EQ(OptionUtils::get_lot_size("SENSEX-INDEX", 75), 20);
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_EQ(OptionUtils::get_lot_size("NSE:NIFTY50-INDEX", 75), 75);
  EXPECT_TRUE(cap.contains("[OptionUtils.get_lot_size] No lot size entry for 'NSE:NIFTY50-INDEX' "
                           "(canonical='NSE:NIFTY50-INDEX'). Using fallback=75. This may cause order issues."));
  EXPECT_EQ(OptionUtils::get_freeze_size("MIDCPNIFTY-INDEX"), 2400);
  EXPECT_EQ(OptionUtils::get_freeze_size("CRUDEOIL"), 0);
  EXPECT_TRUE(cap.contains("[OptionUtils.get_freeze_size] No freeze size entry for 'CRUDEOIL' "
                           "(canonical='CRUDEOIL'). Returning 0 — caller should skip order splitting."));
  EXPECT_EQ(OptionUtils::get_multiplier("NIFTYBANK-INDEX"), 100);
  EXPECT_EQ(OptionUtils::get_multiplier("CRUDEOIL"), 50);
  EXPECT_TRUE(OptionUtils::has_weekly_expiry("NIFTY50"));
  EXPECT_TRUE(OptionUtils::has_weekly_expiry("SENSEX"));
  EXPECT_FALSE(OptionUtils::has_weekly_expiry("FINNIFTY"));
  EXPECT_EQ(OptionUtils::lookbacks("NIFTY", CALL, 0), 50);
  EXPECT_EQ(OptionUtils::lookbacks("BANKNIFTY", PUT, 0), -100);
  EXPECT_EQ(OptionUtils::lookbacks("NIFTY", "Sideways", 10), 60);
  EXPECT_TRUE(cap.contains("Invalid side: Sideways. Defaulting to Call"));
}

TEST(OptionUtils, SplitOrderQuantities) {
  using V = std::vector<long long>;
  struct Case { const char* symbol; long long total; V orders; };
  const Case cases[] = {
      {"NIFTY", 3900, {1755, 1755, 390}}, {"NIFTY", 1800, {1800}},     {"NIFTY", 1820, {1755, 65}},
      {"NIFTY", 3510, {1755, 1755}},      {"NIFTY", 0, {}},            {"NIFTY", -65, {}},
      {"NIFTY50", 3900, {1755, 1755, 390}}, {"BANKNIFTY", 1830, {900, 900, 30}}, {"FINNIFTY", 3660, {1800, 1800, 60}},
      {"MIDCPNIFTY", 4920, {2400, 2400, 120}}, {"SENSEX", 820, {400, 400, 20}}, {"CRUDEOIL", 5000, {5000}},
  };
  for (const auto& c : cases) EXPECT_EQ(OptionUtils::split_order_quantities(c.symbol, c.total), c.orders) << c.total;

  test::LogCapture cap;
  OptionUtils::split_order_quantities("NIFTY", 3900);
  EXPECT_TRUE(cap.contains("[split_order_quantities] NIFTY: 3900 shares split into 3 orders [1755, 1755, 390]"));
}

TEST(OptionUtils, ExpiryDates) {
  test::HolidayFile holidays;
  EXPECT_EQ(OptionUtils::get_monthly_expiry_date(2026, 3).isoformat(), "2026-03-31T00:00:00+05:30");
  EXPECT_EQ(expiry_ymd(OptionUtils::get_monthly_expiry_date(2026, 3, "SENSEX")), "2026-03-26");
  EXPECT_EQ(expiry_ymd(OptionUtils::get_monthly_expiry_date(2026, 3, "NIFTY50-INDEX")), "2026-03-31");
  EXPECT_EQ(expiry_ymd(OptionUtils::get_monthly_expiry_date(2026, 3, "CRUDEOIL")), "2026-03-26");  // Thursday
  EXPECT_EQ(expiry_ymd(OptionUtils::get_last_thursday_of_month(2026, 2)), "2026-02-26");
  {
    test::ScopedFakeClock clk(test::ist_instant(2026, 5, 4, 10, 0));
    test::LogCapture cap;
    EXPECT_EQ(expiry_ymd(OptionUtils::get_last_expiry_weekday_of_month(1999, 13, 6)), "2026-05-28");
    EXPECT_TRUE(cap.contains("Year 1999 out of reasonable range, using current year"));
    EXPECT_TRUE(cap.contains("Month 13 out of range, using current month"));
    EXPECT_TRUE(cap.contains("target_weekday 6 out of range, defaulting to Thursday"));
  }
  holidays.set({"2026-03-31", "2026-03-30"});
  EXPECT_EQ(expiry_ymd(OptionUtils::get_monthly_expiry_date(2026, 3, "BANKNIFTY")), "2026-03-27");
}

TEST(OptionUtils, CurrentWeeklyExpiry) {
  test::HolidayFile holidays;
  struct Case { unsigned d; int hh, mm; const char* index; const char* expiry; };
  const Case cases[] = {
      {10, 15, 29, "NIFTY", "2026-03-10"}, {10, 15, 31, "NIFTY", "2026-03-17"}, {11, 9, 0, "NIFTY", "2026-03-17"},
      {12, 15, 0, "SENSEX", "2026-03-12"}, {12, 16, 0, "SENSEX", "2026-03-19"}, {11, 9, 0, "BANKNIFTY", "2026-03-17"},
  };
  for (const auto& c : cases) {
    test::ScopedFakeClock clk(test::ist_instant(2026, 3, c.d, c.hh, c.mm));
    EXPECT_EQ(expiry_ymd(OptionUtils::get_current_weekly_expiry_date(c.index)), c.expiry) << c.d << " " << c.hh;
  }
  // A holiday on the expiry moves it to the day before; one on today's expiry
  // Tuesday means it has passed.
  holidays.set({"2026-03-17"});
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 11, 9, 0));
  EXPECT_EQ(expiry_ymd(OptionUtils::get_current_weekly_expiry_date("NIFTY")), "2026-03-16");
  clk->set(test::ist_instant(2026, 3, 17, 9, 0));
  EXPECT_EQ(expiry_ymd(OptionUtils::get_current_weekly_expiry_date("NIFTY")), "2026-03-24");
}

TEST(OptionUtils, MultiTimeframe) {
  using V = std::vector<std::string>;
  EXPECT_EQ(OptionUtils::get_mtf_timeframes(), (V{"1", "5", "15"}));
  EXPECT_EQ(OptionUtils::get_mtf_required_bars("5"), 100);
  EXPECT_EQ(OptionUtils::get_mtf_required_bars("30"), 100);
  EXPECT_EQ(OptionUtils::get_mtf_history_days("15"), 15);
  EXPECT_EQ(OptionUtils::get_mtf_history_days("30"), 5);
  EXPECT_EQ(OptionUtils::parse_mtf_timeframes(" 1, 5 ,x,,30 "), (V{"1", "5", "30"}));
  EXPECT_EQ(OptionUtils::parse_mtf_timeframes(""), (V{"1", "5", "15"}));
  EXPECT_EQ(OptionUtils::parse_mtf_timeframes("a,b"), (V{"1", "5", "15"}));
  EXPECT_EQ(OptionUtils::format_mtf_timeframes({"1", "", "15"}), "1,15");
  EXPECT_EQ(OptionUtils::get_mtf_display_name("15"), "15min");

  struct Case { V tfs; bool valid; const char* message; };
  const Case cases[] = {
      {{}, false, "No timeframes specified"},
      {{"5"}, false, "Need at least 2 timeframes, got 1"},
      {{"1", "1500"}, false, "Invalid timeframe '1500' - must be <= 1440 (daily)"},
      {{"1", "5m"}, false, "Invalid timeframe '5m' - must be numeric"},
      {{"1", "0"}, false, "Invalid timeframe '0' - must be positive"},
      {{"1", "99999999999"}, false, "Invalid timeframe '99999999999' - must be <= 1440 (daily)"},
      {{"1", "5", "1440"}, true, "Valid"},
  };
  for (const auto& c : cases) {
    auto [valid, message] = OptionUtils::validate_mtf_timeframes(c.tfs);
    EXPECT_EQ(valid, c.valid) << c.message;
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
}  // namespace kestrelvane
