#!/usr/bin/env bash
# Builds the extension modules in place (beside their sources in src/).
# Incremental: the CMake/Ninja build directory persists between runs.
#   VENV       the virtual environment to build against (required)
#   BUILD_DIR  build directory (default build/dev); use one per parallel build
#   arguments  targets to build (default: all)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
: "${VENV:?set VENV to the virtual environment}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/dev}"
PY="$VENV/bin/python"
export PATH="$VENV/bin:$PATH"
# Configure every time (it is quick), so that a module whose source has just
# been added gets its target.
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DVORN_INPLACE=ON \
    -DPython_EXECUTABLE="$PY" \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
if [ "$#" -gt 0 ]; then
    cmake --build "$BUILD_DIR" --target "$@"
else
    cmake --build "$BUILD_DIR"
fi
