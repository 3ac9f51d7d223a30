#!/usr/bin/env bash
# Checks fakellm's wires with the official clients:
#   check.sh <fakellm binary>
# Exits 77 (skipped) when the clients are not installed (scripts/setup does).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$1"
if [ ! -d "$here/node_modules" ] || ! command -v node >/dev/null 2>&1; then
  echo "skipped: the clients are not installed (scripts/setup installs them)"
  exit 77
fi
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
cat > "$tmp/script.json" <<'JSON'
[{"text":["Two hosts ","are \"down\"."],"calls":[{"name":"set_filter","args":{"text":"status:down"}}]}]
JSON
want='text "Two hosts "
text "are \"down\"."
call set_filter {"text":"status:down"}'
for wire in anthropic ollama openai; do
  "$bin" --wire "$wire" --script "$tmp/script.json" --key sk-check --record "$tmp/$wire.jsonl" > "$tmp/$wire.out" 2>&1 &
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
if /usr/bin/python3 -c "import google.oauth2.service_account, google.auth.transport.requests" 2>/dev/null; then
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
else
  echo "skipped vertex: python3-google-auth is not installed (scripts/setup installs it)"
fi
