#!/usr/bin/env bash
# Installs what is missing, builds the native agent and runs it in the foreground
# with the bundled default configuration (loopback only, Server=127.0.0.1).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TRV_BUILD_DIR:-$root/build}/linux

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarvos_agentd >/dev/null

exec "$build/src/tarvos_agent/tarvos_agentd" -c "$root/conf/tarvos_agentd.default.conf" -f "$@"
