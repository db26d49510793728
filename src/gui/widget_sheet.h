// Setting a style sheet again unchanged still restyles the widget, lays out and
// repaints it and the window around it; widgets refreshed by a timer set theirs
// through this.
#pragma once

#include <QString>
#include <QWidget>

namespace kestrelvane {

inline void set_sheet(QWidget* w, const QString& sheet) {
  if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
}

}  // namespace kestrelvane
