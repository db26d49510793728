// Value boxes that take the mouse wheel only once the user has chosen them.
//
// A wheel turned to scroll a page often comes to rest over a drop-down, a
// number box or a slider; left to Qt, the box takes the focus and the notches
// change its value. Under a guarded widget every QComboBox, QAbstractSpinBox,
// QSlider and QDial, those there now and those added later, gets no focus from
// the wheel, and unless the user gave it the focus (a click, Tab, a shortcut;
// not the first focus of a window that opens) a wheel over it goes on to what
// holds it, the page that scrolls.
//
// GUI thread only.
#pragma once

class QWidget;

namespace kestrelvane {

// Guards the boxes under `window` (usually a window, from its constructor)
// for as long as it lives.
void guard_wheel(QWidget* window);

// Whether `widget` lies under a guarded window.
bool wheel_guarded(const QWidget* widget);

}  // namespace kestrelvane
