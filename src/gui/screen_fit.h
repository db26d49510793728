// Windows that open whole on the screen they open on. A window is built for a
// big desktop (an opening size, a minimum); on a small laptop screen the size
// and the minimum that do not fit the screen's available area are cut to it,
// in each direction on its own, and those that fit are kept. The window is
// then moved, if it has to be, to lie within that area. Content that cannot
// shrink that far is the window's own business: it scrolls.
//
// GUI thread only.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace kestrelvane {

// The available area (without panels and docks) of the screen `window` opens
// on: its own screen once it has been shown, else its parent window's, else
// the primary screen's. Empty when there is no screen.
QRect available_area(const QWidget* window);

// What a window manager's frame adds around a window: `known` once it is
// known (the window framed), else, for a decorated window, room for the title
// bar it will get above it (Qt's own guess, 40 px).
QMargins frame_margins(const QMargins& known, bool decorated);

// The most a window whose frame adds `frame` may take of `area`.
QSize room_in(const QRect& area, const QMargins& frame = {});

// `frame` moved the least that puts it inside `area`; when it is larger than
// the area, its top-left corner goes to the area's.
QRect placed_within(const QRect& frame, const QRect& area);

// Fits `window` to its screen now: its minimum and its size cut to the room
// (a maximised or full-screen window keeps the size its state gives it), then
// moved within the area. A decorated window whose frame the window manager
// has not drawn yet keeps room for a title bar above it. A dialog that Qt has not placed yet is left to Qt,
// which centres it within the screen when it shows.
void fit_to_screen(QWidget* window);

// fit_to_screen each time `window` is about to be shown, before its own show
// handling runs; the sizes its constructor sets therefore count. Calling it
// again for the same window does nothing more.
void keep_on_screen(QWidget* window);

}  // namespace kestrelvane
