// Start-up. The runtime hook runs before anything else so that every later
// component finds its paths in TRADING_APPDATA and TRADING_DB_PATH.
#include <exception>
#include <string>

#include "Utils/heap_tuning.h"
#include "Utils/last_resort.h"
#include "Utils/logging.h"
#include "hooks/rthook_appdata.h"

int main(int /*argc*/, char** /*argv*/) {
  using namespace kestrelvane;
  keep_freed_heap();
  const auto appdata = rthook_appdata();
  configure_logging(user_data_path("logs") / "brontivex.log");
  install_last_resort_handlers();

  const Logger log = get_logger("main");
  try {
    log.info("{}", std::string(60, '='));
    log.info("  Kestrel Vane — starting up");
    log.info("{}", std::string(60, '='));
    return 0;
  } catch (const std::exception& e) {
    log.critical("[main] Unhandled exception at top level: {}", e.what());
    return 1;
  }
}
