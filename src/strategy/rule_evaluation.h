// The steps of one rule evaluation, as free functions over one frame, one
// configuration and one cache: side resolution, the operators, group
// evaluation, firing, resolution with the position and the explanation.
// `DynamicSignalEngine::evaluate` strings them together. Each works only on
// its arguments, so concurrent evaluations with their own caches are safe.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/value.h"
#include "data/candle_frame.h"
#include "strategy/engine_config.h"
#include "strategy/indicator_cache.h"
#include "strategy/indicator_resolver.h"
#include "strategy/signal_types.h"

namespace kestrelvane {

// The position a result is resolved for.
enum class HeldPosition { Flat, Call, Put };

// Trimmed and upper-cased, "CALL" and "PUT" name a position; anything else is flat.
HeldPosition parse_position(std::string_view position);

// The side's series aligned with `frame` (time-ordered), or nothing when the
// side is unresolved. Scalar and column sides need no resolver; indicator
// sides go through `cache` and, on a miss, `resolver` (which may be null).
// A derived side uses its expression as `compiled` holds it (parsed here when
// absent) and is computed only for the bar the rule reads; it is unresolved
// while the frame is shorter than the expression looks back.
std::optional<Series> resolve_side(const CandleFrame& frame, const Json& side, IndicatorCache& cache,
                                   const IndicatorResolver* resolver, const CompiledSide* compiled = nullptr);

struct OperatorOutcome {
  bool passed = false;
  std::optional<double> lhs;
  std::optional<double> rhs;
  bool operator==(const OperatorOutcome&) const = default;
};

// Compares the two series' values at the last bar. Values are reported rounded
// to six decimals when both are present; an operator outside the six never passes.
OperatorOutcome apply_operator(const Series* lhs, const Json& op, const Series* rhs);

struct BetweenOutcome {
  bool passed = false;
  std::optional<double> lhs;
  std::optional<double> lower;
  std::optional<double> upper;
  bool operator==(const BetweenOutcome&) const = default;
};

// lower <= lhs <= upper at the last bar, both edges included; values reported
// like apply_operator's.
BetweenOutcome apply_between(const Series* lhs, const Series* lower, const Series* upper);

// "52.0000 between 40.0000 and 60.0000 → ✓"
std::string between_detail(const BetweenOutcome& outcome);

// "55.0000 > 50.0000 → ✓"; "N/A" for a missing value, "?" for a missing op.
std::string rule_detail(const std::optional<double>& lhs, const Json* op, const std::optional<double>& rhs,
                        bool passed);

struct GroupOutcome {
  bool raw_fired = false;
  std::vector<RuleEntry> entries;
  double confidence = 0.0;
  double total_weight = 0.0;
  int compared = 0;  // rules whose two sides both resolved
};

// One group over the frame. A failure of the group as a whole (a weight that is
// not a number) gives a default outcome after logging.
GroupOutcome evaluate_group(OptionSignal group, const RuleGroup* config, const CandleFrame& frame,
                            IndicatorCache& cache, const IndicatorResolver* resolver);

// The signal for the fired groups (SIGNAL_GROUPS order) and the position.
OptionSignal resolve_with_position(const std::array<bool, GROUP_COUNT>& fired, HeldPosition position,
                                   std::string_view conflict_resolution);

// One line: "📊 Position: CALL | BUY_CALL: 75% ✅ FIRED | ...".
std::string generate_explanation(const std::array<bool, GROUP_COUNT>& fired,
                                 const std::array<double, GROUP_COUNT>& confidence, HeldPosition position,
                                 double min_confidence);

// {last, prev} of every side entry of the cache, in its order.
Json indicator_values(const IndicatorCache& cache);

// One rule's outcome as an evaluation keeps it; its entry in `rule_results`
// (text, detail, shifts, values at six decimals) is made from it and the rule
// only when read. The values are kept as compared.
struct RuleOutcome {
  bool passed = false;
  bool between = false;
  double weight = 1.0;
  std::optional<double> lhs;
  std::optional<double> rhs;  // "between": the lower bound
  std::optional<double> upper;
  // A rule whose evaluation failed keeps its whole entry (rare).
  std::shared_ptr<const RuleEntry> failed;
};

// The entry `rule_results` holds for rule `index` of group `group` (SIGNAL_GROUPS
// order) of `config` with that outcome, written over `entry` (whose texts keep
// their memory).
void write_rule_entry(RuleEntry& entry, const EngineConfig& config, std::size_t group, std::size_t index,
                      const RuleOutcome& outcome);

// What a result of evaluate_config builds its maps from, typed, for readers
// that make records of their own (the backtest's candle debugger) without
// building the maps. Groups are numbered in SIGNAL_GROUPS order. Immutable: any thread may read it.
class EvaluatedView {
 public:
  virtual ~EvaluatedView() = default;
  virtual bool group_fired(std::size_t group) const = 0;
  virtual double group_confidence(std::size_t group) const = 0;
  virtual std::size_t rule_count(std::size_t group) const = 0;
  // What the entry `rule_results` holds for that rule is made from:
  // write_rule_entry with the configuration gives it.
  virtual const RuleOutcome& rule_outcome(std::size_t group, std::size_t index) const = 0;
  virtual const std::shared_ptr<const EngineConfig>& evaluated_config() const = 0;
  // What the explanation is made from besides the groups' firing and
  // confidence: generate_explanation with these gives it.
  virtual HeldPosition held_position() const = 0;
  virtual double minimum_confidence() const = 0;
  // `indicator_values` in its order: the key and {last, prev} as the map holds them.
  virtual std::size_t indicator_count() const = 0;
  // The key, shared: it stays valid for whoever holds it.
  virtual const std::shared_ptr<const std::string>& indicator_shared_key(std::size_t index) const = 0;
  virtual std::array<std::optional<double>, 2> indicator_last_prev(std::size_t index) const = 0;
};

struct Evaluation {
  SignalResult result;
  // The evaluation's cache once every group has been evaluated; null when the
  // evaluation ended earlier (too few bars, a failure before that point).
  std::shared_ptr<const IndicatorCache> cache;
  // What the result's maps and explanation are built from; null for a neutral
  // result. Valid for the result as long as no writer replaces a map.
  std::shared_ptr<const EvaluatedView> view;
};

// How far each group's rules are evaluated: every rule, or only until the
// group's signal is sure, for a caller that reads nothing of the result but
// its signal. A group cut short keeps the outcomes of the rules before the
// cut, and a confidence on the same side of its threshold as the whole one;
// its raw firing (every AND rule passed, or an OR rule) is that of the rules
// evaluated.
enum class RuleDepth { EveryRule, UntilSignalSure };

// What the evaluations of one engine reuse from one to the next: the caches
// and result details of earlier evaluations that no one holds any more, with
// their buffers, so an evaluation like the one before needs no new memory.
// Safe for evaluations on several threads at once.
class EvaluationPool {
 public:
  EvaluationPool();
  ~EvaluationPool();
  EvaluationPool(const EvaluationPool&) = delete;
  EvaluationPool& operator=(const EvaluationPool&) = delete;

 private:
  friend Evaluation evaluate_config(std::shared_ptr<const EngineConfig>, const CandleFrame*, std::string_view,
                                    const IndicatorResolver*, EvaluationPool*, IndicatorCache::Predecessor, RuleDepth);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The whole evaluation of one configuration over `frame` (any row order) for
// the position; never throws (the neutral result on failure). The result keeps
// `config` to make its rule entries when they are read. With a pool, the
// cache and the result's details come from it. With a predecessor (the cache
// of an earlier evaluation of the same configuration, which the caller holds
// so the pool cannot hand it out), computations whose values reach back a
// fixed number of bars keep the values that evaluation had, and seeded ones
// take up the chains the predecessor names where they meet.
Evaluation evaluate_config(std::shared_ptr<const EngineConfig> config, const CandleFrame* frame,
                           std::string_view position, const IndicatorResolver* resolver, EvaluationPool* pool = nullptr,
                           IndicatorCache::Predecessor predecessor = {}, RuleDepth depth = RuleDepth::EveryRule);
// The same over a copy of `config`.
Evaluation evaluate_config(const EngineConfig& config, const CandleFrame* frame, std::string_view position,
                           const IndicatorResolver* resolver);

}  // namespace kestrelvane
