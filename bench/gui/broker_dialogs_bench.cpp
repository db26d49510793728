// Building the brokerage settings dialog and the broker login popup offscreen,
// one broker per login method.
#include <benchmark/benchmark.h>

#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/brokerage_settings/Brokerloginpopup.h"
#include "gui/gui_logging.h"

#include "broker/brokerage_setting.h"
#include "db/db_installer.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

using namespace kestrelvane;

namespace {

// Times `build(setting)` for the broker picked by the benchmark's argument.
template <typename Build>
void build_for_broker(benchmark::State& state, Build build) {
  // The benchmark argument indexes this table, so DenseRange(0, 3) has to match its four entries;
  // argument 2, for example, picks "angelone".
  static const char* const KEYS[] = {"fyers", "dhan", "angelone", "aliceblue"};
  // Declared first, so the folder is destroyed last, after the setting and the singletons have
  // been let go at the end.
  test::TempDataDir dir;
  test::reset_all_singletons();
  run_startup_check();
  auto setting = std::make_shared<BrokerageSetting>();
  setting->set_broker_type(KEYS[state.range(0)]);
  setting->set_client_id("XC4XXXXM-100");
  setting->set_secret_key("secret");
  setting->set_redirect_uri("https://127.0.0.1/callback");
  // All iterations share one setting, made outside the loop; only the work inside build is timed.
  for (auto _ : state) build(setting);
  state.SetLabel(KEYS[state.range(0)]);
  // Drops this function's reference before the singletons are reset.
  setting.reset();
  test::reset_all_singletons();
}

}  // namespace

static void BM_BuildBrokerageSettingDialog(benchmark::State& state) {
  build_for_broker(state, [](const std::shared_ptr<BrokerageSetting>& setting) {
    BrokerageSettingDialog dialog(setting);
    // The dialog lives on the lambda's stack, so each timed pass covers its destruction as well as
    // its construction.
    benchmark::DoNotOptimize(dialog.tabs);
  });
}
BENCHMARK(BM_BuildBrokerageSettingDialog)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

static void BM_BuildLoginPopup(benchmark::State& state) {
  build_for_broker(state, [](const std::shared_ptr<BrokerageSetting>& setting) {
    BrokerLoginPopup popup(nullptr, setting);
    benchmark::DoNotOptimize(popup.tabs);
  });
}
BENCHMARK(BM_BuildLoginPopup)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
