// The one source of "now" for the whole program. Any thread may call now_utc();
// tests install a fake clock for the duration of a test.
#pragma once

#include <chrono>
#include <memory>

namespace kestrelvane {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The present instant (UTC) from the installed clock, else the system clock.
Instant now_utc();
// now_utc() in seconds since the Unix epoch: back-offs, deadlines, waits.
double epoch_seconds_now();

// Installs `clock` process-wide (nullptr restores the system clock). The clock
// must stay valid until it is replaced; install_clock keeps a reference to it.
void install_clock(std::shared_ptr<const Clock> clock);

}  // namespace kestrelvane
