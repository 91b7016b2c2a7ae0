#!/usr/bin/env bash
# Proves the README's two commands on a fresh Debian 12 machine: makes a minimal
# Debian 12 root with debootstrap (cached between runs), copies a clean clone of
# HEAD into it and runs, inside it,
#   1. scripts/run-agent.sh until the agent answers agent.ping on 127.0.0.1:10050,
#      then stops the agent by its PID;
#   2. scripts/test.sh to the end.
# It prints the time each took and the test script's summary lines. Everything it
# mounts or starts is unmounted and stopped when it ends, also on interruption.
# Not part of CI: it takes as long as the test command and needs root.
#
#   scripts/check-fresh-root.sh            (work folder: /var/tmp/tarvos-fresh-root)
#   TRV_FRESH_ROOT_DIR=... scripts/check-fresh-root.sh
set -uo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
work=${TRV_FRESH_ROOT_DIR:-/var/tmp/tarvos-fresh-root}
base=$work/base          # pristine debootstrap result, kept between runs
root=$work/root          # this run's copy
logs=$work/logs
agent_wait_seconds=${TRV_AGENT_WAIT_SECONDS:-1200}

if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh-root: must run as root (debootstrap, chroot and mounts)" >&2
  exit 1
fi
bash "$project/scripts/install-deps.sh" || exit 1   # brings debootstrap

# The mirror that apt on this machine already uses.
mirror_of_machine() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $2 !~ /^\[/ {print $2; exit}' /etc/apt/sources.list)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# Processes whose root is the fresh root: the agent, wineserver, anything left over.
processes_in_root() {
  local link pid
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}; pid=${pid%/root}
    [ "$(readlink "$link" 2>/dev/null)" = "$root" ] && echo "$pid"
  done
}

stop_processes_in_root() {
  local pids attempt
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(processes_in_root)
    [ -z "$pids" ] && return 0
    if [ "$attempt" -lt 6 ]; then kill -TERM $pids 2>/dev/null; else kill -KILL $pids 2>/dev/null; fi
    sleep 1
  done
}

cleaned=0
clean_up() {
  [ "$cleaned" -eq 1 ] && return
  cleaned=1
  stop_processes_in_root
  for mount_point in "$root/dev" "$root/sys" "$root/proc"; do
    mountpoint -q "$mount_point" && umount -R "$mount_point" 2>/dev/null
    mountpoint -q "$mount_point" && umount -R -l "$mount_point" 2>/dev/null
  done
}
trap clean_up EXIT
trap 'echo "check-fresh-root: interrupted"; exit 130' INT TERM

mkdir -p "$work" "$logs"

if [ ! -f "$base/.complete" ]; then
  mirror=$(mirror_of_machine)
  echo "check-fresh-root: debootstrap bookworm from $mirror"
  rm -rf "$base"
  if ! debootstrap --variant=minbase bookworm "$base" "$mirror" >"$logs/debootstrap.log" 2>&1; then
    tail -20 "$logs/debootstrap.log"; exit 1
  fi
  touch "$base/.complete"
fi

# Leftovers of an interrupted run are unmounted before the copy is replaced.
for mount_point in "$root/dev" "$root/sys" "$root/proc"; do
  mountpoint -q "$mount_point" 2>/dev/null && umount -R -l "$mount_point"
done
rm -rf "$root"
cp -a "$base" "$root"
rm -f "$root/.complete"

# A real installation has a host table, a resolver configuration and the
# machine's package sources.
cp /etc/hosts "$root/etc/hosts"
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/debian.sources"
  rm -f "$root/etc/apt/sources.list"
fi

echo "check-fresh-root: clean clone of $(git -C "$project" rev-parse --short HEAD)"
git clone -q --no-hardlinks "$project" "$root/src/tarvos" || exit 1

mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"

in_root() {  # runs a command line inside the root with a clean environment
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}

# A passive check with the machine's python3, since the root has none until the
# install script runs.
agent_answers_ping() {
  python3 "$project/scripts/ping-agent.py" 10050 >/dev/null 2>&1
}

if agent_answers_ping; then
  echo "check-fresh-root: something already answers on 127.0.0.1:10050; stop it first" >&2
  exit 1
fi

status=0

echo "==== fresh root: scripts/run-agent.sh"
start=$(date +%s)
in_root "cd /src/tarvos && scripts/run-agent.sh" >"$logs/run-agent.log" 2>&1 &
answered=0
while [ $(( $(date +%s) - start )) -lt "$agent_wait_seconds" ]; do
  if agent_answers_ping; then answered=1; break; fi
  if ! kill -0 $! 2>/dev/null; then break; fi
  sleep 2
done
run_seconds=$(( $(date +%s) - start ))
if [ "$answered" -eq 1 ]; then
  agent_pids=$(for pid in $(processes_in_root); do
                 [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = "tarvos_agentd" ] && echo "$pid"; done)
  echo "run command: agent answered agent.ping after ${run_seconds}s; stopping PID(s) $agent_pids"
  kill -TERM $agent_pids 2>/dev/null
  wait $! 2>/dev/null
else
  echo "run command: FAILED, no agent.ping answer after ${run_seconds}s"; tail -30 "$logs/run-agent.log"
  status=1
fi
stop_processes_in_root

echo "==== fresh root: scripts/test.sh"
start=$(date +%s)
in_root "cd /src/tarvos && scripts/test.sh" >"$logs/test.log" 2>&1
test_status=$?
test_seconds=$(( $(date +%s) - start ))
grep -E "^==== |^[0-9]+ passed, [0-9]+ failed" "$logs/test.log"
if [ "$test_status" -eq 0 ]; then
  echo "test command: passed in ${test_seconds}s"
else
  echo "test command: FAILED (exit $test_status) after ${test_seconds}s; full output in $logs/test.log"
  status=1
fi

echo "==== fresh root: run command ${run_seconds}s, test command ${test_seconds}s, $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
