// How well a text colour reads on its background, by the WCAG 2 measure:
// the ratio of the two colours' relative luminances (each plus 0.05), from 1
// (the same) to 21 (black on white). Normal text wants 4.5.
#pragma once

#include <QColor>

namespace kestrelvane {

constexpr double kReadableContrast = 4.5;

// Relative luminance of an opaque colour, 0 (black) to 1 (white).
double relative_luminance(const QColor& colour);
double contrast_ratio(const QColor& a, const QColor& b);

// `top`, with its own alpha, laid over the opaque `under`: what the eye sees.
QColor composite(const QColor& top, const QColor& under);

// `text` when it reads at `ratio` on the opaque `background`; else the
// nearest shade of it, towards black or white (whichever reads better there),
// that does, so that the colour stays recognisably itself.
QColor readable_on(const QColor& text, const QColor& background, double ratio = kReadableContrast);

}  // namespace kestrelvane
