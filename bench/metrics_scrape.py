#!/usr/bin/env python3
"""The metrics endpoint's cost beside Debian's node exporter, in one run.

Each target is scraped as Prometheus does (gzip accepted, one kept-alive connection)
every --interval seconds for --seconds; an interval above one second makes every
scrape of the agent a fresh evaluation (scrapes within a second share one). Over the
window the target's CPU time is read from /proc: CPU per scrape and per sample, and
the scrape latency p50/p99 as the scraper sees it. The agent's resident memory is
read after the same idle warm-up with the endpoint off and, in a second agent, on
(after its scrapes).

    bench/metrics_scrape.py --agent build/bench-release/src/tarvos_agent/tarvos_agentd \\
        [--seconds 60] [--interval 1.1] [--markdown out.md]

Run by hand (never in CI); everything listens on 127.0.0.1 and is stopped by its PID.
"""
import argparse
import gzip
import http.client
import os
import shutil
import socket
import subprocess
import tempfile
import sys
import threading
import time

from active_scale import cpu_seconds, resident_bytes, stop

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from trvtest import wait_listening  # noqa: E402

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_listen_port():
    """A port the agent's ListenPort accepts (1024 to 32767)."""
    for port in range(31000, 32700):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below 32768")


def start_agent(args, folder, name, metrics_port):
    conf = os.path.join(folder, name + ".conf")
    lines = ["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % free_listen_port(), "StartAgents=3",
             "Hostname=bench", "LogType=file", "LogFile=" + os.path.join(folder, name + ".log")]
    if metrics_port:
        lines.append("MetricsListen=127.0.0.1:%d" % metrics_port)
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    return subprocess.Popen([args.agent, "-c", conf, "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def scrape_window(args, label, pid, port):
    """Scrapes for the window; the row of figures."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Accept-Encoding": "gzip", "Accept": "text/plain;version=0.0.4"}

    def scrape():
        conn.request("GET", "/metrics", headers=headers)
        reply = conn.getresponse()
        body = reply.read()
        if reply.getheader("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        return sum(1 for line in body.decode(errors="replace").splitlines() if line and not line.startswith("#"))

    for _ in range(3):
        scrape()
        time.sleep(args.interval)
    latencies = []
    samples = 0
    cpu0 = cpu_seconds(pid)
    end = time.time() + args.seconds
    while time.time() < end:
        tick = time.perf_counter()
        samples += scrape()
        latencies.append(time.perf_counter() - tick)
        time.sleep(max(0.0, args.interval - (time.perf_counter() - tick)))
    cpu = cpu_seconds(pid) - cpu0
    conn.close()
    latencies.sort()
    scrapes = len(latencies)
    return {
        "label": label,
        "scrapes": scrapes,
        "samples": samples / scrapes,
        "cpu_scrape_ms": cpu / scrapes * 1000,
        "cpu_sample_us": cpu / samples * 1e6 if samples else float("nan"),
        "p50_ms": latencies[scrapes // 2] * 1000,
        "p99_ms": latencies[min(scrapes - 1, int(scrapes * 0.99))] * 1000,
        "rss_mb": resident_bytes(pid) / 1e6,
    }


class HostileLoad:
    """Twenty clients that each send half a request and stall, and a thread that opens
    connections, sends a byte and drops them as fast as it can."""

    def __init__(self, port):
        self.port = port
        self.stalled = []
        for n in range(20):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(b"GET /metrics HTTP/1.1\r\nX-Stalled-%d: " % n)
            self.stalled.append(sock)
        self.running = True
        self.connections = 0
        self.thread = threading.Thread(target=self._flood, daemon=True)
        self.thread.start()

    def _flood(self):
        while self.running:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
                    sock.sendall(b"G")
                self.connections += 1
            except OSError:
                time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join(10)
        for sock in self.stalled:
            sock.close()


def table(rows, memory):
    out = ["| target | scrapes | samples per scrape | CPU ms per scrape | CPU µs per sample | p50 ms | p99 ms |"
           " resident MB |", "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        out.append("| %s | %d | %.0f | %.2f | %.2f | %.1f | %.1f | %.1f |" % (
            r["label"], r["scrapes"], r["samples"], r["cpu_scrape_ms"], r["cpu_sample_us"], r["p50_ms"],
            r["p99_ms"], r["rss_mb"]))
    if memory:
        out.append("")
        out.append("| Tarvos agent, resident memory | MB |")
        out.append("|---|---:|")
        for label, value in memory:
            out.append("| %s | %.2f |" % (label, value / 1e6))
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--interval", type=float, default=1.1)
    parser.add_argument("--idle", type=int, default=10, help="seconds before the memory is read")
    parser.add_argument("--markdown")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="trv-metrics-bench-")
    rows = []
    memory = []
    started = []
    try:
        node_exporter = shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter"
        if os.path.exists(node_exporter):
            node_port = free_port()
            node = subprocess.Popen([node_exporter, "--web.listen-address=127.0.0.1:%d" % node_port,
                                     "--log.level=warn"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started.append(node)
            if wait_listening(node, node_port, 60):
                rows.append(scrape_window(args, "node exporter (default collectors)", node.pid, node_port))
                print(table(rows[-1:], []), flush=True)
            stop(node)

        off = start_agent(args, folder, "off", 0)
        started.append(off)
        time.sleep(args.idle)
        memory.append(("endpoint off, after %d s" % args.idle, resident_bytes(off.pid)))
        stop(off)

        port = free_port()
        agent = start_agent(args, folder, "on", port)
        started.append(agent)
        if wait_listening(agent, port, 60):
            time.sleep(max(0, args.idle - 3))
            memory.append(("endpoint on, after %d s, before any scrape" % args.idle, resident_bytes(agent.pid)))
            rows.append(scrape_window(args, "Tarvos agent (default set)", agent.pid, port))
            memory.append(("endpoint on, after %d scrapes" % rows[-1]["scrapes"], resident_bytes(agent.pid)))
            load = HostileLoad(port)
            try:
                rows.append(scrape_window(args, "Tarvos agent, 20 stalled clients and a connection flood", agent.pid,
                                          port))
            finally:
                load.stop()
            rows[-1]["label"] += " (%d connections)" % load.connections
        stop(agent)
    finally:
        for proc in started:
            stop(proc)
        shutil.rmtree(folder, ignore_errors=True)
    text = table(rows, memory)
    print("\n" + text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
