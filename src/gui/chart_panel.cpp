/*
 * Feeds one chart view with candles for one symbol at one timeframe, and dresses the card, buttons
 * and overlay around it from the active theme tokens. Once a symbol is set, a reload reads a frame
 * from the source, cuts it to the newest bars and hands them to the view as lists; before that,
 * update_charts passes its own map on. symbol_ and minutes_ steer every reload, so both are
 * changed before one is started. Token errors from the view and from loading leave through the
 * same signal.
 */
#include "gui/chart_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Utils/errors.h"
#include "data/candle_store_manager.h"
#include "gui/gui_logging.h"
#include "gui/qt_convert.h"
#include "gui/token_template.h"

namespace kestrelvane {
namespace {

const Logger& chart_panel_log() {
  static const Logger logger = get_logger("gui.chart_widget");
  return logger;
}

}  // namespace

// The minutes serve three ends: the key in buttons_, the number compared with minutes_, and the
// bar length asked of the frame source. The buttons appear in this order.
const std::vector<SimpleChartWidget::Timeframe> SimpleChartWidget::TIMEFRAMES = {
    {"1m", 1}, {"3m", 3}, {"5m", 5}, {"15m", 15}, {"30m", 30}, {"1h", 60}};

// Looks the minutes up in the table and builds a text for a number that is not there: 60 gives
// "1h", 45 gives "45m".
QString SimpleChartWidget::timeframe_label(int minutes) {
  for (const auto& tf : TIMEFRAMES) {
    if (tf.minutes == minutes) return tf.label;
  }
  return QString::number(minutes) + "m";
}

SimpleChartWidget::SimpleChartWidget(QWidget* parent, std::filesystem::path assets) : QWidget(parent) {
  connect(&theme_manager(), &ThemeManager::theme_changed, this, [this](const QString& s) { apply_theme(s); });
  // A density change runs the same restyle, since margins, paddings and font sizes are tokens as
  // well as colours.
  connect(&theme_manager(), &ThemeManager::density_changed, this, [this](const QString& s) { apply_theme(s); });
  auto* col = new QVBoxLayout(this);
  auto* card = new ModernCard(this);
  auto* row = new QHBoxLayout(card);
  icon_ = new QLabel(QStringLiteral("📊"), card);
  title_ = new QLabel("Market Chart", card);
  row->addWidget(icon_);
  row->addWidget(title_);
  row->addStretch();
  for (const auto& tf : TIMEFRAMES) {
    auto* b = new QPushButton(tf.label, card);
    // Each handler captures its own number by value, so the click does not depend on the loop
    // variable.
    const int minutes = tf.minutes;
    connect(b, &QPushButton::clicked, this, [this, minutes] { _on_tf_clicked(minutes); });
    buttons_[minutes] = b;
    row->addWidget(b);
  }
  col->addWidget(card);
  view_ = new SpotChartWidget(this, std::move(assets));
  view_->set_symbol("Spot Index");
  view_->set_timeframe_label(timeframe_label(minutes_));
  connect(view_, &SpotChartWidget::token_expired, this, &SimpleChartWidget::relay_token_expired);
  col->addWidget(view_, 1);
  // Must come after the widgets are built: it uses the layout, icon_ and title_ without a null
  // check, and buttons_ has to be filled for the buttons to get a style.
  apply_theme();
  chart_panel_log().info("SimpleChartWidget initialized with TF selector and CandleStoreManager integration");
}

// Gives nullptr for minutes without a button, and for any number once cleanup() has emptied the
// map.
QPushButton* SimpleChartWidget::button(int minutes) const {
  auto it = buttons_.find(minutes);
  return it == buttons_.end() ? nullptr : it->second;
}

QString SimpleChartWidget::title_text() const { return title_->text(); }

// Fills both style sheets once, then picks one per button by comparing its key with minutes_. Call
// it after minutes_ changes, or the old button stays marked.
void SimpleChartWidget::style_buttons() {
  const QString normal = fill_active_tokens(R"(QPushButton { background-color: ${BG_HOVER}; color: ${TEXT_DIM};
 border: 1px solid ${BORDER}; border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px;
 font-size: ${SIZE_SM}pt; font-weight: ${WEIGHT_NORMAL}; min-width: 50px; min-height: 32px; }
QPushButton:hover { background-color: ${BORDER}; color: ${TEXT_MAIN}; })");
  const QString active = fill_active_tokens(R"(QPushButton { background-color: ${BLUE}; color: white;
 border: 1px solid ${BLUE}; border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px;
 font-size: ${SIZE_SM}pt; font-weight: ${WEIGHT_BOLD}; min-width: 50px; min-height: 32px; })");
  for (auto& [minutes, b] : buttons_) {
    b->setStyleSheet(minutes == minutes_ ? active : normal);
    b->setProperty("active", minutes == minutes_);
  }
}

// The argument is there only to match the theme signals and is ignored. An exception is logged and
// ends the restyle at that point, so it does not reach the signal's sender.
void SimpleChartWidget::apply_theme(const QString&) {
  try {
    const auto sp = _sp();
    layout()->setContentsMargins((*sp)["PAD_MD"], (*sp)["PAD_MD"], (*sp)["PAD_MD"], (*sp)["PAD_MD"]);
    layout()->setSpacing((*sp)["GAP_MD"]);
    // The card is not kept as a member, so it is found by its type.
    if (auto* card = findChild<ModernCard*>()) {
      card->layout()->setContentsMargins((*sp)["PAD_MD"], (*sp)["PAD_SM"], (*sp)["PAD_MD"], (*sp)["PAD_SM"]);
      card->layout()->setSpacing((*sp)["GAP_SM"]);
    }
    icon_->setStyleSheet(fill_active_tokens("font-size: ${SIZE_LG}pt; background: transparent;"));
    title_->setStyleSheet(fill_active_tokens(
        "color: ${TEXT_MAIN}; font-size: ${SIZE_MD}pt; font-weight: ${WEIGHT_BOLD}; background: transparent;"));
    style_buttons();
    if (view_) view_->apply_theme();
  } catch (const std::exception& e) {
    chart_panel_log().error("[SimpleChartWidget.apply_theme] {}", e.what());
  }
}

// The view gets the symbol and label before the reload, so they are in place when the new bars
// arrive.
void SimpleChartWidget::set_symbol(const QString& symbol) {
  symbol_ = to_std(symbol);
  view_->set_symbol(symbol);
  view_->set_timeframe_label(timeframe_label(minutes_));
  title_->setText(symbol);
  _reload_from_store();
}

void SimpleChartWidget::relay_token_expired(const QString& message) {
  chart_panel_log().warning("[SimpleChartWidget] Token expired: {}", to_std(message));
  emit token_expired(message);
}

void SimpleChartWidget::_reload_from_store() {
  if (!symbol_) {
    chart_panel_log().debug("[SimpleChartWidget] No symbol yet");
    return;
  }
  try {
    // A source set through set_frame_source takes the place of the candle store.
    const auto frame = frame_source_ ? frame_source_(*symbol_, minutes_)
                                     : candle_store_manager().resample(*symbol_, minutes_);
    // Without bars the view is not touched and keeps the page it has.
    if (!frame || frame->empty()) {
      chart_panel_log().warning("[SimpleChartWidget] Empty data for {} at {}m", *symbol_, minutes_);
      return;
    }
    // Index of the first bar kept: 1000 bars give 600, so 600 to 999 are sent; 250 bars give 0.
    // The size test comes first because the unsigned subtraction would wrap for a short frame.
    const std::size_t from = frame->size() > MAX_BARS ? frame->size() - MAX_BARS : 0;
    Json series = {{"open", Json::array()}, {"high", Json::array()}, {"low", Json::array()},
                   {"close", Json::array()}, {"volume", Json::array()}, {"timestamp", Json::array()}};
    for (std::size_t i = from; i < frame->size(); ++i) {
      series["open"].push_back(frame->open[i]);
      series["high"].push_back(frame->high[i]);
      series["low"].push_back(frame->low[i]);
      series["close"].push_back(frame->close[i]);
      series["volume"].push_back(frame->volume[i]);
      // Whole epoch seconds, the unit in which the chart's day filter compares times.
      series["timestamp"].push_back(
          std::chrono::duration_cast<std::chrono::seconds>(frame->time[i].time_since_epoch()).count());
    }
    view_->update_data(series);
  } catch (const TokenExpiredError& e) {
    chart_panel_log().error("[SimpleChartWidget] Token expired while fetching data: {}", e.what());
    // An expired token is passed to the owner through the signal; other failures are only logged.
    relay_token_expired(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    chart_panel_log().error("[SimpleChartWidget._reload_from_store] Failed: {}", e.what());
  }
}

void SimpleChartWidget::update_charts(const Json& data) {
  try {
    // With a symbol known, the map's content is ignored and the call acts only as a trigger for a
    // reload.
    if (symbol_) {
      _reload_from_store();
      return;
    }
    if (!data.is_object() || data.empty()) return;
    Json map = data;
    if (map.contains("close") && map["close"].size() > MAX_BARS) {
      // The length is read before the loop, because the loop shortens "close" itself and the other
      // lists must still be compared with the old length.
      const std::size_t n = map["close"].size();
      for (auto& [key, value] : map.items()) {
        // Only lists as long as "close" are cut, which keeps them aligned bar by bar: 500 entries
        // keep 100 to 499. A value of another length or kind passes unchanged.
        if (value.is_array() && value.size() == n) {
          value = Json(std::vector<Json>(value.end() - MAX_BARS, value.end()));
        }
      }
    }
    view_->update_chart(map);
  } catch (const TokenExpiredError& e) {
    chart_panel_log().error("[SimpleChartWidget] Token expired in update_charts: {}", e.what());
    relay_token_expired(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    chart_panel_log().error("[SimpleChartWidget.update_charts] Failed: {}", e.what());
  }
}

void SimpleChartWidget::_on_tf_clicked(int minutes) {
  if (minutes == minutes_) return;
  // Set first, since the button styles and the reload both read it.
  minutes_ = minutes;
  style_buttons();
  title_->setText(symbol_ ? to_qstring(*symbol_) : QString("Market Chart"));
  view_->set_timeframe_label(timeframe_label(minutes));
  chart_panel_log().info("[SimpleChartWidget] Timeframe changed to {}m", minutes);
  // Sent before the reload, so directly connected slots run before the new candles are fetched.
  emit timeframe_changed(minutes);
  _reload_from_store();
}

void SimpleChartWidget::clear_cache() { view_->clear_cache(); }

// Builds the overlay on the first call and reuses it later. Colours, text and size are set again
// each time, so a theme change or resize made while it was hidden is picked up.
void SimpleChartWidget::show_loading(const QString& message) {
  if (!overlay_) {
    overlay_ = new QWidget(this);
    overlay_->setObjectName("chartLoadingOverlay");
    // Lets this plain QWidget paint the background given in its style sheet.
    overlay_->setAttribute(Qt::WA_StyledBackground);
    auto* col = new QVBoxLayout(overlay_);
    col->setAlignment(Qt::AlignCenter);
    overlay_label_ = new QLabel(overlay_);
    overlay_label_->setAlignment(Qt::AlignCenter);
    // A still mark, not a busy bar: a fetch can wait all day (broker down,
    // market closed), and an animation would be redrawn all that time.
    auto* waiting = new QLabel(QStringLiteral("•  •  •"), overlay_);
    waiting->setObjectName("chartLoadingMark");
    waiting->setAlignment(Qt::AlignCenter);
    waiting->setFixedWidth(200);
    col->addWidget(overlay_label_, 0, Qt::AlignCenter);
    col->addWidget(waiting, 0, Qt::AlignCenter);
  }
  overlay_->setStyleSheet(fill_active_tokens(
      "QWidget#chartLoadingOverlay { background:rgba(0,0,0,0.6); border-radius:8px; color:${TEXT_MAIN}; }"
      "QLabel#chartLoadingMark { color:${TEXT_DIM}; font-size:${SIZE_LG}pt; }"));
  overlay_label_->setText(message);
  // The overlay is in no layout, so it is sized by hand to cover the whole panel and raised above
  // its siblings.
  overlay_->setGeometry(rect());
  overlay_->raise();
  overlay_->show();
}

void SimpleChartWidget::hide_loading() {
  if (overlay_) overlay_->hide();
}

void SimpleChartWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // isHidden() looks at the overlay's own state, so it is also resized while a parent window is
  // not on screen. A hidden overlay gets its size at the next show_loading().
  if (overlay_ && !overlay_->isHidden()) overlay_->setGeometry(rect());
}

// With the symbol gone, later reloads return early. Clearing buttons_ drops only the pointers; the
// widgets still belong to their Qt parent.
void SimpleChartWidget::cleanup() {
  symbol_.reset();
  if (view_) view_->cleanup();
  buttons_.clear();
  chart_panel_log().info("[SimpleChartWidget] Cleanup completed");
}

}  // namespace kestrelvane
