// Stand-alone database check: installs or verifies trading.db at
// TRADING_DB_PATH (else config/trading.db) and prints the summary.
// Exit code 0 when the database is ready, 1 otherwise.
#include <iostream>

#include "db/db_installer.h"

int main() { return kestrelvane::run_database_check_tool(std::cout); }
