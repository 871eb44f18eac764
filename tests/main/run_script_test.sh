#!/usr/bin/env bash
# scripts/run in each of its modes against an existing build (nothing installed or built), on free
# loopback ports: it prints the commands once its edges answer, says what is true in that mode, the
# bootstrap edge answers without waiting for a backend, a changed flag reaches the relay's child, and
# SIGTERM to the script alone ends every process it started, the edges having delivered what they
# held, leaving the ports free.
#
# With `taken-port`: while another program holds the HTTP port and answers there as a ready edge
# would, scripts/run --relay fails plainly (naming its relay edge, the status and its log) instead of
# taking that answer for its own edge's, and starts no child edge.
#
# Usage: run_script_test.sh SOURCE_DIR BUILD_DIR [taken-port]
set -uo pipefail
root="$1"
build="$2"
case_name="${3:-modes}"
work="$(mktemp -d)"
failures=0
script_pid=""
occupant_pid=""

fail() {
  echo "FAIL [${mode:-normal}]: $*" >&2
  failures=$((failures + 1))
}

# A free port below the kernel's ephemeral range: the fake backends of the tests running beside this
# one bind port 0 and their clients dial out, both from that range, so they never take a port chosen
# here between this check and the script's bind.
free_port() {
  python3 - <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
candidates = range(10000, low) if low > 11000 else range(0, 1)
for _ in range(200):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", random.choice(candidates)))
        print(s.getsockname()[1])
        break
    except OSError:
        pass
    finally:
        s.close()
PY
}

# The processes of the session the script runs in (the script leads it), itself included.
session_pids() { pgrep -s "$1" 2>/dev/null || true; }

# Ends whatever the test itself started and still runs: only processes of the script's own session.
cleanup() {
  if [ -n "$script_pid" ]; then
    local left
    left="$(session_pids "$script_pid")"
    # shellcheck disable=SC2086
    [ -n "$left" ] && kill -KILL $left 2>/dev/null
  fi
  [ -n "$occupant_pid" ] && { kill -KILL "$occupant_pid" && wait "$occupant_pid"; } 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 tenths of a second for the command to succeed.
wait_for() {
  local tenths="$1"
  shift
  for _ in $(seq 1 "$tenths"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# OFREP evaluation of new-checkout on the address; further arguments go to curl.
ofrep_single() {
  local address="$1"
  shift
  curl -fsS --max-time 10 "$@" -X POST "http://$address/ofrep/v1/evaluate/flags/new-checkout" \
    -H 'Authorization: Bearer 3f6c1a52-8d4e-4b7a-9c2f-5e8d1b6a7c30.example-edge-secret' \
    -H 'Content-Type: application/json' -d '{"context":{"targetingKey":"user-1","country":"NL"}}'
}
answers_with() { [[ "$(ofrep_single "$1" 2>/dev/null)" == *"$2"* ]]; }
# Without a backend the first check of an SDK key waits for the backend calls' retries to fail.
answers_within() {
  local deadline=$((SECONDS + $3))
  until answers_with "$1" "$2"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
printed() { grep -q -- "$1" "$out"; }
session_is_empty() { [ -z "$(session_pids "$script_pid")" ]; }
nothing_listens() { ! curl -s -o /dev/null --max-time 1 "http://$1/health/live"; }

if [ "$case_name" = taken-port ]; then
  mode=--relay
  http="127.0.0.1:$(free_port)"
  child="127.0.0.1:$(free_port)"
  relay="127.0.0.1:$(free_port)"
  out="$work/out-taken.txt"
  # Another run's edge, as far as a readiness check can tell: it holds the port and answers 200.
  python3 - "${http##*:}" >"$work/occupant.txt" 2>&1 <<'PY' &
import http.server, sys
class Ready(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Ready)
print("holding", flush=True)
server.serve_forever()
PY
  occupant_pid=$!
  wait_for 100 grep -q holding "$work/occupant.txt" || { echo "FAIL: the port holder did not start" >&2; exit 1; }

  setsid env QUENNET_BUILD_DIR="$build" EDGE_HTTP_ADDR="$http" CHILD_HTTP_ADDR="$child" RELAY_GRPC_ADDR="$relay" \
    bash "$root/scripts/run" --relay </dev/null >"$out" 2>&1 &
  script_pid=$!
  script_ended() { ! kill -0 "$script_pid" 2>/dev/null; }
  if ! wait_for 900 script_ended; then
    fail "scripts/run still runs while its port is taken"
  fi
  status=0
  wait "$script_pid" || status=$?
  [ "$status" -ne 0 ] || fail "scripts/run ended with status 0 while its port was taken"
  message="$(grep '^scripts/run: the relay edge (.*) ended during start-up with status 1; its log: ' "$out")"
  if [ -z "$message" ]; then
    fail "no plain message naming the relay edge, its status and its log"
  else
    log="${message##*its log: }"
    grep -q "Cannot bind HTTP address $http: Address already in use" "$log" 2>/dev/null ||
      fail "the named log $log does not say why the relay ended"
    rm -rf "$(dirname "$log")"
  fi
  printed 'Evaluate a flag with OFREP' && fail "the commands were printed for an edge that is not the script's"
  printed '^\[child\]' && fail "a child edge was started against the relay that ended"
  wait_for 100 session_is_empty || fail "left behind: $(ps -o pid=,args= -s "$script_pid" | tr '\n' ';')"
  if [ "$failures" -gt 0 ]; then
    cat "$out" >&2
    echo "$failures failure(s)" >&2
    exit 1
  fi
  echo "scripts/run: a taken port ends it plainly"
  exit 0
fi

for mode in "" --bootstrap --relay; do
  http="127.0.0.1:$(free_port)"
  child="127.0.0.1:$(free_port)"
  relay="127.0.0.1:$(free_port)"
  out="$work/out${mode}.txt"
  # A session of its own, so that everything the script starts can be found by the session id.
  setsid env QUENNET_BUILD_DIR="$build" EDGE_HTTP_ADDR="$http" CHILD_HTTP_ADDR="$child" RELAY_GRPC_ADDR="$relay" \
    bash "$root/scripts/run" $mode </dev/null >"$out" 2>&1 &
  script_pid=$!

  # The script prints its commands, then what is true in its mode: its last line is waited for, so
  # that no text is looked for before it is written.
  case "$mode" in
    --bootstrap) last_line='and start it again' ;;
    *) last_line='EDITOR ' ;;
  esac
  if ! wait_for 900 printed 'Evaluate a flag with OFREP' || ! wait_for 100 printed "$last_line"; then
    fail "no commands printed"
    cat "$out" >&2
  else
    if [ "$mode" = --bootstrap ]; then
      # The first check of the SDK key fails over to the signed file's clients without waiting for
      # backend retries, whose pauses alone would take 3.5 s.
      took="$(ofrep_single "$http" -o /dev/null -w '%{time_total}' 2>/dev/null)"
      awk -v took="${took:-99}" 'BEGIN { exit !(took < 3.4) }' ||
        fail "the first answer without a backend took ${took:-over 10} s"
    fi
    answers_within "$http" '"value":true' 30 || fail "the edge on $http does not answer new-checkout with true"
    case "$mode" in
      --bootstrap)
        printed 'No backend runs' || fail "the bootstrap text is missing"
        printed 'serves the signed file alone and follows no backend' || fail "the bootstrap mode is not told first"
        printed 'follows the backend live' && fail "the live-follow text is printed without a backend"
        ;;
      --relay)
        answers_within "$child" '"value":true' 30 || fail "the child on $child does not answer new-checkout with true"
        data_file="$(sed -n 's/^ *\$EDITOR \(.*\)$/\1/p' "$out")"
        if [ -z "$data_file" ]; then
          fail "no data file named"
        else
          python3 - "$data_file" <<'PY'
import json, sys
path = sys.argv[1]
data = json.load(open(path))
for flag in data["flags"]:
    if flag["key"] == "new-checkout":
        flag["active"] = False
json.dump(data, open(path + ".new", "w"))
PY
          mv "$data_file.new" "$data_file"
          answers_within "$child" '"value":false' 30 || fail "the change did not reach the child on $child"
        fi
        ;;
      *)
        printed 'follows the backend live' || fail "the live-follow text is missing"
        ;;
    esac
  fi

  kill -TERM "$script_pid"
  status=0
  wait "$script_pid" || status=$?
  [ "$status" -eq 143 ] || fail "scripts/run ended with status $status after SIGTERM, not 143"
  if ! wait_for 100 session_is_empty; then
    fail "left behind: $(ps -o pid=,args= -s "$script_pid" | tr '\n' ';')"
  fi
  for address in "$http" "$child"; do
    nothing_listens "$address" || fail "something still answers on $address"
  done
  # With a backend, every edge delivers what it held before it ends: a child edge stops before its
  # relay, which still forwards its last push. Without one, the events have nowhere to go.
  if [ "$mode" != --bootstrap ] && printed 'Dropped'; then
    fail "an edge dropped what it held at the stop: $(grep 'Dropped' "$out")"
  fi
  cleanup_pid="$script_pid"
  left="$(session_pids "$cleanup_pid")"
  # shellcheck disable=SC2086
  [ -n "$left" ] && kill -KILL $left 2>/dev/null
  script_pid=""
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "scripts/run: every mode stopped cleanly"
