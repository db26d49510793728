// Views of the popup kit and the two monitors: without an engine, connected
// to the fake feed (one view per tab, with figures), their error cards, and a
// row of badges in every status.
#include "gui/gui_logging.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QTabWidget>
#include <QThread>

#include "data/trade_state_manager.h"
#include "gui/popups/connection_monitor.h"
#include "gui/popups/system_monitor.h"
#include "gui/theme_manager.h"
#include "support/gui/feed_rig.h"
#include "support/singletons.h"
#include "view_registry.h"

namespace kestrelvane::shots {
namespace {

// The trade state a running session would show.
void fill_state() {
  // Only the trade state: the theme the program set stays.
  TradeStateManager::reset_for_tests(kestrelvane::test::reset_key());
  // Fetched after the reset, so that the values below go into the new state.
  auto& s = state_manager().get_state();
  s.set_all_symbols({"NSE:NIFTY50-INDEX", "NSE:NIFTY24DEC22500CE", "NSE:NIFTY24DEC22500PE"});
  OptionChain chain;
  chain.insert_or_assign("NSE:NIFTY24DEC22500CE", OptionQuote{121.9, 122.0, 121.8});
  chain.insert_or_assign("NSE:NIFTY24DEC22500PE", OptionQuote{98.35, 98.4, 98.3});
  // A quote left at its defaults, for a contract that is not in the symbol list above, next to two
  // quotes with figures.
  chain.insert_or_assign("NSE:NIFTY24DEC22600CE", OptionQuote{});
  s.set_option_chain(chain);
  s.set_current_position("Call");
  s.set_current_pnl(712.5);
  // The loss limit is held as a negative amount, so the profit of 712.5 is well clear of it.
  s.set_max_daily_loss(-5000.0);
}

// A rig connected to the fake feed, kept alive as long as the popup.
std::shared_ptr<kestrelvane::test::FeedRig> live_rig(int messages) {
  auto rig = std::make_shared<kestrelvane::test::FeedRig>();
  // The connection comes first, so the messages are fed to a rig that is already connected.
  rig->connect();
  rig->feed(messages);
  // The queue length and the trade count are set directly; they do not follow from the number of
  // messages fed.
  rig->engine.set_queue(3);
  rig->engine.set_risk_summary(Json{{"trades_today", 2}});
  return rig;
}

// The popups hold a plain pointer to the rig's engine, so something must own the rig for as long
// as they live. The capture does that: it is released with the connection, when the popup's
// QObject part is destroyed, after the popup's own destructor has run.
template <typename Popup>
void keep_with(Popup* popup, std::shared_ptr<kestrelvane::test::FeedRig> rig) {
  QObject::connect(popup, &QObject::destroyed, [rig] {});
}

// The state is filled before either popup is built. Without an engine the tab argument is ignored
// and the popup is returned as it opens, with no refresh.
std::unique_ptr<QWidget> connection_monitor(bool live, int tab) {
  fill_state();
  if (!live) return std::make_unique<ConnectionMonitorPopup>();
  auto rig = live_rig(1536);
  auto popup = std::make_unique<ConnectionMonitorPopup>(&rig->engine);
  popup->refresh();
  while (popup->broker_check_running()) QThread::msleep(5);
  // The wait above sleeps without running events, so whatever the finished check posted to this
  // thread is delivered here, before the tab is chosen.
  QCoreApplication::processEvents();
  popup->tab_widget()->setCurrentIndex(tab);
  keep_with(popup.get(), rig);
  return popup;
}

// Unlike the connection monitor, the version without an engine is refreshed too. The live one is
// refreshed twice, because a rate needs two readings some time apart.
std::unique_ptr<QWidget> system_monitor(bool live, int tab) {
  fill_state();
  if (!live) {
    auto popup = std::make_unique<SystemMonitorPopup>();
    popup->refresh();
    return popup;
  }
  auto rig = live_rig(840);
  auto popup = std::make_unique<SystemMonitorPopup>(&rig->engine);
  popup->refresh();
  // These messages fall between the two refreshes: 120 over at least 200 ms, so a rate of at most
  // 600 a second. The 840 fed earlier were there at the first reading.
  rig->feed(120);
  QThread::msleep(200);  // processor use and a message rate over a short while
  popup->refresh();
  popup->tab_widget()->setCurrentIndex(tab);
  keep_with(popup.get(), rig);
  return popup;
}

// Makes the popup's own build step fail by naming it in the test hooks, so the constructor ends in
// the error card. The two monitors take different settings types, hence the two branches; neither
// gets an engine.
std::unique_ptr<QWidget> error_card(bool connection) {
  PopupTestHooks hooks{"_init_ui"};
  if (connection) {
    ConnectionMonitorSettings s;
    s.hooks = hooks;
    return std::make_unique<ConnectionMonitorPopup>(nullptr, nullptr, s);
  }
  SystemMonitorSettings s;
  s.hooks = hooks;
  return std::make_unique<SystemMonitorPopup>(nullptr, nullptr, s);
}

std::unique_ptr<QWidget> badge_row() {
  auto row = std::make_unique<QWidget>();
  row->setObjectName("badgeRow");
  // Lets the widget paint the background that its style sheet sets.
  row->setAttribute(Qt::WA_StyledBackground);
  // The selector names this one object, so the colour does not spill over to the badges. The
  // palette is read once, here, so the theme must be set before the row is built, as render()
  // does.
  row->setStyleSheet(QString("QWidget#badgeRow { background-color: %1; }")
                         .arg(QString::fromStdString((*theme_manager().palette())["BG_MAIN"])));
  // The layout belongs to the row, and the badges added to it become the row's children, so the
  // plain new calls below need no delete.
  auto* line = new QHBoxLayout(row.get());
  const std::pair<const char*, BadgeVocabulary> badges[] = {
      {"connected", BadgeVocabulary::Connection}, {"disconnected", BadgeVocabulary::Connection},
      {"success", BadgeVocabulary::General},      {"warning", BadgeVocabulary::General},
      {"error", BadgeVocabulary::General},        {"info", BadgeVocabulary::General},
      {"neutral", BadgeVocabulary::General},      {"unknown", BadgeVocabulary::General},
  };
  // The status word serves twice, as the badge's text and as its status.
  for (const auto& [status, vocabulary] : badges) line->addWidget(new StatusBadge(status, status, vocabulary, 90));
  return row;
}

// Each factory call builds its own state and, for the live views, its own rig, so no view depends
// on another having run.
const ViewRegistration cm_idle({"connection-monitor-no-engine", [] { return connection_monitor(false, 0); }});
const ViewRegistration cm_live({"connection-monitor-live", [] { return connection_monitor(true, 0); }});
const ViewRegistration cm_stats({"connection-monitor-live-statistics", [] { return connection_monitor(true, 1); }});
const ViewRegistration cm_error({"connection-monitor-error", [] { return error_card(true); }});
// Test Connection at work, at the popup's opening and its minimum size.
std::unique_ptr<QWidget> connection_test_running() {
  // Sets the button's look by hand and starts no test, so the picture does not depend on how long
  // a real one takes.
  auto popup = connection_monitor(true, 0);
  // The cast holds because connection_monitor() returns a ConnectionMonitorPopup on both of its
  // paths.
  auto* monitor = static_cast<ConnectionMonitorPopup*>(popup.get());
  monitor->test_btn->setText(QStringLiteral("🧪 Testing..."));
  monitor->test_btn->setEnabled(false);
  return popup;
}
const ViewRegistration cm_testing({"connection-monitor-testing", connection_test_running});
// The same popup at a given size. render() limits that size to the screen and then skips the extra
// render at the minimum, which the view above can still get.
const ViewRegistration cm_testing_min({"connection-monitor-testing-minimum", connection_test_running, QSize(750, 600)});
// The message is fixed text, so the box looks the same with or without a network.
const ViewRegistration cm_refused({"connection-monitor-refused-box", [] {
                                     return std::unique_ptr<QWidget>(make_themed_message_box(
                                         nullptr, "Connection Test",
                                         "❌ Connection failed - connection refused or unreachable\n\nFailed to "
                                         "connect to api.kite.trade port 443 after 2 ms: Connection refused",
                                         QMessageBox::Ok, QMessageBox::Warning));
                                   }});
// The live views differ by tab index alone: 0, 1 and 2.
const ViewRegistration sm_idle({"system-monitor-no-engine", [] { return system_monitor(false, 0); }});
const ViewRegistration sm_live({"system-monitor-live-system", [] { return system_monitor(true, 0); }});
const ViewRegistration sm_trading({"system-monitor-live-trading", [] { return system_monitor(true, 1); }});
const ViewRegistration sm_network({"system-monitor-live-network", [] { return system_monitor(true, 2); }});
const ViewRegistration sm_error({"system-monitor-error", [] { return error_card(false); }});
// The row has no window of its own to take a size from, so one is given here.
const ViewRegistration badges({"status-badges", badge_row, QSize(820, 60)});

}  // namespace
}  // namespace kestrelvane::shots
