#!/usr/bin/env bash
# Removes the temporary prefix of install_tree.
source "$(dirname "$0")/common.sh" "$1"

[[ -f "$PREFIX_RECORD" ]] || exit 0
prefix=$(cat "$PREFIX_RECORD")
[[ "$prefix" == */zel-install-test.* && -d "$prefix" ]] && rm -rf "$prefix"
rm -f "$PREFIX_RECORD"
