#!/usr/bin/env bash
# Checks fakellm's wires with the official clients:
#   check.sh <fakellm binary>
# Exits 77 (skipped) when node, npm, the clients or python3-google-auth are
# not installed (scripts/setup installs them); in CI (CI set, not "false"
# or "0") that fails instead, since there the check must run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$1"
missing() {
  case "${CI:-}" in
    "" | 0 | false) echo "skipped: $1 (scripts/setup installs it)"; exit 77 ;;
    *) echo "FAILED: $1 (scripts/setup installs it), and in CI the official-clients check must run"; exit 1 ;;
  esac
}
command -v node >/dev/null 2>&1 || missing "node is not installed"
command -v npm >/dev/null 2>&1 || missing "npm is not installed"
[ -d "$here/node_modules" ] || missing "the clients are not installed in $here/node_modules"
/usr/bin/python3 -c "import google.oauth2.service_account, google.auth.transport.requests" 2>/dev/null ||
  missing "python3-google-auth is not installed"
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
# An answer split into 7-byte writes with pings between its events and the
# counts reported twice, an HTTP error, then (where the client retries) a
# 429 with a retry-after before an answer.
answer='{"text":["Two hosts ","are \"down\"."],"calls":[{"name":"set_filter","args":{"text":"status:down"}}],
  "usage":{"input":12,"output":7},"usages":2,"split":7,"pings":true},
 {"status":400,"error":{"type":"invalid_request_error","message":"a scripted refusal"}}'
retry='{"status":429,"error":{"type":"rate_limit_error","message":"slow down"},"retry_after":1},{"text":"again"}'
echo "[$answer]" > "$tmp/ollama.json"
echo "[$answer,$retry]" > "$tmp/script.json"
cp "$tmp/script.json" "$tmp/anthropic.json"
cp "$tmp/script.json" "$tmp/openai.json"
for wire in anthropic ollama openai; do
  want='text "Two hosts "
text "are \"down\"."
call set_filter {"text":"status:down"}
usage 12 7
error 400 a scripted refusal'
  [ "$wire" = ollama ] || want+=$'\nretried "again"'
  "$bin" --wire "$wire" --script "$tmp/$wire.json" --key sk-check --record "$tmp/$wire.jsonl" > "$tmp/$wire.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    grep -q '^ready ' "$tmp/$wire.out" && break
    sleep 0.05
  done
  url="$(awk '/^ready /{print $2}' "$tmp/$wire.out")"
  [ -n "$url" ] || { echo "fakellm --wire $wire did not start:"; cat "$tmp/$wire.out"; exit 1; }
  got="$(FAKELLM_KEY=sk-check timeout 60 node "$here/check.mjs" "$wire" "$url")"
  if [ "$got" != "$want"$'\n'"ok $wire" ]; then
    printf 'check %s: want\n%s\nok %s\ngot\n%s\n' "$wire" "$want" "$wire" "$got"
    exit 1
  fi
  echo "ok $wire"
done
# Google's own client refreshes both Vertex AI credentials against /token.
mkdir "$tmp/tls"
"$bin" --wire vertex --tls "$tmp/tls" --script "$tmp/script.json" > "$tmp/vertex.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  grep -q '^ready ' "$tmp/vertex.out" && break
  sleep 0.05
done
grep -q '^ready https://' "$tmp/vertex.out" || { echo "fakellm --wire vertex did not start:"; cat "$tmp/vertex.out"; exit 1; }
for cred in service-account user-login; do
  SSL_CERT_FILE="$tmp/tls/ca.pem" timeout 60 /usr/bin/python3 "$here/google_auth.py" "$tmp/tls/$cred.json"
done
