#!/usr/bin/env bash
# Runs a command under a private Xvfb server. The server picks a free display itself (-displayfd), so
# runs started side by side never share a server, and only holders of its fresh cookie may connect.
set -euo pipefail
dir=$(mktemp -d)
server=""
cleanup() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
xauth -q -f "$dir/server" add :0 . "$cookie" 2>/dev/null
Xvfb -displayfd 3 -auth "$dir/server" -nolisten tcp -screen 0 1920x1080x24 3>"$dir/display" 2>"$dir/log" &
server=$!
for _ in $(seq 1 100); do
  [[ -s "$dir/display" ]] && break
  sleep 0.1
done
display=$(head -n1 "$dir/display" | tr -d ' \n')
if [[ -z "$display" ]]; then
  cat "$dir/log" >&2
  echo "xvfb_run: the X server did not start" >&2
  exit 1
fi
export DISPLAY=":$display" XAUTHORITY="$dir/client"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie" 2>/dev/null
set +e
"$@"
status=$?
set -e
exit "$status"
