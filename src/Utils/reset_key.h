// The key to the resets of the process-wide instances (the trade state, the
// strategy manager, the storage layer's remembered path and keys, the brokers'
// instrument lists and host overrides, the holiday list). The program never
// resets them: each reset takes a ResetKey, and only the test suite's support
// code can make one (tests/support/singletons.h), so a fixture puts them all
// back at once with test::reset_all_singletons().
#pragma once

namespace kestrelvane {

class ResetKey;

namespace test {
ResetKey reset_key();
}  // namespace test

class ResetKey {
 private:
  constexpr ResetKey() = default;
  friend ResetKey test::reset_key();
};

}  // namespace kestrelvane
