#!/usr/bin/env bash
# Installs the Debian packages the ZEL host stack builds, tests, fuzzes and packages with
# (help2man for the manual pages; dpkg-dev, file and lintian for the Debian packages; the fleet's
# engines for the tests labelled fleet: munge and Slurm, Prometheus' promtool, the node exporter,
# python3-yaml to read the Kubernetes manifest. Their services are not started by the tests, which
# run the daemons in the foreground themselves).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  capnproto libcapnp-dev
  libzstd-dev libssl-dev libelf-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  clang-16 libclang-rt-16-dev
  help2man dpkg-dev file lintian
  munge slurmctld slurmd slurm-client prometheus prometheus-node-exporter python3-yaml
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
