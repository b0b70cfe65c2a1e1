#!/bin/bash
# Idle CPU of glyphon's service mode: a private Xvfb whose screen does not
# change, the service at its default interval, and the CPU time the process
# used over 60 seconds after a warm-up (which holds the first capture).
#   bench/glyphon_idle_cpu.sh <path to glyphon> [seconds]
set -euo pipefail
glyphon=${1:?path to the glyphon binary}
seconds=${2:-60}
work=$(mktemp -d)
cleanup() {
  [[ -n ${service:-} ]] && kill "$service" 2>/dev/null || true
  [[ -n ${xvfb:-} ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"
DISPLAY=$display GLYPHON_INGESTION_SOCKET="$work/none.sock" GLYPHON_SYSLOG_SOCKET="$work/log.sock" \
  "$glyphon" >/dev/null &
service=$!
sleep 15
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$service/stat"; }
start=$(cpu)
sleep "$seconds"
end=$(cpu)
used=$(awk -v a="$start" -v b="$end" -v t="$ticks" 'BEGIN {printf "%.2f", (b - a) / t}')
share=$(awk -v a="$start" -v b="$end" -v t="$ticks" -v s="$seconds" 'BEGIN {printf "%.3f", 100 * (b - a) / t / s}')
echo "glyphon service, ${seconds} s without screen changes: ${used} s of CPU (${share} % of one core)"
