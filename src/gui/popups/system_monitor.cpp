/*
 * Fills a tabbed popup with readings on the machine, the process, trading and risk, and the
 * network. The tab builder creates the labels and bars and keeps raw pointers to them, and
 * refresh() then runs five steps that write into them. The two colouring steps come last because
 * they work out their colours from what is already displayed: the bars' values and the P&L text.
 * Between refreshes the popup remembers a short-lived pair of trade snapshots and the last message
 * count with its time, from which the message rate is worked out. A reading that is missing mostly
 * leaves the former text in place.
 */
#include "gui/gui_logging.h"
#include "gui/popups/system_monitor.h"

#include <malloc.h>
#include <unistd.h>

#include <QGridLayout>
#include <QProgressBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Utils/number_format.h"
#include "Utils/time_utils.h"
#include "broker/BaseBroker.h"
#include "broker/BrokerFactory.h"
#include "data/trade_state_manager.h"
#include "data/websocket_manager.h"
#include "gui/qt_convert.h"
#include "gui/theme_follow.h"
#include "gui/token_template.h"
#include "settings/risk_limits.h"

namespace kestrelvane {
namespace {

// The function-local static is created on the first call, so logging does not depend on the order
// in which static objects are initialised across the program.
const Logger& sm_log() {
  static const Logger logger = get_logger("gui.popups.system_monitor");
  return logger;
}

// The palette is asked for again on each call, so a theme switch shows the next time a sheet is
// built.
std::string monitor_colour(std::string_view token) { return (*theme_manager().palette())[token]; }

QString number(long long n) { return QString::number(n); }

QString rupees(double x) { return to_qstring(format_inr(x)); }

// What _run_garbage_collection() puts back on the refresh button once its notice has run out.
const QString kRefreshText = QStringLiteral("⟳ Refresh Now");

}  // namespace

// The base class is initialised before settings_, so it reads the interval and the hooks from the
// parameter before that is moved away. Swapping to settings_ in the base's arguments would read a
// member that does not exist yet.
SystemMonitorPopup::SystemMonitorPopup(const TradingAppView* trading_app, QWidget* parent,
                                       SystemMonitorSettings settings)
    : PopupBase(popup_modules::kSystemMonitor, parent, QSize(700, 700), QSize(600, 600),
                settings.refresh_interval_ms, settings.hooks),
      settings_(std::move(settings)) {
  // Must be settled before the two baseline calls and before construct(), since metrics_ is used
  // without a null check from here on.
  metrics_ = settings_.metrics ? settings_.metrics : std::make_shared<ProcSystemMetrics>();
  // An empty folder is resolved once, so a later change of the process's current folder does not
  // move the disk reading elsewhere.
  if (settings_.working_folder.empty()) settings_.working_folder = std::filesystem::current_path();
  // The baseline the first processor readings are measured from.
  metrics_->cpu_percent();
  metrics_->process_cpu_percent();
  // Comes last: the tab builder reads the core count from metrics_.
  construct(trading_app, /*theme_before_timer=*/false);
}

// Puts the popup back to "nothing built yet". The null pointers are what the guards in refresh(),
// the styling methods and the timer callback test for, so a new widget member belongs in here too.
void SystemMonitorPopup::_safe_defaults_init() {
  PopupBase::_safe_defaults_init();
  refresh_btn = gc_btn = nullptr;
  cpu_progress = mem_progress = disk_progress = nullptr;
  ws_status_badge = nullptr;
  // The list holds the addresses of the members, so the loop clears the members themselves and not
  // copies of them. Its entries must all be QLabel**, which is why the buttons, bars and badge are
  // cleared separately above.
  for (QLabel** l : {&cpu_cores, &cpu_freq, &cpu_load, &mem_used, &mem_available, &mem_total, &disk_used, &disk_free,
                     &disk_total, &process_pid, &process_threads, &process_memory, &process_cpu, &process_uptime,
                     &process_fds, &trading_msg_rate, &trading_queue_size, &trading_symbols, &trading_active_chain,
                     &trading_open_orders, &trading_position, &trading_pnl, &trading_signal, &risk_trades_today,
                     &risk_loss_remaining, &risk_trades_left, &risk_gate, &ws_messages, &ws_errors, &ws_reconnects, &ws_last_msg,
                     &net_bytes_sent, &net_bytes_recv, &net_packets_sent, &net_packets_recv, &conn_list}) {
    *l = nullptr;
  }
  _last_snapshot = {};
  _last_position_snapshot = {};
  // Clearing the time is what voids the cache: the next _get_cached_snapshot() then reads both
  // snapshots anew.
  _last_snapshot_time.reset();
}

// Each pair takes two neighbouring cells, the caption in `column` and the value in `column + 1`. A
// second pair on the same row therefore starts at column 2, as "Queue:" does beside "Msg Rate:".
ValueLabel* SystemMonitorPopup::add_value(QGridLayout* grid, int row, int column, const QString& label,
                                          const QString& initial) {
  grid->addWidget(new QLabel(label), row, column);
  auto* value = new ValueLabel(initial);
  grid->addWidget(value, row, column + 1);
  return value;
}

// Hands back three things: the card as the result, its empty grid through `grid`, and its bar
// through `bar`. A null `bar` means a card without one.
QWidget* SystemMonitorPopup::resource_card(const QString& header, QProgressBar** bar, QGridLayout** grid) {
  const QString header_style = QStringLiteral("color: ${BLUE}; font-size: ${SIZE_MD}pt; font-weight: ${WEIGHT_BOLD};");
  auto* card = make_card(header, header_style, grid);
  if (bar) {
    // The unchecked cast below relies on make_card() giving the card a QVBoxLayout. Index 1 places
    // the bar right after the layout's first item.
    auto* b = new QProgressBar();
    b->setRange(0, 100);
    b->setValue(0);
    // Qt replaces %p with the share completed. With a range of 0 to 100 that equals the value, so
    // 42 reads "42%".
    b->setFormat("%p%");
    b->setMinimumHeight((*_sp())["PROGRESS_MD"]);
    // The bar goes above the grid.
    static_cast<QVBoxLayout*>(card->layout())->insertWidget(1, b);
    *bar = b;
  }
  return card;
}

// The one variable `g` is pointed at a new grid by each resource_card() call, so the rows of a
// card must be added before the next card is made. The core count and the PID are written here
// only; no refresh step touches them again.
QTabWidget* SystemMonitorPopup::_create_modern_tabs() {
  QGridLayout* g = nullptr;

  auto* system = new ScrollableTabWidget(true);
  auto* cpu = resource_card(QStringLiteral("💻 CPU Usage"), &cpu_progress, &g);
  cpu_cores = add_value(g, 0, 0, "Cores:", number(metrics_->logical_cpus()));
  cpu_freq = add_value(g, 1, 0, "Frequency:", "-");
  cpu_load = add_value(g, 2, 0, "Load Average:", "-");
  system->add_widget(cpu);
  auto* mem = resource_card(QStringLiteral("🧠 Memory Usage"), &mem_progress, &g);
  mem_used = add_value(g, 0, 0, "Used:", "-");
  mem_available = add_value(g, 1, 0, "Available:", "-");
  mem_total = add_value(g, 2, 0, "Total:", "-");
  system->add_widget(mem);
  auto* disk = resource_card(QStringLiteral("💾 Disk Usage"), &disk_progress, &g);
  disk_used = add_value(g, 0, 0, "Used:", "-");
  disk_free = add_value(g, 1, 0, "Free:", "-");
  disk_total = add_value(g, 2, 0, "Total:", "-");
  system->add_widget(disk);
  system->add_stretch();

  auto* trading = new ScrollableTabWidget(true);
  auto* process = resource_card(QStringLiteral("⚙️ Process Info"), nullptr, &g);
  process_pid = add_value(g, 0, 0, "PID:", number(getpid()));
  process_threads = add_value(g, 1, 0, "Threads:", "-");
  process_memory = add_value(g, 2, 0, "Memory:", "-");
  process_cpu = add_value(g, 3, 0, "CPU %:", "-");
  process_uptime = add_value(g, 4, 0, "Uptime:", "-");
  process_fds = add_value(g, 5, 0, "Open FDs:", "-");
  trading->add_widget(process);
  auto* stats = resource_card(QStringLiteral("📈 Trading Statistics"), nullptr, &g);
  // Without a trading app the starting texts of this card and of the risk card stay up, because
  // _refresh_app_metrics() returns before it reaches them.
  trading_msg_rate = add_value(g, 0, 0, "Msg Rate:", "0/s");
  trading_queue_size = add_value(g, 0, 2, "Queue:", "0");
  trading_symbols = add_value(g, 1, 0, "Symbols:", "0");
  trading_active_chain = add_value(g, 1, 2, "Active Chain:", "0");
  trading_open_orders = add_value(g, 2, 0, "Open Orders:", "0");
  trading_position = add_value(g, 2, 2, "Position:", "None");
  trading_pnl = add_value(g, 3, 0, "P&L:", QStringLiteral("₹0.00"));
  trading_signal = add_value(g, 3, 2, "Signal:", "WAIT");
  trading->add_widget(stats);
  auto* risk = resource_card(QStringLiteral("⚠️ Risk Metrics"), nullptr, &g);
  risk_trades_today = add_value(g, 0, 0, "Trades Today:", "0");
  risk_loss_remaining = add_value(g, 0, 2, "Loss Remaining:", QStringLiteral("₹5,000"));
  risk_trades_left = add_value(g, 1, 0, "Trades Left:", "10");
  // The gate's reason can be long: it takes the rest of the row.
  g->addWidget(new QLabel("Risk Gate:"), 2, 0);
  risk_gate = new ValueLabel("Open");
  // Needed for the long reasons shown when the gate is closed; on one line they would widen the
  // card.
  risk_gate->setWordWrap(true);
  g->addWidget(risk_gate, 2, 1, 1, 3);
  trading->add_widget(risk);
  trading->add_stretch();

  auto* network = new ScrollableTabWidget(true);
  auto* ws = resource_card(QStringLiteral("🌐 WebSocket Connection"), nullptr, &g);
  // The status is a StatusBadge and not a ValueLabel, so add_value() cannot make this pair.
  g->addWidget(new QLabel("Status:"), 0, 0);
  ws_status_badge = new StatusBadge("Disconnected", "error", BadgeVocabulary::General, 80);
  g->addWidget(ws_status_badge, 0, 1, Qt::AlignLeft);
  ws_messages = add_value(g, 1, 0, "Messages:", "0");
  ws_errors = add_value(g, 1, 2, "Errors:", "0");
  ws_reconnects = add_value(g, 2, 0, "Reconnects:", "0");
  ws_last_msg = add_value(g, 2, 2, "Last Message:", "-");
  network->add_widget(ws);
  auto* io = resource_card(QStringLiteral("📡 Network I/O"), nullptr, &g);
  net_bytes_sent = add_value(g, 0, 0, "Bytes Sent:", "0 B");
  net_bytes_recv = add_value(g, 0, 2, "Bytes Received:", "0 B");
  net_packets_sent = add_value(g, 1, 0, "Packets Sent:", "0");
  net_packets_recv = add_value(g, 1, 2, "Packets Received:", "0");
  network->add_widget(io);
  auto* connections = resource_card(QStringLiteral("🔌 Active Connections"), nullptr, &g);
  conn_list = new QLabel("No active connections");
  // The sheet below selects the label by this name; the two must change together.
  conn_list->setObjectName("connList");
  conn_list->setWordWrap(true);
  // Passed as a function and not as a finished string, so the tokens are filled each time it is
  // called.
  follow_sheet(conn_list, [] {
    return fill_active_tokens(
        "QLabel#connList { color: ${TEXT_DIM}; background-color: ${BG_HOVER}; padding: ${PAD_MD}px; "
        "border-radius: ${RADIUS_MD}px; }");
  });
  g->addWidget(conn_list, 0, 0);
  network->add_widget(connections);
  network->add_stretch();

  return make_tab_widget({{QStringLiteral("💻 System"), system},
                          {QStringLiteral("📊 Trading"), trading},
                          {QStringLiteral("🌐 Network"), network}},
                         90, R"(QTabBar::tab:selected {
    background-color: ${BG_PANEL};
    color: ${TEXT_MAIN};
    border-bottom: ${PAD_XS}px solid ${BLUE};
    font-weight: ${WEIGHT_BOLD};
}
QTabBar::tab:hover:!selected {
    background-color: ${BORDER};
    color: ${TEXT_MAIN};
}
)");
}

// With `this` as the context object, Qt drops both connections when the popup is destroyed, so the
// lambdas cannot run on a dead object.
std::vector<QPushButton*> SystemMonitorPopup::_create_action_buttons() {
  refresh_btn = _create_modern_button("Refresh Now", false, QStringLiteral("⟳"));
  gc_btn = _create_modern_button("Run GC", false, QStringLiteral("🗑️"));
  connect(refresh_btn, &QPushButton::clicked, this, [this] { refresh(); });
  connect(gc_btn, &QPushButton::clicked, this, [this] { _run_garbage_collection(); });
  return {refresh_btn, gc_btn};
}

// The pointers are null until _create_action_buttons() has run, hence the checks.
void SystemMonitorPopup::_update_button_styles() {
  if (refresh_btn) {
    // The padding rule is appended after the general button style, so it wins over an earlier rule
    // with the same selector.
    refresh_btn->setStyleSheet(button_style(false) +
                               fill_active_tokens("QPushButton { padding: ${PAD_SM}px ${PAD_LG}px; }"));
    refresh_btn->setMinimumWidth(120);
  }
  if (gc_btn) {
    gc_btn->setStyleSheet(fill_active_tokens(R"(QPushButton {
    background-color: ${RED};
    color: white;
    font-weight: bold;
    border: none;
    border-radius: ${RADIUS_MD}px;
    padding: ${PAD_SM}px ${PAD_LG}px;
    font-size: ${SIZE_BODY}pt;
    min-height: 36px;
}
QPushButton:hover { background-color: ${RED_BRIGHT}; }
)"));
    gc_btn->setMinimumSize(120, 36);
  }
}

// The bars' sheets contain colours already filled in, so they are rebuilt from the bars' present
// values, without taking new readings.
void SystemMonitorPopup::_apply_state_styles() { _update_progress_bar_colors(); }

// Divides by 1024 until the figure drops below it, moving one unit up each time. 1536 is too big
// for B, becomes 1.5 and gives "1.5 KB"; exactly 1024 gives "1.0 KB". After five divisions the
// rest is shown in PB, however large. A negative number is below 1024 at once and stays in B.
QString SystemMonitorPopup::_format_bytes(double bytes) {
  for (const char* unit : {"B", "KB", "MB", "GB", "TB"}) {
    if (bytes < 1024.0) return to_qstring(fixed(bytes, 1)) + " " + unit;
    bytes /= 1024.0;
  }
  return to_qstring(fixed(bytes, 1)) + " PB";
}

// The limits are exclusive. A processor bar at 70 is green and at 71 yellow; a memory bar turns
// yellow only at 81; both stay yellow at 90 and are red from 91. The disk bar keeps one colour at
// any level. The percentage is the bar's whole number, so a reading of 90.9 arrives as 90 and is
// still yellow.
const char* SystemMonitorPopup::bar_colour_token(Bar bar, int percent) {
  if (bar == Bar::Disk) return "PURPLE";
  if (percent > 90) return "RED";
  if (percent > (bar == Bar::Cpu ? 70 : 80)) return "YELLOW";
  return "GREEN";
}

// Returns copies of both snapshots, read again only when there are none yet or they are older than
// the window. With 0.1 s the window is 100000 microseconds, and an age of exactly that still
// counts as fresh.
SnapshotPair SystemMonitorPopup::_get_cached_snapshot() {
  const DateTime now = ist_now();
  const auto window = std::chrono::microseconds(static_cast<long long>(_snapshot_cache_duration * 1e6));
  if (!_last_snapshot_time || now - *_last_snapshot_time > window) {
    if (settings_.snapshot_source) {
      // The pair is unpacked in one go, so both halves come from the same call of the source.
      std::tie(_last_snapshot, _last_position_snapshot) = settings_.snapshot_source();
    } else {
      _last_snapshot = state_manager().get_snapshot();
      _last_position_snapshot = state_manager().get_position_snapshot();
    }
    // Set only after both reads have succeeded. If one throws, the old time stays and the next
    // call tries again. The value was taken before reading, so the age includes the time the reads
    // took.
    _last_snapshot_time = now;
  }
  return {_last_snapshot, _last_position_snapshot};
}

// Each step has its own try block, so a failure in one is logged under its name and the others
// still run. A step that throws halfway leaves its remaining labels with their former texts.
void SystemMonitorPopup::refresh() {
  try {
    if (!cpu_progress) return;  // the error card
    // The order matters for the last two: the bar colours depend on values set by
    // _refresh_system_metrics(), and the P&L colour on text set by _refresh_app_metrics(). Run
    // earlier, they would colour the previous refresh's figures.
    const std::pair<const char*, void (SystemMonitorPopup::*)()> steps[] = {
        {"_refresh_system_metrics", &SystemMonitorPopup::_refresh_system_metrics},
        {"_refresh_app_metrics", &SystemMonitorPopup::_refresh_app_metrics},
        {"_refresh_network_metrics", &SystemMonitorPopup::_refresh_network_metrics},
        {"_update_progress_bar_colors", &SystemMonitorPopup::_update_progress_bar_colors},
        {"_update_status_label_colors", &SystemMonitorPopup::_update_status_label_colors},
    };
    for (const auto& [name, step] : steps) {
      try {
        (this->*step)();
      } catch (const std::exception& e) {
        log_failure(name, e);
      }
    }
  } catch (const std::exception& e) {
    log_failure("refresh", e);
  }
}

// Every reading is optional. A missing one leaves the label or bar as it was, except for the load
// average, which turns to "N/A".
void SystemMonitorPopup::_refresh_system_metrics() {
  // The cast cuts the fraction off, so 99.7 shows as 99. QProgressBar ignores a value outside its
  // range and would keep the former one.
  if (const auto cpu = metrics_->cpu_percent()) cpu_progress->setValue(static_cast<int>(*cpu));
  if (const auto mhz = metrics_->cpu_frequency_mhz()) cpu_freq->setText(to_qstring(fixed(*mhz, 0)) + " MHz");
  if (const auto load = metrics_->load_average()) {
    cpu_load->setText(QString("%1, %2, %3")
                          .arg(to_qstring(fixed((*load)[0], 2)), to_qstring(fixed((*load)[1], 2)),
                               to_qstring(fixed((*load)[2], 2))));
  } else {
    cpu_load->setText("N/A");
  }
  if (const auto m = metrics_->memory()) {
    mem_progress->setValue(static_cast<int>(m->percent));
    mem_used->setText(_format_bytes(static_cast<double>(m->used)));
    mem_available->setText(_format_bytes(static_cast<double>(m->available)));
    mem_total->setText(_format_bytes(static_cast<double>(m->total)));
  }
  if (const auto d = metrics_->disk(settings_.working_folder)) {
    disk_progress->setValue(static_cast<int>(d->percent));
    disk_used->setText(_format_bytes(static_cast<double>(d->used)));
    disk_free->setText(_format_bytes(static_cast<double>(d->free)));
    disk_total->setText(_format_bytes(static_cast<double>(d->total)));
  }
}

// Works in two parts: the process figures need only metrics_, while the trading and risk figures
// need the app and are skipped without it. The trading part mixes the cached snapshots with
// figures read live from the app and the trade state.
void SystemMonitorPopup::_refresh_app_metrics() {
  const auto [state, position] = _get_cached_snapshot();
  if (const auto p = metrics_->process()) {
    process_threads->setText(number(p->threads));
    process_memory->setText(_format_bytes(static_cast<double>(p->resident_bytes)));
    process_uptime->setText(format_hms(static_cast<long long>(p->uptime_seconds)));
  }
  if (const auto cpu = metrics_->process_cpu_percent()) process_cpu->setText(to_qstring(fixed(*cpu, 1)) + "%");
  const auto fds = metrics_->open_files();
  process_fds->setText(fds ? number(*fds) : QString("N/A"));

  if (!trading_app_) return;
  if (const auto queued = trading_app_->tick_queue_size()) trading_queue_size->setText(number(*queued));
  // The rate is the growth of the message counter since the previous pass, divided by the time
  // between them: from 1200 to 1300 messages in 2 s gives "50.0/s".
  if (const auto ws = trading_app_->ws()) {
    const long long messages = count_of(ws->get_statistics(), "message_count");
    const Instant now = now_utc();
    // The first pass has nothing to compare with and leaves the label alone. The time check also
    // keeps the divisor above zero.
    if (last_message_count_ && last_rate_time_ && now > *last_rate_time_) {
      const double seconds = std::chrono::duration<double>(now - *last_rate_time_).count();
      // A counter that went down, for instance after starting again from zero, would give a
      // negative rate; it is shown as 0.
      const double rate = static_cast<double>(std::max(0LL, messages - *last_message_count_)) / seconds;
      trading_msg_rate->setText(to_qstring(fixed(rate, 1)) + "/s");
    }
    // Stored even when no rate was worked out, or the first rate would never come. With no socket
    // this is not reached, so the next rate is an average over the whole gap.
    last_message_count_ = messages;
    last_rate_time_ = now;
  }
  trading_symbols->setText(number(static_cast<long long>(state.all_symbols.size())));
  long long active = 0;
  // Counts the quotes whose ltp tests true. This walks the live state and not the cached snapshot,
  // so it can be slightly newer than the symbol count above.
  for (const auto& [symbol, quote] : state_manager().get_state().option_chain()) {
    if (quote.ltp) ++active;
  }
  trading_active_chain->setText(number(active));
  trading_open_orders->setText(number(state.orders));
  // An empty name counts as no position, the same as a missing one.
  const bool open = position.current_position && !position.current_position->empty();
  trading_position->setText(open ? to_qstring(*position.current_position) : QString("None"));
  const auto pnl = position.current_pnl;
  // A missing P&L and one of exactly zero share this text, which _update_status_label_colors()
  // reads back as 0 and shows in the neutral colour.
  trading_pnl->setText(pnl && *pnl != 0.0 ? rupees(*pnl) : QStringLiteral("₹0.00"));
  trading_signal->setText(position.option_signal.empty() ? QString("WAIT") : to_qstring(position.option_signal));

  // A fallback for when the risk summary is absent or has no numeric count: an open position means
  // at least one trade today.
  long long trades_today = open ? 1 : 0;
  if (const auto summary = trading_app_->risk_summary()) {
    if (summary->contains("trades_today") && (*summary)["trades_today"].is_number()) {
      trades_today = count_of(*summary, "trades_today");
    }
  }
  risk_trades_today->setText(number(trades_today));
  const long long max_trades = state.max_trades_per_day;
  if (const auto closed = closed_gate_reason(state.max_daily_loss, max_trades)) {
    // A limit the gate cannot enforce: no room left, and why, as the risk manager says it.
    risk_loss_remaining->setText(loss_limit_problem(state.max_daily_loss) ? QStringLiteral("Invalid limit")
                                                                          : QStringLiteral("--"));
    risk_trades_left->setText(trade_limit_problem(max_trades) ? QStringLiteral("Invalid limit") : QStringLiteral("0"));
    risk_gate->setText(QStringLiteral("⛔ Closed: ") + to_qstring(*closed));
    // Leaves before the arithmetic below, which would present a room that the closed gate does not
    // grant.
    return;
  }
  // Not bounded below: a loss beyond the limit shows as a negative room.
  const double max_loss = std::abs(state.max_daily_loss);
  // Only a loss uses up room; a profit does not add any. With a limit of 5000, a P&L of -1200
  // leaves 3800, -6000 leaves -1000, and +800 leaves 5000. The limit's sign is dropped above, so
  // -5000 works the same.
  const double remaining = pnl && *pnl < 0 ? max_loss - std::abs(*pnl) : max_loss;
  risk_loss_remaining->setText(rupees(remaining));
  // Held at zero, unlike the loss: 12 trades against a limit of 10 show 0.
  risk_trades_left->setText(number(std::max(0LL, max_trades - trades_today)));
  // Has to be written on each open pass, to replace the text of an earlier closed one.
  risk_gate->setText(QStringLiteral("Open"));
}

// An app without a socket is treated like no app at all. The broker name and the connection count
// at the end do not depend on the socket.
void SystemMonitorPopup::_refresh_network_metrics() {
  const auto ws = trading_app_ ? trading_app_->ws() : nullptr;
  if (ws) {
    const bool connected = ws->is_connected();
    ws_status_badge->setText(connected ? "Connected" : "Disconnected");
    ws_status_badge->set_status(connected ? "success" : "error");
    // One copy serves the three counters, so they belong to the same moment.
    const Json stats = ws->get_statistics();
    ws_messages->setText(number(count_of(stats, "message_count")));
    ws_errors->setText(number(count_of(stats, "error_count")));
    ws_reconnects->setText(number(count_of(stats, "reconnect_count")));
    // Zero means there is no time to show; the label then keeps what it had, at first "-".
    if (const double last = ws->_last_message_time(); last > 0) ws_last_msg->setText(format_epoch_time(last));
  } else {
    // Only the badge changes here; the message, error and reconnect counts keep their last known
    // figures.
    ws_status_badge->setText("No WS");
    ws_status_badge->set_status("error");
  }
  if (const auto io = metrics_->network_io()) {
    net_bytes_sent->setText(_format_bytes(static_cast<double>(io->bytes_sent)));
    net_bytes_recv->setText(_format_bytes(static_cast<double>(io->bytes_recv)));
    net_packets_sent->setText(number(static_cast<long long>(io->packets_sent)));
    net_packets_recv->setText(number(static_cast<long long>(io->packets_recv)));
  }
  const auto count = metrics_->external_connections();
  // No count at all differs from a count of zero: the first says that the reading failed, the
  // second that there are no connections.
  if (!count) {
    conn_list->setText("Connection info unavailable (need admin rights)");
    return;
  }
  const auto broker = trading_app_ ? trading_app_->broker() : nullptr;
  // The general word stands in when there is no broker object, giving "Broker: 3 connection(s)" or
  // "No Broker connections".
  const QString name = broker ? to_qstring(BrokerType::get_display_name(broker->broker_type())) : "Broker";
  conn_list->setText(*count > 0 ? QString("%1: %2 connection(s)").arg(name).arg(*count)
                                : QString("No %1 connections").arg(name));
}

void SystemMonitorPopup::_update_progress_bar_colors() {
  const std::pair<QProgressBar*, Bar> bars[] = {
      {cpu_progress, Bar::Cpu}, {mem_progress, Bar::Memory}, {disk_progress, Bar::Disk}};
  for (const auto& [bar, kind] : bars) {
    if (!bar) continue;
    // CHUNK is not taken from the theme: it is passed in alongside, since it depends on the kind
    // of bar and its current value.
    bar->setStyleSheet(fill_active_tokens(
        "QProgressBar { border: 1px solid ${BORDER}; border-radius: ${RADIUS_SM}px; text-align: center; "
        "color: ${TEXT_MAIN}; }\nQProgressBar::chunk { background-color: ${CHUNK}; border-radius: ${RADIUS_SM}px; }",
        {{"CHUNK", monitor_colour(bar_colour_token(kind, bar->value()))}}));
  }
}

void SystemMonitorPopup::_update_status_label_colors() {
  if (!trading_pnl) return;
  QString text = trading_pnl->text();
  text.remove(QStringLiteral("₹")).remove(',');
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  if (!ok) return;
  const char* token = value > 0 ? "GREEN" : value < 0 ? "RED" : "TEXT_MAIN";
  trading_pnl->setStyleSheet(ValueLabel::style_with_colour(to_qstring(monitor_colour(token))));
}

// There is no collector to run: malloc_trim() asks the C library to give free heap memory back to
// the system. Live objects are not touched.
void SystemMonitorPopup::_run_garbage_collection() {
  try {
    const auto before = mallinfo2();
    malloc_trim(0);
    const auto after = mallinfo2();
    // The bytes obtained from the system: the ordinary heap plus the blocks mapped separately.
    const auto heap = [](const struct mallinfo2& m) { return m.arena + m.hblkhd; };
    // The sizes are unsigned, so subtracting a larger "after" would wrap round to a huge number;
    // growth counts as nothing released.
    const std::size_t released = heap(before) > heap(after) ? heap(before) - heap(after) : 0;
    // All the figures are bytes, the first one included. Each group of three is the heap's size,
    // the part in use and the free part.
    sm_log().info("GC: collected {} objects, counts: ({}, {}, {}) -> ({}, {}, {})", released, heap(before),
                  before.uordblks, before.fordblks, heap(after), after.uordblks, after.fordblks);
    if (refresh_btn) {
      refresh_btn->setText(QStringLiteral("✅ GC Complete"));
      // With `this` as the context, the callback is dropped if the popup is destroyed first. The
      // pointer is tested again because _safe_defaults_init() may have cleared it in the meantime.
      QTimer::singleShot(settings_.gc_label_ms, this, [this] {
        if (refresh_btn) refresh_btn->setText(kRefreshText);
      });
    }
  } catch (const std::exception& e) {
    log_failure("_run_garbage_collection", e);
  }
}

}  // namespace kestrelvane
