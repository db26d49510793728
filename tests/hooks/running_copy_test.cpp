#include "hooks/running_copy.h"

#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_data_dir.h"

namespace kestrelvane {
namespace {

using Outcome = RunningCopyClaim::Outcome;

// Whether a second process could lock `database` now. A forked child shares
// this process's claims, so it tries on a descriptor of its own.
bool free_for_another_process(const std::filesystem::path& database) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(running_copy_lock_file(database).c_str(), O_RDWR | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RunningCopy, OneProcessHoldsADatabaseUntilItsLastClaimEnds) {
  test::TempDataDir scratch;
  const auto database = scratch.db_path();
  RunningCopyClaim start = claim_database(database);
  ASSERT_EQ(start.outcome, Outcome::Held) << start.error;
  // The same process again, by another path to the same file: shared.
  RunningCopyClaim engine = claim_database(scratch.path() / "config" / ".." / "config" / "trading.db");
  ASSERT_EQ(engine.outcome, Outcome::Held) << engine.error;

  EXPECT_FALSE(free_for_another_process(database));
  start.hold.reset();
  EXPECT_FALSE(free_for_another_process(database));
  engine.hold.reset();
  EXPECT_TRUE(free_for_another_process(database));
  // Another database beside it is not held.
  EXPECT_EQ(claim_database(scratch.path() / "other.db").outcome, Outcome::Held);
  // A folder that cannot hold the lock file says so; nothing is known.
  const RunningCopyClaim nowhere = claim_database(scratch.path() / "missing" / "trading.db");
  EXPECT_EQ(nowhere.outcome, Outcome::Unlockable);
  EXPECT_NE(nowhere.error.find("missing"), std::string::npos) << nowhere.error;
}

TEST(RunningCopy, TheRefusalNamesTheHoldingProcessAndAKilledHolderBlocksNothing) {
  test::TempDataDir scratch;
  const auto database = scratch.db_path();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const RunningCopyClaim claim = claim_database(database);
    const char said = claim.outcome == Outcome::Held ? 'y' : 'n';
    (void)::write(ready[1], &said, 1);
    for (;;) ::pause();
  }
  char said = 'n';
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ASSERT_EQ(said, 'y');

  const RunningCopyClaim refused = claim_database(database);
  EXPECT_EQ(refused.outcome, Outcome::InUse);
  EXPECT_EQ(refused.holder_pid, std::optional<long>(holder));
  EXPECT_FALSE(refused.hold);

  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(std::filesystem::exists(running_copy_lock_file(database)));
  EXPECT_EQ(claim_database(database).outcome, Outcome::Held);
}

}  // namespace
}  // namespace kestrelvane
