#!/usr/bin/env python3
"""The agent's cost as its active work grows: N items at delay 1 s, and N logrt items.

A fake server hands the agent N active items drawn from a realistic mix (processor
utilisation and load, memory, file system size per mount, interface bytes per
interface, proc.num for a few names, vfs.file.size/time, net.tcp.listen; on Windows
also performance counters and service states), takes its uploads, and counts the
values that arrive and how late they are. Over the measuring window the agent's CPU
time and resident memory are read from /proc (Linux; under Wine, the Wine process
that runs the agent). For logrt the same with N items over files that do not change,
and over files that each grow by 10 lines a second.

Beside it in the same run (--node-exporter), Debian's node exporter is scraped once a
second with its default collectors: its CPU per minute and per sample is the anchor
for values per CPU-second.

    bench/active_scale.py --agent build/bench-release/src/tarvos_agent/tarvos_agentd \\
        [--counts 100,1000,10000] [--log-counts 10,100,1000] [--seconds 60] \\
        [--node-exporter] [--perf] [--emulator wine] [--markdown out.md]

Run by hand (never in CI); everything listens on 127.0.0.1 and is stopped at the end.
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.request

HEADER = struct.Struct("<4sBQ")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def framed(text):
    data = text.encode()
    return HEADER.pack(b"TRVD", 1, len(data)) + data


def read_message(conn):
    head = b""
    while len(head) < HEADER.size:
        chunk = conn.recv(HEADER.size - len(head))
        if not chunk:
            return None
        head += chunk
    _, _, length = HEADER.unpack(head)
    body = bytearray()
    while len(body) < length:
        chunk = conn.recv(min(1 << 20, length - len(body)))
        if not chunk:
            return None
        body += chunk
    return json.loads(body.decode("utf-8", "replace"))


def free_port():
    """A free loopback port within what ListenPort accepts (1024 to 32767)."""
    for port in random.sample(range(12000, 32000), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


# ---------------------------------------------------------------------------
# The item mix.

def mounts():
    found = []
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            if fields[2] in ("ext4", "xfs", "btrfs", "tmpfs", "overlay", "vfat") and fields[1] not in found:
                found.append(fields[1])
    return found or ["/"]


def interfaces():
    names = []
    with open("/proc/net/dev") as f:
        for line in f.readlines()[2:]:
            names.append(line.split(":")[0].strip())
    return names or ["lo"]


def item_mix(windows, files):
    """Item keys in proportions a real host template has; cycled to make N items."""
    mix = ["system.cpu.util[,,avg1]", "system.cpu.util[,system,avg5]", "system.cpu.load[all,avg1]",
           "system.cpu.load[percpu,avg5]", "vm.memory.size[available]", "vm.memory.size[pused]",
           "vm.memory.size[total]", "system.swap.size[,free]", "system.uptime", "proc.num[]",
           "agent.ping", "net.tcp.listen[10050]", "net.tcp.listen[22]"]
    if windows:
        mix += ["vfs.fs.size[C:,free]", "vfs.fs.size[C:,pused]", "net.if.in[lo]",
                "proc.num[explorer.exe]", "proc.num[services.exe]", "proc.num[svchost.exe]",
                "perf_counter[\\Processor(_Total)\\% Processor Time]",
                "service.info[winmgmt,state]", "service.info[eventlog,state]", "service.info[rpcss,startup]"]
    else:
        for mount in mounts()[:4]:
            mix += ["vfs.fs.size[%s,free]" % mount, "vfs.fs.size[%s,pused]" % mount]
        for name in interfaces()[:4]:
            mix += ["net.if.in[%s]" % name, "net.if.out[%s]" % name]
        mix += ["proc.num[sshd]", "proc.num[systemd]", "proc.num[cron]", "proc.num[bash,root]"]
    for path in files:
        mix += ["vfs.file.size[%s]" % path, "vfs.file.time[%s]" % path]
    return mix


# ---------------------------------------------------------------------------
# The fake server.

class FakeServer:
    def __init__(self, items, logs=False):
        self.items = items
        self.logs = logs
        self.port = free_port()
        self.listener = socket.create_server(("127.0.0.1", self.port), backlog=128)
        self.listener.settimeout(0.5)
        self.lock = threading.Lock()
        self.values = 0
        self.late = 0
        self.max_late = 0.0
        self.per_key = {}
        self.clocks = {}  # key: clocks of its values within the window
        self.uploads = 0
        self.running = True
        self.window = None  # (start, end) of the counting window
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(30)
        try:
            request = read_message(conn)
            if request is None:
                return
            if request.get("request") == "active checks":
                data = [{"key": key, "delay": 1, "lastlogsize": 0, "mtime": 0, "itemid": n}
                        for n, key in enumerate(self.items)]
                conn.sendall(framed(json.dumps({"response": "success", "data": data})))
            elif request.get("request") == "agent data":
                now = time.time()
                got = request.get("data", [])
                with self.lock:
                    self.uploads += 1
                    for value in got:
                        clock = value.get("clock", 0) + value.get("ns", 0) / 1e9
                        if self.window and self.window[0] <= clock < self.window[1]:
                            self.values += 1
                            key = value.get("key", "")
                            self.per_key[key] = self.per_key.get(key, 0) + 1
                            self.clocks.setdefault(key, []).append(clock)
                            delay = now - clock
                            self.max_late = max(self.max_late, delay)
                conn.sendall(framed(json.dumps({"response": "success",
                                                "info": "processed: %d; failed: 0; total: %d; seconds spent: 0.0001"
                                                % (len(got), len(got))})))
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def close(self):
        self.running = False
        self.thread.join(2)
        self.listener.close()


# ---------------------------------------------------------------------------
# Measuring a process.

def cpu_seconds(pid):
    """CPU time of the process: the nanosecond run times of its threads where the kernel
    keeps them (a window of a few scrapes is well below the 10 ms ticks of
    /proc/PID/stat), else user and system time in ticks. A thread that ended takes its
    run time with it, so the tick count is taken when it is the larger."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    run_ns = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    run_ns += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
    except OSError:
        return ticks
    return run_ns / 1e9 if run_ns / 1e9 > ticks - 0.02 else ticks


def resident_bytes(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE


def wine_process(pid, name):
    """Under Wine the agent runs in a process named after the program: the started one
    itself once the loader has replaced its image (as Wine 8 does), else one of its
    children."""
    deadline = time.time() + 60
    while time.time() < deadline:
        for entry in [str(pid)] + os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    program = f.read().split(b"\0")[0]
            except (OSError, ValueError, IndexError):
                continue
            if (int(entry) == pid or parent == pid) and os.path.basename(program) == name.encode():
                return int(entry)
        time.sleep(0.5)
    return pid


def start_agent(args, folder, server_port, extra, refresh=3600):
    conf = os.path.join(folder, "agent.conf")
    log = os.path.join(folder, "agent.log")
    listen = free_port()
    lines = ["Server=127.0.0.1", "ServerActive=127.0.0.1:%d" % server_port, "Hostname=scale-host",
             "ListenIP=127.0.0.1", "ListenPort=%d" % listen, "StartAgents=1", "LogType=file",
             "LogFile=%s" % native(args, log), "DebugLevel=3", "RefreshActiveChecks=%d" % refresh,
             "Timeout=3"] + (["BufferSize=%d" % args.buffer_size] if args.buffer_size else []) + extra
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    command = ([args.emulator] if args.emulator else []) + [args.agent, "-c", native(args, conf), "-f"]
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, WINEDEBUG="-all"))
    pid = wine_process(proc.pid, os.path.basename(args.agent)) if args.emulator else proc.pid
    return proc, pid, log


def native(args, path):
    return "Z:" + os.path.abspath(path).replace("/", "\\") if args.emulator else path


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def profile(args, pid, seconds):
    """The functions that cost most, by perf (Linux, where perf can count)."""
    if args.emulator or shutil.which("perf") is None:
        return []
    out = tempfile.mktemp(suffix=".perf")
    rec = subprocess.run(["perf", "record", "-q", "-F", "499", "-g", "-p", str(pid), "-o", out, "--",
                          "sleep", str(seconds)], capture_output=True)
    if rec.returncode != 0:
        return ["(perf record failed: %s)" % rec.stderr.decode(errors="replace").strip()[:120]]
    rep = subprocess.run(["perf", "report", "-i", out, "--no-children", "--stdio", "--percent-limit", "3",
                          "--sort", "symbol", "-g", "none"], capture_output=True)
    os.unlink(out)
    lines = [line.strip() for line in rep.stdout.decode(errors="replace").splitlines()
             if line.strip() and not line.startswith("#")]
    return lines[:8]


def measure(args, label, server, proc, pid, warmup, seconds, expected_per_second):
    time.sleep(warmup)
    start = time.time()
    server.window = (start, start + seconds)
    cpu0 = cpu_seconds(pid)
    top = profile(args, pid, seconds) if args.perf else time.sleep(seconds) or []
    cpu1 = cpu_seconds(pid)
    rss = resident_bytes(pid)
    time.sleep(args.drain)  # values of the window still in the buffer (BufferSend is 5 s)
    with server.lock:
        values = server.values
        max_late = server.max_late
        clocks = {key: sorted(c) for key, c in server.clocks.items()}
    # Punctuality: an item that runs every second has a value in each second of the
    # window; a gap of more than two seconds between two of its values means a run
    # came more than one period late.
    missed = 0
    max_gap = 0.0
    late_items = 0
    if expected_per_second and not server.logs:
        for key in server.items:
            times = clocks.get(key, [])
            missed += max(0, seconds - len(times))
            edges = [start] + times + [start + seconds]
            gap = max(b - a for a, b in zip(edges, edges[1:]))
            max_gap = max(max_gap, gap)
            if gap > 2.0:
                late_items += 1
    cpu = cpu1 - cpu0
    per_second = values / seconds
    return {
        "label": label,
        "values_per_second": per_second,
        "expected_per_second": expected_per_second,
        "cpu_per_minute_ms": cpu / seconds * 60 * 1000,
        "core_percent": cpu / seconds * 100,
        "cpu_per_value_us": cpu / values * 1e6 if values else float("nan"),
        "rss_mb": rss / 1e6,
        "max_late_s": max_late,
        "missed_runs": missed,
        "late_items": late_items,
        "max_gap_s": max_gap,
        "alive": proc.poll() is None,
        "top": top,
    }


def run_items(args, root, count):
    folder = tempfile.mkdtemp(dir=root)
    files = []
    for i in range(3):
        path = os.path.join(folder, "watched%d.txt" % i)
        with open(path, "w") as f:
            f.write("x" * (100 * (i + 1)))
        files.append(native(args, path))
    keys = item_mix(bool(args.emulator), files)
    # Items are kept by key: copies of a key become distinct keys through aliases.
    aliases = []
    items = []
    for n in range(count):
        key = keys[n % len(keys)]
        copy = n // len(keys)
        if copy == 0:
            items.append(key)
        else:
            alias = "scale.%d" % n
            aliases.append("Alias=%s:%s" % (alias, key))
            items.append(alias)
    server = FakeServer(items)
    # Items that fail at first (the processor items before the collector has two
    # samples) are offered again with the next list, 60 s on: the window starts after.
    proc, pid, _ = start_agent(args, folder, server.port, aliases, refresh=60)
    try:
        return measure(args, "%d items at 1 s" % count, server, proc, pid, args.item_warmup, args.seconds, count)
    finally:
        stop(proc)
        server.close()


def grow(paths, stop_event):
    n = 0
    while not stop_event.wait(1):
        for path in paths:
            with open(path, "a") as f:
                for i in range(10):
                    f.write("line %d of the log: ERROR something happened here\n" % (n * 10 + i))
        n += 1


def run_logs(args, root, count, growing):
    folder = tempfile.mkdtemp(dir=root)
    paths = []
    items = []
    for n in range(count):
        sub = os.path.join(folder, "logs%d" % n)
        os.makedirs(sub)
        path = os.path.join(sub, "app.log")
        with open(path, "w") as f:
            f.write("start\n")
        paths.append(path)
        pattern = native(args, sub) + ("\\\\" if args.emulator else "/") + "app\\.log.*"
        items.append('logrt["%s",ERROR]' % pattern)
    server = FakeServer(items, logs=True)
    proc, pid, _ = start_agent(args, folder, server.port, ["MaxLinesPerSecond=1000"])
    stop_event = threading.Event()
    writer = threading.Thread(target=grow, args=(paths, stop_event), daemon=True)
    if growing:
        writer.start()
    try:
        label = "%d logrt items, %s" % (count, "10 lines/s each" if growing else "idle")
        return measure(args, label, server, proc, pid, args.warmup, args.seconds, count * 10 if growing else 0)
    finally:
        stop_event.set()
        stop(proc)
        server.close()


def run_node_exporter(args, root):
    binary = shutil.which("prometheus-node-exporter") or "/usr/bin/prometheus-node-exporter"
    if not os.path.exists(binary):
        return None
    port = free_port()
    proc = subprocess.Popen([binary, "--web.listen-address=127.0.0.1:%d" % port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)
        url = "http://127.0.0.1:%d/metrics" % port
        urllib.request.urlopen(url, timeout=10).read()
        cpu0 = cpu_seconds(proc.pid)
        samples = 0
        end = time.time() + args.seconds
        while time.time() < end:
            tick = time.time()
            body = urllib.request.urlopen(url, timeout=10).read().decode(errors="replace")
            samples += sum(1 for line in body.splitlines() if line and not line.startswith("#"))
            time.sleep(max(0.0, 1 - (time.time() - tick)))
        cpu = cpu_seconds(proc.pid) - cpu0
        return {
            "label": "node exporter, scraped once a second",
            "values_per_second": samples / args.seconds,
            "expected_per_second": samples / args.seconds,
            "cpu_per_minute_ms": cpu / args.seconds * 60 * 1000,
            "core_percent": cpu / args.seconds * 100,
            "cpu_per_value_us": cpu / samples * 1e6 if samples else float("nan"),
            "rss_mb": resident_bytes(proc.pid) / 1e6,
            "max_late_s": 0.0,
            "missed_runs": 0,
            "late_items": 0,
            "max_gap_s": 0.0,
            "alive": proc.poll() is None,
            "top": [],
        }
    finally:
        proc.terminate()
        proc.wait(10)


def table(rows):
    out = ["| run | values/s (expected) | % of a core | CPU ms/min | µs per value | resident MB | latest value s"
           " | missed runs | items late | longest gap s |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        out.append("| %s | %.0f (%d) | %.2f | %.0f | %.1f | %.1f | %.1f | %d | %d | %.1f |" % (
            r["label"] + ("" if r["alive"] else " (agent ended!)"), r["values_per_second"],
            r["expected_per_second"], r["core_percent"], r["cpu_per_minute_ms"], r["cpu_per_value_us"],
            r["rss_mb"], r["max_late_s"], r["missed_runs"], r["late_items"], r["max_gap_s"]))
    for r in rows:
        if r["top"]:
            out.append("")
            out.append("Most costly in %s (perf, self time):" % r["label"])
            out.extend("    " + line for line in r["top"])
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--counts", default="100,1000,10000")
    parser.add_argument("--log-counts", default="10,100,1000")
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--warmup", type=int, default=10, help="seconds before the window of the logrt runs")
    parser.add_argument("--item-warmup", type=int, default=66,
                        help="seconds before the window of the item runs (past the first list refresh)")
    parser.add_argument("--drain", type=int, default=6)
    parser.add_argument("--buffer-size", type=int, default=0, help="BufferSize of the agent (default: its own)")
    parser.add_argument("--node-exporter", action="store_true")
    parser.add_argument("--perf", action="store_true")
    parser.add_argument("--markdown")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="trv-scale-")
    rows = []
    try:
        if args.node_exporter:
            row = run_node_exporter(args, root)
            if row:
                rows.append(row)
                print(table(rows[-1:]), flush=True)
        for count in [int(c) for c in args.counts.split(",") if c]:
            rows.append(run_items(args, root, count))
            print(table(rows[-1:]), flush=True)
        for count in [int(c) for c in args.log_counts.split(",") if c]:
            for growing in (False, True):
                rows.append(run_logs(args, root, count, growing))
                print(table(rows[-1:]), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    text = table(rows)
    print("\n" + text)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
