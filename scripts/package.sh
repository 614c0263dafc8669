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

# Debian's hardening flags for compiling and linking; no -g, the package carries no
# debug symbols. CMake reads CXXFLAGS and LDFLAGS, not CPPFLAGS.
nodebug() { sed -e 's/\(^\| \)-g\( \|$\)/ /g'; }
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | nodebug)"
CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS | nodebug)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS CFLAGS LDFLAGS
# Flags are read when a build folder is first configured: start afresh when they changed.
flags="$CXXFLAGS|$LDFLAGS"
if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/.package-flags" 2>/dev/null)" != "$flags" ]; then
  rm -rf "$build"
fi
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSHW_BUILD_TESTS=OFF -DSHW_BUILD_BENCH=OFF \
  -DSHW_UPGRADE_PUBLIC_KEY="${SHW_UPGRADE_PUBLIC_KEY:-}" >/dev/null
echo "$flags" >"$build/.package-flags"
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
