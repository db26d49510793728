// The key/value table app_kv: value encoding and the generic access KVCRUD
// (singleton kv()).
//
// Keys: group keys "namespace:field" ("brokerage:broker_type"), other colon
// keys ("strategy:active_slug", "reentry:call_count") and flat keys
// ("max_daily_loss", "onboarding_completed").
//
// Encoding on write: text is stored unchanged; any other value as JSON text
// (whole numbers as digits, reals always with a fraction: 5000.0, 0.05; true,
// false, null; lists and maps as JSON). Decoding on read: the stored text parsed
// as JSON, or the text itself when it does not parse, so "12345" reads back as
// the whole number 12345, "\"fyers\"" as fyers, while "007", "NSE" and "" stay
// text. Callers that need text convert the value back (py_str).
//
// Secret keys (secret_box::is_secret_key) are stored protected and always read
// back as plain text, without JSON decoding; a stored value not in the
// protected form is read with the decoding above. A protected value that cannot
// be opened reads as "" with a warning that names the key only. No log line of
// this layer ever holds a secret value.
//
// Threads: any thread, on that thread's connection. Every operation takes an
// optional connector `db` last (get_db() when none); when get_db() itself fails,
// that error reaches the caller. Stamps (updated_at) are Indian time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/connector.h"

namespace kestrelvane {

// The stored text of `value` under `key` (protected for a secret key; raises
// std::runtime_error when protection fails).
std::string kv_encode(std::string_view key, const Json& value);
// The value of stored text `stored` under `key`.
Json kv_decode(std::string_view key, std::string_view stored);

class KVCRUD {
 public:
  // The decoded value, or `default_value` when the key is absent or unreadable.
  Json get(std::string_view key, const Json& default_value = nullptr, DatabaseConnector* db = nullptr) const;
  // true, or false after "[_kv_set] key='<key>': <error>".
  bool set(std::string_view key, const Json& value, DatabaseConnector* db = nullptr) const;
  // true, or false after "[KVCRUD.delete] key='<key>': <error>".
  bool delete_(std::string_view key, DatabaseConnector* db = nullptr) const;
  // Every stored key with its decoded value (secrets in plain text!); empty when
  // the table cannot be read.
  Json all(DatabaseConnector* db = nullptr) const;
  Json get_all(DatabaseConnector* db = nullptr) const { return all(db); }
  // Every entry of the map in one transaction with one stamp; false after
  // "[KVCRUD.update_many] <error>".
  bool update_many(const Json& values, DatabaseConnector* db = nullptr) const;
  // Deletes every entry of the table; false after "[KVCRUD.clear] <error>".
  bool clear(DatabaseConnector* db = nullptr) const;
};

KVCRUD& kv();

namespace kv_detail {
// Writes every (key, value) in one transaction of the calling thread's
// connection with one stamp; raises on failure (nothing written).
void write_entries(DatabaseConnector& db, const std::vector<std::pair<std::string, Json>>& entries);
// The stored text of every key starting with `prefix`, in key order.
std::vector<std::pair<std::string, std::string>> read_prefix(DatabaseConnector& db, std::string_view prefix);
}  // namespace kv_detail

}  // namespace kestrelvane
