#!/usr/bin/env bash
# Throwaway PostgreSQL 15 clusters for the tests: `cluster.sh start|stop <state-dir>`.
#
# TLS certificates are global to a server and tests run in parallel, so instead of
# switching certificates under running tests there is one small cluster per case:
#   main     good certificate (test CA, names localhost, 127.0.0.1, ::1)
#   badca    certificate from a CA no test trusts
#   badname  certificate from the test CA whose names match none of ours
#   nossl    ssl=off
#   standby  in recovery for good, so every transaction is read-only
# All five come from one initdb'd template (copying is faster than five initdbs) and
# start in parallel. The server files live in a short private dir under /tmp because
# a Unix socket path must stay under ~100 bytes and the postgres user must be able
# to reach it; the state dir gets the env file, the client-side certificates and,
# after stop, the server logs.
set -euo pipefail

PG_BIN=${KV_PG_BIN:-/usr/lib/postgresql/15/bin}
CLUSTERS=(main badca badname nossl standby)

die() { echo "cluster.sh: $*" >&2; exit 1; }

# set -e alone would end a failed start without a word; CI needs to see what broke.
set -E
trap 'echo "cluster.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR

usage() { die "usage: cluster.sh start|stop <state-dir>"; }

# libpq-style variables in the caller's environment would redirect pg_ctl and psql.
for v in $(compgen -e); do
  case $v in PG*) unset "$v" ;; esac
done

if [ "$(id -u)" -eq 0 ]; then
  PG_USER=postgres
  as_pg() {
    if command -v runuser >/dev/null 2>&1; then
      runuser -u "$PG_USER" -- "$@"
    else
      su "$PG_USER" -s /bin/sh -c '"$0" "$@"' -- "$@"
    fi
  }
  RUN_PARENT=/tmp
else
  PG_USER=$(id -un)
  as_pg() { "$@"; }
  RUN_PARENT=${TMPDIR:-/tmp}
fi

# ---------------------------------------------------------------------------- stop

stop_one() {
  local data=$1
  [ -f "$data/postmaster.pid" ] || return 0
  as_pg "$PG_BIN/pg_ctl" stop -D "$data" -m fast -w -t 10 >/dev/null 2>&1 && return 0
  as_pg "$PG_BIN/pg_ctl" stop -D "$data" -m immediate -w -t 10 >/dev/null 2>&1 && return 0
  local pid
  pid=$(head -n 1 "$data/postmaster.pid" 2>/dev/null || true)
  # Only when that pid is still this cluster's postmaster: a stale pid file may
  # name a process that has nothing to do with us.
  if [ -n "$pid" ] && ps -o args= -p "$pid" 2>/dev/null | grep -qF -- "$data"; then
    kill -KILL "$pid" 2>/dev/null || true
  fi
}

cmd_stop() {
  local state=$1 run
  # A link whose target is gone (a reboot cleared /tmp) still has to go.
  [ -L "$state/run" ] || return 0
  run=$(readlink "$state/run" 2>/dev/null || true)
  if [ -n "$run" ] && [ -d "$run" ]; then
    local pids=() c
    for c in "${CLUSTERS[@]}"; do
      [ -d "$run/$c" ] && { stop_one "$run/$c" & pids+=($!); }
    done
    for p in "${pids[@]}"; do wait "$p" || true; done
    # Keep the logs for a post-mortem of failed tests.
    mkdir -p "$state/logs"
    for c in "${CLUSTERS[@]}"; do
      [ -f "$run/log/$c.log" ] && cp "$run/log/$c.log" "$state/logs/$c.log" 2>/dev/null || true
    done
    rm -rf "$run"
  fi
  # Without the env file a test run by hand says the clusters are down instead of
  # failing to connect to ports nobody listens on.
  rm -f "$state/run" "$state/env"
}

# --------------------------------------------------------------------------- start

make_certs() {
  local dir=$1 ext
  ext=$(mktemp)
  cd "$dir"
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  ca() {  # name subject
    openssl req -x509 -new "${key[@]}" -keyout "$1.key" -out "$1.crt" -days 3650 -subj "/CN=$2" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  }
  leaf() {  # name ca cn san
    openssl req -new "${key[@]}" -keyout "$1.key" -out "$1.csr" -subj "/CN=$3" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$4" >"$ext"
    openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -set_serial "0x$(openssl rand -hex 8)" \
      -days 3650 -extfile "$ext" -out "$1.crt" 2>/dev/null
    rm -f "$1.csr"
  }
  ca ca "kavlin test CA"
  ca untrusted-ca "kavlin untrusted CA"
  leaf server ca localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
  leaf badca-server untrusted-ca localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
  leaf badname-server ca wrong.invalid "DNS:wrong.invalid"
  rm -f "$ext" ./*.srl
  cd - >/dev/null
}

make_template() {
  local tmpl=$1
  as_pg "$PG_BIN/initdb" -D "$tmpl" -U postgres -A trust -E UTF8 --locale=C --no-sync \
    --no-instructions >"$RUN/log/initdb.log" 2>&1 || { cat "$RUN/log/initdb.log" >&2; die "initdb failed"; }

  # Settings first: the single-user run below writes them into pg_control, which
  # the standby compares its own limits against.
  cat >"$RUN/common.conf" <<EOF
listen_addresses = '127.0.0.1,::1'
unix_socket_directories = '$RUN/sock'
unix_socket_permissions = 0777
max_connections = 60
shared_buffers = 16MB
fsync = off
synchronous_commit = off
full_page_writes = off
autovacuum = off
log_connections = on
log_disconnections = on
log_line_prefix = '%m [%p] user=%u db=%d '
logging_collector = off
EOF
  as_pg sh -c "cat '$RUN/common.conf' >>'$tmpl/postgresql.conf'"

  {
    echo "local all postgres trust"
    for m in trust:trust password:password md5:md5 scram:scram-sha-256; do
      echo "local all +kv_g_${m%%:*} ${m#*:}"
    done
    echo "local all +kv_g_tlsonly reject"
    echo "hostssl all +kv_g_tlsonly all scram-sha-256"
    echo "hostnossl all +kv_g_tlsonly all reject"
    for m in trust:trust password:password md5:md5 scram:scram-sha-256; do
      echo "host all +kv_g_${m%%:*} all ${m#*:}"
    done
  } >"$RUN/pg_hba.conf"
  as_pg cp "$RUN/pg_hba.conf" "$tmpl/pg_hba.conf"

  # One group per authentication method: a test creates a fresh role in the group it
  # needs, and pg_hba.conf only has to know the groups.
  local sql="$RUN/roles.sql"
  {
    for g in trust password md5 scram tlsonly; do echo "CREATE ROLE kv_g_$g NOLOGIN;"; done
    echo "CREATE ROLE kv_trust LOGIN IN ROLE kv_g_trust;"
    echo "CREATE ROLE kv_password LOGIN PASSWORD '$PW_PASSWORD' IN ROLE kv_g_password;"
    echo "SET password_encryption = 'md5';"
    echo "CREATE ROLE kv_md5 LOGIN PASSWORD '$PW_MD5' IN ROLE kv_g_md5;"
    echo "SET password_encryption = 'scram-sha-256';"
    echo "CREATE ROLE kv_scram LOGIN PASSWORD '$PW_SCRAM' IN ROLE kv_g_scram;"
    echo "CREATE ROLE kv_tlsonly LOGIN PASSWORD '$PW_TLSONLY' IN ROLE kv_g_tlsonly;"
  } >"$sql"
  chown "$PG_USER" "$sql" 2>/dev/null || true
  as_pg "$PG_BIN/postgres" --single -D "$tmpl" -F -c fsync=off postgres <"$sql" >"$RUN/log/roles.log" 2>&1 \
    || { cat "$RUN/log/roles.log" >&2; die "creating the test roles failed"; }
  if grep -q 'ERROR:' "$RUN/log/roles.log"; then cat "$RUN/log/roles.log" >&2; die "creating the test roles failed"; fi
  rm -f "$sql"
}

# Configure and start one cluster on a free port, retrying on a port clash. A clash on
# only one of the two loopback addresses does not stop postgres, so the log is checked
# for "already in use" too.
start_one() {
  local c=$1 data="$RUN/$1" log="$RUN/log/$1.log" port try
  as_pg cp -a "$RUN/template" "$data"
  {
    case $c in
      nossl) echo "ssl = off" ;;
      badca) printf "ssl = on\nssl_cert_file = '%s'\nssl_key_file = '%s'\n" "$RUN/certs/badca-server.crt" "$RUN/certs/badca-server.key" ;;
      badname) printf "ssl = on\nssl_cert_file = '%s'\nssl_key_file = '%s'\n" "$RUN/certs/badname-server.crt" "$RUN/certs/badname-server.key" ;;
      *) printf "ssl = on\nssl_cert_file = '%s'\nssl_key_file = '%s'\n" "$RUN/certs/server.crt" "$RUN/certs/server.key" ;;
    esac
    if [ "$c" = standby ]; then
      # No primary and an archive that never has anything: recovery never ends, so
      # the server stays read-only.
      echo "restore_command = 'false'"
      echo "hot_standby = on"
    fi
  } >"$RUN/$c.conf"
  as_pg sh -c "cat '$RUN/$c.conf' >>'$data/postgresql.conf'"
  [ "$c" = standby ] && as_pg touch "$data/standby.signal"

  local ctl="$RUN/log/$c.pg_ctl"
  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$(( 10000 + (SRANDOM % 22000) ))
    as_pg sh -c ": >'$log'"
    if as_pg "$PG_BIN/pg_ctl" start -D "$data" -l "$log" -w -t 60 -o "-p $port" >"$ctl" 2>&1 \
        && grep -q "listening on IPv4 address \"127.0.0.1\", port $port" "$log" \
        && ! grep -q 'already in use' "$log"; then
      echo "$port" >"$RUN/$c.port"
      return 0
    fi
    stop_one "$data"
    grep -qE 'already in use|could not create any TCP/IP sockets' "$log" || break
  done
  # The clusters start side by side, so say whose words these are.
  {
    echo "cluster.sh: cluster $c did not start (last port tried: $port); pg_ctl said:"
    cat "$ctl"
    echo "cluster.sh: server log of $c:"
    cat "$log"
  } >&2
  return 1
}

cmd_start() {
  local state=$1
  cmd_stop "$state"
  mkdir -p "$state"
  state=$(cd "$state" && pwd)
  # However the start ends short of the env file, no server of it stays up.
  START_STATE=$state
  trap '[ -f "$START_STATE/env" ] || cmd_stop "$START_STATE"' EXIT
  rm -rf "$state/certs" "$state/logs" "$state/env"

  RUN=$(mktemp -d "$RUN_PARENT/kvpg.XXXXXX")
  ln -sfn "$RUN" "$state/run"
  mkdir -p "$RUN/log" "$RUN/sock" "$RUN/certs"

  PW_PASSWORD=$(openssl rand -hex 12)
  PW_MD5=$(openssl rand -hex 12)
  PW_SCRAM=$(openssl rand -hex 12)
  PW_TLSONLY=$(openssl rand -hex 12)

  make_certs "$RUN/certs"
  mkdir -p "$state/certs"
  for f in ca.crt untrusted-ca.crt server.crt badca-server.crt badname-server.crt; do
    cp "$RUN/certs/$f" "$state/certs/$f"
  done
  chmod 600 "$RUN"/certs/*.key
  # The socket dir stays private: the superuser logs in over it without a password.
  chmod 700 "$RUN/sock"
  chmod 755 "$RUN"
  [ "$PG_USER" != "$(id -un)" ] && chown -R "$PG_USER" "$RUN"

  make_template "$RUN/template"

  local pids=() c failed=0
  for c in "${CLUSTERS[@]}"; do
    start_one "$c" & pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  [ "$failed" -eq 0 ] || die "a cluster did not start (logs in $state/logs)"
  as_pg rm -rf "$RUN/template"

  local ipv6=0
  grep -q 'listening on IPv6 address "::1"' "$RUN/log/main.log" && ipv6=1

  {
    echo "# written by tests/pg/cluster.sh; read by tests/pg/fixture.cpp"
    echo "KV_PG_STATE_DIR='$state'"
    echo "KV_PG_RUN_DIR='$RUN'"
    echo "KV_PG_BIN='$PG_BIN'"
    echo "KV_PG_OS_USER='$PG_USER'"
    echo "KV_PG_HOST='127.0.0.1'"
    echo "KV_PG_HOST6='::1'"
    echo "KV_PG_IPV6='$ipv6'"
    echo "KV_PG_SOCKET_DIR='$RUN/sock'"
    echo "KV_PG_DATABASE='postgres'"
    echo "KV_PG_SUPERUSER='postgres'"
    echo "KV_PG_CA_FILE='$state/certs/ca.crt'"
    echo "KV_PG_UNTRUSTED_CA_FILE='$state/certs/untrusted-ca.crt'"
    echo "KV_PG_SERVER_CERT='$state/certs/server.crt'"
    echo "KV_PG_BADCA_SERVER_CERT='$state/certs/badca-server.crt'"
    echo "KV_PG_BADNAME_SERVER_CERT='$state/certs/badname-server.crt'"
    echo "KV_PG_USER_TRUST='kv_trust'"
    echo "KV_PG_USER_PASSWORD='kv_password'"
    echo "KV_PG_PASSWORD_PASSWORD='$PW_PASSWORD'"
    echo "KV_PG_USER_MD5='kv_md5'"
    echo "KV_PG_PASSWORD_MD5='$PW_MD5'"
    echo "KV_PG_USER_SCRAM='kv_scram'"
    echo "KV_PG_PASSWORD_SCRAM='$PW_SCRAM'"
    echo "KV_PG_USER_TLSONLY='kv_tlsonly'"
    echo "KV_PG_PASSWORD_TLSONLY='$PW_TLSONLY'"
    echo "KV_PG_CLUSTERS='${CLUSTERS[*]}'"
    for c in "${CLUSTERS[@]}"; do
      local up=${c^^}
      echo "KV_PG_${up}_PORT='$(cat "$RUN/$c.port")'"
      echo "KV_PG_${up}_LOG='$RUN/log/$c.log'"
      echo "KV_PG_${up}_DATA='$RUN/$c'"
    done
  } >"$state/env.tmp"
  mv "$state/env.tmp" "$state/env"
  echo "clusters up: $(for c in "${CLUSTERS[@]}"; do printf '%s:%s ' "$c" "$(cat "$RUN/$c.port")"; done)"
}

[ $# -eq 2 ] || usage
case $1 in
  start) cmd_start "$2" ;;
  stop) cmd_stop "$2" ;;
  *) usage ;;
esac
