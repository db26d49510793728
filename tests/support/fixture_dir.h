#pragma once

namespace kestrelvane::test {

// The checked-in fixtures folder. Kept out of every test's command line so that
// checkouts in different folders share compiler-cache entries.
const char* fixtures_dir();

}  // namespace kestrelvane::test
