// The mouse wheel as the window system turns it: the event goes to the
// widget under the pointer and on up to its parents while each ignores it.
#pragma once

#include <QStringList>

class QWidget;

namespace kestrelvane::test {

// Turns the wheel over the centre of `target`, `notches` steps (negative:
// towards the user, which scrolls a page down).
void turn_wheel(QWidget* target, int notches);

// The drop-down, number and slider boxes under `root`, enabled ones only.
QList<QWidget*> value_boxes(QWidget* root);

// A box's value as text ("2: RSI" for a drop-down).
QString box_value(QWidget* box);

// The boxes under `root` whose value the wheel changes while the focus is
// elsewhere: each gets notches both ways until its value moves. Each entry
// names the box and the change.
QStringList boxes_the_wheel_changes(QWidget* root);

}  // namespace kestrelvane::test
