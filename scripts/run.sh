#!/usr/bin/env bash
# Runs Parlox locally: builds it, starts parlox-server on loopback with the demo accounts
# (10001/alice1, 10002/bob2, 10003/carol3) and opens the desktop client pointed at it.
#   PARLOX_PORT=N   root/account/record port on 127.0.0.1 (default 8080)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)" --target parlox-server
port=${PARLOX_PORT:-8080}
data=${XDG_DATA_HOME:-$HOME/.local/share}/parlox-server
mkdir -p "$data"
db=$data/demo.db
build/server/parlox-server demo-seed --db "$db"

build/server/parlox-server serve --db "$db" --listen "127.0.0.1:$port" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT INT TERM

client=build/app/parlox
if cmake --build build -j"$(nproc)" --target parlox >/dev/null 2>&1 && [ -x "$client" ]; then
  # The client takes its root server ("host,port") from its global settings.
  conf=${XDG_CONFIG_HOME:-$HOME/.config}/Parlox/Desktop.conf
  mkdir -p "$(dirname "$conf")"
  touch "$conf"
  if grep -q '^root_server=' "$conf"; then
    sed -i "s/^root_server=.*/root_server=\"127.0.0.1,$port\"/" "$conf"
  elif grep -q '^\[General\]' "$conf"; then
    sed -i "/^\[General\]/a root_server=\"127.0.0.1,$port\"" "$conf"
  else
    printf '[General]\nroot_server="127.0.0.1,%s"\n' "$port" >>"$conf"
  fi
  "$client" || true
else
  echo
  echo "parlox-server is running on 127.0.0.1:$port with the demo accounts"
  echo "  10001 / alice1    10002 / bob2    10003 / carol3"
  echo "The desktop client window has not landed yet; press Ctrl-C to stop the server."
  wait "$server"
fi
