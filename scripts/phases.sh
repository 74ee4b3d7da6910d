#!/usr/bin/env bash
# Runs named phases one after another and, when done, prints how long each
# took. A phase that fails ends the run: the times so far are printed all
# the same, and the script exits with that phase's status.
#
#   scripts/phases.sh NAME COMMAND [NAME COMMAND...]
#
# Each COMMAND is one shell command line (run with bash -c).
set -uo pipefail

if [ $# -eq 0 ] || [ $(($# % 2)) -ne 0 ]; then
  echo "usage: scripts/phases.sh NAME COMMAND [NAME COMMAND...]" >&2
  exit 2
fi

names=()
times=()
results=()
status=0
started=$(date +%s.%N)

report() {
  local total
  total=$(since "$started")
  echo
  echo "== phase times"
  for i in "${!names[@]}"; do
    printf '  %-20s %8s  %s\n' "${names[$i]}" "$(seconds "${times[$i]}")" "${results[$i]}"
  done
  printf '  %-20s %8s\n' "total" "$(seconds "$total")"
}

# Seconds since a `date +%s.%N` time.
since() {
  awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}

# 1234.5 -> "20m34.5s"
seconds() {
  awk -v s="$1" 'BEGIN { m = int(s / 60); printf (m > 0 ? "%dm%04.1fs" : "%.1fs"), (m > 0 ? m : s), s - m * 60 }'
}

trap 'report; exit 130' INT TERM

while [ $# -gt 0 ]; do
  name=$1
  command=$2
  shift 2
  phase_start=$(date +%s.%N)
  bash -c "$command"
  status=$?
  names+=("$name")
  times+=("$(since "$phase_start")")
  if [ $status -ne 0 ]; then
    results+=("FAILED (status $status)")
    break
  fi
  results+=("ok")
done

trap - INT TERM
report
exit $status
