/*
 * Runs a widget's restyle callback when the theme manager announces a theme or density change, and
 * puts the run off while the widget is hidden. Each follow_theme call adds its own follower, a
 * child of the widget. The sheet functions build on this, with one maker per widget holding the
 * function that produces its sheet.
 */
#include "gui/theme_follow.h"

#include <QEvent>
#include <QString>
#include <QWidget>

#include "gui/theme_manager.h"
#include "gui/widget_sheet.h"

namespace kestrelvane {
namespace {

// Restyles its widget at a change while the widget is shown, else at its next show.
class ThemeFollower : public QObject {
 public:
  ThemeFollower(QWidget* widget, std::function<void(const QString&)> restyle)
      : QObject(widget), widget_(widget), restyle_(std::move(restyle)) {
    widget->installEventFilter(this);
    connect(&theme_manager(), &ThemeManager::theme_changed, this, &ThemeFollower::changed);
    connect(&theme_manager(), &ThemeManager::density_changed, this, &ThemeFollower::changed);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (stale_ && watched == widget_ && event->type() == QEvent::Show) {
      // Cleared first, so a show event that the restyle itself causes does not run it again.
      stale_ = false;
      restyle_(name_);
    }
    return false;
  }

 private:
  void changed(const QString& name) {
    // Only the latest name is kept: a hidden widget told "light" and then "compact" is restyled
    // once, with "compact".
    name_ = name;
    if (widget_->isVisible()) {
      stale_ = false;
      restyle_(name_);
    } else {
      stale_ = true;
    }
  }

  QWidget* widget_;
  std::function<void(const QString&)> restyle_;
  QString name_;
  bool stale_ = false;
};

// What makes a widget's own sheet, kept with the widget.
class SheetMaker : public QObject {
 public:
  // Makers are looked up by this object name and cast unchecked, so no other direct child may
  // carry it.
  static constexpr const char* NAME = "kv_sheetMaker";
  using QObject::QObject;
  std::function<QString()> make;
};

}  // namespace

void follow_theme(QWidget* widget, std::function<void(const QString& name)> restyle) {
  if (widget && restyle) new ThemeFollower(widget, std::move(restyle));
}

void follow_theme(QWidget* widget, std::function<void()> restyle) {
  if (restyle) follow_theme(widget, [restyle = std::move(restyle)](const QString&) { restyle(); });
}

void follow_sheet(QWidget* widget, std::function<QString()> sheet) {
  if (!widget || !sheet) return;
  // One maker per widget: a caller that sets the sheet again replaces it.
  auto* maker = static_cast<SheetMaker*>(
      widget->findChild<QObject*>(QLatin1String(SheetMaker::NAME), Qt::FindDirectChildrenOnly));
  if (!maker) {
    maker = new SheetMaker(widget);
    maker->setObjectName(QLatin1String(SheetMaker::NAME));
    // Linked only once; reading maker->make at each run picks up a sheet replaced later.
    follow_theme(widget, [widget, maker] { set_sheet(widget, maker->make()); });
  }
  maker->make = std::move(sheet);
  set_sheet(widget, maker->make());
}

void follow_sheet_extra(QWidget* widget, std::function<QString()> extra) {
  if (!widget || !extra) return;
  auto* maker = static_cast<SheetMaker*>(
      widget->findChild<QObject*>(QLatin1String(SheetMaker::NAME), Qt::FindDirectChildrenOnly));
  if (!maker) {
    // The sheet found now is kept as fixed text; only the extra is made anew.
    follow_sheet(widget, [base = widget->styleSheet(), extra = std::move(extra)] { return base + extra(); });
    return;
  }
  // The old function moves into the new one, so calls stack: sheet S with extras A, then B, gives
  // S + A + B. A later follow_sheet drops both extras.
  follow_sheet(widget, [base = std::move(maker->make), extra = std::move(extra)] { return base() + extra(); });
}

}  // namespace kestrelvane
