#!/bin/sh
# Builds the decoder fuzz target with clang++ straight from the sources and runs it for a
# bounded number of inputs from a seed corpus of encoded messages.
# Usage: run_fuzz.sh <source root> <work directory> <seed corpus writer>
# Exits 77 (skipped) when clang++ or its fuzzing runtime is not available.
set -eu

source_root=$1
work=$2
seed_writer=$3

. "$source_root/tests/support/libfuzzer.sh"
skip_unless_libfuzzer "$work"

binary="$work/fuzz_decode"
sources="$source_root/common/utf8.cpp $source_root/proto/wire.cpp $source_root/proto/codec.cpp $source_root/tests/proto/fuzz_decode.cpp"
build_fuzz_target "$binary" "-I$source_root -I$source_root/tests/proto" "$sources" \
    "$source_root/common/*.hpp $source_root/proto/*.hpp $source_root/tests/proto/fuzz_types.hpp"

corpus="$work/corpus"
rm -rf "$corpus"
"$seed_writer" "$corpus"
# A finding must fail the test: libFuzzer's own exit code for one, 77, means "skipped" to CTest.
exec "$binary" -error_exitcode=1 -runs=300000 -max_total_time=25 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus"
