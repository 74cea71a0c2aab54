# The real ClickHouse engine with funnels as its executable functions, for
# scripts that source this file (scripts/demo-funnels-sql,
# scripts/test-packages). Needs scripts/setup's engine, curl, and $work, a
# scratch folder of the caller's.
#
#   engine_start PREFIX   starts scripts/chdb-http with the function
#                         definitions of PREFIX/etc/clickhouse-server/*_function.*ml
#                         and the programs of PREFIX/var/lib/clickhouse/user_scripts/
#                         (an empty PREFIX: where a server looks by default),
#                         in UTC, and waits until it answers
#   engine_sql STATEMENT  runs one statement; fails on an error status
#   engine_stop           ends the engine (also safe when none runs)

engine_pid=

engine_start() {
  local prefix=$1
  cat > "$work/engine-config.xml" <<XML
<clickhouse>
  <user_scripts_path>$prefix/var/lib/clickhouse/user_scripts/</user_scripts_path>
  <user_defined_executable_functions_config>$prefix/etc/clickhouse-server/*_function.*ml</user_defined_executable_functions_config>
</clickhouse>
XML
  rm -f "$work/engine-port"
  TZ=UTC "$(dirname "${BASH_SOURCE[0]}")/../chdb-http" --port-file "$work/engine-port" -- \
    --path="$work/engine-data" --config-file="$work/engine-config.xml" </dev/null >"$work/engine.log" 2>&1 &
  engine_pid=$!
  for _ in $(seq 600); do
    [[ -s $work/engine-port ]] && return 0
    kill -0 "$engine_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the engine did not start:" >&2
  cat "$work/engine.log" >&2
  return 1
}

engine_sql() {
  curl -sS --fail-with-body "http://127.0.0.1:$(cat "$work/engine-port")/" --data-binary "$1"
}

# The engine handles SIGTERM itself; its pool processes end with their input.
engine_stop() {
  if [[ -n $engine_pid ]]; then
    kill -KILL "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
    engine_pid=
  fi
}
