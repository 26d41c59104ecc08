#!/usr/bin/env bash
# The whole pytest suite once more, against an extension (and C++ test tools)
# built with AddressSanitizer and UBSan: the runtime is preloaded into the
# interpreter and every child it starts; any report fails the run. Tests that
# cannot work under ASan skip themselves when QS_SANITIZED is set.
# Usage: scripts/test-sanitized.sh [PYTEST ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test >/dev/null
build=build/sanitized
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DQUILLSTORE_BUILD_TESTS=ON >/dev/null
.venv/bin/cmake --build "$build" -j2 >/dev/null

reports="$PWD/$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
# Leaks are not checked: the interpreter keeps much of its memory to the end.
# SIGBUS stays with the process: the reader's guard handles it. Impossible
# allocations must fail as they do in production (MemoryError), not abort.
export ASAN_OPTIONS="detect_leaks=0:handle_sigbus=0:allocator_may_return_null=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan"
# libstdc++ is preloaded too: ASan looks up the real __cxa_throw once, at start,
# and a process that loads C++ code later (torch in spawned ranks) would abort
# on its first exception.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(readlink -f "$(g++ -print-file-name=libstdc++.so)")"
export PYTHONMALLOC=malloc
export PYTHONPATH="$PWD/$build"
export QS_SANITIZED=1
export QS_TEST_BIN_DIR="$PWD/$build"
for name in _quillstore _qsengine; do
  module=$(.venv/bin/python -c "import $name; print($name.__file__)")
  case "$module" in
    "$PWD/$build"/*) ;;
    *) echo "test-sanitized: loaded $module instead of the sanitized build" >&2; exit 1 ;;
  esac
done
status=0
(cd tests && ../.venv/bin/python -m pytest -q -p no:cacheprovider "$@" .) || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "test-sanitized: sanitizer reports:" >&2
  head -50 "$reports"/* >&2
  status=1
fi
exit $status
