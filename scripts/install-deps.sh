#!/usr/bin/env bash
# Installs what building and testing both targets needs on Debian 12 (run as root).
# Does nothing when everything is already there.
#
#   scripts/install-deps.sh                 build, test and packaging needs
#   scripts/install-deps.sh --bench-peers   also the agents the performance
#                                           comparison measures against
#
# The network servers among them (sshd, nginx, chrony, and the comparison's
# peers) are only run by the tests and benchmarks, each on a loopback port with
# a configuration of its own: the install does not start their system services.
set -euo pipefail

packages=(
  build-essential cmake g++ python3 pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev libmbedtls-dev libtre-dev rapidjson-dev zlib1g-dev
  # the persistent value buffer: SQLite, and tclsh to generate its Windows amalgamation
  libsqlite3-dev tcl
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev
  openssl debootstrap
  # real servers for the network probe tests
  openssh-server nginx-light chrony dnsmasq-base
  # the scraper of the metrics endpoint tests (prometheus, with promtool)
  prometheus
  # packaging: the Debian package check, the service unit check, manual pages,
  # the Windows Installer package (wixl builds it, msiinfo lists its tables)
  lintian systemd groff-base man-db msitools wixl
)
if [ "${1:-}" = "--bench-peers" ]; then
  packages+=(nagios-nrpe-server nagios-nrpe-plugin prometheus-node-exporter)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Debian's own way to keep a package's service from starting on install; an
  # existing policy of the machine is left as it is.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"

  # The scraper's packaged service would take port 9090 and scrape on its own at every
  # boot; the tests start their own Prometheus. The package enables it on install:
  # that is undone here, only when this run installed it.
  if [[ " ${missing[*]} " == *" prometheus "* ]]; then
    systemctl disable prometheus.service >/dev/null 2>&1 || true
    if [ -d /run/systemd/system ]; then systemctl stop prometheus.service >/dev/null 2>&1 || true; fi
  fi
fi
