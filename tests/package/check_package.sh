#!/usr/bin/env bash
# Builds the Debian package of the appliance build as `make package` does
# (dpkg-buildpackage from debian/), then checks it from the outside: its name
# and version, its dependencies, its file list (expected-files.txt; the
# management page's files aside), lintian (no error, no warning), that no
# file of it or of its debug symbols package names the build folder, that
# the shipped libraries export no test seam, that the programs of an
# unpacked copy run --version and find every library, the man pages, and
# the service unit (systemd-analyze verify, where the machine has it).
#
#   check_package.sh WORK_DIR VERSION [JOBS]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$1
version=$2
jobs=${3:-2}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work"
work=$(cd "$work" && pwd)
build=$work/build
deb=$("$source_dir/tools/build-package.sh" "$build" "$jobs" | tail -1) || exit 1
[ "$deb" = "$(ls "$build"/orba-rsync_"$version"_*.deb 2>/dev/null | head -1)" ] ||
  { fail "no package orba-rsync_${version}_*.deb (the build said: $deb)"; ls "$build"; exit 1; }
dbgsym=$(ls "$build"/orba-rsync-dbgsym_"$version"_*.deb 2>/dev/null | head -1)
[ -n "$dbgsym" ] || fail "no debug symbols package orba-rsync-dbgsym_${version}_*.deb"

[ "$(dpkg-deb -f "$deb" Package)" = orba-rsync ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
dpkg-deb -f "$deb" Depends | grep -qw rsync || fail "the package does not depend on rsync"
for needed in openssh-server libnss-wrapper python3; do
  dpkg-deb -f "$deb" Depends | grep -qw "$needed" || fail "the package does not depend on $needed"
done

listed=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | grep -v '^\./usr/share/orba/web/' | sort)
if ! diff <(sort "$here/expected-files.txt") <(echo "$listed") >"$work/files.diff"; then
  fail "file list differs from expected-files.txt (< expected, > packaged):"
  cat "$work/files.diff" >&2
fi

# lintian: informational tags (I:) and experimental ones (X:) aside, nothing.
if command -v lintian >/dev/null 2>&1; then
  tags=$(lintian --allow-root --tag-display-limit 0 "${deb%.deb}.changes" 2>&1 |
           grep -v '^[IXNP]: ')
  [ -z "$tags" ] || fail "lintian: $tags"
else
  echo "lintian is not installed: the package's lint check is skipped"
fi

root=$work/unpacked
rm -rf "$root"
dpkg-deb -x "$deb" "$root" || { fail "dpkg-deb -x"; exit 1; }
symbols=$work/dbgsym
rm -rf "$symbols"
[ -z "$dbgsym" ] || dpkg-deb -x "$dbgsym" "$symbols" || fail "dpkg-deb -x $dbgsym"
# The build folder is the copy of the source dpkg-buildpackage ran in.
named=$(grep -rlF "$build" "$root" "$symbols" 2>/dev/null)
[ -z "$named" ] || fail "files naming the build folder $build: $named"
for library in "$root"/usr/lib/orba/*.so "$root"/usr/lib/orba/webapi/*.so; do
  seam=$(nm -D --defined-only "$library" 2>/dev/null | grep -E 'orba_seam|InjectFault|RecordCalls')
  [ -z "$seam" ] || fail "$library exports the test seam: $seam"
done
for program in usr/bin/orba-host usr/bin/orba-sandbox usr/lib/orba/orba-rsyncd; do
  name=$(basename "$program")
  out=$("$root/$program" --version 2>&1)
  [ "$out" = "$name $version" ] || fail "$program --version said: $out"
done
for binary in usr/bin/orba-host usr/bin/orba-sandbox usr/lib/orba/orba-rsyncd \
              usr/lib/orba/webapi/ORBA.Core.FileServ.Rsync.so; do
  missing=$(ldd "$root/$binary" 2>&1 | grep 'not found')
  [ -z "$missing" ] || fail "$binary: $missing"
done
help=$("$root/usr/bin/orba-host" --help 2>&1)
case $help in *"$build"*) fail "orba-host --help names a build path: $help" ;; esac
echo "$help" | grep -q "default: $root/usr/lib/orba/webapi/ORBA.Core.FileServ.Rsync.so" ||
  fail "orba-host --help does not name the unpacked module: $help"

for page in orba-host orba-sandbox orba-rsyncd; do
  text=$(zcat "$root/usr/share/man/man8/$page.8.gz" 2>&1)
  echo "$text" | grep -q "^\.TH ${page^^} \"8\"" || fail "man page $page: no .TH line"
  echo "$text" | grep -qF -- '\-\-version' || fail "man page $page: no options"
  case $text in *"$build"*) fail "man page $page names a build path" ;; esac
  for section in FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    echo "$text" | grep -q "^\.SH $section\$" || fail "man page $page: no $section"
  done
done
# Every command orba-sandbox has, down to each subcommand, has its entry in
# the man page (\fBuser key add\fR ...).
subcommands() {  # the names under "Subcommands:" in a help text
  sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'
}
sandbox_page=$(zcat "$root/usr/share/man/man8/orba-sandbox.8.gz")
commands=()
for command in $("$root/usr/bin/orba-sandbox" help | subcommands); do
  inner=$("$root/usr/bin/orba-sandbox" help $command 2>/dev/null | subcommands)
  [ -n "$inner" ] || { commands+=("$command"); continue; }
  for sub in $inner; do
    deeper=$("$root/usr/bin/orba-sandbox" help $command $sub | subcommands)
    if [ -z "$deeper" ]; then commands+=("$command $sub"); continue; fi
    for leaf in $deeper; do commands+=("$command $sub $leaf"); done
  done
done
[ "${#commands[@]}" -ge 15 ] || fail "orba-sandbox help lists only: ${commands[*]}"
for command in "${commands[@]}"; do
  grep -qF "\fB$command\fR" <<<"$sandbox_page" || fail "man page orba-sandbox: no entry for '$command'"
done
zcat "$root/usr/share/man/man8/orba-host.8.gz" | grep -q '/usr/lib/orba/webapi/ORBA.Core.FileServ.Rsync.so' ||
  fail "man page orba-host does not name the installed module"

unit=$root/lib/systemd/system/orba-host.service
[ -f "$root/etc/logrotate.d/orba-rsync" ] || fail "no logrotate file"
grep -q '^ExecReload=' "$unit" || fail "unit: no ExecReload"
grep -q '^ExecStart=/usr/bin/orba-host ' "$unit" || fail "unit: ExecStart is not /usr/bin/orba-host"
if command -v systemd-analyze >/dev/null 2>&1; then
  # Verified as the unpacked copy: its ExecStart pointed at the unpacked host.
  sed "s|^ExecStart=/usr/bin/orba-host|ExecStart=$root/usr/bin/orba-host|" "$unit" >"$work/orba-host.service"
  verdict=$(systemd-analyze verify --man=no "$work/orba-host.service" 2>&1)
  status=$?
  [ "$status" -eq 0 ] && [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
else
  echo "systemd-analyze is not installed: the unit's check is skipped"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $deb" >&2
  exit 1
fi
echo "package $deb: name, version, files, programs, man pages and unit as expected"
