#!/usr/bin/env bash
# quv-run --serve in headless Chromium driven by Playwright (live_page/live_page_test.mjs).
# playwright-core comes from the npm registry at the version of live_page/package-lock.json,
# installed with `npm ci` into WORK (a folder of the build) the first time and reused while
# the lock file is unchanged, so later runs need no network. Exits 77 (skipped) without
# Chromium, Node.js or npm.
#
# usage: serve_test.sh WORK QUV_RUN PROBE PROBE_PORTS FMU_DIR
set -uo pipefail

[ $# -eq 5 ] || { sed -n '8s/^# //p' "$0" >&2; exit 2; }
work=$1
shift
browser=$(command -v chromium || command -v chromium-browser) ||
  { echo "SKIP: no chromium (Debian package chromium)"; exit 77; }
command -v node >/dev/null && command -v npm >/dev/null ||
  { echo "SKIP: no node or npm (Debian packages nodejs and npm)"; exit 77; }

here=$(cd "$(dirname "$0")/live_page" && pwd)
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
   [ ! -f "$work/node_modules/playwright-core/package.json" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error) ||
    { echo "FAIL: npm ci of playwright-core" >&2; exit 1; }
fi
cp "$here/live_page_test.mjs" "$work/"
exec node "$work/live_page_test.mjs" "$@" "$browser"
