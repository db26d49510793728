/*
 * Keeps a strategy's rule groups as an immutable configuration, changes it by copying, and
 * evaluates it over candle frames to give a signal. Loads and edits both end in a pointer swap
 * under mutex_, while readers and evaluations copy that pointer and then work on their snapshot
 * without the lock. An evaluation also compares its frame with the bars kept from the one before.
 * When the frame continues them, the earlier cache is handed on as predecessor; the kept bars,
 * cache, configuration and chain sources then move on together under follow_mutex_. Group
 * operations run inside a guard that logs a failure and returns a fallback value.
 */
#include "strategy/dynamic_signal_engine.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>

#include "Utils/errors.h"
#include "Utils/guarded.h"
#include "Utils/logging.h"
#include "Utils/text.h"
#include "strategy/rule_evaluation.h"

namespace kestrelvane {

namespace {

const Logger& dynamic_signal_engine_log() {
  static const Logger log = get_logger("strategy.dynamic_signal_engine");
  return log;
}

// Runs `work` and turns a standard exception into one log line and `fallback`. The fallback's type
// is also the return type, so what `work` returns must convert to it.
template <typename T, typename F>
T group_guarded(std::string_view operation, const GroupRef& group, T fallback, F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (const TokenExpiredError&) {
    // Listed ahead of the general handler so that an expired token reaches the caller instead of
    // becoming the fallback value.
    throw;
  } catch (const std::exception& e) {
    dynamic_signal_engine_log().error("[{}] Failed for {}: {}", operation, group.name(), e.what());
    return fallback;
  }
}

// The rule list of a held group, or nullptr.
Json* rules_of(EngineConfig& config, const GroupRef& group) {
  // The pointer leads into `config` itself, so it is good only as long as that copy lives and the
  // group is not reset.
  auto i = group.index();
  if (!i || !config.groups[*i]) return nullptr;
  return &config.groups[*i]->rules;
}

// Read-only counterpart of rules_of. The result points into `config`, so callers keep their
// snapshot in a local variable while they use it.
const RuleGroup* held(const EngineConfig& config, const GroupRef& group) {
  auto i = group.index();
  return i ? config.group(*i) : nullptr;
}

bool valid_index(const Json& rules, long long index) {
  // The sign is tested before the cast; otherwise -1 would turn into a huge unsigned number and
  // the comparison would rest on wraparound.
  return index >= 0 && static_cast<unsigned long long>(index) < rules.size();
}

bool missing_rule(const Json& rule) { return !rule.is_object() || rule.empty(); }

// A rule without a weight counts as 1.0. A weight that does not convert throws, which
// get_rule_weight's guard logs and answers with 1.0 as well.
double stored_weight(const Json& rule) {
  auto it = rule.find("weight");
  if (it == rule.end()) return 1.0;
  if (auto w = to_decimal(*it)) return *w;
  throw std::invalid_argument("weight " + py_repr(*it) + " is not a number");
}

// How a frame continues the one an engine kept (see the threads comment).
struct FollowedFrameStep {
  std::size_t dropped = 0;   // bars gone from the start
  std::size_t replaced = 0;  // last bars of the kept frame the new one has otherwise
  std::size_t appended = 0;  // bars after the common ones, the replacements included
};

// The last bar kept may come back otherwise: a bar still forming then, or
// one whose close the tick gate replaced with the live price.
constexpr std::size_t kFollowedReplaceable = 1;

// The bars at the start of `a` and `b` (n each) alike bit for bit: a NaN
// equals itself, -0 differs from 0.
template <typename T>
std::size_t bitwise_agreeing_bars(const T* a, const T* b, std::size_t n) {
  // The usual case, all bars equal, is settled by one comparison of the whole block. Past this
  // line a difference is known to exist within the n bars, which is why the loop below needs no
  // bound of its own.
  if (n == 0 || std::memcmp(a, b, n * sizeof(T)) == 0) return n;
  std::size_t i = 0;
  while (std::memcmp(a + i, b + i, sizeof(T)) == 0) ++i;
  return i;
}

// `fn(kept column, frame column)` for every column an evaluation reads.
template <typename Kept, typename Frame, typename Fn>
void for_each_followed_column(Kept& kept, Frame& frame, Fn&& fn) {
  // Open interest is visited only when both sides have it. Callers therefore make the two sides
  // agree on its presence first, or a column would be passed over silently.
  fn(kept.time, frame.time);
  for (auto column : {&CandleFrame::open, &CandleFrame::high, &CandleFrame::low, &CandleFrame::close,
                      &CandleFrame::volume})
    fn(std::invoke(column, kept), std::invoke(column, frame));
  if (kept.oi && frame.oi) fn(*kept.oi, *frame.oi);
}

// How `frame` continues the bars of `kept` from `from` on; nothing when it
// does not, bit for bit in every column.
std::optional<FollowedFrameStep> followed_step(const CandleFrame& kept, std::size_t from, const CandleFrame& frame) {
  // Bars of `kept` before `from` are already dropped but still in the buffers, so they do not
  // count here.
  const std::size_t had = kept.size() - from;
  const std::size_t n = frame.size();
  if (had < 2 || n < 2 || !frame.columns_agree() || kept.oi.has_value() != frame.oi.has_value()) return std::nullopt;
  // Kept times increase strictly: the new first bar has one place, if any.
  const auto first = kept.time.begin() + static_cast<std::ptrdiff_t>(from);
  // A binary search finds the only possible place. If the frame's first time is missing from the
  // kept bars, the frame starts earlier, later or between two of them and does not continue them.
  const auto at = std::lower_bound(first, kept.time.end(), frame.time.front());
  if (at == kept.time.end() || *at != frame.time.front()) return std::nullopt;
  const auto dropped = static_cast<std::size_t>(at - first);
  const std::size_t start = from + dropped;
  // Starts at the longest overlap possible and shrinks column by column, so in the end it counts
  // the leading bars that agree in every column. A change in volume alone is enough to shorten it.
  std::size_t same = std::min(had - dropped, n);
  for_each_followed_column(kept, frame, [&](const auto& k, const auto& f) {
    same = bitwise_agreeing_bars(k.data() + start, f.data(), same);
  });
  // At least one common bar is needed, and at most one kept bar may differ or be absent at the
  // end. With two changed bars the frame counts as unrelated.
  if (same == 0 || had - dropped - same > kFollowedReplaceable) return std::nullopt;
  // The bars after the common ones in time order too: the frame is then one
  // the evaluation takes as it is, and one to keep.
  for (std::size_t i = same; i < n; ++i)
    if (!(frame.time[i - 1] < frame.time[i])) return std::nullopt;
  // With bars 1 to 5 kept, a frame of bars 2 to 6 whose bar 5 has changed gives dropped 1 and same
  // 3. Replaced is then 5 - 1 - 3 = 1 and appended 5 - 3 = 2, namely the new bar 5 and bar 6.
  return FollowedFrameStep{dropped, had - dropped - same, n - same};
}

// The kept bars moved on as `step` says `frame` moved on from them.
void keep_followed_step(CandleFrame& kept, std::size_t& from, const CandleFrame& frame, const FollowedFrameStep& step) {
  // Must be given the step that followed_step worked out for these same bars and this frame, since
  // the sizes below are not checked again. `compact` is decided before the loop because the loop
  // changes the size it reads. With 100 bars kept and one dropped and one added per frame, the
  // 99th step finds from = 99 and 198 - 99 = 99, so the buffers are cut back to 100 bars.
  from += step.dropped;
  // Bars dropped are let go of once they are as many as the bars kept: each
  // bar is then moved once on average, and the buffers stop growing.
  const bool compact = from >= kept.size() - from;
  for_each_followed_column(kept, frame, [&](auto& k, const auto& f) {
    // The replaced bar goes first, then the frame's last `appended` bars come in, its new form
    // among them. In the other order the resize would cut off new bars.
    k.resize(k.size() - step.replaced);
    k.insert(k.end(), f.end() - static_cast<std::ptrdiff_t>(step.appended), f.end());
    if (compact) k.erase(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(from));
  });
  // Reset only after all columns were erased, since the loop still needs the old offset for each
  // of them.
  if (compact) from = 0;
}

// A copy of `frame` as the kept bars; false for one no frame can continue
// (time not strictly increasing, columns of other lengths).
bool keep_followed_whole(CandleFrame& kept, std::size_t& from, const CandleFrame& frame) {
  // The search looks for a neighbour pair with the earlier time greater than or equal to the
  // later, so a duplicate time is refused just like a step backwards. followed_step's binary
  // search relies on this order.
  if (!frame.columns_agree() ||
      std::adjacent_find(frame.time.begin(), frame.time.end(), std::greater_equal<>()) != frame.time.end())
    return false;
  // Presence of open interest is matched before the copy, because the column loop skips it unless
  // both sides have it. A column left over from an earlier frame would otherwise stay behind with
  // old bars.
  if (frame.oi && !kept.oi) kept.oi.emplace();
  if (!frame.oi) kept.oi.reset();
  from = 0;
  for_each_followed_column(kept, frame, [&](auto& k, const auto& f) {
    // Room for the bars to come until the dropped ones are let go of.
    k.reserve(2 * f.size() + 64);
    k.assign(f.begin(), f.end());
  });
  return true;
}

}  // namespace

GroupRef::GroupRef(OptionSignal signal) : name_(option_signal_text(signal)), index_(group_index(signal)) {}

// The text is kept as given even when it names no group, so log lines show what the caller passed;
// index_ then stays empty.
GroupRef::GroupRef(std::string_view name) : name_(name) {
  if (auto g = group_from_name(name)) index_ = group_index(*g);
}

DynamicSignalEngine::DynamicSignalEngine(std::optional<std::string> strategy_slug,
                                         std::string_view conflict_resolution)
    : DynamicSignalEngine(std::move(strategy_slug), conflict_resolution, process_strategy_store(),
                          engine_indicator_resolver()) {}

// config_ gets defaults in the initialiser list, so it is already non-null should anything in the
// body throw.
DynamicSignalEngine::DynamicSignalEngine(std::optional<std::string> strategy_slug,
                                         std::string_view conflict_resolution,
                                         std::shared_ptr<StrategyRecordStore> store,
                                         std::shared_ptr<const IndicatorResolver> resolver)
    : resolver_(std::move(resolver)), config_(std::make_shared<const EngineConfig>(EngineConfig::defaults())) {
  try {
    EngineConfig initial = EngineConfig::defaults();
    initial.conflict_resolution = upper_text(conflict_resolution);
    {
      // The lock ends with this block, before load_from_strategy takes the same mutex; std::mutex
      // is not recursive, so holding it across that call would deadlock.
      std::lock_guard lock(mutex_);
      config_ = std::make_shared<const EngineConfig>(std::move(initial));
      store_ = std::move(store);
      strategy_slug_ = strategy_slug;
    }
    if (strategy_slug) load_from_strategy(strategy_slug);
    else dynamic_signal_engine_log().info("DynamicSignalEngine initialized with defaults (no strategy)");
  } catch (const std::exception& e) {
    dynamic_signal_engine_log().critical("[DynamicSignalEngine] Initialisation failed: {}", e.what());
    std::lock_guard lock(mutex_);
    config_ = std::make_shared<const EngineConfig>(EngineConfig::defaults());
  }
}

// The copied pointer keeps its configuration alive and unchanged however many swaps follow. Two
// calls may return different configurations, so values that must belong together should be read
// from one snapshot.
std::shared_ptr<const EngineConfig> DynamicSignalEngine::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::string DynamicSignalEngine::conflict_resolution() const { return config()->conflict_resolution; }

double DynamicSignalEngine::min_confidence() const { return config()->min_confidence; }

std::optional<std::string> DynamicSignalEngine::strategy_slug() const {
  std::lock_guard lock(mutex_);
  return strategy_slug_;
}

// The warnings are logged before the lock is taken, so the mutex covers only the pointer swap.
void DynamicSignalEngine::replace_config(std::shared_ptr<const EngineConfig> config) {
  // Such a rule fails on every bar without a word of its own: say it once, as it arrives.
  for (const std::string& line : config->unevaluable_rules()) dynamic_signal_engine_log().warning("Rule cannot be evaluated: {}", line);
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
}

template <typename Edit>
bool DynamicSignalEngine::edit_config(Edit&& edit) {
  // Held from the copy to the swap, so two edits at once cannot both start from the same
  // configuration and lose one of the changes. `edit` must not call anything that takes mutex_,
  // config() included.
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<EngineConfig>(*config_);
  // A false return, like an exception, discards the copy and leaves the configuration in force
  // untouched.
  if (!edit(*next)) return false;
  // Every held group is compiled anew before the swap, so no reader gets a configuration whose
  // rules changed after its groups were compiled.
  for (auto& group : next->groups)
    if (group) group->compile();
  config_ = std::move(next);
  return true;
}

bool DynamicSignalEngine::load_from_strategy(std::optional<std::string> slug) {
  const Logger& log = dynamic_signal_engine_log();
  try {
    std::shared_ptr<StrategyRecordStore> store;
    {
      std::lock_guard lock(mutex_);
      // Only an absent slug falls back to the engine's own. An empty text is kept as given and
      // ends in the warning below.
      if (!slug) slug = strategy_slug_;
      store = store_;
    }
    if (!slug || slug->empty() || !store) {
      log.warning("No strategy slug or manager available");
      return false;
    }
    std::optional<Json> record = store->get(*slug);
    if (!record || record->is_null()) {
      log.warning("Strategy not found: {}", *slug);
      return false;
    }
    if (!record->is_object()) throw std::invalid_argument("strategy record is not a map");
    auto engine = record->find("engine");
    // A strategy without engine settings resets the engine to defaults yet returns false, and the
    // engine's slug stays as it was. False therefore does not mean that the configuration is
    // unchanged.
    if (engine == record->end() || !truthy(*engine)) {
      log.info("No engine config found for strategy {}, using defaults", *slug);
      replace_config(std::make_shared<const EngineConfig>(EngineConfig::defaults()));
      return false;
    }
    if (auto loaded = EngineConfig::from_map(*engine))
      replace_config(std::make_shared<const EngineConfig>(std::move(*loaded)));
    {
      std::lock_guard lock(mutex_);
      strategy_slug_ = *slug;
    }
    log.info("Dynamic signal config loaded from strategy: {}", *slug);
    return true;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log.error("Failed to load config from strategy: {}", e.what());
    return false;
  }
}

bool DynamicSignalEngine::save_to_strategy(std::optional<std::string> slug) {
  const Logger& log = dynamic_signal_engine_log();
  try {
    std::shared_ptr<StrategyRecordStore> store;
    std::shared_ptr<const EngineConfig> config;
    {
      // Slug, store and configuration are taken under one lock, so they belong to the same moment;
      // the store calls then run without it.
      std::lock_guard lock(mutex_);
      if (!slug) slug = strategy_slug_;
      store = store_;
      config = config_;
    }
    if (!slug || slug->empty() || !store) {
      log.warning("No strategy slug or manager available");
      return false;
    }
    // The whole record is read first because only its "engine" entry is replaced; the strategy's
    // other entries are written back as read.
    std::optional<Json> record = store->get(*slug);
    if (!record || record->is_null()) {
      log.warning("Strategy not found: {}", *slug);
      return false;
    }
    if (!record->is_object()) throw std::invalid_argument("strategy record is not a map");
    Json engine = config->to_dict();
    // Both settings are placed beside the groups in the same map.
    engine["conflict_resolution"] = config->conflict_resolution;
    engine["min_confidence"] = config->min_confidence;
    (*record)["engine"] = std::move(engine);
    // Over the stored strategy only: one deleted since the read stays deleted.
    switch (store->update(*slug, *record)) {
      case StrategyUpdate::Written:
        log.info("Dynamic signal config saved to strategy: {}", *slug);
        return true;
      case StrategyUpdate::Absent:
        log.warning("Strategy not found: {}", *slug);
        return false;
      case StrategyUpdate::Failed:
        // Leaves the switch for the error line after it, unlike the other two outcomes, which
        // return on their own.
        break;
    }
    log.error("Failed to save config to strategy: {}", *slug);
    return false;
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    log.error("Failed to save config to strategy: {}", e.what());
    return false;
  }
}

Json DynamicSignalEngine::to_dict() const {
  return guarded(dynamic_signal_engine_log(), "to_dict", Json::object(), [&] { return config()->to_dict(); });
}

void DynamicSignalEngine::from_dict(const Json& map) {
  guarded_void(dynamic_signal_engine_log(), "from_dict", [&] {
    // A map that from_map gives nothing for leaves the current configuration in force.
    if (auto loaded = EngineConfig::from_map(map)) replace_config(std::make_shared<const EngineConfig>(std::move(*loaded)));
  });
}

bool DynamicSignalEngine::add_rule(const GroupRef& group, const Json& rule) {
  return group_guarded("add_rule", group, false, [&] {
    return edit_config([&](EngineConfig& c) {
      Json* rules = rules_of(c, group);
      if (!rules) {
        dynamic_signal_engine_log().warning("Signal {} not found in config", group.name());
        return false;
      }
      if (missing_rule(rule)) {
        dynamic_signal_engine_log().warning("Cannot add a missing rule to {}", group.name());
        return false;
      }
      Json added = rule;
      // The default weight goes into the copy, so the stored rule carries an explicit weight while
      // the caller's rule is unchanged.
      if (!added.contains("weight")) added["weight"] = 1.0;
      rules->push_back(std::move(added));
      return true;
    });
  });
}

bool DynamicSignalEngine::remove_rule(const GroupRef& group, long long index) {
  return group_guarded("remove_rule", group, false, [&] {
    return edit_config([&](EngineConfig& c) {
      Json* rules = rules_of(c, group);
      if (!rules || !valid_index(*rules, index)) return false;
      // Later rules move down by one: after removing index 1 of three, the former rule 2 answers
      // to index 1. Indexes a caller holds must be read again.
      rules->erase(static_cast<std::size_t>(index));
      return true;
    });
  });
}

bool DynamicSignalEngine::update_rule(const GroupRef& group, long long index, const Json& rule) {
  return group_guarded("update_rule", group, false, [&] {
    return edit_config([&](EngineConfig& c) {
      Json* rules = rules_of(c, group);
      if (!rules || !valid_index(*rules, index) || missing_rule(rule)) return false;
      Json& slot = (*rules)[static_cast<std::size_t>(index)];
      Json replaced = rule;
      // A replacement without a weight inherits the old one, so a rule weighted 2.5 keeps 2.5 when
      // only its condition is edited. The old weight has to be read here, before the slot is
      // overwritten.
      if (!replaced.contains("weight")) replaced["weight"] = slot.is_object() && slot.contains("weight") ? slot["weight"] : Json(1.0);
      slot = std::move(replaced);
      return true;
    });
  });
}

Json DynamicSignalEngine::get_rules(const GroupRef& group) const {
  return group_guarded("get_rules", group, Json::array(), [&] {
    const auto c = config();
    const RuleGroup* g = held(*c, group);
    // The caller receives a copy; changing it has no effect on the engine until it goes through an
    // edit.
    return g ? g->rules : Json::array();
  });
}

void DynamicSignalEngine::set_logic(const GroupRef& group, std::string_view logic) {
  group_guarded("set_logic", group, false, [&] {
    // Any case is accepted and stored in upper case, so "or" becomes "OR". Other text is ignored
    // without a log line, before any configuration is copied.
    const std::string wanted = upper_text(logic);
    if (wanted != "AND" && wanted != "OR") return false;
    return edit_config([&](EngineConfig& c) {
      auto i = group.index();
      if (!i || !c.groups[*i]) return false;
      c.groups[*i]->logic = wanted;
      return true;
    });
  });
}

std::string DynamicSignalEngine::get_logic(const GroupRef& group) const {
  return group_guarded("get_logic", group, std::string("AND"), [&] {
    const auto c = config();
    const RuleGroup* g = held(*c, group);
    return g ? g->logic : std::string("AND");
  });
}

void DynamicSignalEngine::set_enabled(const GroupRef& group, bool enabled) {
  group_guarded("set_enabled", group, false, [&] {
    return edit_config([&](EngineConfig& c) {
      auto i = group.index();
      if (!i || !c.groups[*i]) return false;
      // Setting the value already held still installs a new configuration object, so the next
      // evaluation does not follow the last one.
      c.groups[*i]->enabled = enabled;
      return true;
    });
  });
}

bool DynamicSignalEngine::is_enabled(const GroupRef& group) const {
  return group_guarded("is_enabled", group, true, [&] {
    const auto c = config();
    const RuleGroup* g = held(*c, group);
    return g ? g->enabled : true;
  });
}

bool DynamicSignalEngine::set_rule_weight(const GroupRef& group, long long index, const Json& weight) {
  return group_guarded("set_rule_weight", group, false, [&] {
    return edit_config([&](EngineConfig& c) {
      Json* rules = rules_of(c, group);
      if (!rules || !valid_index(*rules, index)) return false;
      auto w = to_decimal(weight);
      // Throwing inside the edit discards the copy, and the guard logs the reason and returns
      // false. An index out of range returns false without a log line.
      if (!w) throw std::invalid_argument("weight " + py_repr(weight) + " is not a number");
      Json& rule = (*rules)[static_cast<std::size_t>(index)];
      if (!rule.is_object()) throw std::invalid_argument("rule is not a map");
      rule["weight"] = *w;
      return true;
    });
  });
}

double DynamicSignalEngine::get_rule_weight(const GroupRef& group, long long index) const {
  return group_guarded("get_rule_weight", group, 1.0, [&] {
    const auto c = config();
    const RuleGroup* g = held(*c, group);
    if (!g || !valid_index(g->rules, index)) return 1.0;
    return stored_weight(g->rules[static_cast<std::size_t>(index)]);
  });
}

std::vector<std::string> DynamicSignalEngine::rule_descriptions(const GroupRef& group) const {
  return group_guarded("rule_descriptions", group, std::vector<std::string>{}, [&] {
    // One text per rule in list order, so a position here is the index the other rule operations
    // take.
    std::vector<std::string> out;
    const auto c = config();
    if (const RuleGroup* g = held(*c, group))
      for (const auto& rule : g->rules) out.push_back(rule_text(rule));
    return out;
  });
}

SignalResult DynamicSignalEngine::evaluate(const CandleFrame& frame, std::string_view position) {
  return evaluate_frame(&frame, position);
}

SignalResult DynamicSignalEngine::evaluate(const std::optional<CandleFrame>& frame, std::string_view position) {
  // An absent frame travels on as a null pointer; a present one is only borrowed for the call.
  return evaluate_frame(frame ? &*frame : nullptr, position);
}

SignalResult DynamicSignalEngine::evaluate_frame(const CandleFrame* frame, std::string_view position) {
  const auto snapshot = config();
  // An evaluation on another thread meanwhile neither follows nor is followed.
  std::unique_lock follow(follow_mutex_, std::try_to_lock);
  std::optional<FollowedFrameStep> step;
  // Comparing pointers is enough, since every load or edit installs a new object, and
  // followed_config_ keeps the old one alive so that its address cannot be reused.
  if (follow.owns_lock() && frame && followed_cache_ && followed_config_ == snapshot)
    step = followed_step(followed_bars_, followed_from_, *frame);
  IndicatorCache::Predecessor before;
  // The earlier cache is used when there are bars to compute or when the frame is exactly the kept
  // one. A frame that only lost bars, at either end, is computed whole, though its step still
  // moves the kept bars on. A changed last bar counts as appended, so it qualifies.
  if (step && (step->appended > 0 || (step->dropped == 0 && step->replaced == 0))) {
    // The raw pointer stays valid during the evaluation because followed_cache_ changes only under
    // follow_mutex_, which this thread holds.
    before = {followed_cache_.get(), step->dropped, step->appended, step->replaced};
    chains_.choose(before, frame->size());
  }
  // Set after the assignment above, which replaces the whole struct and would undo it.
  before.record_chains = follow.owns_lock();
  Evaluation ev = evaluate_config(snapshot, frame, position, resolver_.get(), &pool_, before);
  if (follow.owns_lock()) {
    // Stays false when no evaluation took place or the copy failed. The follow state is then
    // cleared as a whole, so half-updated bars are never compared with a later frame.
    bool kept = false;
    try {
      if (ev.cache && step) {
        keep_followed_step(followed_bars_, followed_from_, *frame, *step);
        kept = true;
      } else if (ev.cache) {
        kept = keep_followed_whole(followed_bars_, followed_from_, *frame);
      }
    } catch (const std::exception& e) {
      // Out of memory for the copy: the next evaluation computes whole.
      dynamic_signal_engine_log().warning("[evaluate] Frame not kept: {}", e.what());
    }
    // moved_on needs the cache just followed, so this comes before followed_cache_ is overwritten.
    // An evaluation that followed nothing starts the chain sources afresh.
    if (kept && before.cache)
      chains_.moved_on(followed_cache_, before, frame->size());
    else
      chains_.clear();
    // Copied rather than moved, as the same cache also becomes last_cache_ below.
    followed_cache_ = kept ? ev.cache : nullptr;
    followed_config_ = kept ? snapshot : nullptr;
    // Released before mutex_ is taken, and cleanup likewise gives up one before trying the other,
    // so the two add no lock order to keep.
    follow.unlock();
  }
  // A call that could not evaluate leaves the cache of the earlier evaluation available.
  if (ev.cache) {
    std::lock_guard lock(mutex_);
    last_cache_ = std::move(ev.cache);
  }
  return std::move(ev.result);
}

std::shared_ptr<const IndicatorCache> DynamicSignalEngine::last_cache() const {
  std::lock_guard lock(mutex_);
  return last_cache_;
}

void DynamicSignalEngine::cleanup() {
  const Logger& log = dynamic_signal_engine_log();
  try {
    log.info("[DynamicSignalEngine] Starting cleanup");
    {
      std::lock_guard lock(mutex_);
      last_cache_.reset();
      // Groups are emptied in a copy because evaluations may still be reading the current object;
      // the conflict rule and minimum confidence carry over.
      auto emptied = std::make_shared<EngineConfig>(*config_);
      for (auto& g : emptied->groups) g.reset();
      config_ = std::move(emptied);
      // From here on loads and saves find no store, log a warning and return false.
      store_.reset();
    }
    // One under way keeps its own as it ends; no evaluation follows it, as
    // the emptied configuration is another.
    if (std::unique_lock follow(follow_mutex_, std::try_to_lock); follow.owns_lock()) {
      followed_cache_.reset();
      followed_config_.reset();
      chains_.clear();
    }
    log.info("[DynamicSignalEngine] Cleanup completed");
  } catch (const std::exception& e) {
    log.error("[DynamicSignalEngine.cleanup] Error: {}", e.what());
  }
}

}  // namespace kestrelvane
