#!/usr/bin/env bash
# Real-window end-to-end run: parlox-server on a free loopback port with a fresh database,
# an X server of its own (Xvfb) with openbox and a tint2 system tray, and two parlox
# processes, alice (20001) and bob (20002), each with its own settings and data folders.
# Everything is driven through X input only, as a person would: both log in, alice asks bob
# to be friends and bob accepts from the tray pop-up, alice sends bold text with an emoji, an
# image and a file, bob answers, alice leaves a draft, quits and starts again and finds the
# history and the draft back, sends the draft, and both quit through the menu. The outcome is
# checked in what the programs leave on disk (history, received files) and in the server's
# database (nothing left waiting). Screenshots of every step land in <build>/desktop-e2e/.
#   scripts/desktop-e2e.sh [BUILD-DIR]   (default: build; needs parlox, parlox-server and
#                                         parlox-history-dump built there)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
OUT=$build/desktop-e2e
client=$build/app/parlox
server=$build/server/parlox-server
dump=$build/tests/desktop/parlox-history-dump
for program in "$client" "$server" "$dump"; do
  [ -x "$program" ] || { echo "desktop-e2e: $program is not built" >&2; exit 1; }
done

rm -rf "$OUT"
mkdir -p "$OUT/home" "$OUT/files"
# shellcheck source=../tests/desktop/xdrive.sh
source "$root/tests/desktop/xdrive.sh"
trap stop_everything EXIT
trap 'exit 130' INT TERM
# Local times in the history are compared as stored; one zone for every process.
export TZ=UTC
unset QT_QPA_PLATFORM QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS XDG_RUNTIME_DIR

ALICE=20001 BOB=20002

# ---- Coordinates in the main window, relative to its client area (negative: from the
# right or bottom edge). The window keeps them at any size: the friend side is anchored at
# the right, the formatting bar and the composer at the bottom.
FRIEND_SEARCH=(-125 -19)
FRIEND_ADD=(-19 -19)
MAIN_MENU=(-19 17)
FRIEND_ROW2=(-160 72) # the first friend, below the user's own row
BUTTON_FONT=(18 -152)
BUTTON_EMOTION=(51 -152)
BUTTON_STYLE=(329 -152) # in the font bar, once it is open
BUTTON_IMAGE=(399 -152) # shifted right while the font bar is open
BUTTON_FILE=(433 -152)
FIRST_EMOJI=(48 -327) # top-left cell of the chooser, which opens above its button
COMPOSER=(270 -84)
PASSWORD_FIELD=(250 210) # in the log-in window

# ---- Files that are sent.
image=$OUT/files/sunset.png
convert -size 120x80 gradient:orange-purple -fill white -draw 'circle 60,70 60,50' "$image"
file="$OUT/files/minutes 2026.bin"
head -c 20000 /dev/urandom >"$file"

# Logs a started client in: the ID is filled in from its settings; the password is typed.
# Sets MAIN to the main window.
log_in() {
  local pid=$1 password=$2 name=$3 login
  login=$(wait_window "$pid" '^Parlox$' 30)
  activate "$login"
  click_in "$login" "${PASSWORD_FIELD[@]}"
  type_text "$password"
  shot "$name-login"
  keys Return
  MAIN=$(wait_window "$pid" ' - Parlox$' 30)
}

# The application menu's last entry is Quit; then wait for the exit sequence to finish.
quit_by_menu() {
  local pid=$1 main=$2 name=$3 status=0
  activate "$main"
  click_in "$main" "${MAIN_MENU[@]}"
  sleep 0.3
  shot "$name-menu"
  keys Up Return
  wait_until 30 process_gone "$pid" || fail "$name did not quit through the menu"
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "$name ended with status $status (see $OUT/$name.log)"
}

# The answer box of a modal question: its default button is taken with Return.
answer() {
  local pid=$1 title=$2 key=${3:-Return} box
  box=$(wait_window "$pid" "$title" "${4:-30}")
  activate "$box"
  local name=${title//[\^\$]/}
  name=${name// /-}
  shot "${name,,}"
  keys "$key"
  wait_no_window "$pid" "$title"
}

# Types a path into the open file dialog (its file name field has the focus) and accepts.
choose_file() {
  local pid=$1 title=$2 path=$3 dialog
  dialog=$(wait_window "$pid" "^$title\$" 20)
  activate "$dialog"
  type_text "$path"
  local name=${title// /-}
  shot "${name,,}-dialog"
  keys Return
  wait_no_window "$pid" "^$title\$"
}

# Waits until the friend list shows a row below the user's own and opens it with a double
# click (again when a refresh of the list swallowed the click) until the title names the peer.
open_first_friend() {
  local pid=$1 main=$2 before=$3 name=$4 peer=$5
  wait_region_change 75 "$before" "$main" -210 60 200 24 \
    || fail "$name's friend list shows no friend after 75 s"
  local attempt
  for attempt in 1 2 3; do
    activate "$main"
    click_in "$main" "${FRIEND_ROW2[@]}" 1 2
    wait_until 3 has_window "$pid" "^Session with $peer - Parlox\$" && return 0
    say "$name: the conversation did not open on double click $attempt"
  done
  fail "$name's conversation with $peer did not open"
}

# Waits until a file of a given content appears in a folder; prints its path.
wait_received() {
  local folder=$1 original=$2 limit=$3 deadline=$((SECONDS + $3)) found
  while [ "$SECONDS" -lt "$deadline" ]; do
    found=$(find "$folder" -type f -size "$(stat -c %s "$original")c" 2>/dev/null \
      | while read -r candidate; do cmp -s "$candidate" "$original" && echo "$candidate"; done \
      | head -1)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.5
  done
  return 1
}

friendships_are() {
  [ "$(sqlite3 "$OUT/server/parlox.db" "SELECT COUNT(*) FROM friendships")" = "$1" ]
}

waiting_on_server() {
  sqlite3 "$OUT/server/parlox.db" \
    "SELECT (SELECT COUNT(*) FROM record_messages) + (SELECT COUNT(*) FROM friend_requests)
            + (SELECT COUNT(*) FROM removals)"
}

nothing_waiting_for() {
  [ "$(sqlite3 "$OUT/server/parlox.db" \
    "SELECT COUNT(*) FROM record_messages WHERE recipient = '$1'")" = 0 ]
}

# ==== The desktop, the server and the accounts.
say "desktop: Xvfb, openbox, tint2 tray"
start_desktop "$root/tests/desktop/tint2rc"
say "display $DISPLAY"
mkdir -p "$OUT/server"
"$server" user add "$ALICE" --db "$OUT/server/parlox.db" <<<"alicepw1" >/dev/null
"$server" user add "$BOB" --db "$OUT/server/parlox.db" <<<"bobpw2" >/dev/null
start_server "$server" "$OUT/server/parlox.db"
say "parlox-server on 127.0.0.1:$SERVER_PORT"
prepare_client alice "$ALICE"
prepare_client bob "$BOB"
shot desktop

# ==== alice logs in and asks bob to be friends.
say "alice logs in"
start_client alice ALICE_PID "$client"
log_in "$ALICE_PID" alicepw1 alice
alice=$MAIN
xdotool windowmove "$alice" 0 24 windowsize "$alice" 630 520
sleep 0.5
alice_empty=$(region_sum "$alice" -210 60 200 24)
shot alice-main

say "alice sends a friend request to $BOB"
click_in "$alice" "${FRIEND_SEARCH[@]}"
type_text "$BOB"
click_in "$alice" "${FRIEND_ADD[@]}"
answer "$ALICE_PID" '^Add friend$'
answer "$ALICE_PID" '^Friend request sent$'
click_in "$alice" "${FRIEND_SEARCH[@]}"
keys ctrl+a BackSpace
[ "$(sqlite3 "$OUT/server/parlox.db" "SELECT COUNT(*) FROM friend_requests")" = 1 ] \
  || fail "the server holds no friend request"

# ==== bob logs in and accepts from the tray pop-up.
say "bob logs in"
start_client bob BOB_PID "$client"
log_in "$BOB_PID" bobpw2 bob
bob=$MAIN
xdotool windowmove "$bob" 640 24 windowsize "$bob" 630 520
sleep 0.5
bob_empty=$(region_sum "$bob" -210 60 200 24)
shot bob-main

tray_icon_of() {
  local win
  for win in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
    geometry "$win"
    # The tray embeds a small window of the client; the pop-up and the windows are larger.
    if [ "$WW" -le 48 ] && [ "$WH" -le 48 ] && [ "$WY" -gt 700 ]; then
      echo "$win"
      return 0
    fi
  done
  return 1
}

say "bob opens the tray pop-up when the request has arrived"
# Until the request has come, a click on the tray icon only brings the main window forward;
# then it opens the pop-up. The friend list (with waiting requests) is asked for at start and
# every 30 seconds.
popup=
deadline=$((SECONDS + 70))
while [ -z "$popup" ] && [ "$SECONDS" -lt "$deadline" ]; do
  icon=$(tray_icon_of "$BOB_PID") || { sleep 0.5; continue; }
  click_in "$icon" 12 12
  wait_until 3 has_window "$BOB_PID" '^Parlox Message$' || continue
  popup=$(window_of "$BOB_PID" '^Parlox Message$')
done
[ -n "$popup" ] || fail "no friend request in bob's tray pop-up"
shot bob-tray-popup
click_in "$popup" 100 40
answer "$BOB_PID" '^New friend request$'
wait_until 10 friendships_are 2 \
  || fail "the server did not record the friendship"

# ==== alice writes: bold text with an emoji, an image, a file.
say "alice waits for bob in her friend list and opens the conversation"
open_first_friend "$ALICE_PID" "$alice" "$alice_empty" alice "$BOB"
click_in "$alice" "${BUTTON_FONT[@]}"
click_in "$alice" "${BUTTON_STYLE[@]}"
sleep 0.3
shot alice-style-menu
keys Down Return # Bold, the first entry
click_in "$alice" "${COMPOSER[@]}"
type_text "Hello Bob, this is bold "
click_in "$alice" "${BUTTON_EMOTION[@]}"
sleep 0.3
click_in "$alice" "${FIRST_EMOJI[@]}"
click_in "$alice" "${BUTTON_EMOTION[@]}" # closes the chooser
click_in "$alice" "${COMPOSER[@]}"
keys ctrl+End
type_text " end."
shot alice-composed
keys Return

say "alice sends an image and a file"
click_in "$alice" "${BUTTON_IMAGE[@]}"
choose_file "$ALICE_PID" "Send image" "$image"
click_in "$alice" "${BUTTON_FILE[@]}"
choose_file "$ALICE_PID" "Send file" "$file"
sleep 0.5
shot alice-sent

# ==== bob reads and answers.
say "bob waits for alice in his friend list and opens the conversation"
open_first_friend "$BOB_PID" "$bob" "$bob_empty" bob "$ALICE"
say "bob waits for the image and the file"
got_image=$(wait_received "$OUT/bob" "$image" 40) || fail "bob did not receive the image"
got_file=$(wait_received "$OUT/bob" "$file" 20) || fail "bob did not receive the file"
shot bob-received
click_in "$bob" "${COMPOSER[@]}"
type_text "Hi Alice, got it all"
keys Return
shot bob-answered

say "alice waits for bob's answer to be fetched"
wait_until 40 nothing_waiting_for "$ALICE" || fail "bob's answer stays on the server"
sleep 1
shot alice-received

# ==== alice leaves a draft, quits, starts again, finds history and draft, sends it.
say "alice leaves a draft and quits through the menu"
click_in "$alice" "${COMPOSER[@]}"
type_text "A draft kept over the restart"
quit_by_menu "$ALICE_PID" "$alice" alice
"$dump" "$OUT/alice/data/parlox/$ALICE" >"$OUT/alice-first.txt" || fail "alice's history cannot be read"
draft=$(awk -v p="$BOB" '$1 == "conversation" && $2 == p { print $4 }' "$OUT/alice-first.txt")
[ -n "$draft" ] && [ "$draft" != - ] && base64 -d <<<"$draft" | grep -q 'A draft kept over the restart' \
  || fail "alice's draft was not saved"

say "alice starts again"
start_client alice ALICE_PID "$client"
log_in "$ALICE_PID" alicepw1 alice-again
alice=$MAIN
xdotool windowmove "$alice" 0 24 windowsize "$alice" 630 520
sleep 0.5
# The conversation is open again in its tab; the friend list leads to it too.
open_first_friend "$ALICE_PID" "$alice" "$alice_empty" alice "$BOB"
sleep 1
shot alice-history-and-draft
# The draft is back in the composer when Return sends it.
click_in "$alice" "${COMPOSER[@]}"
keys ctrl+End Return
say "bob waits for the draft"
wait_until 40 nothing_waiting_for "$BOB" || fail "the draft stays on the server"
sleep 2
shot bob-got-draft

# ==== both quit through the menu.
say "both quit through the menu"
quit_by_menu "$BOB_PID" "$bob" bob
quit_by_menu "$ALICE_PID" "$alice" alice
shot all-closed

# ==== What they left behind.
say "checking the histories, the received files and the server"
"$dump" "$OUT/alice/data/parlox/$ALICE" >"$OUT/alice.txt" || fail "alice's history cannot be read"
"$dump" "$OUT/bob/data/parlox/$BOB" >"$OUT/bob.txt" || fail "bob's history cannot be read"

# Record contents of a conversation, one Base64 line each, in order.
contents() { awk -v p="$2" -v s="$3" '$1 == "record" && $2 == p && $4 == s { print $6 }' "$1"; }
decode() { base64 -d <<<"$1"; }

mapfile -t alice_sent < <(contents "$OUT/alice.txt" "$BOB" "$ALICE")
mapfile -t bob_got < <(contents "$OUT/bob.txt" "$ALICE" "$ALICE")
mapfile -t bob_sent < <(contents "$OUT/bob.txt" "$ALICE" "$BOB")
mapfile -t alice_got < <(contents "$OUT/alice.txt" "$BOB" "$BOB")
[ "${#alice_sent[@]}" = 4 ] || fail "alice's history holds ${#alice_sent[@]} sent messages, not 4"
[ "${#bob_got[@]}" = 4 ] || fail "bob's history holds ${#bob_got[@]} messages from alice, not 4"
[ "${#bob_sent[@]}" = 1 ] && [ "${#alice_got[@]}" = 1 ] || fail "bob's answer is not in both histories"

# Text messages arrive byte for byte; attachments arrive as references to the receiver's
# copy, which is byte-identical to the file sent.
same_or_attachment() {
  local sent got
  sent=$(decode "$1")
  got=$(decode "$2")
  [ "$sent" = "$got" ] && return 0
  local path_sent path_got
  path_sent=$(sed -n 's|.*<file><type>[if]</type><name>\(.*\)</name></file>.*|\1|p' <<<"$sent")
  path_got=$(sed -n 's|.*<file><type>[if]</type><name>\(.*\)</name></file>.*|\1|p' <<<"$got")
  [ -n "$path_sent" ] && [ -n "$path_got" ] && cmp -s "$path_sent" "$path_got" \
    && [ "${sent/"$path_sent"/X}" = "${got/"$path_got"/X}" ]
}
for i in 0 1 2 3; do
  same_or_attachment "${alice_sent[i]}" "${bob_got[i]}" \
    || fail "message $((i + 1)) differs: $(decode "${alice_sent[i]}") / $(decode "${bob_got[i]}")"
done
[ "${bob_sent[0]}" = "${alice_got[0]}" ] || fail "bob's answer differs between the histories"

first=$(decode "${alice_sent[0]}")
[[ "$first" == *"<b>"*"Hello Bob, this is bold "*" end."*"</b>"* ]] \
  || fail "the first message is not bold text: $first"
printf '%s' "$first" | grep -qP '[\x{1F300}-\x{1FAFF}\x{2600}-\x{27BF}]' \
  || fail "the first message holds no emoji: $first"
[[ "$(decode "${alice_sent[1]}")" == *"<file><type>i</type><name>$image</name></file>"* ]] \
  || fail "the second message is not the image"
[[ "$(decode "${alice_sent[2]}")" == *"<file><type>f</type><name>$file</name></file>"* ]] \
  || fail "the third message is not the file"
[[ "$(decode "${alice_sent[3]}")" == *"A draft kept over the restart"* ]] \
  || fail "the fourth message is not the draft"
[[ "$got_image" == "$OUT/bob/"* ]] && [[ "$got_file" == "$OUT/bob/"* ]] \
  || fail "the received files are outside bob's folders"

[ "$(waiting_on_server)" = 0 ] || fail "the server still holds messages, requests or removals"
[ "$(sqlite3 "$OUT/server/parlox.db" "SELECT COUNT(*) FROM record_parts")" = 0 ] \
  || fail "the server still holds message parts"

say "passed; screenshots in $OUT"
