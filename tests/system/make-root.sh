#!/usr/bin/env bash
# Makes (once) the Debian 12 root that the system test boots under
# systemd-nspawn: a minimal system with systemd, the package's dependencies
# and the clients an operator backs up with. It is cached outside any build
# tree, so every build and every run shares it; a run boots it with
# --volatile=overlay and leaves it unchanged.
#
#   make-root.sh [ROOT]        (default /var/cache/orba-test-root/bookworm)
#
# Needs root, debootstrap and the Debian mirror apt is set up with.
set -euo pipefail
root=${1:-/var/cache/orba-test-root/bookworm}
# What the package depends on, what the test runs inside as the operator
# (curl for the API, the rsync and SSH clients), and systemd to boot.
packages=systemd,dbus,systemd-sysv,curl,ca-certificates,rsync,openssh-server,openssh-client,libnss-wrapper,python3,logrotate,libjsoncpp25,libsodium23,libmicrohttpd12,libstdc++6,procps,iproute2

[ "$(id -u)" -eq 0 ] || { echo "make-root.sh: needs root" >&2; exit 1; }
[ -x "$root/usr/bin/systemctl" ] && [ -f "$root/.orba-packages" ] &&
  [ "$(cat "$root/.orba-packages")" = "$packages" ] && exit 0
command -v debootstrap >/dev/null || { echo "make-root.sh: debootstrap is not installed" >&2; exit 1; }

mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
# Another run may have made it while this one waited.
[ -x "$root/usr/bin/systemctl" ] && [ -f "$root/.orba-packages" ] &&
  [ "$(cat "$root/.orba-packages")" = "$packages" ] && exit 0
work=$root.new
rm -rf "$work"
echo "make-root.sh: debootstrap bookworm into $root from $mirror (about a minute, once)"
debootstrap --variant=minbase --include="$packages" bookworm "$work" "$mirror" >"$root.log" 2>&1 ||
  { tail -20 "$root.log" >&2; exit 1; }
# A machine of its own: no id of the machine it was made on, no sshd host
# keys shared between runs (each boot makes its own), nothing listening on 22
# that the test does not start.
rm -f "$work/etc/machine-id" "$work"/etc/ssh/ssh_host_*
: >"$work/etc/machine-id"
chroot "$work" systemctl disable ssh.service >/dev/null 2>&1 || true
chroot "$work" systemctl mask ssh.socket >/dev/null 2>&1 || true
chroot "$work" apt-get clean
echo "$packages" >"$work/.orba-packages"
rm -rf "$root"
mv "$work" "$root"
echo "make-root.sh: $root ready"
