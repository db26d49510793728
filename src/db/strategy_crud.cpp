/*
 * Creates, copies, edits, deletes and activates strategy records on top of the strategies() store,
 * and derives their slugs from their names. Records read singly get a top-level timeframe filled
 * in, while writes of a whole record go through one conversion step that checks field kinds and
 * puts the timeframe back into the engine map. Editing the name or description is a read, change
 * and save of the whole record, and duplicating ends in a normal create. Methods with several
 * steps hand one connector to each nested call. Their exceptions are logged and turned into a
 * failure result or a fallback value, except those raised while that connector is being obtained.
 */
#include "db/strategy_crud.h"

#include <locale.h>
#include <stdexcept>
#include <wctype.h>

#include "Utils/logging.h"
#include "db/config_crud.h"
#include "db/records_crud.h"

namespace kestrelvane {

namespace {

const Logger& strategy_crud_log() {
  static const Logger l = get_logger("db.strategy_crud");
  return l;
}

// Character classes and lower case of every script, independent of the
// process locale.
locale_t unicode_locale() {
  // Built on first use and kept for the life of the process. If the initializer throws, the static
  // stays unset, so the next call tries again.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) throw std::runtime_error("the C.UTF-8 locale is not available");
    return l;
  }();
  return loc;
}

// UTF-8 -> code points; bytes that do not form a character are dropped.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length: 110xxxxx starts 2 bytes, 1110xxxx 3, 11110xxx 4.
    // A stray continuation byte gets 0 and is skipped below.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Also catches a sequence cut off by the end of the text, which keeps the inner loop from
    // reading past it.
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    // Keeps only the payload bits of the first byte. For C3 A9 the mask is 0xFF >> 3 = 0x1F,
    // leaving 3, and the loop then gives (3 << 6) | 0x29 = 0xE9, "é".
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) out.push_back(cp);
    // After a broken sequence only its first byte is passed over, so an ordinary character that
    // follows it is still decoded.
    i += ok ? len : 1;
  }
  return out;
}

// The inverse of decode_utf8 for one code point: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// True for an empty text too, and for one whose bytes all fail to decode, since no character is
// then left to test.
bool blank_text(const std::string& s) {
  locale_t loc = unicode_locale();
  for (char32_t c : decode_utf8(s)) {
    if (!iswspace_l(static_cast<wint_t>(c), loc)) return false;
  }
  return true;
}

// The stored timeframe of a record: top level, else the engine's, else "1h".
void lift_timeframe(Json& record) {
  auto non_empty_text = [](const Json& v) { return !v.is_null() && truthy(v); };
  // An empty top-level value counts as missing: "" with an engine value of "5m" gives "5m".
  if (record.contains("timeframe") && non_empty_text(record["timeframe"])) return;
  // Mixing an element with a temporary in the conditional makes a copy, which the reference keeps
  // alive. Adding a key to the record below therefore cannot disturb it.
  const Json& engine = record.contains("engine") ? record["engine"] : Json();
  if (engine.is_object() && engine.contains("timeframe") && non_empty_text(engine["timeframe"])) {
    record["timeframe"] = engine["timeframe"];
  } else {
    record["timeframe"] = "1h";
  }
}

// Numbering starts at 2: with "rsi" and "rsi-2" taken, the result is "rsi-3".
std::string unique_slug(const std::string& base, DatabaseConnector& db) {
  if (!strategies().exists(base, &db)) return base;
  for (int n = 2;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!strategies().exists(candidate, &db)) return candidate;
  }
}

}  // namespace

std::string strategy_name_too_long() {
  return "Strategy name is too long (at most " + std::to_string(MAX_STRATEGY_NAME_LENGTH) + " characters)";
}

// Counts characters without decoding or a locale, so "é" is 1 although it takes two bytes. The
// length limit is checked against this count, not the byte size.
std::size_t strategy_name_length(std::string_view name) {
  // Every byte but a continuation byte starts a character.
  std::size_t n = 0;
  for (const char c : name) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Turns a name into lower-case letters and digits joined by single hyphens: " My_RSI -- v2! "
// gives "my-rsi-v2", and "a&b" gives "ab". Letters of other scripts are kept as UTF-8. The result
// may already be in use; unique_slug settles that.
std::string slugify(std::string_view name) {
  try {
    locale_t loc = unicode_locale();
    std::u32string lowered;
    for (char32_t c : decode_utf8(name)) lowered.push_back(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    auto is_space = [&](char32_t c) { return iswspace_l(static_cast<wint_t>(c), loc) != 0; };
    std::size_t b = 0, e = lowered.size();
    while (b < e && is_space(lowered[b])) ++b;
    while (e > b && is_space(lowered[e - 1])) --e;
    std::string slug;
    // A separator is only remembered here and written before the next kept character. Runs thus
    // collapse to one hyphen, and none can start or end the slug.
    bool pending_hyphen = false;
    for (std::size_t i = b; i < e; ++i) {
      char32_t c = lowered[i];
      if (is_space(c) || c == U'_' || c == U'-') {
        pending_hyphen = true;
      } else if (iswalnum_l(static_cast<wint_t>(c), loc)) {
        if (pending_hyphen && !slug.empty()) slug += '-';
        pending_hyphen = false;
        append_utf8(slug, c);
      }
      // Any other character is dropped without separating its neighbours.
    }
    // A name made only of dropped characters, such as "!!!", would otherwise give an empty slug,
    // which save() and duplicate() refuse.
    return slug.empty() ? "strategy" : slug;
  } catch (const std::exception& e) {
    strategy_crud_log().error("[_slugify] Failed for {}: {}", name, e.what());
    return "strategy";
  }
}

StrategyCRUD& strategy_crud() {
  static StrategyCRUD instance;
  return instance;
}

// Passes the records on as the store gives them; unlike get(), it does not fill in the timeframe.
std::vector<Json> StrategyCRUD::list_all(DatabaseConnector* db) const { return strategies().list_all(db); }

std::optional<Json> StrategyCRUD::get(const std::string& slug, DatabaseConnector* db) const {
  auto record = strategies().get(slug, db);
  if (record) lift_timeframe(*record);
  return record;
}

// On success the second part of the result is the new slug; on failure it is the message. The name
// is stored as given, untrimmed, since only the slug is normalised.
StrategyResult StrategyCRUD::create(const std::string& name, const std::string& description, const Json& indicators,
                                    const Json& engine, DatabaseConnector* db) const {
  // Stands outside the try, so an exception raised here reaches the caller instead of becoming a
  // result.
  DbRef ref(db);
  try {
    if (blank_text(name)) return {false, "Strategy name cannot be empty"};
    if (strategy_name_length(name) > MAX_STRATEGY_NAME_LENGTH) return {false, strategy_name_too_long()};
    std::string slug = unique_slug(slugify(name), *ref);
    // Null stands for "not given" and is stored as an empty map; duplicate() relies on this when
    // its source has no indicators.
    Json ind = indicators.is_null() ? Json::object() : indicators;
    Json eng = engine.is_null() ? Json::object() : engine;
    if (!strategies().create(slug, name, description, ind, eng, &*ref)) return {false, "Failed to create strategy"};
    strategy_crud_log().info("Created strategy '{}' → {}", name, slug);
    return {true, slug};
  } catch (const std::exception& e) {
    strategy_crud_log().error("[StrategyCRUD.create] Failed for {}: {}", name, e.what());
    return {false, std::string("Creation failed: ") + e.what()};
  }
}

StrategyResult StrategyCRUD::duplicate(const std::string& source_slug, const std::string& new_name,
                                       DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    if (source_slug.empty()) return {false, "Source slug is empty"};
    // Read through get() rather than the store, so that the timeframe used below is filled in.
    auto source = get(source_slug, &*ref);
    if (!source) return {false, "Source strategy '" + source_slug + "' not found"};
    if (blank_text(new_name)) return {false, "New name cannot be empty"};
    if (strategy_name_length(new_name) > MAX_STRATEGY_NAME_LENGTH) return {false, strategy_name_too_long()};
    // Indexing a missing key adds a null, which is not a map, so a source without an engine starts
    // from an empty one.
    Json engine = (*source)["engine"].is_object() ? (*source)["engine"] : Json::object();
    // create() takes no timeframe argument, so the value has to travel inside the engine map.
    if (!engine.contains("timeframe")) engine["timeframe"] = (*source)["timeframe"];  // already defaulted to "1h"
    Json description = (*source)["description"];
    return create(new_name, description.is_string() ? description.get<std::string>() : std::string(),
                  (*source)["indicators"], engine, &*ref);
  } catch (const std::exception& e) {
    strategy_crud_log().error("[StrategyCRUD.duplicate] Failed for {}: {}", source_slug, e.what());
    return {false, std::string("Duplicate failed: ") + e.what()};
  }
}

namespace {

// What a write stores of a record; nothing for a name past the limit (logged
// under `where`). Raises for a field of the wrong kind.
struct StrategyColumns {
  // The slug stands in when the record has no name or a null one.
  std::string name;
  std::string description;
  Json indicators;
  // Also carries the timeframe and min_confidence, which have no member of their own here.
  Json engine;
};

std::optional<StrategyColumns> columns_of(const char* where, const std::string& slug, const Json& record,
                                          DatabaseConnector& db) {
  if (!record.is_object()) throw std::invalid_argument("the record must be a map");
  // Absent and null both take the fallback, but a value of another kind, such as a name of 5,
  // raises. save() and update() catch that and report failure, so nothing is written.
  auto text_of = [&](const char* key, const std::string& fallback) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be text");
    return it->get<std::string>();
  };
  auto map_of = [&](const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return Json::object();
    if (!it->is_object()) throw std::invalid_argument(std::string(key) + " must be a map");
    return *it;
  };
  StrategyColumns out;
  out.name = text_of("name", slug);
  if (strategy_name_length(out.name) > MAX_STRATEGY_NAME_LENGTH) {
    strategy_crud_log().warning("[{}] Refused {}: {}", where, slug, strategy_name_too_long());
    return std::nullopt;
  }
  out.description = text_of("description", "");
  out.indicators = map_of("indicators");
  out.engine = map_of("engine");
  // The top-level value replaces the engine's own: "15m" over an engine "5m" stores "15m". Records
  // from get() have the top level filled in already.
  out.engine["timeframe"] =
      record.contains("timeframe") && truthy(record["timeframe"]) ? record["timeframe"] : Json("1h");
  // Copies the configured value into the strategy at this write. Later changes to the setting then
  // no longer reach it, because get_active_min_confidence() looks at the engine first.
  if (!out.engine.contains("min_confidence")) {
    out.engine["min_confidence"] = config_crud().get("min_confidence", 0.6, &db);
  }
  return out;
}

}  // namespace

bool StrategyCRUD::save(const std::string& slug, const Json& record, DatabaseConnector* db) const {
  if (slug.empty()) {
    strategy_crud_log().warning("save called with empty slug");
    return false;
  }
  DbRef ref(db);
  try {
    const auto columns = columns_of("StrategyCRUD.save", slug, record, *ref);
    if (!columns) return false;
    // Goes through upsert, so a slug not yet stored is no error here; update() is the variant that
    // reports it as Absent.
    return strategies().upsert(slug, columns->name, columns->description, columns->indicators, columns->engine,
                               &*ref);
  } catch (const std::exception& e) {
    strategy_crud_log().error("[StrategyCRUD.save] Failed for {}: {}", slug, e.what());
    return false;
  }
}

StrategyUpdate StrategyCRUD::update(const std::string& slug, const Json& record, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    const auto columns = columns_of("StrategyCRUD.update", slug, record, *ref);
    if (!columns) return StrategyUpdate::Failed;
    const long long changed = strategies().update(slug, columns->name, columns->description, columns->engine, &*ref);
    // A negative count means the write failed, while zero means no strategy has this slug. The two
    // must stay apart because callers get different results for them.
    if (changed < 0) return StrategyUpdate::Failed;
    if (changed == 0) {
      strategy_crud_log().warning("[StrategyCRUD.update] No strategy {}: nothing written", slug);
      return StrategyUpdate::Absent;
    }
    return StrategyUpdate::Written;
  } catch (const std::exception& e) {
    strategy_crud_log().error("[StrategyCRUD.update] Failed for {}: {}", slug, e.what());
    return StrategyUpdate::Failed;
  }
}

bool StrategyCRUD::update_meta(const std::string& slug, const std::optional<std::string>& name,
                               const std::optional<std::string>& description, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // save() would refuse the name as well; checking first avoids the read and logs the refusal
    // under this method's name.
    if (name && strategy_name_length(*name) > MAX_STRATEGY_NAME_LENGTH) {
      strategy_crud_log().warning("[StrategyCRUD.update_meta] {}: {}", slug, strategy_name_too_long());
      return false;
    }
    auto record = get(slug, &*ref);
    if (!record) return false;
    if (name) (*record)["name"] = *name;
    if (description) (*record)["description"] = *description;
    // The slug stays the same when the name changes. As this is a full save, it also writes the
    // timeframe and any missing min_confidence into the engine.
    return save(slug, *record, &*ref);
  } catch (const std::exception& e) {
    strategy_crud_log().error("[StrategyCRUD.update_meta] Failed for {}: {}", slug, e.what());
    return false;
  }
}

StrategyResult StrategyCRUD::delete_(const std::string& slug, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    auto all = strategies().list_all(&*ref);
    // Besides keeping one strategy in store, this guarantees the loop below another one to switch
    // to.
    if (all.size() <= 1) return {false, "Cannot delete the last strategy"};
    auto active = strategies().get_active_slug(&*ref);
    // The switch happens while the row still exists. With A, B and C listed and A active, deleting
    // A activates B, the first other one in list order; deleting C leaves A active.
    if (active && *active == slug) {
      for (const Json& s : all) {
        std::string other = s["slug"].get<std::string>();
        if (other == slug) continue;
        strategies().set_active(other, &*ref);
        strategy_crud_log().info("Active strategy switched from {} to {}", slug, other);
        break;
      }
    }
    if (!strategies().delete_(slug, &*ref)) return {false, "Failed to delete strategy"};
    strategy_crud_log().info("Deleted strategy: {}", slug);
    return {true, "Deleted"};
  } catch (const std::exception& e) {
    strategy_crud_log().error("[StrategyCRUD.delete] Failed for {}: {}", slug, e.what());
    return {false, std::string("Delete failed: ") + e.what()};
  }
}

bool StrategyCRUD::activate(const std::string& slug, DatabaseConnector* db) const {
  return strategies().set_active(slug, db);
}

std::optional<std::string> StrategyCRUD::get_active_slug(DatabaseConnector* db) const {
  return strategies().get_active_slug(db);
}

// Reads the store directly, not through get(), so it has to fill in the timeframe itself. The
// active-strategy getters below build on it.
std::optional<Json> StrategyCRUD::get_active(DatabaseConnector* db) const {
  auto record = strategies().get_active(db);
  if (record) lift_timeframe(*record);
  return record;
}

// "None" covers both no active strategy and a record without a name field.
std::string StrategyCRUD::get_active_name(DatabaseConnector* db) const {
  auto record = get_active(db);
  if (!record || !record->contains("name")) return "None";
  return py_str((*record)["name"]);
}

// Gives an empty map when there is no active strategy or its indicators are not a map, so callers
// can look up keys without a null check.
Json StrategyCRUD::get_active_indicator_params(DatabaseConnector* db) const {
  auto record = get_active(db);
  if (!record || !(*record)["indicators"].is_object()) return Json::object();
  return (*record)["indicators"];
}

Json StrategyCRUD::get_active_engine_config(DatabaseConnector* db) const {
  auto record = get_active(db);
  if (!record || !(*record)["engine"].is_object()) return Json::object();
  return (*record)["engine"];
}

// Tries the active engine, then the configured value, then 0.6. A value that to_decimal cannot
// read falls through to the next source, while one that reads as 0 is returned, since presence is
// tested and not truth.
double StrategyCRUD::get_active_min_confidence(DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    Json engine = get_active_engine_config(&*ref);
    if (engine.contains("min_confidence")) {
      if (auto v = to_decimal(engine["min_confidence"])) return *v;
    }
    if (auto v = to_decimal(config_crud().get("min_confidence", 0.6, &*ref))) return *v;
  } catch (const std::exception& e) {
    strategy_crud_log().error("[StrategyCRUD.get_active_min_confidence] Failed: {}", e.what());
  }
  // Reached when neither source gave a number, or after an exception has been logged.
  return 0.6;
}

// Loads the full list to count it, so its cost grows with the number of strategies.
long long StrategyCRUD::count(DatabaseConnector* db) const {
  return static_cast<long long>(strategies().list_all(db).size());
}

}  // namespace kestrelvane
