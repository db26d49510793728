// The thread keeper: owns threads handed to it (a worker whose window has
// gone) until they end, deletes each once it has ended, and lets the program
// wait for them, bounded, before it exits. Nothing is ever terminated.
//
// GUI thread only.
#pragma once

#include <memory>
#include <vector>

#include <QObject>

class QThread;

namespace kestrelvane {

class ThreadKeeper : public QObject {
  Q_OBJECT

 public:
  // Takes ownership of `thread` (running or ended); null is ignored.
  void adopt(QThread* thread);
  // Joins and deletes the kept threads, waiting at most `timeout_ms` in all;
  // true when none is left.
  bool wait_all(int timeout_ms);
  int count() const { return static_cast<int>(threads_.size()); }
  ~ThreadKeeper() override;

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  void release(QThread* thread);
  void sweep();
  int sweep_timer_ = 0;
  std::vector<QThread*> threads_;
};

ThreadKeeper& thread_keeper();

}  // namespace kestrelvane
