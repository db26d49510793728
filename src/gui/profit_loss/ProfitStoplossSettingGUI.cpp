/*
 * Builds and runs the profit and stop-loss settings dialog: a tab with a mode selector and six
 * percentage entries, and a tab of explanatory cards. Values flow from the shared model into the
 * entries while the widgets are built, and go back only through save(), which checks the text,
 * collects the results and hands them to a background job that writes and stores the model. The
 * mode decides which entries are enabled, checked and written. Static tables drive the rows, the
 * ranges and the help text, tied together by the field key. Widgets must exist before signals are
 * connected, since building sets the selector's index.
 */
#include "gui/profit_loss/ProfitStoplossSettingGUI.h"
#include "gui/gui_logging.h"

#include <QDoubleValidator>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLocale>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cmath>
#include <stdexcept>

#include "gui/settings_dialog_parts.h"
#include "gui/token_template.h"
#include "settings/profit_stoploss_setting.h"

namespace kestrelvane {
namespace {

const Logger& profit_stoploss_setting_gui_log() {
  static const Logger logger = get_logger("gui.profit_loss.settings_dialog");
  return logger;
}

// One row of the form. The field is the key shared by the model, the entries map and
// VALIDATION_RANGES, so its spelling must match in all three. The trailing flag marks an entry
// that is enabled only while the mode is TRAILING.
struct InputRow {
  const char* field;
  const char* icon;
  const char* label;
  bool trailing;
  const char* tooltip;
};

// Order here is the order on screen. A new row also needs an entry in VALIDATION_RANGES, or
// validate_field answers "Unknown field", and a place in one of the field lists in save(), or its
// text is never written. The limits quoted in the tooltips are plain text and have to be kept in
// step by hand.
const std::vector<InputRow>& input_rows() {
  static const std::vector<InputRow> rows = {
      {"tp_percentage", "💰", "Take Profit (%)", false, "Exit the trade when profit reaches this % (0.1–100)."},
      {"stoploss_percentage", "🛑", "Stoploss (%)", false,
       "Initial stop-loss % below entry. Enter as positive number (0.1–50)."},
      {"trailing_activation_pct", "🎯", "Activation Threshold (%)", true,
       "TRAILING only — price must rise this much above entry before trailing engages.\n"
       "Example: 10 means SL does not start moving until price is +10% above entry."},
      {"trailing_sl_at_activation", "🔒", "SL at Activation (%)", true,
       "TRAILING only — when activation threshold is first hit, SL immediately jumps to\n"
       "this % above entry (positive = profit lock). Example: 5 means SL moves to +5% of entry."},
      {"max_profit", "🏆", "Max Profit (%)", true,
       "TRAILING only — trailing steps stop once SL reaches this % above entry."},
      {"profit_step", "➕", "Step Size (%)", true,
       "TRAILING only — after activation, every time price rises another step_size % above\n"
       "the last step, both SL and TP are raised by step_size %."},
  };
  return rows;
}

// Decimal text only: sign, digits, one point, exponent; finite.
std::optional<double> strict_number(const QString& text) {
  // Anchored at both ends, so the whole text must be a number: "7", "1.", ".5" and "1e2" (100)
  // pass, while "1,5", "0x10", "inf" and "nan" do not, whatever the conversion below would make of
  // them.
  static const QRegularExpression shape(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)");
  if (!shape.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const double v = text.toDouble(&ok);
  // The shape alone does not limit the size: "1e999" matches the pattern but has no finite double,
  // so it is refused here.
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Uses the same formatter as the entries' starting text, so the limits in a message look like the
// values in the form.
QString bound_text(double x) { return QString::fromStdString(py_float(x)); }

// Title and body of each card on the information tab, in display order. The valid ranges written
// in the bodies repeat VALIDATION_RANGES as text, so a changed limit has to be changed in both
// places.
const std::vector<std::pair<const char*, const char*>>& info_cards() {
  static const std::vector<std::pair<const char*, const char*>> cards = {
      {"💰 Profit Mode",
       "Controls how the exit strategy works once a position is open.\n\n"
       "• STOP (Fixed Target): the position is closed as soon as unrealised profit hits the Take Profit percentage. "
       "Simple and predictable.\n"
       "• TRAILING (Dynamic): the exit level rises with the price, locking in gains as the trade moves in your "
       "favour. More complex but can capture larger moves."},
      {"💰 Take Profit (%)",
       "The profit percentage at which an open position is automatically closed.\n\n"
       "• Used in both STOP and TRAILING modes.\n"
       "• In STOP mode this is the only exit target.\n"
       "• In TRAILING mode the trade may close earlier if the trailing stop is hit.\n"
       "• Valid range: 0.1 – 100."},
      {"🛑 Stoploss (%)",
       "Initial stop-loss percentage BELOW entry price.\n\n"
       "• Enter as a positive number (e.g., 7 = stop at entry × 0.93).\n"
       "• In TRAILING mode this is only active before the activation threshold is reached.\n"
       "  Once the threshold is crossed, SL jumps to 'SL at Activation' and never goes back.\n"
       "• Valid range: 0.1 – 50."},
      {"🎯 Activation Threshold (%) — TRAILING only",
       "How much the price must rise above entry before the trailing mechanism first engages.\n\n"
       "Example with entry = 200, activation = 10%:\n"
       "  • SL stays at -7% of entry (= 186) until price reaches 220 (+10%).\n"
       "  • When price first hits 220, trailing activates immediately.\n\n"
       "• Keeps the initial stop-loss in place during early price discovery.\n"
       "• Valid range: 0.1 – 100."},
      {"🔒 SL at Activation (%) — TRAILING only",
       "The SL level (as % above/below entry) that the stop jumps to the moment activation fires.\n\n"
       "Example with entry = 200, SL at activation = 5%:\n"
       "  • When price first hits the activation threshold, SL immediately moves to 200 × 1.05 = 210.\n"
       "  • This locks in a 5% profit buffer — the trade cannot close below breakeven+5%.\n\n"
       "• Positive value = SL above entry (profit locked in).\n"
       "• Negative value = SL still below entry but tighter than initial.\n"
       "• Range: -50 – 100."},
      {"🏆 Max Profit (%) — TRAILING only",
       "Trailing steps stop once the SL has reached this % above entry.\n\n"
       "• Acts as the top of the staircase — SL will not be raised further beyond this point.\n"
       "• Must be strictly greater than the Activation Threshold.\n"
       "• Valid range: 0.1 – 200."},
      {"➕ Step Size (%) — TRAILING only",
       "After activation, every time the price makes a new high that is step_size% above the last step,\n"
       "BOTH the SL and TP are raised by step_size% of entry.\n\n"
       "Example with entry = 200, activation = 10%, SL-at-activation = 5%, step = 2%:\n"
       "  • Price hits 220 (+10%) → SL jumps to 210 (+5%), TP advances by 2%\n"
       "  • Price hits 224 (+12%) → SL moves to 214 (+7%), TP advances by 2%\n"
       "  • Price hits 228 (+14%) → SL moves to 218 (+9%), TP advances by 2%\n"
       "  • All SL prices anchored to entry (200), never to the current peak.\n"
       "  • SL never moves down, only up.\n\n"
       "• Smaller step = tighter trailing, more profit locked in.\n"
       "• Valid range: 0.1 – 20."},
      {"📁 Storage",
       "Profit & stoploss settings are saved locally to the app database.\n\n"
       "Changes take effect immediately for any new trades opened after saving."},
  };
  return cards;
}

}  // namespace

// Limits for each field, both ends included, with the name used in messages. The stop-loss limits
// apply to the size of the number, as validate_field drops its sign first. SL at Activation is the
// one field with a negative minimum, because that stop may still lie below the entry price.
const std::vector<ProfitStoplossSettingGUI::Range>& ProfitStoplossSettingGUI::VALIDATION_RANGES() {
  static const std::vector<Range> ranges = {
      {"tp_percentage", 0.1, 100.0, "Take Profit"},
      {"stoploss_percentage", 0.1, 50.0, "Stoploss"},
      {"trailing_activation_pct", 0.1, 100.0, "Activation Threshold"},
      {"trailing_sl_at_activation", -50.0, 100.0, "SL at Activation"},
      {"max_profit", 0.1, 200.0, "Max Profit"},
      {"profit_step", 0.1, 20.0, "Step Size"},
  };
  return ranges;
}

ProfitStoplossSettingGUI::ProfitStoplossSettingGUI(QWidget* parent,
                                                   std::shared_ptr<ProfitStoplossSetting> profit_stoploss_setting,
                                                   std::shared_ptr<TradingApp> app,
                                                   std::shared_ptr<EngineCallRunner> engine_calls,
                                                   ProfitStoplossTimings timings, PopupTestHooks hooks)
    : SettingsSaveDialog(popup_modules::kProfitStoploss, parent, QSize(800, 700), std::move(app),
                         std::move(engine_calls), timings, std::move(hooks), "profit_stoploss_settings"),
      model_(std::move(profit_stoploss_setting)) {
  // The order matters. The stored mode is read first because _init_ui picks the selector's index
  // from it, and signals come last because filling the selector changes its index, which would
  // otherwise clear stored_profit_type_ before the user had touched anything.
  construct_dialog([this] {
    // Checked before any widget is built, since the settings tab reads each starting value through
    // the model without testing it again.
    if (!model_) throw std::runtime_error("no profit/stop-loss settings model");
    stored_profit_type_ = QString::fromStdString(model_->profit_type());
    _init_ui();
    _connect_signals();
  });
}

// --- building ----------------------------------------------------------------------------

void ProfitStoplossSettingGUI::_init_ui() {
  // Test hook, placed ahead of the first widget so that a forced failure leaves nothing half built
  // by this method.
  maybe_fail("_init_ui");
  QVBoxLayout* content_layout = _build_frame();
  tabs = _create_modern_tabs();
  // The same tab widget is kept under two names, so both pointers have to change together if the
  // tabs are ever rebuilt.
  tab_widget_ = tabs;
  content_layout->addWidget(tabs, 1);
  status_label = new QLabel;
  status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Plain text keeps a message that contains "<" or "&" from being read as markup.
  status_label->setTextFormat(Qt::PlainText);
  content_layout->addWidget(status_label);
  auto* row = new QHBoxLayout;
  row->setSpacing((*_sp())["GAP_MD"]);
  row->addStretch();
  save_btn = _create_modern_button("Save Settings", true, "💾");
  cancel_btn = _create_modern_button("Cancel", false, "✕");
  row->addWidget(save_btn);
  row->addWidget(cancel_btn);
  content_layout->addLayout(row);
}

// Building the settings tab also fills profit_type_combo, entries and entry_order, so this has to
// run before _connect_signals and before anything that validates.
QTabWidget* ProfitStoplossSettingGUI::_create_modern_tabs() {
  auto* t = new QTabWidget(this);
  t->addTab(transparent_scroll(build_settings_tab()), "⚙️ Settings");
  t->addTab(transparent_scroll(build_info_tab()), "ℹ️ Information");
  return t;
}

// Creates the mode selector and the six entries and loads them from the model. The widgets start
// without a parent; the layouts give them one as they are attached to the page, and the page in
// turn goes into the tab's scroll area.
QWidget* ProfitStoplossSettingGUI::build_settings_tab() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing((*_sp())["GAP_LG"]);

  auto* banner = new QFrame;
  banner->setObjectName("warningBanner");
  // The selector names the banner because QLabel is itself a QFrame: a bare QFrame rule would draw
  // the yellow border around the icon and the note too. The object name set above must stay the
  // same as the one in the selector.
  banner->setStyleSheet(fill_active_tokens(
      "QFrame#warningBanner { background-color: ${BG_ROW_B}; border: 1px solid ${YELLOW}; "
      "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px; }"));
  auto* brow = new QHBoxLayout(banner);
  brow->setContentsMargins((*_sp())["PAD_MD"], (*_sp())["PAD_SM"], (*_sp())["PAD_MD"], (*_sp())["PAD_SM"]);
  auto* icon = new QLabel("⚠️");
  icon->setStyleSheet(fill_active_tokens("font-family: ${FONT_UI}; font-size: ${SIZE_LG}pt; background: transparent; "
                                         "border: none;"));
  auto* note = new QLabel(
      "<b>Note:</b> Stop-loss is applied BELOW entry price for long positions (CALL/PUT buyers). Enter the "
      "percentage as a positive number.");
  note->setTextFormat(Qt::RichText);
  note->setWordWrap(true);
  note->setStyleSheet(fill_active_tokens("color: ${TEXT_MAIN}; font-size: ${SIZE_SM}pt; background: transparent; "
                                         "border: none;"));
  brow->addWidget(icon);
  brow->addWidget(note, 1);
  layout->addWidget(banner);

  const QString header_css = fill_active_tokens("color: ${TEXT_MAIN}; font-size: ${SIZE_MD}pt; font-weight: bold;");
  const QString input_css = fill_active_tokens(
      "QComboBox { background-color: ${BG_INPUT}; color: ${TEXT_MAIN}; border: 1px solid ${BORDER}; "
      "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px; min-height: ${INPUT_HEIGHT}px; "
      "font-size: ${SIZE_BODY}pt; }"
      "QComboBox:hover { border-color: ${BORDER_FOCUS}; }"
      "QComboBox::drop-down { border: none; width: ${ICON_LG}px; }"
      "QComboBox QAbstractItemView { background-color: ${BG_PANEL}; color: ${TEXT_MAIN}; "
      "border: 1px solid ${BORDER}; selection-background-color: ${BG_SELECTED}; }");

  auto* mode_card = new ModernCard(nullptr, false);
  auto* mode_layout = new QVBoxLayout(mode_card);
  mode_layout->setSpacing((*_sp())["GAP_MD"]);
  auto* mode_header = new QLabel("💰 Profit Mode");
  mode_header->setStyleSheet(header_css);
  mode_layout->addWidget(mode_header);
  profit_type_combo = new QComboBox;
  // The item data, not the visible text, is what save() and _on_profit_type_change() read, so the
  // labels can be reworded freely but the data cannot.
  profit_type_combo->addItem("STOP (Fixed Target)", QString(ProfitStoplossSetting::STOP.data()));
  profit_type_combo->addItem("TRAILING (Dynamic)", QString(ProfitStoplossSetting::TRAILING.data()));
  // Any stored mode other than TRAILING, FIXED included, is shown as STOP. stored_profit_type_
  // keeps the original so that save() can tell the two apart.
  profit_type_combo->setCurrentIndex(stored_profit_type_ == "TRAILING" ? 1 : 0);
  profit_type_combo->setToolTip(
      "STOP: exit at a fixed take-profit target.\nTRAILING: lock in gains as price moves in your favour.");
  profit_type_combo->setStyleSheet(input_css);
  mode_layout->addWidget(profit_type_combo);
  auto* hint = new QLabel("STOP exits at a fixed target. TRAILING locks in gains dynamically.");
  hint->setWordWrap(true);
  hint->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_XS}pt;"));
  mode_layout->addWidget(hint);
  layout->addWidget(mode_card);

  auto* values_card = new ModernCard(nullptr, false);
  auto* values_layout = new QVBoxLayout(values_card);
  values_layout->setSpacing((*_sp())["GAP_MD"]);
  auto* values_header = new QLabel("📊 Threshold Values");
  values_header->setStyleSheet(header_css);
  values_layout->addWidget(values_header);
  auto* form = new QFormLayout;
  form->setSpacing((*_sp())["GAP_MD"]);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  for (const InputRow& row : input_rows()) {
    auto* entry = new QLineEdit;
    auto* validator = new QDoubleValidator(entry);
    validator->setLocale(QLocale::c());
    validator->setNotation(QDoubleValidator::ScientificNotation);
    // This only filters typing and sets no limits. The range and the stricter number shape are
    // checked by validate_field on saving.
    entry->setValidator(validator);
    double value = model_->get(row.field, 0.0).get<double>();
    // The form shows the stop-loss as a distance below entry, so a stored -7 appears as 7, in line
    // with the banner's request for a positive number.
    if (std::string_view(row.field) == "stoploss_percentage") value = std::fabs(value);
    entry->setText(QString::fromStdString(py_float(value)));
    entry->setToolTip(row.tooltip);
    entry->setObjectName(row.field);
    // The map serves lookups by field key; entry_order beside it keeps the order of the rows on
    // screen.
    entries[row.field] = entry;
    entry_order.push_back(row.field);
    auto* label = new QLabel(QString(row.icon) + " " + row.label + ":");
    label->setStyleSheet(fill_active_tokens("color: ${TEXT_MAIN}; font-size: ${SIZE_BODY}pt;"));
    form->addRow(label, entry);
  }
  values_layout->addLayout(form);
  layout->addWidget(values_card);
  layout->addStretch();
  return page;
}

QWidget* ProfitStoplossSettingGUI::build_info_tab() {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing((*_sp())["GAP_MD"]);
  for (const auto& [title, body] : info_cards()) layout->addWidget(info_card(title, body));
  layout->addStretch();
  return page;
}

// An exception is logged and goes no further, so construct_dialog does not see it, and the
// connections after the failing one are not made.
void ProfitStoplossSettingGUI::_connect_signals() {
  try {
    connect_save_flow();
    connect(profit_type_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
      // Once the user changes the mode, the choice on screen counts. With FIXED stored, going to
      // TRAILING and back to STOP saves STOP, while leaving the selector alone saves FIXED again.
      stored_profit_type_.clear();  // a FIXED from storage no longer applies
      _on_profit_type_change();
    });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { reject(); });
  } catch (const std::exception& e) {
    profit_stoploss_setting_gui_log().error("[ProfitStoplossSettingGUI._connect_signals] Failed: {}", e.what());
  }
}

// --- looks -------------------------------------------------------------------------------

void ProfitStoplossSettingGUI::apply_theme(const QString&) {
  try {
    if (is_error_card() || cleaned_) return;
    // Passes the label's own text back in, so that a theme change does not wipe the message on
    // show.
    set_status(status_label ? status_label->text() : QString(), nullptr);
    if (tabs) tabs->setStyleSheet(settings_tab_style());
    set_save_look("normal");
    if (cancel_btn) {
      cancel_btn->setStyleSheet(button_style(false));
      cancel_btn->setMinimumWidth(120);
    }
    if (save_btn) save_btn->setMinimumWidth(150);
    // Also brings the trailing entries in line with the selected mode, which matters when the
    // selector has not changed and so has sent no signal.
    _on_profit_type_change();
    profit_stoploss_setting_gui_log().debug("[ProfitStoplossSettingGUI.apply_theme] Applied theme");
  } catch (const std::exception& e) {
    profit_stoploss_setting_gui_log().error("[ProfitStoplossSettingGUI.apply_theme] Failed: {}", e.what());
  }
}

// Enables the trailing entries in TRAILING mode and greys them out otherwise. Their text is left
// alone, so switching to STOP and back brings the same numbers back.
void ProfitStoplossSettingGUI::_on_profit_type_change() {
  if (!profit_type_combo) return;
  const bool trailing = profit_type_combo->currentData().toString() == "TRAILING";
  for (const InputRow& row : input_rows()) {
    if (!row.trailing) continue;
    QLineEdit* e = entries.count(row.field) ? entries[row.field] : nullptr;
    if (!e) continue;
    e->setEnabled(trailing);
    set_entry_look(e, trailing ? "normal" : "disabled");
  }
  // These two apply in both modes, so they get the normal look only if they have none yet. An
  // entry already marked, for example as invalid, keeps its mark when the mode changes.
  for (const char* f : {"tp_percentage", "stoploss_percentage"})
    if (entries.count(f) && entries[f]->property("look").toString().isEmpty()) set_entry_look(entries[f], "normal");
}

// --- validation and save -----------------------------------------------------------------

FieldCheck ProfitStoplossSettingGUI::validate_field(const QString& key, const QString& raw) const {
  const Range* range = nullptr;
  for (const Range& r : VALIDATION_RANGES())
    if (key == r.field) range = &r;
  if (!range) return {false, 0.0, "Unknown field " + key};
  const QString name = range->name;
  const QString text = raw.trimmed();
  if (text.isEmpty()) return {false, 0.0, name + " is required"};
  std::optional<double> v = strict_number(text);
  if (!v) return {false, 0.0, name + " must be a valid number"};
  double value = *v;
  // Drops the sign before the range test, so "-7" is accepted and stored as 7, and "-0.05" fails
  // as 0.05, below the minimum of 0.1.
  if (key == "stoploss_percentage") value = std::fabs(value);
  if (value < range->minimum || value > range->maximum)
    return {false, 0.0,
            name + " must be between " + bound_text(range->minimum) + " and " + bound_text(range->maximum)};
  // The limit comes from the activation entry as it stands on screen, not from the model, so a
  // change to both fields is judged as a pair. An empty activation counts as 0 here and is
  // reported by its own check when save() reaches that field.
  if (key == "max_profit") {
    double activation = 0.0;
    auto it = entries.find("trailing_activation_pct");
    const QString atext = it == entries.end() || !it->second ? QString() : it->second->text().trimmed();
    if (!atext.isEmpty()) {
      std::optional<double> a = strict_number(atext);
      if (!a) return {false, 0.0, name + " must be a valid number"};
      activation = *a;
    }
    // Strictly greater: with an activation of 10, a max profit of 10 is refused and 10.5 passes.
    if (!(value > activation)) return {false, 0.0, "Max Profit must be greater than Activation Threshold"};
  }
  return {true, value, {}};
}

// Checks the fields of the chosen mode on the GUI thread, then writes them in a background job.
// Nothing reaches the model until every check has passed. In STOP mode, "30" and "-7" give
// tp_percentage 30, stoploss_percentage 7 and the mode itself.
void ProfitStoplossSettingGUI::save() {
  if (!model_ || !save_btn) return;
  if (!begin_save("⏳ Validating...")) return;

  const bool trailing = profit_type_combo && profit_type_combo->currentData().toString() == "TRAILING";
  std::vector<QString> fields = {"tp_percentage", "stoploss_percentage"};
  // In STOP mode the trailing fields are neither checked nor written, so a bad number in a
  // disabled entry cannot block the save, and the model's trailing values are not touched by it.
  if (trailing)
    for (const char* f : {"trailing_activation_pct", "trailing_sl_at_activation", "max_profit", "profit_step"})
      fields.push_back(f);
  std::vector<std::pair<std::string, Json>> values;
  std::vector<QString> messages;
  // Goes through all the fields instead of stopping at the first failure, so the user sees each
  // bad entry marked at once.
  for (const QString& f : fields) {
    QLineEdit* entry = entries.count(f) ? entries[f] : nullptr;
    const FieldCheck check = validate_field(f, entry ? entry->text() : QString());
    if (check.valid) {
      values.emplace_back(f.toStdString(), check.value);
    } else {
      set_entry_look(entry, "invalid");
      messages.push_back(check.message);
    }
  }
  if (stopped_by_failed_checks(messages)) return;
  QString type = profit_type_combo ? profit_type_combo->currentData().toString() : "STOP";
  // The selector has no item for FIXED, so an untouched FIXED is put back here instead of being
  // turned into STOP by a save that changed only the numbers.
  if (type == "STOP" && stored_profit_type_ == "FIXED") type = "FIXED";
  values.emplace_back("profit_type", type.toStdString());

  // The job works only on its captures, because widgets may be used on the GUI thread alone. Its
  // own shared pointer keeps the model alive even if drop_references() releases the dialog's while
  // the save is running.
  start_save_thread("ProfitStoplossSave", [model = model_, values = std::move(values)]() -> std::pair<bool, QString> {
    for (const auto& [field, value] : values) model->set_field(field, value);
    const bool ok = model->save();
    return {ok, ok ? "Settings saved successfully!" : "Failed to save settings to file"};
  });
}

// The "saved" look goes to enabled entries only, so disabled trailing fields do not claim to have
// been stored. Any other argument resets each entry to normal or disabled, according to its state.
void ProfitStoplossSettingGUI::mark_inputs(const char* look) {
  const bool saved = std::string_view(look) == "saved";
  for (auto& [field, entry] : entries) {
    if (!entry) continue;
    if (saved && entry->isEnabled()) set_entry_look(entry, "saved");
    if (!saved) set_entry_look(entry, entry->isEnabled() ? "normal" : "disabled");
  }
}

// Releases the dialog's share of the model and forgets the widgets without deleting them.
// Afterwards save() returns at its model check and _on_profit_type_change() at its selector check,
// so late calls to either do nothing.
void ProfitStoplossSettingGUI::drop_references() {
  model_.reset();
  entries.clear();
  profit_type_combo = nullptr;
  cancel_btn = nullptr;
}

}  // namespace kestrelvane
