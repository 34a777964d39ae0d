# Waits of the shell test drivers, sourced by them. The driver defines fail MESSAGE.

now_ms() { date +%s%3N; }

# wait_exit PID SECONDS NAME: waits for PID to end within SECONDS and sets exit_status.
wait_exit() {
  local deadline=$(($(now_ms) + $2 * 1000))
  while kill -0 "$1" 2>/dev/null; do
    [ "$(now_ms)" -lt $deadline ] || fail "$3 did not end within $2 s"
    sleep 0.05
  done
  wait "$1"
  exit_status=$?
}
