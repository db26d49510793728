/*
 * Subtracts the 05:30 offset to turn Indian wall-clock time into UTC: 02:00 becomes 20:30 the day
 * before.
 */
#include "support/fake_clock.h"

namespace kestrelvane::test {

Instant ist_instant(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  auto day = sys_days(year(y) / month(m) / d);
  return time_point_cast<microseconds>(day + hours(hh) + minutes(mm) + seconds(ss) - (hours(5) + minutes(30)));
}

}  // namespace kestrelvane::test
