// One call that puts every process-wide instance back to its first state, so
// that no test sees what an earlier one left behind: the trade state (a fresh
// one with the defaults, kept by the manager), the strategy manager, the
// storage layer (connector, start-up check, remembered database path, keys,
// which databases have their config defaults), the brokers' instrument lists
// and host overrides, and the holiday list. Fixtures call it before and after
// each test.
#pragma once

#include "Utils/reset_key.h"

namespace kestrelvane::test {

void reset_all_singletons();

// The key of one instance's own reset, for a test of how that instance reads
// again after being forgotten; fixtures use reset_all_singletons().
ResetKey reset_key();

}  // namespace kestrelvane::test
