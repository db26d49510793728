// Building the daily trade settings dialog offscreen on a stored model (its
// construction on the GUI thread; the first derivative handling runs after).
#include <benchmark/benchmark.h>

#include "gui/daily_trade/DailyTradeSettingGUI.h"
#include "gui/gui_logging.h"

#include "db/db_installer.h"
#include "settings/daily_trade_setting.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

using namespace kestrelvane;

static void BM_BuildDailyTradeSettingDialog(benchmark::State& state) {
  test::TempDataDir dir;
  test::reset_all_singletons();
  run_startup_check();
  auto model = std::make_shared<DailyTradeSetting>();
  for (auto _ : state) {
    DailyTradeSettingGUI dialog(nullptr, model);
    benchmark::DoNotOptimize(dialog.tabs);
  }
  model.reset();
  test::reset_all_singletons();
}
BENCHMARK(BM_BuildDailyTradeSettingDialog)->Unit(benchmark::kMillisecond);
