// Turns the Qt event loop while `busy` holds, for at most `bound_ms`: work a
// window hands to a worker reports back on a later turn of the loop.
#pragma once

#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace kestrelvane::test {

inline void process_events_while(const std::function<bool()>& busy, int bound_ms = 20000) {
  QElapsedTimer waited;
  waited.start();
  while (busy() && waited.elapsed() < bound_ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

}  // namespace kestrelvane::test
