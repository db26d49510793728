// The strategy repository over the strategies table and the active-strategy
// pointer (records_crud.h): unique slugs from display names, create,
// duplicate, save with the timeframe and confidence folded into the engine
// map, delete that never removes the last strategy. Reached through
// strategy_crud(); holds no state.
//
// Threads: any thread, on that thread's connection. The slug check and the
// insert of create() are two steps: callers that create concurrently
// serialise themselves (the strategy store does, under its own lock).
// Every operation takes an optional connector `db` last (get_db() when none);
// only a failure of get_db() itself reaches the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connector.h"

namespace kestrelvane {

// (success, slug) or (false, message).
using StrategyResult = std::pair<bool, std::string>;

// The most characters a strategy's name may have. Every way a name comes in
// (create, duplicate, save, a rename through update_meta) refuses a longer
// one; a name is shown in lists, boxes and headers, never as a document.
inline constexpr std::size_t MAX_STRATEGY_NAME_LENGTH = 120;
// The refusal: "Strategy name is too long (at most 120 characters)".
std::string strategy_name_too_long();
// The characters (code points) of a UTF-8 name.
std::size_t strategy_name_length(std::string_view name);

// Lower case, letters and digits of any script kept, runs of blanks and
// underscores become one hyphen, "strategy" when nothing is left:
// "My  Best_Strategy (x2)" -> "my-best-strategy-x2", "Été 5m" -> "été-5m".
std::string slugify(std::string_view name);

// What a write over a stored strategy found: written, no strategy under the
// slug (nothing written), or refused or failed (logged).
enum class StrategyUpdate { Written, Absent, Failed };

class StrategyCRUD {
 public:
  // Summaries ordered by name.
  std::vector<Json> list_all(DatabaseConnector* db = nullptr) const;
  // The record with `timeframe` at the top level, or nothing.
  std::optional<Json> get(const std::string& slug, DatabaseConnector* db = nullptr) const;
  // (false, "Strategy name cannot be empty"), (false, strategy_name_too_long()).
  StrategyResult create(const std::string& name, const std::string& description = "",
                        const Json& indicators = nullptr, const Json& engine = nullptr,
                        DatabaseConnector* db = nullptr) const;
  StrategyResult duplicate(const std::string& source_slug, const std::string& new_name,
                           DatabaseConnector* db = nullptr) const;
  // Writes the whole record: timeframe (default "1h") into the engine map,
  // min_confidence from the flat setting when the engine has none. False,
  // writing nothing, for a name (the slug when the record has none) longer
  // than MAX_STRATEGY_NAME_LENGTH: "[StrategyCRUD.save] Refused <slug>: ...".
  bool save(const std::string& slug, const Json& record, DatabaseConnector* db = nullptr) const;
  // The same write over the stored strategy only, never creating one: its name,
  // description and engine (timeframe and confidence folded in as for save);
  // its indicators and creation time stay as stored.
  StrategyUpdate update(const std::string& slug, const Json& record, DatabaseConnector* db = nullptr) const;
  // False, changing nothing, for a name longer than MAX_STRATEGY_NAME_LENGTH.
  bool update_meta(const std::string& slug, const std::optional<std::string>& name = std::nullopt,
                   const std::optional<std::string>& description = std::nullopt,
                   DatabaseConnector* db = nullptr) const;
  // (true, "Deleted") also for a slug no row has; never deletes the last one;
  // moves the active mark to the first other strategy by name.
  StrategyResult delete_(const std::string& slug, DatabaseConnector* db = nullptr) const;
  bool activate(const std::string& slug, DatabaseConnector* db = nullptr) const;

  std::optional<std::string> get_active_slug(DatabaseConnector* db = nullptr) const;
  std::optional<Json> get_active(DatabaseConnector* db = nullptr) const;
  // The active strategy's name, or the text "None".
  std::string get_active_name(DatabaseConnector* db = nullptr) const;
  Json get_active_indicator_params(DatabaseConnector* db = nullptr) const;
  Json get_active_engine_config(DatabaseConnector* db = nullptr) const;
  double get_active_min_confidence(DatabaseConnector* db = nullptr) const;
  long long count(DatabaseConnector* db = nullptr) const;
};

StrategyCRUD& strategy_crud();

}  // namespace kestrelvane
