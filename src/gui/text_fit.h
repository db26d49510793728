// Widths that hold their texts. A window gives a column or a button the width
// its design asks for; where the text needs more in the fonts the theme gives
// it, the text wins and the widget grows. Nothing here shrinks a widget.
#pragma once

class QAbstractButton;
class QTableView;

namespace kestrelvane {

// Widens every column that does not stretch to its header's size hint and to
// the widest of its cells in sight; a stretching column keeps stretching, and
// never narrower than its title.
// Columns never shrink here, so a width stays put from one load to the next.
// A table that never scrolls across grows its minimum width to its columns.
void widen_columns_to_text(QTableView* table);

// The larger of `least` and the width the button's text needs in its style.
int width_for_text(QAbstractButton* button, int least);

}  // namespace kestrelvane
