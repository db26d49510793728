/*
 * Edits the rules of the strategy's signal groups, one tab per group, and turns them to and from
 * stored maps. A record passes from the tab's load() to each group panel, which keeps all its
 * rules in model_ and builds row widgets for just part of one page, a step at a time as the user
 * scrolls. The rows cover an unbroken run of model_ starting at page_first_, and a built row holds
 * the current form of its rule. Collecting therefore merges rows with the untouched rest of
 * model_. Panels report changes by signals, from which the tab refreshes its total.
 */
#include "strategy/gui/signal_rules_tab.h"

#include <stdexcept>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Utils/number_format.h"
#include "gui/gui_logging.h"
#include "gui/qt_convert.h"
#include "strategy/gui/editor_kit.h"
#include "strategy/gui/rule_row_widget.h"
#include "strategy/presets.h"
#include "gui/theme_follow.h"

namespace kestrelvane {

namespace se = strategy_editor;

namespace {

const Logger& signal_rules_tab_log() { return se::editor_log(); }

// Grouped as the pager writes the same count.
QString rule_count(std::size_t n) {
  // Zero takes the plural too: 0 gives "0 rules", 1 gives "1 rule".
  return to_qstring(with_thousands(static_cast<double>(n), 0)) + (n == 1 ? " rule" : " rules");
}

}  // namespace

// Builds three stacked parts: a fixed header, the scrolling rule list and a fixed action bar. The
// style sheets are passed as functions rather than finished strings, so the colours are looked up
// each time a sheet is made. Signals are connected last, after the controls have their starting
// values, so construction itself reports no edit.
SignalGroupPanel::SignalGroupPanel(const QString& group_key, const QString& color, QWidget* parent)
    : QWidget(parent), key_(group_key), color_(color) {
  const auto s = _sp();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* header = new QFrame(this);
  header->setObjectName("groupHeader");
  header->setFixedHeight(52);
  follow_sheet(header, [] {
    return QString("QFrame#groupHeader { background: %1; border: none; border-bottom: 1px solid %2; }")
        .arg(se::color("BG_PANEL"), se::color("BORDER"));
  });
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(s->get("PAD_XL", 16), 0, s->get("PAD_XL", 16), 0);
  h->setSpacing(s->get("GAP_LG", 12));
  auto* logic_label = new QLabel("🔀 Logic:", header);
  follow_sheet(logic_label, [] { return QString("color: %1; font-weight: bold;").arg(se::color("TEXT_MAIN")); });
  h->addWidget(logic_label);
  logic_ = se::styled_combo({"AND", "OR"}, 0, header);
  logic_->setFixedWidth(80);
  h->addWidget(logic_);
  enabled_ = new QCheckBox("✓ Enabled", header);
  enabled_->setChecked(true);
  enabled_->setCursor(Qt::PointingHandCursor);
  follow_sheet(enabled_, [this] {
    return QString(QString("QCheckBox { color: %1; } QCheckBox::indicator { width: 14px; height: 14px; "
                           "border: 1px solid %2; border-radius: 3px; background: %3; }"
                           "QCheckBox::indicator:checked { background: %4; border: 1px solid %4; }")
                       .arg(se::color("TEXT_MAIN"), se::color("BORDER_STRONG"), se::color("BG_INPUT"),
                            se::group_color(to_std(key_))));
  });
  h->addWidget(enabled_);
  h->addStretch();
  badge_ = new QLabel("0 rules", header);
  follow_sheet(badge_, [this] {
    const TintedLook look = se::tinted(se::group_color(to_std(key_)), 0x22);
    return QString(
               "color: %1; background: %2; border: 1px solid %1; border-radius: 10px; padding: 2px 10px; "
               "font-weight: bold;")
        .arg(look.text.name(), look.fill.name());
  });
  h->addWidget(badge_);
  outer->addWidget(header);

  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  container_ = new QWidget(scroll_);
  container_->setObjectName("rulesContainer");
  rules_layout_ = new QVBoxLayout(container_);
  rules_layout_->setContentsMargins(s->get("PAD_LG", 12), s->get("PAD_LG", 12), s->get("PAD_LG", 12),
                                    s->get("PAD_LG", 12));
  rules_layout_->setSpacing(s->get("GAP_MD", 8));
  rules_layout_->setAlignment(Qt::AlignTop);
  empty_ = new QLabel("✨  No rules yet — click  + Add Rule  to begin", container_);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setMinimumHeight(60);
  follow_sheet(empty_, [] {
    return QString("color: %1; border: 1px dashed %2; border-radius: 6px; padding: 16px;")
        .arg(se::color("TEXT_DIM"), se::color("BORDER"));
  });
  rules_layout_->addWidget(empty_);
  // The stretch must stay the last item of the layout: append_row() inserts at count() - 1,
  // directly in front of it, which keeps the rows in rule order below the hidden or shown empty
  // notice.
  rules_layout_->addStretch();
  scroll_->setWidget(container_);
  outer->addWidget(scroll_, 1);
  apply_scroll_style();

  auto* actions = new QFrame(this);
  actions->setObjectName("groupActions");
  actions->setFixedHeight(52);
  follow_sheet(actions, [] {
    return QString("QFrame#groupActions { background: %1; border: none; border-top: 1px solid %2; }")
        .arg(se::color("BG_PANEL"), se::color("BORDER"));
  });
  auto* a = new QHBoxLayout(actions);
  const int pad = s->get("PAD_XL", 16);
  // Integer division: a pad of 16 gives 5 pixels above and below, leaving 42 of the bar's 52 for
  // the buttons.
  a->setContentsMargins(pad, pad / 3, pad, pad / 3);
  a->setSpacing(s->get("GAP_MD", 8));
  add_btn_ = se::styled_button("＋  Add Rule", "GREEN", "GREEN_BRIGHT", {}, 120, 0, true, actions);
  a->addWidget(add_btn_);
  // Entry 0 is a prompt, not a preset; on_preset_selected() ignores it and returns to it after
  // each choice.
  QStringList presets{"📋 Load Preset…"};
  for (const auto& n : get_preset_names(to_std(key_))) presets << to_qstring(n);
  preset_ = se::styled_combo(presets, 0, actions);
  preset_->setFixedWidth(220);
  preset_->setToolTip("Select a preset to append its rules");
  a->addWidget(preset_);
  a->addStretch();
  // Shown when the group holds more than a page of rules.
  prev_btn_ = se::ghost_button("‹ Prev", "BLUE", 0, actions);
  prev_btn_->setToolTip("Previous page of rules");
  page_label_ = new QLabel(actions);
  page_label_->setAlignment(Qt::AlignCenter);
  follow_sheet(page_label_, [] { return QString("color: %1; background: transparent;").arg(se::color("TEXT_MAIN")); });
  next_btn_ = se::ghost_button("Next ›", "BLUE", 0, actions);
  next_btn_->setToolTip("Next page of rules");
  for (QWidget* w : pager_controls()) {
    w->hide();
    a->addWidget(w);
  }
  a->addStretch();
  clear_btn_ = se::ghost_button("🗑  Clear All", "RED", 100, actions);
  a->addWidget(clear_btn_);
  outer->addWidget(actions);

  // The lambda drops the checked flag that clicked carries, so add_rule() runs with its default
  // argument.
  connect(add_btn_, &QPushButton::clicked, this, [this] { add_rule(); });
  connect(prev_btn_, &QPushButton::clicked, this, [this] {
    // show_page() takes an unsigned page, so going back from page 0 would wrap to a huge number
    // and be clamped to the last page.
    if (page() > 0) show_page(page() - 1);
  });
  // Needs no upper check, since show_page() clamps to the last page.
  connect(next_btn_, &QPushButton::clicked, this, [this] { show_page(page() + 1); });
  connect(clear_btn_, &QPushButton::clicked, this, [this] { clear_all(); });
  connect(preset_, qOverload<int>(&QComboBox::currentIndexChanged), this, &SignalGroupPanel::on_preset_selected);
  connect(logic_, &QComboBox::currentTextChanged, this, &SignalGroupPanel::edited);
  connect(enabled_, &QCheckBox::toggled, this, &SignalGroupPanel::edited);
  auto* bar = scroll_->verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this] { build_more_if_near_end(); });
  // New rows raise the range once they are laid out, which calls for the next step. Together with
  // scrolling this keeps adding rows until more than one viewport height lies below the visible
  // part.
  connect(bar, &QScrollBar::rangeChanged, this, [this] { build_more_if_near_end(); });
  follow_theme(this, [this] { apply_scroll_style(); });
}

void SignalGroupPanel::apply_scroll_style() {
  scroll_->setStyleSheet(QString("QScrollArea { background: transparent; border: none; }"
                                 "QWidget#rulesContainer { background: transparent; }"
                                 "QScrollBar:vertical { width: 6px; background: transparent; margin: 0; }"
                                 "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
                                 "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }")
                             .arg(se::color("BORDER_STRONG")));
}

// Appends a rule to the model and shows it, moving to its page if needed. A null rule is stored as
// an empty map. Rules of the page that still have no row are built first, because a row's place in
// rows_ plus page_first_ must equal its index in model_.
RuleRowWidget* SignalGroupPanel::add_rule(const Json& rule) {
  model_.push_back(rule.is_null() ? Json::object() : rule);
  const std::size_t index = model_.size() - 1;
  // The new rule's page is shown with its rows up to the new one: at most a page of rows.
  if (index < page_first_ || index >= page_first_ + PAGE_SIZE) {
    // Must come before page_first_ changes: drop_rows() uses the old value to write the rows back
    // to their places in model_.
    drop_rows();
    // Rounds down to the start of a page. If PAGE_SIZE were 50, index 120 would give 120 / 50 * 50
    // = 100.
    page_first_ = index / PAGE_SIZE * PAGE_SIZE;
  }
  if (page_first_ + rows_.size() < index) {
    {
      // Holds back the panel's signals while the gap is filled. The inner braces end the block
      // before rows_built is emitted, otherwise that notice would be swallowed as well.
      const QSignalBlocker quiet(this);
      while (page_first_ + rows_.size() < index) append_row(page_first_ + rows_.size(), false);
    }
    emit rows_built();
  }
  RuleRowWidget* row = append_row(index, true);
  update_count();
  update_pager();
  return row;
}

// Creates the row for model_[index] and adds it at the end of rows_, so callers must pass
// page_first_ + rows_.size(). With reveal the row is a newly added rule to scroll to; without it
// the row stands for a rule already held. An exception is logged and gives null, so it does not
// escape into Qt's event handling.
RuleRowWidget* SignalGroupPanel::append_row(std::size_t index, bool reveal) {
  try {
    auto* row = new RuleRowWidget(model_[index], static_cast<int>(index), container_);
    connect(row, &RuleRowWidget::deleted, this, &SignalGroupPanel::remove_rule);
    connect(row, &RuleRowWidget::rule_changed, this, &SignalGroupPanel::rules_changed);
    connect(row, &RuleRowWidget::edited, this, &SignalGroupPanel::edited);
    rules_layout_->insertWidget(rules_layout_->count() - 1, row);
    rows_.push_back(row);
    // What the row fills in is the held rule as the row reads it.
    if (!reveal) {
      Json read = row->collect();
      // Keeps the index with both forms, stored and as read, when they differ. model_ itself is
      // left as it was; the row's form reaches it when drop_rows() runs. take_read_rules() hands
      // the list over.
      if (read != model_[index]) read_rules_.push_back({index, model_[index], std::move(read)});
    }
    empty_->setVisible(false);
    if (reveal) {
      // The delay gives the layout time to place the row, without which there is no final position
      // to scroll to. Within that time the row may be deleted, or removed and only waiting for
      // deletion, hence both the guarded pointer and the search in rows_.
      QTimer::singleShot(80, this, [this, ptr = QPointer<RuleRowWidget>(row)] {
        if (ptr && std::find(rows_.begin(), rows_.end(), ptr.data()) != rows_.end()) scroll_->ensureWidgetVisible(ptr);
      });
    }
    return row;
  } catch (const std::exception& e) {
    signal_rules_tab_log().error("[SignalGroupPanel.add_rule] {}", e.what());
    return nullptr;
  }
}

// Leaves the list empty, so each difference is handed out once.
std::vector<SignalGroupPanel::ReadRule> SignalGroupPanel::take_read_rules() { return std::exchange(read_rules_, {}); }

// Asks for the pending rows before returning, so the first call after a load can be slow and can
// emit signals although the method is const. Code that needs only the rules can use collect(),
// which builds nothing.
const std::vector<RuleRowWidget*>& SignalGroupPanel::rows() const {
  build_pending();
  return rows_;
}

// Appends up to limit rows of the current page, in index order. It is const so that rows() can
// build on demand, and casts that away to do the work. The count n also ends the loop if a row
// fails to build and rows_ does not grow.
void SignalGroupPanel::build_pending(std::size_t limit) const {
  if (!rows_pending()) return;
  auto* self = const_cast<SignalGroupPanel*>(this);
  {
    // One notice for the whole step, after it.
    const QSignalBlocker quiet(self);
    for (std::size_t n = 0; n < limit && rows_pending(); ++n) self->append_row(page_first_ + rows_.size(), false);
  }
  emit self->rows_built();
  emit self->rules_changed();
}

void SignalGroupPanel::build_more_if_near_end() {
  if (!rows_pending() || !isVisible()) return;
  const QScrollBar* bar = scroll_->verticalScrollBar();
  // Stops while more than one viewport height is left below. With a maximum of 900 and a viewport
  // of 300, value 500 leaves 400 and builds nothing; value 600 leaves 300 and builds a step.
  if (bar->maximum() - bar->value() > scroll_->viewport()->height()) return;
  // The step's rows are laid out on the next turn of the event loop; the
  // range that grows then asks for the following step if still near the end.
  build_pending(ROW_STEP);
}

void SignalGroupPanel::showEvent(QShowEvent* event) {
  // A group loaded while hidden has only its model; its first rows are built here, when its tab is
  // first shown.
  if (rows_.empty()) build_pending(ROW_STEP);
  QWidget::showEvent(event);
}

// Takes down the page's rows after saving each one's current form to model_, so edits survive a
// page change. page_first_ must still be that of these rows. Each row is hidden and disconnected
// at once but deleted later, as Qt may still be delivering an event to it.
void SignalGroupPanel::drop_rows() {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    RuleRowWidget* row = rows_[i];
    model_[page_first_ + i] = row->collect();
    rules_layout_->removeWidget(row);
    row->hide();
    row->disconnect(this);
    row->deleteLater();
  }
  rows_.clear();
}

// Switches to a page, clamped to the last one. Rows are saved under the old page_first_ before it
// moves. A hidden panel builds nothing here and leaves that to showEvent().
void SignalGroupPanel::show_page(std::size_t page) {
  const std::size_t last = page_count() - 1;
  page = std::min(page, last);
  // The same page is still rebuilt when it has no rows.
  if (page * PAGE_SIZE == page_first_ && !rows_.empty()) return;
  drop_rows();
  page_first_ = page * PAGE_SIZE;
  update_pager();
  scroll_->verticalScrollBar()->setValue(0);
  if (isVisible()) build_pending(ROW_STEP);
}

// Removes a rule from both rows_ and model_, which have to shrink at the same place to stay in
// step. With page_first_ at 50, the row at position 3 is rule 53. A row no longer in rows_ is
// ignored, so a repeated signal cannot remove a second rule.
void SignalGroupPanel::remove_rule(RuleRowWidget* row) {
  try {
    auto it = std::find(rows_.begin(), rows_.end(), row);
    if (it == rows_.end()) return;
    const std::size_t at = static_cast<std::size_t>(it - rows_.begin());
    rows_.erase(it);
    model_.erase(model_.begin() + static_cast<std::ptrdiff_t>(page_first_ + at));
    rules_layout_->removeWidget(row);
    row->hide();
    row->disconnect(this);
    // The row is the sender of the signal being handled, so deleting it directly would destroy it
    // while its own code is still running.
    row->deleteLater();
    for (std::size_t i = at; i < rows_.size(); ++i) rows_[i]->set_index(static_cast<int>(page_first_ + i));
    // The last rule of the last page gone: the page before is shown.
    if (page_first_ > 0 && page_first_ >= model_.size()) {
      show_page(page() - 1);
    } else if (isVisible()) {
      // Rules after the removed one move up by one, so the first rule of the following page may
      // now belong to this one and need a row.
      build_more_if_near_end();
    }
    update_count();
    update_pager();
  } catch (const std::exception& e) {
    signal_rules_tab_log().error("[SignalGroupPanel._remove_rule] {}", e.what());
  }
}

// Empties the group without saving the rows back, unlike drop_rows(). The count and the change
// signals follow only if there were rules, so clearing an empty group reports nothing. load()
// starts here too, so replacing rules also emits edited.
void SignalGroupPanel::clear_all() {
  const bool had = !model_.empty();
  // All at once: removing rows one by one renumbers the rest each time.
  for (RuleRowWidget* row : rows_) {
    rules_layout_->removeWidget(row);
    row->hide();
    row->disconnect(this);
    row->deleteLater();
  }
  rows_.clear();
  model_ = Json::array();
  page_first_ = 0;
  // The recorded indexes refer to the rules just dropped and would point at the wrong ones after a
  // load.
  read_rules_.clear();
  update_pager();
  if (had) update_count();
}

// Refreshes the badge and the empty notice, then announces the change. Both signals go out on each
// call, also when load() is the caller.
void SignalGroupPanel::update_count() {
  badge_->setText(rule_count(rule_total()));
  empty_->setVisible(rule_total() == 0);
  emit rules_changed();
  emit edited();
}

std::array<QWidget*, 3> SignalGroupPanel::pager_controls() const { return {prev_btn_, page_label_, next_btn_}; }

// Shows the pager only when the rules exceed one page. The label counts from 1: if PAGE_SIZE were
// 50, 120 rules with page_first_ at 100 would read "Rules 101–120 of 120".
void SignalGroupPanel::update_pager() {
  const bool paged = model_.size() > PAGE_SIZE;
  for (QWidget* w : pager_controls()) w->setVisible(paged);
  if (!paged) return;
  const std::size_t last = std::min(page_first_ + PAGE_SIZE, model_.size());
  page_label_->setText(QString("Rules %1–%2 of %3")
                           .arg(to_qstring(with_thousands(static_cast<double>(page_first_ + 1), 0)),
                                to_qstring(with_thousands(static_cast<double>(last), 0)),
                                to_qstring(with_thousands(static_cast<double>(model_.size()), 0))));
  prev_btn_->setEnabled(page() > 0);
  next_btn_->setEnabled(page() + 1 < page_count());
}

void SignalGroupPanel::on_preset_selected(int index) {
  if (index <= 0) return;
  const std::string name = to_std(preset_->itemText(index));
  const std::string key = to_std(key_);
  try {
    const Json& rules = get_preset_rules(key, name);
    if (!rules.is_array() || rules.empty()) {
      signal_rules_tab_log().warning("[SignalGroupPanel] Preset '{}' for '{}' returned no rules", name, key);
    } else {
      // Appends to the rules already there, one at a time, so each rule sends its own change
      // signals and the view ends on the page of the last one.
      for (const auto& r : rules) add_rule(r);
      signal_rules_tab_log().info("[SignalGroupPanel] Preset '{}' inserted {} rule(s) into {}", name, rules.size(), key);
    }
  } catch (const std::exception& e) {
    signal_rules_tab_log().error("[SignalGroupPanel._on_preset_selected] {}", e.what());
  }
  // Back to the prompt, also after a failure: the combo signals only a change of index, so the
  // same preset could not be picked twice in a row otherwise. The blocker keeps this reset from
  // calling the slot again.
  const QSignalBlocker block(preset_);
  preset_->setCurrentIndex(0);
}

// Replaces the group's content. A value that is neither null nor a map throws before anything is
// cleared, so the panel keeps its old rules. Null stands for an empty group: AND, enabled, no
// rules. The map is taken by value so that its rules can be moved into model_ instead of copied.
void SignalGroupPanel::load(Json group) {
  if (!group.is_null() && !group.is_object())
    throw std::invalid_argument("group " + to_std(key_) + " is not a map: " + py_str(group));
  clear_all();
  if (!group.is_object()) group = Json::object();
  Json& g = group;
  // Read as the engine reads it: absent or "AND" in any case is AND.
  bool is_and = true;
  if (g.contains("logic") && !g["logic"].is_null()) {
    QString text = g["logic"].is_string() ? to_qstring(g["logic"].get<std::string>()) : to_qstring(py_str(g["logic"]));
    is_and = text.toUpper() == "AND";
  }
  // Any other text selects OR: "and" gives index 0, while "or" and "xor" both give 1.
  logic_->setCurrentIndex(is_and ? 0 : 1);
  enabled_->setChecked(g.contains("enabled") ? truthy(g["enabled"]) : true);
  // Nothing more to update here: clear_all() has already reset the count and the pager.
  if (!g.contains("rules") || !g["rules"].is_array() || g["rules"].empty()) return;
  // Most of a load's time is building rows: a group not on screen waits, one
  // on screen builds the rows that fill it and the rest as they scroll in.
  model_ = std::move(g["rules"]);
  page_first_ = 0;
  update_count();
  update_pager();
  if (isVisible()) build_pending(ROW_STEP);
}

// Returns the group in the form load() reads, without building rows. Rules with a row are read
// from it, since model_ may lag behind its edits; the others are copied as stored. With
// page_first_ at 50 and 20 rows built, rules 50 to 69 come from rows.
Json SignalGroupPanel::collect() const {
  Json out = Json::object();
  out["logic"] = to_std(logic_->currentText());
  out["enabled"] = enabled_->isChecked();
  Json rules = Json::array();
  rules.get_ref<Json::array_t&>().reserve(model_.size());
  for (std::size_t i = 0; i < model_.size(); ++i) {
    const bool built = i >= page_first_ && i < page_first_ + rows_.size();
    rules.push_back(built ? rows_[i - page_first_]->collect() : model_[i]);
  }
  out["rules"] = std::move(rules);
  return out;
}

// Builds the conflict bar and one panel for each entry of SIGNAL_GROUPS, which also sets the tab
// order. Since panels_ is filled from that table, load() and collect() can look up each of its
// keys with at().
SignalRulesTab::SignalRulesTab(QWidget* parent) : QWidget(parent) {
  const auto s = _sp();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bar = new QFrame(this);
  bar->setObjectName("conflictBar");
  bar->setFixedHeight(48);
  follow_sheet(bar, [] {
    return QString("QFrame#conflictBar { background: %1; border: none; border-bottom: 1px solid %2; }")
        .arg(se::color("BG_PANEL"), se::color("BORDER"));
  });
  auto* b = new QHBoxLayout(bar);
  b->setContentsMargins(s->get("PAD_XL", 16), 0, s->get("PAD_XL", 16), 0);
  b->setSpacing(s->get("GAP_LG", 12));
  auto* label = new QLabel("⚖  Conflict Resolution:", bar);
  follow_sheet(label, [] { return QString("color: %1; font-weight: bold;").arg(se::color("TEXT_MAIN")); });
  b->addWidget(label);
  conflict_ = se::styled_combo({"WAIT", "PRIORITY"}, 0, bar);
  conflict_->setFixedWidth(130);
  b->addWidget(conflict_);
  auto* hint = new QLabel("  (applied when BUY_CALL & BUY_PUT both fire)", bar);
  follow_sheet(hint, [] {
    return QString("color: %1; font-style: italic; font-size: %2pt;")
        .arg(se::color("TEXT_DIM"))
        .arg(_ty()->contains("SIZE_XS") ? _ty()->size("SIZE_XS") : 8);
  });
  b->addWidget(hint);
  b->addStretch();
  total_ = new QLabel("📊 Total: 0 rules", bar);
  follow_sheet(total_, [] { return QString("color: %1; font-weight: bold;").arg(se::color("TEXT_MAIN")); });
  b->addWidget(total_);
  enable_all_ = se::ghost_button("✓ Enable All", "GREEN", 110, bar);
  disable_all_ = se::ghost_button("✗ Disable All", "RED", 110, bar);
  b->addWidget(enable_all_);
  b->addWidget(disable_all_);
  outer->addWidget(bar);

  tabs_ = new QTabWidget(this);
  tabs_->setDocumentMode(true);
  tabs_->tabBar()->setExpanding(true);
  for (const auto& g : se::SIGNAL_GROUPS) {
    const QString key = to_qstring(std::string(g.key));
    auto* panel = new SignalGroupPanel(key, se::group_color(g.key), tabs_);
    panels_[std::string(g.key)] = panel;
    tabs_->addTab(panel, to_qstring(std::string(g.label)));
    connect(panel, &SignalGroupPanel::rules_changed, this, &SignalRulesTab::update_total);
    connect(panel, &SignalGroupPanel::edited, this, &SignalRulesTab::edited);
    // The key is captured by value because the signal fires long after this loop variable is gone.
    connect(panel, &SignalGroupPanel::rows_built, this, [this, key] { emit group_rows_built(key); });
  }
  outer->addWidget(tabs_, 1);
  apply_tab_style();

  connect(conflict_, &QComboBox::currentTextChanged, this, &SignalRulesTab::edited);
  connect(enable_all_, &QPushButton::clicked, this, [this] {
    // Only boxes that actually change emit toggled, so groups already enabled report no edit.
    for (auto& [k, p] : panels_) p->enabled_check()->setChecked(true);
  });
  connect(disable_all_, &QPushButton::clicked, this, [this] {
    for (auto& [k, p] : panels_) p->enabled_check()->setChecked(false);
  });
  follow_theme(this, [this] { apply_tab_style(); });
}

void SignalRulesTab::apply_tab_style() {
  tabs_->setStyleSheet(QString("QTabWidget::pane { border: none; }"
                               "QTabBar::tab { background: %1; color: %2; min-width: 110px; height: %3px; "
                               "padding: 0 12px; border: none; }"
                               "QTabBar::tab:selected { background: %4; color: %5; font-weight: bold; "
                               "border-bottom: 2px solid %6; }")
                           .arg(se::color("BG_HOVER"), se::color("TEXT_DIM"))
                           .arg(_sp()->get("TAB_H", 32))
                           .arg(se::color("BG_PANEL"), se::color("TEXT_MAIN"), se::color("ACCENT", "BLUE")));
}

// Gives null for an unknown key, unlike the at() lookups, which would throw.
SignalGroupPanel* SignalRulesTab::panel(const std::string& key) const {
  auto it = panels_.find(key);
  return it == panels_.end() ? nullptr : it->second;
}

// Adds up all groups afresh instead of tracking differences, so the total stays right however many
// notices arrive and in whatever order.
void SignalRulesTab::update_total() {
  std::size_t n = 0;
  for (const auto& [k, p] : panels_) n += p->rule_total();
  total_->setText("📊 Total: " + rule_count(n));
}

// Spreads the record's "engine" map over the panels. Without that key each group is loaded as null
// and so reset to its defaults. An "engine" value that is not a map, null included, throws before
// any control is touched.
void SignalRulesTab::load(Json record) {
  Json engine = record.is_object() && record.contains("engine") ? std::move(record["engine"]) : Json::object();
  if (!engine.is_object()) throw std::invalid_argument("engine is not a map: " + py_str(engine));
  // An exact match, case included: "priority" in lower case, like any other value, selects WAIT.
  const bool priority = engine.contains("conflict_resolution") && engine["conflict_resolution"] == "PRIORITY";
  conflict_->setCurrentIndex(priority ? 1 : 0);
  for (const auto& g : se::SIGNAL_GROUPS) {
    const std::string key(g.key);
    panels_.at(key)->load(engine.contains(key) ? std::move(engine[key]) : Json());
  }
  update_total();
}

// Returns the inner map that load() expects under "engine", not a whole record. It holds just the
// conflict choice and the groups, so a caller wanting other engine keys has to keep them itself.
Json SignalRulesTab::collect() const {
  Json out = Json::object();
  out["conflict_resolution"] = to_std(conflict_->currentText());
  for (const auto& g : se::SIGNAL_GROUPS) {
    const std::string key(g.key);
    out[key] = panels_.at(key)->collect();
  }
  return out;
}

}  // namespace kestrelvane
