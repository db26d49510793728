#include "db/installation_mark.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/ip/host_name.hpp>

#include "Utils/clock.h"
#include "Utils/digest.h"
#include "Utils/logging.h"
#include "Utils/value.h"
#include "db/connector.h"
#include "db/storage_time.h"

namespace kestrelvane {

namespace {

// How long a mark the database refused waits before it is offered again.
constexpr auto STORE_AGAIN_AFTER = std::chrono::seconds(60);

const Logger& installation_mark_log() {
  static const Logger l = get_logger("db.installation_mark");
  return l;
}

std::mutex g_host_mutex;
std::optional<std::string> g_host_for_tests;

std::string host_name() {
  {
    std::lock_guard lock(g_host_mutex);
    if (g_host_for_tests) return *g_host_for_tests;
  }
  try {
    return boost::asio::ip::host_name();
  } catch (const std::exception&) {
    return {};
  }
}

struct Remembered {
  std::string mark;
  bool settled = false;  // stored, or nothing more to do about it in this run
  Instant next_try{};    // when an unsettled mark is offered to the database again
};

std::mutex g_marks_mutex;
std::map<std::string, Remembered> g_marks;  // by the database's path as spelled

// The stored text: a JSON string (as the installer writes it) or bare text (as
// a plain settings write leaves it). Nothing when the key is absent.
std::optional<std::string> read_stored(Connection& conn) {
  const auto row = conn.fetchone("SELECT value FROM app_kv WHERE key = ?", {Json(std::string(INSTALLATION_MARK_KEY))});
  if (!row) return std::nullopt;
  const Json& value = row->at("value");
  const std::string text = value.is_string() ? value.get<std::string>() : py_json_dumps(value);
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded() && parsed.is_string()) return parsed.get<std::string>();
  return text;
}

std::string shown(const std::string& text) {
  constexpr std::size_t MAX = 40;
  return "'" + (text.size() > MAX ? text.substr(0, MAX) + "..." : text) + "'";
}

// The mark of the database at `path` on `conn`, remembered for `path`. Called
// under g_marks_mutex.
KeptMark settle(Connection& conn, const std::string& path) {
  KeptMark out;
  Remembered& r = g_marks[path];
  const bool handed_out = !r.mark.empty();
  std::optional<std::string> stored;
  try {
    stored = read_stored(conn);
  } catch (const std::exception& e) {
    out.problem = std::string("The installation mark could not be read: ") + e.what();
  }
  if (out.problem.empty() && stored && is_installation_mark(*stored)) {
    if (handed_out && *stored != r.mark) {
      // Tags of this run already carry the other one: it stays the run's.
      out.problem = "The database holds the installation mark " + *stored + ", but this run's orders carry " + r.mark +
                    ": they keep it until the program starts again";
      installation_mark_log().error("[installation mark] {}", out.problem);
      r.settled = true;
      out.mark = r.mark;
      return out;
    }
    r = Remembered{*stored, true, {}};
    out.mark = *stored;
    out.stored = true;
    return out;
  }
  if (!handed_out) r.mark = worked_out_installation_mark(path);
  out.mark = r.mark;
  r.next_try = now_utc() + STORE_AGAIN_AFTER;
  if (!out.problem.empty()) {
    installation_mark_log().error("[installation mark] {}; orders carry {}, worked out from this machine's name and "
                                  "the data path", out.problem, r.mark);
    return out;
  }
  const bool malformed = stored.has_value();
  if (malformed) {
    // No tag can carry such a text: the orders this database placed carry the
    // worked-out mark, or a mark of older versions that is the same.
    installation_mark_log().error(
        "[installation mark] The stored installation mark {} is not 4 lower-case hex digits: replaced by {}, worked "
        "out from this machine's name and the data path",
        shown(*stored), r.mark);
    out.problem = "The stored installation mark " + shown(*stored) + " was malformed: replaced by " + r.mark + ".";
  }
  if (conn.in_transaction()) {
    // A write inside the caller's transaction would go if that rolled back.
    return out;
  }
  try {
    const Json text(py_json_dumps(Json(r.mark)));
    if (malformed) {
      conn.execute("UPDATE app_kv SET value = ?, updated_at = ? WHERE key = ?",
                   {text, Json(storage_time::stamp()), Json(std::string(INSTALLATION_MARK_KEY))});
    } else {
      conn.execute("INSERT OR IGNORE INTO app_kv (key, value, updated_at) VALUES (?, ?, ?)",
                   {Json(std::string(INSTALLATION_MARK_KEY)), text, Json(storage_time::stamp())});
    }
    const auto now = read_stored(conn);
    if (now && *now == r.mark) {
      r.settled = true;
      out.stored = true;
      installation_mark_log().info("[installation mark] Installation mark {} kept in the database", r.mark);
    } else if (now && is_installation_mark(*now)) {
      out.problem = "The database took the installation mark " + *now + " from another process, but this run's "
                    "orders carry " + r.mark + ": they keep it until the program starts again";
      installation_mark_log().error("[installation mark] {}", out.problem);
      r.settled = true;
    } else {
      out.problem = "The database did not keep the installation mark " + r.mark;
      installation_mark_log().error("[installation mark] {}", out.problem);
    }
  } catch (const std::exception& e) {
    out.problem = "The installation mark " + r.mark + " could not be stored (" + e.what() +
                  "): orders carry it all the same, and it is stored once the database takes writes";
    installation_mark_log().warning("[installation mark] {}", out.problem);
  }
  return out;
}

}  // namespace

bool is_installation_mark(std::string_view text) {
  return text.size() == INSTALLATION_MARK_DIGITS &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string worked_out_installation_mark(const std::string& db_path) {
  std::error_code ec;
  std::filesystem::path db = std::filesystem::absolute(db_path, ec);
  if (ec) db = db_path;
  const std::string identity = host_name() + '\n' + db.lexically_normal().string();
  return sha256_hex(identity).substr(0, INSTALLATION_MARK_DIGITS);
}

KeptMark keep_installation_mark(Connection& conn, const std::string& db_path) {
  std::lock_guard lock(g_marks_mutex);
  return settle(conn, db_path);
}

std::string kept_installation_mark() {
  const std::string path = default_db_path();
  std::lock_guard lock(g_marks_mutex);
  if (const auto it = g_marks.find(path);
      it != g_marks.end() && (it->second.settled || now_utc() < it->second.next_try)) {
    return it->second.mark;
  }
  try {
    std::error_code ec;
    // Never made here: a database that does not exist yet placed no order.
    if (std::filesystem::exists(path, ec)) {
      const auto db = get_db();
      if (db->path() == path) return settle(db->thread_connection(), path).mark;
    }
  } catch (const std::exception& e) {
    installation_mark_log().warning("[installation mark] The database cannot be read for the installation mark: {}",
                                    e.what());
  }
  Remembered& r = g_marks[path];
  if (r.mark.empty()) r.mark = worked_out_installation_mark(path);
  r.next_try = now_utc() + STORE_AGAIN_AFTER;
  return r.mark;
}

void forget_installation_marks(ResetKey) {
  std::lock_guard lock(g_marks_mutex);
  g_marks.clear();
}

void set_host_name_for_tests(std::optional<std::string> name, ResetKey) {
  std::lock_guard lock(g_host_mutex);
  g_host_for_tests = std::move(name);
}

}  // namespace kestrelvane
