// What the rule engine needs of the strategy store: read one strategy record
// and write it back. The strategy store implements it; tests use a fake.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Utils/value.h"

namespace kestrelvane {

class StrategyRecordStore {
 public:
  virtual ~StrategyRecordStore() = default;
  // An independent copy of the record stored under `slug`, or nothing.
  virtual std::optional<Json> get(const std::string& slug) = 0;
  // Normalises and writes `record` under `slug`; whether it was written.
  virtual bool save(const std::string& slug, const Json& record) = 0;
};

// The process-wide strategy store as the engine reaches it: get and save of
// strategy_manager() (strategy/strategy_manager.cpp). Building the handle does
// not touch the database: the manager is created on the first get or save.
std::shared_ptr<StrategyRecordStore> process_strategy_store();

}  // namespace kestrelvane
