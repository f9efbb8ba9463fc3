#!/usr/bin/env bash
# Installs the Debian packages of build/packages (made by `cpack -G DEB` in build/, as the install
# tests do) on this machine with apt-get, runs the demo with the installed tools from the PATH, and
# removes the packages again. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

shopt -s nullglob
debs=(build/packages/zel-host-stack_*.deb build/packages/zel-host-stack-dev_*.deb)
if ((${#debs[@]} != 2)); then
  echo "package-demo: build/packages must hold one zel-host-stack and one zel-host-stack-dev package (cd build && cpack -G DEB)" >&2
  exit 2
fi
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
cleanup() {
  apt-get purge -y -qq zel-host-stack-dev zel-host-stack >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
apt-get install -y -qq --no-install-recommends "${debs[@]/#/./}" >/dev/null

for tool in hardware_smoke zel-package zel-sim; do
  [[ "$(command -v "$tool")" == "/usr/bin/$tool" ]] || { echo "package-demo: $tool is not /usr/bin/$tool" >&2; exit 1; }
done
cd "$work"
zel-sim demo demo >demo.env
set -a
# shellcheck disable=SC1091
source demo.env
set +a
zel-package verify "$ZEL_SMOKE_PACKAGE"
zel-sim run -- hardware_smoke --include-ignored
