/*
 * Checks how an index name, a spot price and an expiry offset become an option contract with its
 * strike, expiry date and compact symbol. The expiry depends on today's date and on market
 * holidays, so the contract tests pin the clock to an Indian time before they call the builder,
 * and their fixture holds a holiday file. Tables list the inputs beside the contract they must
 * give.
 */
#include "Utils/OptionSymbolBuilder.h"

#include <gtest/gtest.h>

#include "Utils/time_utils.h"
#include "support/fake_clock.h"
#include "support/holiday_file.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

// Leaves out the time and zone, so that expiries compare as plain dates.
std::string ymd(const DateTime& t) { return t.strftime("%Y-%m-%d"); }

TEST(OptionSymbolBuilder, IndexTables) {
  struct Case { const char* name; const char* canonical; int step; int lot; bool weekly; int weekday; };
  // Weekdays count from Monday as 0, so 1 is Tuesday and 3 Thursday. A name the tables do not
  // know, such as MIDCAPNIFTY or nifty50 in small letters, comes back unchanged with step 50, lot
  // 65, no weekly expiry and Tuesday.
  const Case cases[] = {
      {"NIFTY50-INDEX", "NIFTY", 50, 65, true, 1},     {"NIFTY", "NIFTY", 50, 65, true, 1},
      {"NIFTYBANK", "BANKNIFTY", 100, 30, false, 1},   {"FINNIFTY-INDEX", "FINNIFTY", 50, 60, false, 1},
      {"MIDCPNIFTY", "MIDCPNIFTY", 25, 120, false, 1}, {"SENSEX-INDEX", "SENSEX", 100, 20, true, 3},
      {"MIDCAPNIFTY", "MIDCAPNIFTY", 50, 65, false, 1}, {"nifty50", "nifty50", 50, 65, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OptionSymbolBuilder::canonical(c.name), c.canonical) << c.name;
    EXPECT_EQ(OptionSymbolBuilder::multiplier(c.name), c.step) << c.name;
    EXPECT_EQ(OptionSymbolBuilder::lot_size(c.name), c.lot) << c.name;
    EXPECT_EQ(OptionSymbolBuilder::has_weekly_expiry(c.name), c.weekly) << c.name;
    EXPECT_EQ(OptionSymbolBuilder::expiry_weekday(c.name), c.weekday) << c.name;
  }
}

TEST(OptionSymbolBuilder, NearestStrike) {
  struct Case { double price; const char* index; long long strike; };
  // The price is first rounded to a whole number and then to the strike step, with the middle
  // going up. So 22524.6 becomes 22525 and then 22550, although 22500 is nearer to the unrounded
  // price. A half goes to the even number: 22524.5 becomes 22524 and then 22500.
  const Case cases[] = {
      {22524.4, "NIFTY", 22500},     {22524.6, "NIFTY", 22550},  {22525.0, "NIFTY", 22550},
      {22524.5, "NIFTY", 22500},     {22525.5, "NIFTY", 22550},  {22500.0, "NIFTY", 22500},
      {52049.0, "BANKNIFTY", 52000}, {52050, "BANKNIFTY", 52100}, {12512.5, "MIDCPNIFTY", 12500},
      {12513.0, "MIDCPNIFTY", 12525}, {74049.4, "SENSEX", 74000}, {74049.9, "SENSEX", 74100},
  };
  for (const auto& c : cases) EXPECT_EQ(OptionSymbolBuilder::nearest_strike(c.price, c.index), c.strike) << c.price;
}

// One row: the Indian date and hour taken as now, the arguments for the builder, and the contract
// expected from them.
struct ContractCase {
  int y;
  unsigned m, d;
  int hh;
  const char* index;
  double spot;
  const char* type;
  // Counts weeks for an index with weekly expiries and months for the others: 2 takes BANKNIFTY
  // from March to May.
  int weeks_offset;
  const char* compact_core;
  const char* expiry;
  bool monthly;
};

class OptionContracts : public ::testing::Test {
 protected:
  // The clock is pinned for the length of this call, so each row sets its own. A failed ASSERT
  // leaves just this helper, and the caller's loop goes on to the next row.
  void expect(const ContractCase& c) {
    test::ScopedFakeClock clk(test::ist_instant(c.y, c.m, c.d, c.hh, 0));
    auto p = OptionSymbolBuilder::get_option_params(c.index, c.spot, c.type, c.weeks_offset);
    ASSERT_TRUE(p) << c.compact_core;
    EXPECT_EQ(p->compact_core, c.compact_core);
    EXPECT_EQ(ymd(p->expiry_date), c.expiry) << c.compact_core;
    EXPECT_EQ(p->is_monthly, c.monthly) << c.compact_core;
  }
  test::HolidayFile holidays_;
};

TEST_F(OptionContracts, WeeklyAndMonthlyOfEveryIndex) {
  // A weekly symbol has the year, one character for the month and two digits for the day: 26, 3
  // and 10 for 10 March 2026, with O, N and D for October to December. A monthly one has the year
  // and three letters, as in 26MAR. Once the month's last expiry has passed, a monthly index moves
  // on: 28 January gives February, and 30 December gives January of the next year.
  const ContractCase cases[] = {
      // NIFTY: the expiry Tuesday is today whatever the hour.
      {2026, 3, 10, 10, "NIFTY", 25012, "CE", 0, "NIFTY2631025000CE", "2026-03-10", false},
      {2026, 3, 10, 16, "NIFTY50-INDEX", 25012, "CE", 0, "NIFTY2631025000CE", "2026-03-10", false},
      {2026, 3, 11, 10, "NIFTY", 25012, "CE", 0, "NIFTY2631725000CE", "2026-03-17", false},
      {2026, 3, 11, 10, "NIFTY", 25012, "PE", 1, "NIFTY2632425000PE", "2026-03-24", false},
      // The last Tuesday of the month takes the monthly form.
      {2026, 3, 31, 10, "NIFTY", 25012, "CE", 0, "NIFTY26MAR25000CE", "2026-03-31", true},
      {2026, 3, 25, 10, "NIFTY", 25012, "CE", 0, "NIFTY26MAR25000CE", "2026-03-31", true},
      {2026, 10, 6, 10, "NIFTY", 25012, "CE", 0, "NIFTY26O0625000CE", "2026-10-06", false},
      {2026, 11, 3, 10, "NIFTY", 25012, "CE", 0, "NIFTY26N0325000CE", "2026-11-03", false},
      {2026, 12, 1, 10, "NIFTY", 25012, "CE", 0, "NIFTY26D0125000CE", "2026-12-01", false},
      // Monthly-only indices.
      {2026, 3, 10, 10, "BANKNIFTY", 52000, "PE", 0, "BANKNIFTY26MAR52000PE", "2026-03-31", true},
      {2026, 1, 28, 10, "NIFTYBANK", 52000, "CE", 0, "BANKNIFTY26FEB52000CE", "2026-02-24", true},
      {2026, 3, 10, 10, "BANKNIFTY", 52000, "CE", 2, "BANKNIFTY26MAY52000CE", "2026-05-26", true},
      {2026, 12, 30, 10, "FINNIFTY", 24010, "CE", 0, "FINNIFTY27JAN24000CE", "2027-01-26", true},
      {2026, 3, 10, 10, "MIDCPNIFTY", 12513, "PE", 0, "MIDCPNIFTY26MAR12525PE", "2026-03-31", true},
      // SENSEX expires on Thursdays.
      {2026, 3, 11, 10, "SENSEX", 74040, "CE", 0, "SENSEX2631274000CE", "2026-03-12", false},
      {2026, 3, 23, 10, "SENSEX-INDEX", 74040, "CE", 0, "SENSEX26MAR74000CE", "2026-03-26", true},
  };
  for (const auto& c : cases) expect(c);
}

TEST_F(OptionContracts, ExpiriesRollBackOverHolidays) {
  // 17 and 31 March 2026 are Tuesdays. The weekly expiry moves to Monday the 16th, and the symbol
  // carries the moved day, 16 instead of 17.
  holidays_.set({"2026-03-17", "2026-03-31", "2026-03-30"});
  const ContractCase cases[] = {
      {2026, 3, 11, 10, "NIFTY", 25012, "CE", 0, "NIFTY2631625000CE", "2026-03-16", false},
      // A later week counts from the regular Tuesday.
      {2026, 3, 11, 10, "NIFTY", 25012, "CE", 1, "NIFTY2632425000CE", "2026-03-24", false},
      // 31 and 30 March closed: the monthly expiry is Friday 27 March.
      {2026, 3, 25, 10, "NIFTY", 25012, "CE", 0, "NIFTY26MAR25000CE", "2026-03-27", true},
      {2026, 3, 10, 10, "BANKNIFTY", 52000, "CE", 0, "BANKNIFTY26MAR52000CE", "2026-03-27", true},
  };
  for (const auto& c : cases) expect(c);
  EXPECT_EQ(ymd(OptionSymbolBuilder::monthly_expiry(2026, 3, "NIFTY")), "2026-03-27");
  // SENSEX expires on Thursday the 26th, which is no holiday here, so it stays. The unknown name
  // below follows the Tuesday rule and rolls back like NIFTY.
  EXPECT_EQ(ymd(OptionSymbolBuilder::monthly_expiry(2026, 3, "SENSEX")), "2026-03-26");
  EXPECT_EQ(ymd(OptionSymbolBuilder::monthly_expiry(2026, 3, "MIDCAPNIFTY")), "2026-03-27");
}

TEST_F(OptionContracts, FieldsOfAContract) {
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 10, 10, 0));
  // The type is given in small letters and stored in capitals.
  auto p = OptionSymbolBuilder::get_option_params("BANKNIFTY", 52000, "pe");
  ASSERT_TRUE(p);
  // The dump compares the order of the keys as well. The weekly month code and the day are filled
  // in although this contract takes the monthly form.
  EXPECT_EQ(p->to_json().dump(),
            R"({"underlying":"BANKNIFTY","strike":52000,"option_type":"PE","expiry_date":"2026-03-31",)"
            R"("is_monthly":true,"year2d":"26","month_code_weekly":"3","month_code_monthly":"MAR","day_str":"31",)"
            R"("compact_core":"BANKNIFTY26MAR52000PE","expiry_str_ddmmmyyyy":"31MAR2026"})");
  EXPECT_EQ(p->expiry_date.isoformat(), "2026-03-31T00:00:00+05:30");
}

TEST_F(OptionContracts, StrikeOffsetsAndOptionTypes) {
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 11, 10, 0));
  struct Case { const char* type; int lookback; long long strike; const char* final_type; };
  // Spot 25010 gives the strike 25000, and each lookback step moves it by 50, up for a call and
  // down for a put. Two steps give 25100 or 24900, and -1 on a put goes up to 25050. An unknown
  // type is treated as a call.
  const Case cases[] = {{"CE", 2, 25100, "CE"}, {"PE", 2, 24900, "PE"}, {"PE", -1, 25050, "PE"},
                        {"ce", 0, 25000, "CE"}, {"XE", 1, 25050, "CE"}};
  for (const auto& c : cases) {
    // A new capture for each row, so that the warning is looked for in this row's records alone.
    test::LogCapture cap;
    auto p = OptionSymbolBuilder::get_option_params("NIFTY", 25010, c.type, 0, c.lookback);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->strike, c.strike) << c.type << c.lookback;
    EXPECT_EQ(p->option_type, c.final_type);
    EXPECT_EQ(cap.contains("[OptionSymbolBuilder] Invalid option_type='XE', using CE"), std::string(c.type) == "XE");
  }
}

TEST_F(OptionContracts, ChainIsTheSameRangeForCallsAndPuts) {
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 11, 10, 0));
  for (const char* type : {"CE", "PE"}) {
    // Two strikes below and two above 25000, in rising order. Puts are not mirrored as they are
    // with a lookback, so both types list the same strikes.
    auto chain = OptionSymbolBuilder::get_all_option_params("NIFTY", 25010, type, 0, 2, 2);
    ASSERT_EQ(chain.size(), 5u) << type;
    const long long strikes[] = {24900, 24950, 25000, 25050, 25100};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(chain[i].strike, strikes[i]);
      EXPECT_EQ(chain[i].option_type, type);
      EXPECT_EQ(ymd(chain[i].expiry_date), "2026-03-17");
    }
    EXPECT_EQ(chain[0].compact_core, std::string("NIFTY2631724900") + type);
  }
  // Strikes at or below zero cannot be contracts.
  test::LogCapture cap;
  // Spot 60 rounds to 50. Three steps below and one above span -100 to 100, of which 50 and 100
  // remain.
  auto low = OptionSymbolBuilder::get_all_option_params("NIFTY", 60, "CE", 0, 3, 1);
  ASSERT_EQ(low.size(), 2u);  // -100, -50 and 0 skipped
  EXPECT_EQ(low.front().strike, 50);
  EXPECT_TRUE(cap.contains("[get_all_option_params] Strike 0: "));
}

TEST_F(OptionContracts, WeeksOffsetIsClamped) {
  test::ScopedFakeClock clk(test::ist_instant(2026, 3, 11, 10, 0));
  test::LogCapture cap;
  // An offset outside 0 to 52 is moved to the nearer end with a log record, rather than refused.
  EXPECT_EQ(OptionSymbolBuilder::expiry_date("NIFTY", -3), OptionSymbolBuilder::expiry_date("NIFTY", 0));
  EXPECT_TRUE(cap.contains("Negative weeks_offset -3 - using 0"));
  EXPECT_EQ(OptionSymbolBuilder::expiry_date("NIFTY", 60), OptionSymbolBuilder::expiry_date("NIFTY", 52));
  EXPECT_TRUE(cap.contains("weeks_offset 60 > 52 (1 year) - limiting to 52"));
  // From 11 March 2026 the next expiry is Tuesday 17 March, and 52 weeks, or 364 days, later is 16
  // March 2027.
  EXPECT_EQ(ymd(OptionSymbolBuilder::expiry_date("NIFTY", 52)), "2027-03-16");
}

}  // namespace
}  // namespace kestrelvane
