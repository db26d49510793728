// Restyling that follows the theme without paying for what is not on screen.
//
// follow_theme runs `restyle` at every theme or density change while `widget`
// is visible; a widget not visible then (a closed window, a page behind
// another tab) is restyled once, when it is next shown. The link lives as long
// as `widget`. GUI thread only.
#pragma once

#include <functional>

class QString;
class QWidget;

namespace kestrelvane {

void follow_theme(QWidget* widget, std::function<void()> restyle);
// The same, `restyle` given the name the latest change announced ("light", "compact", …).
void follow_theme(QWidget* widget, std::function<void(const QString& name)> restyle);

// Gives `widget` the sheet `sheet` makes now, and makes it again at every
// change (for a widget off screen, when next shown): for a widget whose own
// sheet carries the theme's colours or sizes.
void follow_sheet(QWidget* widget, std::function<QString()> sheet);
// Puts what `extra` makes after the widget's sheet, now and at every change.
void follow_sheet_extra(QWidget* widget, std::function<QString()> extra);

}  // namespace kestrelvane
