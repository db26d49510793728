/*
 * Builds a two-tab settings dialog around one TradingModeSetting and carries edits back into it.
 * The constructor makes the widgets, themes them, then copies the model into them; from there a
 * change of mode or of the live switch runs _update_ui_state, which sets the warning, the
 * simulation card and the two buttons. Both buttons enter run, which guards against a second entry
 * and leaves the work to _validate_and_save: questions first, then the setters, the save, the
 * mode_saved signal and the engine refresh posted to the runner. Widget pointers, model and engine
 * are dropped in cleanup, so later calls meet null checks.
 */
#include "gui/trading_mode/TradingModeSettingGUI.h"
#include "gui/gui_logging.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

#include "data/trade_state_manager.h"
#include "gui/engine_call_runner.h"
#include "gui/live_trading_confirmation.h"
#include "gui/prompter.h"
#include "gui/settings_dialog_parts.h"
#include "gui/token_template.h"
#include "new_main.h"
#include "settings/trading_mode_setting.h"

namespace kestrelvane {
namespace {

// Built at the first call and then shared. Initialisation of a function-local static is
// thread-safe, which matters because the refresh job posted in _validate_and_save logs through it
// from the runner's worker.
const Logger& trading_mode_setting_gui_log() {
  static const Logger logger = get_logger("gui.trading_mode.settings_dialog");
  return logger;
}

const std::vector<std::pair<const char*, const char*>>& mode_info_cards() {
  static const std::vector<std::pair<const char*, const char*>> cards = {
      {"🖥️ Simulation Mode",
       "Paper trading environment where no real money is at risk.\n\n"
       "• Uses virtual balance defined in settings.\n• Perfect for testing strategies and learning.\n"
       "• Simulates real market conditions with slippage/delay options.\n"
       "• All order executions are virtual - no actual trades placed."},
      {"💰 Live Mode",
       "Real trading with actual capital - USE WITH EXTREME CAUTION.\n\n"
       "• Requires explicit 'Enable live trading' checkbox.\n• Real orders sent to exchange via broker API.\n"
       "• Real P&L - profits and losses are actual.\n"
       "• Recommended only after extensive backtesting and paper trading.\n"
       "• Start with small capital and gradually increase."},
      {"📊 Backtest Mode",
       "Run strategy on historical data to evaluate performance.\n\n"
       "• No live orders - purely analytical.\n• Uses historical price data for simulation.\n"
       "• Generate performance metrics and equity curves.\n• Ideal for optimizing strategy parameters.\n"
       "• Results depend on data quality and assumptions."},
      {"🛡️ Safety Features",
       "Multiple layers of protection against accidental losses.\n\n"
       "• Live Mode requires explicit enable checkbox.\n• Per-trade confirmation option for extra safety.\n"
       "• Cannot switch to Live without confirming.\n• Clear visual warnings when Live mode is selected.\n"
       "• Settings are saved with safety checks."},
      {"📈 Simulation Realism",
       "Options to make paper trading more realistic:\n\n"
       "• Slippage: Simulates price movement between order and fill.\n"
       "• Delay: Adds artificial latency like real exchanges.\n• Adjust these to match real-world conditions.\n"
       "• Helps prepare for live trading challenges.\n• More realistic simulations = better strategy validation."},
      {"⚠️ Risk Management",
       "Daily loss limits and trade counts to protect capital.\n\n"
       "• **Max Daily Loss**: Stop trading when daily P&L hits this level.\n"
       "• **Max Trades/Day**: Hard limit on number of entries.\n"
       "• **Daily Target**: Visual progress indicator for profit goals."},
      {"📈 Multi-Timeframe Filter",
       "Confirms trend direction across multiple timeframes.\n\n"
       "• Uses EMA 9/21 crossovers on multiple timeframes.\n"
       "• Requires configurable number of timeframes to agree.\n"
       "• Reduces false entries during conflicting trends."},
      {"🎯 Signal Confidence",
       "Weighted voting system for signal groups.\n\n"
       "• Each rule can have a weight (default 1.0).\n• Confidence = passed_weight / total_weight.\n"
       "• Signals below min_confidence are suppressed."},
  };
  return cards;
}

QLabel* description(const QString& text, bool indented) {
  auto* l = new QLabel(text);
  l->setWordWrap(true);
  l->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_XS}pt; ${I}",
                                      {{"I", indented ? fill_active_tokens("margin-left: ${PAD_XL}px;").toStdString()
                                                      : std::string()}}));
  return l;
}

// Only the pair ${ opens a placeholder and the first } after it ends it, so the plain braces of
// the style rules pass through: in "width: ${ICON_LG}px; }" the last brace stays. The text is
// filled from the active tokens at each call and nothing is cached.
QString input_style() {
  return fill_active_tokens(
      "QComboBox, QSpinBox, QDoubleSpinBox { background-color: ${BG_INPUT}; color: ${TEXT_MAIN}; "
      "border: 1px solid ${BORDER}; border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px ${PAD_MD}px; "
      "min-height: ${INPUT_HEIGHT}px; font-size: ${SIZE_BODY}pt; }"
      "QComboBox:hover, QSpinBox:focus, QDoubleSpinBox:focus { border-color: ${BORDER_FOCUS}; }"
      "QComboBox::drop-down { border: none; width: ${ICON_LG}px; }"
      "QComboBox QAbstractItemView { background-color: ${BG_PANEL}; color: ${TEXT_MAIN}; "
      "border: 1px solid ${BORDER}; selection-background-color: ${BG_SELECTED}; }"
      "QSpinBox::up-button, QSpinBox::down-button, QDoubleSpinBox::up-button, QDoubleSpinBox::down-button { "
      "background-color: ${BG_HOVER}; width: ${ICON_MD}px; border: none; }"
      "QSpinBox::up-button:hover, QSpinBox::down-button:hover, QDoubleSpinBox::up-button:hover, "
      "QDoubleSpinBox::down-button:hover { background-color: ${BORDER}; }");
}

QString check_style() {
  return fill_active_tokens(
      "QCheckBox { color: ${TEXT_MAIN}; font-size: ${SIZE_BODY}pt; spacing: ${GAP_SM}px; }"
      "QCheckBox::indicator { width: ${ICON_MD}px; height: ${ICON_MD}px; border: 2px solid ${BORDER}; "
      "border-radius: ${RADIUS_SM}px; }"
      "QCheckBox::indicator:checked { background-color: ${BLUE}; border-color: ${BLUE}; }"
      "QCheckBox::indicator:hover { border-color: ${BORDER_FOCUS}; }");
}

}  // namespace

TradingModeSettingGUI::TradingModeSettingGUI(QWidget* parent, std::shared_ptr<TradingModeSetting> trading_mode_setting,
                                             std::shared_ptr<TradingApp> app,
                                             std::shared_ptr<EngineCallRunner> engine_calls,
                                             TradingModeTimings timings, PopupTestHooks hooks)
    : PopupBase(popup_modules::kTradingMode, parent, QSize(860, 700), QSize(850, 750), 0, std::move(hooks)),
      model_(std::move(trading_mode_setting)),
      app_(std::move(app)),
      engine_calls_(std::move(engine_calls)),
      timings_(timings) {
  // A std::exception from building ends in the error dialog, not in a half-built one.
  // _load_settings and apply_theme catch their own, so a failure there is logged and the dialog
  // still opens.
  try {
    _safe_defaults_init();
    if (!model_) {
      trading_mode_setting_gui_log().warning("[TradingModeSettingGUI] No trading mode setting given; using a default model");
      model_ = std::make_shared<TradingModeSetting>();
    }
    setMinimumSize(850, 750);
    resize(850, 750);
    _init_ui();
    maybe_fail("apply_theme");
    apply_theme();
    _load_settings();
    trading_mode_setting_gui_log().info("TradingModeSettingGUI initialized");
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().critical("[TradingModeSettingGUI.__init__] Failed: {}", e.what());
    // Clears the widget pointers before the error dialog is made, so set_status, _update_ui_state
    // and _load_settings, which test them for null, no longer touch the old widgets.
    drop_widgets();
    _create_error_dialog(parent);
  }
}

TradingModeSettingGUI::~TradingModeSettingGUI() = default;

// --- building ----------------------------------------------------------------------------

void TradingModeSettingGUI::_init_ui() {
  maybe_fail("_init_ui");
  status_label = new QLabel;
  QHBoxLayout* row = _build_tabs_over_status(status_label);
  tabs = tab_widget_;
  apply_btn = _create_modern_button("Apply", false, "✅");
  save_btn = _create_modern_button("Save Settings", true, "💾");
  row->addWidget(apply_btn);
  row->addWidget(save_btn);
  connect(apply_btn, &QPushButton::clicked, this, [this] { _apply_settings(); });
  connect(save_btn, &QPushButton::clicked, this, [this] { _save_settings(); });
}

QTabWidget* TradingModeSettingGUI::_create_modern_tabs() {
  auto* t = new QTabWidget(this);
  // Makes the page shown in place of a tab that could not be built. Plain text format keeps Qt
  // from reading the exception's message as rich text, so a < in it is shown as it is.
  auto failed_tab = [](const char* what, const std::exception& e) {
    auto* text = new QLabel(QString("❌ Error building ") + what + " tab: " + e.what());
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    text->setStyleSheet(fill_active_tokens("color: ${RED}; padding: ${PAD_XL}px; margin: ${PAD_XL}px;"));
    return transparent_scroll(text);
  };
  // Each tab has its own try, so one failure leaves the other tab usable, and the failed one still
  // takes its place: Mode is index 0 and Info index 1 either way. Without a mode tab the widget
  // pointers may be null, which is why the readers below test them.
  try {
    t->addTab(_build_mode_tab(), "🎮 Mode");
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI._build_mode_tab] Failed: {}", e.what());
    t->addTab(failed_tab("mode", e), "🎮 Mode");
  }
  try {
    t->addTab(_build_info_tab(), "ℹ️ Info");
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI._build_info_tab] Failed: {}", e.what());
    t->addTab(failed_tab("information", e), "ℹ️ Info");
  }
  return t;
}

QWidget* TradingModeSettingGUI::_build_mode_tab() {
  maybe_fail("_build_mode_tab");
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing((*_sp())["GAP_LG"]);
  const QString header_css = fill_active_tokens("color: ${TEXT_MAIN}; font-size: ${SIZE_MD}pt; font-weight: ${WEIGHT_BOLD};");
  auto card_with = [&](const QString& title) {
    auto* card = new ModernCard(nullptr, false);
    auto* l = new QVBoxLayout(card);
    l->setSpacing((*_sp())["GAP_MD"]);
    auto* h = new QLabel(title);
    h->setStyleSheet(header_css);
    l->addWidget(h);
    return std::make_pair(card, l);
  };

  auto [mode_card, ml] = card_with("🎮 Trading Mode");
  mode_combo = new QComboBox;
  // The TradingMode value travels as item data, and findData and currentData work on it, so labels
  // may change freely. PAPER stands at index 0, which _load_settings falls back to when the stored
  // mode is not in the list; another item placed first would change that fallback.
  mode_combo->addItem("🖥️ Simulation (Paper Trading)", static_cast<int>(TradingMode::PAPER));
  mode_combo->addItem("💰 Live Trading", static_cast<int>(TradingMode::LIVE));
  mode_combo->addItem("📊 Backtest", static_cast<int>(TradingMode::BACKTEST));
  mode_combo->setStyleSheet(input_style());
  ml->addWidget(mode_combo);
  ml->addWidget(description("• Simulation: Test strategies with virtual money\n"
                            "• Live: Real trading with actual funds (requires safety checks)\n"
                            "• Backtest: Run strategy on historical data",
                            false));
  auto* warn = new ModernCard(nullptr, false);
  warning_card = warn;
  auto* wl = new QHBoxLayout(warn);
  const int pad_sm = (*_sp())["PAD_SM"];
  wl->setContentsMargins(pad_sm, pad_sm, pad_sm, pad_sm);
  auto* icon = new QLabel("⚠️");
  // The object names are what the style sheet in _update_ui_state selects on; a renamed label
  // would lose its red text or its icon font. The card starts hidden and is shown only under LIVE.
  icon->setObjectName("warningIcon");
  warning_text = new QLabel;
  warning_text->setObjectName("warningText");
  warning_text->setWordWrap(true);
  wl->addWidget(icon);
  wl->addWidget(warning_text, 1);
  warn->setVisible(false);
  ml->addWidget(warn);
  layout->addWidget(mode_card);

  auto [safety_card, sl] = card_with("🛡️ Safety Settings");
  live_switch = new QCheckBox("✅ Enable live trading (off by default for safety)");
  live_switch->setToolTip("Must be checked to allow any live trades");
  live_switch->setStyleSheet(check_style());
  sl->addWidget(live_switch);
  sl->addWidget(description(
      "Safety switch for live trading. Must be explicitly enabled to prevent accidental real-money trades.", true));
  confirm_check = new QCheckBox("⚠️ Confirm each live trade before execution");
  // The order path never asks, so the box must not suggest it does.
  confirm_check->setEnabled(false);
  confirm_check->setToolTip("Not enforced yet: live orders are placed without a per-trade question.");
  confirm_check->setStyleSheet(check_style());
  sl->addWidget(confirm_check);
  sl->addWidget(description("When enabled, you'll be prompted to approve each trade before it's sent to the exchange. "
                            "Recommended for beginners and when testing new strategies.",
                            true));
  layout->addWidget(safety_card);

  auto [sim_card, siml] = card_with("📊 Simulation Settings");
  // Kept as a member because _update_ui_state greys it out under LIVE. The disabled boxes keep
  // their values, and _validate_and_save still stores them.
  simulation_card = sim_card;
  auto* form = new QFormLayout;
  form->setSpacing((*_sp())["GAP_MD"]);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  balance_spin = new QDoubleSpinBox;
  balance_spin->setDecimals(2);
  balance_spin->setRange(1000, 10000000);
  balance_spin->setSingleStep(10000);
  balance_spin->setPrefix("₹ ");
  balance_spin->setValue(100000);
  slippage_check = new QCheckBox("📉 Simulate slippage");
  slippage_spin = new QDoubleSpinBox;
  slippage_spin->setDecimals(2);
  slippage_spin->setRange(0, 1);
  slippage_spin->setSingleStep(0.01);
  slippage_spin->setSuffix(" %");
  slippage_spin->setValue(0.05);
  delay_check = new QCheckBox("⏱️ Simulate order delay");
  delay_spin = new QSpinBox;
  // _load_settings clamps the stored delay to the same 0 to 5000, so the two must change together.
  delay_spin->setRange(0, 5000);
  delay_spin->setSingleStep(100);
  delay_spin->setSuffix(" ms");
  delay_spin->setValue(500);
  // The list type is spelled out because QDoubleSpinBox and QSpinBox pointers differ, and a plain
  // braced list needs one common type to be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{balance_spin, slippage_spin, delay_spin})
    w->setStyleSheet(input_style());
  for (QCheckBox* c : {slippage_check, delay_check}) c->setStyleSheet(check_style());
  form->addRow("Initial Balance:", balance_spin);
  form->addRow("", slippage_check);
  form->addRow("Slippage:", slippage_spin);
  form->addRow("", delay_check);
  form->addRow("Delay:", delay_spin);
  siml->addLayout(form);
  siml->addWidget(description(
      "Starting virtual capital for paper trading. Used to simulate position sizing and track performance metrics.",
      false));
  siml->addWidget(description("Simulates the difference between expected and actual fill price. 0.05% = 5 paise per "
                              "₹100. Helps make backtests more realistic.",
                              true));
  siml->addWidget(description("Simulates network latency and exchange processing time. Higher values = more realistic "
                              "but slower execution.",
                              true));
  layout->addWidget(sim_card);
  layout->addStretch();

  // Connected after the items are in: the first addItem moves the index from -1 to 0 and would
  // otherwise call _update_ui_state while the safety and simulation cards do not exist yet. Only
  // these two widgets decide the buttons and the warning; the simulation figures are just read at
  // Apply or Save.
  connect(mode_combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { _on_mode_changed(); });
  connect(live_switch, &QCheckBox::toggled, this, [this] { _update_ui_state(); });
  return transparent_scroll(page);
}

QWidget* TradingModeSettingGUI::_build_info_tab() {
  maybe_fail("_build_info_tab");
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing((*_sp())["GAP_MD"]);
  for (const auto& [title, body] : mode_info_cards()) {
    try {
      layout->addWidget(info_card(title, body));
    } catch (const std::exception& e) {
      trading_mode_setting_gui_log().error("Failed to create info card for {}: {}", title, e.what());
    }
  }
  layout->addStretch();
  return transparent_scroll(page);
}

// --- state -------------------------------------------------------------------------------

void TradingModeSettingGUI::_load_settings() {
  if (!model_) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI._load_settings] No trading mode setting to load");
    return;
  }
  // Setting the widgets fires their signals, so _update_ui_state can run on half-loaded values:
  // for LIVE with the switch on it first disables the buttons, then enables them once the box is
  // checked. The explicit call at the end is needed when no signal fires, as with PAPER at index 0
  // and the switch off.
  try {
    if (mode_combo) {
      const int index = mode_combo->findData(static_cast<int>(model_->mode()));
      mode_combo->setCurrentIndex(index >= 0 ? index : 0);
    }
    if (live_switch) live_switch->setChecked(model_->allow_live_trading());
    if (confirm_check) confirm_check->setChecked(model_->confirm_live_trades());
    if (balance_spin) balance_spin->setValue(model_->paper_balance() > 0 ? model_->paper_balance() : 100000.0);
    if (slippage_check) slippage_check->setChecked(model_->simulate_slippage());
    if (slippage_spin) slippage_spin->setValue(model_->slippage_percent());
    if (delay_check) delay_check->setChecked(model_->simulate_delay());
    // Clamped as a long long before the cast, since a value beyond int would narrow to a different
    // number; 9000 gives 5000 and -20 gives 0.
    if (delay_spin) delay_spin->setValue(static_cast<int>(std::clamp<long long>(model_->delay_ms(), 0, 5000)));
    _update_ui_state();
    trading_mode_setting_gui_log().debug("Settings loaded into UI");
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI._load_settings] Failed: {}", e.what());
  }
}

void TradingModeSettingGUI::_on_mode_changed() {
  try {
    _update_ui_state();
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI._on_mode_changed] Failed: {}", e.what());
  }
}

void TradingModeSettingGUI::_update_ui_state() {
  if (!mode_combo) {
    trading_mode_setting_gui_log().warning("[TradingModeSettingGUI._update_ui_state] No mode selector");
    return;
  }
  try {
    // One pass settles what depends on mode and switch: LIVE with the switch off shows the
    // reminder and disables both buttons; LIVE with it on shows the real-money text and enables
    // them; PAPER and BACKTEST hide the warning and enable them, whatever the switch says.
    const bool live = mode_combo->currentData().toInt() == static_cast<int>(TradingMode::LIVE);
    const bool switch_on = live_switch && live_switch->isChecked();
    if (warning_card) {
      warning_card->setVisible(live);
      warning_text->setText(live && !switch_on ? "⚠️ Check 'Enable live trading' to save LIVE mode"
                                               : "⚠️ LIVE MODE - Real money will be used!");
      warning_card->setStyleSheet(fill_active_tokens(
          "QFrame#modernCard { background-color: ${BG_ROW_B}; border: 1px solid ${RED}; "
          "border-radius: ${RADIUS_MD}px; padding: ${PAD_SM}px; }"
          "QLabel#warningText { color: ${RED}; font-weight: ${WEIGHT_BOLD}; background: transparent; border: none; }"
          "QLabel#warningIcon { font-family: ${FONT_UI}; font-size: ${SIZE_LG}pt; background: transparent; "
          "border: none; }"));
    }
    if (simulation_card) simulation_card->setEnabled(!live);
    const bool allowed = !live || switch_on;
    if (apply_btn) apply_btn->setEnabled(allowed);
    if (save_btn) save_btn->setEnabled(allowed);
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI._update_ui_state] Failed: {}", e.what());
  }
}

void TradingModeSettingGUI::set_status(const QString& text, const char* colour_token) {
  // After drop_widgets there is no label, so a status that arrives late is dropped quietly.
  // colour_token may be null: apply_theme passes none when it sets the current text again.
  if (!status_label) return;
  status_label->setText(text);
  status_label->setStyleSheet(status_line_style(colour_token));
}

// --- apply and save ----------------------------------------------------------------------

void TradingModeSettingGUI::_apply_settings() { run(false); }
void TradingModeSettingGUI::_save_settings() { run(true); }

void TradingModeSettingGUI::run(bool save) {
  // Bars a second run while the first is still in _validate_and_save, whose questions may wait on
  // the user, and during the delay after a successful Save.
  if (_save_in_progress) {
    trading_mode_setting_gui_log().warning("Save already in progress");
    return;
  }
  _save_in_progress = true;
  try {
    set_status(save ? "⏳ Saving settings..." : "⏳ Applying settings...", "BLUE");
    if (_validate_and_save()) {
      set_status(save ? "✓ Settings saved successfully!" : "✓ Settings applied successfully!", "GREEN");
      if (save) {
        trading_mode_setting_gui_log().info("Settings saved successfully, closing dialog");
        // The flag stays set: further clicks do nothing until the dialog closes.
        QTimer::singleShot(timings_.accept_delay_ms, this, [this] {
          // With this as context object the timer dies with the dialog. The test covers a dialog
          // that still exists but was closed: closed 400 ms into the default 1000, cleanup has set
          // cleaned_ and accept is not called.
          if (!cleaned_ && isVisible()) accept();
        });
        return;
      }
      trading_mode_setting_gui_log().info("Settings applied successfully");
    } else {
      set_status(save ? "✗ Failed to save settings" : "✗ Failed to apply settings", "RED");
    }
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI.{}] Failed: {}", save ? "_save_settings" : "_apply_settings", e.what());
    set_status(QString("✗ Error: ") + e.what(), "RED");
  }
  // Reached after Apply, a refusal or an exception, so the user can try again; a successful Save
  // has returned above with the flag still true.
  _save_in_progress = false;
}

bool TradingModeSettingGUI::_validate_and_save() {
  if (!model_) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI._validate_and_save] Trading mode setting object is not initialized");
    critical(this, "Error", "Trading mode setting object is not initialized");
    return false;
  }
  try {
    // Without a mode tab the stored mode is kept; if that is LIVE, the missing switch counts as
    // off and the call is refused.
    const auto mode = mode_combo ? static_cast<TradingMode>(mode_combo->currentData().toInt()) : model_->mode();
    if (mode == TradingMode::LIVE) {
      if (!live_switch || !live_switch->isChecked()) {
        warning(this, "Safety Check",
                "You must check 'Enable live trading' to use LIVE mode.\n\n"
                "This is a safety feature to prevent accidental live trading.");
        return false;
      }
      // Asked for LIVE even when the model is LIVE already, so storing another balance in LIVE
      // mode needs the confirmation as well.
      if (!confirm_live_trading(this)) return false;
    }
    // An open position keeps the mode it was entered in; say so before storing.
    const PositionSnapshot position = state_manager().get_position_snapshot();
    if (position.current_position) {
      // The held mode is read from the orders, not from the model, which may have been changed
      // since the entry. One order that is not PAPER makes the position Live: PAPER and LIVE
      // together give Live; no orders at all give Paper.
      bool any_live = false;
      for (const auto& record : state_manager().get_state().orders()) any_live = any_live || record.mode != "PAPER";
      const std::string held = any_live ? "Live" : "Paper";
      if (std::string(trading_mode_text(mode)) != held) {
        const QString text = QString("A %1 position is open in %2 mode. It keeps that mode until it closes; the new "
                                     "mode applies from the next entry.\n\nContinue?")
                                 .arg(QString::fromStdString(*position.current_position), QString::fromStdString(held));
        if (!question_default_no(this, "Open Position", text)) return false;
      }
    }
    // The questions all lie above this line, so a No leaves the model as it was. The switch is
    // stored in each mode, not just LIVE, so it may be on under PAPER.
    model_->set_mode(mode);
    if (live_switch) model_->set_allow_live_trading(live_switch->isChecked());
    if (balance_spin) model_->set_paper_balance(balance_spin->value());
    if (slippage_check) model_->set_simulate_slippage(slippage_check->isChecked());
    if (slippage_spin) model_->set_slippage_percent(slippage_spin->value());
    if (delay_check) model_->set_simulate_delay(delay_check->isChecked());
    if (delay_spin) model_->set_delay_ms(delay_spin->value());
    // confirm_live_trades is written back as stored (the box is not editable).
    if (!model_->save()) {
      trading_mode_setting_gui_log().error("Failed to save settings to file");
      critical(this, "Error", "Failed to save settings to file");
      return false;
    }
    // Emitted after the save has succeeded, so receivers find the stored values in the model. The
    // engine refresh is posted afterwards, and they cannot count on it having run.
    emit mode_saved();
    if (app_) {
      if (!engine_calls_) engine_calls_ = std::make_shared<EngineCallRunner>();
      // The job holds its own shared copy of the engine and the mode's text, not this: cleanup may
      // reset app_, or the dialog may be gone, before the worker gets to it.
      auto app = app_;
      const std::string mode_text(trading_mode_text(mode));
      engine_calls_->post([app, mode_text] {
        // The outer try no longer covers the job once it runs on the worker, so it needs its own;
        // a failed refresh is logged and the settings stay saved.
        try {
          app->refresh_settings_live();
          trading_mode_setting_gui_log().info("[TradingModeSettingGUI] Trading app refreshed after mode change (mode={})", mode_text);
        } catch (const std::exception& e) {
          trading_mode_setting_gui_log().error("[TradingModeSettingGUI] Failed to refresh trading app: {}", e.what());
        }
      });
    }
    return true;
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI._validate_and_save] Failed: {}", e.what());
    critical(this, "Error", QString("Failed to save settings: ") + e.what());
    return false;
  }
}

// --- theme, close, cleanup ---------------------------------------------------------------

void TradingModeSettingGUI::apply_theme(const QString&) {
  try {
    if (is_error_card() || cleaned_) return;
    set_status(status_label ? status_label->text() : QString(), nullptr);
    if (tabs) tabs->setStyleSheet(settings_tab_style());
    if (save_btn) {
      // The appended rule comes later in the sheet and so wins over a min-width set by
      // button_style, leaving the width to setMinimumWidth.
      save_btn->setStyleSheet(button_style(true) + fill_active_tokens("QPushButton { min-width: 0; }"));
      save_btn->setMinimumWidth(140);
    }
    if (apply_btn) {
      apply_btn->setStyleSheet(button_style(false));
      apply_btn->setMinimumWidth(120);
    }
    _update_ui_state();
    trading_mode_setting_gui_log().debug("[TradingModeSettingGUI.apply_theme] Applied theme");
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI.apply_theme] Failed: {}", e.what());
  }
}

void TradingModeSettingGUI::closeEvent(QCloseEvent* event) {
  try {
    // This also logs when the user closes during the wait after a successful Save, since the flag
    // is still set then.
    if (_save_in_progress) trading_mode_setting_gui_log().warning("Closing while save in progress");
    cleanup();
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI.closeEvent] Failed: {}", e.what());
  }
  QDialog::closeEvent(event);
}

void TradingModeSettingGUI::drop_widgets() {
  // Only forgets the pointers; the widgets belong to their Qt parents and are deleted with them. A
  // new widget member has to be cleared here too, or the null tests would pass on a stale pointer.
  mode_combo = nullptr;
  live_switch = confirm_check = slippage_check = delay_check = nullptr;
  balance_spin = slippage_spin = nullptr;
  delay_spin = nullptr;
  warning_card = simulation_card = nullptr;
  warning_text = status_label = nullptr;
  apply_btn = save_btn = nullptr;
  tabs = nullptr;
}

void TradingModeSettingGUI::cleanup() {
  if (cleaned_) return;
  try {
    trading_mode_setting_gui_log().info("[TradingModeSettingGUI] Starting cleanup");
    // Set before anything is released, so apply_theme and the accept timer already see a closed
    // dialog. Resetting app_ gives up this dialog's share of the engine only; a refresh already
    // posted holds its own copy.
    cleaned_ = true;
    model_.reset();
    app_.reset();
    drop_widgets();
    trading_mode_setting_gui_log().info("[TradingModeSettingGUI] Cleanup completed");
  } catch (const std::exception& e) {
    trading_mode_setting_gui_log().error("[TradingModeSettingGUI.cleanup] Error: {}", e.what());
  }
}

}  // namespace kestrelvane
