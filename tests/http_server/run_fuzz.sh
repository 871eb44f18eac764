#!/bin/sh
# Builds the request-reading fuzz target with clang++ straight from the sources and runs it for a
# bounded number of inputs from a seed corpus of requests.
# Usage: run_fuzz.sh <source root> <work directory> [runs] [seconds]
# Exits 77 (skipped) when clang++ or its fuzzing runtime is not available.
set -eu

source_root=$1
work=$2
runs=${3:-300000}
seconds=${4:-60}

. "$source_root/tests/support/libfuzzer.sh"
skip_unless_libfuzzer "$work"

binary="$work/fuzz_request_reading"
sources="$source_root/src/http_server/request_reading.cpp $source_root/src/http_server/head_memory.cpp $source_root/src/text/text.cpp $source_root/common/utf8.cpp $source_root/tests/http_server/fuzz_request_reading.cpp"
build_fuzz_target "$binary" "-I$source_root/src -I$source_root" "$sources" "$source_root/src/http_server/detail/request_reading.hpp $source_root/src/http_server/head_memory.hpp"

# Seeds: piece sizes, then requests of each framing, pipelined, cut and malformed.
corpus="$work/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
seed() {
    printf '%b' "$2" >"$corpus/$1"
}
seed chunked '\001\002\003\004\005\006\007\010POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n'
seed chunked-whole '\377\377\377\377\377\377\377\377POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'
seed last-chunk-cut '\100\000\000\000\100\000\000\000POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n'
seed trailers '\000\000\000\000\000\000\000\000POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n'
seed length '\020\020\020\020\020\020\020\020POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /y HTTP/1.1\r\nHost: x\r\n\r\n'
seed pipelined '\007\007\007\007\007\007\007\007GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.0\r\n\r\n'
seed expect '\050\050\050\050\050\050\050\050POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok'
# A finding exits 1, not libFuzzer's own 77, which the test runner would take for "skipped".
exec "$binary" -error_exitcode=1 -artifact_prefix="$work/" -runs="$runs" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus"
