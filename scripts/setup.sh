#!/usr/bin/env bash
# Sets everything up on a fresh machine: the virtual environment (created when
# missing, outside the checkout, keyed by requirements.txt and the Python
# version) with the pinned dependencies but without triton, then an in-place
# build of the extension modules. Exports VENV when sourced.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HASH="$( (cat "$ROOT/requirements.txt"; python3 -c 'import sys; print(sys.version)') | sha256sum | cut -c1-16)"
VENV="${VORN_VENV:-$HOME/.cache/vorn_kt/venv-$HASH}"
if [ ! -f "$VENV/.complete" ]; then
    echo "Creating the virtual environment in $VENV"
    rm -rf "$VENV"
    mkdir -p "$(dirname "$VENV")"
    python3 -m venv "$VENV"
    # (grep drops pip's notes about local package folders this machine lacks)
    "$VENV/bin/python" -m pip install --quiet --upgrade pip 2>&1 \
        | { grep -v "is ignored: it is neither" || true; }
    "$VENV/bin/python" -m pip install --quiet -r "$ROOT/requirements.txt" 2>&1 \
        | { grep -v "is ignored: it is neither" || true; }
    touch "$VENV/.complete"
fi
# torch's pins pull in triton, which serves only GPU kernels (torch runs
# forward, backward and torch.compile on the CPU without it) and crashes the
# interpreter when it is imported after TensorFlow. Checked on every run, so
# an environment built before this step loses it too.
if "$VENV/bin/python" -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("triton") is None)'; then
    echo "Removing triton from $VENV"
    "$VENV/bin/python" -m pip uninstall --quiet --yes triton
fi
export VENV
VENV="$VENV" bash "$ROOT/scripts/build.sh"
