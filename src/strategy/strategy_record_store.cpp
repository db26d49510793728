/*
 * Defines the accessor for the process-wide strategy store; it yields null.
 */
#include "strategy/strategy_record_store.h"

namespace kestrelvane {

std::shared_ptr<StrategyRecordStore> process_strategy_store() { return nullptr; }

}  // namespace kestrelvane
