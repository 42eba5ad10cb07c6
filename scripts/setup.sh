#!/usr/bin/env bash
# Installs everything fielddesk needs to build, run and test on Debian 12,
# and unpacks libcelt0.so.0.7.0 from Debian's mumble package into the build
# tree (mumble itself is not installed). Run as root (or with sudo available).
# Quick when everything is already in place.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${FIELDDESK_BUILD_DIR:-"$here/build"}

packages=(
  # build
  cmake ninja-build pkg-config g++ clang libclang-rt-14-dev lld
  # tests
  libgtest-dev libgmock-dev
  # Qt 6: widgets, OpenGL, network, multimedia, test; xcb: a second X client in the GUI tests
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-qpa-plugins libxcb1-dev
  qt6-multimedia-dev libgl-dev libglx-mesa0 libgl1-mesa-dri
  # video, TLS
  libavcodec-dev libavutil-dev libswscale-dev ffmpeg libssl-dev openssl
  # password store
  qtkeychain-qt6-dev gnome-keyring dbus dbus-x11
  # headless GUI tests
  xvfb xauth xdotool imagemagick x11-xkb-utils
  # real peers used by the tests
  tinyproxy tshark iproute2 procps psmisc
  # audio tests: a private sound server with a null sink, recorded back with parec
  pulseaudio pulseaudio-utils
  # CELT comes out of this package's .deb (downloaded, not installed)
  dpkg-dev
)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  echo "wireshark-common wireshark-common/install-setuid boolean false" | as_root debconf-set-selections
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# CELT 0.7: take the shared library out of the mumble package without installing it.
celt_dir="$build_dir/celt"
if [ ! -f "$celt_dir/libcelt0.so.0.7.0" ]; then
  mkdir -p "$celt_dir/deb"
  # apt drops privileges to _apt while downloading: give it a folder it may write.
  chmod 0777 "$celt_dir/deb"
  ( cd "$celt_dir/deb" && rm -f mumble_*.deb && apt-get download mumble >/dev/null )
  dpkg-deb -x "$celt_dir"/deb/mumble_*.deb "$celt_dir/extract"
  lib=$(find "$celt_dir/extract" -name 'libcelt0.so.0.7.0' | head -n 1)
  if [ -z "$lib" ]; then
    echo "setup: libcelt0.so.0.7.0 not found in the mumble package" >&2
    exit 1
  fi
  cp "$lib" "$celt_dir/libcelt0.so.0.7.0"
  rm -rf "$celt_dir/extract" "$celt_dir/deb"
fi
echo "setup: done"
