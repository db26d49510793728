// DynamicSignalEngine: a strategy's rule groups over a candle frame, turned
// into one trading signal for the position held.
//
// Threads: one engine is shared. `evaluate` runs on the trading engine's pool
// and on its Stage 2 thread while the window's thread loads a strategy or edits
// the configuration. The configuration is an immutable EngineConfig behind a
// shared_ptr; loads, edits and `cleanup` build a new one and swap it whole
// under `mutex_`, and `evaluate` takes one snapshot of it before it starts, so
// an evaluation sees the configuration before a load or after it, never a mix.
// No store or indicator call runs while `mutex_` is held.
//
// Consecutive frames: an evaluation whose frame continues the one of the
// evaluation before (the same configuration, the same bars bit for bit but a
// few dropped at the start, the last one perhaps replaced, new ones appended)
// keeps that evaluation's values of every computation reaching back a fixed
// number of bars and computes only the new bars. The engine checks this on
// every frame it is given and keeps a copy of the last one for it; one
// evaluation at a time does so, another meanwhile computes whole.
//
// Failures: no operation lets one out. Each logs "[operation] Failed: <error>"
// ("[operation] Failed for <group>: <error>" for group operations) and returns
// its safe value: false, an empty list, "AND", true for is_enabled, 1.0 for
// get_rule_weight, an empty map for to_dict, nothing for last_cache, the
// neutral result for evaluate.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"
#include "data/candle_frame.h"
#include "data/signal_types.h"
#include "strategy/engine_config.h"
#include "strategy/indicator_cache.h"
#include "strategy/indicator_resolver.h"
#include "strategy/rule_evaluation.h"
#include "strategy/signal_types.h"
#include "strategy/strategy_record_store.h"

namespace kestrelvane {

// A group argument: a signal or a group name as text. WAIT, and a text that
// is no group name, name no group (reads give the defaults, edits do nothing).
class GroupRef {
 public:
  GroupRef(OptionSignal signal);
  GroupRef(std::string_view name);
  GroupRef(const char* name) : GroupRef(std::string_view(name ? name : "None")) {}
  GroupRef(const std::string& name) : GroupRef(std::string_view(name)) {}

  const std::string& name() const { return name_; }
  std::optional<std::size_t> index() const { return index_; }

 private:
  std::string name_;
  std::optional<std::size_t> index_;
};

class DynamicSignalEngine {
 public:
  // Default groups, the conflict rule upper-cased, 0.6; then, with a slug,
  // `load_from_strategy`. The store defaults to the process-wide strategy
  // store and the resolver to the engine's indicator table.
  explicit DynamicSignalEngine(std::optional<std::string> strategy_slug = std::nullopt,
                               std::string_view conflict_resolution = "WAIT");
  DynamicSignalEngine(std::optional<std::string> strategy_slug, std::string_view conflict_resolution,
                      std::shared_ptr<StrategyRecordStore> store,
                      std::shared_ptr<const IndicatorResolver> resolver);

  DynamicSignalEngine(const DynamicSignalEngine&) = delete;
  DynamicSignalEngine& operator=(const DynamicSignalEngine&) = delete;

  // The configuration now in force (read by the trading engine). Never null.
  std::shared_ptr<const EngineConfig> config() const;
  std::string conflict_resolution() const;
  double min_confidence() const;
  // The strategy last loaded by slug; nothing shows as "Default".
  std::optional<std::string> strategy_slug() const;

  // Loading and saving through the strategy store (slug: the engine's own when
  // absent). A save writes over the stored strategy only: false, writing
  // nothing, when it is gone, also when deleted between the read and the write.
  bool load_from_strategy(std::optional<std::string> slug = std::nullopt);
  bool save_to_strategy(std::optional<std::string> slug = std::nullopt);

  // {group: {logic, rules, enabled}} for every group held.
  Json to_dict() const;
  // Replaces the whole configuration with the one `config` describes.
  void from_dict(const Json& config);

  bool add_rule(const GroupRef& group, const Json& rule);
  bool remove_rule(const GroupRef& group, long long index);
  bool update_rule(const GroupRef& group, long long index, const Json& rule);
  Json get_rules(const GroupRef& group) const;
  void set_logic(const GroupRef& group, std::string_view logic);
  std::string get_logic(const GroupRef& group) const;
  void set_enabled(const GroupRef& group, bool enabled);
  bool is_enabled(const GroupRef& group) const;
  bool set_rule_weight(const GroupRef& group, long long index, const Json& weight);
  double get_rule_weight(const GroupRef& group, long long index) const;
  std::vector<std::string> rule_descriptions(const GroupRef& group) const;

  // The signal for `position` ("Call", "Put", any case; anything else is flat)
  // over the frame's bars in time order. The neutral result when no evaluation
  // can take place (no frame, fewer than 2 bars, no group with rules).
  SignalResult evaluate(const CandleFrame& frame, std::string_view position = {});
  SignalResult evaluate(const std::optional<CandleFrame>& frame, std::string_view position = {});

  // The cache of the evaluation that finished last; null before the first and
  // after cleanup.
  std::shared_ptr<const IndicatorCache> last_cache() const;

  // Drops the last cache, every group and the store reference. Idempotent.
  void cleanup();

 private:
  SignalResult evaluate_frame(const CandleFrame* frame, std::string_view position);
  // Copy-modify-swap of the configuration under the lock; `edit` returns
  // whether anything changed (and the new configuration is installed).
  template <typename Edit>
  bool edit_config(Edit&& edit);
  void replace_config(std::shared_ptr<const EngineConfig> config);

  const std::shared_ptr<const IndicatorResolver> resolver_;
  // Caches and result details handed from one evaluation to the next.
  EvaluationPool pool_;

  // Guarded by follow_mutex_, which an evaluation only tries to take: the
  // last evaluation another may follow on from, its configuration and cache
  // (null when there is none) and its frame, the bars of `followed_bars_` from
  // `followed_from_` on (time strictly increasing), whose buffers are kept.
  std::mutex follow_mutex_;
  std::shared_ptr<const EngineConfig> followed_config_;
  std::shared_ptr<const IndicatorCache> followed_cache_;
  CandleFrame followed_bars_;
  std::size_t followed_from_ = 0;
  // Where the next evaluation takes its seeded chains up from, beside the
  // evaluation followed.
  ChainSources chains_;

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::shared_ptr<const EngineConfig> config_;
  std::optional<std::string> strategy_slug_;
  std::shared_ptr<StrategyRecordStore> store_;
  std::shared_ptr<const IndicatorCache> last_cache_;
};

}  // namespace kestrelvane
