// What the rule engine needs of the strategy store: read one strategy record
// and write it back over the stored one. The strategy store implements it;
// tests use a fake.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Utils/value.h"
#include "db/strategy_crud.h"

namespace kestrelvane {

class StrategyRecordStore {
 public:
  virtual ~StrategyRecordStore() = default;
  // An independent copy of the record stored under `slug`, or nothing.
  virtual std::optional<Json> get(const std::string& slug) = 0;
  // Normalises `record` and writes it over the strategy stored under `slug`;
  // Absent, writing nothing, when none is stored (a deleted one stays deleted).
  virtual StrategyUpdate update(const std::string& slug, const Json& record) = 0;
};

// The process-wide strategy store as the engine reaches it: get and update of
// strategy_manager() (strategy/strategy_manager.cpp). Building the handle does
// not touch the database: the manager is created on the first get or update.
std::shared_ptr<StrategyRecordStore> process_strategy_store();

}  // namespace kestrelvane
