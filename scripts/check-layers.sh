#!/usr/bin/env bash
# Layers only look down (docs/architecture.md). Fails with every include that
# looks up, or that pulls Qt into the core.
set -uo pipefail
cd "$(dirname "$0")/../src"

failed=0
# $1: what is wrong; $2: files to search (find expression); $3: include pattern
forbid() {
  local why="$1" pattern="$3" hits
  hits=$(eval "find . $2 -type f \( -name '*.h' -o -name '*.cpp' \)" | sed 's|^\./||' | sort \
    | xargs -r grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*${pattern}" || true)
  if [[ -n "$hits" ]]; then
    echo "layering: $why" >&2
    echo "$hits" | sed 's/^/  /' >&2
    failed=1
  fi
}

core="-not -path '*/gui/*' -not -name 'TradingGUI.*' -not -name 'trading_thread*' -not -name 'main.cpp'"
forbid "a Qt header in the core" "$core" '<Q'
forbid "the core includes a GUI header" "$core" '"(.*/)?gui/'
forbid "db/ includes from a higher layer" "-path './db/*'" '"(data|settings|broker|strategy|trade|backtest|gui)/'
forbid "Utils/ includes from a higher layer" "-path './Utils/*'" \
  '"(db|data|settings|broker|strategy|trade|backtest|gui)/|"(config|new_main|TradingGUI|trading_thread)\.h"'
forbid "broker/ includes strategy/" "-path './broker/*'" '"(strategy|trade|backtest)/'
forbid "hooks/ (the first code that runs) includes project code" "-path './hooks/*'" '"(Utils|db|data|settings|broker|strategy|trade|backtest|gui)/'
forbid "settings/ or broker/ includes market data (it sits above them)" "\( -path './settings/*' -o -path './broker/*' \)" '"data/(candle_store|websocket_manager)'
# Replies from outside peers are read with value()/find/contains/key_in: a const
# subscript on a missing key is undefined behaviour. A subscript may only be the
# target of an assignment.
reads=$(find broker -type f \( -name '*.h' -o -name '*.cpp' \) | sort \
  | xargs -r grep -nP '\["[^"]*"\](?!(\[[^\]]*\])*\s*=[^=])' | grep -vP '^[^:]+:[0-9]+:\s*//' || true)
if [[ -n "$reads" ]]; then
  echo "broker/ reads a member with a subscript (use value(), find, contains or key_in):" >&2
  echo "$reads" | sed 's/^/  /' >&2
  failed=1
fi
exit $failed
