// Finds the texts a window shows cut off: a label, button, tab, group title,
// table header section or table cell whose text is wider (or, for a label,
// taller) than the room its widget gives it, a button or label cut by its
// parent, and a lone "&" that Qt draws as an underlined letter instead of
// showing it; and a window, or a button of it, that lies off the screen's
// available area (a button inside a scroll area counts as reachable while the
// area's viewport is on the screen).
//
// Each text is measured with the font metrics of the font it is painted in and
// compared with the rectangle the style paints it into, so the check judges
// what is on the screen rather than what the layout asked for. Only widgets
// shown in the window are read; content inside a scroll area may leave the
// viewport, and a table's rows and columns outside it are not read.
//
// A widget or cell that elides on purpose carries its whole text as its tool
// tip (a table's free-text column that takes the spare width, such as the trade
// history's "Reason"): the check leaves its width alone.
#pragma once

#include <QStringList>

class QWidget;

namespace kestrelvane::shots {

// One line per misfit ("<where>: \"<text>\": <what is wrong>"); empty when
// every text fits. GUI thread; the window must be shown and laid out.
QStringList misfits(QWidget* window);

}  // namespace kestrelvane::shots
