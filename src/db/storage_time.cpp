#include "db/storage_time.h"

#include "Utils/time_utils.h"

namespace kestrelvane::storage_time {

std::string stamp(Instant at) { return fmt_iso(ist_from_instant(at)); }

std::string date(int days, Instant at) {
  // Indian time keeps no daylight saving, so a day is always 24 hours.
  return to_date_str(ist_from_instant(at + std::chrono::hours(24) * days));
}

}  // namespace kestrelvane::storage_time
