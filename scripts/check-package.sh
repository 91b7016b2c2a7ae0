#!/usr/bin/env bash
# Proves the Debian package on a fresh Debian 12 root: builds tarvos-agent with
# CPack, checks it with lintian, copies the cached debootstrap root of
# scripts/check-fresh-root.sh into a folder of its own and, inside it,
#   1. installs the package with apt-get (dpkg plus its dependencies);
#   2. starts the installed agent as the package's user, in the foreground, with
#      the installed configuration, until it answers agent.ping; stops it by PID;
#   3. removes the package (dpkg -r), then purges it, and checks that nothing of
#      it is left: files, unit state, log folder, system user.
# Everything it mounts or starts is unmounted and stopped when it ends, also on
# interruption. Needs root, the network (for the package's dependencies) and a
# completed scripts/check-fresh-root.sh run (its debootstrap cache). Not part of CI.
#
#   scripts/check-package.sh
#   TRV_PACKAGE_ROOT_DIR=... TRV_FRESH_ROOT_DIR=... scripts/check-package.sh
set -uo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
build=${TRV_BUILD_DIR:-$project/build}/package
base=${TRV_FRESH_ROOT_DIR:-/var/tmp/tarvos-fresh-root}/base   # read only
work=${TRV_PACKAGE_ROOT_DIR:-/var/tmp/tarvos-package-root}
root=$work/root
logs=$work/logs
agent_wait_seconds=${TRV_AGENT_WAIT_SECONDS:-120}
package_name=tarvos-agent
agent_user=tarvos

say() { echo "check-package: $*"; }
fail() { say "FAILED: $*"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package: must run as root (chroot, mounts, dpkg in the root)" >&2
  exit 1
fi
[ -f "$base/.complete" ] || fail "no debootstrap cache in $base; run scripts/check-fresh-root.sh once"
for tool in cmake cpack lintian python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/install-deps.sh"
done

agent_pid=""
cleaned=0
clean_up() {
  [ "$cleaned" -eq 1 ] && return
  cleaned=1
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -TERM "$agent_pid" 2>/dev/null; sleep 2; kill -KILL "$agent_pid" 2>/dev/null
  fi
  for mount_point in "$root/dev" "$root/proc"; do
    mountpoint -q "$mount_point" 2>/dev/null && umount -R "$mount_point" 2>/dev/null
    mountpoint -q "$mount_point" 2>/dev/null && umount -R -l "$mount_point" 2>/dev/null
  done
  # The copy goes only once nothing is mounted in it any more.
  if ! mountpoint -q "$root/dev" 2>/dev/null && ! mountpoint -q "$root/proc" 2>/dev/null; then
    rm -rf --one-file-system "$root"
  fi
}
trap clean_up EXIT
trap 'say "interrupted"; exit 130' INT TERM

mkdir -p "$work" "$logs"

# 1. The package, built without the tests so that CPack builds the programs only.
say "building the package in $build"
cmake -S "$project" -B "$build" -DTRV_TESTS=OFF >"$logs/configure.log" 2>&1 || { tail -20 "$logs/configure.log"; fail "configure"; }
cmake --build "$build" -j "$(nproc)" >"$logs/build.log" 2>&1 || { tail -20 "$logs/build.log"; fail "build"; }
rm -f "$build"/${package_name}_*.deb
(cd "$build" && cpack -G DEB) >"$logs/cpack.log" 2>&1 || { tail -20 "$logs/cpack.log"; fail "cpack"; }
deb=$(ls "$build"/${package_name}_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "cpack made no package"
say "package $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Depends

echo "==== lintian"
lintian "$deb" >"$logs/lintian.log" 2>&1
grep -v '^running with root privileges' "$logs/lintian.log"
if grep -q '^E: ' "$logs/lintian.log"; then fail "lintian reports errors"; fi

# 2. A fresh root of our own, copied from the cache.
for mount_point in "$root/dev" "$root/proc"; do
  mountpoint -q "$mount_point" 2>/dev/null && umount -R -l "$mount_point"
done
rm -rf --one-file-system "$root"
cp -a "$base" "$root"
rm -f "$root/.complete"
cp /etc/hosts "$root/etc/hosts"
cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/debian.sources"
  rm -f "$root/etc/apt/sources.list"
fi
cp "$deb" "$root/tmp/"
deb_in_root=/tmp/$(basename "$deb")

mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"

in_root() {  # runs a command line inside the root with a clean environment
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}

# Files, users and state the package leaves behind; empty once it is purged.
leftovers() {
  local file
  while read -r file; do
    case "$file" in /.|/|/etc|/lib|/lib/systemd|/lib/systemd/system|/usr|/usr/bin|/usr/sbin|/usr/share|/usr/share/doc|/usr/share/man|/usr/share/man/man1|/usr/share/man/man8) continue ;; esac
    [ -e "$root$file" ] || [ -L "$root$file" ] && echo "file $file"
  done <"$logs/package-files.txt"
  [ -e "$root/var/log/tarvos" ] && echo "folder /var/log/tarvos"
  find "$root/etc/systemd" "$root/var/lib/systemd" -name '*tarvos*' 2>/dev/null | sed "s#^$root#unit state #"
  in_root "getent passwd $agent_user" | sed 's/^/user /'
  in_root "getent group $agent_user" | sed 's/^/group /'
  in_root "dpkg-query -W -f='\${Status}' $package_name 2>/dev/null" | grep -v 'not-installed' | sed 's/^/dpkg status /'
}

echo "==== install: apt-get install $deb_in_root"
in_root "apt-get update -q && apt-get install -y -q $deb_in_root" >"$logs/install.log" 2>&1 \
  || { tail -20 "$logs/install.log"; fail "installing the package"; }
in_root "dpkg-query -W -f='\${Package} \${Version} \${Status}\n' $package_name"
in_root "dpkg -L $package_name" >"$logs/package-files.txt"
in_root "id $agent_user" || fail "the package made no user $agent_user"
in_root "ls -ld /var/log/tarvos" || fail "the package made no log folder"
in_root "test -x /usr/sbin/tarvos_agentd && test -x /usr/bin/tarvos_sender && test -x /usr/bin/tarvos_get" \
  || fail "the programs are not installed"
in_root "man -w tarvos_agentd tarvos_sender tarvos_get" 2>/dev/null || say "(man-db is not installed in the root; pages listed by dpkg -L)"

# The agent listens on 10050 unless that port is taken (for example by the agent
# of a fresh-root check running at the same time): then a copy of the installed
# configuration moves it to a free port.
answers_on() {
  python3 - "$1" <<'EOF' 2>/dev/null
import socket, sys
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2):
        sys.exit(0)
except OSError:
    sys.exit(1)
EOF
}
ping_agent() {  # prints the agent's reply to agent.ping
  python3 "$project/scripts/ping-agent.py" "$1" 2>/dev/null
}

config=/etc/tarvos/tarvos_agentd.conf
port=10050
if answers_on 10050; then
  port=""
  for candidate in $(seq 10150 10199); do
    if ! answers_on "$candidate"; then port=$candidate; break; fi
  done
  [ -n "$port" ] || fail "no free port for the agent"
  config=/tmp/tarvos_agentd.check.conf
  in_root "cp /etc/tarvos/tarvos_agentd.conf $config && echo ListenPort=$port >>$config && chmod 644 $config"
  say "127.0.0.1:10050 is taken; the agent uses a copy of the installed configuration with ListenPort=$port"
fi

echo "==== run: /usr/sbin/tarvos_agentd -f -c $config as $agent_user"
agent_ids="$(in_root "id -u $agent_user"):$(in_root "id -g $agent_user")"
chroot --userspec="$agent_ids" "$root" /usr/bin/env -i LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  /usr/sbin/tarvos_agentd -f -c "$config" >"$logs/agent.log" 2>&1 &
agent_pid=$!
reply=""
start=$(date +%s)
while [ $(( $(date +%s) - start )) -lt "$agent_wait_seconds" ]; do
  reply=$(ping_agent "$port")
  [ -n "$reply" ] && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 1
done
status=0
if [ "$reply" = "1" ]; then
  say "agent (PID $agent_pid, uid $(ps -o uid= -p "$agent_pid" | tr -d " ")) answered agent.ping with 1 on 127.0.0.1:$port after $(( $(date +%s) - start ))s"
else
  say "FAILED: no agent.ping answer (reply '$reply')"; cat "$logs/agent.log"; tail -20 "$root/var/log/tarvos/tarvos_agentd.log" 2>/dev/null
  status=1
fi
kill -TERM "$agent_pid" 2>/dev/null
for _ in $(seq 1 30); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 1; done
if kill -0 "$agent_pid" 2>/dev/null; then
  say "FAILED: the agent did not stop on SIGTERM"; kill -KILL "$agent_pid"; status=1
fi
wait "$agent_pid" 2>/dev/null
say "agent stopped (exit status $?); its log:"
ls -ln "$root/var/log/tarvos/"
sed 's/^/  /' "$root/var/log/tarvos/tarvos_agentd.log" | tail -5
agent_pid=""

echo "==== remove: dpkg -r $package_name"
in_root "dpkg -r $package_name" >"$logs/remove.log" 2>&1 || { cat "$logs/remove.log"; fail "dpkg -r"; }
in_root "test ! -e /usr/sbin/tarvos_agentd && test ! -e /usr/bin/tarvos_get && test ! -e /lib/systemd/system/tarvos-agent.service" \
  || { say "FAILED: programs or unit left after dpkg -r"; status=1; }
say "after dpkg -r (configuration and user stay until purge):"
leftovers | sed 's/^/  /'

echo "==== purge: dpkg -P $package_name"
in_root "dpkg -P $package_name" >"$logs/purge.log" 2>&1 || { cat "$logs/purge.log"; fail "dpkg -P"; }
left=$(leftovers)
if [ -n "$left" ]; then
  say "FAILED: left after purge:"; echo "$left" | sed 's/^/  /'; status=1
else
  say "nothing of the package is left after purge"
fi

echo "==== package check $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
