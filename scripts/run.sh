#!/usr/bin/env bash
# Installs what is missing, builds and starts the program (it checks its own
# database at start). It needs a desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "Kestrelvane is a desktop application: start it from a desktop session (no DISPLAY or WAYLAND_DISPLAY is set)." >&2
  exit 1
fi
scripts/install-deps.sh
# The same configuration as scripts/test.sh, in the same folder; only the program.
scripts/build.sh --target kestrelvane
exec build/src/kestrelvane "$@"
