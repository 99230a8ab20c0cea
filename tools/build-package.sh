#!/usr/bin/env bash
# Builds the Debian package of the appliance build with dpkg-buildpackage
# (debian/), from a copy of the source tree in OUT_DIR, so the tree itself
# stays clean. Prints the path of the .deb on its last line.
#
#   tools/build-package.sh OUT_DIR [JOBS]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=$1
jobs=${2:-$(nproc)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
src=$out/orba-rsync-$version

# The files of the tree that git knows or would add (not what it ignores:
# build folders, sandboxes, node_modules), as they are now.
rm -rf "$src" "$out"/orba-rsync_* "$out"/orba-rsync-dbgsym_*
mkdir -p "$src"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
     xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
     tar --null -T - -cf -) | tar -C "$src" -xf -
else
  tar -C "$source_dir" --exclude='./build*' --exclude=./sandbox --exclude=node_modules -cf - . |
    tar -C "$src" -xf -
fi

log=$out/build.log
if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j"$jobs") >"$log" 2>&1; then
  tail -40 "$log" >&2
  echo "build-package: dpkg-buildpackage failed (all of it in $log)" >&2
  exit 1
fi
deb=$(ls "$out"/orba-rsync_"$version"_*.deb)
echo "$deb"
