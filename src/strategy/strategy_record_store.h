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

// The process-wide strategy store as the engine reaches it; null until the
// strategy store is linked in. Building the handle must not touch the
// database: the store is created on its first use.
std::shared_ptr<StrategyRecordStore> process_strategy_store();

}  // namespace kestrelvane
