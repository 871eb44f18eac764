#!/usr/bin/env bash
# The real edge binary with no reachable backend, started from a bootstrap snapshot that the
# snapshot tool signed from examples/fake_backend.json: it serves OFREP and /evaluate answers from
# the file and says so in its headers. Arguments: the quennet binary, the snapshot tool, the
# examples directory.
set -euo pipefail
edge_binary="$(realpath "$1")"
tool_binary="$(realpath "$2")"
examples="$(realpath "$3")"

command -v curl >/dev/null || { echo "curl is not installed"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is not installed"; exit 77; }

work="$(mktemp -d "$PWD/run.XXXXXX")"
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
  [ -n "$edge_pid" ] && stop "$edge_pid"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  echo "--- edge log" >&2
  cat "$work/edge.log" >&2 || true
  exit 1
}

trusted_key="$("$tool_binary" keygen "$work/signing.key")"
[ "$(stat -c %a "$work/signing.key")" = 600 ] || fail "the key file is readable by others"
[ "$("$tool_binary" trusted-key "$work/signing.key")" = "$trusted_key" ] || fail "trusted-key disagrees with keygen"
"$tool_binary" sign "$work/signing.key" "$examples/fake_backend.json" team-demo "$work/bootstrap.snap" 2>"$work/sign.err" ||
  fail "signing failed: $(cat "$work/sign.err")"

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
# Nothing listens on port 9 of loopback: the backend is unreachable.
(cd "$work" && EDGE_CONFIG_FILE="$examples/config.toml" EDGE_BACKEND_GRPC="http://127.0.0.1:9" \
   EDGE_HTTP_ADDR="127.0.0.1:$port" EDGE_CLIENT_ID="$client_id" EDGE_CLIENT_SECRET="$client_secret" \
   EDGE_SNAPSHOT__BOOTSTRAP="$work/bootstrap.snap" EDGE_SNAPSHOT__TRUSTED_KEYS="$trusted_key" \
   EDGE_SNAPSHOT__STARTUP_WAIT_SECS=0 EDGE_GRPC__CONNECT_TIMEOUT_SECS=1 EDGE_RETRY__MAX_ATTEMPTS=0 \
   exec "$edge_binary" >"$work/edge.log" 2>&1) &
edge_pid=$!
for _ in $(seq 1 400); do
  grep -q "from bootstrap snapshot $work/bootstrap.snap" "$work/edge.log" 2>/dev/null && break
  kill -0 "$edge_pid" 2>/dev/null || fail "the edge ended at start"
  sleep 0.05
done
grep -q "INFO quennet::bootstrap - Serving 3 feature(s) of team 'team-demo' from bootstrap snapshot $work/bootstrap.snap, generated" \
  "$work/edge.log" || fail "the bootstrap snapshot was not applied"

base="http://127.0.0.1:$port"
call() {
  local path="$1" data="$2"
  shift 2
  status="$(curl -s -X POST -D "$work/headers" -o "$work/body" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "$data" "$@" "$base$path")"
  headers="$(tr -d '\r' <"$work/headers" | tr 'A-Z' 'a-z')"
  body="$(cat "$work/body")"
}

call /ofrep/v1/evaluate/flags/new-checkout '{"context":{"targetingKey":"user-1","country":"NL"}}' \
  -H "Authorization: Bearer $client_id.$client_secret"
[ "$status" = 200 ] || fail "OFREP answered $status: $body"
python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["value"] is True, d' "$body" || fail "OFREP body $body"
grep -q '^kestrune-config-source: bootstrap$' <<<"$headers" || fail "no bootstrap config source in: $headers"

call /evaluate '{"flagKey":"button-color","context":{"bucketingKey":"user-1"}}'
[ "$status" = 200 ] || fail "/evaluate answered $status: $body"
grep -q '#1f6feb\|#2da44e' <<<"$body" || fail "/evaluate body $body"

# A client the file does not list is not let in while the backend is away.
call /ofrep/v1/evaluate/flags/new-checkout '{"context":{"targetingKey":"user-1"}}' -H "Authorization: Bearer unknown.secret"
[ "$status" != 200 ] || fail "an unlisted client was answered"
echo "ok"
