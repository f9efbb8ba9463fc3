#!/usr/bin/env bash
# Installs the build tree into a new temporary prefix (outside the build tree) and records where.
source "$(dirname "$0")/common.sh" "$1"

if [[ -f "$PREFIX_RECORD" ]]; then
  old=$(cat "$PREFIX_RECORD")
  [[ "$old" == */zel-install-test.* && -d "$old" ]] && rm -rf "$old"
fi
prefix=$(mktemp -d "${TMPDIR:-/tmp}/zel-install-test.XXXXXX")
printf '%s\n' "$prefix" >"$PREFIX_RECORD"
"$CMAKE_COMMAND" --install "$BUILD_DIR" --prefix "$prefix" >"$prefix.log" || { cat "$prefix.log"; exit 1; }
rm -f "$prefix.log"
echo "installed into $prefix"
