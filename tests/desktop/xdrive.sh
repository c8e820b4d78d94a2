# Shell functions shared by the real-window scripts (scripts/desktop-e2e.sh and
# scripts/package-check.sh): a private X display with a window manager and a system tray, a
# server on a free loopback port, client processes with their own folders, and the X-level
# input that drives them. Source it after setting OUT (the folder for logs and screenshots).
# Everything started here is recorded and stopped again by stop_everything.

started_pids=()
shot_number=0

say() { printf '  [%3ds] %s\n' "$SECONDS" "$*"; }
fail() {
  printf 'FAILED: %s\n' "$*" >&2
  shot "failure" || true
  exit 1
}

# Polls a command until it succeeds, every 0.2 s, for at most $1 seconds. (The command is run
# anew each time; a "$(...)" in its arguments would be expanded only once.)
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

remember() { started_pids+=("$1"); }

# True when the process has ended (a child that ended stays a zombie until it is waited for).
process_gone() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -z "$state" ] || [[ "$state" == Z* ]]
}

# Stops what this script started, newest first, each before the next (the clients before the
# X server they draw on): TERM, then KILL after a grace period.
stop_everything() {
  local i pid
  for ((i = ${#started_pids[@]} - 1; i >= 0; i--)); do
    pid=${started_pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do process_gone "$pid" && break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  started_pids=()
}

# Screenshot of the whole screen as OUT/NN-name.png.
shot() {
  [ -n "${DISPLAY:-}" ] || return 0
  shot_number=$((shot_number + 1))
  import -display "$DISPLAY" -window root "$(printf '%s/%02d-%s.png' "$OUT" "$shot_number" "$1")" \
    2>/dev/null
}

# An X server of its own (the display number is whatever is free), with a session bus,
# openbox and a tint2 panel that holds a system tray.
start_desktop() {
  local tint2rc=$1 fifo=$OUT/displayfd
  rm -f "$fifo"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fifo" \
    >"$OUT/xvfb.log" 2>&1 &
  remember $!
  local number
  read -r -t 20 number <"$fifo" || fail "Xvfb did not start (see $OUT/xvfb.log)"
  rm -f "$fifo"
  export DISPLAY=:$number
  # A bus of our own, so nothing of the surrounding session (a tray watcher, a notification
  # service) changes what the clients do.
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$OUT/bus" \
    >"$OUT/dbus.log" 2>&1 &
  remember $!
  wait_until 10 test -s "$OUT/bus" || fail "no session bus"
  DBUS_SESSION_BUS_ADDRESS=$(head -1 "$OUT/bus")
  export DBUS_SESSION_BUS_ADDRESS
  HOME=$OUT/home openbox --sm-disable >"$OUT/openbox.log" 2>&1 &
  remember $!
  HOME=$OUT/home tint2 -c "$tint2rc" >"$OUT/tint2.log" 2>&1 &
  remember $!
  # The tray is ready once its manager owns the selection the clients look for.
  wait_until 20 tray_ready || fail "no system tray on $DISPLAY"
}

tray_ready() {
  xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 \
    && xdotool search --class tint2 >/dev/null 2>&1
}

# Starts a server on a free loopback port with the given database; sets SERVER_PORT.
start_server() {
  local server=$1 db=$2 log=$OUT/server.log
  "$server" serve --db "$db" --listen 127.0.0.1:0 >"$log" 2>&1 &
  remember $!
  SERVER_PID=$!
  wait_until 20 grep -q '^listening on' "$log" || fail "parlox-server did not start (see $log)"
  SERVER_PORT=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$log" | head -1)
  [ -n "$SERVER_PORT" ] || fail "no port in $log"
}

# Settings of one client: the root server, the last user and the data directory, in the
# client's own XDG folders under OUT/<name>.
prepare_client() {
  local name=$1 id=$2
  local home=$OUT/$name
  mkdir -p "$home/config/Parlox" "$home/data/parlox" "$home/cache"
  printf '[General]\nroot_server="127.0.0.1,%s"\nlast_user=%s\nrecord_path=%s\n' \
    "$SERVER_PORT" "$id" "$home/data/parlox" >"$home/config/Parlox/Desktop.conf"
}

# Starts a client with the folders of prepare_client; prints its process ID through the
# variable named by $2. Further arguments go before the program (e.g. strace).
start_client() {
  local name=$1 var=$2 program=$3
  shift 3
  local home=$OUT/$name
  mkdir -p -m 0700 "$home/runtime"
  HOME=$home XDG_RUNTIME_DIR=$home/runtime XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
    QT_QPA_PLATFORM=xcb "$@" "$program" >>"$OUT/$name.log" 2>&1 &
  local pid=$!
  remember "$pid"
  printf -v "$var" '%s' "$pid"
}

# The visible top-level window of a process whose title matches a regular expression.
# (xdotool matches names without regard to case; the check here is exact.)
window_of() {
  local pid=$1 title=$2 win
  for win in $(xdotool search --all --onlyvisible --pid "$pid" --name "$title" 2>/dev/null); do
    [[ "$(xdotool getwindowname "$win" 2>/dev/null)" =~ $title ]] && { echo "$win"; return 0; }
  done
  return 0
}

# Waits for such a window and prints its ID.
wait_window() {
  local pid=$1 title=$2 limit=${3:-30} win=
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    process_gone "$pid" && fail "process $pid ended while waiting for '$title'"
    win=$(window_of "$pid" "$title")
    [ -n "$win" ] && { echo "$win"; return 0; }
    sleep 0.2
  done
  fail "no window '$title' of process $pid after ${limit}s"
}

has_window() { [ -n "$(window_of "$1" "$2")" ]; }
no_window() { [ -z "$(window_of "$1" "$2")" ]; }

wait_no_window() {
  local pid=$1 title=$2 limit=${3:-20}
  wait_until "$limit" no_window "$pid" "$title" || fail "window '$title' stays open"
}

# Geometry of a window: sets WX WY WW WH (position of the client area on the screen, size).
# (xwininfo, because xdotool counts the frame of a reparenting window manager twice.)
geometry() {
  local info
  info=$(xwininfo -id "$1")
  WX=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
  WY=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
  WW=$(sed -n 's/^ *Width: *//p' <<<"$info")
  WH=$(sed -n 's/^ *Height: *//p' <<<"$info")
}

activate() {
  xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1"
  sleep 0.1
}

# Clicks at a point given relative to the window's client area; negative coordinates count
# from the right or bottom edge.
click_in() {
  local win=$1 x=$2 y=$3 button=${4:-1} repeat=${5:-1}
  geometry "$win"
  [ "$x" -lt 0 ] && x=$((WW + x))
  [ "$y" -lt 0 ] && y=$((WH + y))
  # (No --sync: it waits without end when the pointer is already there.)
  xdotool mousemove $((WX + x)) $((WY + y))
  sleep 0.15
  xdotool click --repeat "$repeat" --delay 80 "$button"
}

keys() { xdotool key --delay 40 "$@"; }
type_text() { xdotool type --delay 20 -- "$1"; }

# Checksum of a rectangle of a window (client-area coordinates, negative from the far edge),
# to see when what a person would look at there has changed.
region_sum() {
  local win=$1 x=$2 y=$3 w=$4 h=$5
  geometry "$win"
  [ "$x" -lt 0 ] && x=$((WW + x))
  [ "$y" -lt 0 ] && y=$((WH + y))
  import -display "$DISPLAY" -window root -crop "${w}x${h}+$((WX + x))+$((WY + y))" rgb:- \
    2>/dev/null | md5sum | cut -d' ' -f1
}

# Waits until a region differs from the checksum given.
wait_region_change() {
  local limit=$1 before=$2
  shift 2
  local deadline=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(region_sum "$@")" != "$before" ] && return 0
    sleep 0.5
  done
  return 1
}
