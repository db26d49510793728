/*
 * Checks the flag that tells a first run from a later one. The flag is one key-value row:
 * is_first_time() looks at whether it holds something, not at what it says, and
 * mark_onboarding_completed() writes it. The tests also fix the exact text of the two kinds of
 * record.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "db/connector.h"
#include "db/kv_crud.h"
#include "settings/onboarding.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

class Onboarding : public test::InstalledStorageTest {};

TEST_F(Onboarding, IsFirstTimeFollowsPresenceOnly) {
  struct Case {
    const char* name;
    std::optional<Json> stored;  // nothing: no row
    bool first_time;
  };
  // A stored null counts as no flag, but an empty map or unrelated text counts as one.
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"json null", Json(nullptr), true},
      {"the wizard's record", onboarding_record(false), false},
      {"any other value", Json("yes"), false},
      {"an empty map", Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the row left by the previous case, which the "absent" case depends on.
    kv().delete_(ONBOARDING_COMPLETED_KEY);
    if (c.stored) {
      ASSERT_TRUE(kv().set(ONBOARDING_COMPLETED_KEY, *c.stored));
    }
    test::LogCapture logs;
    EXPECT_EQ(is_first_time(), c.first_time);
    EXPECT_TRUE(logs.contains(c.first_time ? "[is_first_time] No onboarding flag found - first time setup"
                                           : "[is_first_time] Onboarding flag found in database - not first time"));
  }
}

TEST_F(Onboarding, AStorageFailureCountsAsNotFirstTime) {
  // Drops the open database first, so that the next access has to open the path again and meets
  // the folder.
  test::reset_all_singletons();
  // A folder where the database file should be: it cannot be opened.
  std::filesystem::remove(db_path());
  std::filesystem::create_directories(db_path());
  test::LogCapture logs;
  EXPECT_FALSE(is_first_time());
  EXPECT_TRUE(logs.contains("[is_first_time] Error checking first-time status: "));
}

TEST_F(Onboarding, RecordsHaveTheirMembersInOrderWithMicroseconds) {
  test::ScopedFakeClock clock(test::ist_instant(2025, 3, 17, 10, 0, 0));
  const Json wizard = onboarding_record(false);
  // Comparing the dumped text checks the member order and the six decimals as well as the values,
  // which needs the fixed clock above.
  EXPECT_EQ(wizard.dump(),
            R"({"completed":true,"timestamp":"2025-03-17T10:00:00.000000+05:30","version":"2.0.0",)"
            R"("disclaimer_acknowledged":true})");

  test::LogCapture logs;
  mark_onboarding_completed();
  EXPECT_TRUE(logs.contains("[mark_onboarding_completed] Manually marked onboarding as completed in database"));
  // The manual record carries "manual" in place of "disclaimer_acknowledged".
  EXPECT_EQ(kv().get(ONBOARDING_COMPLETED_KEY).dump(),
            R"({"completed":true,"timestamp":"2025-03-17T10:00:00.000000+05:30","version":"2.0.0","manual":true})");
  EXPECT_FALSE(is_first_time());
}

}  // namespace
}  // namespace kestrelvane
