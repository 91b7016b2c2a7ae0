"""Soak: the agent (built with AddressSanitizer and UndefinedBehaviorSanitizer) under
mixed load for --duration seconds, then checked for reports, lost or repeated log lines
and growth of its descriptors, threads and resident memory.

    python3 tests/soak/soak_test.py --bin-dir <build>/src/tarvos_agent --duration 1800

Load: 4 passive clients (valid keys, unknown keys, malformed frames); active checks
against a fake server that goes down and comes back (every minute in long runs, more
often in short ones); two log files, one rotated by rename (logrt) and one by copy and
truncate (log); system.run items. The agent's figures after a warm-up are the baseline."""
import argparse
import glob
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, file_text, free_port, stop_process, wait_listening  # noqa: E402

programs = Programs()
failures = Failures()
extra = argparse.ArgumentParser()
extra.add_argument("--duration", type=int, default=60)
DURATION = max(30, extra.parse_args(programs.extra).duration)
HEADER = struct.Struct("<4sBQ")
OUTAGE_PERIOD = min(60.0, DURATION / 4.0)  # the server is down for a third of each period
ROTATE_PERIOD = min(60.0, DURATION / 5.0)
WARM_UP = min(30.0, DURATION / 4.0)
DESCRIPTOR_SLACK = 3
THREAD_SLACK = 1
MEMORY_SLACK_KB = 16384  # allocator caches settle in steps
QUARANTINE_MB = 16
SETTLE_SECONDS = 120


def framed(data):
    if isinstance(data, str):
        data = data.encode()
    return HEADER.pack(b"TRVD", 1, len(data)) + data


def read_frame(conn):
    data = b""
    for _ in range(100000):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
        if len(data) >= HEADER.size and len(data) >= HEADER.size + HEADER.unpack(data[:HEADER.size])[2]:
            break
    return data[HEADER.size:]


class FakeServer:
    """Active-check server: the list (with the log positions it has been sent, as a
    real server keeps them) and the uploads. It can go down and come back."""

    def __init__(self, keys):
        self.keys = keys
        self.port = free_port()
        self.lock = threading.Lock()
        self.positions = {}  # key -> (lastlogsize, mtime)
        self.log_values = {}  # key -> list of values, in arrival order
        self.uploads = 0
        self.sock = None
        self.stopping = threading.Event()

    def up(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        for _ in range(50):
            try:
                sock.bind(("127.0.0.1", self.port))
                break
            except OSError:
                time.sleep(0.2)
        sock.listen(16)
        sock.settimeout(0.2)
        self.sock = sock
        threading.Thread(target=self.serve, args=(sock,), daemon=True).start()

    def down(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def serve(self, sock):
        while not self.stopping.is_set():
            try:
                conn, _ = sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                try:
                    self.exchange(conn)
                except (OSError, ValueError):
                    pass

    def exchange(self, conn):
        document = json.loads(read_frame(conn).decode("utf-8"))
        if document.get("request") == "active checks":
            with self.lock:
                data = []
                for key in self.keys:
                    lastlogsize, mtime = self.positions.get(key, (0, 0))
                    data.append({"key": key, "delay": 1, "lastlogsize": lastlogsize, "mtime": mtime})
            conn.sendall(framed(json.dumps({"response": "success", "data": data})))
            return
        with self.lock:
            self.uploads += 1
            for value in document.get("data", []):
                if "lastlogsize" in value and "value" in value:  # not a position-only record
                    self.log_values.setdefault(value["key"], []).append(value.get("value"))
                    self.positions[value["key"]] = (value["lastlogsize"], value.get("mtime", 0))
        conn.sendall(framed('{"response":"success","info":"processed: 1; failed: 0; total: 1"}'))

    def received(self, key):
        with self.lock:
            return list(self.log_values.get(key, []))


class LogWriter:
    """Appends numbered lines to a log file; rotates it by rename or by copy and truncate.
    A rotation waits until the agent has sent every line so far: copy and truncate loses
    unread lines by its nature, and the check is about the agent, not about that."""

    def __init__(self, folder, name, how, server, key):
        self.path = os.path.join(folder, name)
        self.how = how
        self.server = server
        self.key = key
        self.written = []
        self.rotations = 0
        open(self.path, "w").close()

    def write(self, count):
        with open(self.path, "a") as f:
            for _ in range(count):
                line = "%s line %d" % (os.path.basename(self.path), len(self.written))
                f.write(line + "\n")
                self.written.append(line)

    def all_received(self, limit_seconds):
        end = time.time() + limit_seconds
        while time.time() < end:
            if len(self.server.received(self.key)) >= len(self.written):
                return True
            time.sleep(0.5)
        return False

    def rotate(self):
        if not self.all_received(30):
            return
        self.rotations += 1
        rotated = "%s.%d" % (self.path, self.rotations)
        if self.how == "rename":
            os.rename(self.path, rotated)
            open(self.path, "w").close()
        else:
            shutil.copyfile(self.path, rotated)
            with open(self.path, "r+") as f:
                f.truncate(0)


def passive_client(port, stop, counts, seed):
    rng = random.Random(seed)
    requests = [
        ("valid", framed("agent.ping")), ("valid", framed("system.uptime")), ("valid", b"agent.version\n"),
        ("unknown", framed("no.such.key[1,2]")), ("unknown", framed("vfs.file.size")),
        ("malformed", b"TRVD\x01" + struct.pack("<Q", 1 << 40)), ("malformed", b"TRVD\x01\x05\x00"),
        ("malformed", b"TRVD\x02" + struct.pack("<Q", 3) + b"abc"), ("malformed", b"\x16\x03\x01\x00\x05hello"),
    ]
    while not stop.is_set():
        kind, request = rng.choice(requests)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.sendall(request)
                sock.shutdown(socket.SHUT_WR)
                reply = b""
                for _ in range(1000):
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            counts[kind] = counts.get(kind, 0) + 1
            if kind == "valid" and not reply.startswith(b"TRVD\x01"):
                counts["bad valid replies"] = counts.get("bad valid replies", 0) + 1
        except OSError:
            # A malformed request may be answered by a reset: the agent closes without reading it all.
            key = "errors" if kind != "malformed" else "malformed resets"
            counts[key] = counts.get(key, 0) + 1
        time.sleep(0.01)


def agent_figures(pid):
    """(descriptors, threads, resident kB) of the process."""
    descriptors = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return descriptors, int(fields["Threads"].split()[0]), int(fields["VmRSS"].split()[0])


def settled_figures(pid, baseline):
    """The figures once they are within the bounds (closing and freeing may trail the
    load a little), or the last seen."""
    end = time.time() + SETTLE_SECONDS
    figures = agent_figures(pid)
    while time.time() < end and not within_bounds(figures, baseline):
        time.sleep(1)
        figures = agent_figures(pid)
    return figures


def sanitized_build(path):
    """True when the program carries AddressSanitizer's run-time."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


# Under AddressSanitizer freed memory waits in the quarantine, and the sanitizer's
# allocator keeps what it took from the system: the resident size climbs by a few tens
# of megabytes without a leak (LeakSanitizer checks for leaks at the end). The bound
# allows for that; the tight memory check is the run of a plain build.
MEMORY_ALLOWANCE_KB = MEMORY_SLACK_KB + (2 * QUARANTINE_MB * 1024 if sanitized_build(programs.path("tarvos_agentd"))
                                         else 0)


def within_bounds(figures, baseline):
    return (figures[0] <= baseline[0] + DESCRIPTOR_SLACK and figures[1] <= baseline[1] + THREAD_SLACK and
            figures[2] <= baseline[2] + MEMORY_ALLOWANCE_KB)


def main():
    root = tempfile.mkdtemp(prefix="trv-soak-")
    try:
        run(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    failures.finish()


def run(root):
    logs = os.path.join(root, "logs")
    os.makedirs(logs)
    renamed_key = "logrt[%s/^renamed\\.log.*$]" % logs
    truncated_key = "log[%s/truncated.log]" % logs
    server = FakeServer([renamed_key, truncated_key, "system.run[echo soak]", "agent.ping",
                         "system.run[sh -c 'sleep 0.2; echo slow']", "no.such.key"])
    server.up()
    writers = [LogWriter(logs, "renamed.log", "rename", server, renamed_key),
               LogWriter(logs, "truncated.log", "truncate", server, truncated_key)]

    port = free_port()
    reports = os.path.join(root, "sanitizer")
    conf = os.path.join(root, "agent.conf")
    log = os.path.join(root, "agent.log")
    with open(conf, "w") as f:
        f.write("\n".join(["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "StartAgents=4",
                           "ServerActive=127.0.0.1:%d" % server.port, "Hostname=soak", "RefreshActiveChecks=60",
                           "EnableRemoteCommands=1", "Timeout=5", "BufferSend=1", "LogType=file",
                           "LogFile=" + log, "LogFileSize=0"]) + "\n")
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "log_path=%s:detect_leaks=1:quarantine_size_mb=%d" % (reports, QUARANTINE_MB)
    env["UBSAN_OPTIONS"] = "log_path=%s:print_stacktrace=1" % reports
    proc = subprocess.Popen([programs.path("tarvos_agentd"), "-c", conf, "-f"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()
    counts = [{} for _ in range(4)]
    try:
        if not wait_listening(proc, port, 60):
            failures.check(False, "the agent did not start:\n" + file_text(log)[-2000:])
            return
        clients = [threading.Thread(target=passive_client, args=(port, stop, counts[i], i), daemon=True)
                   for i in range(4)]
        for client in clients:
            client.start()

        started = time.time()
        baseline = None
        next_outage = started + OUTAGE_PERIOD
        next_rotation = started + ROTATE_PERIOD
        server_up = True
        outages = 0
        while time.time() - started < DURATION and proc.poll() is None:
            for writer in writers:
                writer.write(5)
            now = time.time()
            if baseline is None and now - started >= WARM_UP:
                baseline = agent_figures(proc.pid)
                print("after warm-up (%.0f s): descriptors %d, threads %d, resident %d kB" %
                      ((now - started,) + baseline))
            if server_up and now >= next_outage:
                server.down()
                server_up = False
                outages += 1
            elif not server_up and now >= next_outage + OUTAGE_PERIOD / 3:
                server.up()
                server_up = True
                next_outage += OUTAGE_PERIOD
            if now >= next_rotation and server_up:
                for writer in writers:
                    writer.rotate()
                next_rotation = time.time() + ROTATE_PERIOD
            time.sleep(0.5)
        if not server_up:
            server.up()
        stop.set()
        for client in clients:
            client.join(30)
        failures.check(proc.poll() is None, "the agent ended during the soak (status %r)" % proc.returncode)
        if proc.poll() is not None:
            return

        for writer in writers:
            writer.all_received(SETTLE_SECONDS)
            got = server.received(writer.key)
            missing = set(writer.written) - set(got)
            repeated = len(got) - len(set(got))
            print("%s: %d lines written, %d received, %d rotations" %
                  (writer.key, len(writer.written), len(got), writer.rotations))
            failures.check(not missing, "%s: %d lines never arrived, first %r" %
                           (writer.key, len(missing), sorted(missing)[:3]))
            twice = sorted(line for line in set(got) if got.count(line) > 1)
            failures.check(repeated == 0, "%s: %d lines arrived more than once: %r" % (writer.key, repeated, twice[:5]))
            strange = sorted(set(got) - set(writer.written))
            failures.check(not strange, "%s: values that were never written: %r" % (writer.key, strange[:3]))

        total = {}
        for c in counts:
            for k, v in c.items():
                total[k] = total.get(k, 0) + v
        print("passive requests: %r; uploads %d; outages %d" % (total, server.uploads, outages))
        failures.check(total.get("bad valid replies", 0) == 0, "valid passive keys without a framed reply")
        failures.check(total.get("valid", 0) > 0, "no passive request was answered")

        if baseline is not None:
            figures = settled_figures(proc.pid, baseline)
            print("at the end: descriptors %d, threads %d, resident %d kB" % figures)
            failures.check(within_bounds(figures, baseline),
                           "figures grew: %r after the soak, %r after the warm-up" % (figures, baseline))
    finally:
        stop.set()
        status = stop_process(proc, 60)
        server.stopping.set()
        server.down()
        failures.check(status == 0, "stop: status %r" % status)
        found = glob.glob(reports + "*")
        failures.check(not found, "sanitizer reports:\n" + "\n".join(file_text(p)[:3000] for p in found))
        failures.check("Tarvos Agent stopped." in file_text(log), "no stop line")


main()
