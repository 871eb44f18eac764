#!/usr/bin/env bash
# A child at a link-local address keeps its update stream past the relay's window for a first
# call: runs the relay test program's link-local test in a network namespace of its own, with
# fe80::1 on its loopback interface. Skipped (status 77) where no such namespace can be made.
# Arguments: the relay's link-local test program.
set -euo pipefail
program="$(realpath "$1")"
filter='RelayLinkLocalTest.AChildAtAScopedAddressKeepsItsStreamPastTheFirstCallWindow'
# nodad: the address is usable at once, without duplicate address detection's wait.
make_address='ip link set lo up && ip -6 addr add fe80::1/64 dev lo nodad'

skip() {
  echo "skipped: $1"
  exit 77
}
command -v unshare >/dev/null || skip "unshare is not installed"
command -v ip >/dev/null || skip "ip is not installed"
if ! reason="$(unshare -n sh -c "$make_address" 2>&1)"; then
  skip "no network namespace with a link-local address can be made here (root is needed): $reason"
fi

set +e
output="$(QUENNET_LINK_LOCAL_ADDRESS='fe80::1%lo' \
  unshare -n sh -c "$make_address"' && exec "$0" --gtest_filter="$1"' "$program" "$filter" 2>&1)"
status=$?
set -e
echo "$output"
[ "$status" = 0 ] || exit "$status"
grep -q '^\[  SKIPPED \]' <<<"$output" && skip "the test skipped itself"
grep -q '^\[  PASSED  \] 1 test' <<<"$output" || { echo "the link-local test did not run"; exit 1; }
