/*
 * Shows the stored strategies as a searchable list and turns clicks on it into store calls and
 * signals. The slug ties the parts together: each row carries it as item data, and _current_slug
 * says which strategy Copy, Activate and Delete act on. After a change to the store, a handler
 * sets _current_slug, has refresh rebuild the rows around it, and then emits what happened. A
 * listener may answer a signal by calling select_slug, so _current_slug can differ once an emit
 * returns. Changes made elsewhere come in through the store listener and follow_store.
 */
#include "strategy/gui/strategy_list_panel.h"

#include <exception>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/gui_logging.h"
#include "gui/prompter.h"
#include "gui/qt_convert.h"
#include "gui/theme_manager.h"
#include "strategy/gui/editor_kit.h"
#include "strategy/strategy_document.h"
#include "strategy/strategy_manager.h"
#include "gui/theme_follow.h"

namespace kestrelvane {

namespace se = strategy_editor;

namespace {

// Characters of the slug drawn in a row: one of 30 characters shows its first 22, with no
// ellipsis. The whole slug stays in the item's data, which is what lookups use.
constexpr int kSlugShown = 22;

using se::font_size;

QString list_accent() { return se::accent_color(); }

// A missing key and a null both give an empty string. A caller that must tell them from a stored
// empty text has to look at the row itself, as refresh does for the name.
QString row_text(const Json& row, const char* key) {
  if (!row.contains(key) || row[key].is_null()) return {};
  return to_qstring(row[key].is_string() ? row[key].get<std::string>() : py_str(row[key]));
}

// The widget is returned without a parent; refresh hands it to setItemWidget, which takes
// ownership. The active look is fixed when the row is built, so a change of the active strategy
// needs new rows.
QWidget* make_row(const QString& name, const QString& slug, bool active) {
  auto* row = new QWidget();
  row->setFixedHeight(StrategyListPanel::_ROW_H);
  row->setAttribute(Qt::WA_TranslucentBackground);
  auto* v = new QVBoxLayout(row);
  v->setContentsMargins(8, 6, 8, 6);
  v->setSpacing(2);
  auto* line1 = new QHBoxLayout();
  line1->setSpacing(4);
  if (active) {
    auto* bolt = new QLabel("⚡", row);
    bolt->setObjectName("activeMark");
    bolt->setFixedWidth(16);
    follow_sheet(bolt, [] { return QString("color: %1; background: transparent;").arg(list_accent()); });
    line1->addWidget(bolt);
  }
  auto* name_label = new QLabel(row);
  name_label->setObjectName("rowName");
  name_label->setMaximumWidth(220);
  // Plain text, so that a name such as <b>x</b> is drawn as typed and not as bold.
  name_label->setTextFormat(Qt::PlainText);
  // A tooltip takes text that looks like markup for markup.
  name_label->setToolTip(Qt::mightBeRichText(name) ? Qt::convertFromPlainText(name) : name);
  follow_sheet(name_label, [active] {
    return QString("color: %1; font-weight: %2; background: transparent;")
        .arg(active ? list_accent() : se::color("TEXT_MAIN"), active ? "bold" : "normal");
  });
  // Elided in the font the sheet gives it (bold when active), so that it fits.
  name_label->ensurePolished();
  // The 220 is the label's maximum width set above; change both together, or names are clipped or
  // cut too early. The tooltip keeps the full name.
  name_label->setText(name_label->fontMetrics().elidedText(name, Qt::ElideRight, 220));
  line1->addWidget(name_label);
  line1->addStretch();
  v->addLayout(line1);
  auto* line2 = new QHBoxLayout();
  line2->setSpacing(6);
  auto* slug_label = new QLabel(slug.left(kSlugShown), row);
  slug_label->setObjectName("rowSlug");
  follow_sheet(slug_label, [] {
    return QString("color: %1; font-size: %2pt; background: transparent;")
        .arg(se::color("TEXT_DIM"))
        .arg(font_size("SIZE_XS", 8));
  });
  line2->addWidget(slug_label);
  if (active) {
    auto* badge = new QLabel("ACTIVE", row);
    badge->setObjectName("activeBadge");
    badge->setFixedHeight(16);
    // The badge text is one point smaller than the slug beside it: where SIZE_XS gives 8, the slug
    // is 8pt and the badge 7pt.
    follow_sheet(badge, [] {
      const TintedLook look = se::tinted(list_accent(), 0x22);
      return QString(
                 "color: %1; background: %2; border: 1px solid %1; border-radius: 3px; "
                 "padding: 0 4px; font-size: %3pt; font-weight: bold;")
          .arg(look.text.name(), look.fill.name())
          .arg(font_size("SIZE_XS", 8) - 1);
    });
    line2->addWidget(badge);
  }
  line2->addStretch();
  v->addLayout(line2);
  return row;
}

}  // namespace

// The order of the steps matters. Styling and the first refresh use search_ and list_, so those
// are created before either runs, and the store listener comes last because its reread works on
// the finished widgets.
StrategyListPanel::StrategyListPanel(QWidget* parent) : QFrame(parent) {
  setObjectName("strategyListPanel");
  setFixedWidth(270);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* header = new QFrame(this);
  header->setObjectName("listHeader");
  header->setFixedHeight(40);
  auto* h = new QHBoxLayout(header);
  h->setContentsMargins(12, 0, 12, 0);
  h->setSpacing(8);
  auto* stripe = new QFrame(header);
  stripe->setObjectName("listStripe");
  stripe->setFixedSize(3, 18);
  h->addWidget(stripe);
  auto* title = new QLabel("STRATEGIES", header);
  title->setObjectName("listTitle");
  h->addWidget(title);
  h->addStretch();
  col->addWidget(header);

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(12, 4, 12, 8);
  buttons->setSpacing(8);
  new_ = se::styled_button("＋ New", "GREEN", "GREEN_BRIGHT", {}, 0, 30);
  new_->setToolTip("Create a new strategy");
  copy_ = new QPushButton("⧉ Copy", this);
  copy_->setObjectName("copyButton");
  copy_->setMinimumHeight(30);
  copy_->setCursor(Qt::PointingHandCursor);
  copy_->setToolTip("Duplicate selected strategy");
  buttons->addWidget(new_);
  buttons->addWidget(copy_);
  col->addLayout(buttons);

  auto* search_row = new QHBoxLayout();
  search_row->setContentsMargins(12, 0, 12, 8);
  search_row->setSpacing(6);
  auto* glyph = new QLabel("⌕", this);
  glyph->setObjectName("searchGlyph");
  search_row->addWidget(glyph);
  search_ = se::styled_input("Search strategies...", this);
  search_row->addWidget(search_);
  col->addLayout(search_row);

  list_ = new QListWidget(this);
  list_->setObjectName("strategyList");
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Holds because refresh gives each item the same size hint; rows of differing height would be
  // laid out wrongly with this on.
  list_->setUniformItemSizes(true);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  col->addWidget(list_, 1);

  col->addWidget(se::make_separator(true, this));
  auto* footer = new QVBoxLayout();
  footer->setContentsMargins(12, 10, 12, 12);
  footer->setSpacing(8);
  activate_ = se::styled_button("⚡  Activate Strategy", "BLUE", "BLUE_DARK", {}, 200, 40);
  delete_ = se::ghost_button("🗑  Delete", "RED", 100);
  footer->addWidget(activate_);
  footer->addWidget(delete_, 0, Qt::AlignLeft);
  col->addLayout(footer);

  _on_theme();
  // The first refresh makes a row current before anyone listens to the panel.
  connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) { _on_item_changed(item); });
  // Needs the connection above: refresh may end in setCurrentRow(0), and it is _on_item_changed
  // that then records the first row's slug in _current_slug.
  refresh();

  // A double-click skips the hidden-row question of _on_activate, since a row that was clicked is
  // in view.
  connect(list_, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { _activate_slug(item->data(Qt::UserRole).toString()); });
  connect(search_, &QLineEdit::textChanged, this, &StrategyListPanel::_on_search);
  connect(new_, &QPushButton::clicked, this, &StrategyListPanel::_on_new);
  connect(copy_, &QPushButton::clicked, this, &StrategyListPanel::_on_copy);
  connect(activate_, &QPushButton::clicked, this, &StrategyListPanel::_on_activate);
  connect(delete_, &QPushButton::clicked, this, &StrategyListPanel::_on_delete);
  follow_theme(this, [this] { _on_theme(); });
  // A change made elsewhere (the picker's activation) reaches this list at
  // once; the call may come from any thread, so it only posts the reread.
  store_listener_ = std::make_unique<StrategyChangeListener>([this] {
    // Folds a burst of changes into one reread: the first call sets the flag and posts, and later
    // ones return here until follow_store clears it.
    if (follow_posted_.exchange(true)) return;
    // Queued with the panel as context, so the reread runs on the panel's own thread and is
    // dropped if the panel is destroyed first.
    QMetaObject::invokeMethod(
        this, [this] { follow_store(); }, Qt::QueuedConnection);
  });
}

// The listener goes first: once it is gone no reread is posted to this panel.
StrategyListPanel::~StrategyListPanel() { store_listener_.reset(); }

void StrategyListPanel::follow_store() {
  // Cleared before the store is read: a change that lands during the reread then posts another one
  // instead of being lost.
  follow_posted_ = false;
  const auto keep = _current_slug;
  {
    // refresh lifts its own blocker before it may fall back to the first row. This outer one keeps
    // that fallback silent, so a change made elsewhere does not switch the editor.
    QSignalBlocker block(list_);
    refresh();
  }
  // Undoes a fallback to the first row: if the kept strategy is gone from the store, the list ends
  // with no selection.
  select_slug(keep.value_or(QString()));
  emit store_followed();
}

// Each arg call fills the lowest markers still left: the four strings take %1 to %4, the next
// number takes %5, and so on. A marker added in the middle shifts what follows. The selectors rely
// on the object names set in the constructor.
void StrategyListPanel::_on_theme() {
  const QString acc = list_accent();
  setStyleSheet(QString("QFrame#strategyListPanel { background: %1; border: none; border-right: 1px solid %2; }"
                        "QFrame#listHeader { background: transparent; border: none; }"
                        "QFrame#listStripe { background: %3; border: none; }"
                        "QLabel#listTitle { color: %4; font-size: %5pt; font-weight: bold; letter-spacing: 2px; }"
                        "QLabel#searchGlyph { color: %6; font-size: %7pt; }"
                        "QPushButton#copyButton { background: %8; color: %4; border: 1px solid %9; "
                        "border-radius: 4px; padding: 0 12px; font-weight: bold; }"
                        "QPushButton#copyButton:hover { color: %3; border: 1px solid %3; }")
                    .arg(se::color("BG_PANEL"), se::color("BORDER"), acc, se::color("TEXT_MAIN"))
                    .arg(font_size("SIZE_SM", 9))
                    .arg(se::color("TEXT_DIM"))
                    .arg(font_size("SIZE_MD", 11))
                    .arg(se::color("BG_INPUT"), se::color("BORDER_STRONG")));
  // Unselected items carry a transparent 3px left border, so selecting or hovering a row colours
  // the edge without shifting its content.
  list_->setStyleSheet(QString("QListWidget { background: transparent; border: none; outline: none; }"
                               "QListWidget::item { border: none; border-bottom: 1px solid %1; "
                               "border-left: 3px solid transparent; }"
                               "QListWidget::item:selected { background: %2; border-left: 3px solid %3; }"
                               "QListWidget::item:hover:!selected { background: %4; border-left: 3px solid %5; }"
                               "QScrollBar:vertical { width: 6px; background: transparent; }"
                               "QScrollBar::handle:vertical { background: %5; border-radius: 3px; min-height: 20px; }"
                               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }")
                           .arg(se::color("BORDER"), se::color("BG_SELECTED"), acc, se::color("BG_HOVER"),
                                se::color("BORDER_STRONG")));
}

// Rebuilds the rows from the store. If _current_slug is still listed, its row becomes current
// silently; otherwise the first row does, and that is announced unless the caller has blocked
// list_. With rows a and b and b current, a refresh says nothing; once b is gone, a is selected
// and strategy_selected goes out.
void StrategyListPanel::refresh() {
  {
    QSignalBlocker block(list_);
    // The old rows go before the store is read. If reading throws, the error is logged, the rows
    // added so far stay, and the search and the fallback below still run on them.
    try {
      list_->clear();
      auto& store = strategy_manager();
      const auto active = store.get_active_slug();
      const int width = list_->width() > 0 ? list_->width() : 230;
      for (const auto& row : store.list_strategies()) {
        const QString slug = row_text(row, "slug");
        QString name = row_text(row, "name");
        // The slug stands in for a missing or null name only; a name stored as empty text stays
        // empty.
        if (!row.contains("name") || row["name"].is_null()) name = slug;
        // Either source is enough to mark the row: its own is_active value or the active slug the
        // store reports.
        const bool is_active =
            (row.contains("is_active") && truthy(row["is_active"])) || (active && to_qstring(*active) == slug);
        auto* item = new QListWidgetItem(list_);
        item->setData(Qt::UserRole, slug);
        item->setSizeHint(QSize(width, _ROW_H));
        list_->setItemWidget(item, make_row(name, slug, is_active));
        if (_current_slug && *_current_slug == slug) list_->setCurrentItem(item);
      }
    } catch (const std::exception& e) {
      se::editor_log().error("[StrategyListPanel.refresh] Failed: {}", e.what());
    }
  }
  // New items start out visible, so the filter has to be applied again after each rebuild.
  _on_search(search_->text());
  if (!list_->currentItem() && list_->count() > 0) list_->setCurrentRow(0);
}

// Moves the selection without announcing it. With list_ blocked, _on_item_changed does not run, so
// _current_slug is set by hand here. An empty slug means no selection.
void StrategyListPanel::select_slug(const QString& slug) {
  QSignalBlocker block(list_);
  if (!slug.isEmpty()) {
    for (int i = 0; i < list_->count(); ++i) {
      if (list_->item(i)->data(Qt::UserRole).toString() == slug) {
        _current_slug = slug;
        list_->setCurrentRow(i);
        return;
      }
    }
  }
  // Not listed (deleted meanwhile): no row stands for it, so Copy, Activate
  // and Delete have nothing to act on.
  _current_slug.reset();
  // Qt keeps the current item and the selection apart, so both are cleared.
  list_->setCurrentRow(-1);
  list_->clearSelection();
}

// The buttons are disabled and the flag is kept as well, because a double-click reaches
// _activate_slug without passing a button. New stays enabled.
void StrategyListPanel::set_busy(bool busy) {
  busy_ = busy;
  for (QPushButton* b : {copy_, activate_, delete_}) b->setEnabled(!busy);
}

void StrategyListPanel::_on_item_changed(QListWidgetItem* current) {
  try {
    if (!current) return;
    const QString slug = current->data(Qt::UserRole).toString();
    // Set before the signal, so that a listener refusing the switch can overwrite it through
    // select_slug; the comparison after the emit detects that.
    _current_slug = slug;
    emit strategy_selected(slug);
    // The window put the list back (it kept its strategy). A mouse press
    // selects the row it made current only after this returns, so the
    // selection is put back again once that event is done.
    if (_current_slug != slug) {
      // The slug is read when the timer fires, not now, so a choice made in between wins.
      QTimer::singleShot(0, this, [this] { select_slug(_current_slug.value_or(QString())); });
    }
  } catch (const std::exception& e) {
    se::editor_log().error("[StrategyListPanel._on_item_changed] {}", e.what());
  }
}

// Looks for the text, ignoring case, in the whole slug and not in the displayed name: TREND finds
// fast_trend_2. Hiding a row leaves it current, which is why Activate and Delete ask
// current_shown.
void StrategyListPanel::_on_search(const QString& text) {
  const QString needle = text.toLower();
  for (int i = 0; i < list_->count(); ++i) {
    auto* item = list_->item(i);
    item->setHidden(!needle.isEmpty() && !item->data(Qt::UserRole).toString().toLower().contains(needle));
  }
}

// Requires _current_slug to be set; the callers check that first.
QString StrategyListPanel::current_name() const { return name_of(*_current_slug); }

// Reads the store afresh, and falls back to the slug when there is no record or its name is not a
// string, so a question has something to show.
QString StrategyListPanel::name_of(const QString& slug) const {
  const auto record = strategy_manager().get(to_std(slug));
  if (record && record->contains("name") && (*record)["name"].is_string()) {
    return to_qstring((*record)["name"].get<std::string>());
  }
  return slug;
}

// False for no current strategy, for one without a row, and for one whose row the search hides.
bool StrategyListPanel::current_shown() const {
  if (!_current_slug) return false;
  for (int i = 0; i < list_->count(); ++i) {
    const auto* item = list_->item(i);
    if (item->data(Qt::UserRole).toString() == *_current_slug) return !item->isHidden();
  }
  return false;
}

void StrategyListPanel::_on_new() {
  const auto name = text_input(this, "New Strategy", "Strategy name:", "My Strategy");
  if (!name || name->trimmed().isEmpty()) return;
  // The second value is the new slug on success and the message for the user on failure.
  const auto [ok, slug_or_message] = strategy_manager().create(to_std(name->trimmed()));
  if (!ok) {
    warning(this, "New Strategy", to_qstring(slug_or_message));
    return;
  }
  // Set before the refresh, which then selects the new row silently; the emit below is the one
  // announcement.
  _current_slug = to_qstring(slug_or_message);
  refresh();
  emit strategy_selected(*_current_slug);
}

void StrategyListPanel::_on_copy() {
  if (!_current_slug || busy_) return;
  // Copied before the dialog opens: a reread posted while it is up may change _current_slug, and
  // the copy must be of the strategy the user chose.
  const QString source = *_current_slug;
  const auto name = text_input(this, "Duplicate Strategy", "New name:", current_name() + " (copy)");
  if (!name || name->trimmed().isEmpty()) return;
  const auto [ok, slug_or_message] = strategy_manager().duplicate(to_std(source), to_std(name->trimmed()));
  if (!ok) {
    warning(this, "Duplicate Strategy", to_qstring(slug_or_message));
    return;
  }
  _current_slug = to_qstring(slug_or_message);
  refresh();
  emit strategy_selected(*_current_slug);
}

void StrategyListPanel::_on_activate() {
  if (!_current_slug || busy_) return;
  const QString slug = *_current_slug;
  // The button acts on the current row; hidden by the search, the trader
  // cannot see which strategy that is, so the question names it.
  if (!current_shown()) {
    const QString name = current_name();
    if (!question_default_no(
            this, "Activate Strategy",
            "The search hides '" + name + "', the strategy open in the editor.\nActivate '" + name + "'?")) {
      return;
    }
  }
  _activate_slug(slug);
}

void StrategyListPanel::_activate_slug(const QString& slug) {
  if (busy_) return;
  // The reason is expected without a final full stop, as one is added to the warning.
  if (const auto [ok, reason] = strategy_manager().try_activate(to_std(slug)); !ok) {
    warning(this, "Cannot Activate", "The strategy could not be activated.\n" + to_qstring(reason) + ".");
    return;
  }
  // The refresh keeps the activated row current rather than making the first
  // row current and announcing it, a switch nobody asked for.
  _current_slug = slug;
  refresh();
  emit strategy_activated(slug);
}

void StrategyListPanel::_on_delete() {
  if (!_current_slug || busy_) return;
  const QString slug = *_current_slug;
  const QString name = current_name();
  auto& store = strategy_manager();
  // Kept for the end of the method, where it shows whether the delete changed the active strategy.
  const auto active_before = store.get_active_slug();
  const bool is_active = active_before && to_qstring(*active_before) == slug;
  // Named here, and kept to by the delete: the strategy the trader agreed to.
  const auto successor = is_active ? store.successor_of(to_std(slug)) : std::nullopt;
  // The question grows in parts. For an active A whose successor B has one rule, with the engine
  // stopped, it reads: 'A' is the active strategy. Deleting it makes 'B' (1 rule) the active
  // strategy. Delete 'A'? This cannot be undone.
  QString text;
  if (!current_shown()) text += "The search hides '" + name + "', the strategy open in the editor.\n";
  if (successor) {
    const QString next = to_qstring(*successor);
    const long long rules = count_engine_rules(store.get(*successor).value_or(Json::object()));
    // With no probe set, the engine counts as not running.
    const bool running = trading_active_ && trading_active_();
    text += "'" + name + "' is the active strategy" + (running ? " and the engine is running on it" : "") +
            ".\nDeleting it makes '" + name_of(next) + "' (" + QString::number(rules) +
            (rules == 1 ? " rule" : " rules") + ") the active strategy" +
            (running ? "; the running engine switches to it at once" : "") + ".\n\n";
  }
  text += "Delete '" + name + "'?\nThis cannot be undone.";
  // True when no warning was put in front: the search warning starts with The, and the successor
  // warning with a quote mark. Any warning makes No the default answer.
  const bool plain = text.startsWith("Delete '");
  if (!(plain ? question(this, "Delete Strategy", text) : question_default_no(this, "Delete Strategy", text))) return;
  const auto [ok, message] = store.delete_as_asked(to_std(slug), successor);
  if (!ok) {
    warning(this, "Cannot Delete", to_qstring(message));
    return;
  }
  const auto active = store.get_active_slug();
  // The list moves to the active strategy, not to a neighbour of the deleted row, even when the
  // deleted one was inactive.
  _current_slug = active ? std::optional<QString>(to_qstring(*active)) : std::nullopt;
  refresh();
  if (_current_slug) {
    // Held here: the window may put the list back on its own strategy.
    const QString next = *_current_slug;
    announced_ = next;
    // Clears announced_ on leaving the block, also when a listener throws, so it is set only while
    // these signals are being delivered.
    const auto announced = qScopeGuard([this] { announced_.reset(); });
    emit strategy_selected(next);
    // A running engine follows the store's active strategy only on an activation.
    if (active != active_before) emit strategy_activated(next);
  }
}

}  // namespace kestrelvane
