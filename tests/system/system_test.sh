#!/usr/bin/env bash
# The package as an operator meets it, on Debian 12 under a real systemd:
# boots the cached root (make-root.sh) under systemd-nspawn, installs the
# .deb offline and then works only through the unit, the installed
# orba-sandbox and the API: a user, a volume and an rsync account, the
# service switched on, backups over the daemon and over SSH with the real
# clients (compared byte for byte), a reload, a reboot and a backup after
# it, a reinstall and an upgrade that keep the account and its password,
# remove (service stopped, settings kept) and purge (settings, keys,
# secrets, token and logs gone, the backed-up data kept).
#
#   system_test.sh DEB WORK_DIR
#
# Exits 77 (skipped) as a normal user, or where nspawn cannot boot here.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$1
work=$2
skip() { echo "SKIPPED: $*"; exit 77; }
step() { echo "== $*"; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "the system test boots a container and needs root"
for tool in systemd-nspawn nsenter debootstrap dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/install-deps.sh)"
done
[ -f "$deb" ] || die "no package $deb"
root=${ORBA_TEST_ROOT:-/var/cache/orba-test-root/bookworm}
"$here/make-root.sh" "$root" || skip "the Debian 12 root could not be made in $root"

source "$here/container.sh"
# A run that was killed may have left its overlay mounted.
umount "$work/machine/merged" 2>/dev/null
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
trap container_cleanup EXIT
container_prepare "$root" "$work/machine" ||
  skip "an overlay over $root cannot be mounted here"
name=orba-st-$$-$RANDOM
container_boot "$name" || skip "systemd-nspawn cannot boot $root here"

inside() { container_run "$@"; }
# A shell line inside, its output on ours.
sh_in() { container_run timeout 120 sh -c "$1"; }

# The upgrade: the same files as a higher version.
version=$(dpkg-deb -f "$deb" Version)
newer_version=$version+systemtest1
rm -rf "$work/newer"
dpkg-deb -R "$deb" "$work/newer" || die "dpkg-deb -R"
sed -i "s/^Version: .*/Version: $newer_version/" "$work/newer/DEBIAN/control"
newer=$work/orba-rsync_${newer_version}_$(dpkg-deb -f "$deb" Architecture).deb
dpkg-deb -b --root-owner-group "$work/newer" "$newer" >/dev/null || die "dpkg-deb -b"
mkdir -p "$container_merged/root/packages"
cp "$deb" "$newer" "$container_merged/root/packages/"
inside_deb=/root/packages/$(basename "$deb")
inside_newer=/root/packages/$(basename "$newer")

# The API as an operator calls it inside: NAME=JSON pairs after api and method.
api() {
  local api=$1 method=$2
  shift 2
  local args=(-d "api=$api" -d version=1 -d "method=$method")
  local pair
  for pair in "$@"; do args+=(--data-urlencode "$pair"); done
  inside curl -s --max-time 30 -H "Authorization: Bearer $(inside cat /etc/orba/host.token)" \
    http://127.0.0.1:5000/webapi "${args[@]}"
}
account() { api ORBA.Core.FileServ.Rsync.Account "$@"; }
backup_service() { api ORBA.Backup.Service.NetworkBackup "$@"; }
expect_success() {  # WHAT ANSWER
  case $2 in *'"success":true'*) ;; *) fail "$1: $2" ;; esac
}
wait_active() {  # up to 30 s: a loaded machine starts slowly
  local i
  for i in $(seq 1 300); do
    [ "$(inside systemctl is-active orba-host.service)" = active ] &&
      inside curl -s --max-time 2 -o /dev/null http://127.0.0.1:5000/openapi.json && return 0
    sleep 0.1
  done
  return 1
}

# What a backup sends: files of every size, a tree, a name with a space.
sh_in 'mkdir -p /root/data/tree/deep && cd /root/data &&
       head -c 1048576 /dev/urandom >big.bin && head -c 1 /dev/urandom >one.bin &&
       : >empty && echo hello >"with space.txt" && head -c 70000 /dev/urandom >tree/deep/mid.bin' ||
  die "cannot make the data to back up"
# Byte for byte: every file of the data, and nothing else, at DIR.
same_as_data() {  # WHAT DIR
  sh_in "diff -r /root/data '$2'" >"$work/diff.txt" 2>&1 || fail "$1: $(head -5 "$work/diff.txt")"
}
daemon_backup() {  # WHAT FOLDER
  sh_in "RSYNC_PASSWORD='correct horse' rsync -a --timeout=60 /root/data/ \
           rsync://alice@127.0.0.1:8873/NetBackup/$2/" >"$work/rsync.txt" 2>&1 ||
    { fail "$1: rsync over the daemon: $(tail -3 "$work/rsync.txt")"; return; }
  same_as_data "$1" "/volume1/NetBackup/$2"
}
ssh_backup() {  # WHAT FOLDER
  sh_in "rsync -a --timeout=60 -e 'ssh -p $ssh_port -i /root/key -o BatchMode=yes \
           -o UserKnownHostsFile=/root/known_hosts -o StrictHostKeyChecking=yes' \
           /root/data/ alice@127.0.0.1:$2/" >"$work/rsync.txt" 2>&1 ||
    { fail "$1: rsync over SSH: $(tail -3 "$work/rsync.txt")"; return; }
  same_as_data "$1" "/volume1/NetBackup/$2"
}

step "install"
inside apt-get install -y -q "$inside_deb" >"$work/install.txt" 2>&1 ||
  die "apt-get install: $(tail -5 "$work/install.txt")"
wait_active || fail "orba-host.service is not active after the install: $(inside systemctl status orba-host --no-pager 2>&1 | tail -5)"
[ "$(inside systemctl is-enabled orba-host.service)" = enabled ] || fail "orba-host.service is not enabled"
mode=$(inside stat -c %a /etc/orba/host.token)
[ "$mode" = 600 ] || fail "the token file's mode is $mode"
ssh_port=$(inside sed -n 's/^rsync_sshd_port=//p' /etc/orbainfo.conf)
[ -n "$ssh_port" ] && [ "$ssh_port" != 22 ] || fail "rsync over SSH has port '$ssh_port'"
inside journalctl -u orba-host.service -b --no-pager >"$work/journal.txt" 2>&1
grep -q "rsync over SSH 127.0.0.1:$ssh_port" "$work/journal.txt" ||
  fail "the journal does not say the SSH port $ssh_port: $(tail -5 "$work/journal.txt")"
users=$(inside orba-sandbox --json user list)
case $users in *'"name"'*) fail "a new install has users: $users" ;; esac

step "--root on the installed programs"
inside mkdir /root/tree
users_before=$(inside md5sum /etc/orba/users /etc/orba/ports.conf)
for program in orba-sandbox orba-host; do
  case $program in orba-sandbox) args="--root /root/tree init --demo" ;; *) args="--root /root/tree" ;; esac
  said=$(inside $program $args 2>&1)
  status=$?
  [ "$status" -eq 2 ] || fail "$program $args: exit status $status: $said"
  case $said in *"takes no other tree"*|*"serves no other tree"*) ;; *) fail "$program $args said: $said" ;; esac
done
[ -z "$(inside ls -A /root/tree)" ] || fail "--root /root/tree wrote into the tree"
[ "$(inside md5sum /etc/orba/users /etc/orba/ports.conf)" = "$users_before" ] ||
  fail "--root /root/tree changed the machine's files"
inside test ! -e /volume1 || fail "--root /root/tree made /volume1"

step "an account and the service on"
inside orba-sandbox volume add /volume1 >/dev/null || fail "orba-sandbox volume add"
inside orba-sandbox user add alice 1025 local "Alice" >/dev/null || fail "orba-sandbox user add"
expect_success "account create" "$(account create 'name="alice"' 'password="correct horse"')"
expect_success "service on" "$(backup_service set enable=true enable_rsync_account=true)"
inside ssh-keygen -q -t ed25519 -N '' -f /root/key || fail "ssh-keygen"
inside orba-sandbox user key add alice "$(inside cat /root/key.pub)" >/dev/null || fail "user key add"
# The known_hosts line as orba-sandbox show gives it, and the journal too.
known=$(inside orba-sandbox --json show |
          inside python3 -c 'import json, sys; print(json.load(sys.stdin)["rsync_ssh"]["known_hosts"])')
case $known in "[127.0.0.1]:$ssh_port ssh-ed25519 "*) ;; *) fail "orba-sandbox show gives the known_hosts line '$known'" ;; esac
inside journalctl -u orba-host.service -b --no-pager >"$work/journal.txt" 2>&1
grep -qF "known_hosts line: $known" "$work/journal.txt" || fail "the journal does not give the known_hosts line"
echo "$known" >"$container_merged/root/known_hosts"

step "backups over the daemon and over SSH"
daemon_backup "daemon backup" daemon1
ssh_backup "SSH backup" ssh1

# Each path as the hardened unit runs it: the daemon chroots into the share
# and writes as nobody, both keep owners and modes with fake super.
for folder in daemon1 ssh1; do
  file=/volume1/NetBackup/$folder/big.bin
  owner=$(inside stat -c %U "$file")
  [ "$owner" = nobody ] || fail "$file belongs to $owner, not nobody"
  inside python3 -c 'import os, sys; sys.exit("user.rsync.%stat" not in os.listxattr(sys.argv[1]))' \
    "$file" || fail "$file has no fake super attribute"
done
grep -q '^use chroot = yes$' "$container_merged/var/orba/rsyncd/rsyncd.conf" ||
  fail "the daemon does not chroot"

step "reload"
[ "$(inside cat /var/orba/orba-host.pid)" = "$(inside systemctl show -P MainPID orba-host.service)" ] ||
  fail "/var/orba/orba-host.pid does not name the unit's host"
inside mv /var/log/orba-host/host.log /var/log/orba-host/host.log.1
inside systemctl reload orba-host.service || fail "systemctl reload"
sleep 0.5
[ "$(inside systemctl is-active orba-host.service)" = active ] || fail "not active after a reload"
inside test -e /var/log/orba-host/host.log || fail "the reload did not reopen host.log"
# The listener got the reload too, and serves on.
daemon_backup "daemon backup after the reload" daemon-reload

step "reboot"
container_stop
container_boot "$name" || die "the container did not boot again"
wait_active || fail "orba-host.service is not active after the reboot"
daemon_backup "daemon backup after the reboot" daemon2
ssh_backup "SSH backup after the reboot" ssh2

step "reinstall and upgrade"
inside apt-get install -y -q --reinstall "$inside_deb" >"$work/reinstall.txt" 2>&1 ||
  fail "apt-get install --reinstall: $(tail -5 "$work/reinstall.txt")"
wait_active || fail "orba-host.service is not active after the reinstall"
daemon_backup "daemon backup after the reinstall" daemon3
inside apt-get install -y -q "$inside_newer" >"$work/upgrade.txt" 2>&1 ||
  fail "apt-get install (upgrade): $(tail -5 "$work/upgrade.txt")"
[ "$(inside dpkg-query -W -f '${Version}' orba-rsync)" = "$newer_version" ] || fail "the upgrade did not take"
wait_active || fail "orba-host.service is not active after the upgrade"
case $(account list) in *'"alice"'*) ;; *) fail "the account is gone after the upgrade" ;; esac
daemon_backup "daemon backup after the upgrade" daemon4
ssh_backup "SSH backup after the upgrade" ssh4

step "remove"
inside apt-get remove -y -q orba-rsync >"$work/remove.txt" 2>&1 || fail "apt-get remove: $(tail -5 "$work/remove.txt")"
[ "$(inside systemctl is-active orba-host.service)" != active ] || fail "the service runs after remove"
listening=$(inside ss -Hltn "( sport = :5000 or sport = :8873 or sport = :$ssh_port )")
[ -z "$listening" ] || fail "something listens after remove: $listening"
for kept in /etc/orba/users /etc/orba/cipher.key /etc/orba/host.token /usr/orba/etc/rsyncd.account /etc/orbainfo.conf; do
  inside test -e "$kept" || fail "remove took $kept"
done

step "purge"
inside apt-get purge -y -q orba-rsync >"$work/purge.txt" 2>&1 || fail "apt-get purge: $(tail -5 "$work/purge.txt")"
for gone in /etc/orba /etc/orbainfo.conf /usr/orba /var/orba /var/log/orba-host /var/log/orba-sandbox; do
  inside test ! -e "$gone" || fail "purge left $gone"
done
same_as_data "the backed-up data after the purge" /volume1/NetBackup/daemon1
same_as_data "the backed-up data after the purge" /volume1/NetBackup/ssh4

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the journal of the last boot:" >&2
  inside journalctl -b --no-pager 2>/dev/null | grep -iE 'orba|rsync|sshd|audit' | tail -30 >&2
  exit 1
fi
echo "system test: install, backups, reload, reboot, reinstall, upgrade, remove and purge as expected"
