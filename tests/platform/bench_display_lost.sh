#!/usr/bin/env bash
# bench-pipeline on a display that goes away while its capture and JPEG threads run: it must end
# at once, saying why, instead of waiting for a frame that never comes.
# Usage: bench_display_lost.sh BENCH_PIPELINE
set -euo pipefail
bench=$1
work=$(mktemp -d)
xvfb_pid="" bench_pid=""
cleanup() {
  [[ -n "$bench_pid" ]] && kill -9 "$bench_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill -9 "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/fd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/fd" 2>"$work/xvfb.log" &
xvfb_pid=$!
read -r -t 20 display <"$work/fd"

DISPLAY=":$display" "$bench" --seconds 2 >"$work/out" 2>"$work/err" &
bench_pid=$!
# The threads run once the bench holds four connections to the server: its own, the capturer of
# the stages alone, and the stream's capturer with the one that changes the picture.
connections() { find "/proc/$bench_pid/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
until [[ $(connections) -ge 4 ]]; do
  kill -0 "$bench_pid" 2>/dev/null || { echo "the bench ended before its threads ran" >&2; cat "$work/err" >&2; exit 1; }
  sleep 0.01
done
kill -9 "$xvfb_pid"
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""

# Its own time limit is 8 s (four times --seconds); far less is expected.
status=0
deadline=$((SECONDS + 30))
while kill -0 "$bench_pid" 2>/dev/null && [[ $SECONDS -lt $deadline ]]; do
  sleep 0.05
done
if kill -0 "$bench_pid" 2>/dev/null; then
  echo "bench-pipeline still runs 30 s after its display went away" >&2
  exit 1
fi
wait "$bench_pid" || status=$?
bench_pid=""
if [[ $status -ne 1 ]] || ! grep -q "the display went away" "$work/err"; then
  echo "bench-pipeline ended with status $status:" >&2
  cat "$work/err" >&2
  exit 1
fi
echo "bench-pipeline ended: $(tail -1 "$work/err")"
