#!/usr/bin/env bash
# Installs the browser tests' npm packages (Playwright's driver, axe-core) at
# the versions pinned in tests/browser/package-lock.json, when they are
# missing or the lock file changed. The browser itself is Debian's chromium
# (tools/install-deps.sh); nothing else is downloaded.
set -euo pipefail
cd "$(dirname "$0")/../tests/browser"

stamp=node_modules/.orba-installed-lock
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: install Debian's nodejs (and npm) with tools/install-deps.sh" >&2
  exit 1
fi
echo "Installing the browser tests' npm packages (npm ci in tests/browser)"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
