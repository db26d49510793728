// The session token's expiry and issue time as an adapter last read or made
// them. Any thread may read them while another replaces them; the lock is a
// leaf (held only to copy the two values), so it may be taken under an
// adapter's own session lock.
#pragma once

#include <mutex>
#include <optional>

#include "Utils/clock.h"
#include "Utils/date_time.h"

namespace kestrelvane {

// The first `hour`:`minute` on the wall clock of `issued` (an Indian-time
// DateTime) after `issued`: where a broker ends every session at a fixed time
// of the next morning, whenever the token was made.
DateTime next_session_end(const DateTime& issued, int hour, int minute);

// Hours from now to next_session_end of now (Indian time).
double hours_to_session_end(int hour, int minute);

class TokenTimes {
 public:
  struct Stored {
    std::optional<DateTime> expiry;
    std::optional<DateTime> issued_at;
  };

  // Empty when unknown.
  std::optional<Instant> expiry() const;
  std::optional<Instant> issued_at() const;
  // Both as they were set (their own UTC offsets kept, e.g. to save them again).
  Stored stored() const;

  void set(std::optional<DateTime> expiry, std::optional<DateTime> issued_at);
  // Replaces the expiry only; the issue time stays.
  void set_expiry(std::optional<DateTime> expiry);

 private:
  mutable std::mutex mutex_;
  Stored times_;
};

}  // namespace kestrelvane
