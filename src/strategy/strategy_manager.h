// StrategyManager: the trader's named rule strategies and the active one, over
// the strategy repository (db/strategy_crud.h). Adds what the repository does
// not: the default strategy of an empty table, normalisation on save
// (min_confidence clamped, timeframe checked against TIMEFRAMES and written at
// the top level and inside `engine`), defaults on read, the test that the
// active pointer still names a stored strategy, rule validation and
// statistics. Nothing is cached: every call reads the database.
//
// Threads: every operation but get, save, update, validate_strategy and cleanup
// holds the instance's re-entrant lock; while holding it the manager calls
// nothing but the repository. get, save and update read or write one row in one
// statement and take no lock, so a strategy of thousands of rules checked and
// written on a worker never holds up another thread's reads (each thread has its own
// connection, and the database's readers do not wait for its writer).
// Instances (window, engine, backtester, the process-wide one) share only the
// database.
//
// Failures: no operation lets one out. Each logs "[operation] Failed: <error>"
// (or "... Failed for <slug>: ...") and returns its safe value: an empty list or
// map, nothing, "", false, 0, 0.6, "1h", (false, "<Operation> failed: <error>"),
// or a copy of ENGINE_DEFAULTS for get_active_engine_config.
//
// The active pointer is cleared only when its strategy is truly absent: a read
// that fails keeps it (a busy database must not lose the active strategy).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/reset_key.h"
#include "Utils/value.h"
#include "db/strategy_crud.h"

namespace kestrelvane {

// The analysis timeframes, matched exactly ("1M" is a month, "1m" a minute).
inline constexpr std::array<std::string_view, 15> TIMEFRAMES{
    "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1M"};
inline constexpr std::string_view DEFAULT_TIMEFRAME = "1h";
inline constexpr double DEFAULT_MIN_CONFIDENCE = 0.6;

// Each group {logic "AND", rules [], enabled true}, conflict_resolution
// "WAIT", min_confidence 0.6. A fresh copy on every call.
Json ENGINE_DEFAULTS();

// (ok, slug or message) and (ok, message).
using StrategyOutcome = std::pair<bool, std::string>;
// (valid, messages).
using ValidationResult = std::pair<bool, std::vector<std::string>>;

class StrategyManager {
 public:
  // Seeds "Default Strategy" (slug default-strategy, engine {min_confidence
  // 0.6, timeframe "1h"}, made active) when the table holds no strategy.
  StrategyManager();
  StrategyManager(const StrategyManager&) = delete;
  StrategyManager& operator=(const StrategyManager&) = delete;

  // {slug, name, description, created_at, updated_at, is_active} by name.
  std::vector<Json> list_strategies();
  // A copy of the record (min_confidence 0.6 added to a non-empty engine that
  // lacks it); nothing for an empty slug (without reading) or no record.
  std::optional<Json> get(const std::string& slug);
  std::optional<Json> get_active();
  // The pointer, once its record is known to exist; a pointer whose record is
  // absent is cleared (warning) and gives nothing.
  std::optional<std::string> get_active_slug();
  // The active record's name, or "None".
  std::string get_active_name();

  StrategyOutcome create(const std::string& name, const std::string& description = "");
  StrategyOutcome duplicate(const std::string& source_slug, const std::string& new_name);
  // Normalises a copy of `record` and writes it. An `engine` that is not a
  // map fails; a name past MAX_STRATEGY_NAME_LENGTH (db/strategy_crud.h) is refused
  // ("[save] Refused <slug>: Strategy name is too long ...").
  bool save(const std::string& slug, const Json& record);
  // The same checks and normalisation, written over the stored strategy only:
  // its name, description, engine and timeframe from `fields`, every other
  // stored field kept. Absent, writing nothing, when no strategy has the slug
  // (a deleted one is never brought back); Failed when refused or not written.
  StrategyUpdate update(const std::string& slug, const Json& fields);
  // Name and/or description, written back without normalisation.
  bool update_meta(const std::string& slug, const std::optional<std::string>& name,
                   const std::optional<std::string>& description);
  // Refuses the last strategy; deleting the active one activates the first
  // other by name. (true, "Deleted") on success.
  StrategyOutcome delete_(const std::string& slug);
  // The strategy a delete_ of `slug` makes active: the first other by name
  // when `slug` is the active one; nothing when it is not, or is the last.
  std::optional<std::string> successor_of(const std::string& slug);
  // Deletes `slug` as the trader was asked about it: when it is the active
  // strategy, `successor` (the one the question named) takes over. Nothing is
  // deleted when the question no longer holds: `slug` became active without a
  // successor named, or the named one is gone.
  StrategyOutcome delete_as_asked(const std::string& slug, const std::optional<std::string>& successor);
  bool activate(const std::string& slug);
  // activate with the reason of a refusal, as the trader reads it:
  // (true, "Activated"), or (false, "Strategy '<slug>' no longer exists"), ...
  StrategyOutcome try_activate(const std::string& slug);

  Json get_active_indicator_params();
  // The active engine map (min_confidence 0.6 added when missing); an empty
  // map when nothing is active; ENGINE_DEFAULTS only when the read fails.
  Json get_active_engine_config();
  double get_active_min_confidence();
  std::string get_active_timeframe();
  std::string get_timeframe(const std::string& slug);
  // The active engine's min_confidence, clamped to 0..1, written over the
  // stored strategy; false when nothing is active, the threshold is not a
  // number, or the strategy is gone by the write (a deleted one stays deleted).
  bool set_active_min_confidence(const Json& threshold);

  // group -> list of rule weights (1.0 where absent), for the given or active
  // strategy; an empty map without one, or when a weight is not a number.
  Json get_rule_weights(const std::optional<std::string>& slug = std::nullopt);
  // conflict_resolution, min_confidence and <GROUP>_enabled of the active engine.
  Json get_state_config();
  // Every problem of the record's rules, as the messages people see. Besides
  // the six operators and the indicator, scalar and column sides it accepts
  // "between" with a list of two right sides, the columns hl2, hlc3 and ohlc4,
  // and derived sides whose expression parses.
  static ValidationResult validate_strategy(const Json& record);
  // total_rules, unique_indicators, enabled_groups, total_groups, total_weight,
  // avg_weight, min_confidence, timeframe; an empty map without a strategy.
  Json get_statistics(const std::optional<std::string>& slug = std::nullopt);
  long long count();
  void cleanup();

  // Tests: runs on the saving thread after a save's or an update's check, just
  // before its write, with no lock held.
  void set_write_hook(std::function<void(const std::string& slug)> hook, ResetKey);

 private:
  void ensure_defaults();
  std::optional<Json> get_locked(const std::string& slug);
  std::optional<std::string> active_slug_locked();
  // The record as save and update write it, after the write hook; nothing
  // (logged under `where`) when refused. Raises for a malformed record.
  std::optional<Json> normalised(const char* where, const std::string& slug, const Json& record);

  std::recursive_mutex mutex_;
  std::mutex hook_mutex_;
  std::function<void(const std::string&)> write_hook_;  // guarded by hook_mutex_
};

// The process-wide manager, built on the first call (never while the program
// loads), then the same one for the rest of the process.
StrategyManager& get_strategy_manager();
// The accessor the strategy editor and picker use; the same instance.
inline StrategyManager& strategy_manager() { return get_strategy_manager(); }
// The next get_strategy_manager() builds a fresh instance. The old one is kept
// alive, so references to it stay valid.
void reset_strategy_manager(ResetKey);

// Told after a manager of this process stored a change to a strategy, the
// list or the active one (create, duplicate, save, update, update_meta,
// delete, activate), on the thread that made it. The callback must return at
// once and call no manager: a window posts itself a refresh. Once the
// listener is destroyed its callback is not running and never runs again; a
// callback must not make or destroy a listener.
class StrategyChangeListener {
 public:
  explicit StrategyChangeListener(std::function<void()> on_change);
  ~StrategyChangeListener();
  StrategyChangeListener(const StrategyChangeListener&) = delete;
  StrategyChangeListener& operator=(const StrategyChangeListener&) = delete;

 private:
  unsigned long long id_;
};
void notify_strategies_changed();

// Puts the strategy that was active when it was made back when it ends,
// normally or through an exception (which it does not swallow).
class StrategyContext {
 public:
  explicit StrategyContext(StrategyManager& manager);
  ~StrategyContext();
  StrategyContext(const StrategyContext&) = delete;
  StrategyContext& operator=(const StrategyContext&) = delete;

  StrategyManager& manager() const { return manager_; }
  const std::optional<std::string>& previous_slug() const { return previous_slug_; }

 private:
  StrategyManager& manager_;
  std::optional<std::string> previous_slug_;
};

}  // namespace kestrelvane
