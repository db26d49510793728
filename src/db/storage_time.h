// Stamps the storage layer writes: Indian wall-clock time from the program's
// clock, as "%Y-%m-%dT%H:%M:%S" (no fraction, no zone).
#pragma once

#include <string>

#include "Utils/clock.h"

namespace kestrelvane::storage_time {

// "2026-03-10T09:15:00" for `at` (default: now).
std::string stamp(Instant at = now_utc());
// The Indian calendar date of `at` shifted by `days`, as "YYYY-MM-DD".
std::string date(int days = 0, Instant at = now_utc());

}  // namespace kestrelvane::storage_time
