"""The running agent: passive checks over loopback, refused peers, the stop on a
signal, the thread limit and the run mode without the foreground option."""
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
from trvtest import (Failures, Programs, Started, error_messages, file_text, free_port, payload_of, read_all,  # noqa: E402
                     wait_listening)

programs = Programs()
failures = Failures()
HEADER = struct.Struct("<4sBQ")
# A program's start under Wine on a busy machine can take far longer than natively;
# these allowances only bound the waits, they are not what the checks measure.
START_SECONDS = 90
STOP_SECONDS = 60


def query(port, request, limit_seconds=15, close_write=True):
    with socket.create_connection(("127.0.0.1", port), timeout=limit_seconds) as sock:
        if request:
            sock.sendall(request)
        if close_write:
            sock.shutdown(socket.SHUT_WR)
        return read_all(sock, limit_seconds)


def framed(text):
    data = text.encode()
    return HEADER.pack(b"TRVD", 1, len(data)) + data


class Agent:
    def __init__(self, folder, lines, foreground=True):
        self.folder = folder
        self.log = os.path.join(folder, "agent.log")
        self.conf = os.path.join(folder, "agent.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        args = ["-c", programs.native_path(self.conf)] + (["-f"] if foreground else [])
        env = dict(os.environ, WINEDEBUG="-all")
        self.started = Started(programs.command(programs.path("tarvos_agentd"), args), env=env)
        self.proc = self.started.proc

    def wait_listening(self, port, limit_seconds=START_SECONDS):
        return wait_listening(self.proc, port, limit_seconds)

    def stop(self, sig=signal.SIGINT, limit_seconds=STOP_SECONDS):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.started.finish(limit_seconds)

    def wait_for_log(self, text, limit_seconds=START_SECONDS):
        end = time.time() + limit_seconds
        while time.time() < end and self.proc.poll() is None:
            if text in self.log_text():
                return True
            time.sleep(0.2)
        return text in self.log_text()

    def log_text(self):
        return file_text(self.log)


def base_config(folder, port, extra=()):
    return ["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "Hostname=test-host",
            "LogType=file", "LogFile=" + programs.native_path(os.path.join(folder, "agent.log")),
            "Timeout=2"] + list(extra)


def test_passive_checks(root):
    folder = os.path.join(root, "passive")
    os.makedirs(folder)
    port = free_port()
    agent = Agent(folder, base_config(folder, port, ["StartAgents=4", "DebugLevel=3"]))
    try:
        if not agent.wait_listening(port):
            failures.check(False, "the agent did not listen: %r" % (agent.stop(),))
            return

        cases = [
            ("plain key", b"agent.ping\n", b"1"),
            ("framed key", framed("agent.hostname"), b"test-host"),
            ("key with CR LF", b"agent.version\r\n", b"3.0.15-1"),
            ("unknown key", b"no.such.key\n", b"TRV_NOTSUPPORTED\x00Unsupported item key."),
            ("remote command", b"system.run[echo a]\n", b"TRV_NOTSUPPORTED\x00Remote commands are not enabled."),
            ("active-only key", b"log[/tmp/x]\n", b"TRV_NOTSUPPORTED\x00Accessible only as active check."),
            ("nothing sent", b"", b"TRV_NOTSUPPORTED\x00Invalid item key format."),
        ]
        for name, request, expected in cases:
            payload = payload_of(query(port, request))
            failures.check(payload == expected, "%s: payload %r, expected %r" % (name, payload, expected))
        unknown = payload_of(query(port, b"no.such.key\n"))
        failures.check(unknown is not None and len(unknown) == 38, "the unknown-key payload is not 38 bytes")

        # A silent client holds one listener; the other three keep answering.
        silent = socket.create_connection(("127.0.0.1", port), timeout=10)
        started = time.time()
        quick = [payload_of(query(port, b"agent.ping\n")) for _ in range(5)]
        failures.check(quick == [b"1"] * 5, "queries beside a silent client: %r" % quick)
        silent_reply = read_all(silent, 15)
        silent.close()
        waited = time.time() - started
        # The receive times out: the connection is closed without a reply.
        failures.check(silent_reply == b"", "silent client got %r" % silent_reply)
        failures.check(waited < 12, "the silent client was held %.1f s (Timeout is 2)" % waited)

        # 100 concurrent clients, each with its own key, each gets its own answer.
        keys = [("agent.ping", b"1"), ("agent.version", b"3.0.15-1"), ("agent.hostname", b"test-host"),
                ("no.such.key%d", None)]
        results = {}

        def client(i):
            key, expected = keys[i % len(keys)]
            if expected is None:
                key = key % i
                expected = b"TRV_NOTSUPPORTED\x00Unsupported item key."
            try:
                results[i] = (payload_of(query(port, key.encode() + b"\n", limit_seconds=30)), expected)
            except OSError as error:
                results[i] = (repr(error), expected)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(100)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        wrong = {i: r for i, r in results.items() if r[0] != r[1]}
        failures.check(len(results) == 100 and not wrong, "concurrent clients: %d answers, wrong: %r" %
                       (len(results), dict(list(wrong.items())[:5])))
    finally:
        code, out, err = agent.stop()
    failures.check(code == 0, "Ctrl+C: exit status %r (stderr %r)" % (code, err[-500:]))
    log = agent.log_text()
    for line in ("Starting Tarvos Agent [test-host]. Tarvos 3.0.15-1 (revision 78010).", "agent #0 started [main process]",
                 "agent #1 started [collector]", "agent #2 started [listener #1]", "agent #5 started [listener #4]",
                 "Got signal. Exiting ...", "Tarvos Agent stopped. Tarvos 3.0.15-1 (revision 78010)."):
        failures.check(line in log, "log lacks %r" % line)
    # The stop ends the listeners' wait in accept; that is no failed accept. (The
    # silent client above does cost one: its first byte never came.)
    accept_lines = [line for line in log.splitlines() if "failed to accept an incoming connection: accept()" in line]
    failures.check(not accept_lines, "the stop logged failed accepts: %r" % accept_lines[:3])
    failures.check(out.startswith("Starting Tarvos Agent [test-host]. Tarvos 3.0.15-1 (revision 78010).\n"
                                  "Press Ctrl+C to exit.\n") or out.startswith("Starting"), "banner: %r" % out[:200])


def test_refused_peer_and_sigterm(root):
    folder = os.path.join(root, "refused")
    os.makedirs(folder)
    port = free_port()
    lines = base_config(folder, port, ["StartAgents=1"])
    lines[0] = "Server=192.0.2.1"
    agent = Agent(folder, lines)
    try:
        if not agent.wait_listening(port):
            failures.check(False, "the agent did not listen: %r" % (agent.stop(),))
            return
        reply = query(port, b"agent.ping\n", limit_seconds=10)
        failures.check(reply == b"", "a refused peer got a reply: %r" % reply)
        time.sleep(0.5)
        failures.check("failed to accept an incoming connection: " in agent.log_text(), "no warning for the refused peer")
    finally:
        # Wine takes the interrupt as Ctrl+C; the termination signal is a Linux matter.
        code, _, err = agent.stop(signal.SIGINT if programs.windows else signal.SIGTERM)
    failures.check(code == 0, "stop: exit status %r (%r)" % (code, err[-300:]))
    failures.check("Tarvos Agent stopped." in agent.log_text(), "no stop line after the stop signal")


def test_thread_limit(root):
    for start_agents, status in ((63, 1), (62, None)):
        folder = os.path.join(root, "threads%d" % start_agents)
        os.makedirs(folder)
        port = free_port()
        agent = Agent(folder, base_config(folder, port, ["StartAgents=%d" % start_agents, "ServerActive=127.0.0.1:1"]))
        if status == 1:
            try:
                agent.proc.wait(START_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            code, _, _ = agent.stop()
            failures.check(code == 1, "StartAgents=63 with one active server: exit status %r" % code)
            failures.check("Too many agent threads. Please reduce the StartAgents configuration parameter or the "
                           "number of active servers in ServerActive configuration parameter." in agent.log_text(),
                           "StartAgents=63: no thread limit message")
        else:
            listening = agent.wait_listening(port)
            last_started = agent.wait_for_log("agent #64 started [active checks #1]")
            code, _, _ = agent.stop()
            failures.check(listening and code == 0, "StartAgents=62 with one active server: listening %r, exit %r" %
                           (listening, code))
            failures.check(last_started, "the 64th thread did not start")


def test_without_foreground(root):
    folder = os.path.join(root, "service")
    os.makedirs(folder)
    port = free_port()
    agent = Agent(folder, base_config(folder, port), foreground=False)
    try:
        code, out, err = agent.proc.wait(START_SECONDS), "", ""
    except subprocess.TimeoutExpired:
        code = None
    _, out, err = agent.stop()
    err = err.replace("\r\n", "\n")
    failures.check(code == 0, "without -f: exit status %r" % code)
    failures.check(error_messages(err) == ["use foreground option to run Tarvos agent as console application"],
                   "without -f: %r" % err)


root = tempfile.mkdtemp(prefix="trv_agent_run_")
test_passive_checks(root)
test_refused_peer_and_sigterm(root)
test_thread_limit(root)
test_without_foreground(root)
failures.finish()
