#include "gui/wheel_guard.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDial>
#include <QEvent>
#include <QFocusEvent>
#include <QPointer>
#include <QSlider>
#include <QWidget>

namespace kestrelvane {
namespace {

constexpr const char* kGuardedProperty = "kv_wheelGuarded";
// Set while the box holds a focus the user gave it.
constexpr const char* kChosenProperty = "kv_wheelChosen";

bool is_value_box(const QObject* object) {
  return qobject_cast<const QComboBox*>(object) || qobject_cast<const QAbstractSpinBox*>(object) ||
         qobject_cast<const QSlider*>(object) || qobject_cast<const QDial*>(object);
}

// The box that `object` is, or whose text field it is (a number box's focus
// lies on its field).
QWidget* box_of(QObject* object) {
  if (is_value_box(object)) return static_cast<QWidget*>(object);
  if (auto* w = qobject_cast<QWidget*>(object); w && w->parentWidget() && is_value_box(w->parentWidget()))
    return w->parentWidget();
  return nullptr;
}

// A wheel over a box no longer hands it the focus; a click or Tab still does.
void calm(QWidget* box) {
  if ((box->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) box->setFocusPolicy(Qt::StrongFocus);
}

// Tab or a shortcut is the user choosing the box, and so is a click, which
// the press itself tells (the wheel, too, gives a focus "by the mouse"). A
// window that opens hands its first box the focus without the user choosing
// anything; a window made active again, or the box's own list closing, gives
// back the focus the box had, chosen or not. Any other focus out ends the
// choice.
void note_focus(QWidget* box, const QFocusEvent* event) {
  switch (event->reason()) {
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
      return;
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
      box->setProperty(kChosenProperty, event->gotFocus());
      return;
    default:
      box->setProperty(kChosenProperty, false);
  }
}

// One filter on the application sees each box as it is shown (rows added to
// a shown window, and boxes built apart and then put in one, included), every
// change of its focus, every press on it and every wheel event on its way up
// from the widget under the pointer.
class WheelGuard : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Show:
        if (is_value_box(watched) && wheel_guarded(static_cast<QWidget*>(watched)))
          calm(static_cast<QWidget*>(watched));
        return false;
      case QEvent::FocusIn:
      case QEvent::FocusOut:
        if (QWidget* box = box_of(watched)) note_focus(box, static_cast<QFocusEvent*>(event));
        return false;
      case QEvent::MouseButtonPress:
      case QEvent::KeyPress:
        // Worked with the mouse or the keys, the box is chosen even when it
        // had the focus already.
        if (QWidget* box = box_of(watched)) box->setProperty(kChosenProperty, true);
        return false;
      case QEvent::Wheel: {
        if (!is_value_box(watched)) return false;
        auto* box = static_cast<QWidget*>(watched);
        if ((box->hasFocus() && box->property(kChosenProperty).toBool()) || !wheel_guarded(box)) return false;
        // Ignored, the event goes on to the box's parent and so to the page
        // that scrolls.
        event->ignore();
        return true;
      }
      default:
        return false;
    }
  }
};

}  // namespace

void guard_wheel(QWidget* window) {
  if (!window || !qApp) return;
  static QPointer<WheelGuard> guard;
  if (!guard) {
    guard = new WheelGuard(qApp);
    qApp->installEventFilter(guard);
  }
  window->setProperty(kGuardedProperty, true);
  for (QWidget* child : window->findChildren<QWidget*>()) {
    if (is_value_box(child)) calm(child);
  }
}

bool wheel_guarded(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w->property(kGuardedProperty).toBool()) return true;
  }
  return false;
}

}  // namespace kestrelvane
