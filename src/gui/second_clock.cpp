#include "gui/second_clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWindow>

namespace kestrelvane {
namespace {

class SecondTicker : public QObject {
  Q_OBJECT

 public:
  static SecondTicker& instance() {
    // Owned by the application: a test program may make more than one.
    static QPointer<SecondTicker> ticker;
    if (!ticker) ticker = new SecondTicker(QCoreApplication::instance());
    return *ticker;
  }

 signals:
  void second();

 private:
  explicit SecondTicker(QObject* parent) : QObject(parent) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
      arm();
      emit second();
    });
    arm();
  }

  // A few milliseconds past the second, so that a clock read then shows it.
  void arm() { timer_.start(1000 - static_cast<int>(QDateTime::currentMSecsSinceEpoch() % 1000) + 5); }

  QTimer timer_;
};

// Fills the clock with its background colour before it draws: with the
// paint promised opaque, the window does not repaint what lies under it.
class GroundFill : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      auto* w = static_cast<QWidget*>(watched);
      QPainter(w).fillRect(w->rect(), w->palette().color(w->backgroundRole()));
    }
    return false;
  }
};

// Keeps the clock's native window over the clock. Qt moves a native child's
// window when the child itself moves, not when a parent without a window of
// its own does (the status text grows or shrinks, the bar moves down): the
// window would stay behind, drawing the live clock over whatever comes to lie
// there, while a copy frozen at that second stays where the clock now is.
class WindowFollower : public QObject {
 public:
  explicit WindowFollower(QWidget* clock) : QObject(clock), clock_(clock) { clock->installEventFilter(this); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (watched == clock_) {
      // Shown again, perhaps under other parents: watch the ones it has now.
      if (type == QEvent::Show || type == QEvent::ParentChange) watch_parents();
      if (type == QEvent::Show) follow();
    } else if (type == QEvent::Move || type == QEvent::ParentChange) {
      if (type == QEvent::ParentChange) watch_parents();
      follow();
    }
    return false;
  }

 private:
  // The parents between the clock and the widget whose window holds its own.
  void watch_parents() {
    QWidget* native = clock_->nativeParentWidget();
    for (QWidget* w = clock_->parentWidget(); w && w != native; w = w->parentWidget()) w->installEventFilter(this);
  }

  void follow() {
    QWindow* window = clock_->windowHandle();
    QWidget* native = clock_->nativeParentWidget();
    if (!window || !native) return;
    const QRect place(clock_->mapTo(native, QPoint()), clock_->size());
    if (window->geometry() != place) window->setGeometry(place);
  }

  QWidget* clock_;
};

}  // namespace

void on_each_second(QObject* receiver, std::function<void()> tick) {
  QObject::connect(&SecondTicker::instance(), &SecondTicker::second, receiver, std::move(tick));
}

QWidget* host_clock(QLabel* clock, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  clock->setParent(holder);
  row->addWidget(clock);
  // Opaque, the clock's repaint stays inside it; native, its flush does too.
  // The holder keeps the clock from turning its siblings native as well.
  clock->setAttribute(Qt::WA_OpaquePaintEvent);
  clock->installEventFilter(new GroundFill(clock));
  clock->setAttribute(Qt::WA_DontCreateNativeAncestors);
  clock->setAttribute(Qt::WA_NativeWindow);
  new WindowFollower(clock);
  return holder;
}

}  // namespace kestrelvane

#include "second_clock.moc"
