// The engine thread reads a model while dialog threads edit, save and reload
// it: every copy a reader takes must be one whole version.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "data/trade_state_manager.h"
#include "settings/daily_trade_setting.h"
#include "settings/trading_mode_setting.h"
#include "support/storage_fixture.h"

namespace kestrelvane {
namespace {

class SettingsModelsStress : public test::InstalledStorageTest {};

TEST_F(SettingsModelsStress, ReadersNeverSeeHalfAnEdit) {
  DailyTradeSetting daily;
  TradingModeSetting mode;
  daily.from_dict({{"lot_size", 1}, {"max_num_of_option", 1}});
  ASSERT_TRUE(daily.save());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // dialog: edits in one step, saves
    for (long long i = 2; i < 200; ++i) {
      daily.from_dict({{"lot_size", i}, {"max_num_of_option", i}});
      if (i % 10 == 0) daily.save();
      mode.set_paper_balance(static_cast<double>(i));
      if (i % 25 == 0) mode.save();
    }
  });
  threads.emplace_back([&] {  // main window: reloads
    for (int i = 0; i < 20; ++i) {
      daily.load();
      mode.load();
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {  // engine: reads
      while (!stop.load()) {
        Json d = daily.to_dict();
        if (d["lot_size"] != d["max_num_of_option"]) ++torn;
        (void)daily.lot_size();
        (void)daily.get_mtf_timeframes_list();
        (void)mode.is_live();
        (void)mode.to_dict();
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace kestrelvane
