/*
 * Grabs the part's rectangle out of the rendered window, counts its pixels by colour, and returns
 * the commonest one with the one contrasting most against it.
 */
#include "support/gui/drawn_colours.h"

#include <algorithm>
#include <map>

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "gui/contrast.h"

namespace kestrelvane::test {

DrawnColours drawn_colours(QWidget* window, QWidget* part, int inset) {
  const QRect area = QRect(part->mapTo(window, QPoint()), part->size()).adjusted(inset, inset, -inset, -inset);
  const QImage shot = window->grab(area).toImage();
  std::map<QRgb, int> seen;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) ++seen[shot.pixel(x, y) | 0xff000000u];
  if (seen.empty()) return {};
  // On a tie the lowest QRgb wins, since the map is ordered and max_element keeps the first
  // maximum.
  const auto most =
      std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Ink starts as the fill, so a part of one colour returns it twice.
  DrawnColours drawn{QColor(most->first), QColor(most->first)};
  for (const auto& [pixel, count] : seen)
    if (contrast_ratio(QColor(pixel), drawn.fill) > contrast_ratio(drawn.ink, drawn.fill)) drawn.ink = QColor(pixel);
  return drawn;
}

}  // namespace kestrelvane::test
