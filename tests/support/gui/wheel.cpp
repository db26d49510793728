/*
 * Plays mouse wheel turns on widgets and finds the value boxes that react to them.
 * boxes_the_wheel_changes gathers the enabled boxes under a root, takes the focus away, turns the
 * wheel over each and compares its text before and after. A box that moved keeps its new value.
 */
#include "support/gui/wheel.h"

#include <QtTest/qtestspontaneevent.h>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDial>
#include <QSlider>
#include <QWheelEvent>
#include <QWidget>

namespace kestrelvane::test {

void turn_wheel(QWidget* target, int notches) {
  const QPoint centre = target->rect().center();
  // The innermost child gets the event first, as under a real pointer; childAt gives null where no
  // child covers the centre.
  QWidget* receiver = target->childAt(centre);
  if (!receiver) receiver = target;
  const QPoint local = receiver->mapFrom(target, centre);
  // Qt counts 120 units of angle per notch, so -2 notches become -240.
  QWheelEvent event(QPointF(local), QPointF(receiver->mapToGlobal(local)), QPoint(), QPoint(0, 120 * notches),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  // Spontaneous, as from the window system: only such an event goes on to
  // the parents of a widget that ignores it.
  QSpontaneKeyEvent::setSpontaneous(&event);
  QApplication::instance()->notify(receiver, &event);
}

QList<QWidget*> value_boxes(QWidget* root) {
  QList<QWidget*> boxes;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // Sliders and dials are named singly because QAbstractSlider would also take in scroll bars.
    const bool box = qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QSlider*>(w) ||
                     qobject_cast<QDial*>(w);
    if (box && w->isEnabled()) boxes << w;
  }
  return boxes;
}

// The index tells apart drop-down entries with equal text. An unknown widget gives an empty
// string.
QString box_value(QWidget* box) {
  if (auto* combo = qobject_cast<QComboBox*>(box))
    return QString("%1: %2").arg(combo->currentIndex()).arg(combo->currentText());
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(box)) return spin->text();
  if (auto* slider = qobject_cast<QAbstractSlider*>(box)) return QString::number(slider->value());
  return {};
}

QStringList boxes_the_wheel_changes(QWidget* root) {
  QStringList changed;
  for (QWidget* box : value_boxes(root)) {
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    const QString before = box_value(box);
    // Both directions are needed for a box at the end of its range: a spin box at its minimum 0
    // ignores both -1 turns, then the first +1 shows it moving.
    for (int notches : {-1, -1, 1, 1, 1}) {
      turn_wheel(box, notches);
      if (box_value(box) != before) {
        changed << QString("%1 %2: %3 -> %4")
                       .arg(box->metaObject()->className(), box->objectName(), before, box_value(box));
        break;
      }
    }
  }
  return changed;
}

}  // namespace kestrelvane::test
