#!/usr/bin/env bash
# Opens the API page in headless Chromium against the given test server and checks that the page
# lists every operation of the OpenAPI document. Exits 77 (skipped) when Chromium is missing.
# Usage: api_page_browser_check.sh <api page test server>
set -euo pipefail

server=$1
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "chromium is not installed: browser check skipped"
  exit 77
fi

# A directory of its own under the test's working directory (the build tree), not in the shared /tmp.
work="$(mktemp -d "$PWD/run.XXXXXX")"
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The files exist before the poll below reads them: the background job opens them only once it runs.
: >"$work/server.out"
: >"$work/server.err"
"$server" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

port=
for _ in $(seq 300); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/server.out")
  if [ -n "$port" ]; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the test server did not start"
  cat "$work/server.err"
  exit 1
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

failures=0
# shellcheck source=api_page_expectations.sh
. "$(dirname "$0")/api_page_expectations.sh"
check_api_page_dom "$work/dom.html" || failures=$?

if [ "$failures" -ne 0 ]; then
  echo "browser check failed; page text:"
  head -c 4000 "$work/dom.html"
  exit 1
fi
echo "the API page lists all 8 operations"
