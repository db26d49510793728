// Configuration backup files from arbitrary bytes, as Restore reads them
// (the settings' rules for every value included) before anything is stored:
// every file is either taken whole or refused with a reason, never a crash.
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "db/config_backup.h"
#include "db/settings_crud.h"
#include "fuzz_support.h"
#include "settings/restore_rules.h"

namespace {

// The four groups as the models give them on a fresh installation.
kestrelvane::Json current_groups() {
  using namespace kestrelvane;
  Json groups = Json::object();
  groups["brokerage"] = brokerage().defaults();
  groups["brokerage"]["telegram_bot_token"] = "";
  groups["brokerage"]["telegram_chat_id"] = "";
  groups["brokerage"]["has_token"] = "False";
  groups["brokerage"]["token_expiry"] = "";
  groups["daily"] = daily_trade().defaults();
  groups["daily"]["use_mtf_filter"] = false;
  groups["daily"]["mtf_timeframes"] = "1,5,15";
  groups["daily"]["mtf_ema_fast"] = 9;
  groups["daily"]["min_confidence"] = 0.6;
  groups["daily"]["market_open_time"] = "09:15";
  groups["pnl"] = profit_stoploss().defaults();
  groups["mode"] = trading_mode().defaults();
  groups["mode"]["max_daily_loss"] = -5000.0;
  return groups;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Protected secrets look for their key here; none is ever written.
  const auto folder = std::filesystem::temp_directory_path() / "kestrel-fuzz-backup";
  std::filesystem::create_directories(folder);
  setenv("TRADING_APPDATA", folder.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelvane;
  static const Json current = current_groups();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzing::refusal_allowed([&] { (void)config_backup::read(text, current, restore_refusal); });
  return 0;
}
