#!/usr/bin/env bash
# Set-up, then the whole test suite: the C++ test tools and pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
bash scripts/build-cpp-tests.sh
# Run from outside the source tree so the installed package is the one tested.
export QS_TEST_BIN_DIR="$PWD/build/cpp-tests"
cd tests
exec ../.venv/bin/python -m pytest -q -p no:cacheprovider "$@" .
