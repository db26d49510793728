// The colours a part of a window shows as drawn: what the eye gets, tints,
// sheets and parents' grounds all composed.
#pragma once

#include <QColor>

class QWidget;

namespace kestrelvane::test {

struct DrawnColours {
  QColor fill;  // the colour most of its pixels have
  QColor ink;   // the pixel that stands out most from the fill (its text)
};

// `part` as `window` draws it, less `inset` pixels all round (a frame).
DrawnColours drawn_colours(QWidget* window, QWidget* part, int inset = 0);

}  // namespace kestrelvane::test
