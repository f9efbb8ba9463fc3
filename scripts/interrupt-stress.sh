#!/usr/bin/env bash
# Interrupts hardware_smoke under the simulator at random moments and counts the runs that did not
# end cleanly: N runs of
#   zel-sim run -- timeout --preserve-status -s TERM <1..90 ms> hardware_smoke --include-ignored
# on the demo set (`zel-sim demo`). A run is bad when its exit code is not 0, 1 or 128 + the signal's
# number (129 HUP, 130 INT, 143 TERM), or when the simulator's report holds a protocol line or
# anything left open, mapped or attached.
# Runs in which hardware_smoke took two copies of the signal as a second signal ("second signal,
# exiting at once") are counted apart: they end without the release by design.
#
# Not part of the suite (it depends on timing by nature). Usage:
#   scripts/interrupt-stress.sh [RUNS] [BUILD_DIR] [SIGNAL] [NODES]     (defaults: 50, build, TERM, 1)
# With NODES above 1 each run serves that many simulated devices and checks them all side by side
# (--all-devices --expect-devices NODES), so a signal lands on several lanes at once.
# Prints one line per bad run (its delay, exit code and the report lines that made it bad) and a
# summary; keeps the logs of bad runs in a temporary directory it names.
set -euo pipefail

runs=${1:-50}
build=${2:-build}
signal=${3:-TERM}
nodes=${4:-1}
devices=()
((nodes > 1)) && devices=(--all-devices --expect-devices "$nodes")
zel_sim="$build/bin/zel-sim"
smoke="$build/bin/hardware_smoke"
for tool in "$zel_sim" "$smoke"; do
  [[ -x $tool ]] || { echo "interrupt-stress: $tool not built" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/interrupt-stress-XXXXXX")
"$zel_sim" demo "$work/demo" > "$work/demo.env"
# shellcheck disable=SC1091
. "$work/demo.env"

interrupted=$((128 + $(kill -l "$signal")))
bad=0
second_signal=0
for ((run = 1; run <= runs; ++run)); do
  delay_ms=$((RANDOM % 90 + 1))
  delay=$(printf '0.%03d' "$delay_ms")
  log="$work/run-$run.log"
  set +e
  "$zel_sim" run --nodes "$nodes" -- timeout --preserve-status -s "$signal" "$delay" "$smoke" --include-ignored \
    "${devices[@]}" > "$log" 2>&1
  code=$?
  set -e
  findings=$(grep -E '^zel-sim: (protocol: |process .* ended without its report)' "$log" || true)
  findings+=$(grep -E '^zel-sim: (left open|left attached at close): ' "$log" | grep -vE 'left open: 0 device descriptors, 0 configuration BAR mappings, 0 attached host buffers' || true)
  # Finished before the signal (0 or 1), or interrupted by it: 128 + its number (129 HUP, 130 INT, 143 TERM).
  case $code in 0 | 1 | "$interrupted") exit_ok=1 ;; *) exit_ok=0 ;; esac
  if [[ $exit_ok == 1 && -z $findings ]]; then
    rm -f "$log"
    continue
  fi
  if grep -q 'second signal, exiting at once' "$log"; then
    second_signal=$((second_signal + 1))
    echo "run $run (${delay_ms} ms): exit $code after a second signal copy"
    continue
  fi
  bad=$((bad + 1))
  echo "run $run (${delay_ms} ms): exit $code"
  [[ -n $findings ]] && printf '%s\n' "$findings" | sed 's/^/    /'
done

echo "interrupt-stress: $runs runs, $bad bad, $second_signal ended by a second signal copy (logs in $work)"
[[ $bad == 0 ]]
