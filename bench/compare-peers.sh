#!/usr/bin/env bash
# Measures the agent beside its peers on this machine, in one run, and prints one
# table with ratios to Tarvos (also written to bench/results/latest.md).
#
#   bench/compare-peers.sh [--runs N] [--seconds S] [--idle-seconds S]
#                          [--clients "1 4 16"] [--port-base P] [--skip-install]
#
# Run by hand, as root for the package install (never in CI). Steps:
#   1. scripts/install-deps.sh --bench-peers (the NRPE server and its check program,
#      the Prometheus node exporter), unless --skip-install;
#   2. a Release build of the agent, the load generator and the bare reference server
#      in build/bench-release;
#   3. each server started on 127.0.0.1 high ports with its own temporary
#      configuration, stopped by its PID at the end:
#        Tarvos agent (StartAgents=3; plain and TLS-PSK on one port),
#        bare servers (3 accepting threads, and a single accept loop),
#        NRPE without TLS and with TLS (its built-in check, no command run),
#        node exporter (a scrape of /metrics);
#   4. resident memory and CPU per minute of each fresh, idle server over
#      --idle-seconds; then requests per second and latency (p50, p99) with
#      connection per request, each figure the median of --runs runs of --seconds
#      seconds, the servers taking turns within each run.
# Every server runs on the same 127.0.0.1 and the load generator shares the CPUs
# with it: compare ratios from one run, not figures from different runs.
set -euo pipefail

runs=3
seconds=10
idle_seconds=60
clients_list="1 4 16"
port_base=11050
install=1

while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    --clients) clients_list=$2; shift 2 ;;
    --port-base) port_base=$2; shift 2 ;;
    --skip-install) install=0; shift ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "compare-peers: unknown option $1" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench-release
results_dir=$root/bench/results
work=$(mktemp -d /tmp/trv-compare.XXXXXX)
pids=()

stop_all() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

log() { echo "compare-peers: $*" >&2; }

# --- 1. peers, 2. build ----------------------------------------------------------

if [ "$install" = 1 ]; then
  "$root/scripts/install-deps.sh" --bench-peers
fi
nrpe_bin=/usr/sbin/nrpe
node_exporter_bin=/usr/bin/prometheus-node-exporter

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
log "building Release in $build"
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRV_BENCH=ON "${launcher[@]}" >"$work/build.log" 2>&1 ||
   ! cmake --build "$build" -j2 --target tarvos_agentd passive_load bare_server >>"$work/build.log" 2>&1; then
  tail -30 "$work/build.log" >&2
  log "the build failed"
  exit 1
fi
agentd=$build/src/tarvos_agent/tarvos_agentd
load=$build/bench/load/passive_load
bare=$build/bench/load/bare_server

# --- 3. servers ------------------------------------------------------------------

agent_port=$port_base
bare3_port=$((port_base + 1))
bare1_port=$((port_base + 2))
nrpe_port=$((port_base + 3))
nrpe_tls_port=$((port_base + 4))
node_port=$((port_base + 5))

psk_identity="compare-peers"
psk_file=$work/agent.psk
openssl rand -hex 32 >"$psk_file"
chmod 600 "$psk_file"

cat >"$work/agent.conf" <<EOF
LogFile=$work/agent.log
Server=127.0.0.1
ListenIP=127.0.0.1
ListenPort=$agent_port
StartAgents=3
TLSAccept=unencrypted,psk
TLSPSKIdentity=$psk_identity
TLSPSKFile=$psk_file
EOF

# NRPE: its built-in version check answers without running a command.
nrpe_config() {  # port, extra lines
  cat <<EOF
pid_file=$work/nrpe-$1.pid
server_port=$1
server_address=127.0.0.1
allowed_hosts=127.0.0.1
nrpe_user=nagios
nrpe_group=nagios
dont_blame_nrpe=0
debug=0
command_timeout=10
connection_timeout=30
$2
EOF
}
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/nrpe.key" -out "$work/nrpe.crt" 2>/dev/null
chmod 644 "$work/nrpe.key" "$work/nrpe.crt"
chmod 755 "$work"
nrpe_config "$nrpe_port" "" >"$work/nrpe-plain.cfg"
nrpe_config "$nrpe_tls_port" "ssl_version=TLSv1.2+
ssl_use_adh=0
ssl_cert_file=$work/nrpe.crt
ssl_privatekey_file=$work/nrpe.key
ssl_client_certs=0" >"$work/nrpe-tls.cfg"

declare -A server_pid
start_server() {  # name, then the command
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>&1 &
  server_pid[$name]=$!
  pids+=("$!")
}

start_server tarvos "$agentd" -f -c "$work/agent.conf"
start_server bare3 "$bare" "$bare3_port" 3
start_server bare1 "$bare" "$bare1_port" 1
if [ -x "$nrpe_bin" ]; then
  start_server nrpe "$nrpe_bin" -c "$work/nrpe-plain.cfg" -f -n
  start_server nrpe-tls "$nrpe_bin" -c "$work/nrpe-tls.cfg" -f
fi
if [ -x "$node_exporter_bin" ]; then
  start_server node-exporter "$node_exporter_bin" --web.listen-address="127.0.0.1:$node_port" --log.level=warn
fi
sleep 2

# One measurement: name, clients, then the load generator's mode options.
raw=$work/raw.txt
: >"$raw"
measure() {
  local name=$1 clients=$2
  shift 2
  local line
  if line=$("$load" --clients "$clients" --seconds "$seconds" "$@" 2>"$work/load-error.txt"); then
    echo "$name $line" >>"$raw"
  else
    log "$name at $clients clients failed: $(head -c 300 "$work/load-error.txt")"
  fi
}
have() { [ -n "${server_pid[$1]:-}" ] && kill -0 "${server_pid[$1]}" 2>/dev/null; }

# --- 4. idle, then load ------------------------------------------------------------

# Idle first, on fresh processes: resident memory and CPU time of each server
# (NRPE: its daemon; nothing else runs while it is idle).
log "idle window of $idle_seconds s"
idle=$work/idle.txt
: >"$idle"
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A start_ticks
sleep 2
for name in tarvos nrpe node-exporter; do
  have "$name" && start_ticks[$name]=$(cpu_ticks "${server_pid[$name]}")
done
sleep "$idle_seconds"
for name in tarvos nrpe node-exporter; do
  if have "$name"; then
    pid=${server_pid[$name]}
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    # Resident pages of this process alone: shared libraries' pages are left out.
    private=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s + 0}' "/proc/$pid/smaps_rollup")
    used=$(( $(cpu_ticks "$pid") - ${start_ticks[$name]} ))
    echo "$name $rss $used $ticks $idle_seconds $private" >>"$idle"
  fi
done


for run in $(seq 1 "$runs"); do
  log "run $run of $runs ($seconds s per measurement)"
  for c in $clients_list; do
    measure "tarvos framed" "$c" --mode framed --port "$agent_port"
    measure "tarvos plain" "$c" --mode plain --port "$agent_port"
    measure "tarvos psk" "$c" --mode psk --port "$agent_port" --psk-identity "$psk_identity" --psk-file "$psk_file"
    measure "bare-3-threads framed" "$c" --mode framed --port "$bare3_port"
    measure "bare-1-loop framed" "$c" --mode framed --port "$bare1_port"
    if have nrpe; then
      measure "nrpe plain" "$c" --mode nrpe --port "$nrpe_port" --key _NRPE_CHECK --expect NRPE
    fi
    if have nrpe-tls; then
      measure "nrpe tls" "$c" --mode nrpe-tls --port "$nrpe_tls_port" --key _NRPE_CHECK --expect NRPE
    fi
  done
  if have node-exporter; then
    measure "node-exporter scrape" 1 --mode http --port "$node_port" --path /metrics
  fi
done

# Resident memory once the load has passed (thread stacks and buffers touched).
for name in tarvos nrpe node-exporter; do
  have "$name" && echo "$name $(awk '/^VmRSS:/ {print $2}' "/proc/${server_pid[$name]}/status")" >>"$work/after.txt"
done
stop_all

# --- table -----------------------------------------------------------------------

mkdir -p "$results_dir"
load_text="load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
touch "$work/after.txt"
python3 - "$raw" "$idle" "$work/after.txt" "$runs" "$seconds" "$idle_seconds" "$(nproc)" "$load_text" \
  >"$results_dir/latest.md" <<'EOF'
import statistics, sys
from collections import defaultdict

raw_path, idle_path, after_path, runs, seconds, idle_seconds, cpus, load_text = sys.argv[1:]
figures = defaultdict(lambda: defaultdict(list))
order = []
for line in open(raw_path):
    head, _, rest = line.partition(" mode=")
    fields = dict(item.split("=", 1) for item in ("mode=" + rest).split())
    key = (head, int(fields["clients"]))
    if key not in figures:
        order.append(key)
    for name in ("req_per_s", "p50_us", "p99_us"):
        figures[key][name].append(float(fields[name]))
    figures[key]["errors"].append(float(fields["errors"]))

def median(key, name):
    values = figures[key][name]
    return statistics.median(values) if values else None

# Each peer is compared with the Tarvos figure of the same kind and client count.
reference = {"tarvos framed": "tarvos framed", "tarvos plain": "tarvos plain", "tarvos psk": "tarvos psk",
             "bare-3-threads framed": "tarvos framed", "bare-1-loop framed": "tarvos framed",
             "nrpe plain": "tarvos plain", "nrpe tls": "tarvos psk"}

print("# Tarvos beside its peers")
print()
print(f"Median of {runs} runs of {seconds} s, connection per request, loopback, {cpus} CPUs; {load_text}.")
print("Tarvos ÷ peer: above 1 means Tarvos answers more requests per second (or, for p99, "
      "the peer's p99 divided by Tarvos' p99: above 1 means Tarvos is quicker).")
print()
print("| server and request | clients | req/s | p50 µs | p99 µs | Tarvos ÷ peer, req/s | Tarvos ÷ peer, p99 | errors |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
for key in order:
    name, clients = key
    rate, p50, p99 = median(key, "req_per_s"), median(key, "p50_us"), median(key, "p99_us")
    ref_name = reference.get(name)
    rate_ratio = p99_ratio = "—"
    if ref_name and ref_name != name and (ref_name, clients) in figures:
        ref = (ref_name, clients)
        if rate:
            rate_ratio = f"{median(ref, 'req_per_s') / rate:.2f}×"
        if median(ref, "p99_us"):
            p99_ratio = f"{p99 / median(ref, 'p99_us'):.2f}×"
    errors = int(sum(figures[key]["errors"]))
    print(f"| {name} | {clients} | {rate:,.0f} | {p50:,.0f} | {p99:,.0f} | {rate_ratio} | {p99_ratio} | {errors} |")

print()
print(f"Idle over {idle_seconds} s (Tarvos with its collector sampling every second):")
print()
print("| server | resident memory | of it private | CPU per minute | memory ÷ Tarvos | resident memory after the load |")
print("|---|---:|---:|---:|---:|---:|")
after = dict(line.split() for line in open(after_path))
idle = {}
for line in open(idle_path):
    name, rss, used, ticks, window, private = line.split()
    idle[name] = (int(rss), int(used) * 1000.0 / int(ticks) * 60.0 / float(window), int(private))
for name, (rss, cpu, private) in idle.items():
    ratio = f"{rss / idle['tarvos'][0]:.2f}×" if "tarvos" in idle else "—"
    after_text = f"{int(after[name]) / 1024:.1f} MB" if name in after else "—"
    print(f"| {name} | {rss / 1024:.1f} MB | {private / 1024:.1f} MB | {cpu:.0f} ms | {ratio} | {after_text} |")
EOF
cat "$results_dir/latest.md"
