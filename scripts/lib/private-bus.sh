# Sourced by scripts/test and scripts/bench: starts a private system bus with the tests' fake
# logind for the rest of the run and exports DBUS_SYSTEM_BUS_ADDRESS; both are stopped on the way
# out. Usage: start_private_bus <fake logind program> <name for messages>
start_private_bus() {
  local fake_program=$1 caller=$2
  bus_dir=$(mktemp -d /tmp/velantrix-test-bus.XXXXXX)
  bus_pid=""
  fake_pid=""
  trap stop_private_bus EXIT
  dbus-daemon --config-file=tests/dbus/system-bus.conf --address="unix:path=$bus_dir/system_bus_socket" \
    --nofork --nopidfile --print-address=1 >"$bus_dir/address" 2>"$bus_dir/bus.err" &
  bus_pid=$!
  for _ in $(seq 100); do [ -s "$bus_dir/address" ] && break; sleep 0.05; done
  export DBUS_SYSTEM_BUS_ADDRESS
  DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$bus_dir/address")
  [ -n "$DBUS_SYSTEM_BUS_ADDRESS" ] || { echo "$caller: the private dbus-daemon did not start" >&2; exit 1; }
  "$fake_program" >"$bus_dir/fake.out" 2>"$bus_dir/fake.err" &
  fake_pid=$!
  for _ in $(seq 100); do grep -q ready "$bus_dir/fake.out" 2>/dev/null && break; sleep 0.05; done
  grep -q ready "$bus_dir/fake.out" || { echo "$caller: the fake logind did not start" >&2; exit 1; }
}

stop_private_bus() {
  local pid
  for pid in $fake_pid $bus_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$bus_dir"
}
