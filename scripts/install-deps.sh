#!/usr/bin/env bash
# Installs the Debian packages the ZEL host stack needs, by what is to be done:
#   install-deps.sh build   build the stack and run the demo (compilers, libraries, help2man for the
#                           manual pages): what `scripts/demo.sh` needs, and nothing that runs a service
#   install-deps.sh         (or `all`) everything the whole suite, fuzzing and packaging use besides:
#                           clang for the fuzz targets; dpkg-dev, file and lintian for the Debian
#                           packages; the fleet's engines for the tests labelled fleet (munge and
#                           Slurm, Prometheus and promtool, the node exporter, python3-yaml to read
#                           the Kubernetes manifest)
# The tests run the engines' daemons in the foreground themselves. Installing a daemon's package
# must not leave it running or starting at every boot of the machine: while this script installs
# them no service is started, and afterwards the services of the packages it installed are
# disabled (an engine that was installed before is left as it was).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

build_packages=(
  cmake ninja-build g++ pkg-config
  capnproto libcapnp-dev
  libzstd-dev libssl-dev libelf-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  help2man
)
suite_packages=(
  clang-16 libclang-rt-16-dev
  dpkg-dev file lintian
  python3-yaml
)
engine_packages=(munge slurmctld slurmd slurm-client prometheus prometheus-node-exporter)

case "${1:-all}" in
  build) packages=("${build_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${suite_packages[@]}" "${engine_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [build|all]" >&2
    exit 2
    ;;
esac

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

# The engines about to be installed, so that their services can be switched off afterwards.
new_engines=()
for p in "${missing[@]}"; do
  for engine in "${engine_packages[@]}"; do
    [[ "$p" == "$engine" ]] && new_engines+=("$p")
  done
done

# While the packages install, no service starts (the policy layer's "action forbidden").
policy=/usr/sbin/policy-rc.d
policy_saved=""
if ((${#new_engines[@]} > 0)); then
  if [[ -e "$policy" ]]; then
    policy_saved=$(mktemp)
    cp -p "$policy" "$policy_saved"
  fi
  printf '#!/bin/sh\n# install-deps.sh: no service starts while the test engines install\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
fi
restore_policy() {
  ((${#new_engines[@]} > 0)) || return 0
  if [[ -n "$policy_saved" ]]; then
    mv -f "$policy_saved" "$policy"
  else
    rm -f "$policy"
  fi
}
trap restore_policy EXIT

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# The services the new engines brought: not enabled at boot, and stopped where systemd runs.
for engine in "${new_engines[@]}"; do
  while IFS= read -r unit_file; do
    unit=$(basename "$unit_file")
    if [[ -d /run/systemd/system ]]; then
      systemctl disable --now "$unit" >/dev/null 2>&1 || true
    elif command -v systemctl >/dev/null; then
      systemctl disable "$unit" >/dev/null 2>&1 || true  # works on the unit links without systemd running
    fi
  done < <(dpkg -L "$engine" | grep -E '^/(usr/)?lib/systemd/system/[^/]+\.(service|socket|timer)$' || true)
  # Debian's init scripts too, for a machine that boots without systemd.
  while IFS= read -r script; do
    update-rc.d "$(basename "$script")" disable >/dev/null 2>&1 || true
  done < <(dpkg -L "$engine" | grep -E '^/etc/init\.d/[^/]+$' || true)
done
