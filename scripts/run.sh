#!/usr/bin/env bash
# Installs what is missing, builds, checks the database and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

# The same data folder the program fixes at start (~/.Kestrelvane). The check
# creates, migrates and verifies config/trading.db there; its output goes to the
# terminal and to logs/dbcheck.log.
data_dir="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.Kestrelvane"
mkdir -p "$data_dir/logs" "$data_dir/config"
chmod 700 "$data_dir/config"
check_log="$data_dir/logs/dbcheck.log"
echo "=== database check $(date '+%Y-%m-%d %H:%M:%S') ===" >> "$check_log"
set +e
TRADING_APPDATA="$data_dir" TRADING_DB_PATH="$data_dir/config/trading.db" build/src/kestrel_dbcheck 2>&1 \
  | tee -a "$check_log"
check_rc=${PIPESTATUS[0]}
set -e
if [[ $check_rc -ne 0 ]]; then
  echo "Database check failed (see $check_log); not starting." >&2
  exit 1
fi
exec build/src/kestrelvane "$@"
