#include "gui/theme_follow.h"

#include <QEvent>
#include <QString>
#include <QWidget>

#include "gui/theme_manager.h"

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
      stale_ = false;
      restyle_(name_);
    }
    return false;
  }

 private:
  void changed(const QString& name) {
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

}  // namespace

void follow_theme(QWidget* widget, std::function<void(const QString& name)> restyle) {
  if (widget && restyle) new ThemeFollower(widget, std::move(restyle));
}

void follow_theme(QWidget* widget, std::function<void()> restyle) {
  if (restyle) follow_theme(widget, [restyle = std::move(restyle)](const QString&) { restyle(); });
}

}  // namespace kestrelvane
