#!/usr/bin/env bash
# scripts/test's arguments: an argument it does not know is refused (status 2 and its usage) before
# anything is installed or built, while the ctest options it knows and anything after `--` get as
# far as the installation. A copy of the script runs beside a stand-in scripts/setup that reports
# and stops, so that no case installs, builds or runs anything.
#
# Usage: test_script_test.sh SOURCE_DIR
set -uo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/scripts"
cp "$root/scripts/test" "$work/scripts/test"
printf '#!/usr/bin/env bash\necho "setup reached"\nexit 3\n' >"$work/scripts/setup"
chmod +x "$work/scripts/test" "$work/scripts/setup"

failures=0
# Every option the script accepts, as its list of cases names them: its usage line lists each.
mapfile -t options < <(sed -n '/case "\${arguments\[index\]}" in/,/^    \*)/p' "$root/scripts/test" |
  grep -E '^[[:space:]]+-' | grep -oE -- '-{1,2}[A-Za-z][A-Za-z-]*' | sort -u)
if [ "${#options[@]}" -lt 10 ]; then
  echo "FAIL: found only ${#options[@]} options in the script's list of cases: ${options[*]}" >&2
  failures=$((failures + 1))
fi
# Each case: the expected status (2: refused, 3: reached the stand-in setup), then the arguments.
while IFS='|' read -r expected arguments; do
  # shellcheck disable=SC2086
  out="$(bash "$work/scripts/test" $arguments 2>&1)"
  status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL [$arguments]: status $status, not $expected: $out" >&2
    failures=$((failures + 1))
  elif [ "$expected" -eq 2 ] && [[ "$out" != *"usage: scripts/test "* || "$out" == *"setup reached"* ]]; then
    echo "FAIL [$arguments]: refused without its usage, or after the setup: $out" >&2
    failures=$((failures + 1))
  elif [ "$expected" -eq 2 ]; then
    for option in "${options[@]}"; do
      if ! grep -qE -- "(^|[[ ])$option([] ]|$)" <<<"$out"; then
        echo "FAIL [$arguments]: the usage does not list $option: $out" >&2
        failures=$((failures + 1))
      fi
    done
  fi
done <<'CASES'
3|
3|-R relay --output-on-failure -j4
3|-Rrelay -E slow --repeat until-pass:2 --timeout 30
3|-N -L main -LE long
3|-- --schedule-random
3|-Q --quiet --tests-regex relay --exclude-regex=slow --parallel 2 --show-only --verbose --extra-verbose
2|--bogus
2|relay
2|-R
2|--output-on-failure --rerun
CASES

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "scripts/test: its arguments are checked"
