#!/usr/bin/env bash
# The real edge binary following the example backend program live: it becomes ready from the
# backend's snapshot, lists every flag of its team in a bulk answer without fetching any flag on its
# own, follows a change and a removal made in the backend's data file, and stops cleanly.
# Arguments: the quennet binary, the fake backend binary, the examples directory.
set -euo pipefail
edge_binary="$(realpath "$1")"
backend_binary="$(realpath "$2")"
examples="$(realpath "$3")"

command -v curl >/dev/null || { echo "curl is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is not installed"; exit 77; }

# A directory of its own under the test's working directory (the build tree), not in the shared /tmp.
work="$(mktemp -d "$PWD/stream-run.XXXXXX")"
backend_pid=""
edge_pid=""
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
fail() {
  echo "FAILED: $*" >&2
  echo "--- edge log" >&2
  cat "$work/edge.log" >&2 || true
  echo "--- backend log" >&2
  cat "$work/backend.err" >&2 || true
  exit 1
}

# The backend watches its data file: the test edits this copy.
cp "$examples/fake_backend.json" "$work/backend.json"
"$backend_binary" "$work/backend.json" >"$work/backend.out" 2>"$work/backend.err" &
backend_pid=$!
address=""
for _ in $(seq 1 200); do
  address="$(sed -n 's/^fake backend listening on \([^ ]*\).*/\1/p' "$work/backend.out" 2>/dev/null || true)"
  [ -n "$address" ] && break
  sleep 0.05
done
[ -n "$address" ] || fail "the fake backend did not start"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
cat >"$work/logging.yaml" <<'YAML'
appenders:
  stdout:
    kind: console
    stream: stdout
    encoder: {kind: pattern, pattern: "{l} {t} - {m}{n}"}
root: {level: info, appenders: [stdout]}
YAML
client_id=3f6c1a52-8d4e-4b7a-9c2f-5e8d1b6a7c30
client_secret=example-edge-secret
(cd "$work" && EDGE_CONFIG_FILE="$examples/config.toml" EDGE_BACKEND_GRPC="$address" EDGE_HTTP_ADDR="127.0.0.1:$port" \
   EDGE_CLIENT_ID="$client_id" EDGE_CLIENT_SECRET="$client_secret" exec "$edge_binary" >"$work/edge.log" 2>&1) &
edge_pid=$!
base="http://127.0.0.1:$port"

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
python3 - "$work/backend.json" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    data = json.load(f)
data["flags"] = [f for f in data["flags"] if f["key"] != "beta-banner"]
for flag in data["flags"]:
    if flag["key"] == "new-checkout":
        flag["active"] = False
with open(path + ".new", "w") as f:
    json.dump(data, f)
PY
mv "$work/backend.json.new" "$work/backend.json"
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
