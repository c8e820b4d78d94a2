#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the server's tests and benchmarks, in a folder of its
# own, reachable only through a Unix socket in that folder (no TCP port, nothing shared with a
# PostgreSQL the machine may run).
#   scripts/pgtest.sh start DIR [--durable]   prints the URL of its database "parlox"
#   scripts/pgtest.sh stop DIR
# PostgreSQL refuses to run as root: as root (CI) the cluster belongs to the "postgres" user
# that the Debian package creates. Without --durable the cluster does not sync to disk (fast
# for tests; a crash of the machine loses it, which does not matter for a throwaway).
set -euo pipefail

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$bin/initdb" ] || { echo "pgtest: no PostgreSQL server installed (package postgresql)" >&2; exit 1; }
[ $# -ge 2 ] || { echo "usage: $0 start|stop DIR [--durable]" >&2; exit 2; }
command=$1
dir=$(realpath -m "$2")

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop() {
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 \
      || as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
}

case "$command" in
  start)
    durable=off
    [ "${3:-}" = --durable ] && durable=on
    stop
    rm -rf "$dir"
    mkdir -p "$dir/data" "$dir/socket"
    chmod 700 "$dir/socket"
    [ "$(id -u)" -eq 0 ] && chown -R postgres: "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U parlox --auth=trust -E UTF8 --no-locale \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Enough connections for several server processes plus every test running in parallel.
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start \
      -o "-c listen_addresses='' -k $dir/socket -c max_connections=300 -c shared_buffers=128MB \
          -c fsync=$durable -c full_page_writes=$durable" >/dev/null \
      || { cat "$dir/server.log" >&2; exit 1; }
    as_owner "$bin/createdb" -h "$dir/socket" -U parlox parlox
    echo "postgresql:///parlox?host=$dir/socket&user=parlox"
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop DIR [--durable]" >&2
    exit 2
    ;;
esac
