# Sourced by the fuzz run scripts: what building and running a libFuzzer target with clang++ straight
# from the sources takes, outside the g++ build.

# Exits 77 (skipped) when clang++ or its fuzzing runtime is not available.
skip_unless_libfuzzer() {
    work=$1
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "clang++ not found: fuzz run skipped"
        exit 77
    fi
    mkdir -p "$work"
    if ! printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
        clang++ -x c++ - -fsanitize=fuzzer -o "$work/probe" >/dev/null 2>&1; then
        echo "clang++ cannot build libFuzzer targets here: fuzz run skipped"
        exit 77
    fi
}

# build_fuzz_target <binary> <include flags> <sources> <headers>: builds the target with the
# sanitizers unless it is newer than every source and header.
build_fuzz_target() {
    binary=$1
    includes=$2
    sources=$3
    headers=$4
    stale=0
    [ -x "$binary" ] || stale=1
    for file in $sources $headers; do
        [ "$file" -nt "$binary" ] && stale=1
    done
    if [ "$stale" = 1 ]; then
        # shellcheck disable=SC2086
        clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
            $includes $sources -o "$binary.new"
        mv "$binary.new" "$binary"
    fi
}
