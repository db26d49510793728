// The clocks of the main window. One timer, due just after each whole second,
// drives them all, so they change together in one repaint; and each clock is
// an opaque native window of its own, so that repaint flushes its own few
// pixels instead of composing the whole window again (a window holding a web
// view composes every repaint through OpenGL, in software where there is no
// GPU). GUI thread only.
#pragma once

#include <functional>

class QLabel;
class QObject;
class QWidget;

namespace kestrelvane {

// Calls `tick` just after each whole second for as long as `receiver` lives.
void on_each_second(QObject* receiver, std::function<void()> tick);

// Moves `clock` into a holder of its own under `parent` and returns the holder
// for the caller's layout. The clock fills its own background in its palette's
// background colour: its sheet must set that to the solid colour under it. Its
// window follows it wherever the layouts above it move it.
QWidget* host_clock(QLabel* clock, QWidget* parent);

}  // namespace kestrelvane
