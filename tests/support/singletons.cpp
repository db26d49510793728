/*
 * Puts process-wide state back by calling each owner's own reset in a fixed order, from the
 * strategy manager down through the storage layer and caches, and then the resets that other code
 * registered. Registered resets stay in a list for the life of the process, so every later call
 * runs them again.
 */
#include "support/singletons.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "Utils/time_utils.h"
#include "broker/AliceBlueBroker.h"
#include "broker/AngelOneBroker.h"
#include "broker/BrokerLoginHelper.h"
#include "broker/DhanBroker.h"
#include "broker/UpstoxBroker.h"
#include "broker/broker_hosts.h"
#include "data/candle_store_manager.h"
#include "data/trade_state_manager.h"
#include "db/config_crud.h"
#include "db/connector.h"
#include "db/db_installer.h"
#include "db/installation_mark.h"
#include "db/secret_box.h"
#include "strategy/strategy_manager.h"
#include "trade/order_journal.h"

namespace kestrelvane::test {

namespace {

// The list is a function-local static, built on the first call, so a file that registers from its
// own static initialiser finds it ready whatever order the files are initialised in.
std::vector<std::function<void(ResetKey)>>& added_resets() {
  static std::vector<std::function<void(ResetKey)>> resets;
  return resets;
}

}  // namespace

ResetKey reset_key() { return ResetKey(); }

bool add_singleton_reset(std::function<void(ResetKey)> reset) {
  added_resets().push_back(std::move(reset));
  return true;
}

void reset_all_singletons() {
  const ResetKey key = reset_key();
  // Highest layer first: the strategy manager and the trade state may still
  // hold on to the storage layer below them.
  reset_strategy_manager(key);
  TradeStateManager::reset_for_tests(key);
  candle_store_manager().reset();
  AliceBlueBroker::forget_contract_masters(key);
  AngelOneBroker::reset_instrument_master(key);
  DhanBroker::reset_scrip_master(key);
  UpstoxBroker::reset_instrument_master(key);
  clear_broker_hosts(key);
  BrokerLoginHelper::forget_issued_states(key);
  journal::reset(key);
  refuse_writes(false, key);
  reset_db();
  reset_startup_check();
  ConfigCRUD::forget_defaults_written(key);
  forget_default_db_path(key);
  forget_installation_marks(key);
  set_host_name_for_tests(std::nullopt, key);
  secret_box::forget_keys(key);
  detail::reset_holiday_cache(key);
  // These run in order of registration, and one added twice runs twice.
  for (const auto& reset : added_resets()) reset(key);
}

}  // namespace kestrelvane::test
