// An engine on a database that another running copy holds (a child process
// that claimed it, as the first copy's start does): its start places no order
// and settles none of that copy's rows, and says why. Once the holder is
// killed, the next engine settles them as rows left by an earlier run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "db/records_crud.h"
#include "hooks/running_copy.h"
#include "support/trading_app_test.h"

namespace kestrelvane {
namespace {

using test::CE;
using test::OrderOutcome;

// A child process that holds `database` until it is killed; its id, or -1.
pid_t hold_in_child(const std::string& database) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const RunningCopyClaim claim = claim_database(database);
    const char said = claim.outcome == RunningCopyClaim::Outcome::Held ? 'y' : 'n';
    (void)::write(ready[1], &said, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 'n';
  const bool heard = pid > 0 && ::read(ready[0], &said, 1) == 1;
  ::close(ready[0]);
  if (heard && said == 'y') return pid;
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return -1;
}

class SecondCopyTest : public test::TradingAppTest {};

TEST_F(SecondCopyTest, AnEngineOnADatabaseARunningCopyHoldsPlacesAndSettlesNothing) {
  // The running copy's live order, sent and resting at the broker.
  const long long earlier = open_session("LIVE");
  state().set_session_id(std::nullopt);
  broker->script_orders({OrderOutcome::Open});
  OrderRequest r;
  r.symbol = CE;
  r.qty = 65;
  const long long row = orders().create(earlier, CE, "Call", 65, broker->place_order(r), 100.0);
  const Json row_before = orders().get(row);
  const auto sessions_before = sessions().list_recent(10).size();
  broker->clear_calls();

  const pid_t holder = hold_in_child(db_path());
  ASSERT_GT(holder, 0);
  auto& engine = make(mode_setting(TradingMode::LIVE));
  try {
    engine.initialize();
    ADD_FAILURE() << "the engine started on a database another copy holds";
  } catch (const DatabaseInUseError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Another copy of Kestrelvane is running with the data folder " +
                                               data_dir_.path().string()));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("this one places no order and settles none of them"));
  }
  EXPECT_EQ(engine.executor(), nullptr);
  EXPECT_TRUE(broker->calls().empty()) << ::testing::PrintToString(broker->calls());
  EXPECT_EQ(orders().get(row), row_before);
  EXPECT_EQ(sessions().list_recent(10).size(), sessions_before);

  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  auto& next = make(mode_setting(TradingMode::LIVE));
  ASSERT_TRUE(next.initialize());
  EXPECT_EQ(orders().get(row)["reason_to_exit"], "Unfilled at restart - cancelled");
}

}  // namespace
}  // namespace kestrelvane
