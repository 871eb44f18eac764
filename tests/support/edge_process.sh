# Sourced by the shell tests that run the real edge binary: a work directory under the build tree
# (not the shared /tmp), process stops that never wait past a stuck child, the example backend
# program, and the edge started on a loopback port of its choosing with the example configuration.
# The sourcing script sets `edge_binary` and `examples` (and `work_prefix` if it likes) first.

command -v curl >/dev/null || { echo "curl is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is not installed"; exit 77; }

work="$(mktemp -d "$PWD/${work_prefix:-run}.XXXXXX")"
backend_pid=""
edge_pid=""

# Stops a process, and kills it when it has not ended within five seconds, so that a failing run
# never waits for the test's timeout.
stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  for pid in $edge_pid $backend_pid; do stop "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
# The logs a failure shows, in $work: the sourcing script may name others (relay.log, ...).
logs_shown="${logs_shown:-edge.log backend.err}"
fail() {
  echo "FAILED: $*" >&2
  for log in $logs_shown; do
    [ -e "$work/$log" ] || continue
    echo "--- $log" >&2
    cat "$work/$log" >&2 || true
  done
  exit 1
}
# A command that fails under `set -e` ends the test: name it, rather than end without a word.
trap 'fail "line $LINENO: \"$BASH_COMMAND\" failed with status $?"' ERR

# logged_value FILE SED_SCRIPT: the first value the sed script prints from FILE, waiting up to ten
# seconds for it to be logged (the file may not exist yet); empty when it never is.
logged_value() {
  local value=""
  for _ in $(seq 1 200); do
    value="$(sed -n "$2" "$1" 2>/dev/null | head -n 1 || true)"
    [ -n "$value" ] && break
    sleep 0.05
  done
  printf '%s' "$value"
}

# wait_ready BASE PID NAME: waits up to twenty seconds for the edge at BASE to report ready; fails
# when it does not or when the process PID ends first.
wait_ready() {
  for _ in $(seq 1 400); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1/health/ready")" = 200 ] && return 0
    kill -0 "$2" 2>/dev/null || fail "the $3 ended at start"
    sleep 0.05
  done
  fail "the $3 did not report ready"
}

# start_example_backend BACKEND_BINARY DATA_FILE: sets backend_pid and address.
start_example_backend() {
  "$1" "$2" >"$work/backend.out" 2>"$work/backend.err" &
  backend_pid=$!
  address="$(logged_value "$work/backend.out" 's/^fake backend listening on \([^ ]*\).*/\1/p')"
  [ -n "$address" ] || fail "the fake backend did not start"
}

# The example's own edge client.
client_id=3f6c1a52-8d4e-4b7a-9c2f-5e8d1b6a7c30
client_secret=example-edge-secret

# switch_off_new_checkout DATA_FILE [KEY]: turns the example flag new-checkout off in the example
# backend's data file, and removes flag KEY when given. The file is replaced in one step, so the
# backend never reads half of it.
switch_off_new_checkout() {
  python3 - "$1" "${2:-}" <<'PY'
import json, sys
path, removed = sys.argv[1], sys.argv[2]
with open(path) as f:
    data = json.load(f)
data["flags"] = [f for f in data["flags"] if f["key"] != removed]
for flag in data["flags"]:
    if flag["key"] == "new-checkout":
        flag["active"] = False
with open(path + ".new", "w") as f:
    json.dump(data, f)
PY
  mv "$1.new" "$1"
}

# new_checkout_value BASE: the value the edge at BASE answers for new-checkout (user-1 in NL) over
# OFREP, as JSON.
new_checkout_value() {
  curl -sS -H "Authorization: Bearer $client_id.$client_secret" -H 'Content-Type: application/json' \
    --data-binary '{"context":{"targetingKey":"user-1","country":"NL"}}' "$1/ofrep/v1/evaluate/flags/new-checkout" |
    python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin).get("value")))'
}

# new_checkout_switched_off BASE: whether the edge at BASE answers new-checkout as off within ten
# seconds.
new_checkout_switched_off() {
  for _ in $(seq 1 200); do
    [ "$(new_checkout_value "$1")" = false ] && return 0
    sleep 0.05
  done
  return 1
}

# start_edge [NAME=VALUE ...]: starts the edge in $work with the example configuration, its client
# and the given environment (EDGE_BACKEND_GRPC among it) on HTTP port 0; sets edge_pid, and port and
# base once the edge has logged the port it bound. The edge logs to $work/edge.log, or to the file
# that `edge_log` names in $work.
start_edge() {
  cat >"$work/logging.yaml" <<'YAML'
appenders:
  stdout:
    kind: console
    stream: stdout
    encoder: {kind: pattern, pattern: "{l} {t} - {m}{n}"}
root: {level: info, appenders: [stdout]}
YAML
  local log="$work/${edge_log:-edge.log}"
  (cd "$work" && exec env EDGE_CONFIG_FILE="$examples/config.toml" EDGE_HTTP_ADDR="127.0.0.1:0" \
     EDGE_CLIENT_ID="$client_id" EDGE_CLIENT_SECRET="$client_secret" "$@" "$edge_binary" >"$log" 2>&1) &
  edge_pid=$!
  port=""
  for _ in $(seq 1 600); do
    port="$(sed -n 's/.*HTTP listener bound to 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" 2>/dev/null | head -n 1 || true)"
    [ -n "$port" ] && break
    kill -0 "$edge_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$log" >&2; fail "the edge logged no bound HTTP port"; }
  base="http://127.0.0.1:$port"
}
