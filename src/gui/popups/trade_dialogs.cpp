/*
 * Builds the modal dialogs of an open trade: two that change the take-profit or stop-loss
 * percentage, and one that asks before an exit. They share a base with the theme handling and the
 * builders for headers, rows and buttons. The two level dialogs are one class driven by a constant
 * table of texts, field names and a direction. It previews the price level on every edit, and on
 * Apply checks the input and writes percentage and level to the trade state. The exit dialog
 * changes no state; it only ends as accepted or rejected.
 */
#include "gui/gui_logging.h"
#include "gui/popups/trade_dialogs.h"

#include <QDoubleValidator>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "Utils/number_format.h"
#include "Utils/value.h"
#include "data/trade_state_manager.h"
#include "gui/qt_convert.h"
#include "gui/screen_fit.h"
#include "gui/token_template.h"

namespace kestrelvane {
namespace {

const Logger& trade_dialogs_log() {
  static const Logger logger = get_logger("gui.popups.trade_dialogs");
  return logger;
}

QString rupee_text(double value) { return QStringLiteral("₹") + to_qstring(fixed(value, 2)); }

// The input's text as a number; nothing for an empty or non-numeric text.
std::optional<double> number_of(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// --- base -----------------------------------------------------------------------------------

_ThemedDialog::_ThemedDialog(QWidget* parent) : QDialog(parent) {
  // Blocks the application's other windows while the dialog is open.
  setModal(true);
  // Replaces the whole set of window flags, leaving a dialog with a close button as the only one
  // asked for.
  setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
  keep_on_screen(this);
  // Both signals lead to the same refill because the sheet mixes colours with a font size. The
  // constructor applies no sheet itself: each dialog calls _apply_base_theme() for the first one.
  connect(&theme_manager(), &ThemeManager::theme_changed, this, [this] { _apply_base_theme(); });
  connect(&theme_manager(), &ThemeManager::density_changed, this, [this] { _apply_base_theme(); });
}

QString _ThemedDialog::colour(const char* token) const { return to_qstring((*_c())[token]); }

// Set on the dialog, the sheet reaches all its children. A sheet set on a child itself takes
// precedence, so the labels and buttons built below can differ from it.
void _ThemedDialog::_apply_base_theme() {
  setStyleSheet(fill_active_tokens(R"(QDialog { background-color: ${BG_MAIN}; }
QLabel { background: transparent; border: none; }
QLineEdit {
    background-color: ${BG_INPUT};
    color: ${TEXT_MAIN};
    border: 1px solid ${BORDER};
    border-radius: 4px;
    padding: 6px 10px;
    font-size: ${SIZE_BODY}pt;
    selection-background-color: ${BG_SELECTED};
}
QLineEdit:focus { border: 1px solid ${BORDER_FOCUS}; }
)"));
}

// The line is the background of a frame one pixel high; the frame's own border is switched off so
// that it adds nothing.
QFrame* _ThemedDialog::_make_separator() {
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::NoFrame);
  line->setFixedHeight(1);
  line->setStyleSheet(fill_active_tokens("background-color: ${BORDER}; border: none;"));
  return line;
}

// Returns one widget holding the title, the optional subtitle and a closing line, so the caller
// adds it as a single item.
QWidget* _ThemedDialog::_make_header(const QString& icon, const QString& title, const QString& subtitle) {
  auto* block = new QWidget(this);
  auto* layout = new QVBoxLayout(block);
  layout->setContentsMargins(0, 0, 0, (*_sp())["GAP_SM"]);
  layout->setSpacing((*_sp())["GAP_XS"]);
  auto* heading = new QLabel(icon + QStringLiteral("  ") + title, block);
  heading->setObjectName("dialogTitle");
  heading->setStyleSheet(fill_active_tokens(
      "color: ${TEXT_MAIN}; font-size: ${SIZE_XL}pt; font-weight: ${WEIGHT_HEAVY};"));
  layout->addWidget(heading);
  // No label is made for an empty subtitle, as it would still take up spacing.
  if (!subtitle.isEmpty()) {
    auto* sub = new QLabel(subtitle, block);
    sub->setObjectName("dialogSubtitle");
    sub->setWordWrap(true);
    sub->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt;"));
    layout->addWidget(sub);
  }
  layout->addWidget(_make_separator());
  return block;
}

// The labels get the dialog as parent at once, but the returned layout has none: the caller must
// add it to another layout, which then owns it.
QHBoxLayout* _ThemedDialog::_make_info_row(const QString& label, const QString& value, const QString& value_colour) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  auto* name = new QLabel(label, this);
  name->setStyleSheet(fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt;"));
  auto* shown = new QLabel(value, this);
  // The name is built from the caption so that ExitConfirmDialog::row_value() can find the value.
  // Captions therefore have to be unique within a dialog, and changing one changes the lookup.
  shown->setObjectName(QStringLiteral("row:") + label);
  shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // VALUE is no theme token but is passed in alongside; without a colour from the caller the
  // normal text colour is used.
  shown->setStyleSheet(fill_active_tokens("color: ${VALUE}; font-size: ${SIZE_SM}pt; font-weight: ${WEIGHT_BOLD};",
                                          {{"VALUE", to_std(value_colour.isEmpty() ? colour("TEXT_MAIN") : value_colour)}}));
  row->addWidget(name);
  row->addStretch();
  row->addWidget(shown);
  return row;
}

// `danger` is tested first and wins if both flags are set; with neither, the button gets the
// neutral look.
QPushButton* _ThemedDialog::_make_btn(const QString& text, bool primary, bool danger) {
  auto* button = new QPushButton(text, this);
  button->setCursor(Qt::PointingHandCursor);
  button->setMinimumWidth(100);
  button->setMinimumHeight((*_sp())["BTN_HEIGHT_SM"] + 6);
  const char* look = nullptr;
  if (danger) {
    look = R"(QPushButton { background-color: ${RED}; color: ${TEXT_INVERSE}; border: none; }
QPushButton:hover { background-color: ${RED_BRIGHT}; }
QPushButton:pressed { background-color: ${RED}; })";
  } else if (primary) {
    look = R"(QPushButton { background-color: ${BLUE}; color: ${TEXT_INVERSE}; border: none; }
QPushButton:hover { background-color: ${BORDER_FOCUS}; }
QPushButton:pressed { background-color: ${BLUE}; }
QPushButton:disabled { background-color: ${BG_HOVER}; color: ${TEXT_DISABLED}; })";
  } else {
    look = R"(QPushButton { background-color: ${BG_HOVER}; color: ${TEXT_MAIN}; border: 1px solid ${BORDER}; }
QPushButton:hover { background-color: ${BORDER}; })";
  }
  // The shape and font rules are shared, so they are joined to whichever look was chosen instead
  // of being repeated in each.
  button->setStyleSheet(fill_active_tokens(
      std::string(look) + R"(
QPushButton { border-radius: ${RADIUS_SM}px; padding: ${PAD_XS}px ${PAD_LG}px; font-size: ${SIZE_SM}pt;
              font-weight: ${WEIGHT_BOLD}; })"));
  // Never narrower than its text, whatever share of the row it is given.
  button->ensurePolished();
  // The size hint is right only after ensurePolished() has applied the sheet, since padding and
  // font come from there. A hint of 140 gives a minimum of 140, one of 70 gives 100.
  button->setMinimumWidth(std::max(100, button->sizeHint().width()));
  return button;
}

// --- modify dialogs -------------------------------------------------------------------------

const LevelDialogLook ModifyTPDialog::kLook{"ModifyTPDialog",
                                            "Modify Take-Profit",
                                            "🎯",
                                            "Adjust TP % for the current trade",
                                            "Current TP",
                                            "Current TP %",
                                            "New Take-Profit %",
                                            "→ New TP target: ₹",
                                            "GREEN",
                                            "TP",
                                            "tp_percentage",
                                            "tp_point",
                                            1.0,
                                            false};

// The values are positional, in the same order as in the take-profit table. The stop-loss differs
// at the end: the direction of -1 puts the level below the entry price, and `true` makes
// _on_apply() refuse 100 % and more.
const LevelDialogLook ModifySLDialog::kLook{"ModifySLDialog",
                                            "Modify Stop-Loss",
                                            "🛑",
                                            "Adjust SL % for the current trade",
                                            "Current SL",
                                            "Current SL %",
                                            "New Stop-Loss %",
                                            "→ New SL trigger: ₹",
                                            "RED",
                                            "SL",
                                            "stoploss_percentage",
                                            "stop_loss",
                                            -1.0,
                                            true};

ModifyTPDialog::ModifyTPDialog(QWidget* parent) : ModifyLevelDialog(kLook, parent) {}
ModifySLDialog::ModifySLDialog(QWidget* parent) : ModifyLevelDialog(kLook, parent) {}

QString ModifyLevelDialog::percent_text(double percent) {
  const std::string one = fixed(percent, 1);
  if (parse_decimal(one) == percent) return to_qstring(one);
  return to_qstring(py_float(percent));
}

// The direction decides the side of the entry price. From an entry of 200, a take-profit of 15 %
// gives 200 * 1.15 = 230 and a stop-loss of 10 % gives 200 * 0.90 = 180.
double ModifyLevelDialog::level_for(double entry, double percent) const {
  return entry * (1.0 + look_.direction * percent / 100.0);
}

ModifyLevelDialog::ModifyLevelDialog(const LevelDialogLook& look, QWidget* parent) : _ThemedDialog(parent), look_(look) {
  setWindowTitle(QString::fromUtf8(look.window_title));
  setFixedWidth(360);
  _apply_base_theme();
  // Kept for the dialog's lifetime: the rows and the preview use the entry price of this moment,
  // whereas _on_apply() reads it again.
  snapshot_ = state_manager().get_position_snapshot();
  const bool tp = look.direction > 0;
  // The stop-loss percentage is shown without its sign, because level_for() adds the direction
  // itself and the input takes positive numbers only.
  const double stored = tp ? state_manager().get_state().tp_percentage()
                           : std::fabs(state_manager().get_state().stoploss_percentage());
  const QString accent = colour(look.colour_token);

  auto* layout = new QVBoxLayout(this);
  const int pad = (*_sp())["PAD_LG"];
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing((*_sp())["GAP_MD"]);
  layout->addWidget(_make_header(QString::fromUtf8(look.icon), QString::fromUtf8(look.window_title),
                                 QString::fromUtf8(look.subtitle)));
  // Without an entry price the row is left out, and the preview stays empty as well.
  if (snapshot_.current_buy_price) {
    layout->addLayout(_make_info_row(QStringLiteral("Entry Price"), rupee_text(*snapshot_.current_buy_price)));
  }
  const std::optional<double> level = tp ? snapshot_.tp_point : snapshot_.stop_loss;
  // The present level has a row only if one is set; the percentage below is shown either way.
  if (level) layout->addLayout(_make_info_row(QString::fromUtf8(look.level_label), rupee_text(*level), accent));
  const QString shown = percent_text(stored);
  layout->addLayout(_make_info_row(QString::fromUtf8(look.percent_label), shown + "%", accent));
  layout->addWidget(_make_separator());

  auto* input_label = new QLabel(QString::fromUtf8(look.input_label), this);
  input_label->setStyleSheet(
      fill_active_tokens("color: ${TEXT_DIM}; font-size: ${SIZE_SM}pt; font-weight: ${WEIGHT_BOLD};"));
  layout->addWidget(input_label);

  input_ = new QLineEdit(shown, this);
  input_->setPlaceholderText(QStringLiteral("e.g. ") + shown);
  // A validator limits typing but does not guard the Apply button: 0.05, under the lower bound,
  // can still be entered as an unfinished number. That is why _on_apply() checks the value itself.
  auto* validator = new QDoubleValidator(0.1, 100.0, 2, input_);
  // Rules out exponents such as "1e1".
  validator->setNotation(QDoubleValidator::StandardNotation);
  // Keeps the decimal point the same as in number_of(), whatever the user's locale; a comma
  // accepted here would fail there.
  validator->setLocale(QLocale::c());
  input_->setValidator(validator);
  input_->selectAll();
  layout->addWidget(input_);

  preview_ = new QLabel(this);
  preview_->setObjectName("preview");
  preview_->setStyleSheet(fill_active_tokens(
      "color: ${ACCENT}; font-size: ${SIZE_SM}pt; font-weight: ${WEIGHT_BOLD};", {{"ACCENT", to_std(accent)}}));
  layout->addWidget(preview_);
  // The input already had its text before this connection, so no signal came for it and the first
  // preview is made by hand on the next line.
  connect(input_, &QLineEdit::textChanged, this, [this] { _update_preview(); });
  _update_preview();

  layout->addSpacing((*_sp())["GAP_SM"]);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing((*_sp())["GAP_SM"]);
  cancel_btn_ = _make_btn(QStringLiteral("Cancel"));
  apply_btn_ = _make_btn(QStringLiteral("Apply"), true);
  // Enter applies the value, unlike in the exit dialog, where it cancels.
  apply_btn_->setDefault(true);
  connect(cancel_btn_, &QPushButton::clicked, this, &QDialog::reject);
  connect(apply_btn_, &QPushButton::clicked, this, [this] { _on_apply(); });
  buttons->addWidget(cancel_btn_);
  buttons->addWidget(apply_btn_);
  layout->addLayout(buttons);
}

// Shows a level only for a positive number and a non-zero entry price; in any other case the label
// is cleared, so no outdated price stays beside a half-typed input. With an entry of 200 and "15"
// typed, the take-profit preview ends in 230.00.
void ModifyLevelDialog::_update_preview() {
  const auto p = number_of(input_->text());
  const auto entry = snapshot_.current_buy_price;
  if (p && entry && *entry != 0.0 && *p > 0) {
    preview_->setText(QString::fromUtf8(look_.preview_prefix) + to_qstring(fixed(level_for(*entry, *p), 2)));
  } else {
    preview_->clear();
  }
}

// Borrows the preview label, so the next edit of the input replaces the message with a preview or
// clears it.
void ModifyLevelDialog::_show_error(const QString& message) {
  if (!error_shown_) {
    error_shown_ = true;
    preview_->setStyleSheet(
        fill_active_tokens("color: ${RED}; font-size: ${SIZE_SM}pt; font-weight: ${WEIGHT_BOLD};"));
  }
  preview_->setText(QStringLiteral("⚠ ") + message);
}

// Checks first and writes last: each refused input returns with the state unchanged and the dialog
// still open for a correction.
void ModifyLevelDialog::_on_apply() {
  const QString name = QString::fromUtf8(look_.short_name);
  try {
    const auto p = number_of(input_->text());
    if (!p) {
      _show_error(QStringLiteral("Please enter a valid percentage"));
      return;
    }
    // Typing a minus is no way to set a stop-loss: the direction is already in the table, and a
    // negative percentage would put the level on the wrong side of the entry.
    if (*p <= 0) {
      _show_error(name + QStringLiteral(" % must be greater than 0"));
      return;
    }
    // A stop at or below zero could never fire.
    if (look_.upper_bound && *p >= 100) {
      _show_error(name + QStringLiteral(" % must be less than 100"));
      return;
    }
    // Read live and not from snapshot_, since the position may have changed while the dialog was
    // open. The level stored can then differ from the one previewed.
    const auto entry = state_manager().get_state().current_buy_price();
    Json update = Json::object();
    update[look_.percent_field] = *p;
    std::optional<double> level;
    if (entry) level = level_for(*entry, *p);
    // With no entry price there is nothing to work the level out from, so the percentage is stored
    // and the level is set to null. With an entry of 200 and a stop-loss of 10, the update carries
    // 10 and 180.
    update[look_.level_field] = level ? Json(*level) : Json(nullptr);
    // Both fields go in one call, so the percentage and the level that belongs to it are handed
    // over together.
    state_manager().get_state().update_from_dict(update);
    if (level) {
      trade_dialogs_log().info("[{}] {} updated: {}% → ₹{}", look_.class_name, look_.short_name, fixed(*p, 1), fixed(*level, 2));
    }
    // Reached only if the update did not throw, so an accepted result means the state took the
    // values.
    accept();
  } catch (const std::exception& e) {
    // The failure is logged and shown, and the dialog stays open so that the user can try again or
    // cancel.
    trade_dialogs_log().error("[{}._on_apply] {}", look_.class_name, e.what());
    _show_error(QStringLiteral("Failed to update ") + name + QStringLiteral(": ") + QString::fromUtf8(e.what()));
  }
}

// --- exit confirmation ----------------------------------------------------------------------

ExitConfirmDialog::ExitConfirmDialog(QWidget* parent) : _ThemedDialog(parent) {
  setWindowTitle(QStringLiteral("Confirm Exit"));
  setFixedWidth(380);
  _apply_base_theme();
  const PositionSnapshot position = state_manager().get_position_snapshot();
  const StateSnapshot full = state_manager().get_snapshot();
  // Records which position was open when the question was put; nothing later in this constructor
  // changes it.
  expected_ = open_position_now();

  auto* layout = new QVBoxLayout(this);
  const int pad = (*_sp())["PAD_LG"];
  layout->setContentsMargins(pad, pad, pad, pad);
  layout->setSpacing((*_sp())["GAP_MD"]);
  layout->addWidget(_make_header(QStringLiteral("⚡"), QStringLiteral("Exit Position"),
                                 QStringLiteral("This will immediately close your current trade.")));

  auto* summary = new QFrame(this);
  summary->setObjectName("exitSummary");
  summary->setStyleSheet(fill_active_tokens(
      "QFrame#exitSummary { background-color: ${BG_PANEL}; border: 1px solid ${BORDER}; "
      "border-radius: ${RADIUS_MD}px; }"));
  auto* rows = new QVBoxLayout(summary);
  const int inner = (*_sp())["PAD_MD"];
  rows->setContentsMargins(inner, inner, inner, inner);
  rows->setSpacing((*_sp())["GAP_XS"]);
  // A missing side is shown as a dash and, being no CALL, gets the same blue as the other side.
  const QString side = full.current_position ? to_qstring(*full.current_position) : QStringLiteral("—");
  const bool call = side.compare(QStringLiteral("CALL"), Qt::CaseInsensitive) == 0;
  // Reuses the base's row builder, then moves the labels from the dialog into the summary frame.
  // row_value() still finds them there, since findChild() also searches nested children.
  auto add_row = [&](const QString& label, const QString& value, const QString& value_colour = {}) {
    QHBoxLayout* row = _make_info_row(label, value, value_colour);
    // The row's widgets belong to the summary frame, where the row is laid out.
    for (int i = 0; i < row->count(); ++i) {
      // The stretch between the two labels is an item without a widget, so widget() gives null for
      // it.
      if (auto* w = row->itemAt(i)->widget()) w->setParent(summary);
    }
    rows->addLayout(row);
  };
  add_row(QStringLiteral("Position"), side, colour(call ? "GREEN" : "BLUE"));
  add_row(QStringLiteral("Symbol"),
          full.current_trading_symbol ? to_qstring(*full.current_trading_symbol) : QStringLiteral("—"));
  // The entry price, current price and P&L rows exist only when the snapshot has the figure,
  // unlike position and symbol, which fall back to a dash.
  if (position.current_buy_price) add_row(QStringLiteral("Entry Price"), rupee_text(*position.current_buy_price));
  if (position.current_price) add_row(QStringLiteral("Current Price"), rupee_text(*position.current_price));
  if (position.percentage_change) {
    const double change = *position.percentage_change;
    // Only the plus has to be added, as a negative number brings its own sign: 3.5 gives "+3.50%"
    // in green and -2 gives "-2.00%" in red. Zero counts as a gain and reads "+0.00%".
    add_row(QStringLiteral("Unrealized P&L"),
            (change >= 0 ? QStringLiteral("+") : QString()) + to_qstring(fixed(change, 2)) + "%",
            colour(change >= 0 ? "GREEN" : "RED"));
  }
  layout->addWidget(summary);

  auto* warning = new QLabel(QStringLiteral("⚠  Exit will be executed at market price."), this);
  warning->setWordWrap(true);
  warning->setStyleSheet(fill_active_tokens("color: ${YELLOW}; font-size: ${SIZE_XS}pt;"));
  layout->addWidget(warning);

  layout->addSpacing((*_sp())["GAP_SM"]);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing((*_sp())["GAP_SM"]);
  // The roles are reversed on purpose of the prompt: Cancel has the primary look and is the
  // default, so pressing Enter at once does not close the trade.
  cancel_btn_ = _make_btn(QStringLiteral("Cancel"), true);
  confirm_btn_ = _make_btn(QStringLiteral("🚪  Confirm Exit"), false, true);
  cancel_btn_->setDefault(true);
  connect(cancel_btn_, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirm_btn_, &QPushButton::clicked, this, &QDialog::accept);
  // Cancel gets two thirds of the spare width. The minimum width set in _make_btn() keeps the
  // longer confirm text readable in its smaller share.
  buttons->addWidget(cancel_btn_, 2);
  buttons->addWidget(confirm_btn_, 1);
  layout->addLayout(buttons);
}

// Looks the value up by its row's caption and returns null when that row was left out, so the
// caller has to check. The caption must match exactly, case included.
QLabel* ExitConfirmDialog::row_value(const QString& label) const {
  return findChild<QLabel*>(QStringLiteral("row:") + label);
}

}  // namespace kestrelvane
