#!/bin/sh
# Builds the decoder fuzz target with clang++ straight from the sources and runs it for a
# bounded number of inputs from a seed corpus of encoded messages.
# Usage: run_fuzz.sh <source root> <work directory> <seed corpus writer>
# Exits 77 (skipped) when clang++ or its fuzzing runtime is not available.
set -eu

source_root=$1
work=$2
seed_writer=$3

if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: fuzz run skipped"
    exit 77
fi
mkdir -p "$work"
probe="$work/probe"
if ! printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
    clang++ -x c++ - -fsanitize=fuzzer -o "$probe" >/dev/null 2>&1; then
    echo "clang++ cannot build libFuzzer targets here: fuzz run skipped"
    exit 77
fi

binary="$work/fuzz_decode"
sources="$source_root/common/utf8.cpp $source_root/proto/wire.cpp $source_root/proto/codec.cpp $source_root/tests/proto/fuzz_decode.cpp"
stale=0
[ -x "$binary" ] || stale=1
for file in $sources "$source_root"/common/*.hpp "$source_root"/proto/*.hpp "$source_root"/tests/proto/fuzz_types.hpp; do
    [ "$file" -nt "$binary" ] && stale=1
done
if [ "$stale" = 1 ]; then
    # shellcheck disable=SC2086
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$source_root" -I"$source_root/tests/proto" $sources -o "$binary.new"
    mv "$binary.new" "$binary"
fi

corpus="$work/corpus"
rm -rf "$corpus"
"$seed_writer" "$corpus"
exec "$binary" -runs=300000 -max_total_time=25 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus"
