// How long the GUI thread is held: the event loop turned until a condition,
// timing each turn.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace kestrelvane::bench {

// Turns the loop until `done` (or `bound_ms`); the longest single turn, in ms.
template <typename F>
double longest_turn_until(F&& done, int bound_ms = 600000) {
  double longest = 0;
  QElapsedTimer bound;
  bound.start();
  while (!done() && bound.elapsed() < bound_ms) {
    QElapsedTimer turn;
    turn.start();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    longest = std::max(longest, turn.nsecsElapsed() / 1e6);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return longest;
}

// The longest single turn over `ms` milliseconds.
inline double longest_turn_for(int ms) {
  return longest_turn_until([] { return false; }, ms);
}

}  // namespace kestrelvane::bench
