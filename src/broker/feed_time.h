// Tick times of the binary feeds, written as the feeds' decoded messages spell
// them, into a text the caller reuses (no allocation once it has grown), and
// read back into instants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/clock.h"
#include "broker/BaseBroker.h"

namespace kestrelvane {

enum class FeedTimeText {
  iso_with_offset,  // "2025-03-17T10:00:00+05:30"
  naive_blank,      // "2025-03-17 10:00:00" (Indian wall-clock time)
};

// Empties every optional number of a reused tick (bid to ltq), before a
// decoder fills the ones its packet carries.
void clear_tick_numbers(NormalizedTick& tick);

// Epoch seconds as Indian time in `form`; `out` is replaced.
void write_ist_text(std::string& out, std::int64_t epoch_seconds, FeedTimeText form);

// The tick's time and its text from epoch seconds; none: both cleared.
void write_tick_time(NormalizedTick& tick, std::optional<std::int64_t> epoch_seconds, FeedTimeText form);

// The instant of a tick time text: ISO 8601 with or without offset (naive is
// Indian time). Nothing for empty or unreadable text.
std::optional<Instant> iso_tick_time(std::string_view text);
// The instant of a text of epoch milliseconds (digits only); nothing otherwise.
std::optional<Instant> epoch_ms_tick_time(std::string_view text);
// The instant of a text of epoch seconds (digits only); nothing otherwise.
std::optional<Instant> epoch_s_tick_time(std::string_view text);

// The same for counts a reply gives as numbers, cut toward zero: nothing for
// NaN, ±inf and counts an instant cannot hold (1e300).
std::optional<Instant> epoch_s_time(double seconds);
std::optional<Instant> epoch_ms_time(double milliseconds);

}  // namespace kestrelvane
