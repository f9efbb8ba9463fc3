#!/usr/bin/env bash
# examples/ built with find_package(ZelHost) against the installed tree, and run from there under
# the installed simulated device.
source "$(dirname "$0")/common.sh" "$1"
prefix=$(installed_prefix)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Only the installed tree is offered to find_package; nothing names the build tree.
"$CMAKE_COMMAND" -S "$SOURCE_DIR/examples" -B "$work/build" -G "$CMAKE_GENERATOR" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
"$CMAKE_COMMAND" --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
program="$work/build/zel_bring_up"

runtime=$(ldd "$program" | sed -n 's/.*libzel_runtime\.so[^ ]* => \([^ ]*\).*/\1/p')
[[ "$runtime" == "$prefix/$LIBDIR/"* ]] || fail "the example loads libzel_runtime from '$runtime'"

export PATH="$prefix/$BINDIR:$PATH" LD_LIBRARY_PATH="$prefix/$LIBDIR"
run_example "$program" "$work"
finish
