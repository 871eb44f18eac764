#!/usr/bin/env bash
# Two real edge binaries: a relay edge following the example backend program, and a child edge whose
# backend is the relay. The child becomes ready from the relay's snapshot, answers an OFREP
# evaluation of a flag of the team as the relay does, is counted among the relay's children, follows
# a change made in the backend's data file, and leaves the relay's count when it stops. A relay
# stopped under a connected child ends cleanly, and the child goes on serving what it holds.
# Arguments: the quennet binary, the fake backend binary, the examples directory.
set -euo pipefail
edge_binary="$(realpath "$1")"
backend_binary="$(realpath "$2")"
examples="$(realpath "$3")"

logs_shown="relay.log edge.log child2.log backend.err"
work_prefix=relay-run
source "$(dirname "${BASH_SOURCE[0]}")/../support/edge_process.sh"

relay_pid=""
trap 'stop "$relay_pid"; cleanup' EXIT

# wait_snapshot LOG NAME: a child reports ready once its stream is open; its flags come with the
# snapshot that follows on that stream.
wait_snapshot() {
  for _ in $(seq 1 200); do
    grep -q "Snapshot complete" "$work/$1" && return 0
    sleep 0.05
  done
  fail "the $2 did not take the relay's snapshot"
}

cp "$examples/fake_backend.json" "$work/backend.json"
start_example_backend "$backend_binary" "$work/backend.json"

# The relay binds a port of its choosing and names it: a port merely free a moment ago could be
# taken by a test running beside this one.
edge_log=relay.log start_edge EDGE_BACKEND_GRPC="$address" EDGE_NODE_ID=relay-1 EDGE_RELAY__ENABLED=true \
  EDGE_RELAY__GRPC_ADDR="127.0.0.1:0" EDGE_RELAY__ALLOW_INSECURE=true
relay_pid=$edge_pid
relay_base=$base
edge_pid=""
wait_ready "$relay_base" "$relay_pid" relay
for _ in $(seq 1 200); do
  grep -q "Relay status from backend: registered=true" "$work/relay.log" && break
  sleep 0.05
done
grep -q "Relay status from backend: registered=true" "$work/relay.log" || fail "the backend did not register the relay"
relay_grpc_port="$(logged_value "$work/relay.log" 's/.*Relay gRPC listening on 127\.0\.0\.1:\([0-9][0-9]*\) (plaintext).*/\1/p')"
[ -n "$relay_grpc_port" ] || fail "no listening line"

start_edge EDGE_BACKEND_GRPC="http://127.0.0.1:$relay_grpc_port" EDGE_NODE_ID=child-1
wait_ready "$base" "$edge_pid" child
wait_snapshot edge.log child
grep -q "Relay child connected: client=$client_id node='child-1'" "$work/relay.log" || fail "the relay did not admit the child"
detail="$(curl -sS "$relay_base/health/detail")"
printf '%s' "$detail" | grep -q '"relay":{"children":1,' || fail "relay health detail: $detail"

from_relay="$(new_checkout_value "$relay_base")"
from_child="$(new_checkout_value "$base")"
[ "$from_child" = true ] || fail "the child answers new-checkout with [$from_child]"
[ "$from_child" = "$from_relay" ] || fail "the child answers [$from_child], the relay [$from_relay]"
grep -q "NOT in cache" "$work/edge.log" && fail "the child fetched a flag instead of taking it from the relay's stream"

# A change at the backend reaches the child through the relay.
switch_off_new_checkout "$work/backend.json"
new_checkout_switched_off "$base" || fail "the child did not follow the backend's change: $(new_checkout_value "$base")"

kill -TERM "$edge_pid"
wait "$edge_pid" && status=0 || status=$?
edge_pid=""
[ "$status" = 0 ] || fail "the child's exit status after SIGTERM: $status"
# The relay lets the child go.
left=""
for _ in $(seq 1 200); do
  curl -s "$relay_base/health/detail" | grep -q '"relay":{"children":0,' && { left=yes; break; }
  sleep 0.05
done
[ -n "$left" ] || fail "the relay still counts the child: $(curl -s "$relay_base/health/detail")"
grep -q "Relay child stream ended: client=$client_id node='child-1'" "$work/relay.log" || fail "no line for the child's end"

# A relay stopped under a connected child ends cleanly; the child keeps serving what it holds.
edge_log=child2.log start_edge EDGE_BACKEND_GRPC="http://127.0.0.1:$relay_grpc_port" EDGE_NODE_ID=child-2
wait_ready "$base" "$edge_pid" "second child"
wait_snapshot child2.log "second child"
[ "$(new_checkout_value "$base")" = false ] || fail "the second child answers [$(new_checkout_value "$base")]"
kill -TERM "$relay_pid"
wait "$relay_pid" && status=0 || status=$?
relay_pid=""
[ "$status" = 0 ] || fail "the relay's exit status after SIGTERM with a child connected: $status"
# Its SDK key was verified before: the verdict is kept.
[ "$(new_checkout_value "$base")" = false ] || fail "the second child answers [$(new_checkout_value "$base")] once the relay is gone"
kill -TERM "$edge_pid"
wait "$edge_pid" && status=0 || status=$?
edge_pid=""
[ "$status" = 0 ] || fail "the second child's exit status after SIGTERM: $status"
echo "relay process run passed"
