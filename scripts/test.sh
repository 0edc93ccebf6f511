#!/usr/bin/env bash
# Sets everything up, then runs the test suite. Arguments go to pytest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
set +e
PYTHONPATH="$ROOT/src" "$VENV/bin/python" -m pytest "$@"
rc=$?
set -e
if [ "$rc" -eq 5 ]; then
    echo "pytest collected no tests: failing the run"
    exit 1
fi
exit "$rc"
