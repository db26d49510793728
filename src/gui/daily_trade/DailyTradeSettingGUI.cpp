/*
 * Builds the daily trade settings dialog, checks what was entered and saves it. The tab builders
 * take their first values from start_value and register their controls in fields_, which save()
 * later walks to check and collect the values. Choosing an exchange refills the derivative list,
 * and the derivative in turn drives the read-only values, the week entry and the note on lots.
 * Widgets are touched on the GUI thread only: the lot lookup posts its result back with a sequence
 * number, and the save thread works on copied values and a shared model. Stored values the dialog
 * cannot offer or use are flagged, not silently replaced.
 */
#include "gui/daily_trade/DailyTradeSettingGUI.h"
#include "gui/gui_logging.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QScrollArea>
#include <QString>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "Utils/OptionSymbolBuilder.h"
#include "Utils/OptionUtils.h"
#include "Utils/threads.h"
#include "config.h"
#include "gui/max_options_text.h"
#include "gui/post_to.h"
#include "gui/prompter.h"
#include "gui/settings_dialog_parts.h"
#include "gui/token_template.h"
#include "settings/daily_trade_setting.h"
#include "settings/risk_limits.h"

namespace kestrelvane {
namespace {

const Logger& daily_trade_setting_gui_log() {
  static const Logger logger = get_logger("gui.daily_trade.settings_dialog");
  return logger;
}

// The constructor reads these keys from the configuration and save() writes the same ones back, so
// a key added here needs its entry there too.
const char* const MTF_KEYS[] = {"use_mtf_filter", "mtf_timeframes", "mtf_ema_fast", "mtf_ema_slow",
                                "mtf_agreement_required"};

// build_core_tab puts CALL or PUT in place of %1.
const char* const LOOKBACK_TIP =
    "Strikes from ATM for the %1 leg.\n"
    "0 = ATM  |  1 = one strike OTM  |  2 = two strikes OTM …\n"
    "Higher values select cheaper (further OTM) options.";

const std::pair<const char*, const char*> INFO_CARDS[] = {
    {"🌐 Exchange",
     "NSE offers NIFTY50, BANKNIFTY, FINNIFTY and MIDCPNIFTY options; BSE offers SENSEX options. Choosing an exchange "
     "lists its derivatives."},
    {"📆 Week",
     "Weekly expiry offset: 0 = the current (nearest) weekly expiry, 1 = next week's, and so on. Only NIFTY and SENSEX "
     "have weekly expiries; the others trade monthly contracts only, so Week stays 0 for them."},
    {"💡 Derivative", "The underlying index whose options are traded. Auto-fills lot size, freeze limit, and strike "
                     "multiplier."},
    {"🔢 Static Fields",
     "Lot size, freeze size and strike multiplier are read-only: they come from the option utilities' tables for the "
     "chosen derivative, and the saved lot size is always the derivative's."},
    {"⚠️ Risk", "Daily loss limits and trade counts protect your capital: trading stops for the day once a limit is "
               "reached."},
    {"📈 MTF Filter", "The multi-timeframe filter confirms the trend across several timeframes before an entry is "
                     "allowed."},
    {"🎯 Signal Confidence", "Entries follow weighted voting over the signal groups of the active strategy: a signal "
                            "counts only when enough weight agrees."},
};

// Accepts 0 to 9 only, where QChar::isDigit would also take the digits of other scripts. Empty
// text is not a number, so it gives false.
bool ascii_digits(const QString& text) {
  for (QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  return !text.isEmpty();
}

// The tokens are replaced once, with the theme active when the label is made; the label itself
// keeps no link to the theme.
QLabel* daily_styled_label(const QString& text, const char* css) {
  auto* l = new QLabel(text);
  l->setStyleSheet(fill_active_tokens(css));
  return l;
}

QLabel* hint_label(const QString& text) {
  auto* l = daily_styled_label(text, "color: ${TEXT_DIM}; font-size: ${SIZE_XS}pt; background: transparent;");
  l->setWordWrap(true);
  return l;
}

// A flat card with an optional bold header; its layout for the content.
QVBoxLayout* section_card(QVBoxLayout* page, const QString& header) {
  auto* card = new ModernCard(nullptr, false);
  auto* layout = new QVBoxLayout(card);
  layout->setSpacing((*theme_manager().spacing())["GAP_MD"]);
  if (!header.isEmpty())
    layout->addWidget(daily_styled_label(
        header, "color: ${TEXT_MAIN}; font-size: ${SIZE_MD}pt; font-weight: bold; background: transparent;"));
  page->addWidget(card);
  return layout;
}

QFormLayout* form_in(QVBoxLayout* card) {
  auto* form = new QFormLayout;
  form->setSpacing((*theme_manager().spacing())["GAP_MD"]);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  card->addLayout(form);
  return form;
}

QLabel* row_label(const QString& text) {
  return daily_styled_label(text, "color: ${TEXT_MAIN}; font-size: ${SIZE_BODY}pt; background: transparent;");
}

// Gives back two things: the page as the result and its layout through the pointer. `gap` is the
// name of a spacing token, not a size.
QWidget* new_page(QVBoxLayout** layout, const char* gap) {
  auto* page = new QWidget;
  *layout = new QVBoxLayout(page);
  (*layout)->setContentsMargins(0, 0, 0, 0);
  (*layout)->setSpacing((*theme_manager().spacing())[gap]);
  return page;
}

QSpinBox* spin(int low, int high, long long value, const QString& suffix) {
  auto* s = new QSpinBox;
  s->setRange(low, high);
  s->setSuffix(suffix);
  // Clamped while still a long long: 4294967297 cast straight to int would become 1 and look like
  // a valid choice, whereas here it becomes the upper bound.
  s->setValue(static_cast<int>(std::clamp<long long>(value, low, high)));
  return s;
}

QDoubleSpinBox* money_spin(double low, double high, double value) {
  auto* s = new QDoubleSpinBox;
  s->setDecimals(2);
  // The range must come before the value. A new box runs from 0 to 99.99, so a target of 5000 or a
  // negative loss limit would be cut if it were set first.
  s->setRange(low, high);
  s->setSingleStep(100);
  s->setPrefix("₹");
  s->setValue(value);
  return s;
}

QString value_text(const Json& v) {
  // Tested before is_number, which is true for integers as well, so that a stored 5 is shown as
  // whole number text. Null, booleans, lists and objects end as empty text.
  if (v.is_number_integer()) return QString::number(v.get<long long>());
  if (v.is_number()) return QString::fromStdString(py_float(v.get<double>()));
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return {};
}

long long whole_or(const Json& v, long long fallback) { return to_whole(v).value_or(fallback); }
double decimal_or(const Json& v, double fallback) { return to_decimal(v).value_or(fallback); }
// Only a real JSON boolean counts; a stored 1 or "true" gives the fallback.
bool flag_or(const Json& v, bool fallback) { return v.is_boolean() ? v.get<bool>() : fallback; }

QString inputs_style() {
  return fill_active_tokens(
      "QComboBox { background-color: ${BG_INPUT}; color: ${TEXT_MAIN}; border: 1px solid ${BORDER}; "
      "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px; min-height: ${INPUT_HEIGHT}px; "
      "font-size: ${SIZE_BODY}pt; }"
      "QComboBox:hover, QComboBox:focus { border-color: ${BORDER_FOCUS}; }"
      "QComboBox:disabled { color: ${TEXT_DISABLED}; }"
      "QComboBox::drop-down { border: none; width: ${ICON_LG}px; }"
      "QComboBox QAbstractItemView { background-color: ${BG_PANEL}; color: ${TEXT_MAIN}; border: 1px solid ${BORDER}; "
      "selection-background-color: ${BG_SELECTED}; }"
      "QCheckBox { color: ${TEXT_MAIN}; font-size: ${SIZE_BODY}pt; spacing: ${PAD_SM}px; background: transparent; }"
      "QCheckBox::indicator { width: ${ICON_MD}px; height: ${ICON_MD}px; border: 2px solid ${BORDER}; "
      "border-radius: ${RADIUS_SM}px; background-color: ${BG_INPUT}; }"
      "QCheckBox::indicator:checked { background-color: ${BLUE}; border-color: ${BLUE}; }"
      "QLineEdit#readOnlyValue { background-color: ${BG_PANEL}; color: ${TEXT_MAIN}; border: 1px solid ${BORDER_DIM}; "
      "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px; min-height: ${INPUT_HEIGHT}px; "
      "font-size: ${SIZE_BODY}pt; }");
}

// Whether a stored index value and a listed one name the same index
// ("NIFTY" and "NIFTY50").
bool same_index(const QString& a, const QString& b) {
  if (a == b) return true;
  // An empty value names no index, so it is settled here and never reaches the symbol lookup.
  if (a.isEmpty() || b.isEmpty()) return false;
  return OptionUtils::get_exchange_symbol(a.toStdString()) == OptionUtils::get_exchange_symbol(b.toStdString());
}

}  // namespace

// Searches the exchanges in listed order for one that offers the index, so "SENSEX" gives "BSE".
// An index nobody lists gives empty text, which build_core_tab takes as a sign to go by the stored
// exchange.
QString exchange_offering(const QString& derivative) {
  for (const DailyTradeChoice& e : EXCHANGE_CHOICES())
    for (const DailyTradeChoice& c : DERIVATIVE_CHOICES(e.value))
      if (same_index(derivative, c.value)) return e.value;
  return {};
}

int choice_index(const QComboBox* combo, const QString& derivative) {
  if (!combo) return -1;
  // An exact value wins; only when there is none does the loop accept another name of the same
  // index. The result is -1 for a null combo or when nothing matches.
  if (const int exact = combo->findData(derivative); exact >= 0) return exact;
  for (int i = 0; i < combo->count(); ++i)
    if (same_index(derivative, combo->itemData(i).toString())) return i;
  return -1;
}

const std::vector<DailyTradeChoice>& EXCHANGE_CHOICES() {
  static const std::vector<DailyTradeChoice> choices = {{"NSE - National Stock Exchange", "NSE"},
                                                        {"BSE - Bombay Stock Exchange", "BSE"}};
  return choices;
}

const std::vector<DailyTradeChoice>& DERIVATIVE_CHOICES(const QString& exchange) {
  static const std::vector<DailyTradeChoice> nse = {
      {"NIFTY 50", "NIFTY50"}, {"BANK NIFTY", "BANKNIFTY"}, {"FIN NIFTY", "FINNIFTY"}, {"MIDCP NIFTY", "MIDCPNIFTY"}};
  static const std::vector<DailyTradeChoice> bse = {{"SENSEX", "SENSEX"}};
  // Any exchange other than "BSE", empty text included, gets the NSE list, so a combo filled from
  // here is never left without entries.
  return exchange == "BSE" ? bse : nse;
}

// Bounds are inclusive, and each is held twice: as a number for the comparison and as text for the
// message. The low bound is also what an empty number entry is saved as. In save() these ranges
// apply to the text entries; spin boxes are held by the bounds they were built with, such as 0 to
// 10 for call_lookback.
const std::vector<DailyTradeRange>& VALIDATION_RANGES() {
  static const std::vector<DailyTradeRange> ranges = {
      {"week", 0, 53, "0", "53"},
      {"lot_size", 1, 10000, "1", "10000"},
      {"call_lookback", 0, 100, "0", "100"},
      {"put_lookback", 0, 100, "0", "100"},
      {"max_num_of_option", 1, 10000, "1", "10000"},
      {"lower_percentage", 0, 100, "0", "100"},
      {"cancel_after", 1, 60, "1", "60"},
      {"capital_reserve", 0, 1000000, "0", "1000000"},
      {"mtf_ema_fast", 1, 50, "1", "50"},
      {"mtf_ema_slow", 5, 200, "5", "200"},
      {"mtf_agreement_required", 1, 3, "1", "3"},
      {"max_daily_loss", -1000000, 0, "-1000000", "0"},
      {"max_trades_per_day", 1, 100, "1", "100"},
      {"daily_target", 0, 1000000, "0", "1000000"},
      {"min_confidence", 0.0, 1.0, "0.0", "1.0"},
  };
  return ranges;
}

// --- building ----------------------------------------------------------------------------

DailyTradeSettingGUI::DailyTradeSettingGUI(QWidget* parent, std::shared_ptr<DailyTradeSetting> daily_setting,
                                           std::shared_ptr<TradingApp> app,
                                           std::shared_ptr<EngineCallRunner> engine_calls,
                                           SettingsSaveTimings timings, PopupTestHooks hooks)
    : SettingsSaveDialog(popup_modules::kDailyTrade, parent, QSize(900, 800), std::move(app),
                         std::move(engine_calls), timings, std::move(hooks), "daily_trade_settings"),
      model_(std::move(daily_setting)) {
  construct_dialog([this] {
    if (!model_) {
      daily_trade_setting_gui_log().error("[DailyTradeSettingGUI.__init__] No daily trade setting object - the fields open at their starts");
    } else {
      // The model keeps these in memory only; the stored ones are what the user saved last.
      Config& config = get_config();
      // Only keys that have a stored value are copied, so start_value can tell a missing one and
      // ask the model instead.
      stored_mtf_ = Json::object();
      for (const char* key : MTF_KEYS) {
        Json v = config.get(key);
        if (!v.is_null()) stored_mtf_[key] = std::move(v);
      }
    }
    _init_ui();
    connect_save_flow();
  });
  // The combos are connected after their first selection, so nothing has yet filled the lot size,
  // freeze size, multiplier or badge. This one call does so for the index the dialog opens on.
  if (!is_error_card())
    QTimer::singleShot(0, this, [this] {
      // Runs from the event loop, after the constructor has returned, and the dialog may have been
      // cleaned up in between.
      if (!cleaned_) _on_derivative_changed();
    });
}

// A lookup thread holds a plain pointer to this dialog, so it must end before the members go.
// Destroying a std::thread that is still joinable would also end the program.
DailyTradeSettingGUI::~DailyTradeSettingGUI() { join_lookups(); }

// Blocks the caller until the lookups have ended, so the work they do has to stay short:
// start_lot_lookup calls this on the GUI thread.
void DailyTradeSettingGUI::join_lookups() {
  for (std::thread& t : lookups_)
    if (t.joinable()) t.join();
  lookups_.clear();
}

// Looks in three places in turn: the fallback when there is no model, then the multi-timeframe
// values read from the configuration, then the model. With a model present the fallback is not
// used, so callers must cope with a null or odd value themselves, as whole_or, decimal_or and
// flag_or do.
Json DailyTradeSettingGUI::start_value(const char* key, const Json& fallback) const {
  if (!model_) return fallback;
  if (stored_mtf_.is_object() && stored_mtf_.contains(key)) {
    const Json& v = stored_mtf_[key];
    if (v.is_array()) {  // the stored timeframes are the list of the parts
      QStringList parts;
      for (const Json& p : v) parts << value_text(p);
      // A stored list of 1, 5 and 15 becomes "1,5,15", the form the entry shows and validate_field
      // checks.
      return parts.join(",").toStdString();
    }
    return v;
  }
  return model_->get(key);
}

// Makes a control part of the save: save() visits fields_ in the order of these calls and uses
// `key` as the name of the setting. A control that is not passed through here is shown but not
// stored.
void DailyTradeSettingGUI::add_field(const QString& key, QWidget* control, ValueKind kind) {
  control->setObjectName(key);
  fields_.push_back({key, control, kind});
  if (auto* e = qobject_cast<QLineEdit*>(control)) {
    set_entry_look(e, "normal");
    connect(e, &QLineEdit::textChanged, this, [this, e] {
      // The mark from a failed save goes at the first edit. The test on the look spares the entry
      // a new style on every other keystroke.
      if (e->property("look").toString() == "invalid") set_entry_look(e, "normal");
    });
  }
}

QLineEdit* DailyTradeSettingGUI::entry(const QString& key) const { return control<QLineEdit>(key); }

void DailyTradeSettingGUI::mark_unusable(QAbstractSpinBox* box, const QString& key) {
  unusable_limits_.push_back(key);
  box->setProperty("look", "invalid");
  box->setToolTip(closed_gate_reason_);
  box->setStyleSheet(fill_active_tokens("QAbstractSpinBox { border: 2px solid ${RED}; }"));
  const auto entered = [this, box, key] {
    // The connection stays after the first change; later changes stop here because the look is
    // normal by then.
    if (box->property("look").toString() != "invalid") return;
    box->setProperty("look", "normal");
    box->setToolTip({});
    box->setStyleSheet({});
    unusable_limits_.erase(std::remove(unusable_limits_.begin(), unusable_limits_.end(), key), unusable_limits_.end());
    // The message stays while another limit is still unusable, and goes with the last one.
    if (unusable_limits_.empty()) set_status({}, nullptr);
  };
  // QAbstractSpinBox has no valueChanged signal of its own, so the box is connected through its
  // real type; only one of the two casts succeeds.
  if (auto* d = qobject_cast<QDoubleSpinBox*>(box)) connect(d, qOverload<double>(&QDoubleSpinBox::valueChanged), this, entered);
  if (auto* i = qobject_cast<QSpinBox*>(box)) connect(i, qOverload<int>(&QSpinBox::valueChanged), this, entered);
}

void DailyTradeSettingGUI::_init_ui() {
  maybe_fail("_init_ui");
  // Made before the tabs, because the core and risk builders may report a problem through
  // set_status while they run.
  status_label = new QLabel;
  QHBoxLayout* row = _build_tabs_over_status(status_label);
  tabs = tab_widget_;
  save_btn = _create_modern_button("Save Settings", true, "💾");
  save_btn->setMinimumSize(150, 36);
  row->addWidget(save_btn);
}

// The order of the calls matters: the core tab makes the combos that are registered and connected
// below. If it fails before making them, the pointers are still null and those steps are skipped.
QTabWidget* DailyTradeSettingGUI::_create_modern_tabs() {
  auto* t = new QTabWidget(this);
  t->addTab(guarded_tab("Error building settings tab: ", &DailyTradeSettingGUI::build_core_tab), "⚙️ Core");
  t->addTab(guarded_tab("Error building risk tab: ", &DailyTradeSettingGUI::build_risk_tab), "⚠️ Risk");
  t->addTab(guarded_tab("Error building MTF tab: ", &DailyTradeSettingGUI::build_mtf_tab), "📈 MTF");
  t->addTab(guarded_tab("Error building information tab: ", &DailyTradeSettingGUI::build_info_tab), "ℹ️ Info");
  // Registered after all the builders have run, so save() reaches the exchange after the fields of
  // the tabs.
  if (exchange_combo) add_field("exchange", exchange_combo, ValueKind::Text);
  // Connected after the first selections, so building starts no handling.
  if (exchange_combo)
    connect(exchange_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &DailyTradeSettingGUI::_on_exchange_changed);
  if (derivative_combo)
    connect(derivative_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &DailyTradeSettingGUI::_on_derivative_changed);
  return t;
}

// Keeps a failure inside its own tab: the exception becomes a page with the error text, and the
// other tabs are still built. Taking the builder as a member pointer lets them all share this
// handling.
QWidget* DailyTradeSettingGUI::guarded_tab(const char* error_prefix, QWidget* (DailyTradeSettingGUI::*build)()) {
  try {
    return transparent_scroll((this->*build)());
  } catch (const std::exception& e) {
    daily_trade_setting_gui_log().error("[DailyTradeSettingGUI] {}{}", error_prefix, e.what());
    QVBoxLayout* layout = nullptr;
    QWidget* page = new_page(&layout, "GAP_LG");
    auto* label = daily_styled_label(QString("❌ ") + error_prefix + QString::fromUtf8(e.what()),
                               "color: ${RED}; font-size: ${SIZE_BODY}pt; background: transparent;");
    label->setWordWrap(true);
    label->setObjectName("tabError");
    layout->addWidget(label);
    layout->addStretch();
    return transparent_scroll(page);
  }
}

QComboBox* DailyTradeSettingGUI::build_derivative_combo() {
  auto* combo = new QComboBox;
  try {
    maybe_fail("derivative_combo");
    combo->setToolTip("The underlying instrument whose options or futures will be traded.");
    // Depends on exchange_combo being filled and set already; without it the NSE list is used.
    const QString exchange = exchange_combo ? exchange_combo->currentData().toString() : QString("NSE");
    for (const DailyTradeChoice& c : DERIVATIVE_CHOICES(exchange)) combo->addItem(c.text, QString(c.value));
    const QString wanted = value_text(start_value("derivative", "NIFTY50"));
    const int index = choice_index(combo, wanted);
    if (index >= 0) {
      combo->setCurrentIndex(index);
    } else if (model_ && !wanted.isEmpty()) {
      // Never another index in its place: the stored one is listed as it is
      // and saved unchanged unless the trader picks another.
      daily_trade_setting_gui_log().warning("[DailyTradeSettingGUI] Derivative '{}' is not offered on {}; shown as stored",
                                            wanted.toStdString(), exchange.toStdString());
      // The visible text carries the suffix but the item data is the bare stored value, and it is
      // the data that save() reads.
      combo->insertItem(0, wanted + " (stored)", wanted);
      combo->setCurrentIndex(0);
      exchange_note_ = QString("%1 is not among the listed indices: it is kept unless you choose another.").arg(wanted);
    } else {
      daily_trade_setting_gui_log().warning("[DailyTradeSettingGUI] Derivative '{}' is not offered on {}; using {}", wanted.toStdString(),
                    exchange.toStdString(), combo->itemData(0).toString().toStdString());
    }
    // Remembered so that save() can tell an untouched choice from a new one. A stored "NIFTY"
    // opens on "NIFTY50": this holds "NIFTY50" while stored_derivative_ keeps "NIFTY", and if the
    // combo still says "NIFTY50" at saving, "NIFTY" is written back.
    opened_choice_ = combo->currentData().toString();
  } catch (const std::exception& e) {
    daily_trade_setting_gui_log().error("[DailyTradeSettingGUI] Derivative selection failed: {}", e.what());
    combo->clear();
    combo->addItem("Error", QString("NIFTY50"));
    combo->setEnabled(false);
  }
  return combo;
}

QWidget* DailyTradeSettingGUI::build_core_tab() {
  maybe_fail("core_tab");
  QVBoxLayout* page_layout = nullptr;
  QWidget* page = new_page(&page_layout, "GAP_LG");

  QVBoxLayout* exchange_card = section_card(page_layout, "🌐 Exchange Selection");
  exchange_combo = new QComboBox;
  for (const DailyTradeChoice& c : EXCHANGE_CHOICES()) exchange_combo->addItem(c.text, QString(c.value));
  // The stored index decides the exchange: a pair that does not match (SENSEX
  // under NSE) opens on the index, not on another exchange's first one.
  stored_derivative_ = value_text(start_value("derivative", "NIFTY50"));
  const QString stored_exchange = value_text(start_value("exchange", "NSE"));
  const QString offering = exchange_offering(stored_derivative_);
  // findData gives -1 for an exchange that is not listed, and max turns that into the first entry,
  // so the combo always opens on a real exchange.
  exchange_combo->setCurrentIndex(std::max(0, exchange_combo->findData(offering.isEmpty() ? stored_exchange : offering)));
  // The note is needed only when the index has overruled the stored exchange. SENSEX stored under
  // NSE gives "SENSEX trades on BSE, not NSE: Save stores BSE."
  if (model_ && !stored_exchange.isEmpty() && exchange_combo->currentData().toString() != stored_exchange &&
      !offering.isEmpty())
    exchange_note_ = QString("%1 trades on %2, not %3: Save stores %2.")
                         .arg(stored_derivative_, exchange_combo->currentData().toString(), stored_exchange);
  exchange_card->addWidget(exchange_combo);
  exchange_card->addWidget(hint_label("Select the exchange where you want to trade"));

  QVBoxLayout* derivative_card = section_card(page_layout, "💡 Derivative Selection");
  auto* derivative_row = new QHBoxLayout;
  // Must follow the exchange selection above, since the builder lists only what that exchange
  // offers.
  derivative_combo = build_derivative_combo();
  add_field("derivative", derivative_combo, ValueKind::Text);
  expiry_badge = new QLabel;
  expiry_badge->setFixedSize(140, 28);
  expiry_badge->setAlignment(Qt::AlignCenter);
  derivative_row->addWidget(derivative_combo, 1);
  derivative_row->addWidget(expiry_badge);
  derivative_card->addLayout(derivative_row);
  derivative_card->addWidget(hint_label("Auto-fills lot size, freeze limit, and strike multiplier"));

  QFormLayout* statics = form_in(section_card(page_layout, "📊 Static Values (Read-Only)"));
  // Pointers to the members, so that one loop can make the three fields. They are left out of
  // fields_ and so never saved from here; _on_derivative_changed fills them.
  QLineEdit** read_only[] = {&lot_size_field, &freeze_size_field, &multiplier_field};
  const char* read_only_labels[] = {"🔢 Lot Size:", "❄️ Freeze Size:", "📊 Strike Multiplier:"};
  for (int i = 0; i < 3; ++i) {
    auto* f = new QLineEdit;
    f->setReadOnly(true);
    // The QLineEdit#readOnlyValue rule in inputs_style() finds the fields by this name.
    f->setObjectName("readOnlyValue");
    *read_only[i] = f;
    statics->addRow(row_label(read_only_labels[i]), f);
  }

  QFormLayout* params = form_in(section_card(page_layout, "⚙️ Trading Parameters"));
  struct TextRow {
    const char* key;
    const char* label;
    ValueKind kind;
    const char* tip;
  };
  const TextRow rows[] = {
      {"week", "📆 Week:", ValueKind::Whole, "Weekly expiry offset (0 = current)"},
      {"max_num_of_option", "📈 Max Options:", ValueKind::Whole,
       "Option units (not lots): the most one entry may buy, in whole lots of the index"},
      {"lower_percentage", "🔻 Lower %:", ValueKind::Decimal, "Minimum move % to trigger entry"},
      {"cancel_after", "⏰ Cancel After (Seconds):", ValueKind::Whole, "Cancel unfilled orders after (seconds)"},
      {"capital_reserve", "💰 Capital Reserve (₹):", ValueKind::Whole, "Capital to keep reserved"},
  };
  for (const TextRow& r : rows) {
    // Without a model the null fallback becomes empty text. An empty Max Options entry is then
    // filled by _on_derivative_changed.
    auto* e = new QLineEdit(value_text(start_value(r.key, nullptr)));
    e->setPlaceholderText("Auto-filled from saved settings");
    e->setToolTip(r.tip);
    add_field(r.key, e, r.kind);
    if (QString(r.key) == "max_num_of_option") {
      auto* row = new QHBoxLayout;
      row->addWidget(e, 1);
      max_options_note_ = daily_styled_label({}, "color: ${TEXT_DIM}; font-size: ${SIZE_XS}pt; background: transparent;");
      max_options_note_->setObjectName("maxOptionsNote");
      row->addWidget(max_options_note_, 1);
      params->addRow(row_label(r.label), row);
      // Connected after the entry has its first text, so the first note comes from
      // _on_derivative_changed.
      connect(e, &QLineEdit::textChanged, this, [this] { update_max_options_note(); });
      continue;
    }
    params->addRow(row_label(r.label), e);
  }
  for (const auto& [key, label, side] : {std::tuple{"call_lookback", "🔎 Call Lookback:", "CALL"},
                                         std::tuple{"put_lookback", "🔎 Put Lookback:", "PUT"}}) {
    QSpinBox* s = spin(0, 10, whole_or(start_value(key, 0), 0), " strike(s) from ATM");
    s->setToolTip(QString(LOOKBACK_TIP).arg(side));
    add_field(key, s, ValueKind::Whole);
    params->addRow(row_label(label), s);
  }

  QVBoxLayout* sideways = section_card(page_layout, {});
  auto* sideways_check = new QCheckBox("Enable trading during sideways market (12:00–14:00)");
  sideways_check->setChecked(flag_or(start_value("sideway_zone_trade", false), false));
  add_field("sideway_zone_trade", sideways_check, ValueKind::Flag);
  sideways->addWidget(sideways_check);
  sideways->addWidget(hint_label("Allow entries during the low-volatility midday window"));
  page_layout->addStretch();
  // Done last because either of two steps may have set the note: the exchange selection or the
  // derivative builder. They exclude each other, as the first needs an index that some exchange
  // offers and the second one that is not listed. A closed gate found later by the risk tab
  // replaces this message with its own.
  if (!exchange_note_.isEmpty()) set_status("⚠ " + exchange_note_, "ORANGE");
  return page;
}

QWidget* DailyTradeSettingGUI::build_risk_tab() {
  maybe_fail("risk_tab");
  QVBoxLayout* page_layout = nullptr;
  QWidget* page = new_page(&page_layout, "GAP_LG");
  QFormLayout* form = form_in(section_card(page_layout, "⚠️ Daily Risk Limits"));
  // The limits as the gate reads them: one the model could not read (NaN, a
  // trade limit of 0) is no number to show, and saved as shown it would
  // become a limit nobody chose.
  const Json stored_loss = start_value("max_daily_loss", -5000.0);
  const Json stored_trades = start_value("max_trades_per_day", 10);
  // Anything that is not a number becomes NaN here, and a trade limit that cannot be read becomes
  // 0, so both checks below see an unusable value and not a default that looks fine.
  const double loss_limit =
      stored_loss.is_number() ? stored_loss.get<double>() : std::numeric_limits<double>::quiet_NaN();
  const long long trade_limit = stored_trades.is_number() ? to_whole(stored_trades).value_or(0) : 0;
  // Without a model the values are the built-in starts, -5000 and 10, so there is no stored limit
  // to complain about.
  const bool loss_bad = model_ && loss_limit_problem(loss_limit).has_value();
  const bool trades_bad = model_ && trade_limit_problem(trade_limit).has_value();
  // The box cannot show NaN, so an unusable limit is shown as 0. That number is not the trader's,
  // which is why mark_unusable keeps it from being saved as it stands.
  QDoubleSpinBox* loss = money_spin(-1000000, 0, loss_bad ? 0.0 : loss_limit);
  add_field("max_daily_loss", loss, ValueKind::Decimal);
  form->addRow(row_label("Max Daily Loss:"), loss);
  // As with the loss, 1 is only a number to show: the least this box allows.
  QSpinBox* trades = spin(1, 100, trades_bad ? 1 : trade_limit, " trades");
  add_field("max_trades_per_day", trades, ValueKind::Whole);
  form->addRow(row_label("Max Trades/Day:"), trades);
  if (const auto closed = model_ ? closed_gate_reason(loss_limit, trade_limit) : std::nullopt) {
    // Has to be set before the mark_unusable calls, which copy it into the tooltips.
    closed_gate_reason_ = QString::fromStdString(*closed);
    if (loss_bad) mark_unusable(loss, "max_daily_loss");
    if (trades_bad) mark_unusable(trades, "max_trades_per_day");
    set_status("✗ " + closed_gate_reason_, "RED");
  }
  // The start is given twice for two cases: the inner one applies when there is no model, the
  // outer one when the model's value is not a readable number.
  QDoubleSpinBox* target = money_spin(0, 1000000, decimal_or(start_value("daily_target", 5000.0), 5000.0));
  add_field("daily_target", target, ValueKind::Decimal);
  form->addRow(row_label("Daily Target:"), target);
  page_layout->addWidget(info_card("📘 About Risk Management",
                                   "• Max Daily Loss stops trading for the day once the day's P&L reaches it.\n"
                                   "• Max Trades/Day is a hard limit on the number of entries per day.\n"
                                   "• Daily Target is a visual progress indicator only; trading goes on past it."));
  page_layout->addStretch();
  return page;
}

QWidget* DailyTradeSettingGUI::build_mtf_tab() {
  maybe_fail("mtf_tab");
  QVBoxLayout* page_layout = nullptr;
  QWidget* page = new_page(&page_layout, "GAP_LG");
  QVBoxLayout* filter = section_card(page_layout, "📈 Multi-Timeframe Filter");
  auto* enable = new QCheckBox("Enable Multi-Timeframe Filter");
  enable->setChecked(flag_or(start_value("use_mtf_filter", false), false));
  add_field("use_mtf_filter", enable, ValueKind::Flag);
  filter->addWidget(enable);
  filter->addWidget(hint_label("Requires agreement across multiple timeframes before entry"));

  QFormLayout* form = form_in(section_card(page_layout, "⚙️ MTF Configuration"));
  auto* timeframes = new QLineEdit(value_text(start_value("mtf_timeframes", "1,5,15")));
  timeframes->setPlaceholderText("1,5,15");
  add_field("mtf_timeframes", timeframes, ValueKind::Text);
  form->addRow(row_label("Timeframes:"), timeframes);
  struct SpinRow {
    const char* key;
    const char* label;
    int low, high, start;
    const char* suffix;
  };
  // These bounds repeat the ones VALIDATION_RANGES() holds for the same keys. save() does not
  // check spin boxes against that list, so a change there alone would have no effect here.
  const SpinRow rows[] = {{"mtf_ema_fast", "Fast EMA:", 1, 50, 9, " periods"},
                          {"mtf_ema_slow", "Slow EMA:", 5, 200, 21, " periods"},
                          {"mtf_agreement_required", "Agreement Required:", 1, 3, 2, " timeframes"}};
  for (const SpinRow& r : rows) {
    // `start` serves both as the value without a model and as the replacement for a value that
    // cannot be read as a whole number.
    QSpinBox* s = spin(r.low, r.high, whole_or(start_value(r.key, r.start), r.start), r.suffix);
    add_field(r.key, s, ValueKind::Whole);
    form->addRow(row_label(r.label), s);
  }
  page_layout->addWidget(info_card("📘 How Multi-Timeframe Filter Works",
                                   "1. An EMA 9 and an EMA 21 are computed on each timeframe.\n"
                                   "2. Fast above slow reads as an uptrend, fast below slow as a downtrend.\n"
                                   "3. N timeframes must agree on the direction (default 2 of 3).\n"
                                   "4. An entry is blocked when too few timeframes agree."));
  page_layout->addStretch();
  return page;
}

QWidget* DailyTradeSettingGUI::build_info_tab() {
  maybe_fail("info_tab");
  QVBoxLayout* page_layout = nullptr;
  QWidget* page = new_page(&page_layout, "GAP_MD");
  for (const auto& [title, body] : INFO_CARDS) page_layout->addWidget(info_card(title, body));
  page_layout->addStretch();
  return page;
}

// --- exchange and derivative -------------------------------------------------------------

void DailyTradeSettingGUI::fill_derivatives(const QString& exchange) {
  // Clearing and refilling would otherwise run _on_derivative_changed for passing selections,
  // starting a lookup each time.
  const QSignalBlocker block(derivative_combo);
  derivative_combo->clear();
  for (const DailyTradeChoice& c : DERIVATIVE_CHOICES(exchange)) derivative_combo->addItem(c.text, QString(c.value));
  derivative_combo->setCurrentIndex(0);
}

// Always selects the first index of the new exchange. Going from NSE to BSE gives SENSEX, and
// going back gives NIFTY50, whatever was selected before; an entry marked as stored is not listed
// again.
void DailyTradeSettingGUI::_on_exchange_changed() {
  try {
    if (!exchange_combo || !derivative_combo) return;
    const QString exchange = exchange_combo->currentData().toString();
    fill_derivatives(exchange);
    // Called by hand because fill_derivatives blocks the combo's signals.
    _on_derivative_changed();
    daily_trade_setting_gui_log().info("[_on_exchange_changed] Exchange set to {}", exchange.toStdString());
  } catch (const std::exception& e) {
    daily_trade_setting_gui_log().error("[DailyTradeSettingGUI._on_exchange_changed] Failed: {}", e.what());
  }
}

void DailyTradeSettingGUI::style_badge(bool weekly) {
  if (!expiry_badge) return;
  expiry_badge->setText(weekly ? "Weekly + Monthly" : "Monthly Only");
  // Kept on the widget so that apply_theme can draw the badge again in new colours without looking
  // the index up.
  expiry_badge->setProperty("weekly", weekly);
  // The badge is 28 pixels high, so its corner radius comes out as 14 at most, however large the
  // token is.
  expiry_badge->setStyleSheet(fill_active_tokens(
      "QLabel { color: ${C}; border: 1px solid ${O}; background-color: ${BG_HOVER}; font-size: ${SIZE_XS}pt; "
      "border-radius: ${R}px; padding: ${PAD_XS}px ${PAD_SM}px; }",
      // The green (dim grey) shaded, where it must be, to read on the badge.
      {{"C", readable_on_token(weekly ? "GREEN" : "TEXT_DIM", "BG_HOVER")},
       {"O", (*_c())[weekly ? "GREEN" : "BORDER"]},
       // Qt draws no corners at all for a radius above half the height.
       {"R", std::to_string(std::min((*_sp())["RADIUS_PILL"], expiry_badge->height() / 2))}}));
}

// Brings everything that depends on the index into line. It is reached from the combo, from a
// change of exchange and once after the dialog opens, so it must give the same result when run
// again for the same index.
void DailyTradeSettingGUI::_on_derivative_changed() {
  try {
    if (!derivative_combo) return;
    const QString value = derivative_combo->currentData().toString();
    if (value.isEmpty()) return;
    const std::string v = value.toStdString();
    // The 0 passed as default marks an index without a listed lot size, which is shown as "N/A"
    // and not as a number.
    const long long lot = OptionUtils::get_lot_size(v, 0);
    const long long freeze = OptionUtils::get_freeze_size(v);
    if (lot_size_field) lot_size_field->setText(lot > 0 ? QString::number(lot) : "N/A");
    if (freeze_size_field) freeze_size_field->setText(freeze > 0 ? QString::number(freeze) : "N/A");
    if (multiplier_field) multiplier_field->setText(QString::number(OptionUtils::get_multiplier(v)));
    const bool weekly = OptionUtils::has_weekly_expiry(v);
    style_badge(weekly);
    // The entry is missing when the core tab could not be built.
    if (QLineEdit* week = entry("week")) {
      week->setEnabled(weekly);
      if (weekly) {
        week->setToolTip("0 = current/nearest weekly expiry.\n1 = next week's expiry, 2 = two weeks out, etc.");
      } else {
        // Monthly contracts have no weekly offset, so the entry is reset as well as disabled:
        // save() still reads it and stores 0. Returning to a weekly index enables the entry but
        // does not bring the old number back.
        week->setText("0");
        week->setToolTip(value + " has monthly-only expiry since SEBI circular Nov 20, 2024. Weekly expiry "
                                 "selection is not applicable.");
      }
    }
    // An empty cap takes what one order may carry for this index.
    if (QLineEdit* cap = entry("max_num_of_option"); cap && cap->text().trimmed().isEmpty())
      cap->setText(QString::number(freeze > 0 ? freeze : 1800));
    // The entry's own textChanged is not enough: when only the index changes the text stays the
    // same, yet the same number of units makes a different number of lots.
    update_max_options_note();
    start_lot_lookup(value);
    daily_trade_setting_gui_log().info("[DailyTradeSettingGUI] Derivative {} ({})", v, weekly ? "weekly + monthly expiry" : "monthly expiry only");
  } catch (const std::exception& e) {
    daily_trade_setting_gui_log().error("[DailyTradeSettingGUI._on_derivative_changed] Failed: {}", e.what());
  }
}

void DailyTradeSettingGUI::start_lot_lookup(const QString& derivative) {
  if (lot_size_field) lot_size_field->setPlaceholderText("Fetching...");
  join_lookups();  // the earlier lookups read constant tables and have ended
  // Changed and compared on the GUI thread only; the worker merely carries its copy along. A
  // result whose number is no longer the latest is dropped in on_lot_size.
  const unsigned long long seq = ++lookup_seq_;
  // The thread captures `this`, which stays valid because the destructor joins it. The derivative
  // is captured by value, so a later choice cannot change it under the worker.
  lookups_.push_back(start_named_thread("LotSizeFetch", [this, derivative, seq] {
    const std::string value = derivative.toStdString();
    long long lot = 0;
    try {
      lot = OptionUtils::get_lot_size(value, 0);
      // Thrown so that a missing lot size takes the same path as a failing lookup: a warning in
      // the log, then the fallback.
      if (lot <= 0) throw std::runtime_error("no lot size listed for " + value);
    } catch (const std::exception& e) {
      daily_trade_setting_gui_log().warning("[LotSizeFetch] Lookup failed: {}", e.what());
      // The table is asked by exchange symbol, and 65 is used when it has no entry either, so a
      // number is posted in every case.
      lot = LOT_SIZE_MAP.get(OptionUtils::get_exchange_symbol(value), 65);
    }
    // Only the number is worked out on this thread; the field is written on the GUI thread.
    post_to(this, [this, derivative, seq, lot] { on_lot_size(derivative, seq, lot); });
  }));
}

void DailyTradeSettingGUI::on_lot_size(const QString& derivative, unsigned long long seq, long long lot) {
  // A posted result can arrive after the dialog was cleaned up, after a newer lookup began, or
  // when the fields have been dropped; in each case it is ignored.
  if (cleaned_ || seq != lookup_seq_ || !lot_size_field || !derivative_combo) return;
  // The sequence number counts lookups, while this compares the index actually shown, so a lot
  // size is never put beside another index.
  if (derivative_combo->currentData().toString() != derivative) return;
  lot_size_field->setText(QString::number(lot));
  lot_size_field->setPlaceholderText("Auto-filled from NSE on derivative change");
}

// Shows beside the cap how its units work out in lots of the selected index. It runs on every edit
// of the entry, so half-typed text is normal here and gives just "units".
void DailyTradeSettingGUI::update_max_options_note() {
  if (!max_options_note_ || !derivative_combo) return;
  const QLineEdit* cap = entry("max_num_of_option");
  const std::optional<double> units = cap ? parse_decimal(cap->text().trimmed().toStdString()) : std::nullopt;
  const QString derivative = derivative_combo->currentData().toString();
  // NaN and infinity are turned away before the cast to a whole number below, for which they have
  // no defined result. An entry of 150.7 passes and counts as 150 units.
  if (!units || !std::isfinite(*units) || *units < 1) {
    max_options_note_->setText("units");
    return;
  }
  const QString note = max_options_lots_note(static_cast<long long>(*units), derivative);
  max_options_note_->setText(note.isEmpty() ? QString("units") : "units " + note);
}

// --- validation and save -----------------------------------------------------------------

DailyFieldCheck DailyTradeSettingGUI::validate_field(const QString& key, const QString& text, ValueKind kind) const {
  // Stays null for a key without a listed range, such as the exchange; a number would then be
  // accepted at any size.
  const DailyTradeRange* range = nullptr;
  for (const DailyTradeRange& r : VALIDATION_RANGES())
    if (key == r.key) range = &r;
  try {
    if (kind == ValueKind::Text || kind == ValueKind::Flag) {
      // Spaces around a part and empty parts are let through, so "1, 5,,15" passes while "5m" is
      // refused. The text goes on as typed; nothing is tidied here.
      if (key == "mtf_timeframes")
        for (const QString& part : text.split(',')) {
          const QString p = part.trimmed();
          if (!p.isEmpty() && !ascii_digits(p)) return {false, nullptr, "Invalid timeframe format: " + p};
        }
      return {true, text.toStdString(), {}};
    }
    const bool whole = kind == ValueKind::Whole;
    // An empty entry is not an error but stands for the low bound: cancel_after becomes 1 and week
    // becomes 0. save() trims the text first, so blanks count as empty.
    if (text.isEmpty()) {
      const double low = range ? range->low : 0.0;
      return {true, whole ? Json(static_cast<long long>(low)) : Json(low), {}};
    }
    const std::optional<double> read = parse_decimal(text.toStdString());
    if (!read || (whole && std::isnan(*read)))
      return {false, nullptr, QString(whole ? "Invalid int value for " : "Invalid float value for ") + key};
    // Infinity can be parsed but has no whole value; the throw ends in the catch below as a
    // general validation error for the field.
    if (whole && !std::isfinite(*read)) throw std::overflow_error("not a finite number");
    // The fraction is cut off before the range check. For week, "2.9" becomes 2 and "53.9" passes
    // as 53, while lower_percentage, a decimal, refuses "100.5".
    const double value = whole ? std::trunc(*read) : *read;
    // Written as "not inside" because comparisons with NaN are false: a NaN in a decimal field
    // fails this test, where "below low or above high" would let it through.
    if (range && !(value >= range->low && value <= range->high))
      return {false, nullptr, key + " must be between " + range->low_text + " and " + range->high_text};
    // The number type is kept in the JSON value: save() picks up the option cap only when it is an
    // integer.
    return {true, whole ? Json(static_cast<long long>(value)) : Json(value), {}};
  } catch (const std::exception&) {
    return {false, nullptr, "Validation error for " + key};
  }
}

// Works in two stages. On the GUI thread the controls are read and checked and the trader may be
// asked a question; then a thread stores the collected values. Nothing reaches the model until
// every field has passed.
void DailyTradeSettingGUI::save() {
  if (!begin_save("⏳ Saving...")) return;
  try {
    maybe_fail("save");
    // Tested first, since the flagged box holds an acceptable number and would pass the ordinary
    // checks. Only the first limit is named; the next comes up on another try.
    if (!unusable_limits_.empty()) {
      stopped_by_failed_checks({"Enter a usable " + unusable_limits_.front() + " before saving: " + closed_gate_reason_});
      return;
    }
    std::vector<std::pair<std::string, Json>> values;
    std::vector<QString> messages;
    QString derivative;
    std::optional<long long> cap;
    // Goes on after a failure, so that one attempt marks all the wrong entries and gathers all
    // their messages.
    for (const Field& f : fields_) {
      // Starts as a failure, so a control of a type not handled below stops the save and is not
      // skipped unnoticed.
      DailyFieldCheck check{false, nullptr, "Validation error for " + f.key};
      if (auto* e = qobject_cast<QLineEdit*>(f.control)) {
        check = validate_field(f.key, e->text().trimmed(), f.kind);
        if (!check.ok) set_entry_look(e, "invalid");
      } else if (auto* s = qobject_cast<QSpinBox*>(f.control)) {
        // No range check is needed for the two kinds of spin box, because the widget itself keeps
        // the value within its bounds.
        check = {true, static_cast<long long>(s->value()), {}};
      } else if (auto* d = qobject_cast<QDoubleSpinBox*>(f.control)) {
        check = {true, d->value(), {}};
      } else if (auto* c = qobject_cast<QCheckBox*>(f.control)) {
        check = {true, c->isChecked(), {}};
      } else if (auto* combo = qobject_cast<QComboBox*>(f.control)) {
        QString v = combo->currentData().toString();
        if (v.isEmpty()) v = combo->currentText();
        if (f.key == "derivative") {
          // Taken before the stored name may replace `v`: the cap check and the lot size below go
          // by the value the combo offers, while the setting keeps its old spelling.
          derivative = v;
          // Not changed by the trader: stored as it was ("NIFTY" stays "NIFTY").
          if (!opened_choice_.isEmpty() && v == opened_choice_ && !stored_derivative_.isEmpty())
            v = stored_derivative_;
        }
        check = validate_field(f.key, v.trimmed(), ValueKind::Text);
      }
      // Has to come before the value is moved into the list below, after which it could no longer
      // be read.
      if (check.ok && f.key == "max_num_of_option" && check.value.is_number_integer())
        cap = check.value.get<long long>();
      if (check.ok) {
        values.emplace_back(f.key.toStdString(), std::move(check.value));
      } else {
        messages.push_back(check.message);
      }
    }
    if (stopped_by_failed_checks(messages)) return;
    // A cap smaller than one lot is valid as a number but would stop every entry, so it is put to
    // the trader as a question with No as the default. Without a cap among the fields the question
    // is left out.
    if (const QString why = cap ? max_options_shortfall(*cap, derivative) : QString(); !why.isEmpty()) {
      if (!question_default_no(this, "Max Options below one lot",
                               why + ": no entry will be bought until it is raised.\n\nSave anyway?")) {
        // Declining is reported in the same way as a failed check, and nothing has been stored by
        // then.
        stopped_by_failed_checks({"Not saved: " + why});
        return;
      }
      daily_trade_setting_gui_log().warning("[DailyTradeSettingGUI.save] Saving {} by the trader's choice", why.toStdString());
    }
    // Always the derivative's own lot size; the read-only field is never read.
    if (const long long lot = OptionUtils::get_lot_size(derivative.toStdString(), 0); lot > 0) {
      values.emplace_back("lot_size", lot);
    } else {
      daily_trade_setting_gui_log().warning("[DailyTradeSettingGUI.save] No lot size for '{}'; lot_size left as stored", derivative.toStdString());
    }
    // Counted now because the list is moved into the thread's function in the next statement.
    const std::size_t count = values.size();
    // The thread owns the values and a share of the model and touches no widget, so
    // drop_references() may release the dialog's own share while it runs.
    start_save_thread("DailyTradeSave", [model = model_, values = std::move(values)]() -> std::pair<bool, QString> {
      if (!model) return {false, "Daily trade setting object is missing"};
      for (const auto& [key, value] : values) {
        try {
          // A value the model refuses is never saved as something else, and
          // the fields set before it go back to what is stored.
          if (!model->set_field(key, value)) {
            model->load();
            return {false, QString("Invalid value for %1").arg(key.c_str())};
          }
        } catch (const std::exception& e) {
          daily_trade_setting_gui_log().error("[DailyTradeSave] Setting '{}' failed: {}", key, e.what());
        }
      }
      // The model is stored first, and the multi-timeframe values go to the configuration only
      // when that has worked.
      if (!model->save()) return {false, "Failed to save settings to database"};
      // Stored as a list of parts, "1,5,15" becoming three entries; start_value joins them again
      // when the dialog next opens.
      Json parts = Json::array();
      for (const std::string& p : model->get_mtf_timeframes_list()) parts.push_back(p);
      // Read back from the model and not from the entries, so the configuration receives what the
      // model made of them.
      const Json mtf = {{"use_mtf_filter", model->use_mtf_filter()},
                        {"mtf_timeframes", parts},
                        {"mtf_ema_fast", model->mtf_ema_fast()},
                        {"mtf_ema_slow", model->mtf_ema_slow()},
                        {"mtf_agreement_required", model->mtf_agreement_required()}};
      if (!get_config().update(mtf)) return {false, "Failed to save settings to database"};
      return {true, "Settings saved successfully!"};
    });
    daily_trade_setting_gui_log().info("[DailyTradeSettingGUI.save] Saving {} fields", count);
  } catch (const std::exception& e) {
    // Covers what goes wrong before the thread runs; the thread itself reports through the pair it
    // returns.
    emit error_occurred(QString("Save failed: ") + e.what());
  }
}

// --- looks, close and cleanup ------------------------------------------------------------

void DailyTradeSettingGUI::apply_theme(const QString&) {
  try {
    if (is_error_card() || cleaned_) return;
    const QString shown = status_label ? status_label->text() : QString();
    // The status keeps no record of its kind, so the note on the exchange is recognised by its
    // text, including the sign that build_core_tab puts in front.
    const bool note = !exchange_note_.isEmpty() && shown == "⚠ " + exchange_note_;
    // Sets the same text again so that its colour comes from the new theme. Unusable limits take
    // red before the note can take orange.
    set_status(shown, !unusable_limits_.empty() ? "RED" : note ? "ORANGE" : nullptr);
    if (tabs) tabs->setStyleSheet(settings_tab_style() + inputs_style());
    set_save_look("normal");
    // The property exists only once style_badge has run, so a theme change before the first index
    // handling leaves the badge alone.
    if (expiry_badge && expiry_badge->property("weekly").isValid()) style_badge(expiry_badge->property("weekly").toBool());
  } catch (const std::exception& e) {
    daily_trade_setting_gui_log().error("[DailyTradeSettingGUI.apply_theme] Failed: {}", e.what());
  }
}

// After this, a late lookup result or signal meets null pointers, which the handlers test before
// use. Resetting model_ gives up only this dialog's share.
void DailyTradeSettingGUI::drop_references() {
  model_.reset();
  fields_.clear();
  exchange_combo = nullptr;
  derivative_combo = nullptr;
  expiry_badge = nullptr;
  lot_size_field = nullptr;
  freeze_size_field = nullptr;
  multiplier_field = nullptr;
  max_options_note_ = nullptr;
}

}  // namespace kestrelvane
