#!/usr/bin/env bash
# Start-up time of the program: from starting the process to its main window being mapped on
# screen, over several runs.
#
#   bench/startup_time.sh [RUNS] [BUILD_DIR]      (defaults: 10 runs, build/)
#
# Each run starts build/kerv-cd-vizoro with KERV_STARTUP_PROBE=exit: the program prints
# "kerv-startup-probe: main window mapped" when the X server maps its main window, then closes
# it. The time is taken when that line arrives. The program runs on a small virtual disc (which
# start-up does not read), a fresh data folder and SDL's silent audio driver. One warm-up run
# (page cache) is not counted. Without a display the script runs itself under xvfb-run and
# dbus-run-session.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10}"
build="${2:-build}"
program="$build/kerv-cd-vizoro"
maker="$build/tools/kerv-make-disc"
for f in "$program" "$maker"; do
  [ -x "$f" ] || { echo "missing $f: build first (scripts/build)" >&2; exit 2; }
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$runs" "$build"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$maker" --out "$work/disc" --tracks 5 --track-seconds 10 --cdtext --drives "$work/drives.json" >/dev/null
export KERV_VIRTUAL_CD="$work/drives.json" SDL_AUDIODRIVER=dummy KERV_STARTUP_PROBE=exit
export APPDATA="$work/appdata"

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

printf '%s\n' "${times[@]}" | sort -n | awk -v runs="$runs" '
  { t[NR] = $1; sum += $1 }
  END {
    median = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "Start-up to main window mapped, %d runs (ms): min %d, median %d, mean %.1f, max %d\n",
           NR, t[1], median, sum / NR, t[NR]
  }'
echo "each run (ms): ${times[*]}"
