# shellcheck shell=bash
# Sourced by the install tests: settings, failure reporting, the installed prefix, demo material.
set -euo pipefail
# shellcheck disable=SC1090
source "$1"

failures=0
# fail MESSAGE: records a failed expectation; the test goes on to report every one.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# finish: the test's exit status, 1 when any expectation failed.
finish() {
  if ((failures > 0)); then
    echo "$failures failed expectation(s)" >&2
    exit 1
  fi
  echo "ok"
}

# COMMAND | matches GREP_OPTION... PATTERN: whether COMMAND's output matches, read to its end
# first. `COMMAND | grep -q` is wrong under pipefail: grep stops at the first match, COMMAND may
# then die of SIGPIPE on its next write, and the pipeline reports the match as a miss.
matches() {
  local text
  text=$(cat)
  grep -q "$@" <<<"$text"
}

# The temporary prefix that install_tree installed into.
installed_prefix() {
  local prefix
  prefix=$(cat "$PREFIX_RECORD")
  [[ -d "$prefix/$BINDIR" ]] || { echo "no installed tree at '$prefix' (run install_tree first)" >&2; exit 1; }
  printf '%s\n' "$prefix"
}

# demo_environment DIR: `zel-sim demo DIR` of the zel-sim on the PATH, exported for hardware_smoke.
demo_environment() {
  zel-sim demo "$1" >"$1.env"
  set -a
  # shellcheck disable=SC1090
  source "$1.env"
  set +a
}

# The ELF files below a directory, one per line.
elf_files() {
  find "$1" -type f -print0 | while IFS= read -r -d '' file; do
    [[ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" == '177ELF' ]] && printf '%s\n' "$file"
  done
  return 0
}

# run_example PROGRAM WORK: the example consumer under the simulated device of the PATH, on demo
# material made in WORK; checks what it prints, then that it exits 2 without its settings.
run_example() {
  local program=$1 work=$2
  demo_environment "$work/demo"
  if ! zel-sim run -- "$program" >"$work/example.out" 2>&1; then
    fail "the example failed under zel-sim:"
    cat "$work/example.out" >&2
  fi
  local line
  for line in "ZEL host stack libraries $VERSION" "package verified: 128 tiles, " \
              "device /dev/zel0 brought up" "application loaded onto 128 tiles"; do
    grep -qF "$line" "$work/example.out" || fail "the example did not print '$line'"
  done
  local status=0
  env -u ZEL_CONFIG "$program" >/dev/null 2>&1 || status=$?
  ((status == 2)) || fail "without ZEL_CONFIG the example exits $status, not 2"
}
