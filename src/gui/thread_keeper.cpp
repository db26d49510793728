#include "gui/thread_keeper.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QThread>

namespace kestrelvane {

void ThreadKeeper::adopt(QThread* thread) {
  if (!thread || std::find(threads_.begin(), threads_.end(), thread) != threads_.end()) return;
  thread->setParent(nullptr);
  threads_.push_back(thread);
  connect(thread, &QThread::finished, this, [this, thread] { release(thread); }, Qt::QueuedConnection);
  if (thread->isFinished()) release(thread);
  // finished may have been raised before the connection existed: a slow sweep catches that.
  if (!threads_.empty() && sweep_timer_ == 0) sweep_timer_ = startTimer(250);
}

void ThreadKeeper::sweep() {
  for (QThread* thread : std::vector<QThread*>(threads_))
    if (thread->isFinished()) release(thread);
  if (threads_.empty() && sweep_timer_ != 0) {
    killTimer(sweep_timer_);
    sweep_timer_ = 0;
  }
}

void ThreadKeeper::timerEvent(QTimerEvent*) { sweep(); }

void ThreadKeeper::release(QThread* thread) {
  auto it = std::find(threads_.begin(), threads_.end(), thread);
  if (it == threads_.end()) return;
  threads_.erase(it);
  thread->wait();  // finished is raised just before the thread really ends
  delete thread;
}

bool ThreadKeeper::wait_all(int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  for (QThread* thread : std::vector<QThread*>(threads_)) {
    const qint64 left = std::max<qint64>(0, timeout_ms - clock.elapsed());
    if (thread->wait(static_cast<unsigned long>(left))) release(thread);
  }
  sweep();
  return threads_.empty();
}

ThreadKeeper::~ThreadKeeper() {
  // A thread still running is left alone: deleting it would crash.
  for (QThread* thread : threads_)
    if (thread->isFinished()) delete thread;
}

ThreadKeeper& thread_keeper() {
  static ThreadKeeper* keeper = new ThreadKeeper;  // lives as long as the program
  return *keeper;
}

}  // namespace kestrelvane
