#!/usr/bin/env bash
# Set-up, then the whole test suite: the C++ test tools and pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/cpp-tests
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DQUILLSTORE_BUILD_TESTS=ON -DQUILLSTORE_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
.venv/bin/cmake --build "$build" -j2 >/dev/null
# Run from outside the source tree so the installed package is the one tested.
export QS_TEST_BIN_DIR="$PWD/$build"
cd tests
exec ../.venv/bin/python -m pytest -q -p no:cacheprovider "$@" .
