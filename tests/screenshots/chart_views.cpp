// Views of the index chart: a day's page, the placeholders, the error page and
// the panel with its loading overlay.
#include "gui/gui_logging.h"

#include <cmath>

#include "Utils/clock.h"
#include "gui/chart_panel.h"
#include "gui/chart_widget.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// A swinging day of 1-minute bars from 09:15 India time of today.
Json swinging_day(int bars) {
  using namespace std::chrono;
  const auto now = floor<seconds>(now_utc()).time_since_epoch().count();
  // Moves to India time (19800 s ahead of UTC), cuts to a whole day by integer division and moves
  // back. For now = 100000: 119800 / 86400 = 1, so midnight is 86400 - 19800 = 66600 and the open
  // is 99900.
  const long long ist_midnight = (now + 19800) / 86400 * 86400 - 19800;
  const long long open = ist_midnight + 9 * 3600 + 15 * 60;
  // Six parallel arrays: index i is the same bar in each, so every pass of the loop must push to
  // all of them.
  Json s = {{"open", Json::array()},   {"high", Json::array()},   {"low", Json::array()},
            {"close", Json::array()},  {"volume", Json::array()}, {"timestamp", Json::array()}};
  for (int i = 0; i < bars; ++i) {
    // Two waves of different length keep the close within 85 points of 22500. The offsets below
    // hold low < open < close < high on each bar.
    const double c = 22500 + 60 * std::sin(i / 9.0) + 25 * std::sin(i / 2.3);
    s["open"].push_back(c - 2);
    s["high"].push_back(c + 4);
    s["low"].push_back(c - 6);
    s["close"].push_back(c);
    s["volume"].push_back(1000 + 400 * std::abs(std::sin(i / 3.0)));
    s["timestamp"].push_back(open + 60LL * i);
  }
  return s;
}

// A view is ready once a load has finished after the last page it was handed.
void watch_loads(SpotChartWidget* view) {
  // A failed load leaves the old count in place, so the view does not become ready by it. Passing
  // the view as context ends the connection when it is destroyed.
  QObject::connect(view, &QWebEngineView::loadFinished, view, [view](bool ok) {
    if (ok) view->setProperty("kv_loaded", view->pages_shown());
  });
}

// The load handler is connected before any caller hands over a page, so the first load cannot be
// missed.
std::unique_ptr<SpotChartWidget> chart_view() {
  auto view = std::make_unique<SpotChartWidget>(nullptr, KESTREL_PLOTLY_DIR);
  watch_loads(view.get());
  return view;
}

// Accepts the chart itself or a panel that holds one. Before the first good load the property is
// unset and reads as 0, which does not match once a page has been shown. Without a chart the
// answer is false.
bool loaded(QWidget* w) {
  auto* view = qobject_cast<SpotChartWidget*>(w);
  if (view == nullptr) view = w->findChild<SpotChartWidget*>();
  return view != nullptr && !view->core().update_pending() &&
         view->property("kv_loaded").toInt() == view->pages_shown();
}

// The symbol and the label are set before the data. The 150 bars run from 09:15 to 11:44.
std::unique_ptr<QWidget> page() {
  auto view = chart_view();
  view->set_symbol("NIFTY");
  view->set_timeframe_label("1m");
  view->update_data(swinging_day(150));
  return view;
}

// Asks the core for the placeholder directly, so the message does not depend on any bars or on the
// time of day.
std::unique_ptr<QWidget> placeholder(const QString& message) {
  auto view = chart_view();
  view->core()._show_placeholder(message);
  return view;
}

std::unique_ptr<QWidget> error_page() {
  auto view = chart_view();
  view->core()._show_error_placeholder("Chart page could not be built: bad bar at 10:42");
  return view;
}

std::unique_ptr<QWidget> panel() {
  auto view = std::make_unique<SimpleChartWidget>(nullptr, KESTREL_PLOTLY_DIR);
  // The panel makes its own chart, so it is looked up and watched before the overlay is shown. If
  // none is found, loaded() stays false.
  auto* chart = view->findChild<SpotChartWidget*>();
  if (chart != nullptr) watch_loads(chart);
  view->show_loading();
  return view;
}

const QSize kChart{1000, 620};
// A web page loads asynchronously, so each chart view passes loaded as its test of readiness.
ViewRegistration chart_page_view{{"chart-page", page, kChart, 300, loaded}};
ViewRegistration waiting_view{{"chart-placeholder-waiting", [] { return placeholder("Waiting for market data…"); },
                               kChart, 0, loaded}};
ViewRegistration no_data_view{
    {"chart-placeholder-no-data", [] { return placeholder("No data for today"); }, kChart, 0, loaded}};
ViewRegistration insufficient_view{{"chart-placeholder-insufficient",
                                    [] { return placeholder("Insufficient data for chart"); }, kChart, 0, loaded}};
ViewRegistration error_view{{"chart-error", error_page, kChart, 0, loaded}};
ViewRegistration panel_view{{"chart-panel-loading", panel, {1000, 680}, 0, loaded}};

}  // namespace
}  // namespace kestrelvane::shots
