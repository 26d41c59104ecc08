#!/usr/bin/env bash
# Builds the C++ tools the pytest suite drives (tests/cpp) into build/cpp-tests.
# Needs the .venv that scripts/setup.sh makes; scripts/test.sh runs this first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/cpp-tests
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DQUILLSTORE_BUILD_TESTS=ON -DQUILLSTORE_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
.venv/bin/cmake --build "$build" -j2 >/dev/null
