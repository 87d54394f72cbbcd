#!/usr/bin/env bash
# Start-up time of the program: from starting the process to its main window being mapped on
# screen, over several runs.
#
#   bench/startup_time.sh [RUNS] [BUILD_DIR] [SPEECH]     (defaults: 10 runs, build/, none)
#
# Each run starts build/kerv-cd-vizoro with KERV_STARTUP_PROBE=exit: the program prints
# "kerv-startup-probe: main window mapped" when the X server maps its main window, then closes
# it. The time is taken when that line arrives. The program runs on a small virtual disc (which
# start-up does not read), a fresh data folder and SDL's silent audio driver. One warm-up run
# (page cache) is not counted. Without a display the script runs itself under xvfb-run and
# dbus-run-session.
#
# SPEECH is what the program finds at its speech address. Except with "user", the address is a
# socket in the benchmark's temporary folder, so the user's own speech-dispatcher plays no part:
#   none   nothing listens there and autospawn is off;
#   spawn  nothing listens there and autospawn is on: libspeechd starts speech-dispatcher for
#          it, as where the package is installed but the service is not running (a service so
#          started ends by itself a few seconds after its last client);
#   hung   a service that accepts every connection and never answers;
#   user   the user's own speech set-up, untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10}"
build="${2:-build}"
speech="${3:-none}"
case "$speech" in
  none|spawn|hung|user) ;;
  *) echo "unknown SPEECH '$speech': none, spawn, hung or user" >&2; exit 2 ;;
esac
program="$build/kerv-cd-vizoro"
maker="$build/tools/kerv-make-disc"
for f in "$program" "$maker"; do
  [ -x "$f" ] || { echo "missing $f: build first (scripts/build)" >&2; exit 2; }
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$runs" "$build" "$speech"
fi

work="$(mktemp -d)"
hung_pid=""
cleanup() {
  if [ -n "$hung_pid" ]; then kill "$hung_pid" 2>/dev/null || true; wait "$hung_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
"$maker" --out "$work/disc" --tracks 5 --track-seconds 10 --cdtext --drives "$work/drives.json" >/dev/null
export KERV_VIRTUAL_CD="$work/drives.json" SDL_AUDIODRIVER=dummy KERV_STARTUP_PROBE=exit
export APPDATA="$work/appdata"

socket="$work/speech.sock"
case "$speech" in
  none) export SPEECHD_ADDRESS="unix_socket:$socket" KERV_SPEECH_AUTOSPAWN=0 ;;
  spawn) export SPEECHD_ADDRESS="unix_socket:$socket"; unset KERV_SPEECH_AUTOSPAWN ;;
  hung)
    export SPEECHD_ADDRESS="unix_socket:$socket" KERV_SPEECH_AUTOSPAWN=0
    /usr/bin/python3 -c '
import socket, sys
server = socket.socket(socket.AF_UNIX)
server.bind(sys.argv[1])
server.listen(64)
held = []
while True:
    held.append(server.accept()[0])  # accepted, never answered
' "$socket" &
    hung_pid=$!
    for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
    [ -S "$socket" ] || { echo "the hung speech service did not start" >&2; exit 1; }
    ;;
  user) ;;
esac

# One run: milliseconds from the start of the process to the probe line.
one_run() {
  local start end
  start=$(date +%s%N)
  end=$("$program" 2>/dev/null | while IFS= read -r line; do
          if [ "$line" = "kerv-startup-probe: main window mapped" ]; then date +%s%N; fi
        done)
  [ -n "$end" ] || { echo "run failed: the main window was never mapped" >&2; return 1; }
  echo $(( (end - start) / 1000000 ))
}

one_run >/dev/null  # warm-up
times=()
for ((i = 1; i <= runs; i++)); do
  times+=("$(one_run)")
done

printf '%s\n' "${times[@]}" | sort -n | awk -v runs="$runs" -v speech="$speech" '
  { t[NR] = $1; sum += $1 }
  END {
    median = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "Start-up to main window mapped, %d runs, speech %s (ms): min %d, median %d, mean %.1f, max %d\n",
           NR, speech, t[1], median, sum / NR, t[NR]
  }'
echo "each run (ms): ${times[*]}"
