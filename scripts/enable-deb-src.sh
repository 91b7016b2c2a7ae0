#!/usr/bin/env bash
# Adds deb-src entries for the Debian mirror that apt already uses, so that
# `apt-get source` can fetch the sources of the Windows third-party libraries.
set -euo pipefail

list=/etc/apt/sources.list.d/tarvos-deb-src.sources
[ -f "$list" ] && exit 0

main=/etc/apt/sources.list.d/debian.sources
if [ -f "$main" ]; then
  # deb822 format: copy every stanza that has "Types: deb" and turn it into deb-src.
  awk 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:[^\n]*deb/ {gsub(/Types:[^\n]*/, "Types: deb-src"); print}' "$main" > "$list"
else
  grep -hE '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/tarvos-deb-src.list
fi
apt-get update -qq
