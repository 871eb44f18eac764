#!/usr/bin/env bash
# The real edge binary following the example backend program live: it becomes ready from the
# backend's snapshot, lists every flag of its team in a bulk answer without fetching any flag on its
# own, follows a change and a removal made in the backend's data file, and stops cleanly.
# Arguments: the quennet binary, the fake backend binary, the examples directory.
set -euo pipefail
edge_binary="$(realpath "$1")"
backend_binary="$(realpath "$2")"
examples="$(realpath "$3")"

work_prefix=stream-run
source "$(dirname "${BASH_SOURCE[0]}")/../support/edge_process.sh"

# The backend watches its data file: the test edits this copy.
cp "$examples/fake_backend.json" "$work/backend.json"
start_example_backend "$backend_binary" "$work/backend.json"
start_edge EDGE_BACKEND_GRPC="$address"

ready=""
for _ in $(seq 1 400); do
  if [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/health/ready")" = 200 ]; then ready=yes; break; fi
  kill -0 "$edge_pid" 2>/dev/null || fail "the edge ended at start"
  sleep 0.05
done
[ -n "$ready" ] || fail "the edge did not report ready"

auth=(-H "Authorization: Bearer $client_id.$client_secret" -H 'Content-Type: application/json')
context='{"context":{"targetingKey":"user-1","country":"NL"}}'
bulk() { curl -s -D "$work/headers" "${auth[@]}" --data-binary "$context" "$base/ofrep/v1/evaluate/flags"; }
keys() { python3 -c 'import json,sys; print(" ".join(sorted(f["key"] for f in json.load(sys.stdin)["flags"])))'; }
value_of() { python3 -c 'import json,sys; print(json.dumps({f["key"]: f.get("value") for f in json.load(sys.stdin)["flags"]}.get(sys.argv[1])))' "$1"; }

# Wait for the snapshot itself, not just the open stream.
listed=""
for _ in $(seq 1 200); do
  listed="$(bulk | keys)"
  [ "$listed" = "beta-banner button-color new-checkout" ] && break
  sleep 0.05
done
[ "$listed" = "beta-banner button-color new-checkout" ] || fail "bulk answer lists [$listed]"
source="$(tr -d '\r' <"$work/headers" | sed -n 's/^kestrune-config-source: //Ip')"
[ "$source" = stream ] || fail "configuration source [$source]"
grep -q 'Snapshot complete: removed 0 cached feature(s) missing from it' "$work/edge.log" || fail "no snapshot line"
detail="$(curl -s "$base/health/detail")"
printf '%s' "$detail" | grep -q '"streamConnected":true' || fail "health detail: $detail"

# Change one flag and remove another at the backend: the edge follows without a restart.
switch_off_new_checkout "$work/backend.json" beta-banner
followed=""
for _ in $(seq 1 200); do
  answer="$(bulk)"
  if [ "$(printf '%s' "$answer" | keys)" = "button-color new-checkout" ] &&
     [ "$(printf '%s' "$answer" | value_of new-checkout)" = false ]; then followed=yes; break; fi
  sleep 0.05
done
[ -n "$followed" ] || fail "the edge did not follow the backend: $(bulk)"

kill -TERM "$edge_pid"
wait "$edge_pid" && edge_status=0 || edge_status=$?
edge_pid=""
[ "$edge_status" = 0 ] || fail "exit status after SIGTERM: $edge_status"
echo "stream process run passed"
