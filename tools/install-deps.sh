#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the sandbox need, when
# any is missing. Without root (and without password-less sudo) it prints the
# one command that installs them and fails.
set -euo pipefail

packages=(g++ cmake make pkg-config libjsoncpp-dev libsodium-dev libcpp-httplib-dev
          libmicrohttpd-dev libcli11-dev
          libgtest-dev libgmock-dev libbenchmark-dev rsync
          clang libclang-rt-14-dev libfuzzer-14-dev
          help2man dpkg-dev
          chromium nodejs fonts-dejavu-core
          openssh-server openssh-client libnss-wrapper wrk
          libsqlite3-dev sqlite3 zlib1g-dev prometheus python3
          debhelper fakeroot lintian systemd-container debootstrap)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo)
else
  echo "These Debian packages are missing: ${missing[*]}" >&2
  echo "Installing them needs root. Run this once, then try again:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
