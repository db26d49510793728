// One call that puts every process-wide instance back to its first state, so
// that no test sees what an earlier one left behind: the trade state (a fresh
// one with the defaults, kept by the manager), the strategy manager, the
// storage layer (connector, start-up check, remembered database path and
// installation marks, the machine's name for tests, keys, which databases
// have their config defaults), the candle store manager, the
// brokers' instrument lists and host overrides, the holiday list, and what a
// linked library added (the GUI support adds the theme manager). Fixtures call
// it before and after each test.
#pragma once

#include <functional>

#include "Utils/reset_key.h"

namespace kestrelvane::test {

void reset_all_singletons();

// Adds a reset that reset_all_singletons() runs after its own, for an instance
// of a library this support does not link. Gives true, so that a file can
// register once at start-up (`const bool registered = add_singleton_reset(...)`).
bool add_singleton_reset(std::function<void(ResetKey)> reset);

// The key of one instance's own reset, for a test of how that instance reads
// again after being forgotten; fixtures use reset_all_singletons().
ResetKey reset_key();

}  // namespace kestrelvane::test
