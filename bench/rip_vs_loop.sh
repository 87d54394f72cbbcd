#!/usr/bin/env bash
# The rip as a user sees it against the plain encode loop, and at a drive of 24x: runs
# build/bench/program_bench (bench/program_bench.cpp says what it measures and what it leaves out)
# under a private X server with a window manager and a session bus, as the end-to-end tests run,
# and prints the load average before and after.
#
#   bench/rip_vs_loop.sh [BUILD_DIR] [BENCHMARK ARGS...]      (default build/)
#
# e.g.  bench/rip_vs_loop.sh build --benchmark_filter=ProgramVsEncodeLoop/busy:0
#       bench/rip_vs_loop.sh build --benchmark_filter=Drive24x
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
[ $# -gt 0 ] && shift
bench="$build/bench/program_bench"
[ -x "$bench" ] || { echo "missing $bench: build first (scripts/build)" >&2; exit 2; }
for tool in xdotool xvfb-run dbus-run-session openbox; do
  command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup installs it)" >&2; exit 2; }
done

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- scripts/with-wm "$0" "$build" "$@"
fi

echo "load before: $(cat /proc/loadavg)"
SDL_AUDIODRIVER=dummy "$bench" --benchmark_counters_tabular=true "$@"
echo "load after: $(cat /proc/loadavg)"
