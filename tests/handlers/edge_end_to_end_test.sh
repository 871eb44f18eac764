#!/usr/bin/env bash
# The real edge binary against the example backend program with the clients and flags of
# examples/fake_backend.json: OFREP single and bulk with its entity tag, /evaluate, a preflight and
# a refusal, then a graceful stop. Arguments: the quennet binary, the fake backend binary, the
# examples directory.
set -euo pipefail
edge_binary="$(realpath "$1")"
backend_binary="$(realpath "$2")"
examples="$(realpath "$3")"

source "$(dirname "${BASH_SOURCE[0]}")/../support/edge_process.sh"

start_example_backend "$backend_binary" "$examples/fake_backend.json"
start_edge EDGE_BACKEND_GRPC="$address"
# Ready once the backend's update stream has delivered the team's flags.
for _ in $(seq 1 400); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/health/ready")" = 200 ] &&
    curl -s "$base/health/detail" | grep -q '"featureCount":3' && break
  kill -0 "$edge_pid" 2>/dev/null || fail "the edge ended at start"
  sleep 0.05
done

# call METHOD PATH BODY [curl options...]: sets status, headers and body.
call() {
  local method="$1" path="$2" data="$3"
  shift 3
  local args=(-s -X "$method" -D "$work/headers" -o "$work/body" -w '%{http_code}' "$@")
  [ -n "$data" ] && args+=(-H 'Content-Type: application/json' --data-binary "$data")
  status="$(curl "${args[@]}" "$base$path")"
  headers="$(tr -d '\r' <"$work/headers")"
  body="$(cat "$work/body")"
}
header() { printf '%s\n' "$headers" | sed -n "s/^$1: //Ip" | head -n1; }
expect() { [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"; }
auth=(-H "Authorization: Bearer $client_id.$client_secret")
context='{"context":{"targetingKey":"user-1","country":"NL"}}'

call POST /ofrep/v1/evaluate/flags/new-checkout "$context" "${auth[@]}"
expect "$status" 200 "single flag status"
expect "$body" '{"key":"new-checkout","value":true,"reason":"TARGETING_MATCH"}' "single flag body"
expect "$(header kestrune-config-source)" stream "configuration source"

call POST /ofrep/v1/evaluate/flags/beta-banner "$context" "${auth[@]}"
expect "$body" '{"key":"beta-banner","value":true,"reason":"TARGETING_MATCH"}' "flag with a dependency"

call POST /ofrep/v1/evaluate/flags/no-such-flag "$context" "${auth[@]}"
expect "$status" 404 "unknown flag"

call POST /ofrep/v1/evaluate/flags/new-checkout "$context"
expect "$status" 401 "no SDK key"

call POST /ofrep/v1/evaluate/flags "$context" "${auth[@]}"
expect "$status" 200 "bulk status"
etag="$(header etag)"
expect "${#etag}" 64 "entity tag length"
printf '%s' "$body" | grep -Eq "^\\{\"flags\":\\[\\{\"key\":\"beta-banner\",\"value\":true,\"reason\":\"TARGETING_MATCH\"\\},\\{\"key\":\"button-color\",\"value\":\"#(1f6feb|2da44e)\",\"reason\":\"[A-Z_]+\",\"variant\":\"(blue|green)\"(,\"metadata\":\\{[^}]*\\})?\\},\\{\"key\":\"new-checkout\",\"value\":true,\"reason\":\"TARGETING_MATCH\"\\}\\],\"metadata\":\\{\"version\":\"$etag\"\\}\\}$" ||
  fail "bulk body: $body"
call POST /ofrep/v1/evaluate/flags "$context" "${auth[@]}" -H "If-None-Match: \"$etag\""
expect "$status" 304 "bulk with the entity tag"
expect "$(header etag)" "$etag" "entity tag of the 304"

call POST /evaluate '{"flagKey":"button-color","context":{"bucketingKey":"user-1"}}'
expect "$status" 200 "/evaluate status"
printf '%s' "$body" | grep -Eq '^\{"flagKey":"button-color","value":"(#1f6feb","variant":"blue|#2da44e","variant":"green)","reason":"[A-Z_]+"\}$' ||
  fail "/evaluate body: $body"

call OPTIONS /ofrep/v1/evaluate/flags "" -H 'Origin: http://localhost:3000'
expect "$status" 204 "preflight"
expect "$(header access-control-allow-origin)" "http://localhost:3000" "preflight origin"

kill -TERM "$edge_pid"
wait "$edge_pid" && edge_status=0 || edge_status=$?
edge_pid=""
expect "$edge_status" 0 "exit status after SIGTERM"
echo "end-to-end run passed"
