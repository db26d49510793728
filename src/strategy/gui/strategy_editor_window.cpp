/*
 * Builds the strategy editor window and moves one strategy at a time between the store and its
 * controls. load_strategy fills the tabs and header, then takes a baseline of what they hold;
 * editable_fields reads the same controls back, and update_dirty compares the two to drive the
 * unsaved mark. Saves and imports started from their buttons write on a worker and end in
 * finish_save or finish_import. While storing_ is set, a strategy picked in the list waits in
 * pending_switch_. A write's answer must first end the storing state, then report and settle that
 * switch.
 */
#include "strategy/gui/strategy_editor_window.h"

#include <cmath>
#include <memory>
#include <tuple>
#include <utility>
#include <exception>

#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Utils/time_utils.h"
#include "db/strategy_crud.h"
#include "gui/gui_logging.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/theme_follow.h"
#include "strategy/gui/editor_kit.h"
#include "strategy/gui/editor_tabs.h"
#include "strategy/gui/import_export_dialog.h"
#include "strategy/gui/signal_rules_tab.h"
#include "strategy/gui/strategy_list_panel.h"
#include "strategy/gui/theme_manager_panel.h"
#include "strategy/strategy_document.h"
#include "strategy/strategy_manager.h"

namespace kestrelvane {

namespace se = strategy_editor;

namespace {

using se::font_size;
using se::space;

QString accent() { return se::accent_color(); }

// The result is either a member of TIMEFRAMES or the default, so a record with a missing, non-text
// or unlisted timeframe still gives the combo a value it can show.
QString timeframe_of(const Json& record) {
  if (record.contains("timeframe") && record["timeframe"].is_string()) {
    const auto tf = record["timeframe"].get<std::string>();
    for (const auto& t : TIMEFRAMES)
      if (t == tf) return to_qstring(tf);
  }
  return to_qstring(std::string(DEFAULT_TIMEFRAME));
}

// Counts with strategy_name_length, as fields_to_save does, because QString::size() counts UTF-16
// units and would count an emoji as two.
std::size_t name_length(const QString& name) { return strategy_name_length(to_std(name)); }

// The first characters of `name` that a name may have.
QString within_name_limit(const QString& name) {
  int units = 0;
  for (std::size_t chars = 0; units < name.size() && chars < MAX_STRATEGY_NAME_LENGTH; ++chars) {
    // A surrogate pair is two units but one character, and must not be cut in half. With a limit
    // of 3, an "a", an emoji, "b" and "c" step units through 1, 3 and 4, so the first four units
    // are kept: "a", the emoji and "b".
    units += name.at(units).isHighSurrogate() && units + 1 < name.size() ? 2 : 1;
  }
  return name.left(units);
}

// Falls back to the default when the engine is not an object, the key is absent, or the value does
// not convert to a finite number. The range is not checked here: the spin box that receives the
// value clamps it, and since set_clean reads the control back, that clamping does not count as an
// edit.
double confidence_of(const Json& record) {
  const Json engine = record.contains("engine") && record["engine"].is_object() ? record["engine"] : Json::object();
  if (!engine.contains("min_confidence")) return DEFAULT_MIN_CONFIDENCE;
  const auto v = to_decimal(engine["min_confidence"]);
  return v && std::isfinite(*v) ? *v : DEFAULT_MIN_CONFIDENCE;
}

}  // namespace

// The build_* helpers create the buttons, labels and header controls that the connections further
// down use, so the layout has to be complete before the first connect. The tabs come before the
// footer only because of their place on screen.
StrategyEditorWindow::StrategyEditorWindow(QWidget* parent)
    : ThemedDialog(parent, "STRATEGY EDITOR", "SE", QSize(1200, 850)) {
  // apply_theme selects the window and its frames by object name; renaming one here without
  // changing the sheet there drops its styling.
  setObjectName("strategyEditorWindow");
  resize(1560, 940);
  setMinimumSize(1280, 720);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(16, 16, 16, 16);
  auto* card = new QFrame(this);
  card->setObjectName("editorCard");
  outer->addWidget(card);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(1, 1, 1, 1);
  col->setSpacing(0);
  col->addWidget(build_title(card));
  col->addWidget(se::make_separator(true, card));

  auto* body = new QHBoxLayout();
  body->setSpacing(0);
  list_ = new StrategyListPanel(card);
  body->addWidget(list_);
  auto* editor = new QVBoxLayout();
  editor->setSpacing(0);
  editor->addWidget(build_header(card));
  editor->addWidget(se::make_separator(true, card));
  tabs_ = new QTabWidget(card);
  tabs_->setDocumentMode(true);
  tabs_->tabBar()->setExpanding(true);
  info_ = new InfoTab(tabs_);
  rules_ = new SignalRulesTab(tabs_);
  indicators_ = new IndicatorsTab(tabs_);
  help_ = new HelpTab(tabs_);
  tabs_->addTab(info_, "⚙  Info");
  tabs_->addTab(rules_, "⊕  Signal Rules");
  tabs_->addTab(indicators_, "◈  Indicators");
  tabs_->addTab(help_, "?  Help");
  // The sheet is given as a function, not as finished text, so colours and sizes are looked up
  // each time it is called. Each arg() fills the lowest markers left: the first call takes %1 and
  // %2, the height %3, the font size %4, and the last call %5 to %7.
  follow_sheet(tabs_, [] {
    return QString(
               "QTabWidget::pane { border: none; }"
               "QTabBar::tab { background: %1; color: %2; height: %3px; padding: 0 16px; border: none; "
               "font-size: %4pt; }"
               "QTabBar::tab:selected { background: %5; color: %6; font-weight: bold; "
               "border-bottom: 2px solid %7; }"
               "QTabBar::tab:hover:!selected { color: %6; }")
        .arg(se::color("BG_HOVER"), se::color("TEXT_DIM"))
        .arg(space("TAB_H", 32) + 4)
        .arg(font_size("SIZE_BODY", 10))
        .arg(se::color("BG_PANEL"), se::color("TEXT_MAIN"), se::color("ACCENT", "BLUE"));
  });
  editor->addWidget(tabs_, 1);
  editor->addWidget(se::make_separator(true, card));
  editor->addWidget(build_footer(card));
  body->addLayout(editor, 1);
  col->addLayout(body, 1);

  status_timer_ = new QTimer(this);
  // Single shot, and start() on a running timer begins the countdown again, so a new message gets
  // its full time instead of being cleared by the timeout of the one before it.
  status_timer_->setSingleShot(true);
  connect(status_timer_, &QTimer::timeout, this, [this] { status_->clear(); });

  // Every control that changes what a save would write re-checks the mark;
  // the paired controls follow each other without a second notification.
  connect(info_, &InfoTab::changed, this, &StrategyEditorWindow::update_dirty);
  connect(rules_, &SignalRulesTab::edited, this, &StrategyEditorWindow::update_dirty);
  // Rules first shown read their saved form through rows, which fill in defaults: that is the saved state seen
  // through the rows, not an edit. Only those rules change, and only while they stand as saved.
  connect(rules_, &SignalRulesTab::group_rows_built, this, [this](const QString& key) {
    try {
      const std::string k = to_std(key);
      // Taking the list also empties it, so each difference is handled once. This happens even
      // when the baseline has no such group and there is nothing to patch.
      auto read = rules_->panel(k)->take_read_rules();
      if (saved_fields_.is_object() && saved_fields_.contains("engine") && saved_fields_["engine"].contains(k)) {
        Json& saved = saved_fields_["engine"][k]["rules"];
        // Example: saved rule 57 lacks a field that its row fills in. While the baseline still
        // equals the held form, it is replaced by the row's form and the comparison stays equal.
        // If the rule was changed since the save, the two differ, the baseline is left alone and
        // the edit still counts.
        for (auto& r : read)
          if (saved.is_array() && r.index < saved.size() && saved[r.index] == r.held) saved[r.index] = std::move(r.read);
      }
    } catch (const std::exception& e) {
      se::editor_log().error("[StrategyEditorWindow._on_group_rows_built] {}", e.what());
    }
    // Outside the try, so the mark is worked out again even if patching the baseline failed.
    update_dirty();
  });
  connect(timeframe_, &QComboBox::currentTextChanged, this, &StrategyEditorWindow::update_dirty);
  // This also carries a loaded value across: load_strategy sets the header's spin box, and the
  // Info tab's follows from here. editable_fields reads the header's box, so the two must not
  // drift apart.
  connect(confidence_, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double v) {
    QSignalBlocker block(info_->confidence_spin());
    info_->confidence_spin()->setValue(v);
    update_dirty();
  });
  connect(info_->confidence_spin(), qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this](double v) {
    QSignalBlocker block(confidence_);
    confidence_->setValue(v);
    update_dirty();
  });
  // The choice is copied by index, not by text, so both conflict combos must list the same choices
  // in the same order.
  connect(info_->conflict_combo(), qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) {
    QSignalBlocker block(rules_->conflict_combo());
    rules_->conflict_combo()->setCurrentIndex(i);
    update_dirty();
  });
  connect(rules_->conflict_combo(), qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) {
    QSignalBlocker block(info_->conflict_combo());
    info_->conflict_combo()->setCurrentIndex(i);
    update_dirty();
  });

  connect(list_, &StrategyListPanel::strategy_selected, this, &StrategyEditorWindow::_on_strategy_selected);
  connect(list_, &StrategyListPanel::strategy_activated, this, &StrategyEditorWindow::_on_strategy_activated);
  // A change made elsewhere: the list was reread, the badge follows the store.
  connect(list_, &StrategyListPanel::store_followed, this, [this] {
    keep_list_in_step();
    update_badge();
  });
  // The button saves on the worker. _do_save, which blocks until the write is done, is for
  // activation, which needs the result before it can go on.
  connect(save_, &QPushButton::clicked, this, [this] { save_in_background(); });
  connect(activate_, &QPushButton::clicked, this, &StrategyEditorWindow::_on_activate);
  connect(revert_, &QPushButton::clicked, this, &StrategyEditorWindow::_on_revert);
  connect(export_, &QPushButton::clicked, this, &StrategyEditorWindow::_on_export);
  connect(import_, &QPushButton::clicked, this, &StrategyEditorWindow::_on_import);
  connect(theme_btn_, &QPushButton::clicked, this, &StrategyEditorWindow::_toggle_theme_panel);
  connect(close_btn_, &QPushButton::clicked, this, &QWidget::close);

  apply_theme();

  // Kept to the end because loading fills every tab and relies on the connections above to bring
  // the paired controls into line.
  if (const auto active = strategy_manager().get_active_slug()) {
    _load_strategy(to_qstring(*active));
  } else {
    keep_list_in_step();  // the window shows none, so no row is current
  }
}

// Creates the import, export, theme and close buttons that the constructor connects, so it must
// run before those connections are made.
QWidget* StrategyEditorWindow::build_title(QWidget* parent) {
  auto* bar = new QFrame(parent);
  bar->setObjectName("editorTitleBar");
  bar->setFixedHeight(54);
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(16, 0, 12, 0);
  h->setSpacing(10);
  auto* badge = new QLabel("S", bar);
  badge->setFixedSize(32, 32);
  badge->setAlignment(Qt::AlignCenter);
  follow_sheet(badge, [] {
    return QString(
               "color: black; font-weight: bold; font-size: %1pt; border-radius: 8px; "
               "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %2, stop:1 %3);")
        .arg(font_size("SIZE_LG", 13))
        .arg(accent(), se::color("ORANGE"));
  });
  h->addWidget(badge);
  auto* title = new QLabel("STRATEGY EDITOR", bar);
  follow_sheet(title, [] {
    return QString(
               "color: %1; font-size: %2pt; font-weight: bold; letter-spacing: 1px; background: "
               "transparent;")
        .arg(se::color("TEXT_MAIN"))
        .arg(font_size("SIZE_LG", 13));
  });
  h->addWidget(title);
  auto* version = new QLabel("v2.0", bar);
  follow_sheet(version, [] {
    return QString("color: %1; font-size: %2pt; background: transparent;")
        .arg(se::color("TEXT_DIM"))
        .arg(font_size("SIZE_XS", 8));
  });
  h->addWidget(version);
  h->addStretch();
  import_ = se::ghost_button("↓ Import", "CYAN", 90, bar);
  export_ = se::ghost_button("↑ Export", "GREEN", 90, bar);
  theme_btn_ = se::ghost_button("⚙  Theme", "ACCENT", 0, bar);
  h->addWidget(import_);
  h->addWidget(export_);
  h->addWidget(theme_btn_);
  close_btn_ = new QPushButton("✕", bar);
  close_btn_->setFixedSize(32, 32);
  close_btn_->setCursor(Qt::PointingHandCursor);
  follow_sheet(close_btn_, [] {
    return QString(
               "QPushButton { background: transparent; color: %1; border: 1px solid %2; "
               "border-radius: 16px; font-weight: bold; padding: 0; min-height: 0; }"
               "QPushButton:hover { background: %3; color: %4; border: 1px solid %3; }")
        .arg(se::color("TEXT_DIM"), se::color("BORDER"), se::color("RED"),
             se::tinted("RED", 0xff, "BG_PANEL", 0xff, "white").text.name());
  });
  h->addWidget(close_btn_);
  // The bar's own mouse events pass through eventFilter, which turns them into window dragging.
  // The buttons take their own clicks, so pressing one does not start a drag.
  bar->installEventFilter(this);
  title_bar_ = bar;
  return bar;
}

QWidget* StrategyEditorWindow::build_header(QWidget* parent) {
  auto* header = new QFrame(parent);
  header->setObjectName("editorHeader");
  header->setFixedHeight(60);
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(space("PAD_XL", 16), 0, space("PAD_XL", 16), 0);
  h->setSpacing(space("GAP_LG", 12));
  name_label_ = new QLabel("Select a strategy →", header);
  // A name is text typed or imported by the user. Left on automatic detection, a QLabel would
  // render one such as "<b>x</b>" as bold markup instead of showing it as written.
  name_label_->setTextFormat(Qt::PlainText);
  follow_sheet(name_label_, [] {
    return QString("color: %1; font-size: %2pt; font-weight: bold; background: transparent;")
        .arg(se::color("TEXT_DIM"))
        .arg(font_size("SIZE_XL", 15));
  });
  h->addWidget(name_label_);
  badge_ = new QLabel(header);
  follow_sheet(badge_, [] {
    return QString(
               "color: black; background: %1; border-radius: 10px; padding: 2px 10px; "
               "font-weight: bold; font-size: %2pt;")
        .arg(accent())
        .arg(font_size("SIZE_XS", 8));
  });
  badge_->setFixedHeight(22);
  badge_->hide();
  h->addWidget(badge_, 0, Qt::AlignVCenter);
  dirty_label_ = new QLabel("● unsaved changes", header);
  follow_sheet(dirty_label_, [] {
    return QString("color: %1; font-weight: bold; background: transparent;").arg(se::color("YELLOW"));
  });
  dirty_label_->hide();
  h->addWidget(dirty_label_);
  h->addStretch();
  const auto label_sheet = [] { return QString("color: %1; background: transparent;").arg(se::color("TEXT_DIM")); };
  auto* conf_label = new QLabel("🎯 Min Confidence:", header);
  follow_sheet(conf_label, label_sheet);
  h->addWidget(conf_label);
  confidence_ = se::styled_spinbox(0.0, 1.0, 0.05, 2, 0.6, header);
  confidence_->setFixedWidth(90);
  h->addWidget(confidence_);
  h->addWidget(se::make_separator(false, header));
  auto* tf_label = new QLabel("⏱ Timeframe:", header);
  follow_sheet(tf_label, label_sheet);
  h->addWidget(tf_label);
  QStringList items;
  for (const auto& t : TIMEFRAMES) items << to_qstring(std::string(t));
  timeframe_ = se::styled_combo(items, 0, header);
  timeframe_->setFixedWidth(100);
  // Selects the default by its text, since it need not be the first entry; this is what shows
  // until a strategy is loaded.
  timeframe_->setCurrentText(to_qstring(std::string(DEFAULT_TIMEFRAME)));
  follow_sheet_extra(timeframe_,
                     [] { return QString("QComboBox { color: %1; font-weight: bold; }").arg(se::color("PURPLE")); });
  h->addWidget(timeframe_);
  return header;
}

QWidget* StrategyEditorWindow::build_footer(QWidget* parent) {
  auto* footer = new QFrame(parent);
  footer->setObjectName("editorFooter");
  footer->setFixedHeight(68);
  auto* h = new QHBoxLayout(footer);
  h->setContentsMargins(space("PAD_XL", 16), 0, space("PAD_XL", 16), 0);
  h->setSpacing(space("GAP_LG", 12));
  activate_ = se::styled_button("⚡  Activate This Strategy", "BLUE", "BLUE_DARK", {}, 220, 44, true, footer);
  h->addWidget(activate_);
  h->addStretch();
  status_ = new QLabel(footer);
  status_->setObjectName("editorStatus");
  // The label has no tone property yet, so this call does not return early and gives the label its
  // first sheet.
  set_status_tone("ok");
  h->addWidget(status_);
  revert_ = se::ghost_button("↺ Revert", "TEXT_DIM", 100, footer);
  revert_->setMinimumHeight(40);
  h->addWidget(revert_);
  save_ = se::styled_button("💾  Save", "ACCENT", "YELLOW_BRIGHT", "black", 120, 44, true, footer);
  h->addWidget(save_);
  return footer;
}

void StrategyEditorWindow::apply_theme(const QString&) {
  const QString family = "\"Segoe UI\", \"Arial\"";
  setStyleSheet(QString("QDialog#strategyEditorWindow { background: transparent; color: %1; }"
                        "QFrame#editorCard { background: %2; border: 1px solid %3; border-radius: %4px; }"
                        "QFrame#editorCard QWidget { font-family: %5; font-size: %6pt; color: %1; }"
                        "QFrame#editorTitleBar, QFrame#editorHeader, QFrame#editorFooter { background: transparent; "
                        "border: none; }")
                    .arg(se::color("TEXT_MAIN"), se::color("BG_PANEL"), se::color("BORDER"))
                    .arg(space("RADIUS_XL", 12))
                    .arg(family)
                    .arg(font_size("SIZE_BODY", 10)));
}

// The one definition of what the window edits: the save writes this object and update_dirty
// compares it. A new control has to be added here, or changing it will neither mark the window nor
// reach the store.
Json StrategyEditorWindow::editable_fields() const {
  const Json info = info_->collect();
  Json engine = rules_->collect();
  // Both values replace whatever the rules tab collected under these keys. The conflict choice
  // comes from the Info tab and the confidence from the header; the paired controls hold the same
  // values through the constructor's connections.
  engine["conflict_resolution"] = info["conflict_resolution"];
  engine["min_confidence"] = confidence_->value();
  Json out = Json::object();
  out["name"] = info["name"];
  out["description"] = info["description"];
  out["engine"] = std::move(engine);
  out["timeframe"] = to_std(timeframe_->currentText());
  return out;
}

void StrategyEditorWindow::update_dirty() {
  // While a strategy is being loaded the controls hold a mix of the old and the new one, and
  // comparing that mix would raise the mark for no edit.
  if (loading_) return;
  bool dirty = false;
  if (_current_slug) {
    try {
      // Compares whole values rather than noting that something was touched, so undoing a change
      // by hand clears the mark: confidence 0.60 to 0.65 and back to 0.60 ends up clean.
      dirty = editable_fields() != saved_fields_;
    } catch (const std::exception& e) {
      // What cannot be read back cannot be known to be saved.
      se::editor_log().error("[StrategyEditorWindow._update_dirty] {}", e.what());
      dirty = true;
    }
  }
  _dirty = dirty;
  dirty_label_->setVisible(dirty);
}

void StrategyEditorWindow::set_clean() {
  // The baseline is read from the controls, not taken from the stored record, so defaults and
  // clamping applied while loading are part of the saved state. Call it only once every control
  // holds its final value.
  saved_fields_ = editable_fields();
  _dirty = false;
  dirty_label_->hide();
}

// Asks the store for the active slug on each call rather than remembering it, so it has to be
// called again after anything that may change the shown or the active strategy.
void StrategyEditorWindow::update_badge() {
  const auto active = strategy_manager().get_active_slug();
  const bool shown = _current_slug && active && to_qstring(*active) == *_current_slug;
  badge_->setText("⚡ ACTIVE");
  badge_->setVisible(shown);
}

void StrategyEditorWindow::_load_strategy(const QString& slug) { load_strategy(slug, std::nullopt); }

// Switches the window to `slug`, or reloads it when it is the one already shown. `known` is a
// record the caller already has, as after an import; without it the store is read. Each way out
// that does not switch puts the list highlight back, because a click has already moved it.
void StrategyEditorWindow::load_strategy(const QString& slug, std::optional<Json> known) {
  // A switch asked while a save or an import is written waits for it: the
  // list shows the strategy asked for, and the switch is settled on it once
  // the write is done (and asks about unsaved changes then, if any are left).
  if (storing_ && !known) {
    // One slot, not a queue: with several clicks during a write, the last one replaces those
    // before it.
    pending_switch_ = slug;
    keep_list_in_step();
    return;
  }
  if (_dirty && !question(this, "Unsaved Changes", "You have unsaved changes. Discard them?")) {
    keep_list_in_step();
    return;
  }
  try {
    // A strategy that is no longer in the store comes back empty, and the window then keeps what
    // it shows.
    auto record = known ? std::move(known) : strategy_manager().get(to_std(slug));
    if (!record) {
      keep_list_in_step();
      return;
    }
    const QString name = record->contains("name") && (*record)["name"].is_string()
                             ? to_qstring((*record)["name"].get<std::string>())
                             : slug;
    // Both values are read before rules_->load below takes the record by move; afterwards it no
    // longer holds the engine.
    const double confidence = confidence_of(*record);
    const QString timeframe = timeframe_of(*record);
    loading_ = true;
    _current_slug = slug;
    keep_list_in_step();
    info_->load(*record);
    indicators_->load(*record);
    help_->load(*record);
    rules_->load(std::move(*record));  // last: its rules move into the tab uncopied
    confidence_->setValue(confidence);
    timeframe_->setCurrentText(timeframe);
    // Cleared before set_clean so that later edits are tracked again. The catch branch clears it
    // too, since a flag left set would mute update_dirty for good.
    loading_ = false;
    set_clean();
    name_label_->setText(name);
    follow_sheet(name_label_, [] {
      return QString("color: %1; font-size: %2pt; font-weight: bold; background: transparent;")
          .arg(se::color("TEXT_MAIN"))
          .arg(font_size("SIZE_XL", 15));
    });
    update_badge();
    // A message still on show belongs to what was done before the switch, so it goes together with
    // its timer.
    status_timer_->stop();
    status_->clear();
  } catch (const std::exception& e) {
    loading_ = false;
    se::editor_log().error("[StrategyEditorWindow._load_strategy] {}", e.what());
    update_dirty();
    keep_list_in_step();
  }
}

namespace {

// What writing a save found; `error` when it broke off.
struct SaveOutcome {
  // Starts as Failed, so an outcome that nobody fills in cannot pass for a finished save.
  StrategyUpdate written = StrategyUpdate::Failed;
  bool error = false;
};

// Any thread: the window's fields written over the stored strategy, whose
// other fields stay; a strategy deleted meanwhile is not made again. The
// store checks and writes thousands of rules here.
SaveOutcome store_fields(const std::string& slug, const Json& fields) {
  try {
    // Holds just the fields the window edits plus the time of the change; what keeps the
    // strategy's other fields is that this goes through update() and not save().
    Json record = Json::object();
    record["name"] = fields["name"];
    record["description"] = fields["description"];
    record["updated_at"] = fmt_display(ist_now());
    record["engine"] = fields["engine"];
    record["timeframe"] = fields["timeframe"];
    return {strategy_manager().update(slug, record), false};
  } catch (const std::exception& e) {
    se::editor_log().error("[StrategyEditorWindow._do_save] {}", e.what());
    return {StrategyUpdate::Failed, true};
  }
}

// What writing an import found; `record` is the new strategy as stored.
struct ImportOutcome {
  bool created = false;
  bool saved = false;
  std::string slug;  // or the store's refusal
  std::optional<Json> record;
};

// Any thread: a new strategy named `name` holding the document's fields, or
// nothing left behind when it cannot be written whole.
ImportOutcome store_import(const std::string& name, const Json& document) {
  ImportOutcome out;
  try {
    auto& store = strategy_manager();
    // The text is the new slug when created is true and the reason for refusal when it is false,
    // so check the flag before using it as a slug.
    std::tie(out.created, out.slug) = store.create(name);
    if (!out.created) return out;
    // Starts from the record the store has just made and lays the document's fields over it, so
    // anything the document leaves out keeps the value the store gave it.
    Json record = store.get(out.slug).value_or(Json::object());
    Json fields = imported_fields(document);
    for (auto& [key, value] : fields.items()) record[key] = std::move(value);
    out.saved = store.save(out.slug, record);
    if (out.saved) {
      // Read back so that the window shows the strategy as stored. Should this come back empty,
      // load_strategy gets no record and asks the store itself.
      out.record = store.get(out.slug);
    } else {
      const auto [deleted, message] = store.delete_(out.slug);
      if (!deleted) se::editor_log().error("[StrategyEditorWindow._on_import] Could not remove {}: {}", out.slug, message);
    }
  } catch (const std::exception& e) {
    se::editor_log().error("[StrategyEditorWindow._on_import] {}", e.what());
  }
  return out;
}

}  // namespace

// Returns nothing when the user has been told what is wrong or has declined to go on, so callers
// just stop without another message. It reads widgets and may open dialogs, so it belongs on the
// GUI thread, before any worker starts.
std::optional<Json> StrategyEditorWindow::fields_to_save() {
  Json fields = editable_fields();
  if (fields["name"].get<std::string>().empty()) {
    warning(this, "Validation", "Strategy name cannot be empty.");
    return std::nullopt;
  }
  if (strategy_name_length(fields["name"].get<std::string>()) > MAX_STRATEGY_NAME_LENGTH) {
    warning(this, "Validation", to_qstring(strategy_name_too_long()) + ".");
    return std::nullopt;
  }
  if (!confirm_unknown_indicators(fields["engine"])) return std::nullopt;
  return fields;
}

// Saves on the calling thread and returns true only once the strategy has been written.
// _on_activate depends on that, so that it does not activate a version without the edits the user
// asked to save.
bool StrategyEditorWindow::_do_save() {
  if (!_current_slug || storing_) return false;
  const QString slug = *_current_slug;
  try {
    const auto fields = fields_to_save();
    if (!fields) return false;
    const SaveOutcome outcome = store_fields(to_std(slug), *fields);
    return finish_save(slug, *fields, outcome.written, outcome.error);
  } catch (const std::exception& e) {
    se::editor_log().error("[StrategyEditorWindow._do_save] {}", e.what());
    _flash_error("✗ Save error");
    return false;
  }
}

void StrategyEditorWindow::save_in_background() {
  if (!_current_slug || storing_) return;
  const QString slug = *_current_slug;
  std::optional<Json> fields;
  try {
    fields = fields_to_save();
  } catch (const std::exception& e) {
    se::editor_log().error("[StrategyEditorWindow._do_save] {}", e.what());
    _flash_error("✗ Save error");
    return;
  }
  if (!fields) return;
  // Set before the worker starts, so that a second save, an import or a switch already meets
  // storing_.
  set_storing("⏳ Saving…");
  // The outer function runs on the worker and uses just its copies of the slug and fields. The
  // function it returns works on widgets, so that one has to run on the GUI thread.
  store_worker_.start_with_answer(
      [this, slug, fields = std::move(*fields)](const PopupWorker::Post&) -> std::function<void()> {
        const SaveOutcome outcome = store_fields(to_std(slug), fields);
        return [this, slug, fields, outcome] {
          // Must come first. It clears the status label, which would wipe the "Saved" message if
          // done after finish_save, and load_strategy would put the waiting switch off again while
          // storing_ is still set.
          set_storing({});
          if (finish_save(slug, fields, outcome.written, outcome.error)) settle_pending_switch();
        };
      });
}

bool StrategyEditorWindow::finish_save(const QString& slug, const Json& fields, StrategyUpdate written, bool error) {
  if (error || written != StrategyUpdate::Written) {
    // Takes the waiting switch and drops it: the changes are still unsaved, so the window stays on
    // this strategy and the highlight returns to it. Whether there was one decides below if a
    // dialog explains why the switch did not happen.
    const bool held_switch = std::exchange(pending_switch_, std::nullopt).has_value();
    const QString name = _current_slug == slug ? name_label_->text() : slug;
    if (written == StrategyUpdate::Absent) {
      refresh_list();  // its row goes
      _flash_error("✗ Save failed");
      warning(this, "Save Failed",
              QString("'%1' no longer exists: it was deleted. Nothing was saved.").arg(name));
      return false;
    }
    keep_list_in_step();
    _flash_error(error ? "✗ Save error" : "✗ Save failed");
    if (held_switch) {
      warning(this, "Save Failed",
              QString("The changes to '%1' could not be saved. They are still here, unsaved.").arg(name));
    }
    return false;
  }
  // The window may have moved on to another strategy while the save was written.
  if (_current_slug == slug) {
    // The baseline becomes the fields that were written, not what the controls hold now. If "A"
    // was sent and the user has typed "AB" since, the comparison still finds a difference and the
    // mark stays.
    saved_fields_ = fields;
    update_dirty();  // what was edited while it was written stays unsaved
    name_label_->setText(to_qstring(fields["name"].get<std::string>()));
  }
  refresh_list();
  _flash_status("✓ Saved");
  emit strategy_saved(slug);
  return true;
}

void StrategyEditorWindow::settle_pending_switch() {
  if (!pending_switch_) return;
  // Emptied before loading, because keep_list_in_step prefers a waiting slug. If the user refuses
  // to discard changes, the highlight must fall back to the strategy still shown.
  const QString slug = *std::exchange(pending_switch_, std::nullopt);
  // The user clicked away and then back during the write. Reloading would ask about, or drop, what
  // was typed meanwhile, so only the highlight is set.
  if (_current_slug == slug) {
    keep_list_in_step();
    return;
  }
  load_strategy(slug, std::nullopt);
}

// The highlight shows where the window is heading: a waiting switch if there is one, else the
// strategy loaded.
void StrategyEditorWindow::keep_list_in_step() {
  const auto shown = pending_switch_ ? pending_switch_ : _current_slug;
  list_->select_slug(shown.value_or(QString()));
}

void StrategyEditorWindow::refresh_list() {
  {
    // A selection signalled while the list is reread would reach _on_strategy_selected as if the
    // user had clicked, and start a load. The highlight is set afterwards instead.
    QSignalBlocker quiet(list_);
    list_->refresh();
  }
  keep_list_in_step();
}

// A non-empty status begins the storing state and is its message; an empty one ends it.
void StrategyEditorWindow::set_storing(const QString& status) {
  storing_ = !status.isEmpty();
  // What would change, copy or export a stored strategy waits for the write:
  // a Delete landing between its read and its write would be undone by it.
  for (QPushButton* b : {save_, import_, export_, activate_, revert_}) b->setEnabled(!storing_);
  list_->set_busy(storing_);
  if (storing_) {
    // Otherwise the timeout of an earlier message could clear this one while the write is still
    // going on.
    status_timer_->stop();
    set_status_tone("ok");
    status_->setText(status);
  } else {
    status_->clear();
  }
}

// True means the save may go ahead: either no rule names an unknown indicator, or the user
// accepted those that do.
bool StrategyEditorWindow::confirm_unknown_indicators(const Json& engine) {
  const std::vector<std::string> unknown = unknown_indicators(engine);
  if (unknown.empty()) return true;
  // A typed name may be one the user means to keep; a typo must not go by unseen.
  constexpr std::size_t shown = 10;
  QString list;
  for (std::size_t i = 0; i < unknown.size() && i < shown; ++i) list += "• " + to_qstring(unknown[i]) + "\n";
  // With 13 unknown names the dialog lists 10 and adds "… and 3 more", so a long list cannot
  // outgrow the screen.
  if (unknown.size() > shown) list += QString("… and %1 more\n").arg(unknown.size() - shown);
  return question_default_no(this, "Unknown Indicators",
                             "These rules name an indicator the signal engine does not know:\n\n" + list +
                                 "\nSuch a rule cannot be evaluated and never passes. Save anyway?");
}

void StrategyEditorWindow::_on_activate() {
  if (!_current_slug || storing_) return;
  const QString slug = *_current_slug;
  if (_dirty) {
    const auto answer = question_with_cancel(this, "Save First?", "Save changes before activating?");
    if (answer == Answer::Cancel) return;
    // Yes goes on only if the save was written. No activates the strategy as it is stored and
    // leaves the edits in the window, still marked unsaved.
    if (answer == Answer::Yes && !_do_save()) return;
  }
  if (const auto [ok, reason] = strategy_manager().try_activate(to_std(slug)); !ok) {
    _flash_error("✗ Activation failed: " + to_qstring(reason), 6000);
    return;
  }
  // refresh_list mutes the list's signals, so the badge is updated and the activation announced
  // explicitly below.
  refresh_list();
  update_badge();
  _flash_status("⚡ Strategy activated!");
  emit strategy_activated(slug);
}

void StrategyEditorWindow::_on_revert() {
  // Reverting is loading the same slug again: the store is reread, and load_strategy asks first if
  // there are changes to lose.
  if (_current_slug && !storing_) _load_strategy(*_current_slug);
}

void StrategyEditorWindow::_on_export() {
  if (storing_) return;
  if (!_current_slug) {
    warning(this, "No Strategy", "Please select a strategy to export.");
    return;
  }
  // Exports the record as stored; edits on screen that have not been saved are not in it.
  const auto record = strategy_manager().get(to_std(*_current_slug));
  if (!record) return;
  ImportExportDialog dialog("export", *record, this);
  run_import_export_dialog(dialog);
}

// Settles the document and a free name here, where dialogs can be shown, then hands the writing to
// the worker. Cancelling either dialog, or entering a blank name, ends the import before anything
// is created.
void StrategyEditorWindow::_on_import() {
  if (storing_) return;
  try {
    ImportExportDialog dialog("import", std::nullopt, this);
    if (run_import_export_dialog(dialog) != QDialog::Accepted) return;
    Json document = dialog.get_imported_data();
    auto& store = strategy_manager();
    // Ignores letter case and outer spaces, so a listed " Alpha " blocks "alpha". The stored name
    // is trimmed here; the caller passes its own already trimmed.
    auto name_taken = [&store](const QString& name) {
      for (const Json& listed : store.list_strategies()) {
        const auto it = listed.find("name");
        if (it != listed.end() && it->is_string() &&
            to_qstring(it->get<std::string>()).trimmed().compare(name, Qt::CaseInsensitive) == 0)
          return true;
      }
      return false;
    };
    // A name past the limit is refused before it is offered or stored; what
    // is offered instead is its start, for the trader to shorten or replace.
    auto refuse_long_name = [this](const QString& name) {
      if (name_length(name) <= MAX_STRATEGY_NAME_LENGTH) return false;
      warning(this, "Import Strategy",
              QString("A strategy name may have at most %1 characters; this one has %2. Choose a shorter name.")
                  .arg(MAX_STRATEGY_NAME_LENGTH)
                  .arg(name_length(name)));
      return true;
    };
    QString proposed = document.contains("name") && document["name"].is_string()
                           ? to_qstring(document["name"].get<std::string>())
                           : QString("Imported Strategy");
    // The document's own name is checked before the first prompt, so the user is told about the
    // limit once and then gets a shortened name that fits.
    if (refuse_long_name(proposed.trimmed())) proposed = within_name_limit(proposed.trimmed());
    QString typed;
    while (true) {
      const auto answer = text_input(this, "Import Strategy", "Strategy name:", proposed);
      if (!answer || answer->trimmed().isEmpty()) return;
      if (refuse_long_name(answer->trimmed())) {
        proposed = within_name_limit(answer->trimmed());
        continue;
      }
      if (!name_taken(answer->trimmed())) {
        typed = *answer;
        break;
      }
      warning(this, "Import Strategy",
              QString("A strategy named '%1' already exists. Choose another name.").arg(answer->trimmed()));
      proposed = *answer;
    }
    // Created, written and read back on a worker: a strategy of thousands of
    // rules takes a while to check and store.
    set_storing("⏳ Importing…");
    store_worker_.start_with_answer(
        [this, typed, document = std::move(document)](const PopupWorker::Post&) -> std::function<void()> {
          // Shared because the returned function must be copyable, and its captures are const:
          // moving the record out of one captured by value would quietly copy all its rules.
          auto outcome = std::make_shared<ImportOutcome>(store_import(to_std(typed.trimmed()), document));
          return [this, typed, outcome] {
            set_storing({});
            // The imported strategy, once stored, is shown in place of one clicked meanwhile.
            if (outcome->saved) pending_switch_.reset();
            finish_import(typed, outcome->created, outcome->saved, outcome->slug, std::move(outcome->record));
            // When the import was not stored, a strategy clicked meanwhile is still waiting, and
            // it is opened now.
            settle_pending_switch();
          };
        });
  } catch (const std::exception& e) {
    se::editor_log().error("[StrategyEditorWindow._on_import] {}", e.what());
  }
}

// Runs on the GUI thread after the storing state has ended. `slug` carries the store's refusal
// when `created` is false.
void StrategyEditorWindow::finish_import(const QString& typed, bool created, bool saved, const std::string& slug,
                                         std::optional<Json> record) {
  try {
    if (!created) {
      se::editor_log().warning("[StrategyEditorWindow._on_import] Not created: {}", slug);
      return;
    }
    // The list is reread before loading so that the new strategy has a row for load_strategy to
    // highlight. On a failed import it brings the list back in line with the store.
    refresh_list();
    if (!saved) {
      // Nothing stays behind of an import that did not complete.
      critical(this, "Import Failed", "The strategy could not be stored; nothing was imported.");
      return;
    }
    // Can still ask about unsaved changes. On a No the window keeps its strategy and the imported
    // one is just in the list, so the message below holds either way.
    load_strategy(to_qstring(slug), std::move(record));
    information(this, "Success", QString("'%1' imported successfully!").arg(typed));
  } catch (const std::exception& e) {
    se::editor_log().error("[StrategyEditorWindow._on_import] {}", e.what());
  }
}

void StrategyEditorWindow::_flash_status(const QString& text, int duration_ms) {
  set_status_tone("ok");
  status_->setText(text);
  status_timer_->start(duration_ms);
}

void StrategyEditorWindow::set_trading_active_probe(std::function<bool()> probe) {
  list_->set_trading_active_probe(std::move(probe));
}

void StrategyEditorWindow::_flash_error(const QString& text, int duration_ms) {
  set_status_tone("error");
  status_->setText(text);
  status_timer_->start(duration_ms);
}

void StrategyEditorWindow::set_status_tone(const char* tone) {
  // The tone is kept as a property on the label, so a repeat of the same tone returns here without
  // setting the sheet again.
  if (status_->property("tone").toString() == tone) return;
  // Set before the sheet, whose function reads the property each time it is called and would
  // otherwise pick the colour of the previous tone.
  status_->setProperty("tone", tone);
  follow_sheet(status_, [this] {
    // A failure in the error colour, shaded to read on the footer.
    const QString colour =
        status_->property("tone").toString() == "error" ? se::tinted("RED_BRIGHT", 0).text.name() : se::color("GREEN");
    return QString("color: %1; font-weight: bold; background: transparent;").arg(colour);
  });
}

void StrategyEditorWindow::_toggle_theme_panel() {
  if (theme_panel_ && theme_panel_->isVisible()) {
    theme_panel_->hide();
    return;
  }
  // Made on first use and then kept hidden between uses; as a child of the window it is deleted
  // along with it.
  if (!theme_panel_) theme_panel_ = new ThemeManagerPanel(this);
  theme_panel_->adjustSize();
  const QRect g = geometry();
  // Places the panel's right edge 30 px inside the window's and its top 70 px down. For a window
  // at x 100, 1560 wide, and a panel 400 wide, x is 100 + 1560 - 400 - 30 = 1230. The width is
  // right only after adjustSize.
  theme_panel_->move(g.x() + g.width() - theme_panel_->width() - 30, g.y() + 70);
  theme_panel_->show();
}

void StrategyEditorWindow::_on_strategy_selected(const QString& slug) { _load_strategy(slug); }

void StrategyEditorWindow::_on_strategy_activated(const QString& slug) {
  emit strategy_activated(slug);
  // A Delete that moved the active mark announced the strategy as selected
  // first: that switch was asked about already, whatever the answer.
  if (list_->selection_announced() != slug) _load_strategy(slug);
  // Kept strategy (a No to discarding): its badge follows the store.
  update_badge();
}

// QDialog calls this on Escape and would hide the window at once. Going through close() reaches
// closeEvent and its question; that override does not call QDialog's version, which would call
// reject() again.
void StrategyEditorWindow::reject() { close(); }

void StrategyEditorWindow::closeEvent(QCloseEvent* event) {
  // An ignored close event leaves the window open with its edits.
  if (_dirty && !question(this, "Unsaved Changes", "You have unsaved changes. Close anyway?")) {
    event->ignore();
    return;
  }
  if (theme_panel_) theme_panel_->hide();
  event->accept();
}

// Watches the title bar's mouse events for dragging without consuming them: each one goes on to
// the base class. The casts hold because these three event types arrive as QMouseEvent.
bool StrategyEditorWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == title_bar_) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        _on_drag_press(static_cast<QMouseEvent*>(event));
        break;
      case QEvent::MouseMove:
        _on_drag_move(static_cast<QMouseEvent*>(event));
        break;
      case QEvent::MouseButtonRelease:
        _on_drag_release(static_cast<QMouseEvent*>(event));
        break;
      default:
        break;
    }
  }
  return ThemedDialog::eventFilter(watched, event);
}

}  // namespace kestrelvane
