/*
 * Blocks a caller on the stop event for a given time, through one shared sleeper or a function
 * that wraps one.
 */
#include "trade/sleeper.h"

namespace kestrelvane {

bool RealSleeper::sleep(std::string_view, double seconds, const StopEvent& stop) {
  // Tested before the duration, so a wait of 0 still reports a stop already set.
  if (stop.is_set()) return true;
  if (seconds <= 0) return false;
  return stop.wait_for(seconds);
}

std::shared_ptr<Sleeper> real_sleeper() {
  static const std::shared_ptr<Sleeper> instance = std::make_shared<RealSleeper>();
  return instance;
}

WaitFunction as_wait_function(std::shared_ptr<Sleeper> sleeper) {
  if (!sleeper) sleeper = real_sleeper();
  return [sleeper = std::move(sleeper)](std::string_view what, double seconds, const StopEvent& stop) {
    return sleeper->sleep(what, seconds, stop);
  };
}

}  // namespace kestrelvane
