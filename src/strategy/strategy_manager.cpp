/*
 * Validates, reads and writes strategy records on top of the CRUD layer and looks after the
 * pointer to the active one. Single-record reads go mostly through get_locked, which supplies a
 * missing confidence, and save and update go through normalised, which refuses invalid records and
 * settles confidence and timeframe. Operations of several steps hold mutex_, while get, save and
 * update do not take it. Failures are logged and turned into a fallback value or a message. Below
 * the manager stand its process-wide instance, the change listeners, and a scope object that
 * restores the active strategy.
 */
#include "strategy/strategy_manager.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Utils/logging.h"
#include "Utils/number_format.h"
#include "db/records_crud.h"
#include "db/strategy_crud.h"
#include "strategy/compiled_rule.h"
#include "strategy/engine_config.h"
#include "strategy/price_columns.h"
#include "strategy/signal_types.h"
#include "strategy/strategy_record_store.h"

namespace kestrelvane {

namespace {

// Built on first use rather than during static initialisation, whose order across source files is
// not fixed.
const Logger& strategy_manager_log() {
  static const Logger l = get_logger("strategy.strategy_manager");
  return l;
}

// The "between" operator is left out because it is valid only with a list of two right sides,
// which validate_rule tests separately.
constexpr std::array<std::string_view, 6> RULE_OPERATORS{">", "<", ">=", "<=", "==", "!="};
constexpr std::array<std::string_view, 4> SIDE_TYPES{"indicator", "scalar", "column", "derived"};

// Exact, case-sensitive membership; a value that is not text belongs to no set.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return std::find(set.begin(), set.end(), s) != set.end();
}

// map.get(key, fallback) for a map; anything else is a failure of the caller's operation.
Json get_or(const Json& map, const char* key, const Json& fallback) {
  if (!map.is_object()) throw std::invalid_argument(std::string("expected a map, got ") + py_repr(map));
  auto it = map.find(key);
  // The fallback is for an absent key only. A key stored with null gives that null, so callers
  // that treat null as absent have to test for it.
  return it == map.end() ? fallback : *it;
}

// The same, read in place: `fallback` must outlive the answer.
const Json& ref_or(const Json& map, const char* key, const Json& fallback) {
  if (!map.is_object()) throw std::invalid_argument(std::string("expected a map, got ") + py_repr(map));
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

// Lives as long as the program, so ref_or and engine_in can hand out references to it.
const Json& no_map() {
  static const Json empty = Json::object();
  return empty;
}

// The argument order matters for NaN: std::max(0.0, x) keeps its first argument when the
// comparison is false, so NaN ends as 0.0. With the arguments of max swapped it would end as 1.0.
// Otherwise 1.7 gives 1.0 and -0.2 gives 0.0.
double clamp01(double x) { return std::min(1.0, std::max(0.0, x)); }

std::string group_name(std::size_t i) { return std::string(option_signal_text(SIGNAL_GROUPS[i])); }

// The engine map of a record ({} when absent or null); a value that is not a map fails.
Json engine_of(const Json& record) {
  // Works on a copy, which the caller may change without touching the record.
  Json engine = get_or(record, "engine", Json::object());
  if (engine.is_null()) return Json::object();
  if (!engine.is_object()) throw std::invalid_argument("engine is not a map: " + py_repr(engine));
  return engine;
}

// engine_of read in place.
const Json& engine_in(const Json& record) {
  // The answer refers into record or to the shared empty map, so record must outlive it.
  const Json& engine = ref_or(record, "engine", no_map());
  if (engine.is_null()) return no_map();
  if (!engine.is_object()) throw std::invalid_argument("engine is not a map: " + py_repr(engine));
  return engine;
}

// Does not test the value against TIMEFRAMES; normalised does that when a record is written.
std::string timeframe_of(const Json& record) {
  Json tf = get_or(record, "timeframe", nullptr);
  return truthy(tf) ? py_str(tf) : std::string(DEFAULT_TIMEFRAME);
}

// An empty engine is left empty on purpose: get_rule_weights, for one, answers {} for it, and an
// added key would make it look configured.
void add_default_confidence(Json& engine) {
  if (engine.is_object() && !engine.empty() && !engine.contains("min_confidence")) {
    engine["min_confidence"] = DEFAULT_MIN_CONFIDENCE;
  }
}

// The checks of one rule, in the order the messages appear.
void validate_rule(const std::string& group, std::size_t index, const Json& rule, std::vector<std::string>& errors) {
  // Problems are added to errors and the check goes on, so one rule can give several messages. A
  // shape that cannot be read further is thrown instead; validate_strategy turns that into one
  // more message and keeps those already added.
  const std::string where = group + " rule " + std::to_string(index) + ": ";
  if (!rule.is_object()) throw std::invalid_argument("rule is not a map: " + py_repr(rule));
  if (!rule.contains("lhs")) errors.push_back(where + "Missing LHS");
  if (!rule.contains("op")) errors.push_back(where + "Missing operator");
  if (!rule.contains("rhs")) errors.push_back(where + "Missing RHS");

  Json op = get_or(rule, "op", nullptr);
  // "between" takes a list of two right sides, lower then upper; in any other shape it stays refused.
  const Json rhs_value = get_or(rule, "rhs", Json::object());
  const bool between = op == BETWEEN && rhs_value.is_array() && rhs_value.size() == 2;
  // A missing operator reads as null and is passed over here, since it already has its message.
  if (truthy(op) && !one_of(RULE_OPERATORS, op) && !between)
    errors.push_back(where + "Invalid operator '" + py_str(op) + "'");

  Json weight = get_or(rule, "weight", 1.0);
  // An absent weight reads as 1.0, but an explicit null is refused whatever to_decimal makes of
  // it. Of the numbers, 0 and -1 add an error, 10 passes silently and 10.5 passes with a logged
  // warning.
  if (auto w = to_decimal(weight); !w || weight.is_null()) {
    errors.push_back(where + "Invalid weight value '" + py_str(weight) + "'");
  } else if (*w <= 0.0) {
    errors.push_back(where + "Weight must be positive, got " + py_float(*w));
  } else if (*w > 10.0) {
    strategy_manager_log().warning("[_validate_rule] {} rule {}: weight is unusually large ({}) — this is allowed but may dominate "
                  "confidence scoring",
                  group, index, py_float(*w));
  }

  // Pairing each side with its label lets one loop check two sides, or three for "between". An
  // absent side is checked as {}, so a rule without lhs gets both "Missing LHS" and "Invalid LHS
  // type ''".
  std::vector<std::pair<Json, std::string>> sides{{get_or(rule, "lhs", Json::object()), "LHS"}};
  if (between) {
    sides.emplace_back(rhs_value[0], "RHS lower");
    sides.emplace_back(rhs_value[1], "RHS upper");
  } else {
    sides.emplace_back(rhs_value, "RHS");
  }
  for (const auto& [side, label] : sides) {
    // A list beside a plain operator such as > ends here: it was entered as the single side "RHS",
    // and a list is not a map.
    if (!side.is_object()) throw std::invalid_argument(label + " is not a map: " + py_repr(side));
    Json type = get_or(side, "type", "");
    const std::string prefix = where + label + " ";
    if (!one_of(SIDE_TYPES, type)) {
      errors.push_back(where + "Invalid " + label + " type '" + py_str(type) + "'");
    } else if (type == "indicator") {
      if (!truthy(get_or(side, "indicator", nullptr))) {
        errors.push_back(prefix + "type='indicator' but 'indicator' key is missing or empty");
      }
    } else if (type == "derived") {
      if (!truthy(get_or(side, "expression", nullptr))) {
        errors.push_back(prefix + "type='derived' but 'expression' key is missing or empty");
      } else {
        try {
          // Parsed only for its complaints; the result is dropped.
          parse_derived_side(side);
        } catch (const std::invalid_argument& e) {
          errors.push_back(prefix + e.what());
        }
      }
    } else if (type == "scalar") {
      if (!side.contains("value")) {
        errors.push_back(prefix + "type='scalar' but 'value' key is missing");
      } else {
        const Json& value = side["value"];
        // Booleans count as numbers, and so does text that to_decimal can read.
        bool numeric = value.is_number() || value.is_boolean() || (value.is_string() && to_decimal(value));
        if (!numeric) errors.push_back(prefix + "scalar 'value' is not numeric: " + py_repr(value));
      }
    } else {
      Json column = get_or(side, "column", nullptr);
      if (!truthy(column)) {
        errors.push_back(prefix + "type='column' but 'column' key is missing or empty");
      } else {
        if (!column.is_string()) throw std::invalid_argument("column is not text: " + py_repr(column));
        std::string lower = column.get<std::string>();
        // Changes ASCII letters only, whatever the locale: A (65) plus 32 is a (97), so "Close"
        // becomes "close". Bytes of other characters stay as they are.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        // "time" is accepted on top of the names price_column knows.
        if (!price_column(lower) && lower != "time") {
          errors.push_back(prefix + "column '" + py_str(column) + "' is not a known OHLCV column");
        }
      }
    }
  }
}

}  // namespace

Json ENGINE_DEFAULTS() {
  // A fresh map on each call, so the caller may change it. The two assignments below win over
  // whatever the configuration's own map holds under those keys. get_active_engine_config falls
  // back on this when the store fails.
  Json out = EngineConfig::defaults().to_dict();
  out["conflict_resolution"] = "WAIT";
  out["min_confidence"] = DEFAULT_MIN_CONFIDENCE;
  return out;
}

// ---------------------------------------------------------------------------

StrategyManager::StrategyManager() {
  // Creating a manager therefore already reads the database, and may write to it.
  ensure_defaults();
  strategy_manager_log().info("StrategyManager (database) initialized");
}

void StrategyManager::ensure_defaults() {
  std::lock_guard lock(mutex_);
  try {
    // A count that cannot be read is not an empty table: seeding then would
    // add a second default strategy and take over the active pointer.
    std::optional<long long> stored = strategies().count_rows();
    if (!stored) {
      strategy_manager_log().warning("[_ensure_defaults] Could not count strategies — default strategy not checked");
      return;
    }
    if (*stored >= 1) return;
    auto [ok, slug] = strategy_crud().create("Default Strategy", "Default trading strategy");
    if (!ok) return;
    // Read back because the engine to be completed is the one the store now holds. Saving comes
    // before activating, so that the confidence is normally in place by the time the strategy
    // becomes active.
    if (auto record = get_locked(slug); record && record->contains("engine")) {
      if (!(*record)["engine"].is_object()) (*record)["engine"] = Json::object();
      (*record)["engine"]["min_confidence"] = DEFAULT_MIN_CONFIDENCE;
      if (!save(slug, *record)) {
        strategy_manager_log().warning("[_ensure_defaults] save() failed — activating anyway but engine config may be incomplete");
      }
    }
    strategy_crud().activate(slug);
    strategy_manager_log().info("Created default strategy");
  } catch (const std::exception& e) {
    strategy_manager_log().error("[_ensure_defaults] Failed: {}", e.what());
  }
}

std::vector<Json> StrategyManager::list_strategies() {
  std::lock_guard lock(mutex_);
  try {
    std::optional<std::string> active = strategy_crud().get_active_slug();
    std::vector<Json> rows = strategy_crud().list_all();
    // Worked out for each answer from the active pointer. Without an active slug, each row gets
    // false.
    for (Json& row : rows) row["is_active"] = active.has_value() && row.value("slug", "") == *active;
    return rows;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[list_strategies] Failed: {}", e.what());
    return {};
  }
}

// The added confidence is in the returned copy only; nothing is written back. This takes no lock
// itself: callers that combine it with other steps hold mutex_, while get calls it without.
// nullopt stands for an empty slug or for no record.
std::optional<Json> StrategyManager::get_locked(const std::string& slug) {
  if (slug.empty()) return std::nullopt;
  std::optional<Json> record = strategy_crud().get(slug);
  if (!record) return std::nullopt;
  if (record->contains("engine")) add_default_confidence((*record)["engine"]);
  return record;
}

std::optional<Json> StrategyManager::get(const std::string& slug) {
  // One read of one row: nothing to serialise, and a big record read on a
  // worker must not hold up the window's reads.
  try {
    return get_locked(slug);
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get] Failed for {}: {}", slug, e.what());
    return std::nullopt;
  }
}

std::optional<Json> StrategyManager::get_active() {
  // Held over both steps, so that a deletion or switch made through this manager cannot fall
  // between finding the slug and reading its record.
  std::lock_guard lock(mutex_);
  try {
    std::optional<std::string> slug = active_slug_locked();
    return slug ? get_locked(*slug) : std::nullopt;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_active] Failed: {}", e.what());
    return std::nullopt;
  }
}

// The caller must hold mutex_. Checks that the active pointer still leads to a record, and may
// write: a pointer to a strategy that is gone is cleared.
std::optional<std::string> StrategyManager::active_slug_locked() {
  std::optional<std::string> slug = strategy_crud().get_active_slug();
  if (!slug) return std::nullopt;
  StrategiesCRUD::Lookup found = strategies().lookup(*slug);
  // Tested before the record, because only a lookup that worked can prove a strategy absent.
  if (found.failed) {
    // Unknown is not absent: keep the pointer and trust it for this call.
    strategy_manager_log().warning("[StrategyManager.get_active_slug] Could not read strategy '{}' — keeping the active slug.", *slug);
    return slug;
  }
  if (found.record) return slug;
  strategy_manager_log().warning("[StrategyManager.get_active_slug] Active slug '{}' not found in DB — the strategy was deleted. "
                "Clearing active slug.",
                *slug);
  // A pointer that could not be cleared is only logged. The answer is nullopt all the same, and
  // the next call comes through here and tries again.
  try {
    if (!strategies().set_active(std::nullopt)) throw std::runtime_error("the pointer could not be written");
  } catch (const std::exception& e) {
    strategy_manager_log().error("[StrategyManager.get_active_slug] Failed to clear stale slug: {}", e.what());
  }
  return std::nullopt;
}

std::optional<std::string> StrategyManager::get_active_slug() {
  std::lock_guard lock(mutex_);
  try {
    return active_slug_locked();
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_active_slug] Failed: {}", e.what());
    return std::nullopt;
  }
}

std::string StrategyManager::get_active_name() {
  std::lock_guard lock(mutex_);
  try {
    // Goes straight to the CRUD layer, without the stale pointer handling of active_slug_locked. A
    // failure gives an empty name.
    return strategy_crud().get_active_name();
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_active_name] Failed: {}", e.what());
    return "";
  }
}

StrategyOutcome StrategyManager::create(const std::string& name, const std::string& description) {
  std::lock_guard lock(mutex_);
  try {
    StrategyOutcome outcome = strategy_crud().create(name, description);
    // On success second is the new slug, otherwise it is the text to show; the pair is returned as
    // it came.
    if (outcome.first) {
      if (auto record = get_locked(outcome.second)) {
        // Indexing inserts a null when the key is missing, so this one test covers an absent
        // engine and one of the wrong type.
        if (!(*record)["engine"].is_object()) (*record)["engine"] = Json::object();
        (*record)["engine"]["min_confidence"] = DEFAULT_MIN_CONFIDENCE;
        save(outcome.second, *record);
      }
      // save has already notified if it wrote, so listeners may hear of one creation twice. This
      // call is the one that reaches them when the save was refused or did not happen.
      notify_strategies_changed();
    }
    return outcome;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[create] Failed for {}: {}", name, e.what());
    return {false, std::string("Creation failed: ") + e.what()};
  }
}

StrategyOutcome StrategyManager::duplicate(const std::string& source_slug, const std::string& new_name) {
  std::lock_guard lock(mutex_);
  try {
    // The copy is made in the CRUD layer; neither normalised nor the write hook is involved here.
    StrategyOutcome outcome = strategy_crud().duplicate(source_slug, new_name);
    if (outcome.first) notify_strategies_changed();
    return outcome;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[duplicate] Failed for {}: {}", source_slug, e.what());
    return {false, std::string("Duplicate failed: ") + e.what()};
  }
}

// Makes the copy that save and update write, or nullopt for a refused record. The checks come
// first, then confidence and timeframe, then the write hook. A record that is not a map throws,
// which both callers catch; where only names the caller in the log.
std::optional<Json> StrategyManager::normalised(const char* where, const std::string& slug, const Json& record) {
  if (!record.is_object()) throw std::invalid_argument("the record is not a map: " + py_repr(record));
  // validate_strategy asks for a name but does not measure it, so the length is tested here. A
  // missing name passes this test and is refused by the next.
  if (const auto name = record.find("name"); name != record.end() && name->is_string() &&
                                             strategy_name_length(name->get_ref<const std::string&>()) >
                                                 MAX_STRATEGY_NAME_LENGTH) {
    strategy_manager_log().error("[{}] Refused {}: {}", where, slug, strategy_name_too_long());
    return std::nullopt;
  }
  // What the check refuses is never stored, where it would run as a strategy.
  if (const auto [valid, errors] = validate_strategy(record); !valid) {
    strategy_manager_log().error("[{}] Refused {}: {}", where, slug, fmt::format("{}", fmt::join(errors, "; ")));
    return std::nullopt;
  }
  Json copy = record;
  // Taken out of the copy rather than copied again; put back in its place below.
  Json engine = Json::object();
  if (auto it = copy.find("engine"); it != copy.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("engine is not a map: " + py_repr(*it));
    engine = std::move(*it);
  }
  // As in add_default_confidence, an empty engine gets no confidence. The timeframe is written
  // into it further down all the same.
  if (!engine.empty()) {
    std::optional<double> conf;
    if (engine.contains("min_confidence")) conf = to_decimal(engine["min_confidence"]);
    // The validation above has already refused values outside 0.0 to 1.0. What this line changes
    // is the form: numeric text is stored as a number, and a missing value as the default.
    engine["min_confidence"] = conf ? clamp01(*conf) : DEFAULT_MIN_CONFIDENCE;
  }

  // The record's own value wins over the engine's, and the default comes last. The result is
  // written to both places, so a stored record cannot hold two different timeframes.
  Json tf = copy.contains("timeframe") && truthy(copy["timeframe"]) ? copy["timeframe"]
            : engine.contains("timeframe") && truthy(engine["timeframe"]) ? engine["timeframe"]
                                                                            : Json(DEFAULT_TIMEFRAME);
  if (!one_of(TIMEFRAMES, tf)) {
    strategy_manager_log().warning("[{}] Unknown timeframe '{}', defaulting to '1h'", where, py_str(tf));
    tf = DEFAULT_TIMEFRAME;
  }
  copy["timeframe"] = tf;
  engine["timeframe"] = tf;
  copy["engine"] = std::move(engine);
  // The hook is copied out under its mutex and called after the mutex is released, so a slow hook
  // does not block set_write_hook, and a hook may even replace itself. It runs for accepted
  // records only, before the caller's write.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard hold(hook_mutex_);
    hook = write_hook_;
  }
  if (hook) hook(slug);
  return copy;
}

bool StrategyManager::save(const std::string& slug, const Json& record) {
  // No lock: the check and the write of thousands of rules take a while, and
  // the write is one statement that the database keeps whole by itself.
  try {
    const auto copy = normalised("save", slug, record);
    // A refused record skips the write and gives false, just like a write that failed; the log
    // tells them apart.
    const bool written = copy && strategy_crud().save(slug, *copy);
    if (written) notify_strategies_changed();
    return written;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[save] Failed for {}: {}", slug, e.what());
    return false;
  }
}

StrategyUpdate StrategyManager::update(const std::string& slug, const Json& fields) {
  // No lock, as for save: one UPDATE, which finds the row or changes nothing.
  try {
    const auto copy = normalised("update", slug, fields);
    // A refused record is Failed. Absent is kept for the store's answer that no such strategy
    // exists, which set_active_min_confidence handles separately.
    const StrategyUpdate written = copy ? strategy_crud().update(slug, *copy) : StrategyUpdate::Failed;
    if (written == StrategyUpdate::Written) notify_strategies_changed();
    return written;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[update] Failed for {}: {}", slug, e.what());
    return StrategyUpdate::Failed;
  }
}

bool StrategyManager::update_meta(const std::string& slug, const std::optional<std::string>& name,
                                  const std::optional<std::string>& description) {
  std::lock_guard lock(mutex_);
  try {
    // Passes the two fields on without building a record, so neither normalised nor the write hook
    // runs.
    const bool written = strategy_crud().update_meta(slug, name, description);
    if (written) notify_strategies_changed();
    return written;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[update_meta] Failed for {}: {}", slug, e.what());
    return false;
  }
}

StrategyOutcome StrategyManager::delete_(const std::string& slug) {
  std::lock_guard lock(mutex_);
  try {
    // Which strategy becomes active next is left to the CRUD layer. delete_as_asked lets the
    // caller settle it beforehand.
    StrategyOutcome outcome = strategy_crud().delete_(slug);
    if (outcome.first) notify_strategies_changed();
    return outcome;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[delete] Failed for {}: {}", slug, e.what());
    return {false, std::string("Delete failed: ") + e.what()};
  }
}

// Foretells which strategy takes over if slug is deleted. With rows a, b and c, an active b gives
// a, and an active a gives b. nullopt means that slug is not active, that it is the only one, or
// that the store failed.
std::optional<std::string> StrategyManager::successor_of(const std::string& slug) {
  std::lock_guard lock(mutex_);
  try {
    const auto active = active_slug_locked();
    if (!active || *active != slug) return std::nullopt;
    // The order StrategyCRUD::delete_ takes the next active strategy in.
    for (const Json& row : strategies().list_all()) {
      const std::string other = row["slug"].get<std::string>();
      if (other != slug) return other;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[successor_of] Failed for {}: {}", slug, e.what());
    return std::nullopt;
  }
}

// Deletes slug with the successor the caller was told of earlier. The store may have changed
// since, so everything is checked again under one lock. The successor matters only while slug is
// the active strategy.
StrategyOutcome StrategyManager::delete_as_asked(const std::string& slug, const std::optional<std::string>& successor) {
  std::lock_guard lock(mutex_);
  try {
    const auto active = active_slug_locked();
    if (active && *active == slug) {
      // Refused before the pointer is touched, so there is nothing to undo.
      if (strategies().list_all().size() <= 1) return {false, "Cannot delete the last strategy"};
      // Without a usable successor the caller did not expect a switch, and deleting now would
      // activate a strategy nobody was told of.
      if (!successor || *successor == slug) {
        return {false, "It became the active strategy meanwhile; nothing was deleted."};
      }
      if (!strategies().exists(*successor)) {
        return {false, "Strategy '" + *successor + "' no longer exists; nothing was deleted."};
      }
      // The one the trader was told of takes over before the delete could pick another.
      if (!strategies().set_active(*successor)) return {false, "The active strategy could not be written"};
      strategy_manager_log().info("[delete_as_asked] Active strategy switched from {} to {}", slug, *successor);
    }
    StrategyOutcome outcome = strategy_crud().delete_(slug);
    if (!outcome.first && active && *active == slug) strategies().set_active(slug);  // nothing deleted: put it back
    // Notifies even when nothing was deleted, because the pointer may have been switched and put
    // back in between. The catch block does the same, since an exception can come after the
    // switch.
    notify_strategies_changed();
    return outcome;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[delete_as_asked] Failed for {}: {}", slug, e.what());
    notify_strategies_changed();
    return {false, std::string("Delete failed: ") + e.what()};
  }
}

// Drops the reason; a caller that wants to show it uses try_activate.
bool StrategyManager::activate(const std::string& slug) { return try_activate(slug).first; }

StrategyOutcome StrategyManager::try_activate(const std::string& slug) {
  std::lock_guard lock(mutex_);
  try {
    // The record is looked up before the pointer is written, so a slug without a strategy is
    // turned away. A failed read gets its own message, because it does not show that the strategy
    // is gone.
    const StrategiesCRUD::Lookup found = strategies().lookup(slug);
    if (found.failed) return {false, "The strategy store could not be read"};
    if (!found.record) {
      strategy_manager_log().warning("[activate] Strategy {} no longer exists", slug);
      return {false, "Strategy '" + slug + "' no longer exists"};
    }
    if (!strategy_crud().activate(slug)) return {false, "The active strategy could not be written"};
    notify_strategies_changed();
    return {true, "Activated"};
  } catch (const std::exception& e) {
    strategy_manager_log().error("[activate] Failed for {}: {}", slug, e.what());
    return {false, std::string("Activate failed: ") + e.what()};
  }
}

Json StrategyManager::get_active_indicator_params() {
  std::lock_guard lock(mutex_);
  try {
    std::optional<std::string> slug = active_slug_locked();
    if (!slug) return Json::object();
    std::optional<Json> record = get_locked(*slug);
    if (!record) return Json::object();
    Json indicators = get_or(*record, "indicators", Json::object());
    // Whatever is stored, the answer is a map; a list or null under the key counts as no
    // parameters.
    return indicators.is_object() ? indicators : Json::object();
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_active_indicator_params] Failed: {}", e.what());
    return Json::object();
  }
}

// Keeps two cases apart: with no active strategy or no record the answer is {}, while an
// unreadable store or engine gives ENGINE_DEFAULTS.
Json StrategyManager::get_active_engine_config() {
  std::lock_guard lock(mutex_);
  try {
    std::optional<std::string> slug = active_slug_locked();
    if (!slug) return Json::object();
    // Uses lookup because it reports a failed read, which the nullopt of get_locked could not be
    // told from a missing record.
    StrategiesCRUD::Lookup found = strategies().lookup(*slug);
    if (found.failed) throw std::runtime_error("strategy '" + *slug + "' could not be read");
    if (!found.record) return Json::object();
    Json engine = engine_of(*found.record);
    add_default_confidence(engine);
    return engine;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_active_engine_config] Failed: {}", e.what());
    return ENGINE_DEFAULTS();
  }
}

double StrategyManager::get_active_min_confidence() {
  std::lock_guard lock(mutex_);
  try {
    // This locks mutex_ a second time on the same thread, so mutex_ has to be a recursive one.
    // get_state_config depends on the same.
    Json engine = get_active_engine_config();
    // The case of an empty engine, which add_default_confidence leaves alone.
    if (!engine.contains("min_confidence")) return DEFAULT_MIN_CONFIDENCE;
    std::optional<double> v = to_decimal(engine["min_confidence"]);
    if (!v || engine["min_confidence"].is_null()) {
      throw std::invalid_argument("min_confidence is not a number: " + py_repr(engine["min_confidence"]));
    }
    // Returned as stored, without clamping; the range is enforced when a record is written.
    return *v;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_active_min_confidence] Failed: {}", e.what());
    return DEFAULT_MIN_CONFIDENCE;
  }
}

std::string StrategyManager::get_active_timeframe() {
  std::lock_guard lock(mutex_);
  try {
    std::optional<std::string> slug = active_slug_locked();
    if (!slug) return std::string(DEFAULT_TIMEFRAME);
    std::optional<Json> record = get_locked(*slug);
    // The default answers for no active strategy, no record, no stored value and a failure alike,
    // so a caller cannot tell these apart. get_timeframe behaves the same for a given slug.
    return record ? timeframe_of(*record) : std::string(DEFAULT_TIMEFRAME);
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_active_timeframe] Failed: {}", e.what());
    return std::string(DEFAULT_TIMEFRAME);
  }
}

std::string StrategyManager::get_timeframe(const std::string& slug) {
  std::lock_guard lock(mutex_);
  try {
    std::optional<Json> record = get_locked(slug);
    return record ? timeframe_of(*record) : std::string(DEFAULT_TIMEFRAME);
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_timeframe] Failed for {}: {}", slug, e.what());
    return std::string(DEFAULT_TIMEFRAME);
  }
}

bool StrategyManager::set_active_min_confidence(const Json& threshold) {
  std::lock_guard lock(mutex_);
  try {
    std::optional<std::string> slug = active_slug_locked();
    if (!slug) return false;
    std::optional<Json> record = get_locked(*slug);
    if (!record) return false;
    // Null is refused before to_decimal is asked, so it cannot count as a number. Accepted values
    // are clamped further down: 1.4 is stored as 1.0.
    std::optional<double> t = threshold.is_null() ? std::nullopt : to_decimal(threshold);
    if (!t) throw std::invalid_argument("threshold is not a number: " + py_repr(threshold));
    // The whole record goes back through update and so through the full validation. A stored
    // strategy with an invalid rule therefore cannot have its confidence changed this way and ends
    // as Failed.
    if (!(*record)["engine"].is_object()) (*record)["engine"] = Json::object();
    (*record)["engine"]["min_confidence"] = clamp01(*t);
    // Over the stored strategy only: one deleted since the read stays deleted.
    switch (update(*slug, *record)) {
      case StrategyUpdate::Written:
        return true;
      case StrategyUpdate::Absent:
        strategy_manager_log().warning("[set_active_min_confidence] Strategy {} no longer exists: nothing written",
                                       *slug);
        return false;
      case StrategyUpdate::Failed:
        break;
    }
    strategy_manager_log().error("[set_active_min_confidence] Failed to write strategy {}", *slug);
    return false;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[set_active_min_confidence] Failed: {}", e.what());
    return false;
  }
}

Json StrategyManager::get_rule_weights(const std::optional<std::string>& slug) {
  std::lock_guard lock(mutex_);
  try {
    // An explicit slug is used as given; only without one is the active strategy looked up.
    std::optional<std::string> target = slug ? slug : active_slug_locked();
    if (!target) return Json::object();
    std::optional<Json> record = get_locked(*target);
    if (!record) return Json::object();
    Json engine = engine_of(*record);
    if (engine.empty()) return Json::object();
    Json out = Json::object();
    for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
      const std::string name = group_name(i);
      Json weights = Json::array();
      Json group = get_or(engine, name.c_str(), Json::object());
      for (const Json& rule : get_or(group, "rules", Json::array())) {
        Json w = get_or(rule, "weight", 1.0);
        std::optional<double> v = w.is_null() ? std::nullopt : to_decimal(w);
        // Strict, unlike get_statistics: one null or unreadable weight makes the whole answer {}.
        // An absent weight is fine, so rules with weight 2 and with none give [2.0, 1.0], in rule
        // order.
        if (!v) throw std::invalid_argument(name + " weight is not a number: " + py_repr(w));
        weights.push_back(*v);
      }
      out[name] = std::move(weights);
    }
    return out;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_rule_weights] Failed: {}", e.what());
    return Json::object();
  }
}

Json StrategyManager::get_state_config() {
  std::lock_guard lock(mutex_);
  try {
    Json engine = get_active_engine_config();
    Json out = Json::object();
    out["conflict_resolution"] = get_or(engine, "conflict_resolution", "WAIT");
    out["min_confidence"] = get_or(engine, "min_confidence", DEFAULT_MIN_CONFIDENCE);
    for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
      const std::string name = group_name(i);
      // A missing group and a missing key both count as enabled. The stored value is passed on as
      // it is, under keys such as BUY_CALL_enabled.
      out[name + "_enabled"] = get_or(get_or(engine, name.c_str(), Json::object()), "enabled", true);
    }
    return out;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_state_config] Failed: {}", e.what());
    return Json::object();
  }
}

// Collects all the problems it can reach rather than stopping at the first. It needs no manager
// and no lock, which lets strategy_document.cpp use it on texts that are not stored yet.
ValidationResult StrategyManager::validate_strategy(const Json& record) {
  std::vector<std::string> errors;
  try {
    if (record.is_null() || (record.is_object() && record.empty())) return {false, {"Strategy is empty"}};
    if (!truthy(get_or(record, "name", nullptr))) errors.push_back("Strategy name is required");

    // Read in place: a strategy of thousands of rules is checked without copies.
    const Json& engine = engine_in(record);
    Json conf = get_or(engine, "min_confidence", DEFAULT_MIN_CONFIDENCE);
    // An absent confidence has become the default by now, so a null here was written explicitly
    // and is refused.
    std::optional<double> c = conf.is_null() ? std::nullopt : to_decimal(conf);
    if (!c) {
      errors.push_back("Invalid min confidence value: " + py_str(conf));
    } else if (!(*c >= 0.0 && *c <= 1.0)) {
      // The range test is negated as a whole so that NaN, for which both comparisons are false,
      // lands here too.
      errors.push_back("Min confidence must be between 0.0 and 1.0, got " + py_float(*c));
    }

    for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
      const std::string name = group_name(i);
      // Static because ref_or returns a reference to it, which has to stay valid while the rules
      // are read.
      static const Json no_rules = Json::array();
      const Json& found = ref_or(engine, name.c_str(), no_map());
      // A null group is valid and counts as one without rules; its logic then reads as "AND".
      const Json& group = found.is_null() ? no_map() : found;
      Json logic = get_or(group, "logic", "AND");
      if (logic != "AND" && logic != "OR") {
        errors.push_back(name + ": Invalid logic '" + py_str(logic) + "', must be AND/OR");
      }
      const Json& rules = ref_or(group, "rules", no_rules);
      if (rules.is_null()) continue;
      if (!rules.is_array()) throw std::invalid_argument(name + " rules are not a list: " + py_repr(rules));
      for (std::size_t r = 0; r < rules.size(); ++r) {
        // Caught for each rule separately, so an unreadable rule costs one message and the rules
        // after it are still checked.
        try {
          validate_rule(name, r, rules[r], errors);
        } catch (const std::exception& e) {
          errors.push_back(name + " rule " + std::to_string(r) + ": Validation error: " + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    strategy_manager_log().error("[validate_strategy] Failed: {}", e.what());
    // Reached when the engine, a group or a rule list has the wrong shape. That ends the check,
    // but messages gathered before it are kept.
    errors.push_back(std::string("Validation error: ") + e.what());
  }
  return {errors.empty(), errors};
}

Json StrategyManager::get_statistics(const std::optional<std::string>& slug) {
  std::lock_guard lock(mutex_);
  try {
    std::optional<std::string> target = slug ? slug : active_slug_locked();
    if (!target) return Json::object();
    std::optional<Json> record = get_locked(*target);
    if (!record) return Json::object();
    Json engine = engine_of(*record);

    long long total_rules = 0, enabled_groups = 0;
    double total_weight = 0.0;
    std::set<std::string> indicators;
    for (std::size_t i = 0; i < GROUP_COUNT; ++i) {
      const std::string name = group_name(i);
      Json group = get_or(engine, name.c_str(), Json::object());
      // A null group reads as an empty one and therefore counts as enabled, like a group that is
      // absent.
      if (group.is_null()) group = Json::object();
      Json enabled = get_or(group, "enabled", true);
      if (enabled.is_boolean() ? enabled.get<bool>() : truthy(enabled)) ++enabled_groups;
      Json rules = get_or(group, "rules", Json::array());
      if (!rules.is_array()) continue;
      for (const Json& rule : rules) {
        // Counted before the shape is known: an entry that is not a map adds one rule and a weight
        // of 1.0, and so does one with an unreadable weight.
        ++total_rules;
        if (!rule.is_object()) {
          total_weight += 1.0;
          continue;
        }
        Json w = get_or(rule, "weight", 1.0);
        std::optional<double> v = w.is_null() ? std::nullopt : to_decimal(w);
        total_weight += v ? *v : 1.0;
        std::vector<const Json*> sides;
        for (const char* key : {"lhs", "rhs"}) {
          auto it = rule.find(key);
          if (it == rule.end()) continue;
          if (it->is_array()) {
            for (const Json& bound : *it) sides.push_back(&bound);  // "between": lower and upper
          } else {
            sides.push_back(&*it);
          }
        }
        for (const Json* side : sides) {
          if (!side->is_object() || side->value("type", Json()) != "indicator") continue;
          Json ind = side->value("indicator", Json());
          if (!ind.is_string() || ind.get<std::string>().empty()) continue;
          std::string lower = ind.get<std::string>();
          std::transform(lower.begin(), lower.end(), lower.begin(),
                         [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
          // The set holds lower-case names, so "RSI" in one rule and "rsi" in another count as one
          // indicator.
          indicators.insert(lower);
        }
      }
    }
    Json conf = get_or(engine, "min_confidence", DEFAULT_MIN_CONFIDENCE);
    Json out = Json::object();
    out["total_rules"] = total_rules;
    out["unique_indicators"] = static_cast<long long>(indicators.size());
    out["enabled_groups"] = enabled_groups;
    out["total_groups"] = static_cast<long long>(GROUP_COUNT);
    out["total_weight"] = round_half_even(total_weight, 2);
    // Divides the unrounded total, and gives 0.0 without rules instead of dividing by zero.
    // Weights 1, 1 and 2 give a total of 4.0 and an average of 1.33.
    out["avg_weight"] = total_rules ? round_half_even(total_weight / static_cast<double>(total_rules), 2) : 0.0;
    out["min_confidence"] = conf;
    out["timeframe"] = timeframe_of(*record);
    return out;
  } catch (const std::exception& e) {
    strategy_manager_log().error("[get_statistics] Failed: {}", e.what());
    return Json::object();
  }
}

void StrategyManager::set_write_hook(std::function<void(const std::string& slug)> hook, ResetKey) {
  // Guards the hook alone, apart from mutex_, because save and update read it without holding that
  // one. A write that has already copied the old hook still calls it.
  std::lock_guard hold(hook_mutex_);
  write_hook_ = std::move(hook);
}

long long StrategyManager::count() {
  std::lock_guard lock(mutex_);
  try {
    return strategy_crud().count();
  } catch (const std::exception& e) {
    strategy_manager_log().error("[count] Failed: {}", e.what());
    // Zero can also mean that the count failed. ensure_defaults needs the difference and therefore
    // uses count_rows.
    return 0;
  }
}

void StrategyManager::cleanup() { strategy_manager_log().info("[StrategyManager] Cleanup completed (no-op for database)"); }

// ---------------------------------------------------------------------------
// Process-wide instance

namespace {

std::mutex& instance_mutex() {
  static std::mutex m;
  return m;
}
// Read without a lock by get_strategy_manager. The release store there pairs with the acquire
// load, so a thread that sees the pointer also sees the finished manager.
std::atomic<StrategyManager*> g_strategy_manager{nullptr};
// Instances replaced by the test reset stay alive: references may still point at them.
std::vector<std::unique_ptr<StrategyManager>>& instances() {
  // Used only under instance_mutex. Growing the vector moves the owning pointers and not the
  // managers, so addresses given out earlier stay valid.
  static std::vector<std::unique_ptr<StrategyManager>> all;
  return all;
}

// The engine's view of the process-wide manager, built without touching the
// database: the manager is created on the first get or update.
class ProcessStrategyStore final : public StrategyRecordStore {
 public:
  // Asks for the manager on each call instead of keeping a reference, so after a reset it works
  // with the new instance.
  std::optional<Json> get(const std::string& slug) override { return get_strategy_manager().get(slug); }
  StrategyUpdate update(const std::string& slug, const Json& record) override {
    return get_strategy_manager().update(slug, record);
  }
};

}  // namespace

StrategyManager& get_strategy_manager() {
  if (StrategyManager* m = g_strategy_manager.load(std::memory_order_acquire)) return *m;
  std::lock_guard lock(instance_mutex());
  // Looked at again under the lock, because another thread may have built the manager while this
  // one waited; without this there could be two.
  if (StrategyManager* m = g_strategy_manager.load(std::memory_order_acquire)) return *m;
  // The constructor runs with instance_mutex held. Nothing it sets off on this thread may call
  // get_strategy_manager, since the pointer is still null and the mutex is not recursive.
  instances().push_back(std::make_unique<StrategyManager>());
  g_strategy_manager.store(instances().back().get(), std::memory_order_release);
  return *instances().back();
}

void reset_strategy_manager(ResetKey) {
  std::lock_guard lock(instance_mutex());
  // Only forgets the current instance; the next get_strategy_manager builds another, which checks
  // the defaults again.
  g_strategy_manager.store(nullptr, std::memory_order_release);
}

std::shared_ptr<StrategyRecordStore> process_strategy_store() {
  static const std::shared_ptr<StrategyRecordStore> store = std::make_shared<ProcessStrategyStore>();
  return store;
}

// ---------------------------------------------------------------------------
// Change listeners, one list for the process: every manager writes the same database.

namespace {

struct ChangeListeners {
  std::mutex mutex;  // held while a callback runs, so a destroyed listener is never called
  // Ids only grow and the map is ordered by them, so callbacks run in the order of registration.
  unsigned long long next_id = 1;
  std::map<unsigned long long, std::function<void()>> callbacks;
};

ChangeListeners& change_listeners() {
  static ChangeListeners listeners;
  return listeners;
}

}  // namespace

StrategyChangeListener::StrategyChangeListener(std::function<void()> on_change) {
  auto& all = change_listeners();
  std::lock_guard lock(all.mutex);
  id_ = all.next_id++;
  // An empty callback uses up an id but is not registered; the destructor's erase then finds
  // nothing, which is harmless.
  if (on_change) all.callbacks.emplace(id_, std::move(on_change));
}

StrategyChangeListener::~StrategyChangeListener() {
  auto& all = change_listeners();
  // Waits for a notification in progress, so once the destructor returns the callback is no longer
  // running and what it captured may go. For the same reason a callback must not destroy its own
  // listener: it would wait for itself.
  std::lock_guard lock(all.mutex);
  all.callbacks.erase(id_);
}

// Runs the callbacks on the thread that made the change, in several cases with the manager's
// mutex_ held. A callback must not write strategies or create or destroy listeners, because each
// of these locks the listener mutex again, and it must not wait for a thread that needs the
// manager.
void notify_strategies_changed() {
  auto& all = change_listeners();
  std::lock_guard lock(all.mutex);
  for (const auto& [id, callback] : all.callbacks) {
    // Caught for each listener, so one that throws does not keep the others from hearing of the
    // change.
    try {
      callback();
    } catch (const std::exception& e) {
      strategy_manager_log().error("[notify_strategies_changed] Listener failed: {}", e.what());
    }
  }
}

// ---------------------------------------------------------------------------

StrategyContext::StrategyContext(StrategyManager& manager) : manager_(manager) {
  try {
    // The manager is held by reference and must outlive this object. If nothing is active, or the
    // slug cannot be read, nothing is remembered and the destructor changes nothing.
    previous_slug_ = manager_.get_active_slug();
  } catch (const std::exception& e) {
    strategy_manager_log().error("[StrategyContext] Failed to remember the active strategy: {}", e.what());
  }
}

StrategyContext::~StrategyContext() {
  if (!previous_slug_) return;
  try {
    // If the remembered strategy has been deleted meanwhile, activate returns false and the
    // strategy active now stays. The catch matters because an exception leaving a destructor would
    // end the program.
    manager_.activate(*previous_slug_);
  } catch (const std::exception& e) {
    strategy_manager_log().error("[StrategyContext] Failed to restore strategy {}: {}", *previous_slug_, e.what());
  }
}

}  // namespace kestrelvane
