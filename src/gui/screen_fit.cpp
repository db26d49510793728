#include "gui/screen_fit.h"

#include <algorithm>

#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace kestrelvane {
namespace {

// Found again by its name, so that a window gets one watch however often it
// is asked for.
constexpr const char* kWatchName = "kv_screenFit";

class ScreenFitWatch : public QObject {
 public:
  explicit ScreenFitWatch(QWidget* window) : QObject(window) { setObjectName(kWatchName); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A show the window system reports (a window restored from the task bar)
    // keeps where the user left it.
    if (event->type() == QEvent::Show && watched == parent() && !event->spontaneous()) {
      fit_to_screen(static_cast<QWidget*>(watched));
    }
    return false;
  }
};

// Room kept above a decorated window whose frame is not known yet (before
// the window manager has framed it): its title bar. Qt guesses the same when
// it centres a dialog.
constexpr int kTitleBarGuess = 40;

bool decorated(const QWidget* window) {
  const Qt::WindowFlags flags = window->windowFlags();
  const Qt::WindowType type = window->windowType();
  return !(flags & Qt::FramelessWindowHint) && (type == Qt::Window || type == Qt::Dialog);
}

QMargins frame_of(const QWidget* window) {
  const QRect frame = window->frameGeometry();
  const QRect inner = window->geometry();
  return frame_margins({inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                        frame.bottom() - inner.bottom()},
                       decorated(window));
}

}  // namespace

QMargins frame_margins(const QMargins& known, bool decorated) {
  if (known.isNull() && decorated) return {0, kTitleBarGuess, 0, 0};
  return known;
}

QRect available_area(const QWidget* window) {
  const QScreen* screen = nullptr;
  if (window->windowHandle()) screen = window->screen();
  if (!screen && window->parentWidget()) screen = window->parentWidget()->window()->screen();
  if (!screen) screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

QSize room_in(const QRect& area, const QMargins& frame) {
  return {std::max(0, area.width() - frame.left() - frame.right()),
          std::max(0, area.height() - frame.top() - frame.bottom())};
}

QRect placed_within(const QRect& frame, const QRect& area) {
  QRect placed = frame;
  const auto along = [](int pos, int length, int start, int room) {
    if (length >= room || pos < start) return start;
    return std::min(pos, start + room - length);
  };
  placed.moveLeft(along(frame.left(), frame.width(), area.left(), area.width()));
  placed.moveTop(along(frame.top(), frame.height(), area.top(), area.height()));
  return placed;
}

void fit_to_screen(QWidget* window) {
  if (!window || !window->isWindow()) return;
  const QRect area = available_area(window);
  if (area.isEmpty()) return;
  const QSize room = room_in(area, frame_of(window));
  const QSize least = window->minimumSize();
  if (least.width() > room.width() || least.height() > room.height()) window->setMinimumSize(least.boundedTo(room));
  if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return;
  const QSize size = window->size();
  if (size.width() > room.width() || size.height() > room.height()) window->resize(size.boundedTo(room));
  // Qt centres a dialog it has not placed yet over its parent, within the screen.
  if (qobject_cast<QDialog*>(window) && !window->testAttribute(Qt::WA_Moved)) return;
  const QRect frame = window->frameGeometry();
  if (!area.contains(frame)) window->move(placed_within(frame, area).topLeft());
}

void keep_on_screen(QWidget* window) {
  if (!window || window->findChild<QObject*>(kWatchName, Qt::FindDirectChildrenOnly)) return;
  window->installEventFilter(new ScreenFitWatch(window));
}

}  // namespace kestrelvane
