#!/usr/bin/env bash
# Installs what the project needs, builds the normal build and runs the account-opening
# demo against the loopback peers.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bash "$top/scripts/install-deps.sh"
build="${KUVO_DEMO_BUILD:-$top/build/release}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/tools/demo/kuvo-demo" ]; then
  exec "$build/tools/demo/kuvo-demo" "$@"
fi
echo "The application's start-up is not built yet: the tree built, there is no demo to run."
