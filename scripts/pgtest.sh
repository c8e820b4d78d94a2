#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the server's tests and benchmarks, in a folder of its
# own, reachable only through a Unix socket in that folder (no TCP port, nothing shared with a
# PostgreSQL the machine may run).
#   scripts/pgtest.sh start DIR [--durable]   prints the URL of its database "parlox"
#   scripts/pgtest.sh restart DIR [SECONDS]  stops it (fast: sessions are cut), waits, starts it
#   scripts/pgtest.sh stop DIR
# PostgreSQL refuses to run as root: as root (CI) the cluster belongs to the "postgres" user
# that the Debian package creates. Without --durable the cluster does not sync to disk (fast
# for tests; a crash of the machine loses it, which does not matter for a throwaway).
set -euo pipefail

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$bin/initdb" ] || { echo "pgtest: no PostgreSQL server installed (package postgresql)" >&2; exit 1; }
[ $# -ge 2 ] || { echo "usage: $0 start|restart|stop DIR [--durable|SECONDS]" >&2; exit 2; }
command=$1
dir=$(realpath -m "$2")
# The cluster lives in DIR, or, when its owner cannot reach DIR (a checkout under /root), in a
# folder under /tmp whose name DIR/location keeps.
where() {
  if [ -f "$dir/location" ]; then cat "$dir/location"; else echo "$dir"; fi
}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Starts the cluster in $1, with the durability given in $2.
launch() {
  local home=$1 durable=$2 preload=""
  # Statement counts per query (the load benchmark prints statements per request).
  [ -f "$bin/../lib/pg_stat_statements.so" ] && preload="-c shared_preload_libraries=pg_stat_statements"
  # Enough connections for several server processes plus every test running in parallel.
  as_owner "$bin/pg_ctl" -D "$home/data" -l "$home/server.log" -w -t 60 start \
    -o "-c listen_addresses='' -k $home/socket -c max_connections=300 -c shared_buffers=128MB \
        -c fsync=$durable -c full_page_writes=$durable $preload" >/dev/null \
    || { cat "$home/server.log" >&2; exit 1; }
  echo "$durable" >"$home/durable"
}

stop() {
  local home
  home=$(where)
  if [ -f "$home/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$home/data" -m fast -w stop >/dev/null 2>&1 \
      || as_owner "$bin/pg_ctl" -D "$home/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  if [ "$home" != "$dir" ]; then rm -rf "$home"; fi
}

case "$command" in
  start)
    durable=off
    [ "${3:-}" = --durable ] && durable=on
    stop
    rm -rf "$dir"
    mkdir -p "$dir"
    home=$dir
    if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$dir"; then
      home=$(mktemp -d /tmp/parlox-pgtest.XXXXXX)
      echo "$home" >"$dir/location"
    fi
    mkdir -p "$home/data" "$home/socket"
    chmod 700 "$home/socket"
    if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$home"; fi
    as_owner "$bin/initdb" -D "$home/data" -U parlox --auth=trust -E UTF8 --no-locale \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    launch "$home" "$durable"
    as_owner "$bin/createdb" -h "$home/socket" -U parlox parlox
    echo "postgresql:///parlox?host=$home/socket&user=parlox"
    ;;
  restart)
    # What a database restart does to its clients: every connection is cut, and new ones are
    # refused while it is down.
    home=$(where)
    [ -f "$home/data/postmaster.pid" ] || { echo "pgtest: no cluster running in $dir" >&2; exit 1; }
    as_owner "$bin/pg_ctl" -D "$home/data" -m fast -w stop >/dev/null
    sleep "${3:-0}"
    launch "$home" "$(cat "$home/durable" 2>/dev/null || echo off)"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|restart|stop DIR [--durable|SECONDS]" >&2
    exit 2
    ;;
esac
