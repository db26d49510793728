#include "gui/second_clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QTimer>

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
  return holder;
}

}  // namespace kestrelvane

#include "second_clock.moc"
