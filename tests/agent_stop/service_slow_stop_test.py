"""The service stop (Windows) while a worker is held for several seconds after the stop
request: an active-check pass of DNS items whose server holds the queries (the DNS
client's wait is not woken by the stop). The stop must wait for the worker, telling
the service manager that it advances (stop-pending with increasing check points),
then end the process once: one stop line, no report of an impossible state, the
service stopped. A worker held beyond the agent's bound is left to the end of the
process, which still comes once and in order."""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, file_text, framed, free_port, read_frame  # noqa: E402

programs = Programs()
failures = Failures()
START_SECONDS = 120
# From the stop request to the stop line: the held pass or the agent's own bound for
# its workers (11 s), and room for a loaded machine and the sc queries between.
STOP_BOUND = 40
# Enough items that the pass outlasts the agent's bound for its workers whatever the
# DNS client's own wait per query (it gives up on a held query after some seconds).
HOLD_ITEMS = 20
# Well beyond the 3 s after which the main thread used to end the process itself.
RELEASE_AFTER = 6
HOST = "slow-stop-svc"
SERVICE = "Tarvos Agent [%s]" % HOST
IMPOSSIBLE = "Something impossible has just happened"
STOP_LINE = "Tarvos Agent stopped. Tarvos "


def port_base():
    import argparse
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--port-base", type=int)
    return parser.parse_known_args()[0].port_base or 20000


def dns_address():
    """A loopback address of this script's own (the DNS items always ask port 53)."""
    base = port_base()
    return "127.54.%d.%d" % ((base >> 8) & 0xFF, (base & 0xFF) or 1)


class HeldDns:
    """Takes DNS queries on port 53 and holds them unanswered until released; then
    answers every held and later query at once (the name does not exist)."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.2)
        self.names = []
        self.held = []
        self.released = False
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    @staticmethod
    def question_end(packet):
        at = 12
        for _ in range(128):
            if at >= len(packet) or packet[at] == 0:
                break
            at += 1 + packet[at]
        return at + 5  # the zero length, the type and the class

    @staticmethod
    def name_of(packet):
        labels, at = [], 12
        while at < len(packet) and packet[at] != 0 and len(labels) < 64:
            length = packet[at]
            labels.append(packet[at + 1:at + 1 + length].decode("ascii", "replace"))
            at += 1 + length
        return ".".join(labels)

    def answer(self, packet, peer):
        flags = struct.unpack(">H", packet[2:4])[0]
        reply_flags = 0x8000 | (flags & 0x7900) | 0x0080 | 3  # a response: no such name
        header = packet[:2] + struct.pack(">HHHHH", reply_flags, 1, 0, 0, 0)
        try:
            self.sock.sendto(header + packet[12:self.question_end(packet)], peer)
        except OSError:
            pass

    def serve(self):
        while not self.stopping.is_set():
            try:
                packet, peer = self.sock.recvfrom(4096)
            except OSError:
                continue
            with self.lock:
                self.names.append(self.name_of(packet))
                if not self.released:
                    self.held.append((packet, peer))
                    continue
            self.answer(packet, peer)

    def release(self):
        with self.lock:
            self.released = True
            held, self.held = self.held, []
        for packet, peer in held:
            self.answer(packet, peer)

    def hold(self):
        with self.lock:
            self.released = False

    def count(self, name):
        with self.lock:
            return self.names.count(name)

    def close(self):
        self.stopping.set()
        self.sock.close()


class ActiveServer:
    """Answers the agent's list requests with the items and takes its uploads."""

    def __init__(self, items):
        self.items = items
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", free_port()))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                try:
                    conn.settimeout(30)
                    payload = read_frame(conn)
                    if payload is None:
                        continue
                    document = json.loads(payload.decode())
                except (OSError, ValueError):
                    continue
                if document.get("request") == "active checks":
                    data = [{"key": key, "delay": 1, "lastlogsize": 0, "mtime": 0} for key in self.items]
                    reply = {"response": "success", "data": data}
                else:
                    reply = {"response": "success", "info": "processed: 1; failed: 0; total: 1"}
                try:
                    conn.sendall(framed(json.dumps(reply).encode()))
                except OSError:
                    pass

    def close(self):
        self.stopping.set()
        self.sock.close()


def service_action(args):
    code, _, err = programs.run("tarvos_agentd", args)
    return code, err


def service_state():
    """(state number, check point, exit code) of the service as the service manager has it."""
    proc = subprocess.run(programs.emulator + ["sc", "query", SERVICE], capture_output=True, timeout=120,
                          env=dict(os.environ, WINEDEBUG="-all"))
    text = proc.stdout.decode("utf-8", "replace")
    fields = {}
    for name in ("STATE", "CHECKPOINT", "WIN32_EXIT_CODE"):
        match = re.search(r"%s\s*:\s*(0x[0-9A-Fa-f]+|\d+)" % name, text)
        fields[name] = int(match.group(1), 0) if match else None
    return fields["STATE"], fields["CHECKPOINT"], fields["WIN32_EXIT_CODE"]


def wait_until(condition, limit_seconds):
    end = time.time() + limit_seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def run_case(folder, dns, release_after):
    """One service run whose active-check pass asks HOLD_ITEMS DNS queries that the
    server holds. `release_after`: seconds after the stop request at which the server
    answers them all, or None to hold them beyond the agent's bound for its workers."""
    label = "held %s" % ("%d s" % release_after if release_after is not None else "beyond the bound")
    names = ["hold%d.stop.test" % i for i in range(1, HOLD_ITEMS + 1)]
    server = ActiveServer(["net.dns[%s,%s,A,1,1]" % (dns_address(), name) for name in names])
    log = os.path.join(folder, "agent.log")
    conf = os.path.join(folder, "agent.conf")
    with open(conf, "w") as f:
        f.write("\n".join(["Hostname=" + HOST, "LogType=file", "LogFile=" + programs.native_path(log),
                           "DebugLevel=4", "Timeout=30", "StartAgents=0",
                           "ServerActive=127.0.0.1:%d" % server.port]) + "\n")
    options = ["-m", "-c", programs.native_path(conf)]
    dns.hold()
    try:
        service_action(["-x"] + options)  # left over from a run that was killed
        service_action(["-d"] + options)
        code, err = service_action(["-i"] + options)
        failures.check(code == 0, "%s: install failed: %r" % (label, err[-400:]))
        code, err = service_action(["-s"] + options)
        failures.check(code == 0, "%s: start failed: %r" % (label, err[-400:]))
        # The active-check thread is now held in the first query of its pass.
        ready = wait_until(lambda: dns.count(names[0]) >= 1, START_SECONDS)
        failures.check(ready, "%s: the DNS items never ran:\n%s" % (label, file_text(log)[-1500:]))
        if not ready:
            return
        started = time.time()
        code, err = service_action(["-x"] + options)
        failures.check(code == 0, "%s: stop failed: %r" % (label, err[-400:]))
        states = []
        while time.time() - started < STOP_BOUND:
            if release_after is not None and time.time() - started >= release_after:
                dns.release()
            state = service_state()
            states.append(state)
            if state[0] == 1 and STOP_LINE in file_text(log):
                break
        seconds = time.time() - started
        print("%s: stop in %.1f s; service states (state, check point, exit code): %r" % (label, seconds, states))
        text = file_text(log)
        failures.check(text.count(STOP_LINE) == 1,
                       "%s: %d stop lines:\n%s" % (label, text.count(STOP_LINE), text[-2500:]))
        failures.check(IMPOSSIBLE not in text, "%s: an impossible state was reported:\n%s" % (label, text[-2500:]))
        check_points = [int(n) for n in re.findall(r"service stop pending, check point (\d+)", text)]
        failures.check(len(check_points) >= 2 and check_points == sorted(set(check_points)),
                       "%s: the stop did not report its progress with increasing check points: %r"
                       % (label, check_points))
        left = "agent thread(s) did not end within" in text
        failures.check(left == (release_after is None), "%s: workers left running at the end: %r:\n%s"
                       % (label, left, text[-2500:]))
        failures.check(states and states[-1][0] == 1 and states[-1][2] == 0,
                       "%s: the service manager does not have the service stopped without error: %r"
                       % (label, states[-1:]))
        failures.check(seconds < STOP_BOUND, "%s: the stop took %.1f s (bound %d s)" % (label, seconds, STOP_BOUND))
    finally:
        dns.release()
        service_action(["-x"] + options)
        service_action(["-d"] + options)
        server.close()


def main():
    if not programs.windows:
        print("the service stop exists on Windows only")
        failures.finish()
    dns = HeldDns(dns_address())
    try:
        with tempfile.TemporaryDirectory(prefix="trv-slow-stop-") as root:
            # Held beyond the main thread's former 3 s: the stop waits for the workers.
            # Held beyond the agent's bound: the process ends without them, still once.
            for index, release_after in enumerate([RELEASE_AFTER, None]):
                folder = os.path.join(root, "case%d" % index)
                os.makedirs(folder)
                run_case(folder, dns, release_after)
    finally:
        dns.close()
    failures.finish()


main()
