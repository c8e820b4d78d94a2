#!/usr/bin/env bash
# Runs Parlox locally: builds it, starts parlox-server on loopback with the demo accounts
# (10001/alice1, 10002/bob2, 10003/carol3, all friends) and opens two client windows, for
# alice and bob, with the ID filled in. Each demo client keeps its settings and data under
# build/demo/<name>/, so your own Parlox settings are never read or written.
#   PARLOX_PORT=N            root/account/record port on 127.0.0.1 (default 8080)
#   PARLOX_DEMO_CLIENTS=N    how many client windows: 2 (default), 1 (alice only) or 0
#   PARLOX_EMOJI_IMAGES=0    do not make the emoji images (made once, when npm is present)
# The server stops when the last client window has closed, or on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

port=${PARLOX_PORT:-8080}
clients=${PARLOX_DEMO_CLIENTS:-2}
case "$clients" in
  0 | 1 | 2) ;;
  *) echo "run.sh: PARLOX_DEMO_CLIENTS must be 0, 1 or 2" >&2; exit 2 ;;
esac

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target parlox-server parlox
# The emoji images are data beside the program (the chooser shows the list without them).
# They are made once from their published sources and cached; skipped when the tools are
# missing or PARLOX_EMOJI_IMAGES=0.
emoji=build/app/emoticons/Twemoji/72x72
if [ "${PARLOX_EMOJI_IMAGES:-1}" != 0 ] && [ -x scripts/emoji-images.sh ] && [ ! -d "$emoji" ] \
   && command -v npm >/dev/null && command -v rsvg-convert >/dev/null; then
  scripts/emoji-images.sh "$emoji" || echo "run.sh: no emoji images this time (see above)" >&2
fi

demo=$PWD/build/demo
mkdir -p "$demo/server"
db=$demo/server/demo.db
build/server/parlox-server demo-seed --db "$db"

pids=()
server=
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$server" ]; then
    kill -TERM "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

ready=$demo/server/listening
rm -f "$ready"
build/server/parlox-server serve --db "$db" --listen "127.0.0.1:$port" >"$ready" &
server=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$ready" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { echo "run.sh: parlox-server did not start (is port $port in use? set PARLOX_PORT)" >&2; exit 1; }
  sleep 0.1
done

# Sets key=value in the [General] group of a demo client's own settings file.
set_key() {
  local file=$1 key=$2 value=$3
  if grep -q "^$key=" "$file"; then
    sed -i "s|^$key=.*|$key=$value|" "$file"
  else
    sed -i "/^\[General\]/a $key=$value" "$file"
  fi
}

# Starts one demo client: its settings (root server, last user, data directory) live in
# build/demo/<name>/, which the XDG variables point the client at. The place (Qt's standard
# -geometry option, X11 only) keeps the two windows side by side instead of stacked.
start_client() {
  local name=$1 id=$2 place=$3
  local home=$demo/$name
  local conf=$home/config/Parlox/Desktop.conf
  mkdir -p "$(dirname "$conf")" "$home/data/parlox"
  grep -q '^\[General\]' "$conf" 2>/dev/null || printf '[General]\n' >>"$conf"
  set_key "$conf" root_server "\"127.0.0.1,$port\""
  set_key "$conf" last_user "$id"
  grep -q '^record_path=' "$conf" || set_key "$conf" record_path "$home/data/parlox"
  XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
    build/app/parlox -geometry "$place" &
  pids+=($!)
}

echo
echo "parlox-server is running on 127.0.0.1:$port (database $db)"
echo "Demo accounts (ID / password), all friends of each other:"
echo "  10001 / alice1    10002 / bob2    10003 / carol3"
if [ "$clients" -eq 0 ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  [ "$clients" -eq 0 ] || echo "No display to open the client windows on."
  echo "Press Ctrl-C to stop the server."
  wait "$server"
  exit 0
fi
start_client alice 10001 +60+80
echo "Opened a window for alice: type the password alice1 and press Return."
if [ "$clients" -ge 2 ]; then
  start_client bob 10002 -60+80
  echo "Opened a window for bob: type the password bob2 and press Return."
fi
echo "The server stops when the windows are closed (or on Ctrl-C)."
for p in "${pids[@]}"; do wait "$p" || true; done
pids=()
