/*
 * Measures how well one colour reads on another and shades a text colour until it reads. Luminance
 * feeds the contrast ratio, and the ratio decides how far readable_on and readable_on_all move a
 * colour towards black or white. tinted_look joins this with composite to give an opaque fill,
 * edge and text. The functions keep no state between calls.
 */
#include "gui/contrast.h"

#include <algorithm>
#include <cmath>

namespace kestrelvane {
namespace {

double linear(double channel) {
  return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// A share of 0 gives `from` and 1 gives `to`; a channel going from 100 to 200 at 0.25 becomes 125.
// Alpha is dropped, so the result is opaque.
QColor mix(const QColor& from, const QColor& to, double share) {
  auto part = [share](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * share)); };
  return QColor(part(from.red(), to.red()), part(from.green(), to.green()), part(from.blue(), to.blue()));
}

}  // namespace

double relative_luminance(const QColor& colour) {
  return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

double contrast_ratio(const QColor& a, const QColor& b) {
  const double la = relative_luminance(a);
  const double lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor composite(const QColor& top, const QColor& under) {
  // Black at alpha 128 over white gives 255 - 255 * 128 / 255 = 127 in each channel.
  return mix(under, QColor(top.red(), top.green(), top.blue()), top.alphaF());
}

QColor readable_on(const QColor& text, const QColor& background, double ratio) {
  const QColor opaque(text.red(), text.green(), text.blue());
  if (contrast_ratio(opaque, background) >= ratio) return opaque;
  const QColor black(0, 0, 0);
  const QColor white(255, 255, 255);
  // The end is chosen by measured contrast, not by a lightness threshold: on grey 128 black
  // reaches about 5.3 and white about 3.9, so the text goes darker.
  const QColor end = contrast_ratio(black, background) >= contrast_ratio(white, background) ? black : white;
  // Moves in steps of 5 per cent and stops at the first shade that passes. Step 20 is the end
  // colour itself, so the return after the loop is reached only when even that falls short of the
  // ratio.
  for (int step = 1; step <= 20; ++step) {
    const QColor shade = mix(opaque, end, step / 20.0);
    if (contrast_ratio(shade, background) >= ratio) return shade;
  }
  return end;
}

QColor readable_on_all(const QColor& text, std::initializer_list<QColor> grounds, double ratio) {
  const auto worst = [&grounds](const QColor& colour) {
    // Starts at the highest ratio there is; with no grounds it stays there, and the text comes
    // back merely made opaque.
    double least = 21.0;
    for (const QColor& ground : grounds) least = std::min(least, contrast_ratio(colour, ground));
    return least;
  };
  QColor shade(text.red(), text.green(), text.blue());
  // Grounds alike move the shade the same way: a few passes settle it.
  for (int pass = 0; pass < 3 && worst(shade) < ratio; ++pass)
    for (const QColor& ground : grounds) shade = readable_on(shade, ground, ratio);
  if (worst(shade) >= ratio) return shade;
  const QColor black(0, 0, 0);
  const QColor white(255, 255, 255);
  return worst(black) >= worst(white) ? black : white;
}

QString sheet_colour(const QColor& colour) {
  if (colour.alpha() == 255) return colour.name(QColor::HexRgb);
  return QString("rgba(%1, %2, %3, %4)")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(QString::number(colour.alphaF(), 'f', 3));
}

TintedLook tinted_look(const QColor& colour, int fill_alpha, const QColor& ground, int edge_alpha,
                       const QColor& text) {
  const QColor opaque_ground(ground.red(), ground.green(), ground.blue());
  // Clamped because QColor turns invalid when a component lies outside 0 to 255.
  QColor fill(colour.red(), colour.green(), colour.blue(), std::clamp(fill_alpha, 0, 255));
  QColor edge(colour.red(), colour.green(), colour.blue(), std::clamp(edge_alpha, 0, 255));
  TintedLook look;
  look.fill = composite(fill, opaque_ground);
  look.edge = composite(edge, opaque_ground);
  // Judged against the blended fill, which is what lies behind the text, and not against the tint
  // colour.
  look.text = readable_on(text.isValid() ? text : colour, look.fill);
  return look;
}

}  // namespace kestrelvane
