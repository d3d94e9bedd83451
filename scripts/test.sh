#!/usr/bin/env bash
# Installs what is missing, runs the lowest modules' unit tests in the
# optimised build, then builds velmor with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The unit tests of the lowest modules also run in the optimised build the
# node ships in (RelWithDebInfo, no sanitizers): code generation decides what
# a crash report's stack shows, and log and time code is on every path.
cmake -S . -B build-opt -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_TESTS=ON
cmake --build build-opt --target base_test log_test flow_test env_test
for t in base/base_test log/log_test flow/flow_test env/env_test; do
  (cd "build-opt/src/$(dirname "$t")" && "./$(basename "$t")" --gtest_brief=1)
done
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_SANITIZE=ON -DVELMOR_TESTS=ON
cmake --build build-test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j2 "$@"
