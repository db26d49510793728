/*
 * Drives ChartViewCore through its public calls and counts the pages it hands to a sink, while a
 * fake clock decides which bars belong to today. An accepted update waits on a timer, so tests
 * call settle() to let events run before they count pages. Errors thrown by the before_update hook
 * are handled within the call itself and need no settling. The last test calls the day filter
 * directly and passes the time in.
 */
#include "gui/gui_logging.h"
#include "gui/chart_view_core.h"
#include "gui/theme_manager.h"
#include "Utils/errors.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/gui/settings_sandbox.h"
#include "support/log_capture.h"

using namespace kestrelvane;
using test::ist_instant;

namespace {

struct CountingSink : ChartPageSink {
  std::vector<std::string> pages;
  void show_page(const std::string& html) override { pages.push_back(html); }
};

// n bars `step` seconds apart ending at `last` (epoch seconds).
Json bars(int n, long long last, double base = 100, long long step = 60) {
  Json s = {{"open", Json::array()}, {"high", Json::array()}, {"low", Json::array()},
            {"close", Json::array()}, {"volume", Json::array()}, {"timestamp", Json::array()}};
  for (int i = 0; i < n; ++i) {
    const double c = base + (i % 7) - 3;
    s["open"].push_back(c);
    s["high"].push_back(c + 1);
    s["low"].push_back(c - 1);
    s["close"].push_back(c);
    s["volume"].push_back(100 + i);
    s["timestamp"].push_back(last - step * (n - 1 - i));
  }
  return s;
}

long long epoch(Instant t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

class ChartViewCoreTest : public test::ThemedTest {
 protected:
  // Waits until the update timer has fired (bounded), letting events run.
  void settle() {
    // Waits at least 20 ms even with nothing pending and gives up after 5000 ms. Giving up is
    // silent, so a stuck timer shows only in the page count a test checks next.
    QElapsedTimer waited;
    waited.start();
    while ((core.update_pending() || waited.elapsed() < 20) && waited.elapsed() < 5000) QTest::qWait(10);
  }

  // Member order matters: the core holds a pointer to the sink, so the sink must be built before
  // it and destroyed after it. The clock is in place before either.
  test::ScopedFakeClock clock{ist_instant(2026, 12, 15, 12, 0, 0)};
  const long long noon = epoch(ist_instant(2026, 12, 15, 12, 0, 0));
  CountingSink sink;
  ChartViewCore core{&sink};
};

TEST_F(ChartViewCoreTest, IdenticalMapsBuildOnceAndOlderBarsDoNotRedraw) {
  const Json map = bars(60, noon);
  core.update_data(map);
  core.update_data(map);
  settle();
  ASSERT_EQ(sink.pages.size(), 1u);
  EXPECT_NE(sink.pages[0].find("Plotly.newPlot"), std::string::npos);
  // These edits leave the bar count and the closes at positions 55 to 59 alone, so the map still
  // passes for the one already shown. The later edit to close 59, from 100 to 101.25, is what
  // brings a second page.
  Json changed = map;
  changed["close"][10] = 555.0;  // outside the last five closes
  changed["high"][58] = 999.0;
  changed["timestamp"][0] = 1;
  core.update_data(changed);
  settle();
  EXPECT_EQ(sink.pages.size(), 1u);
  changed["close"][59] = 101.25;
  core.update_data(changed);
  settle();
  EXPECT_EQ(sink.pages.size(), 2u);
}

TEST_F(ChartViewCoreTest, ResizeThemeAndDensityShowTheDataAgain) {
  core.update_data(bars(30, noon));
  settle();
  ASSERT_EQ(sink.pages.size(), 1u);
  // The bars have not changed, and a repeated update_data would be skipped as identical, so a
  // redraw has to get past that check.
  core.redraw_current(true);  // resize: through update_data
  settle();
  EXPECT_EQ(sink.pages.size(), 2u);
  theme_manager().set_theme("light");
  core.redraw_current(false);  // theme: a 50 ms redraw
  settle();
  ASSERT_EQ(sink.pages.size(), 3u);
  EXPECT_NE(sink.pages[2].find("#ffffff"), std::string::npos);
  theme_manager().set_density("compact");
  core.redraw_current(false);
  settle();
  EXPECT_EQ(sink.pages.size(), 4u);
}

// No bar is from today, so the fallback applies. The last of the 400 bars is at 15:30 on the 14th
// and the 375th from the end is 374 steps of 5 minutes earlier, at 08:20 on the 13th; two dates
// make the labels carry the day.
TEST_F(ChartViewCoreTest, BeforeTheOpenTheLast375BarsShowWithDates) {
  clock->set(ist_instant(2026, 12, 15, 8, 30, 0));
  // 400 five-minute bars ending yesterday 15:30: several days.
  const Json map = bars(400, epoch(ist_instant(2026, 12, 14, 15, 30, 0)), 100, 300);
  test::LogCapture logs;
  core.update_data(map);
  settle();
  ASSERT_EQ(sink.pages.size(), 1u);
  EXPECT_TRUE(logs.contains("No today's data found, using last 375 bars as fallback"));
  EXPECT_NE(sink.pages[0].find("/12 "), std::string::npos);  // "%d/%m %H:%M" labels
}

TEST_F(ChartViewCoreTest, FewTodayBarsShowInsufficientData) {
  // That leaves four bars, one short of what a chart needs. Since today does have bars, the
  // 375-bar fallback stays out of it.
  Json map = bars(40, epoch(ist_instant(2026, 12, 15, 9, 18, 0)));  // only 09:15..09:18 are today's session
  core.update_data(map);
  settle();
  ASSERT_EQ(sink.pages.size(), 1u);
  EXPECT_NE(sink.pages[0].find("Insufficient data for chart"), std::string::npos);
}

TEST_F(ChartViewCoreTest, MissingOpenHighLowUseTheCloses) {
  Json map = bars(20, noon);
  map.erase("open");
  map.erase("high");
  map.erase("low");
  core.update_data(map);
  // Read before settle(), because the missing columns are filled during update_data and not when
  // the page is built.
  EXPECT_EQ(core.series()["open"], map["close"]);
  EXPECT_EQ(core.series()["high"], map["close"]);
  settle();
  EXPECT_EQ(sink.pages.size(), 1u);
}

TEST_F(ChartViewCoreTest, ThirdFailureShowsTheErrorPage) {
  core.before_update = [] { throw std::runtime_error("store unreadable"); };
  // The same map is sent each time and still counts as a new failure, so a failed update must not
  // be remembered as shown. The first two failures leave the sink untouched.
  core.update_data(bars(20, noon));
  core.update_data(bars(20, noon));
  EXPECT_TRUE(sink.pages.empty());
  core.update_data(bars(20, noon));
  ASSERT_EQ(sink.pages.size(), 1u);
  EXPECT_NE(sink.pages[0].find("❌ Chart Error"), std::string::npos);
  EXPECT_NE(sink.pages[0].find("store unreadable"), std::string::npos);
  EXPECT_EQ(core.failure_count(), 3);
}

TEST_F(ChartViewCoreTest, TokenExpiryIsRelayedOnce) {
  QSignalSpy spy(&core, &ChartViewCore::token_expired);
  core.before_update = [] { throw TokenExpiredError("Token expired or invalid"); };
  core.update_data(bars(20, noon));
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), "Token expired or invalid");
}

TEST_F(ChartViewCoreTest, WindowMapWithTimestamps) {
  const Json map = bars(12, noon);
  Json window = {{"open", map["open"]}, {"high", map["high"]}, {"low", map["low"]}, {"close", map["close"]},
                 {"volume", map["volume"]}, {"timestamps", map["timestamp"]}};
  core.update_chart(window);
  // The window map says "timestamps", but the stored series uses "timestamp" like the other input
  // form.
  EXPECT_EQ(core.series()["timestamp"], map["timestamp"]);
  settle();
  EXPECT_EQ(sink.pages.size(), 1u);
  EXPECT_EQ(core.cache_size(), 1u);
}

TEST(ChartTodayFilter, KeepsTheSessionAndCutsTogether) {
  const Instant now = ist_instant(2026, 12, 15, 12, 0, 0);
  // This is 09:14, a minute before the first bar that is kept. Rows 09:15 and 09:16 stay, and
  // yesterday's 10:00 goes although its time of day fits.
  const long long nine = epoch(ist_instant(2026, 12, 15, 9, 14, 0));
  Json s = {{"close", {1, 2, 3, 4}},
            {"timestamp", {nine, nine + 60, nine + 120, epoch(ist_instant(2026, 12, 14, 10, 0, 0))}},
            {"note", "kept"}};
  const Json out = _filter_today_data(s, now);
  EXPECT_EQ(out["close"], Json({2, 3}));
  EXPECT_EQ(out["note"], "kept");
  // Without timestamps nothing can be dated, so the series comes back unchanged.
  EXPECT_EQ(_filter_today_data(Json{{"close", {1}}}, now), Json({{"close", {1}}}));
}
