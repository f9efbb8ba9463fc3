#!/usr/bin/env bash
# Builds the stack and runs hardware_smoke's checks against the simulated device, on demo
# material (bootloader, configuration image, package, input, expected output) that the simulator
# generates into demo/. Extra arguments go to hardware_smoke (e.g. a check name).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake --preset default >/dev/null
cmake --build --preset default
rm -rf demo
build/bin/zel-sim demo demo >build/demo.env
set -a
# shellcheck disable=SC1091
source build/demo.env
set +a
exec build/bin/zel-sim run -- build/bin/hardware_smoke --include-ignored "$@"
