// A window's elevated card whose looks the window's sheet carries. GUI thread only.
#pragma once

#include <QString>

class QWidget;

namespace kestrelvane {

// From now on the elevated `card` keeps no sheet of its own, which would
// restyle everything in it once more at each theme change: the sheet of its
// window carries its looks (window_card_rule) instead.
void hand_card_looks_to_window(QWidget* card);

// The looks of the cards handed to their window, for that window's sheet.
QString window_card_rule();

}  // namespace kestrelvane
