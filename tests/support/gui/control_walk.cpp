/*
 * Finds what pressing a button or action changes by comparing text maps of the GUI taken before
 * and after it. pressable_controls gathers the controls with the stack pages that hide them;
 * EffectProbe::press turns to those pages, lets events run, takes a snapshot, presses, then takes
 * further snapshots until one differs or the time is up. The probe keeps what must outlast a
 * single snapshot: signal counters connected at construction and the list of modals and menus
 * closed during the press. idle_changes yields the keys that vary unpressed, in the form press
 * takes as its ignored list.
 */
#include "support/gui/control_walk.h"

#include <algorithm>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QItemSelectionModel>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QWidget>

#include "gui/prompter.h"

namespace kestrelvane::test {

namespace {

// A doubled ampersand is parked as \x1f while the single mnemonic markers are removed, so "Save &&
// &Exit" becomes "Save & Exit".
QString shown_text(QString text) { return text.replace("&&", "\x1f").remove('&').replace("\x1f", "&"); }

QString name_of(const QObject* o, const QString& text, const QString& tip) {
  if (!o->objectName().isEmpty()) return o->objectName();
  if (!text.trimmed().isEmpty()) return shown_text(text).trimmed();
  return tip;
}

// The parts of composite widgets: not controls of their own.
bool inner_part(const QAbstractButton* b) {
  // Starts at the parent, so a button is judged by what contains it, and ends at the first window
  // so that owners beyond it do not count.
  for (const QObject* p = b->parent(); p; p = p->parent()) {
    if (qobject_cast<const QTabBar*>(p) || qobject_cast<const QLineEdit*>(p) ||
        qobject_cast<const QAbstractSpinBox*>(p) || qobject_cast<const QComboBox*>(p) ||
        qobject_cast<const QAbstractSlider*>(p))
      return true;
    if (p->isWidgetType() && static_cast<const QWidget*>(p)->isWindow()) break;
  }
  return false;
}

// Shown in one of the window's menus or tool bars.
bool reachable_action(const QAction* a, const QWidget* window) {
  // An action can sit in several widgets at once; one menu or bar belonging to the window is
  // enough.
  for (QWidget* w : a->associatedWidgets()) {
    if (!qobject_cast<QMenu*>(w) && !qobject_cast<QMenuBar*>(w) && !qobject_cast<QToolBar*>(w)) continue;
    // A menu is a window of its own: the window that owns it is the first owner that is not a menu.
    const QWidget* owner = w;
    while (owner && qobject_cast<const QMenu*>(owner)) owner = owner->parentWidget();
    if (owner && owner->window() == window) return true;
  }
  return false;
}

// One segment per level: class, object name and the occurrence among like siblings.
QString segment(const QObject* o) {
  // Counts only the like siblings that come before this one: the third unnamed QPushButton under a
  // parent gives "QPushButton:#2".
  int index = 0;
  if (const QObject* parent = o->parent()) {
    for (const QObject* sibling : parent->children()) {
      if (sibling == o) break;
      if (qstrcmp(sibling->metaObject()->className(), o->metaObject()->className()) == 0 &&
          sibling->objectName() == o->objectName())
        ++index;
    }
  }
  return QStringLiteral("%1:%2#%3").arg(QLatin1String(o->metaObject()->className()), o->objectName()).arg(index);
}

// Walks up from the object and prepends, so the path reads from the root's child down to the
// object; the root itself is left out.
QString path_in(const QObject* o, const QObject* root) {
  QStringList parts;
  for (const QObject* p = o; p && p != root; p = p->parent()) parts.prepend(segment(p));
  return parts.join('/');
}

QString model_digest(const QAbstractItemModel* m) {
  if (!m) return QStringLiteral("-");
  uint h = 0;
  // The caps bound the cost of each snapshot on large tables. The counts in the result are
  // uncapped, so growing from 500 to 501 rows still shows.
  const int rows = std::min(m->rowCount(), 200);
  const int cols = std::min(m->columnCount(), 30);
  // Multiplying by 31 before each addition makes the hash depend on cell order, so sorting rows
  // normally changes it; unsigned overflow simply wraps.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) h = h * 31 + qHash(m->data(m->index(r, c)).toString());
  return QStringLiteral("%1x%2 %3").arg(m->rowCount()).arg(m->columnCount()).arg(h);
}

QString widget_state(const QWidget* w) {
  QStringList s;
  // isHidden() is the widget's own flag, not its effective visibility, so hiding an ancestor does
  // not alter the state of every widget below it.
  s << (w->isHidden() ? "hidden" : "shown") << (w->isEnabled() ? "enabled" : "disabled");
  if (!w->toolTip().isEmpty()) s << "tip=" + w->toolTip();
  // Long texts such as style sheets and documents are hashed to keep the reported differences
  // short.
  if (!w->styleSheet().isEmpty()) s << QStringLiteral("sheet=%1").arg(qHash(w->styleSheet()));
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) {
    s << "text=" + b->text();
    if (b->isCheckable()) s << (b->isChecked() ? "checked" : "unchecked");
  } else if (auto* l = qobject_cast<const QLabel*>(w)) {
    s << "text=" + l->text();
  } else if (auto* e = qobject_cast<const QLineEdit*>(w)) {
    s << "text=" + e->text() << (e->isReadOnly() ? "ro" : "rw");
  } else if (auto* t = qobject_cast<const QTextEdit*>(w)) {
    s << QStringLiteral("doc=%1").arg(qHash(t->toPlainText()));
  } else if (auto* p = qobject_cast<const QPlainTextEdit*>(w)) {
    s << QStringLiteral("doc=%1").arg(qHash(p->toPlainText()));
  } else if (auto* c = qobject_cast<const QComboBox*>(w)) {
    s << QStringLiteral("index=%1/%2 %3").arg(c->currentIndex()).arg(c->count()).arg(c->currentText());
  } else if (auto* sp = qobject_cast<const QAbstractSpinBox*>(w)) {
    s << "text=" + sp->text();
  } else if (auto* sl = qobject_cast<const QAbstractSlider*>(w)) {
    s << QStringLiteral("value=%1").arg(sl->value());
  } else if (auto* pb = qobject_cast<const QProgressBar*>(w)) {
    s << QStringLiteral("value=%1").arg(pb->value());
  } else if (auto* tw = qobject_cast<const QTabWidget*>(w)) {
    s << QStringLiteral("tab=%1/%2").arg(tw->currentIndex()).arg(tw->count());
  } else if (auto* tb = qobject_cast<const QTabBar*>(w)) {
    s << QStringLiteral("tab=%1/%2").arg(tb->currentIndex()).arg(tb->count());
  } else if (auto* st = qobject_cast<const QStackedWidget*>(w)) {
    s << QStringLiteral("page=%1/%2").arg(st->currentIndex()).arg(st->count());
  } else if (auto* v = qobject_cast<const QAbstractItemView*>(w)) {
    s << "model=" + model_digest(v->model()) << QStringLiteral("current=%1").arg(v->currentIndex().row());
    // A view without a model has no selection model.
    if (const QItemSelectionModel* selection = v->selectionModel())
      s << QStringLiteral("selected=%1").arg(selection->selectedIndexes().size());
  } else if (auto* sp2 = qobject_cast<const QSplitter*>(w)) {
    // Only collapse matters here: sizes 0, 240, 310 become "panes=0,1,1", so a few pixels of
    // relayout are not taken for an effect.
    QStringList sizes;
    for (int size : sp2->sizes()) sizes << QString::number(size == 0 ? 0 : 1);  // collapsed or not
    s << "panes=" + sizes.join(',');
  }
  return s.join(' ');
}

}  // namespace

// Pages are stored outermost first, so an outer page is in front before the one nested in it.
// Entries whose widgets were deleted meanwhile are skipped.
void Control::bring_forward() const {
  for (const auto& [stack, page] : pages) {
    if (!stack || !page) continue;
    // The stack inside a QTabWidget is switched through the tab widget, which keeps its tab bar in
    // step with the page.
    if (auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget())) {
      tabs->setCurrentWidget(page);
    } else {
      stack->setCurrentWidget(page);
    }
  }
}

// Both pointers are guarded and become null when their target is deleted, in which case this does
// nothing.
void Control::press() const {
  if (button) {
    button->click();
  } else if (action) {
    action->trigger();
  }
}

std::vector<Control> pressable_controls(QWidget* window) {
  std::vector<Control> out;
  // Next occurrence number per name: two controls named "OK" get the keys "OK#0" and "OK#1".
  std::map<QString, int> seen;
  const auto add = [&](Control c) {
    c.key = QStringLiteral("%1#%2").arg(c.name).arg(seen[c.name]++);
    out.push_back(std::move(c));
  };
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
    // findChildren also descends into child dialogs, whose widgets have a different window().
    if (b->window() != window || !b->isEnabled() || inner_part(b)) continue;
    Control c;
    // Hidden only by pages not in front: reachable through their tabs.
    bool reachable = true;
    // Climbs from the button to the window. A stack page that is not current is only noted for
    // later, while any other hidden ancestor rules the button out.
    for (QWidget* w = b; w && w != window; w = w->parentWidget()) {
      auto* stack = qobject_cast<QStackedWidget*>(w->parentWidget());
      if (stack && stack->indexOf(w) >= 0) {
        // The climb meets inner pages first, so inserting at the front leaves the outermost page
        // first, as bring_forward needs.
        if (stack->currentWidget() != w) c.pages.insert(c.pages.begin(), {stack, w});
      } else if (w->isHidden()) {
        reachable = false;
        break;
      }
    }
    if (!reachable) continue;
    c.name = name_of(b, b->text(), b->toolTip());
    c.button = b;
    add(std::move(c));
  }
  for (QAction* a : window->findChildren<QAction*>()) {
    // An action that carries a menu only opens a submenu; the entries of that submenu are judged
    // on their own.
    if (a->isSeparator() || a->menu() || !a->isVisible() || !a->isEnabled() || !reachable_action(a, window)) continue;
    Control c;
    c.name = name_of(a, a->text(), a->toolTip());
    c.action = a;
    add(std::move(c));
  }
  return out;
}

// Counts one signal of the window.
class SignalTally : public QObject {
  Q_OBJECT
 public:
  int count = 0;
 public slots:
  // Takes no arguments, so a signal of any signature can be connected to it.
  void hit() { ++count; }
};

struct EffectProbe::Impl {
  // Guarded, so a press that destroys the window is reported by snapshot() instead of leaving a
  // dangling pointer.
  QPointer<QWidget> window;
  // Not owned and may be null; when given, it must outlive the probe's use.
  ScriptedPrompter* prompts = nullptr;
  std::function<void(Snapshot&)> extra;
  // Each counter is held by pointer so its address stays fixed as the vector grows; destroying it
  // also ends its connection.
  std::vector<std::pair<QString, std::unique_ptr<SignalTally>>> tallies;
  QStringList opened;  // the modal dialogs and menus closed during the current press
};

EffectProbe::EffectProbe(QWidget* window, ScriptedPrompter* prompts, std::function<void(Snapshot&)> extra)
    : impl_(std::make_unique<Impl>()) {
  impl_->window = window;
  impl_->prompts = prompts;
  impl_->extra = std::move(extra);
  // The window's own signals: those of its class and of QDialog, not QWidget's.
  const QMetaObject* meta = window->metaObject();
  const QMetaMethod hit = SignalTally::staticMetaObject.method(SignalTally::staticMetaObject.indexOfSlot("hit()"));
  // Method indices run from base class to derived, so starting at QWidget's own count skips
  // everything QWidget and QObject declare.
  for (int i = QWidget::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
    const QMetaMethod m = meta->method(i);
    if (m.methodType() != QMetaMethod::Signal) continue;
    auto tally = std::make_unique<SignalTally>();
    QObject::connect(window, m, tally.get(), hit);
    impl_->tallies.emplace_back(QString::fromLatin1(m.methodSignature()), std::move(tally));
  }
}

// Defined here because destroying the unique_ptr needs the complete Impl.
EffectProbe::~EffectProbe() = default;

Snapshot EffectProbe::snapshot() const {
  Snapshot s;
  QWidget* window = impl_->window;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->isVisible() || top == window) continue;
    // The address in the key tells apart two windows of the same class and title, so replacing one
    // by its twin counts as a change.
    s[QStringLiteral("window %1 '%2' @%3")
          .arg(QLatin1String(top->metaObject()->className()), top->windowTitle())
          .arg(reinterpret_cast<quintptr>(top), 0, 16)] = QStringLiteral("shown");
  }
  if (!window) {
    s["the window"] = "destroyed";
  } else {
    s["the window"] = QStringLiteral("%1 %2 state=%3")
                          .arg(window->isVisible() ? "shown" : "hidden", window->windowTitle())
                          .arg(int(window->windowState()));
    for (QWidget* w : window->findChildren<QWidget*>()) {
      if (w->window() != window) continue;  // kept windows are seen as top levels
      s["widget " + path_in(w, window)] = widget_state(w);
    }
    for (QAction* a : window->findChildren<QAction*>()) {
      s["action " + path_in(a, window)] = QStringLiteral("%1 %2 %3 %4")
                                              .arg(a->text(), a->isEnabled() ? "enabled" : "disabled",
                                                   a->isVisible() ? "shown" : "hidden",
                                                   a->isChecked() ? "checked" : "unchecked");
    }
  }
  // The counters do not belong to the window, so signals sent before it was destroyed can still be
  // read.
  for (const auto& [signature, tally] : impl_->tallies) s["signal " + signature] = QString::number(tally->count);
  if (const ScriptedPrompter* p = impl_->prompts) {
    QStringList titles;
    for (const auto& box : p->shown) titles << "box '" + box.title + "'";
    for (const auto& title : p->asked) titles << "asked '" + title + "'";
    s["prompts"] = titles.join(", ");
  }
  s["opened"] = impl_->opened.join(", ");
  s["clipboard"] = QStringLiteral("%1").arg(qHash(QApplication::clipboard()->text()));
  // Runs last, so a test's entry replaces a built-in one with the same key.
  if (impl_->extra) impl_->extra(s);
  return s;
}

namespace {

// Reports keys that appeared, changed or vanished. A counter going from 3 to 4 gives a line ending
// in ": 3 -> 4", while a key missing afterwards ends in "-> (gone)".
QStringList differences(const Snapshot& before, const Snapshot& after, const QStringList& ignored) {
  QStringList out;
  for (const auto& [key, value] : after) {
    if (ignored.contains(key)) continue;
    const auto it = before.find(key);
    if (it == before.end()) {
      out << key + ": (none) -> " + value;
    } else if (it->second != value) {
      out << key + ": " + it->second + " -> " + value;
    }
  }
  for (const auto& [key, value] : before)
    if (!after.count(key) && !ignored.contains(key)) out << key + ": " + value + " -> (gone)";
  return out;
}

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // processEvents alone can leave deleteLater() objects alive, so their deletion is forced here
    // and closed windows really disappear from later snapshots.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
}

}  // namespace

QStringList EffectProbe::idle_changes(int ms) {
  const Snapshot before = snapshot();
  QStringList keys;
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    // Each reading is compared with the first one, so a value that blinks and returns is still
    // caught if one of the readings, about 20 ms apart, sees it changed.
    pump(20);
    const Snapshot now = snapshot();
    for (const auto& [key, value] : now) {
      const auto it = before.find(key);
      if ((it == before.end() || it->second != value) && !keys.contains(key)) keys << key;
    }
  }
  return keys;
}

QStringList EffectProbe::press(const Control& control, const QStringList& ignored, int bound_ms) {
  // The list is itself a snapshot entry, so it must be emptied before the first snapshot;
  // otherwise the previous press would leak into this comparison.
  impl_->opened.clear();
  control.bring_forward();
  // Lets the page switch settle before the first snapshot, so that bringing the control forward is
  // not counted as its effect.
  pump(50);
  const Snapshot before = snapshot();
  // A modal that was already open is remembered and left alone by the timer below.
  QWidget* modal_before = QApplication::activeModalWidget();
  // A modal dialog or a menu opened by the press runs its own event loop:
  // this timer runs inside it, notes it and closes it.
  QTimer closer;
  closer.setInterval(10);
  int tries = 0;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    // Popups are handled before modals, one per tick, so nested menus close over successive ticks.
    if (QWidget* menu = QApplication::activePopupWidget()) {
      impl_->opened << QStringLiteral("menu %1").arg(QLatin1String(menu->metaObject()->className()));
      menu->close();
      return;
    }
    QWidget* modal = QApplication::activeModalWidget();
    // The probed window may itself be modal and must not be closed.
    if (!modal || modal == modal_before || modal == impl_->window) return;
    const QString seen = QStringLiteral("modal %1 '%2'").arg(QLatin1String(modal->metaObject()->className()),
                                                             modal->windowTitle());
    // A dialog that resists closing is met again on each tick but listed once.
    if (!impl_->opened.contains(seen)) impl_->opened << seen;
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      // A dialog that asks before it closes (the scripted answer is No) is ended outright.
      if (++tries > 20) {
        dialog->done(QDialog::Rejected);
      } else {
        dialog->reject();
      }
    } else {
      modal->close();
    }
  });
  // Must run before the press, which may not return until the dialog or menu it opens has been
  // closed.
  closer.start();
  control.press();
  QStringList changed;
  QElapsedTimer waited;
  // Started after the press returns, so time spent inside a nested event loop does not use up the
  // bound.
  waited.start();
  // Compares at least once, even with a bound of 0, and returns at the first difference, so slower
  // effects of the same press may be absent from the result.
  do {
    changed = differences(before, snapshot(), ignored);
    if (!changed.isEmpty()) break;
    pump(10);
  } while (waited.elapsed() < bound_ms);
  // Kept running through the wait so that dialogs opened late, for example by a queued call, are
  // closed too.
  closer.stop();
  return changed;
}

}  // namespace kestrelvane::test

#include "control_walk.moc"
