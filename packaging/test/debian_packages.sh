#!/usr/bin/env bash
# The Debian packages: built with CPack from the build tree, then inspected as an archive
# (dpkg-deb --info, --contents), unpacked, and checked by lintian, which must report no error.
source "$(dirname "$0")/common.sh" "$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -f "$PACKAGE_DIR"/*.deb
(cd "$BUILD_DIR" && "$CPACK_COMMAND" -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
full_version="$VERSION-$DEBIAN_REVISION"
runtime_deb="$PACKAGE_DIR/${PACKAGE_NAME}_${full_version}_$arch.deb"
dev_deb="$PACKAGE_DIR/${PACKAGE_NAME}-dev_${full_version}_$arch.deb"
for deb in "$runtime_deb" "$dev_deb"; do
  [[ -f "$deb" ]] || { fail "cpack made no $deb"; ls "$PACKAGE_DIR" >&2; finish; }
done

field() { dpkg-deb --field "$1" "$2"; }
[[ "$(field "$runtime_deb" Package)" == "$PACKAGE_NAME" ]] || fail "runtime package name"
[[ "$(field "$dev_deb" Package)" == "$PACKAGE_NAME-dev" ]] || fail "dev package name"
for deb in "$runtime_deb" "$dev_deb"; do
  [[ "$(field "$deb" Version)" == "$full_version" ]] || fail "$(basename "$deb") version $(field "$deb" Version)"
  [[ "$(field "$deb" Architecture)" == "$arch" ]] || fail "$(basename "$deb") architecture"
done
[[ ", $(field "$dev_deb" Depends), " == *", $PACKAGE_NAME (= $full_version), "* ]] ||
  fail "the dev package does not depend on exactly this runtime package: $(field "$dev_deb" Depends)"
dpkg-deb --info "$runtime_deb" triggers 2>/dev/null | matches 'ldconfig' || fail "the runtime package has no ldconfig trigger"
shlibs=$(dpkg-deb --info "$runtime_deb" shlibs 2>/dev/null || true)
expected_shlibs=""
for library in diag package driver runtime; do
  expected_shlibs+="libzel_$library $SOVERSION $PACKAGE_NAME (>= $full_version)"$'\n'
done
# Exactly the public libraries: the preloaded simulator module is not one.
[[ "$(sort <<<"$shlibs")" == "$(sort <<<"${expected_shlibs%$'\n'}")" ]] ||
  fail "the shlibs file is not the four libraries: $shlibs"
# CPack warns about any shared object without a versioned SONAME that it would list.
if grep -q 'missing soname' "$work/cpack.log"; then fail "cpack warns: $(grep 'missing soname' "$work/cpack.log")"; fi

# What each package holds, where a package for /usr puts it.
contents() { dpkg-deb --contents "$1" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||'; }
contents "$runtime_deb" >"$work/runtime.list"
contents "$dev_deb" >"$work/dev.list"
expect_in() {
  local list=$1
  shift
  for path in "$@"; do grep -qxF "$path" "$work/$list.list" || fail "$list package lacks $path"; done
}
lib="/usr/$LIBDIR"
doc="/usr/share/doc/$PACKAGE_NAME"
expect_in runtime /usr/bin/hardware_smoke /usr/bin/zel-package /usr/bin/zel-sim /usr/sbin/zel-health-check \
  "/usr/$SIM_LIBRARY_DIR/$SIM_MODULE" "/usr/$SIM_LIBRARY_DIR/$SIM_DEMO_WRITER" \
  /usr/share/man/man1/hardware_smoke.1.gz /usr/share/man/man1/zel-package.1.gz /usr/share/man/man1/zel-sim.1.gz \
  /usr/share/man/man8/zel-health-check.8.gz \
  "$doc/copyright" "$doc/changelog.Debian.gz" "$doc/README.md" "$doc/operator-guide.md" "$doc/smoke-report.md" \
  "$doc/device-program.md" "$doc/package-manifest.md" \
  "$doc/fleet/zel-smoke.service" "$doc/fleet/zel-smoke.timer" "$doc/fleet/smoke.env" "$doc/fleet/slurm-health-check.conf" \
  "$doc/fleet/zel-smoke-alerts.yml" "$doc/fleet/zel-smoke-monitor.json" "$doc/fleet/zel-smoke-npd.yaml"
expect_in dev "/usr/$CMAKE_PACKAGE_DIR/ZelHostConfig.cmake" "/usr/$CMAKE_PACKAGE_DIR/ZelHostTargets.cmake" \
  /usr/include/zel_version.h /usr/include/zel_runtime/runtime.h \
  "/usr/share/doc/$PACKAGE_NAME-dev/copyright" "/usr/share/doc/$PACKAGE_NAME-dev/changelog.Debian.gz"
for library in diag package driver runtime; do
  expect_in runtime "$lib/libzel_$library.so.$VERSION" "$lib/libzel_$library.so.$SOVERSION"
  expect_in dev "$lib/libzel_$library.so" "/usr/$PKGCONFIG_DIR/zel-$library.pc"
done
if grep -q '^/usr/include/' "$work/runtime.list"; then fail "the runtime package holds headers"; fi

# The unpacked files: stripped, no RPATH, no path of the build machine.
dpkg-deb --extract "$runtime_deb" "$work/root"
dpkg-deb --extract "$dev_deb" "$work/root"
while IFS= read -r elf; do
  name=${elf#"$work/root"}
  if readelf -d "$elf" | matches -E '\((RPATH|RUNPATH)\)'; then fail "$name carries an RPATH"; fi
  if readelf -S "$elf" | matches '\.debug_info'; then fail "$name is not stripped"; fi
done < <(elf_files "$work/root")
for tree in "$SOURCE_DIR" "$BUILD_DIR"; do
  while IFS= read -r file; do fail "${file#"$work/root"} refers to $tree"; done < <(grep -rlF "$tree" "$work/root" || true)
done
# What the tools and examples point an operator at is where the package puts it.
zcat "$work/root/usr/share/man/man1/hardware_smoke.1.gz" | sed 's/\\-/-/g' | matches -F "$doc/smoke-report.md" ||
  fail "the hardware_smoke manual page does not name $doc/smoke-report.md"
grep -qxF 'HealthCheckProgram=/usr/sbin/zel-health-check' "$work/root$doc/fleet/slurm-health-check.conf" ||
  fail "the scheduler example does not run /usr/sbin/zel-health-check"
grep -q '^ExecStart=/usr/bin/hardware_smoke ' "$work/root$doc/fleet/zel-smoke.service" ||
  fail "the monitor unit does not run /usr/bin/hardware_smoke"

# Runtime dependencies computed from the binaries: every library a shipped ELF file needs is
# either shipped here or comes from a package the runtime package depends on.
depends=", $(field "$runtime_deb" Depends),"
while IFS= read -r needed; do
  grep -q "/$needed\$" "$work/runtime.list" && continue
  # awk reads to the end: leaving early would end ldconfig with SIGPIPE, which pipefail turns
  # into a silent exit of the whole test whenever ldconfig had not yet written everything.
  path=$(ldconfig -p | awk -v lib="$needed" -v dir="/${LIBDIR#lib/}/" '!found && $1 == lib && index($NF, dir) { print $NF; found = 1 }')
  owner=""
  # With the merged /usr, dpkg knows a library under either name.
  for candidate in "$path" "/usr${path#/usr}"; do
    [[ -n "$path" && -z "$owner" ]] || break
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1 || true)
  done
  [[ -n "$owner" ]] || { fail "no installed package provides $needed"; continue; }
  [[ "$depends" == *" $owner "* || "$depends" == *" $owner,"* ]] || fail "Depends lacks $owner (for $needed): $depends"
done < <(elf_files "$work/root" | xargs readelf -d | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)

# lintian, pedantic: errors and any missing hardening (the distribution's build flags: fortified
# functions, stack protector, full RELRO with immediate binding, PIE) fail the test; warnings and
# the rest are shown.
lintian --pedantic --tag-display-limit 0 "$runtime_deb" "$dev_deb" >"$work/lintian.out" 2>&1 || true
cat "$work/lintian.out"
if grep -q '^E:' "$work/lintian.out"; then fail "lintian reports errors"; fi
if grep -q ' hardening-' "$work/lintian.out"; then fail "lintian reports missing hardening"; fi
echo "lintian: $(grep -c '^E:' "$work/lintian.out" || true) errors, $(grep -c '^W:' "$work/lintian.out" || true) warnings"
finish
