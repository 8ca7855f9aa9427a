#!/usr/bin/env bash
# Installs every Debian package the suite needs to build, test and run.
# Idempotent: silent when everything is already there.
set -euo pipefail

PACKAGES=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qtbase5-dev qtbase5-dev-tools libqt5charts5-dev libqt5opengl5-dev libqt5x11extras5-dev
  libgoogle-glog-dev libgflags-dev rapidjson-dev librapidxml-dev
  libusb-1.0-0-dev libssl-dev
  ocl-icd-opencl-dev opencl-headers opencl-c-headers pocl-opencl-icd clinfo
  xvfb xauth libgl1-mesa-dri libgl1-mesa-dev mesa-utils libxcb1-dev libxcb-xtest0-dev libfontconfig-dev
  binutils procps iproute2 util-linux python3 python3-xlib valgrind
  netpbm imagemagick
  locales python3-open3d
)

# Decimal-comma locales: files that people read must not follow the locale,
# and the tests write and read them under these.
LOCALES=(de_DE fr_FR)
ensure_locales() {
  local sudo= name
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  for name in "${LOCALES[@]}"; do
    locale -a 2>/dev/null | grep -qx "$name.utf8" && continue
    echo "setup: generating the locale $name.UTF-8"
    $sudo localedef -i "$name" -f UTF-8 "$name.UTF-8"
  done
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  ensure_locales
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "setup: cannot install packages: not root and no sudo. Install as root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi
log=$(mktemp)
if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "setup: apt-get could not install the packages; its last lines:" >&2
  tail -n 20 "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
ensure_locales
echo "setup: done"
