#!/usr/bin/env bash
# Runs the client's unit tests (Node) and the browser tests (headless
# Chromium against the real binary on a loopback port).
# Usage: tests/e2e/run.sh <path-to-kestrelmark>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bin="${1:-$here/build/release/kestrelmark}"
case "$bin" in /*) ;; *) bin="$PWD/$bin" ;; esac
if [ ! -x "$bin" ]; then
  echo "run.sh: no executable at $bin" >&2
  exit 2
fi
cd "$here"
if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/@seriousme/openapi-schema-validator ] ||
  [ ! -d node_modules/ajv-formats ]; then
  echo "run.sh: installing the test packages of package-lock.json (playwright-core, no browser; the OpenAPI and JSON Schema validators) into node_modules"
  npm ci --no-audit --no-fund --loglevel=error
fi
# Node.js 20 or later: the system's, or the project's own (scripts/setup).
node="$here/scripts/node"
echo "== client unit tests"
"$node" --test tests/web/
echo "== browser tests"
# The vSphere simulator harness of the live test, built next to the binary.
sim="${KM_SIM:-$(dirname "$bin")/tests/sim/kmsim-harness}"
# The Plus program, built next to the Base one; its tests skip without it.
plus="${KM_PLUS_BIN:-$(dirname "$bin")/kestrelmark-plus}"
KM_BIN="$bin" KM_PLUS_BIN="$plus" KM_SIM="$sim" "$node" --test --test-concurrency=3 --test-timeout=180000 tests/e2e/
