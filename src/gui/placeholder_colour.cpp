#include "gui/placeholder_colour.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>

#include "gui/qt_convert.h"
#include "gui/theme_manager.h"

namespace kestrelvane {
namespace {

// A style sheet sets the placeholder role each time it polishes a widget or
// hands it a palette; the filter sets it back after each of those events.
class PlaceholderFilter : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Polish:
      case QEvent::StyleChange:
      case QEvent::PaletteChange:
        break;
      default:
        return false;
    }
    if (!qobject_cast<QLineEdit*>(watched) && !qobject_cast<QTextEdit*>(watched) &&
        !qobject_cast<QPlainTextEdit*>(watched)) {
      return false;
    }
    auto* field = static_cast<QWidget*>(watched);
    const QColor dim(to_qstring((*theme_manager().palette())["TEXT_DIM"]));
    QPalette palette = field->palette();
    // Only a change sets the palette, so the change it causes ends here.
    if (palette.color(QPalette::Active, QPalette::PlaceholderText) != dim) {
      for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::PlaceholderText, dim);
      }
      field->setPalette(palette);
    }
    return false;
  }
};

}  // namespace

void keep_placeholders_dim(QApplication* app) {
  static QPointer<QApplication> installed;
  if (!app || installed == app) return;
  installed = app;
  app->installEventFilter(new PlaceholderFilter(app));
}

}  // namespace kestrelvane
