#!/usr/bin/env bash
# Starts the real edge binary in a temporary directory (a logging.yaml and EDGE_ variables, a backend
# address on which nothing listens) and opens its API page at /docs/ in headless Chromium; checks
# that the page lists every operation of the OpenAPI document that the edge serves. Exits 77
# (skipped) when Chromium is missing.
# Usage: edge_api_page_browser_check.sh <quennet binary>
set -euo pipefail

browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "chromium is not installed: browser check skipped"
  exit 77
fi

edge=$(realpath "$1")
if [ ! -x "$edge" ]; then
  echo "no edge binary at $1"
  exit 1
fi

# A directory of its own under the test's working directory (the build tree), not in the shared /tmp.
work="$(mktemp -d "$PWD/run.XXXXXX")"
edge_pid=
stop_edge() {
  if [ -n "$edge_pid" ]; then
    kill -TERM "$edge_pid" 2>/dev/null || true
    wait "$edge_pid" 2>/dev/null || true
    edge_pid=
  fi
}
cleanup() {
  stop_edge
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/logging.yaml" <<'EOF'
appenders:
  stdout:
    kind: console
    stream: stdout
    encoder:
      kind: pattern
      pattern: "{l} {t} - {m}{n}"
root:
  level: info
  appenders: [stdout]
EOF

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A port on which nothing listens, for the backend: the page needs no backend. Below the kernel's
# ephemeral range, from which the fake backends of the tests running beside this one take theirs.
backend_port=
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 12000))
  if port_is_free "$candidate"; then backend_port=$candidate; break; fi
done

# The edge binds port 0 and logs the port it was given. The files exist before the poll below reads
# them: the background job opens them only once it runs.
: >"$work/edge.out"
: >"$work/edge.err"
(
  cd "$work"
  exec env -i PATH="$PATH" HOME="$work" \
    EDGE_BACKEND_GRPC="http://127.0.0.1:$backend_port" \
    EDGE_HTTP_ADDR="127.0.0.1:0" \
    EDGE_CLIENT_ID=5f0c6e1a-2b3c-4d5e-8f90-123456789abc \
    EDGE_CLIENT_SECRET=browser-check-secret \
    EDGE_NODE_ID=browser-check \
    "$edge"
) >"$work/edge.out" 2>"$work/edge.err" &
edge_pid=$!
port=
for _ in $(seq 300); do
  port="$(sed -n 's/.*HTTP listener bound to 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/edge.out" | head -n 1)"
  if [ -n "$port" ] && curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/health/live"; then break; fi
  port=
  if ! kill -0 "$edge_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the edge did not start"
  cat "$work/edge.out" "$work/edge.err" 2>/dev/null | tail -40
  exit 1
fi

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

# What the page loads, as the edge serves it.
check_answer() {
  local path=$1 expected_type=$2 status type
  read -r status type < <(curl -s -o "$work/answer" -w '%{http_code} %{content_type}\n' --max-time 10 \
    "http://127.0.0.1:$port$path") || true
  if [ "$status" != 200 ] || [ "$type" != "$expected_type" ]; then
    fail "$path answered $status with content type '$type', not 200 with '$expected_type'"
  fi
}
check_answer /docs/ "text/html; charset=utf-8"
check_answer /docs/swagger-initializer.js "text/javascript; charset=utf-8"
check_answer /api-doc/openapi.json "application/json"
if ! grep -qF '"title":"quennet"' "$work/answer"; then
  fail "/api-doc/openapi.json is not the edge's document"
fi

# Virtual time lets the page load its scripts and the document and render before the DOM is dumped.
timeout 120 "$browser" --headless --no-sandbox --disable-gpu --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --virtual-time-budget=30000 \
  --dump-dom "http://127.0.0.1:$port/docs/" >"$work/dom.html" 2>"$work/browser.err" || {
  echo "chromium failed"
  tail -20 "$work/browser.err"
  exit 1
}

grep -qF quennet "$work/dom.html" || fail "missing from the page: quennet"
# shellcheck source=api_page_expectations.sh
. "$(dirname "$0")/api_page_expectations.sh"
faults=0
check_api_page_dom "$work/dom.html" || faults=$?
failures=$((failures + faults))

if [ "$failures" -ne 0 ]; then
  echo "browser check failed; page text:"
  head -c 4000 "$work/dom.html"
  echo
  echo "edge output:"
  tail -20 "$work/edge.out"
  exit 1
fi
echo "the edge's API page lists all 8 operations"
