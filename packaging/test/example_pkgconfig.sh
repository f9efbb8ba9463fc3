#!/usr/bin/env bash
# examples/bring_up.cpp compiled with the flags of the installed pkg-config files, and run from the
# installed tree under the installed simulated device.
source "$(dirname "$0")/common.sh" "$1"
prefix=$(installed_prefix)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export PKG_CONFIG_PATH="$prefix/$PKGCONFIG_DIR"
for module in zel-diag zel-package zel-driver zel-runtime; do
  version=$(pkg-config --modversion "$module") || { fail "pkg-config does not find $module"; continue; }
  [[ "$version" == "$VERSION" ]] || fail "$module has version '$version'"
done
flags=$(pkg-config --cflags --libs zel-runtime)
# shellcheck disable=SC2086
"$CXX_COMPILER" -std=c++23 -O1 "$SOURCE_DIR/examples/bring_up.cpp" -o "$work/bring_up" $flags ||
  { fail "the example does not build with: $flags"; finish; }

export PATH="$prefix/$BINDIR:$PATH" LD_LIBRARY_PATH="$prefix/$LIBDIR"
run_example "$work/bring_up" "$work"
finish
