"""Rotation stress test of the running agent: a writer appends numbered lines for 30 s
and rotates its log by rename and by copy-and-truncate several times, the fake server
refuses connections for a few seconds, and the agent is stopped and started again
with the position the server last received. Every line must arrive once, intact."""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, free_port  # noqa: E402

programs = Programs()
failures = Failures()
HEADER = struct.Struct("<4sBQ")
START_SECONDS = 90
WRITE_SECONDS = 30.0
LINES_PER_SECOND = 100
DRAIN_SECONDS = 30
OUTAGE = (11.0, 15.0)  # seconds after the writer starts
# The agent is restarted once, with its position handed back by the server.
RESTART_AT = 18.5
# Rotations after the writer starts: by rename or by copy and truncate.
ROTATIONS = [(3.5, "rename"), (6.5, "copy"), (9.0, "rename"), (13.0, "copy"), (16.5, "rename"), (21.0, "copy"),
             (24.0, "rename"), (27.0, "copy")]
LINE = re.compile(r"^line (\d{7}) ([a-z]+)$")
KEY_NAME = "stress.log"


def line_text(number):
    """Line n: its number and a filler whose length and letters depend on it."""
    filler = "".join(chr(ord("a") + (number * 7 + i) % 26) for i in range(10 + number % 40))
    return "line %07d %s" % (number, filler)


def framed(text):
    data = text.encode()
    return HEADER.pack(b"TRVD", 1, len(data)) + data


def read_message(conn):
    """The payload of one framed message, or None."""
    data = b""
    length = None
    for _ in range(100000):
        if length is None and len(data) >= HEADER.size:
            magic, version, length = HEADER.unpack(data[:HEADER.size])
            if magic != b"TRVD" or version != 1 or length > 1 << 24:
                return None
        if length is not None and len(data) >= HEADER.size + length:
            return data[HEADER.size:HEADER.size + length]
        try:
            chunk = conn.recv(65536)
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return None


class PositionServer:
    """Lists one logrt item with the position it last received for it, and records
    every value. Can refuse connections for a while (closed listener)."""

    def __init__(self, key):
        self.key = key
        self.lock = threading.Lock()
        self.values = []  # the "value" texts of the item, in arrival order
        self.position = (0, 0)  # lastlogsize and mtime last received
        self.list_requests = 0
        self.problems = []
        self.port = free_port()
        self.listener = None
        self.listen()

    def listen(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        end = time.time() + 10
        for _ in range(100):
            try:
                sock.bind(("127.0.0.1", self.port))
                break
            except OSError:
                if time.time() > end:
                    raise
                time.sleep(0.2)
        sock.listen(32)
        sock.settimeout(0.2)
        stop = threading.Event()
        thread = threading.Thread(target=self._accept, args=(sock, stop), daemon=True)
        self.listener = (stop, thread)
        thread.start()

    def close(self):
        stop, thread = self.listener
        stop.set()
        thread.join(10)

    def _accept(self, sock, stop):
        end = time.time() + 600
        try:
            while not stop.is_set() and time.time() < end:
                try:
                    conn, _ = sock.accept()
                except socket.timeout:
                    continue
                except OSError:
                    break
                self._serve(conn)
        finally:
            sock.close()

    def _serve(self, conn):
        with conn:
            conn.settimeout(15)
            payload = read_message(conn)
            try:
                document = json.loads(payload.decode("utf-8")) if payload is not None else None
            except ValueError:
                document = None
            if not isinstance(document, dict):
                with self.lock:
                    self.problems.append("not a framed JSON message: %r" % (payload or b"")[:200])
                return
            if document.get("request") == "active checks":
                with self.lock:
                    self.list_requests += 1
                    lastlogsize, mtime = self.position
                reply = {"response": "success", "data": [
                    {"key": self.key, "key_orig": KEY_NAME, "delay": 1, "lastlogsize": lastlogsize, "mtime": mtime}]}
                conn.sendall(framed(json.dumps(reply)))
            elif document.get("request") == "agent data":
                data = document.get("data", [])
                with self.lock:
                    for element in data:
                        if element.get("key") != KEY_NAME:
                            continue
                        if "state" in element:
                            self.problems.append("item not supported: %r" % element.get("value"))
                        elif "value" in element:
                            self.values.append(element["value"])
                        self.position = (element.get("lastlogsize", 0), element.get("mtime", 0))
                conn.sendall(framed('{"response":"success","info":"processed: %d; failed: 0; total: %d"}' %
                                    (len(data), len(data))))

    def received(self):
        with self.lock:
            return list(self.values)


class Agent:
    def __init__(self, folder, server_port, log_name):
        self.log = os.path.join(folder, log_name)
        self.conf = os.path.join(folder, log_name + ".conf")
        lines = ["ServerActive=127.0.0.1:%d" % server_port, "Server=127.0.0.1", "ListenIP=127.0.0.1",
                 "ListenPort=%d" % free_port(), "StartAgents=1", "Hostname=stress-host", "LogType=file",
                 "LogFile=" + programs.native_path(self.log), "DebugLevel=3", "BufferSize=100", "BufferSend=1",
                 "RefreshActiveChecks=120", "Timeout=3"]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        env = dict(os.environ, WINEDEBUG="-all")
        self.proc = subprocess.Popen(programs.command(programs.path("tarvos_agentd"),
                                                      ["-c", programs.native_path(self.conf), "-f"]),
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class Writer:
    """Appends numbered lines to app.log and rotates it on schedule. Rotated files are
    app.log.1 (newest) to app.log.N; rotation shifts them up by one name."""

    def __init__(self, folder):
        self.folder = folder
        self.written = 0
        self.rotations = {"rename": 0, "copy": 0}
        self.last_rotation = 0.0  # when the last rotation ended (time.time())
        self.fd = self._open()

    def path(self, index=0):
        return os.path.join(self.folder, "app.log" + ("" if index == 0 else ".%d" % index))

    def _open(self):
        return os.open(self.path(), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def _shift(self):
        highest = 0
        while os.path.exists(self.path(highest + 1)):
            highest += 1
        for index in range(highest, 0, -1):
            os.rename(self.path(index), self.path(index + 1))

    def rotate(self, how):
        self._shift()
        if how == "rename":
            os.close(self.fd)
            os.rename(self.path(), self.path(1))
            self.fd = self._open()
        else:
            shutil.copyfile(self.path(), self.path(1))
            os.ftruncate(self.fd, 0)
        self.rotations[how] += 1
        self.last_rotation = time.time()

    def write_lines(self, count):
        text = "".join(line_text(self.written + i + 1) + "\n" for i in range(count))
        os.write(self.fd, text.encode())
        self.written += count

    def close(self):
        os.close(self.fd)


def restart(agents, folder, port):
    status = agents[0].stop()
    failures.check(status == 0, "the first agent ended with status %r" % status)
    agents.append(Agent(folder, port, "agent2.log"))


def main():
    folder = tempfile.mkdtemp(prefix="trv_log_stress_")
    logs = os.path.join(folder, "logs")
    os.makedirs(logs)
    key = "logrt[%s%sapp\\.log.*,,,1000]" % (programs.native_path(logs), "\\" if programs.windows else "/")
    server = PositionServer(key)
    writer = Writer(logs)
    agents = [Agent(folder, server.port, "agent1.log")]
    server_down = False
    try:
        end = time.time() + START_SECONDS
        while server.list_requests == 0 and time.time() < end and agents[0].proc.poll() is None:
            time.sleep(0.1)
        if server.list_requests == 0:
            failures.check(False, "the agent asked for no list within %d s" % START_SECONDS)
            return

        start = time.time()
        pending = list(ROTATIONS)
        outage_done = False
        restarter = None
        batch = 2
        # The agent keeps only a position and a time across a restart, so a rotation
        # between the stop and the new agent's first look could not be told from new
        # data (a known limit). Under Wine on a busy machine the restart takes seconds:
        # the rotation schedule waits for it and goes on later by the time it waited.
        held = 0.0
        lists_before_restart = None
        restart_seen_at = None
        for _ in range(int(3 * WRITE_SECONDS * LINES_PER_SECOND / batch) + 1):
            elapsed = time.time() - start
            if elapsed >= WRITE_SECONDS + held and not pending:
                break
            if elapsed >= 3 * WRITE_SECONDS:
                break
            if restart_seen_at is None and lists_before_restart is not None and \
                    server.list_requests > lists_before_restart:
                restart_seen_at = time.time()
            restarting = restarter is not None and (restart_seen_at is None or time.time() < restart_seen_at + 3)
            if restarting and pending and elapsed - held >= pending[0][0]:
                held = elapsed - pending[0][0]
            while not restarting and pending and elapsed - held >= pending[0][0]:
                writer.rotate(pending.pop(0)[1])
            if not outage_done and not server_down and elapsed >= OUTAGE[0]:
                server.close()
                server_down = True
            if server_down and elapsed >= OUTAGE[1]:
                server.listen()
                server_down = False
                outage_done = True
            # The server keeps a position and a file time in whole seconds. A restart
            # before the agent reported a time later than the second of the last
            # rotation could not tell the rotated file from the current one (both
            # have that second), so the restart waits until the agent is past it: under
            # Wine on a busy machine its reports lag the writer by seconds.
            caught_up = server.position[1] > int(writer.last_rotation)
            if restarter is None and RESTART_AT is not None and elapsed >= RESTART_AT and caught_up:
                # Stopping and starting (slow under Wine) must not hold the writer up.
                lists_before_restart = server.list_requests
                restarter = threading.Thread(target=restart, args=(agents, folder, server.port), daemon=True)
                restarter.start()
            writer.write_lines(batch)
            time.sleep(max(0.0, start + (writer.written / LINES_PER_SECOND) - time.time()))
        if server_down:
            server.listen()
            server_down = False
        if restarter is not None:
            restarter.join(START_SECONDS)

        end = time.time() + DRAIN_SECONDS + (START_SECONDS if programs.windows else 0)
        while time.time() < end and len(set(server.received())) < writer.written:
            time.sleep(0.5)
        time.sleep(2)  # anything repeated late would arrive now
    finally:
        for a in agents:
            a.stop()
        if not server_down:
            server.close()
        writer.close()

    received = server.received()
    numbers = []
    garbled = []
    for value in received:
        match = LINE.match(value)
        if match and value == line_text(int(match.group(1))):
            numbers.append(int(match.group(1)))
        else:
            garbled.append(value)
    counts = {}
    for number in numbers:
        counts[number] = counts.get(number, 0) + 1
    lost = [n for n in range(1, writer.written + 1) if n not in counts]
    duplicated = [n for n, c in counts.items() if c > 1]
    print("written %d, received %d, lost %d, duplicated %d, garbled %d; rotations: %d by rename, %d by copy and "
          "truncate; %d list requests" % (writer.written, len(received), len(lost), len(duplicated), len(garbled),
                                          writer.rotations["rename"], writer.rotations["copy"], server.list_requests))
    failures.check(not lost, "lost lines: %s" % lost[:20])
    failures.check(not duplicated, "duplicated lines: %s" % duplicated[:20])
    failures.check(not garbled, "garbled values: %r" % garbled[:5])
    failures.check(not server.problems, "server: %r" % server.problems[:5])
    failures.check(len(agents) == (1 if RESTART_AT is None else 2), "the agent was not restarted")
    for a in agents:
        for line in a.log_text().splitlines():
            if "not supported" in line or "Something impossible" in line:
                failures.check(False, "%s: %s" % (os.path.basename(a.log), line))
    if failures.items:
        for a in agents:
            print("---- %s:\n%s" % (os.path.basename(a.log), "\n".join(a.log_text().splitlines()[-30:])),
                  file=sys.stderr)
    shutil.rmtree(folder, ignore_errors=True)


main()
failures.finish()
