// How well a text colour reads on its background, by the WCAG 2 measure:
// the ratio of the two colours' relative luminances (each plus 0.05), from 1
// (the same) to 21 (black on white). Normal text wants 4.5.
#pragma once

#include <initializer_list>

#include <QColor>
#include <QString>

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

// `text`, or the nearest shade of it, that reads on each of `grounds` (the
// stops of a gradient, rows that alternate); black or white, whichever reads
// better on the worst of them, when no shade reads on all.
QColor readable_on_all(const QColor& text, std::initializer_list<QColor> grounds,
                       double ratio = kReadableContrast);

// A colour as a style sheet reads it: "#rrggbb" when opaque, else
// "rgba(r, g, b, a)" with the alpha from 0 to 1. Never eight hexadecimal
// digits, which Qt reads with the alpha first.
QString sheet_colour(const QColor& colour);

// The one look of a badge, pill or button drawn as a tint of `colour`: the
// fill is `colour` at `fill_alpha` (0-255) laid over the opaque `ground` the
// widget stands on, made opaque so it reads the same wherever it is shown;
// the edge is `colour` at `edge_alpha` over that ground; the text is `text`
// (`colour` when not given) or the nearest shade of it that reads on the fill
// (kReadableContrast). A solid button is the same look at fill_alpha 255.
struct TintedLook {
  QColor fill;
  QColor edge;
  QColor text;
};
TintedLook tinted_look(const QColor& colour, int fill_alpha, const QColor& ground, int edge_alpha = 0x44,
                       const QColor& text = QColor());

}  // namespace kestrelvane
