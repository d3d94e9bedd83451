#!/usr/bin/env bash
# Builds the toolkit, flow engine, overlay and store tests with
# ThreadSanitizer and runs them; any report fails the run.
# Usage: tests/tsan.sh [build folder, default build-tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-tsan}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_TSAN=ON -DVELMOR_SANITIZE=OFF \
  -DVELMOR_TESTS=ON -DVELMOR_ONLY="base;log;flow;pubsub;db" >/dev/null
tests=(src/base/base_test src/flow/flow_test src/pubsub/pubsub_test src/db/db_store_test
       src/db/db_field_test src/db/db_user_test src/db/db_resource_test src/db/db_schema_test)
cmake --build "$dir" --target velmor_pubsub_proto
cmake --build "$dir" --target "${tests[@]##*/}"
# gRPC from Debian is not instrumented; tests/tsan.supp names its internals.
export TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=0 suppressions=$PWD/tests/tsan.supp"
failed=0
for t in "${tests[@]}"; do
  if "$dir/$t" >"$dir/$(basename "$t").tsan.log" 2>&1 &&
     ! grep -q "WARNING: ThreadSanitizer" "$dir/$(basename "$t").tsan.log"; then
    echo "clean   $t"
  else
    echo "REPORTS $t (see $dir/$(basename "$t").tsan.log)"
    failed=1
  fi
done
exit $failed
