/*
 * Shows the state of the WebSocket, the broker API and the market data in two tabs, and offers a
 * reconnect and a connection test. A refresh fills the labels from the trading app view and then
 * derives both badges from the words in the status labels, so a label has to be set before its
 * badge. Calls that may wait on the network run in three workers, one each for the broker check,
 * the reconnect and the test. Their jobs hand results back through post, and labels and buttons
 * are touched only in the posted part.
 */
#include "gui/gui_logging.h"
#include "gui/popups/connection_monitor.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QTabWidget>
#include <QTimer>

#include "Utils/http_client.h"
#include "Utils/number_format.h"
#include "Utils/redact.h"
#include "Utils/request_watch.h"
#include "Utils/time_utils.h"
#include "broker/BaseBroker.h"
#include "data/trade_state_manager.h"
#include "data/websocket_manager.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/theme_follow.h"
#include "gui/token_template.h"

namespace kestrelvane {
namespace {

// Built on the first call and reused. Only the error outcome of the connection test logs through
// it; the other handlers use log_failure.
const Logger& cm_log() {
  static const Logger logger = get_logger("gui.popups.connection_monitor");
  return logger;
}

constexpr const char* kClass = "ConnectionMonitorPopup";
// The texts the two buttons return to when their job is over; they must match what
// _create_action_buttons gives them at the start.
const QString kReconnectText = QStringLiteral("🔄 Reconnect WebSocket");
const QString kTestText = QStringLiteral("🧪 Test Connection");

// What a test whose profile did not come says: the last failed request's
// cause when one failed, else the token.
QString failed_test_text(const std::optional<HttpResponse>& failed) {
  // The cases run from no failed reply, through a reply with an HTTP status, to a request that got
  // no usable reply. A 401 ends in "the broker refused the token (HTTP 401) - check token", while
  // a 500 gives just "the broker answered HTTP 500", as the token is not the likely cause there.
  const QString head = QStringLiteral("❌ Connection failed - ");
  if (!failed) return head + "check token";
  if (failed->transport_ok()) {
    const QString status = QString::number(failed->status);
    if (failed->status == 401 || failed->status == 403)
      return head + "the broker refused the token (HTTP " + status + ") - check token";
    return head + "the broker answered HTTP " + status;
  }
  // There is no HTTP status to show here, so the cause is put in words, with the client's own
  // error text below a blank line.
  QString text = head + to_qstring(failure_words(*failed));
  if (!failed->error.empty()) text += "\n\n" + to_qstring(failed->error);  // redacted by the client
  return text;
}

// The tokens are filled in at the time of the call. Callers therefore give follow_sheet a function
// instead of a finished string, which would keep the colours of the theme it was made under.
QString row_label_style() {
  return fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt; background: transparent;");
}

QString value_chip_style() {
  return fill_active_tokens(
      "color: ${TEXT_MAIN}; font-size: ${SIZE_SM}pt; font-weight: ${WEIGHT_BOLD}; background-color: ${BG_HOVER}; "
      "padding: ${PAD_XS}px ${PAD_SM}px; border-radius: ${RADIUS_SM}px;");
}

QString one_decimal(double x) { return to_qstring(fixed(x, 1)); }

}  // namespace

ConnectionMonitorPopup::ConnectionMonitorPopup(const TradingAppView* trading_app, QWidget* parent,
                                               ConnectionMonitorSettings settings)
    : PopupBase(popup_modules::kConnectionMonitor, parent, QSize(800, 700), QSize(750, 600),
                settings.refresh_interval_ms, settings.hooks),
      settings_(std::move(settings)) {
  // Runs in this body, when settings_ is already in place. Virtual calls made from the base
  // constructor would not reach the overrides of this class.
  construct(trading_app, /*theme_before_timer=*/true);
}

ConnectionMonitorPopup::~ConnectionMonitorPopup() = default;

// Sets the widget pointers to null, so that the null tests in the methods below mean "not built
// yet". A new widget member belongs in these lists as well.
void ConnectionMonitorPopup::_safe_defaults_init() {
  PopupBase::_safe_defaults_init();
  for (QPushButton** b : {&reconnect_btn, &test_btn, &refresh_btn}) *b = nullptr;
  ws_status_badge = broker_status_badge = nullptr;
  for (QLabel** l : {&ws_status_label, &ws_connected_since, &ws_last_message, &ws_msg_count, &ws_reconnects,
                     &ws_errors, &broker_status_label, &token_expiry_label, &last_api_call, &rate_limit,
                     &symbols_subscribed, &active_symbols, &option_chain_size, &uptime_label, &msg_rate, &peak_rate,
                     &data_received, &conn_events, &last_disconnect}) {
    *l = nullptr;
  }
}

// Puts a name in column 0 and its value chip in column 1, and returns only the chip, since the
// name does not change afterwards.
QLabel* ConnectionMonitorPopup::add_row(QGridLayout* grid, int row, const QString& label, const QString& initial) {
  auto* name = new QLabel(label);
  follow_sheet(name, [] { return row_label_style(); });
  auto* value = new QLabel(initial);
  value->setObjectName("valueChip");
  follow_sheet(value, [] { return value_chip_style(); });
  grid->addWidget(name, row, 0);
  grid->addWidget(value, row, 1, Qt::AlignLeft);
  return value;
}

// Returns the badge and the plain text beside it. The text is the source and the badge follows it:
// _update_status_badges reads the label to choose the badge's state.
std::pair<StatusBadge*, QLabel*> ConnectionMonitorPopup::add_status_row(QGridLayout* grid, int row) {
  auto* name = new QLabel("Status:");
  follow_sheet(name, [] { return row_label_style(); });
  auto* holder = new QWidget();
  holder->setObjectName("statusRow");
  // The id selector limits the rule to the holder; a bare rule would be inherited by the badge and
  // the label inside it.
  holder->setStyleSheet("QWidget#statusRow { background: transparent; }");
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing((*_sp())["GAP_SM"]);
  auto* badge = new StatusBadge("Disconnected", "disconnected", BadgeVocabulary::Connection, 100);
  auto* text = new QLabel();
  follow_sheet(text, [] { return row_label_style(); });
  line->addWidget(badge);
  line->addWidget(text);
  line->addStretch();
  grid->addWidget(name, row, 0);
  grid->addWidget(holder, row, 1);
  return {badge, text};
}

QTabWidget* ConnectionMonitorPopup::_create_modern_tabs() {
  const QString header = QStringLiteral("color: ${TEXT_MAIN}; font-size: ${SIZE_MD}pt; font-weight: ${WEIGHT_BOLD};");
  // make_card points g at the grid of the card it has just made, so all rows of a card must be
  // added before the next make_card call.
  QGridLayout* g = nullptr;

  auto* connection = new ScrollableTabWidget(false);
  auto* ws_card = make_card("🌐 WebSocket Connection", header, &g);
  std::tie(ws_status_badge, ws_status_label) = add_status_row(g, 0);
  ws_connected_since = add_row(g, 1, "Connected Since:", "-");
  ws_last_message = add_row(g, 2, "Last Message:", "-");
  ws_msg_count = add_row(g, 3, "Messages Received:", "0");
  ws_reconnects = add_row(g, 4, "Reconnects:", "0");
  ws_errors = add_row(g, 5, "Errors:", "0");
  // Column 2 stays empty and takes the spare width, which keeps the values next to their names.
  g->setColumnStretch(2, 1);
  connection->add_widget(ws_card);

  auto* broker_card = make_card("🏦 Broker API", header, &g);
  std::tie(broker_status_badge, broker_status_label) = add_status_row(g, 0);
  token_expiry_label = add_row(g, 1, "Token Expiry:", "-");
  last_api_call = add_row(g, 2, "Last API Call:", "-");
  rate_limit = add_row(g, 3, "Rate Limit:", "-");
  g->setColumnStretch(2, 1);
  connection->add_widget(broker_card);

  auto* market_card = make_card("📊 Market Data", header, &g);
  symbols_subscribed = add_row(g, 0, "Subscribed Symbols:", "0");
  active_symbols = add_row(g, 1, "Active Symbols:", "0");
  option_chain_size = add_row(g, 2, "Option Chain:", "0");
  g->setColumnStretch(2, 1);
  connection->add_widget(market_card);
  connection->add_stretch();

  // These rows are filled by _refresh_statistics_tab, those of the tab above by
  // _refresh_connection_tab.
  auto* statistics = new ScrollableTabWidget(false);
  auto* stats_card = make_card("📊 Connection Statistics", header, &g);
  uptime_label = add_row(g, 0, "Uptime:", "0s");
  msg_rate = add_row(g, 1, "Msg Rate:", "0/s");
  peak_rate = add_row(g, 2, "Peak Rate:", "0/s");
  data_received = add_row(g, 3, "Data Received:", "0 KB");
  conn_events = add_row(g, 4, "Connection Events:", "0");
  last_disconnect = add_row(g, 5, "Last Disconnect:", "-");
  g->setColumnStretch(2, 1);
  statistics->add_widget(stats_card);
  statistics->add_stretch();

  return make_tab_widget({{QStringLiteral("🔌 Connection"), connection}, {QStringLiteral("📊 Statistics"), statistics}},
                         110, R"(QTabBar::tab:selected {
    background-color: ${BG_MAIN};
    color: ${TEXT_BRIGHT};
    border: 1px solid ${BORDER};
    border-bottom: 2px solid ${BLUE};
    font-weight: ${WEIGHT_BOLD};
}
QTabBar::tab:hover:!selected {
    background-color: ${BG_HOVER};
    color: ${TEXT_MAIN};
    border: 1px solid ${BORDER_STRONG};
}
)");
}

// Each button is kept in a member, because the styles are applied later and two of the buttons
// change text and state while their job runs.
std::vector<QPushButton*> ConnectionMonitorPopup::_create_action_buttons() {
  reconnect_btn = _create_modern_button("Reconnect WebSocket", false, QStringLiteral("🔄"));
  test_btn = _create_modern_button("Test Connection", false, QStringLiteral("🧪"));
  refresh_btn = _create_modern_button("Refresh", false, QStringLiteral("⟳"));
  close_btn_ = _create_modern_button(QStringLiteral("✕ Close"), false);
  connect(reconnect_btn, &QPushButton::clicked, this, [this] { _reconnect(); });
  connect(test_btn, &QPushButton::clicked, this, [this] { _test_connection(); });
  connect(refresh_btn, &QPushButton::clicked, this, [this] { refresh(); });
  return {reconnect_btn, test_btn, refresh_btn};
}

void ConnectionMonitorPopup::_update_button_styles() {
  if (reconnect_btn) {
    // The disabled rule is appended to the normal sheet, so the button looks inactive while
    // _reconnect holds it.
    reconnect_btn->setStyleSheet(button_style(false) +
                                 fill_active_tokens("QPushButton:disabled { background-color: ${BG_PANEL}; "
                                                    "color: ${TEXT_DISABLED}; }"));
    reconnect_btn->setMinimumWidth(160);
  }
  if (test_btn) {
    // Disabled while a test runs: it must look so.
    test_btn->setStyleSheet(button_style(false) +
                            fill_active_tokens("QPushButton:disabled { background-color: ${BG_PANEL}; "
                                               "color: ${TEXT_DISABLED}; }"));
    test_btn->setMinimumWidth(140);
  }
  if (refresh_btn) {
    // Nothing here disables this button, so it gets no disabled rule.
    refresh_btn->setStyleSheet(button_style(false));
    refresh_btn->setMinimumWidth(120);
  }
}

// The badges hold no state of their own, so a style pass can rebuild them from the label texts.
void ConnectionMonitorPopup::_apply_state_styles() { _update_status_badges(); }

// Each tab has its own try block: a failure in one is logged and the other is still filled. The
// badges come last because they read the labels set before. Without a trading app the old texts
// stay.
void ConnectionMonitorPopup::refresh() {
  try {
    if (!trading_app_) return;
    try {
      _refresh_connection_tab();
    } catch (const std::exception& e) {
      log_failure("_refresh_connection_tab", e);
    }
    try {
      _refresh_statistics_tab();
    } catch (const std::exception& e) {
      log_failure("_refresh_statistics_tab", e);
    }
    _update_status_badges();
  } catch (const std::exception& e) {
    log_failure("refresh", e);
  }
}

void ConnectionMonitorPopup::_refresh_connection_tab() {
  // ws_msg_count stands for the whole tab here: the labels are built together, so if it is null
  // the others are not ready either.
  if (!trading_app_ || !ws_msg_count) return;
  if (const auto ws = trading_app_->ws()) {
    ws_status_label->setText(ws->is_connected() ? "Connected" : "Disconnected");
    const Json stats = ws->get_statistics();
    ws_msg_count->setText(QString::number(count_of(stats, "message_count")));
    ws_reconnects->setText(QString::number(count_of(stats, "reconnect_count")));
    ws_errors->setText(QString::number(count_of(stats, "error_count")));
    // A time of 0 or less means no message time to show, and the label keeps its text.
    if (const double last = ws->_last_message_time(); last > 0) ws_last_message->setText(format_epoch_time(last));
    if (const auto since = ws->_connected_since()) {
      ws_connected_since->setText(to_qstring(fmt_display(since, false, true)));
    }
  }
  if (const auto broker = trading_app_->broker()) {
    // Only starts the check. The broker's status label changes when the result is posted, so the
    // badge update at the end of this refresh may still see the former text.
    request_broker_check();
    if (const auto expiry = broker->token_expiry()) {
      token_expiry_label->setText(to_qstring(fmt_display(ist_from_instant(*expiry))));
    }
    if (const auto last = broker->last_request_time()) last_api_call->setText(format_epoch_time(*last));
  }
  const auto snapshot = state_manager().get_snapshot();
  symbols_subscribed->setText(QString::number(snapshot.all_symbols.size()));
  const auto chain = state_manager().get_state().option_chain();
  long long active = 0;
  // Counts the chain entries that have an ltp: a chain of 40 symbols, 31 of them with one, shows
  // 40 under Option Chain and 31 under Active Symbols.
  for (const auto& [symbol, quote] : chain) {
    if (quote.ltp) ++active;
  }
  option_chain_size->setText(QString::number(chain.size()));
  active_symbols->setText(QString::number(active));
}

// Limits how often the broker is asked, however often the popup refreshes. It does nothing while a
// check is still running or when the last one began less than the configured interval ago; with
// 5000 ms, a refresh 2000 ms after the last start returns here.
void ConnectionMonitorPopup::request_broker_check() {
  const auto broker = trading_app_ ? trading_app_->broker() : nullptr;
  if (!broker || broker_worker_.busy()) return;
  const Instant now = now_utc();
  if (last_broker_check_ &&
      now - *last_broker_check_ < std::chrono::milliseconds(settings_.broker_check_interval_ms)) {
    return;
  }
  // Records the start of the check, not its result, so a broker that reports no connection is not
  // asked again any sooner.
  last_broker_check_ = now;
  broker_worker_.start([this, broker](const PopupWorker::Post& post) {
    const bool connected = broker->is_connected();
    post([this, connected] {
      // The result arrives later than the request, so the label is tested again before it is
      // written.
      if (!broker_status_label) return;
      broker_status_label->setText(connected ? "Connected" : "Disconnected");
      _update_status_badges();
    });
  });
}

// Without a WebSocket the tab keeps its last values; with one that has no connection time, uptime
// and rate go back to zero while the peak remains.
void ConnectionMonitorPopup::_refresh_statistics_tab() {
  if (!trading_app_ || !uptime_label) return;
  const auto ws = trading_app_->ws();
  if (!ws) return;
  const Json stats = ws->get_statistics();
  const long long messages = count_of(stats, "message_count");
  if (const auto since = ws->_connected_since()) {
    // Both times are local times of the same kind, so their difference is the time elapsed.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(ist_now().local() - since->local()).count();
    uptime_label->setText(format_hms(elapsed));
    // An average over the whole connection, not the current speed: 600 messages in 120 seconds
    // give 5.0/s. At least one second is assumed, so a connection made just now does not divide by
    // zero.
    const double rate = static_cast<double>(messages) / static_cast<double>(std::max<long long>(1, elapsed));
    msg_rate->setText(one_decimal(rate) + "/s");
    // The highest of the averages seen at refreshes, so a short burst between two of them shows
    // only as far as it lifts the average.
    peak_rate_ = std::max(peak_rate_, rate);
    peak_rate->setText(one_decimal(peak_rate_) + "/s");
  } else {
    uptime_label->setText("0s");
    msg_rate->setText("0/s");
  }
  // Worked out from the message count, not measured: 2048 messages give 2048 * 100 / 1024 = 200.0
  // KB.
  data_received->setText(one_decimal(static_cast<double>(messages) * 100.0 / 1024.0) + " KB");
  conn_events->setText(QString::number(count_of(stats, "reconnect_count")));
}

// Sets both badges from their labels. A label that is still empty, as before the first broker
// result, counts as disconnected.
void ConnectionMonitorPopup::_update_status_badges() {
  try {
    const std::pair<StatusBadge*, QLabel*> pairs[] = {{ws_status_badge, ws_status_label},
                                                      {broker_status_badge, broker_status_label}};
    for (const auto& [badge, label] : pairs) {
      if (!badge || !label) continue;
      // Case matters: "Disconnected" holds "connected" but not "Connected".
      if (label->text().contains("Connected", Qt::CaseSensitive)) {
        badge->set_status("connected");
        badge->setText("Connected");
      } else {
        badge->set_status("error");
        badge->setText("Disconnected");
      }
    }
  } catch (const std::exception& e) {
    log_failure("_update_status_badges", e);
  }
}

// Closes and reopens the WebSocket on a worker while the button is locked. The lock ends only when
// two things have happened, in either order: the minimum hold time has passed and the work is
// done.
void ConnectionMonitorPopup::_reconnect() {
  try {
    if (!trading_app_ || !reconnect_btn) return;
    const auto ws = trading_app_->ws();
    // Both flags must be true before a new round starts, so a click during the hold or during the
    // work has no effect.
    if (!ws || reconnect_worker_.busy() || !reconnect_hold_over_ || !reconnect_work_done_) return;
    reconnect_hold_over_ = false;
    reconnect_work_done_ = false;
    reconnect_btn->setText(QStringLiteral("🔄 Reconnecting..."));
    reconnect_btn->setEnabled(false);
    // Keeps the busy text visible for a moment even when the reconnect is quick, so the click has
    // a visible effect.
    QTimer::singleShot(settings_.reconnect_hold_ms, this, [this] {
      reconnect_hold_over_ = true;
      finish_reconnect();
    });
    // disconnect waits for the socket's close and the monitor threads; connect may retry.
    reconnect_worker_.start([this, ws](const PopupWorker::Post& post) {
      ws->disconnect();
      ws->connect();
      post([this] {
        reconnect_work_done_ = true;
        finish_reconnect();
      });
    });
  } catch (const std::exception& e) {
    log_failure("_reconnect", e);
  }
}

// Called from the timer and from the worker's post. The first caller finds the other flag false
// and returns; the second one restores the button.
void ConnectionMonitorPopup::finish_reconnect() {
  if (!reconnect_hold_over_ || !reconnect_work_done_ || !reconnect_btn) return;
  reconnect_btn->setText(kReconnectText);
  reconnect_btn->setEnabled(true);
}

// Asks the broker for its profile on a worker and reports the outcome in a message box. A profile
// with content is a success, a missing or empty one is explained by failed_test_text, and an
// exception is shown as an error.
void ConnectionMonitorPopup::_test_connection() {
  try {
    const auto broker = trading_app_ ? trading_app_->broker() : nullptr;
    if (!broker) {
      warning(this, "Test Failed", "Broker not available");
      return;
    }
    if (test_worker_.busy()) return;
    if (test_btn) {
      test_btn->setEnabled(false);
      test_btn->setText(QStringLiteral("🧪 Testing..."));
    }
    test_worker_.start([this, broker](const PopupWorker::Post& post) {
      // Starts as Error, so a throw from get_profile leaves the right outcome without setting it
      // in the handler.
      enum class Outcome { Success, Empty, Error } outcome = Outcome::Error;
      QString error;
      // The profile request and its retries: the last one that failed says why.
      std::optional<HttpResponse> failed;
      RequestWatch watch;
      // Called for each reply, retries included. A good reply clears the earlier failure: after a
      // 500 and then a 200 with an empty profile, failed is empty and the message says "check
      // token".
      watch.on_reply = [&failed](const HttpRequest&, const HttpResponse& reply) {
        if (reply.ok()) {
          failed.reset();
          return;
        }
        failed = reply;
        failed->body.clear();  // may hold secrets; not shown
      };
      try {
        // The watch is in force only within this block, so it ends before the result is posted. It
        // writes to failed by reference, which outlives it.
        const ScopedRequestWatch watching(watch);
        const auto profile = broker->get_profile();
        outcome = !profile || profile->empty() ? Outcome::Empty : Outcome::Success;
      } catch (const std::exception& e) {
        // The text goes both to the log and to a message box, so it is redacted once, here.
        error = to_qstring(redact(e.what()));
      }
      post([this, outcome, error, failed] {
        // The button is restored before the message box opens, so it does not stay on "Testing..."
        // while the box waits for an answer.
        if (test_btn) {
          test_btn->setText(kTestText);
          test_btn->setEnabled(true);
        }
        switch (outcome) {
          case Outcome::Success:
            information(this, "Connection Test", QStringLiteral("✅ Connection successful!"));
            break;
          case Outcome::Empty:
            warning(this, "Connection Test", failed_test_text(failed));
            break;
          case Outcome::Error:
            cm_log().error("[{}._test_connection] Failed: {}", kClass, to_std(error));
            critical(this, "Test Error", "Error testing connection: " + error);
            break;
        }
      });
    });
  } catch (const std::exception& e) {
    log_failure("_test_connection", e);
  }
}

// Releases the workers before the base cleans up, because their jobs and posted results refer to
// this popup.
void ConnectionMonitorPopup::cleanup() {
  broker_worker_.release();
  reconnect_worker_.release();
  test_worker_.release();
  PopupBase::cleanup();
}

}  // namespace kestrelvane
