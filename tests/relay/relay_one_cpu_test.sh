#!/usr/bin/env bash
# A relay edge that sees one CPU, as on a one-CPU host (one runtime thread, one HTTP worker), with a
# child edge connected: SIGTERM ends it within a few seconds with status 0, and it writes its final
# local snapshot on the way out.
# Arguments: the quennet binary, the fake backend binary, the examples directory, the library that
# makes a process see one CPU.
set -euo pipefail
edge_binary="$(realpath "$1")"
backend_binary="$(realpath "$2")"
examples="$(realpath "$3")"
one_cpu="$(realpath "$4")"

logs_shown="relay.log edge.log backend.err"
work_prefix=relay-one-cpu
source "$(dirname "${BASH_SOURCE[0]}")/../support/edge_process.sh"

relay_pid=""
trap 'stop "$relay_pid"; cleanup' EXIT
# The IPv4 sockets listening on a local TCP port: the HTTP server has one per worker.
listeners_on() {
  local hex
  hex="$(printf '%04X' "$1")"
  awk -v port="$hex" '$4 == "0A" { split($2, local_address, ":"); if (local_address[2] == port) n++ } END { print n + 0 }' \
    /proc/net/tcp
}

[ "$(LD_PRELOAD="$one_cpu" getconf _NPROCESSORS_ONLN)" = 1 ] || fail "the library does not make a process see one CPU"
# A sanitizer's runtime must come first among the preloaded libraries.
preload="$one_cpu"
sanitizer_runtime="$(ldd "$edge_binary" | sed -n 's/^[[:space:]]*lib[at]san[^ ]* => \([^ ]*\) .*/\1/p' | head -n 1)"
[ -n "$sanitizer_runtime" ] && preload="$sanitizer_runtime:$one_cpu"

cp "$examples/fake_backend.json" "$work/backend.json"
start_example_backend "$backend_binary" "$work/backend.json"

mkdir "$work/snapshots"
# Writes only at start and at the end: the periodic writer waits an hour.
edge_log=relay.log start_edge LD_PRELOAD="$preload" EDGE_BACKEND_GRPC="$address" EDGE_NODE_ID=relay-1 \
  EDGE_RELAY__ENABLED=true EDGE_RELAY__GRPC_ADDR="127.0.0.1:0" EDGE_RELAY__ALLOW_INSECURE=true \
  EDGE_SNAPSHOT__DIR="$work/snapshots" EDGE_SNAPSHOT__WRITE_INTERVAL_SECS=3600
relay_pid=$edge_pid
relay_base=$base
relay_port=$port
edge_pid=""
wait_ready "$relay_base" "$relay_pid" relay
[ "$(listeners_on "$relay_port")" = 1 ] || fail "the relay runs $(listeners_on "$relay_port") HTTP workers, not one"
relay_grpc_port="$(logged_value "$work/relay.log" 's/.*Relay gRPC listening on 127\.0\.0\.1:\([0-9][0-9]*\) (plaintext).*/\1/p')"
[ -n "$relay_grpc_port" ] || fail "no listening line"
snapshot=""
for _ in $(seq 1 200); do
  snapshot="$(find "$work/snapshots" -type f -name 'local-*.ksn' -print -quit)"
  [ -n "$snapshot" ] && break
  sleep 0.05
done
[ -n "$snapshot" ] || fail "the relay wrote no local snapshot after its first full one: $(ls -la "$work/snapshots")"

start_edge EDGE_BACKEND_GRPC="http://127.0.0.1:$relay_grpc_port" EDGE_NODE_ID=child-1
wait_ready "$base" "$edge_pid" child
grep -q "Relay child connected: client=$client_id node='child-1'" "$work/relay.log" || fail "the relay did not admit the child"

# A change at the backend that only the final write can bring into the snapshot.
written="$(sha256sum <"$snapshot")"
switch_off_new_checkout "$work/backend.json"
new_checkout_switched_off "$base" || fail "the change did not reach the child through the relay"
[ "$(sha256sum <"$snapshot")" = "$written" ] || fail "the relay wrote its snapshot before it was stopped"

signalled_at="$(date +%s%N)"
kill -TERM "$relay_pid"
status=""
for _ in $(seq 1 300); do
  kill -0 "$relay_pid" 2>/dev/null || { wait "$relay_pid" && status=0 || status=$?; break; }
  sleep 0.05
done
[ -n "$status" ] || fail "the relay is still running 15 s after SIGTERM"
stopped_ms=$(( ($(date +%s%N) - signalled_at) / 1000000 ))
relay_pid=""
[ "$status" = 0 ] || fail "the relay's exit status after SIGTERM with a child connected: $status"
[ "$(sha256sum <"$snapshot")" != "$written" ] || fail "the relay did not write its final local snapshot"
grep -q "did not finish within" "$work/relay.log" && fail "a step of the relay's stop ran out of time"
echo "one-CPU relay stop passed: the relay ended ${stopped_ms} ms after SIGTERM"
