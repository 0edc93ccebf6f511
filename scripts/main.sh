#!/usr/bin/env bash
# Sets everything up, then runs the example in examples/main.py.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
PYTHONPATH="$ROOT/src" exec "$VENV/bin/python" "$ROOT/examples/main.py" "$@"
