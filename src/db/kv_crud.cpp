/*
 * Turns setting values into the text stored in app_kv and back, and runs the reads and writes of
 * that table. A write passes through kv_encode and then write_entries, which encodes the whole
 * batch before it opens a transaction; a read fetches the text and hands it to kv_decode, while
 * read_prefix gives stored text undecoded. Secret keys branch off in both directions: protected on
 * the way in, opened on the way out. The KVCRUD writers turn a database exception into false, but
 * build their DbRef outside the try, so a failure to get the connector itself reaches the caller.
 */
#include "db/kv_crud.h"

#include "Utils/logging.h"
#include "Utils/redact.h"
#include "db/secret_box.h"
#include "db/storage_time.h"

namespace kestrelvane {

namespace {

const Logger& kv_crud_log() {
  static const Logger l = get_logger("db.crud");
  return l;
}

// One statement serves new and existing keys, so no read is needed first; "excluded" is the row
// the INSERT proposed.
constexpr std::string_view kUpsert =
    "INSERT INTO app_kv (key, value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

Json parse_or_text(std::string_view stored) {
  Json parsed = Json::parse(stored.begin(), stored.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Json(std::string(stored));
  // The parser gives a non-negative whole number as unsigned; it is folded to signed so 5 and -5
  // come back as the same type. 9223372036854775808 is one above INT64_MAX and stays unsigned,
  // since the cast would make it negative.
  if (parsed.is_number_unsigned() && parsed.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return Json(static_cast<std::int64_t>(parsed.get<std::uint64_t>()));
  return parsed;
}

}  // namespace

std::string kv_encode(std::string_view key, const Json& value) {
  // Text goes in without quotes, so the string "12345" and the number 12345 leave the same stored
  // text and both read back as the number.
  std::string text = value.is_string() ? value.get<std::string>() : py_json_dumps(value);
  if (secret_box::is_secret_key(key)) {
    // Whatever the program stores as secret is masked wherever it is logged later.
    remember_secret(text);
    return secret_box::protect(key, text);
  }
  return text;
}

Json kv_decode(std::string_view key, std::string_view stored) {
  // Both tests are needed: a secret key may hold unprotected text, which falls through to the
  // ordinary decoding, and a look-alike text under an ordinary key is not opened.
  if (secret_box::is_secret_key(key) && secret_box::is_protected(stored)) {
    if (auto plain = secret_box::unprotect(key, stored)) {
      remember_secret(*plain);
      return Json(std::move(*plain));
    }
    kv_crud_log().warning("[KV] The stored secret '{}' cannot be read (other key or damaged); it reads as empty, log in again",
                  key);
    // An empty text instead of an exception, so one unreadable secret does not stop all() from
    // returning the other keys.
    return Json("");
  }
  Json value = parse_or_text(stored);
  if (secret_box::is_secret_key(key) && value.is_string()) remember_secret(value.get_ref<const std::string&>());
  return value;
}

namespace kv_detail {

void write_entries(DatabaseConnector& db, const std::vector<std::pair<std::string, Json>>& entries) {
  // Encode (and protect) everything before the transaction: a failure writes nothing.
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(entries.size());
  for (const auto& [key, value] : entries) encoded.emplace_back(key, kv_encode(key, value));
  const std::string stamp = storage_time::stamp();
  db.connection([&](Connection& c) {
    // Entries are written in the given order, so a key listed twice ends with its later value.
    for (const auto& [key, text] : encoded) c.execute(kUpsert, {Json(key), Json(text), Json(stamp)});
  });
}

std::vector<std::pair<std::string, std::string>> read_prefix(DatabaseConnector& db, std::string_view prefix) {
  // [prefix, prefix with its last character raised by one): every key starting with it.
  std::string upper(prefix);
  // Raising the last character gives the first text past the prefix: "reentry:" becomes
  // "reentry;", as ';' follows ':' in ASCII. The prefix must not be empty, because back() needs a
  // character. A range has no wildcards, so '_' and '%' need no escaping.
  upper.back() = static_cast<char>(upper.back() + 1);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& row : db.fetchall("SELECT key, value FROM app_kv WHERE key >= ? AND key < ? ORDER BY key",
                               {Json(std::string(prefix)), Json(upper)}))
    out.emplace_back(row["key"].get<std::string>(), row["value"].is_string() ? row["value"].get<std::string>()
                                                                             : py_json_dumps(row["value"]));
  return out;
}

}  // namespace kv_detail

Json KVCRUD::get(std::string_view key, const Json& default_value, DatabaseConnector* db) const {
  DbRef ref(db);
  auto row = ref->fetchone("SELECT value FROM app_kv WHERE key = ?", {Json(std::string(key))});
  // The default stands in for a missing row only: a stored null is a value and comes back as null.
  if (!row) return default_value;
  const Json& v = row->at("value");
  return kv_decode(key, v.is_string() ? v.get<std::string>() : py_json_dumps(v));
}

bool KVCRUD::set(std::string_view key, const Json& value, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    kv_detail::write_entries(*ref, {{std::string(key), value}});
    return true;
  } catch (const std::exception& e) {
    kv_crud_log().error("[_kv_set] key={}: {}", py_repr(Json(std::string(key))), e.what());
    return false;
  }
}

bool KVCRUD::delete_(std::string_view key, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // Deleting a key that is not there matches no row and still answers true.
    ref->execute("DELETE FROM app_kv WHERE key = ?", {Json(std::string(key))});
    return true;
  } catch (const std::exception& e) {
    kv_crud_log().error("[KVCRUD.delete] key={}: {}", py_repr(Json(std::string(key))), e.what());
    return false;
  }
}

Json KVCRUD::all(DatabaseConnector* db) const {
  DbRef ref(db);
  Json out = Json::object();
  for (auto& row : ref->fetchall("SELECT key, value FROM app_kv ORDER BY key")) {
    const std::string key = row["key"].get<std::string>();
    const Json& v = row["value"];
    out[key] = kv_decode(key, v.is_string() ? v.get<std::string>() : py_json_dumps(v));
  }
  return out;
}

bool KVCRUD::update_many(const Json& values, DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // Thrown inside the try, so a wrong argument is logged and answered like a failed write. An
    // empty map passes and writes no row.
    if (!values.is_object()) throw std::invalid_argument("update_many needs a map of key to value");
    std::vector<std::pair<std::string, Json>> entries;
    for (const auto& [k, v] : values.items()) entries.emplace_back(k, v);
    kv_detail::write_entries(*ref, entries);
    return true;
  } catch (const std::exception& e) {
    kv_crud_log().error("[KVCRUD.update_many] {}", e.what());
    return false;
  }
}

bool KVCRUD::clear(DatabaseConnector* db) const {
  DbRef ref(db);
  try {
    // The table also holds the installation mark and the active strategy's pointer, so they go
    // with the settings.
    ref->execute("DELETE FROM app_kv");
    return true;
  } catch (const std::exception& e) {
    kv_crud_log().error("[KVCRUD.clear] {}", e.what());
    return false;
  }
}

KVCRUD& kv() {
  static KVCRUD instance;
  return instance;
}

}  // namespace kestrelvane
