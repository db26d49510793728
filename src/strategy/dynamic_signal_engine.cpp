#include "strategy/dynamic_signal_engine.h"

#include <exception>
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

template <typename T, typename F>
T group_guarded(std::string_view operation, const GroupRef& group, T fallback, F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (const TokenExpiredError&) {
    throw;
  } catch (const std::exception& e) {
    dynamic_signal_engine_log().error("[{}] Failed for {}: {}", operation, group.name(), e.what());
    return fallback;
  }
}

// The rule list of a held group, or nullptr.
Json* rules_of(EngineConfig& config, const GroupRef& group) {
  auto i = group.index();
  if (!i || !config.groups[*i]) return nullptr;
  return &config.groups[*i]->rules;
}

const RuleGroup* held(const EngineConfig& config, const GroupRef& group) {
  auto i = group.index();
  return i ? config.group(*i) : nullptr;
}

bool valid_index(const Json& rules, long long index) {
  return index >= 0 && static_cast<unsigned long long>(index) < rules.size();
}

bool missing_rule(const Json& rule) { return !rule.is_object() || rule.empty(); }

double stored_weight(const Json& rule) {
  auto it = rule.find("weight");
  if (it == rule.end()) return 1.0;
  if (auto w = to_decimal(*it)) return *w;
  throw std::invalid_argument("weight " + py_repr(*it) + " is not a number");
}

}  // namespace

GroupRef::GroupRef(OptionSignal signal) : name_(option_signal_text(signal)), index_(group_index(signal)) {}

GroupRef::GroupRef(std::string_view name) : name_(name) {
  if (auto g = group_from_name(name)) index_ = group_index(*g);
}

DynamicSignalEngine::DynamicSignalEngine(std::optional<std::string> strategy_slug,
                                         std::string_view conflict_resolution)
    : DynamicSignalEngine(std::move(strategy_slug), conflict_resolution, process_strategy_store(),
                          engine_indicator_resolver()) {}

DynamicSignalEngine::DynamicSignalEngine(std::optional<std::string> strategy_slug,
                                         std::string_view conflict_resolution,
                                         std::shared_ptr<StrategyRecordStore> store,
                                         std::shared_ptr<const IndicatorResolver> resolver)
    : resolver_(std::move(resolver)), config_(std::make_shared<const EngineConfig>(EngineConfig::defaults())) {
  try {
    EngineConfig initial = EngineConfig::defaults();
    initial.conflict_resolution = upper_text(conflict_resolution);
    {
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

void DynamicSignalEngine::replace_config(std::shared_ptr<const EngineConfig> config) {
  // Such a rule fails on every bar without a word of its own: say it once, as it arrives.
  for (const std::string& line : config->unevaluable_rules()) dynamic_signal_engine_log().warning("Rule cannot be evaluated: {}", line);
  std::lock_guard lock(mutex_);
  config_ = std::move(config);
}

template <typename Edit>
bool DynamicSignalEngine::edit_config(Edit&& edit) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<EngineConfig>(*config_);
  if (!edit(*next)) return false;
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
      std::lock_guard lock(mutex_);
      if (!slug) slug = strategy_slug_;
      store = store_;
      config = config_;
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
    Json engine = config->to_dict();
    engine["conflict_resolution"] = config->conflict_resolution;
    engine["min_confidence"] = config->min_confidence;
    (*record)["engine"] = std::move(engine);
    if (store->save(*slug, *record)) {
      log.info("Dynamic signal config saved to strategy: {}", *slug);
      return true;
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
    return g ? g->rules : Json::array();
  });
}

void DynamicSignalEngine::set_logic(const GroupRef& group, std::string_view logic) {
  group_guarded("set_logic", group, false, [&] {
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
  return evaluate_frame(frame ? &*frame : nullptr, position);
}

SignalResult DynamicSignalEngine::evaluate_frame(const CandleFrame* frame, std::string_view position) {
  const auto snapshot = config();
  Evaluation ev = evaluate_config(snapshot, frame, position, resolver_.get(), &pool_);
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
      auto emptied = std::make_shared<EngineConfig>(*config_);
      for (auto& g : emptied->groups) g.reset();
      config_ = std::move(emptied);
      store_.reset();
    }
    log.info("[DynamicSignalEngine] Cleanup completed");
  } catch (const std::exception& e) {
    log.error("[DynamicSignalEngine.cleanup] Error: {}", e.what());
  }
}

}  // namespace kestrelvane
