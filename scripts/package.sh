#!/usr/bin/env bash
# Builds the Debian package of the program into dist/, checks it with lintian and runs the
# package test (install, start, remove) on this machine. Run as root.
#   SHW_UPGRADE_PUBLIC_KEY=<64 hex digits>  the key that verifies upgrades (see README)
#   SHW_PACKAGE_BUILD_DIR=<folder>          the release build folder (default build-package/)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${SHW_PACKAGE_BUILD_DIR:-$repo/build-package}
dist=$repo/dist

"$repo/scripts/setup.sh"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg-query -W -f='${Status}' lintian 2>/dev/null | grep -q 'install ok installed'; then
  apt-get update -qq
  apt-get install -y -qq lintian >/dev/null
fi

# Debian's hardening flags (all of them, immediate binding too) for compiling and linking;
# no -g, the package carries no debug symbols. Given on every configure, so a change of
# flags reaches an existing build folder.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cd "$repo" # the flags map the source folder (the current one) away from file names
nodebug() { sed -e 's/\(^\| \)-g\( \|$\)/ /g'; }
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS | nodebug)" \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS | nodebug)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DSHW_BUILD_TESTS=OFF -DSHW_BUILD_BENCH=OFF \
  -DSHW_UPGRADE_PUBLIC_KEY="${SHW_UPGRADE_PUBLIC_KEY:-}" >/dev/null
ninja -C "$build" -j"${SHW_JOBS:-$(nproc)}"

rm -f "$build"/shahengtong_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$dist"
rm -f "$dist"/shahengtong_*.deb
cp "$build"/shahengtong_*.deb "$dist/"
deb=$(ls "$dist"/shahengtong_*.deb)
echo "package.sh: $deb"

# Errors fail the package; warnings are printed for whoever makes the release.
lintian --fail-on error --tag-display-limit 0 "$deb"

"$repo/tests/package/package_test.sh" "$deb"
