// The schema of trading.db and the start-up installer that creates, migrates,
// seeds and verifies it before the rest of the system starts.
//
// Threads: DatabaseInstaller::run uses a connection of its own, only on the
// calling thread, and closes it before returning. run_startup_check may be
// called from any thread; the first caller runs the installer (under a process
// lock) and every later call returns the kept result without database work.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connector.h"

namespace kestrelvane {

// One script: WAL and foreign keys on, then each table and index created only
// when missing (strategies; trade_sessions; orders and its three indexes;
// app_kv; daily_pnl and its index; ws_stats). Never alters or drops anything.
extern const std::string_view SCHEMA_SQL;

// Every table with its columns in schema order, in the order the migration and
// the health check walk them.
using TableColumns = std::vector<std::pair<std::string, std::vector<std::string>>>;
extern const TableColumns EXPECTED_TABLES;

// The ten tables of an earlier layout, dropped when present (their contents
// live in app_kv now).
extern const std::vector<std::string> LEGACY_TABLES;

// The column type the migration declares for a column it adds (by name alone).
std::string migration_column_type(std::string_view column);

// The 65 app_kv seeds as (key, stored JSON text), inserted only when absent.
const std::vector<std::pair<std::string, std::string>>& seed_entries();

struct InstallResult {
  bool ok = true;
  std::string db_path;
  bool db_created = false;
  std::vector<std::string> tables_created;  // sorted
  std::vector<std::string> missing_tables;
  // table -> its missing columns, in the order the health check walks them
  std::vector<std::pair<std::string, std::vector<std::string>>> missing_columns;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  // The report, lines joined by "\n": "Database : <path>", "Status   : OK"/"FAILED", ...
  std::string summary() const;
};

class DatabaseInstaller {
 public:
  explicit DatabaseInstaller(std::string path = default_db_path());
  // Never raises: every failure is recorded in the result (ok false).
  InstallResult run();

 private:
  std::string path_;
};

// Runs the installer on the first call of the process and returns that same
// result (also a failed one) on every later call until reset_startup_check.
std::shared_ptr<const InstallResult> run_startup_check(const std::string& path = default_db_path());
void reset_startup_check();

// The stand-alone database check: logs to standard output as
// "HH:MM:SS  LEVEL     message", runs the start-up check, prints an empty line
// and the summary to `out`; gives the exit code (0 when ok, else 1).
int run_database_check_tool(std::ostream& out);

}  // namespace kestrelvane
