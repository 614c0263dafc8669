#!/usr/bin/env bash
# Installs every Debian package the project needs. Quick when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libqt6sql6-mysql
  libmariadb-dev mariadb-server mariadb-client
  socat xvfb xauth fonts-wqy-microhei qt6-translations-l10n
  libsodium-dev zlib1g-dev
  libfuse3-dev fuse3 # tools/powercut_fs: the power-cut file system
  eatmydata # scripts/test.sh: the throwaway test server skips fsync
  clang-14 libclang-rt-14-dev llvm-14 # scripts/fuzz.sh: libFuzzer and readable stack traces
)

# dpkg-query exits 1 when any of the names is unknown to the machine (a bare
# machine knows none of them); what it printed for the others still counts.
installed=$({ dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true; } |
  awk '/install ok installed/ {print $1}')
missing=()
for p in "${PACKAGES[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: missing packages: ${missing[*]} (run as root to install)" >&2
  exit 1
fi

echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
