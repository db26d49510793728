/*
 * Checks what the system monitor popup writes into its labels, bars and badge for given machine
 * figures, trade state and engine views. A test that needs a popup builds it with the fixture's
 * make(), changes the metrics, state or engine, then refreshes or clicks and compares texts and
 * colours. Machine figures show on the next refresh, but trade state goes through a snapshot kept
 * for 0.1 s. A test that changes state between two refreshes must therefore move the fake clock
 * forward first, or the popup would still show the old values.
 */
#include "gui/gui_logging.h"
#include "gui/popups/system_monitor.h"

#include "gui/contrast.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include <QProgressBar>
#include <QRegularExpression>

#include "data/trade_state_manager.h"
#include "gui/qt_convert.h"
#include "support/gui/feed_rig.h"
#include "support/gui/popup_fixture.h"
#include "support/log_capture.h"

namespace kestrelvane {
namespace {

using test::PopupTest;

// The popups keep a callback into this fixture, so a popup must not outlive the test body that
// made it.
class SystemMonitorTest : public PopupTest {
 protected:
  // Builds a popup on the fixture's metrics object, which the tests go on changing after
  // construction. A null engine gives the popup without trading data; gc_label_ms sets how long
  // the GC label stays on the refresh button.
  std::unique_ptr<SystemMonitorPopup> make(const TradingAppView* engine = nullptr, int gc_label_ms = 2000) {
    SystemMonitorSettings s;
    // A minute between automatic refreshes leaves the explicit refresh() calls of a test as the
    // ones that count.
    s.refresh_interval_ms = 60000;
    s.gc_label_ms = gc_label_ms;
    s.metrics = metrics;
    // Both snapshots come from the same call, so one increment stands for one full read of the
    // trade state.
    s.snapshot_source = [this] {
      ++snapshot_reads;
      return std::make_pair(state_manager().get_snapshot(), state_manager().get_position_snapshot());
    };
    return std::make_unique<SystemMonitorPopup>(engine, nullptr, s);
  }
  // The token's colour, or for a status badge its tinted look's text.
  bool coloured(QWidget* w, const char* token) {
    // A badge is drawn with a tinted look, so its text colour differs from the raw token and has
    // to be computed the same way here.
    const QColor text = tinted_look(QColor(to_qstring(colour(token))), 0x20, QColor(to_qstring(colour("BG_CARD")))).text;
    // The closing semicolon makes the match cover the whole colour value instead of a prefix of a
    // longer one.
    return w->styleSheet().contains(to_qstring(colour(token) + ";")) ||
           (qobject_cast<StatusBadge*>(w) && w->styleSheet().contains("color: " + text.name() + ";"));
  }
  // Reads the fill colour out of the bar's style sheet. When the pattern does not match,
  // captured(1) is empty and the comparison with a token's colour fails.
  static QString chunk_colour(QProgressBar* bar) {
    static const QRegularExpression re("::chunk \\{ background-color: (#[0-9a-fA-F]{6});");
    return re.match(bar->styleSheet()).captured(1);
  }

  // Counts the calls of the snapshot source across the popups of one test; the cache test reads
  // it.
  int snapshot_reads = 0;
  // Time stands still until a test advances it, which makes the cache window and the message rate
  // exact.
  test::ScopedFakeClock clock{test::ist_instant(2026, 12, 15, 11, 0, 0)};
};

TEST_F(SystemMonitorTest, FormatBytes) {
  // The unit changes exactly at 1024: 1023 stays in B and 1024 becomes 1.0 KB, while 1536 / 1024
  // gives 1.5 KB. PB is the last unit, so 1024 PB keeps it and the number grows instead.
  const std::pair<double, const char*> cases[] = {
      {0, "0.0 B"},          {512, "512.0 B"},         {1023, "1023.0 B"},
      {1024, "1.0 KB"},      {1536, "1.5 KB"},         {1048576, "1.0 MB"},
      {1073741824.0, "1.0 GB"}, {1099511627776.0, "1.0 TB"}, {1125899906842624.0, "1.0 PB"},
      {1024.0 * 1125899906842624.0, "1024.0 PB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SystemMonitorPopup::_format_bytes(bytes), text) << bytes;
}

TEST_F(SystemMonitorTest, BarColoursFollowTheThresholds) {
  auto popup = make();
  struct Case {
    double cpu, mem, disk;
    const char* cpu_token;
    const char* mem_token;
  };
  // The rows sit on both sides of each limit. CPU is green at 70, yellow at 71 and 90, red at 91;
  // memory is still green at 80 and yellow at 81. The last row goes back to green, so a colour
  // does not stick. Disk stays purple even at 100.
  const Case cases[] = {{70, 80, 10, "GREEN", "GREEN"},
                        {71, 81, 95, "YELLOW", "YELLOW"},
                        {90, 90, 50, "YELLOW", "YELLOW"},
                        {91, 91, 100, "RED", "RED"},
                        {0, 0, 0, "GREEN", "GREEN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu);
    metrics->cpu = c.cpu;
    metrics->mem->percent = c.mem;
    metrics->disk_figures->percent = c.disk;
    // No clock step is needed between the rows, because the machine figures are not held in the
    // snapshot cache.
    popup->refresh();
    EXPECT_EQ(popup->cpu_progress->value(), static_cast<int>(c.cpu));
    EXPECT_EQ(chunk_colour(popup->cpu_progress), to_qstring(colour(c.cpu_token)));
    EXPECT_EQ(chunk_colour(popup->mem_progress), to_qstring(colour(c.mem_token)));
    EXPECT_EQ(chunk_colour(popup->disk_progress), to_qstring(colour("PURPLE")));
  }
  // Before any refresh the bars are green at 0.
  auto fresh = make();
  EXPECT_EQ(fresh->cpu_progress->value(), 0);
  EXPECT_EQ(chunk_colour(fresh->cpu_progress), to_qstring(colour("GREEN")));
}

TEST_F(SystemMonitorTest, WithoutAnEngineTheTradingCardsKeepTheirTexts) {
  auto popup = make();
  // The process id and core count are there before the first refresh.
  EXPECT_EQ(popup->process_pid->text(), QString::number(getpid()));
  EXPECT_EQ(popup->cpu_cores->text(), "8");
  // A loss in the state must not reach the cards without an engine: the P&L label below still
  // reads ₹0.00.
  state_manager().get_state().set_current_pnl(-250.0);
  popup->refresh();
  // These are the texts set at construction. The limit reads "₹5,000" without decimals, whereas a
  // refresh with an engine writes "₹5,000.00".
  const std::pair<QLabel*, const char*> kept[] = {
      {popup->trading_msg_rate, "0/s"},        {popup->trading_queue_size, "0"},  {popup->trading_symbols, "0"},
      {popup->trading_active_chain, "0"},      {popup->trading_open_orders, "0"}, {popup->trading_position, "None"},
      {popup->trading_pnl, "₹0.00"},           {popup->trading_signal, "WAIT"},   {popup->risk_trades_today, "0"},
      {popup->risk_loss_remaining, "₹5,000"},  {popup->risk_trades_left, "10"},
  };
  for (const auto& [label, text] : kept) EXPECT_EQ(label->text(), QString::fromUtf8(text));
  // A missing engine has its own badge text, distinct from the "Disconnected" of an engine whose
  // feed is down; both use the error status.
  EXPECT_EQ(popup->ws_status_badge->text(), "No WS");
  EXPECT_EQ(popup->ws_status_badge->status(), "error");
  EXPECT_TRUE(coloured(popup->ws_status_badge, "RED"));
  // The System tab, Process Info and Network I/O fill in.
  const std::pair<QLabel*, const char*> filled[] = {
      {popup->cpu_freq, "2400 MHz"},       {popup->cpu_load, "0.50, 1.25, 2.00"}, {popup->mem_used, "6.0 GB"},
      {popup->mem_available, "2.0 GB"},    {popup->mem_total, "8.0 GB"},          {popup->disk_used, "40.0 GB"},
      {popup->disk_free, "60.0 GB"},       {popup->disk_total, "100.0 GB"},       {popup->process_threads, "12"},
      {popup->process_memory, "150.0 MB"}, {popup->process_cpu, "3.2%"},          {popup->process_uptime, "26h 0m 0s"},
      {popup->process_fds, "42"},          {popup->net_bytes_sent, "1.0 MB"},     {popup->net_bytes_recv, "2.0 MB"},
      {popup->net_packets_sent, "1500"},   {popup->net_packets_recv, "2000"},
      {popup->conn_list, "Broker: 2 connection(s)"},
  };
  for (const auto& [label, text] : filled) EXPECT_EQ(label->text(), text);
  EXPECT_EQ(popup->mem_progress->value(), 75);
  EXPECT_EQ(popup->disk_progress->value(), 40);
}

TEST_F(SystemMonitorTest, MissingPlatformFigures) {
  // An empty optional means the platform could not supply the figure, and each label has its own
  // fallback text for that.
  metrics->load.reset();
  metrics->frequency.reset();
  metrics->fds.reset();
  metrics->connections.reset();
  auto popup = make();
  popup->refresh();
  EXPECT_EQ(popup->cpu_load->text(), "N/A");
  EXPECT_EQ(popup->cpu_freq->text(), "-");
  EXPECT_EQ(popup->process_fds->text(), "N/A");
  EXPECT_EQ(popup->conn_list->text(), "Connection info unavailable (need admin rights)");
  // Zero is a known count, so it gets a different text from the empty optional above.
  metrics->connections = 0;
  popup->refresh();
  EXPECT_EQ(popup->conn_list->text(), "No Broker connections");
}

TEST_F(SystemMonitorTest, RiskFiguresAndPnlColours) {
  test::FakeEngineView engine;
  engine.set_queue(7);
  auto popup = make(&engine);
  auto& state = state_manager().get_state();
  // The loss limit is stored as a negative amount, and the card shows what is left of its absolute
  // value.
  state.set_max_daily_loss(-500.0);
  struct Case {
    std::optional<double> pnl;
    const char* pnl_text;
    const char* remaining;
    const char* token;
  };
  // Only a loss uses up the limit: 500 - 120.25 leaves 379.75, while a gain of 250 still leaves
  // 500. The result is not cut off at zero, so a loss of 600 shows -100. A missing P&L reads like
  // 0 and takes the neutral colour.
  const Case cases[] = {{-120.25, "₹-120.25", "₹379.75", "RED"},
                        {250.0, "₹250.00", "₹500.00", "GREEN"},
                        {-600.0, "₹-600.00", "₹-100.00", "RED"},
                        {0.0, "₹0.00", "₹500.00", "TEXT_MAIN"},
                        {std::nullopt, "₹0.00", "₹500.00", "TEXT_MAIN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pnl_text);
    state.set_current_pnl(c.pnl);
    (*clock).advance(std::chrono::seconds(1));
    popup->refresh();
    EXPECT_EQ(popup->trading_pnl->text(), QString::fromUtf8(c.pnl_text));
    EXPECT_EQ(popup->risk_loss_remaining->text(), QString::fromUtf8(c.remaining));
    EXPECT_TRUE(coloured(popup->trading_pnl, c.token)) << to_std(popup->trading_pnl->styleSheet());
  }
  EXPECT_EQ(popup->trading_queue_size->text(), "7");
  // A four-digit limit shows the thousands separator, which the smaller amounts above cannot.
  state.set_max_daily_loss(-5000.0);
  (*clock).advance(std::chrono::seconds(1));
  popup->refresh();
  EXPECT_EQ(popup->risk_loss_remaining->text(), QStringLiteral("₹5,000.00"));
}

TEST_F(SystemMonitorTest, TradesTodayComeFromTheRiskManager) {
  test::FakeEngineView engine;
  auto popup = make(&engine);
  auto& state = state_manager().get_state();
  // With a limit of 3, the one trade counted for the open position leaves 2.
  state.set_max_trades_per_day(3);
  // Without a risk manager: 1 while a position is open.
  state.set_current_position("Call");
  // The first refresh has no cached snapshot, so it sees the state without a clock step.
  popup->refresh();
  EXPECT_EQ(popup->trading_position->text(), "Call");
  EXPECT_EQ(popup->risk_trades_today->text(), "1");
  EXPECT_EQ(popup->risk_trades_left->text(), "2");
  // The day's count, also after the trade closed; never below 0 left.
  state.set_current_position(std::nullopt);
  // 3 - 2 leaves 1, and 3 - 5 would be -2 but shows 0.
  for (const auto& [today, left] : {std::pair{2, "1"}, std::pair{5, "0"}}) {
    // The count now comes from the engine's summary, which is why it stays above zero although no
    // position is open.
    engine.set_risk_summary(Json{{"trades_today", today}});
    (*clock).advance(std::chrono::seconds(1));
    popup->refresh();
    EXPECT_EQ(popup->trading_position->text(), "None");
    EXPECT_EQ(popup->risk_trades_today->text(), QString::number(today));
    EXPECT_EQ(popup->risk_trades_left->text(), left);
  }
}

// A limit the gate cannot enforce shows as the closed gate, with the risk
// manager's reason, never as "₹nan".
TEST_F(SystemMonitorTest, AnUnusableLimitShowsTheGateClosedWithItsReason) {
  test::FakeEngineView engine;
  auto popup = make(&engine);
  auto& state = state_manager().get_state();
  state.set_max_trades_per_day(10);
  // The gate label starts as "Open" before any refresh has looked at the limits.
  EXPECT_EQ(popup->risk_gate->text(), "Open");
  struct Case {
    double loss;
    long long trades;
    const char* remaining;
    const char* left;
    const char* gate;
  };
  // NaN and a positive loss limit both fall outside -1000000 to 0, and 0 trades falls outside 1 to
  // 100. The card of the bad limit says so, while the other card shows "0" or "--", although its
  // own limit is valid, because the closed gate allows no trade. The last row has two valid limits
  // and must open the gate again on the same popup.
  const Case cases[] = {
      {std::nan(""), 10, "Invalid limit", "0",
       "⛔ Closed: Risk check error: max_daily_loss nan is not a usable limit (-1000000 to 0)"},
      {5000.0, 10, "Invalid limit", "0",
       "⛔ Closed: Risk check error: max_daily_loss 5000.0 is not a usable limit (-1000000 to 0)"},
      {-500.0, 0, "--", "Invalid limit",
       "⛔ Closed: Risk check error: max_trades_per_day 0 is not a usable limit (1 to 100)"},
      {-500.0, 10, "₹500.00", "10", "Open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gate);
    state.set_max_daily_loss(c.loss);
    state.set_max_trades_per_day(c.trades);
    (*clock).advance(std::chrono::seconds(1));
    popup->refresh();
    EXPECT_EQ(popup->risk_loss_remaining->text(), QString::fromUtf8(c.remaining));
    EXPECT_EQ(popup->risk_trades_left->text(), QString::fromUtf8(c.left));
    EXPECT_EQ(popup->risk_gate->text(), QString::fromUtf8(c.gate));
  }
}

// The reads follow the age of the snapshot: the first refresh reads, the one at 50 ms reuses it,
// and the one at 50 + 51 = 101 ms is past the 100 ms window and reads again.
TEST_F(SystemMonitorTest, RefreshesWithinTheCacheWindowReadTheStateOnce) {
  auto popup = make();
  popup->refresh();
  (*clock).advance(std::chrono::milliseconds(50));
  popup->refresh();
  EXPECT_EQ(snapshot_reads, 1);
  (*clock).advance(std::chrono::milliseconds(51));
  popup->refresh();
  EXPECT_EQ(snapshot_reads, 2);
  ASSERT_TRUE(popup->_last_snapshot_time);
  EXPECT_DOUBLE_EQ(popup->_snapshot_cache_duration, 0.1);
}

TEST_F(SystemMonitorTest, NetworkTabOnTheRealFeed) {
  test::FeedRig rig;
  auto popup = make(&rig.engine);
  auto& state = state_manager().get_state();
  state.set_all_symbols({"A", "B", "C"});
  // Only A carries a price, so the chain counts 1 active entry although it holds two and three
  // symbols are subscribed.
  OptionChain chain;
  chain.insert_or_assign("A", OptionQuote{10.0, std::nullopt, std::nullopt});
  chain.insert_or_assign("B", OptionQuote{});
  state.set_option_chain(chain);
  // This refresh before the connection also gives the message rate its starting point: a count of
  // 0 at the current fake time.
  popup->refresh();
  EXPECT_EQ(popup->ws_status_badge->text(), "Disconnected");
  EXPECT_EQ(popup->ws_status_badge->status(), "error");
  // The remaining checks make no sense without a connection, so a failure ends the test here.
  ASSERT_TRUE(rig.connect());
  rig.feed(40);
  (*clock).advance(std::chrono::seconds(2));
  popup->refresh();
  EXPECT_EQ(popup->ws_status_badge->text(), "Connected");
  EXPECT_TRUE(coloured(popup->ws_status_badge, "GREEN"));
  EXPECT_EQ(popup->ws_messages->text(), "40");
  EXPECT_EQ(popup->ws_errors->text(), "0");
  EXPECT_EQ(popup->trading_msg_rate->text(), "20.0/s");  // 40 messages over 2 s
  EXPECT_EQ(popup->trading_symbols->text(), "3");
  EXPECT_EQ(popup->trading_active_chain->text(), "1");
  // Only the form of the time is checked, not its value.
  EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(popup->ws_last_msg->text()).hasMatch());
  EXPECT_EQ(popup->conn_list->text(), "fake: 2 connection(s)");  // the display name of the active broker
}

TEST_F(SystemMonitorTest, RunGcShowsItsLabelAndLogsItsCounts) {
  test::LogCapture cap;
  // A label time of 50 ms instead of the default 2000 keeps the wait at the end short.
  auto popup = make(nullptr, 50);
  popup->gc_btn->click();
  EXPECT_EQ(popup->refresh_btn->text(), QStringLiteral("✅ GC Complete"));
  EXPECT_TRUE(cap.contains("GC: collected "));
  const auto lines = cap.messages();
  // Other lines may be logged as well, so the first one with the GC prefix is picked out before
  // its whole form is matched.
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("GC: "); });
  ASSERT_NE(line, lines.end());
  // The numbers vary from run to run, so the pattern fixes just the layout: the collected count,
  // then three counts before and three after.
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(GC: collected \d+ objects, counts: \(\d+, \d+, \d+\) -> \(\d+, \d+, \d+\))")))
      << *line;
  // A click meanwhile still refreshes.
  metrics->proc->threads = 33;
  // The button still carries the GC text or is about to lose it; either way its click must read
  // the new thread count.
  popup->refresh_btn->click();
  EXPECT_EQ(popup->process_threads->text(), "33");
  EXPECT_TRUE(wait_for([&] { return popup->refresh_btn->text() == QStringLiteral("⟳ Refresh Now"); }));
}

}  // namespace
}  // namespace kestrelvane
