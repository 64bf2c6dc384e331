#!/usr/bin/env bash
# The stand-alone agent and the stand-in server side by side, as a user runs them: an address it
# cannot use stops it at once, the agent shows a pairing code, pairing it brings the agent online,
# a second agent on the same configuration is refused, the agent comes back by itself after the
# server restarts, and "quit" on its console ends it.
set -euo pipefail
bin=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; for f in "$work"/*.out "$work"/*.err; do echo "--- $f"; cat "$f"; done; exit 1; }

# wait_for FILE PATTERN [COUNT]: until the file holds the pattern COUNT times (20 s at most).
wait_for() {
  local count=${3:-1}
  for _ in $(seq 200); do
    [[ $(grep -c -- "$2" "$1" 2>/dev/null || true) -ge $count ]] && return 0
    sleep 0.1
  done
  fail "no '$2' in $1"
}

start_server() {
  "$bin/rendezvous-stand-in" --listen "127.0.0.1:$1" --state "$work/state.json" \
    >"$work/server.out" 2>"$work/server.err" &
  server=$!
  pids+=("$server")
  wait_for "$work/server.out" "listening on"
  url=$(head -n 1 "$work/server.out" | awk '{print $3}')
}

# An address given on the command line and refused ends the program, without using another one.
for bad in "http://" "ftp://h" "h:99999"; do
  status=0
  "$bin/rezoza-rizoz" --config "$work/refused/config.json" --server "$bad" </dev/null \
    >"$work/refused.out" 2>&1 || status=$?
  [[ $status -ne 0 ]] || fail "--server $bad was accepted"
  grep -q "adresse invalide" "$work/refused.out" || fail "no 'adresse invalide' for $bad"
  [[ ! -e "$work/refused/config.json" ]] || fail "--server $bad wrote a configuration"
done

start_server 0
port=${url##*:}

mkfifo "$work/console"
exec 3<>"$work/console"
"$bin/rezoza-rizoz" --config "$work/agent/config.json" --server "$url" \
  <"$work/console" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
pids+=("$agent")

wait_for "$work/agent.out" "Code d'appairage : "
code=$(grep -o "Code d'appairage : [0-9]*" "$work/agent.out" | head -n 1 | awk '{print $4}')
curl -sf -X POST -H 'content-type: application/json' -d "{\"code\":\"$code\"}" \
  "$url/api/remote/pair" >/dev/null || fail "pairing refused"
wait_for "$work/agent.out" "^\[agent\] connecté à Korvash$"

if "$bin/rezoza-rizoz" --config "$work/agent/config.json" </dev/null >"$work/second.out" 2>&1; then
  fail "a second agent started on the same configuration"
fi
grep -q "L'voriz Adarir tourne déjà sur cet appareil" "$work/second.out" || fail "no lock text"

kill "$server"; wait "$server" 2>/dev/null || true
start_server "$port"
wait_for "$work/agent.out" "^\[agent\] connecté à Korvash$" 2

echo quit >&3
for _ in $(seq 100); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done
kill -0 "$agent" 2>/dev/null && fail "the agent did not end on quit"
wait "$agent" || fail "the agent ended with an error"
echo "standalone agent: ok"
