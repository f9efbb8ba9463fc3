#!/usr/bin/env bash
# The installed tree: every file in its place, versioned SONAMEs, no RPATH, no path of the build
# machine's source or build tree in any file, and the tools working from the prefix on the PATH.
source "$(dirname "$0")/common.sh" "$1"
prefix=$(installed_prefix)

expected=(
  "$BINDIR/hardware_smoke" "$BINDIR/zel-package" "$BINDIR/zel-sim"
  "$SBINDIR/zel-health-check"
  "$MANDIR/man1/hardware_smoke.1.gz" "$MANDIR/man1/zel-package.1.gz" "$MANDIR/man1/zel-sim.1.gz"
  "$MANDIR/man8/zel-health-check.8.gz"
  "$SIM_LIBRARY_DIR/$SIM_MODULE" "$SIM_LIBRARY_DIR/$SIM_DEMO_WRITER"
  "$CMAKE_PACKAGE_DIR/ZelHostConfig.cmake" "$CMAKE_PACKAGE_DIR/ZelHostConfigVersion.cmake"
  "$CMAKE_PACKAGE_DIR/ZelHostTargets.cmake"
  "$INCLUDEDIR/zel_version.h" "$INCLUDEDIR/zel_package/application.capnp.h"
  "$DOCDIR/README.md" "$DOCDIR/operator-guide.md" "$DOCDIR/smoke-report.md" "$DOCDIR/device-program.md"
  "$DOCDIR/package-manifest.md" "$DOCDIR/copyright"
  "$DOCDIR/fleet/zel-smoke.service" "$DOCDIR/fleet/zel-smoke.timer" "$DOCDIR/fleet/smoke.env"
  "$DOCDIR/fleet/slurm-health-check.conf" "$DOCDIR/fleet/zel-smoke-alerts.yml" "$DOCDIR/fleet/zel-smoke-monitor.json"
  "$DOCDIR/fleet/zel-smoke-npd.yaml"
  "$DOCDIR/fleet/zel-smoke-alerts.test.yml"
)
for library in diag package driver runtime; do
  expected+=("$LIBDIR/libzel_$library.so.$VERSION" "$LIBDIR/libzel_$library.so.$SOVERSION"
             "$LIBDIR/libzel_$library.so" "$PKGCONFIG_DIR/zel-$library.pc")
done
# Every public header of the installed libraries (lib/support is linked privately into them and
# never installed).
while IFS= read -r header; do
  expected+=("$INCLUDEDIR/${header#*/include/}")
done < <(cd "$SOURCE_DIR" && find lib/{diag,package,driver,runtime}/include -name '*.h' | sort)

[[ ! -e "$prefix/$INCLUDEDIR/zel_support" ]] || fail "the private helpers' headers are installed"
for file in "${expected[@]}"; do
  [[ -e "$prefix/$file" ]] || fail "missing $file"
done

for library in diag package driver runtime; do
  soname=$(readelf -d "$prefix/$LIBDIR/libzel_$library.so.$VERSION" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ "$soname" == "libzel_$library.so.$SOVERSION" ]] || fail "libzel_$library SONAME is '$soname'"
done

while IFS= read -r elf; do
  if readelf -d "$elf" | matches -E '\((RPATH|RUNPATH)\)'; then fail "${elf#"$prefix"/} carries an RPATH"; fi
done < <(elf_files "$prefix")

# The build tree lies inside or beside the source tree: look for both.
for tree in "$SOURCE_DIR" "$BUILD_DIR"; do
  while IFS= read -r file; do
    fail "${file#"$prefix"/} refers to $tree"
  done < <(grep -rlF "$tree" "$prefix" || true)
done

for page in man1/hardware_smoke.1 man1/zel-package.1 man1/zel-sim.1 man8/zel-health-check.8; do
  zcat "$prefix/$MANDIR/$page.gz" | matches '^\.TH' || fail "$page.gz is not a manual page"
done
[[ -x "$prefix/$SBINDIR/zel-health-check" ]] || fail "zel-health-check is not executable"

# The tools from the prefix, found on the PATH; the libraries found without any RPATH.
export PATH="$prefix/$BINDIR:$PATH" LD_LIBRARY_PATH="$prefix/$LIBDIR"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
demo_environment "$work/demo"
# shellcheck disable=SC2016 # expanded by the command zel-sim runs
preloaded=$(zel-sim run -- sh -c 'printf %s "$LD_PRELOAD"' 2>/dev/null)
[[ "$(realpath "$preloaded")" == "$(realpath "$prefix/$SIM_LIBRARY_DIR/$SIM_MODULE")" ]] ||
  fail "zel-sim preloads '$preloaded', not the installed simulator"
zel-package verify "$ZEL_SMOKE_PACKAGE" >"$work/verify.out" || fail "zel-package verify: $(cat "$work/verify.out")"
if ! zel-sim run -- hardware_smoke --include-ignored >"$work/smoke.out" 2>&1; then
  fail "hardware_smoke under zel-sim:"
  cat "$work/smoke.out" >&2
fi
grep -q '2 checks selected: 2 passed, 0 failed' "$work/smoke.out" || fail "hardware_smoke did not pass both checks"
finish
