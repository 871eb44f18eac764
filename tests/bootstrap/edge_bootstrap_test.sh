#!/usr/bin/env bash
# The real edge binary with no reachable backend, started from a bootstrap snapshot that the
# snapshot tool signed from examples/fake_backend.json: it serves OFREP and /evaluate answers from
# the file and says so in its headers. Arguments: the quennet binary, the snapshot tool, the
# examples directory.
set -euo pipefail
edge_binary="$(realpath "$1")"
tool_binary="$(realpath "$2")"
examples="$(realpath "$3")"

source "$(dirname "${BASH_SOURCE[0]}")/../support/edge_process.sh"

trusted_key="$("$tool_binary" keygen "$work/signing.key")"
[ "$(stat -c %a "$work/signing.key")" = 600 ] || fail "the key file is readable by others"
[ "$("$tool_binary" trusted-key "$work/signing.key")" = "$trusted_key" ] || fail "trusted-key disagrees with keygen"
"$tool_binary" sign "$work/signing.key" "$examples/fake_backend.json" team-demo "$work/bootstrap.snap" 2>"$work/sign.err" ||
  fail "signing failed: $(cat "$work/sign.err")"

# Nothing listens on port 9 of loopback: the backend is unreachable.
start_edge EDGE_BACKEND_GRPC="http://127.0.0.1:9" \
  EDGE_SNAPSHOT__BOOTSTRAP="$work/bootstrap.snap" EDGE_SNAPSHOT__TRUSTED_KEYS="$trusted_key" \
  EDGE_SNAPSHOT__STARTUP_WAIT_SECS=0 EDGE_GRPC__CONNECT_TIMEOUT_SECS=1 EDGE_RETRY__MAX_ATTEMPTS=0
for _ in $(seq 1 400); do
  grep -q "from bootstrap snapshot $work/bootstrap.snap" "$work/edge.log" 2>/dev/null && break
  kill -0 "$edge_pid" 2>/dev/null || fail "the edge ended at start"
  sleep 0.05
done
grep -q "INFO quennet::bootstrap - Serving 3 feature(s) of team 'team-demo' from bootstrap snapshot $work/bootstrap.snap, generated" \
  "$work/edge.log" || fail "the bootstrap snapshot was not applied"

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
