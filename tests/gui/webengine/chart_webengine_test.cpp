// A real chart page in QtWebEngine, under xvfb-run (see tests/CMakeLists.txt).
#include "gui/gui_logging.h"
#include "gui/chart_widget.h"

#include <cmath>
#include <mutex>

#include <QElapsedTimer>
#include <QTest>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/gui/settings_sandbox.h"

using namespace kestrelvane;

namespace {

// Notes the address of each request and lets it pass. The mutex guards the list between the
// interceptor and the test's reading of it.
class RequestLog : public QWebEngineUrlRequestInterceptor {
 public:
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    std::lock_guard lock(mutex);
    urls << info.requestUrl();
  }
  std::mutex mutex;
  QList<QUrl> urls;
};

// Runs a script in the view's page and waits (bounded) for its result.
QVariant run_js(SpotChartWidget& view, const QString& script) {
  QVariant result;
  bool done = false;
  view.page()->runJavaScript(script, [&](const QVariant& v) {
    result = v;
    done = true;
  });
  QElapsedTimer waited;
  waited.start();
  while (!done && waited.elapsed() < 20000) QTest::qWait(20);
  // After 20 seconds without an answer this is an invalid QVariant, which reads as an empty string
  // or 0, so a polling caller sees "not ready".
  return result;
}

// The condition is tried once more after the deadline, so one that turns true at the last moment
// still counts. The limit is checked only between tries: a slow run_js inside the condition can
// stretch the wait beyond it.
template <typename F>
bool poll(F done, int ms = 30000) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < ms) QTest::qWait(50);
  return done();
}

Json swinging_day(int n, long long start) {
  Json s = {{"open", Json::array()}, {"high", Json::array()}, {"low", Json::array()},
            {"close", Json::array()}, {"volume", Json::array()}, {"timestamp", Json::array()}};
  for (int i = 0; i < n; ++i) {
    // Two sines of different period make the close turn up and down, which gives the pivot search
    // something to find. The first bar has close 22500, open 22498, high 22504 and low 22494.
    const double c = 22500 + 60 * std::sin(i / 9.0) + 25 * std::sin(i / 2.3);
    s["open"].push_back(c - 2);
    s["high"].push_back(c + 4);
    s["low"].push_back(c - 6);
    s["close"].push_back(c);
    s["volume"].push_back(10000 + i);
    s["timestamp"].push_back(start + 60LL * i);
  }
  return s;
}

}  // namespace

TEST(ChartWebEngine, RealPageLoadsTheShippedLibraryAndDrawsEveryBar) {
  test::ScopedFakeClock clock(test::ist_instant(2026, 12, 15, 15, 0, 0));
  auto* log = new RequestLog;
  // Set before the view is built, so that the requests of its first page are noted too.
  QWebEngineProfile::defaultProfile()->setUrlRequestInterceptor(log);
  SpotChartWidget view(nullptr, KESTREL_PLOTLY_DIR);
  view.resize(900, 600);
  view.show();

  // The placeholder first.
  ASSERT_TRUE(poll([&] { return run_js(view, "document.body ? document.body.innerText : ''").toString().contains(
                                    QStringLiteral("📊 Waiting for market data…")); }));

  const int bars = 120;
  // 120 one-minute bars from 09:15 end with the 11:14 bar, well before the clock's 15:00.
  view.update_data(swinging_day(bars, 1797309000 - 45 * 60));  // from 09:15 IST
  ASSERT_TRUE(poll([&] { return run_js(view, "typeof Plotly").toString() == "object"; }))
      << "the shipped library did not load";
  // Plotly fills calcdata while it draws, so a count above zero means that the traces have been
  // worked out, not merely handed over.
  ASSERT_TRUE(poll([&] {
    return run_js(view, "var g=document.getElementById('chart'); g && g.calcdata ? g.calcdata.length : 0").toInt() > 0;
  }));
  const QString names = run_js(view, "JSON.stringify(document.getElementById('chart').data.map(function(t){"
                                     "return t.name + '/' + t.type;}))").toString();
  EXPECT_EQ(names, "[\"Spot/candlestick\",\"Pivots/scatter\",\"Volume/bar\"]");
  // The trace order checked above gives the indexes: 0 is the candles, 1 the pivots.
  EXPECT_EQ(run_js(view, "document.getElementById('chart').calcdata[0].length").toInt(), bars);
  EXPECT_EQ(run_js(view, "document.getElementById('chart').calcdata[1].length").toInt(),
            static_cast<int>(view.core().pivots().size()));
  // Without this, the comparison above would also pass with no pivots on either side.
  EXPECT_GT(view.core().pivots().size(), 0u);

  std::lock_guard lock(log->mutex);
  for (const auto& url : log->urls) {
    // Only schemes that need no network pass, so a library fetched over http or https fails here.
    EXPECT_TRUE(url.isLocalFile() || url.scheme() == "data" || url.scheme() == "about" || url.scheme() == "blob")
        << url.toString().toStdString();
  }
  QWebEngineProfile::defaultProfile()->setUrlRequestInterceptor(nullptr);
}
