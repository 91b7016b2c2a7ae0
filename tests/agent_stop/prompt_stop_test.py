"""The agent stops within a short bound, with status 0 and its stop lines, while a worker
is blocked: in a connect whose SYNs are dropped, in a TLS handshake with a silent server,
in a long system.run command and in the read of a huge log file; on Windows also when the
service manager asks the agent's service to stop. Every case uses a 30-second Timeout,
so a stop that waits for a time-out fails the bound. A stop that comes while an upload
waits for the server's answer lets the upload end well instead of cutting it off."""
import argparse
import json
import os
import signal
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
extra.add_argument("--helper", required=True)
HELPER = programs.native_path(extra.parse_args(programs.extra).helper)
HEADER = struct.Struct("<4sBQ")
TIMEOUT = 30
START_SECONDS = 120  # Wine may take long to start a program on a busy machine
# From the interrupt to the end of the process. The agent itself needs about a second
# (the workers' grace period); the rest is room for a loaded machine and Wine's start of
# the console event. Each is well below the 30-second time-out the old stop waited for.
STOP_BOUND = 20 if programs.windows else 10
# Well within the agent's grace period for a step under way (a second), with room
# for the signal to arrive.
UPLOAD_ANSWER_DELAY = 0.5
PSK = "1f87b595725ac58dd977beef14b97461a7c1045b9a1c963065002c5473194952"


def framed(text):
    data = text.encode()
    return HEADER.pack(b"TRVD", 1, len(data)) + data


def read_frame(conn, limit_seconds=30):
    conn.settimeout(limit_seconds)
    data = b""
    for _ in range(10000):
        try:
            chunk = conn.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        if len(data) >= HEADER.size and len(data) >= HEADER.size + HEADER.unpack(data[:HEADER.size])[2]:
            break
    return data[HEADER.size:]


class FakeServer:
    """Listens on a loopback port. "list" mode answers each list request with the given
    items and takes uploads; "slow" mode does the same but answers an upload only after
    UPLOAD_ANSWER_DELAY (upload_read is set when the first one has been read); "silent" mode accepts and never says a word; "full" mode
    never accepts and has its backlog filled, so that further SYNs are dropped."""

    def __init__(self, mode, items=()):
        self.mode = mode
        self.items = items
        self.accepted = threading.Event()
        self.upload_read = threading.Event()
        self.uploads = []
        self.held = []
        self.port = free_port()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.stopping = threading.Event()
        if mode == "full":
            self.sock.listen(0)
            self.fill_backlog()
        else:
            self.sock.listen(8)
            self.sock.settimeout(0.2)
            threading.Thread(target=self.serve, daemon=True).start()

    def fill_backlog(self):
        """Connects until a connect is no longer answered: the queue is then full."""
        for _ in range(16):
            client = socket.socket()
            client.settimeout(1)
            try:
                client.connect(("127.0.0.1", self.port))
            except OSError:
                client.close()
                return True
            self.held.append(client)
        return False

    def serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.accepted.set()
            if self.mode == "silent":
                self.held.append(conn)
                continue
            with conn:
                request = read_frame(conn)
                try:
                    document = json.loads(request.decode())
                except ValueError:
                    continue
                if document.get("request") == "active checks":
                    data = [{"key": key, "delay": 1, "lastlogsize": 0, "mtime": 0} for key in self.items]
                    conn.sendall(framed(json.dumps({"response": "success", "data": data})))
                else:
                    self.uploads.append(document)
                    if self.mode == "slow":
                        self.upload_read.set()
                        time.sleep(UPLOAD_ANSWER_DELAY)
                    conn.sendall(framed('{"response":"success","info":"processed: 1; failed: 0; total: 1"}'))

    def close(self):
        self.stopping.set()
        for conn in self.held:
            conn.close()
        self.sock.close()


class Agent:
    def __init__(self, folder, lines, debug_level=3):
        os.makedirs(folder)
        self.folder = folder
        self.log = os.path.join(folder, "agent.log")
        conf = os.path.join(folder, "agent.conf")
        with open(conf, "w") as f:
            f.write("\n".join(["Hostname=test-host", "LogType=file", "LogFile=" + programs.native_path(self.log),
                               "DebugLevel=%d" % debug_level, "Timeout=%d" % TIMEOUT] + lines) + "\n")
        env = dict(os.environ, WINEDEBUG="-all")
        self.proc = subprocess.Popen(programs.command(programs.path("tarvos_agentd"),
                                                      ["-c", programs.native_path(conf), "-f"]),
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log_text(self):
        return file_text(self.log)

    def wait_log(self, text, limit_seconds):
        end = time.time() + limit_seconds
        while time.time() < end and self.proc.poll() is None:
            if text in self.log_text():
                return True
            time.sleep(0.2)
        return text in self.log_text()

    def stop_timed(self, sig):
        """(exit status or None when it had to be killed, seconds from the signal to the end)."""
        started = time.time()
        if sig != signal.SIGINT and self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = stop_process(self.proc, STOP_BOUND + 60)  # an interrupt, unless it has ended already
        return status, time.time() - started


def wait_file(path, limit_seconds):
    end = time.time() + limit_seconds
    while time.time() < end:
        if os.path.exists(path):
            return True
        time.sleep(0.2)
    return False


def case_connect_dropped(folder):
    server = FakeServer("full")
    agent = Agent(folder, ["StartAgents=0", "ServerActive=127.0.0.1:%d" % server.port])
    ready = agent.wait_log("started [active checks #1]", START_SECONDS)
    time.sleep(3)  # the list request's connect is now waiting for an answer that never comes
    return server, agent, ready


def case_tls_silent(folder):
    server = FakeServer("silent")
    os.makedirs(folder)
    psk_file = os.path.join(folder, "agent.psk")
    with open(psk_file, "w") as f:
        f.write(PSK + "\n")
    agent = Agent(os.path.join(folder, "agent"),
                  ["StartAgents=0", "ServerActive=127.0.0.1:%d" % server.port, "TLSConnect=psk",
                   "TLSPSKIdentity=stop-test", "TLSPSKFile=" + programs.native_path(psk_file)])
    ready = server.accepted.wait(START_SECONDS)
    time.sleep(1)  # the client hello is out; the agent waits for the server's answer
    return server, agent, ready


def case_long_command(folder):
    port = free_port()
    os.makedirs(folder)
    pid_file = os.path.join(folder, "command.pid")
    agent = Agent(os.path.join(folder, "agent"), ["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port,
                                                  "StartAgents=1", "EnableRemoteCommands=1"])
    ready = wait_listening(agent.proc, port, START_SECONDS)
    client = socket.create_connection(("127.0.0.1", port), timeout=5)
    client.sendall(framed("system.run[%s sleep 60 %s]" % (HELPER, programs.native_path(pid_file))))
    ready = ready and wait_file(pid_file, 60)
    return client, agent, ready


class SilentClient:
    """A passive client that connects and never sends its key."""

    def __init__(self):
        self.conn = None

    def connect(self, port):
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=5)

    def close(self):
        if self.conn is not None:
            self.conn.close()


def case_silent_passive_client(folder):
    port = free_port()
    agent = Agent(folder, ["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "StartAgents=1"])
    client = SilentClient()
    ready = wait_listening(agent.proc, port, START_SECONDS)
    if ready:
        client.connect(port)
        time.sleep(1)  # the listener now waits for the client's first byte
    return client, agent, ready


def case_huge_log(folder):
    os.makedirs(folder)
    huge = os.path.join(folder, "huge.log")
    # Sparse: one terabyte of zero bytes without a line end takes minutes to read.
    with open(huge, "wb") as f:
        f.truncate(1 << 40)
    server = FakeServer("list", ["log[%s]" % programs.native_path(huge)])
    agent = Agent(os.path.join(folder, "agent"), ["StartAgents=0", "ServerActive=127.0.0.1:%d" % server.port])
    ready = agent.wait_log("Logfile contains a large record", START_SECONDS)
    time.sleep(1)
    return server, agent, ready


def case_upload_under_way(folder):
    server = FakeServer("slow", ["agent.ping"])
    # Level 4 logs the answer the agent read.
    agent = Agent(folder, ["StartAgents=0", "ServerActive=127.0.0.1:%d" % server.port], debug_level=4)
    ready = server.upload_read.wait(START_SECONDS)  # the agent now waits for the answer
    return server, agent, ready


CASES = [("connect to an address that drops SYNs", case_connect_dropped, signal.SIGINT),
         ("TLS handshake with a silent server", case_tls_silent, signal.SIGINT),
         ("long system.run command", case_long_command, signal.SIGINT),
         ("read of a huge log file", case_huge_log, signal.SIGINT),
         ("upload waiting for the server's answer", case_upload_under_way, signal.SIGINT),
         ("passive client that stays silent", case_silent_passive_client, signal.SIGINT)]
if not programs.windows:  # under Wine the termination signal is no console event the agent receives
    CASES.append(("TLS handshake with a silent server, SIGTERM", case_tls_silent, signal.SIGTERM))


def run_case(root, index, name, setup, sig):
    peer, agent, ready = setup(os.path.join(root, "case%d" % index))
    try:
        failures.check(ready, "%s: the agent did not reach the blocking step:\n%s" % (name, agent.log_text()[-2000:]))
        if not ready:
            return
        status, seconds = agent.stop_timed(sig)
        log = agent.log_text()
        sys.stdout.write("%s: stopped in %.1f s, status %r\n" % (name, seconds, status))
        failures.check(status == 0, "%s: exit status %r" % (name, status))
        failures.check(seconds < STOP_BOUND, "%s: the stop took %.1f s (bound %d s)" % (name, seconds, STOP_BOUND))
        failures.check("Got signal. Exiting ..." in log, "%s: no signal line" % name)
        failures.check("Tarvos Agent stopped. Tarvos " in log, "%s: no stop line:\n%s" % (name, log[-1500:]))
        if setup is case_upload_under_way:  # the upload waited for its answer and read it
            failures.check("started to fail" not in log and 'JSON back [{"response":"success"' in log,
                           "%s: the stop cut the upload off:\n%s" % (name, log[-1500:]))
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
            agent.proc.wait()
        peer.close()


def service_action(args):
    """Runs the agent with a service action; (exit status, stderr)."""
    code, _, err = programs.run("tarvos_agentd", args)
    return code, err


def test_service_stop(root):
    """The service stop (Windows): the service's active-check thread is in a connect whose
    SYNs are dropped when the stop request comes."""
    folder = os.path.join(root, "service")
    os.makedirs(folder)
    server = FakeServer("full")
    log = os.path.join(folder, "agent.log")
    conf = os.path.join(folder, "agent.conf")
    with open(conf, "w") as f:
        f.write("\n".join(["Hostname=stop-svc", "LogType=file", "LogFile=" + programs.native_path(log),
                           "Timeout=%d" % TIMEOUT, "StartAgents=0",
                           "ServerActive=127.0.0.1:%d" % server.port]) + "\n")
    options = ["-m", "-c", programs.native_path(conf)]
    try:
        code, err = service_action(["-i"] + options)
        failures.check(code == 0, "service: install failed: %r" % err[-400:])
        code, err = service_action(["-s"] + options)
        failures.check(code == 0, "service: start failed: %r" % err[-400:])
        end = time.time() + START_SECONDS
        while time.time() < end and "started [active checks #1]" not in file_text(log):
            time.sleep(0.5)
        ready = "started [active checks #1]" in file_text(log)
        failures.check(ready, "service: the active-check thread did not start:\n" + file_text(log)[-1500:])
        if not ready:
            return
        time.sleep(3)
        started = time.time()
        code, err = service_action(["-x"] + options)
        while time.time() - started < STOP_BOUND + 60 and "Tarvos Agent stopped. Tarvos " not in file_text(log):
            time.sleep(0.2)
        seconds = time.time() - started
        print("service stop: stopped in %.1f s, status %r" % (seconds, code))
        failures.check(code == 0, "service: stop failed: %r" % err[-400:])
        failures.check("Tarvos Agent stopped. Tarvos " in file_text(log), "service: no stop line")
        failures.check(seconds < STOP_BOUND, "service: the stop took %.1f s (bound %d s)" % (seconds, STOP_BOUND))
    finally:
        service_action(["-x"] + options)
        service_action(["-d"] + options)
        server.close()


def main():
    with tempfile.TemporaryDirectory(prefix="trv-stop-") as root:
        if programs.windows:
            test_service_stop(root)
        # The cases run side by side: each spends most of its time waiting for an agent to start.
        threads = [threading.Thread(target=run_case, args=(root, i, name, setup, sig))
                   for i, (name, setup, sig) in enumerate(CASES)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    failures.finish()


main()
