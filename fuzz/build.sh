#!/bin/sh
# Builds the libFuzzer targets with clang into $OUT (default build-fuzz/).
# Needs clang and its runtime (Debian: clang libclang-rt-14-dev).
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
OUT=${OUT:-$SRC/build-fuzz}
CXX=${CXX:-clang++}
mkdir -p "$OUT"
FLAGS="-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I$SRC/src"
BASE="$SRC/src/base/node_clock.cc $SRC/src/base/context.cc $SRC/src/base/go.cc $SRC/src/base/hex.cc $SRC/src/base/text.cc"
HPROSE=$(ls "$SRC"/src/hprose/*.cc | grep -v _test.cc)

$CXX $FLAGS -o "$OUT/hprose_fuzz" "$SRC/fuzz/hprose_fuzz.cc" $HPROSE $BASE \
  $(pkg-config --cflags --libs fmt uuid) -lpthread
$CXX $FLAGS -o "$OUT/multipart_fuzz" "$SRC/fuzz/multipart_fuzz.cc" \
  "$SRC/src/http/multipart.cc" "$SRC/src/http/headers.cc" \
  "$SRC/src/http/url.cc" $BASE $(pkg-config --cflags --libs fmt) -lpthread
echo "built $OUT/hprose_fuzz $OUT/multipart_fuzz"
