// The one way the engine waits: fill and order-book polling, reconciliation,
// back-offs and the market-open and retry timers all wait through the Sleeper
// their component was given, so tests replace every wait at once. (The run's
// keep-alive only idles until the stop event, which wakes it at once.)
//
// Threads: sleep() may be called from any thread; a Sleeper keeps no state a
// caller could observe (the test double records its waits under its own lock).
#pragma once

#include <memory>
#include <string_view>

#include "data/websocket_manager.h"

namespace kestrelvane {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `seconds` (nothing for 0 or less) or until `stop` is set; `what`
  // names the wait ("fill", "reconcile" ...). True when the stop cut it short
  // or was already set.
  virtual bool sleep(std::string_view what, double seconds, const StopEvent& stop) = 0;
};

// Real time on the stop event's condition variable.
class RealSleeper final : public Sleeper {
 public:
  bool sleep(std::string_view what, double seconds, const StopEvent& stop) override;
};

// The shared real sleeper (components fall back to it when given none).
std::shared_ptr<Sleeper> real_sleeper();

// The sleeper as a WaitFunction (the WebSocket manager's waiting seam).
WaitFunction as_wait_function(std::shared_ptr<Sleeper> sleeper);

}  // namespace kestrelvane
