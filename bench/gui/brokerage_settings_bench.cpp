// Building the brokerage settings dialog offscreen, one broker per login method.
#include <benchmark/benchmark.h>

#include "gui/brokerage_settings/BrokerageSettingGUI.h"
#include "gui/gui_logging.h"

#include "broker/brokerage_setting.h"
#include "db/db_installer.h"
#include "support/singletons.h"
#include "support/temp_data_dir.h"

using namespace kestrelvane;

static void BM_BuildBrokerageSettingDialog(benchmark::State& state) {
  // Indexed by the benchmark argument: 0 to 3 are the valid values, so a broker added here also
  // needs the DenseRange below widened.
  static const char* const KEYS[] = {"fyers", "dhan", "angelone", "aliceblue"};
  test::TempDataDir dir;
  test::reset_all_singletons();
  run_startup_check();
  auto setting = std::make_shared<BrokerageSetting>();
  setting->set_broker_type(KEYS[state.range(0)]);
  setting->set_client_id("XC4XXXXM-100");
  setting->set_secret_key("secret");
  setting->set_redirect_uri("https://127.0.0.1/callback");
  for (auto _ : state) {
    // Built and destroyed once per iteration, so teardown counts in the time, while the setting is
    // made once and reused.
    BrokerageSettingDialog dialog(setting);
    benchmark::DoNotOptimize(dialog.tabs);
  }
  state.SetLabel(KEYS[state.range(0)]);
  // This function's reference goes before the singletons are reset.
  setting.reset();
  test::reset_all_singletons();
}
BENCHMARK(BM_BuildBrokerageSettingDialog)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
