"""Event log items of the running agent against a fake server on loopback: an existing log, a
log that does not exist and a bad parameter each get their answer, and the agent keeps running
and stops cleanly. Under Wine the real event log functions answer; a record written with the
system's event-reporting tool is looked for when the tool exists (Wine does not keep records,
which the script then reports). Other targets have no event logs: the items are not supported."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import FRAME_HEADER, Failures, Programs, file_text, free_port, stop_process  # noqa: E402

programs = Programs()
failures = Failures()
START_SECONDS = 120
UNAVAILABLE = "Event log monitoring is not available in this build."
KEYS = {
    "existing": "eventlog[Application]",
    "missing": "eventlog[NoSuchChannel]",
    "ext": "eventlog_ext[Application,,,,skip]",
    "bad": "eventlog[Application,,,,,0]",
    "ping": "agent.ping",
}


def frame(text):
    data = text.encode()
    return FRAME_HEADER.pack(b"TRVD", 1, len(data)) + data


def read_frame(conn):
    data = b""
    for _ in range(10000):
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
        if len(data) >= FRAME_HEADER.size:
            length = FRAME_HEADER.unpack(data[:FRAME_HEADER.size])[2]
            if len(data) >= FRAME_HEADER.size + length:
                break
    return data[FRAME_HEADER.size:]


class Server:
    """Answers the list request with the event log items and keeps every value sent."""

    def __init__(self):
        self.port = free_port()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.values = []
        self.lists = 0
        self.problems = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        end = time.time() + 600
        while not self.stopping.is_set() and time.time() < end:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(15)
                try:
                    self._serve(conn)
                except (OSError, ValueError) as error:
                    with self.lock:
                        self.problems.append("exchange failed: %r" % error)
        self.sock.close()

    def _serve(self, conn):
        document = json.loads(read_frame(conn).decode("utf-8"))
        if document.get("request") == "active checks":
            data = [{"key": key, "delay": 1, "lastlogsize": 0, "mtime": 0} for key in KEYS.values()]
            conn.sendall(frame(json.dumps({"response": "success", "data": data})))
            with self.lock:
                self.lists += 1
        elif document.get("request") == "agent data":
            with self.lock:
                self.values.extend(document.get("data", []))
            conn.sendall(frame('{"response":"success","info":"processed: 1; failed: 0; total: 1"}'))

    def of(self, key):
        with self.lock:
            return [v for v in self.values if v.get("key") == key]

    def wait(self, condition, limit_seconds):
        end = time.time() + limit_seconds
        while time.time() < end:
            if condition():
                return True
            time.sleep(0.3)
        return condition()

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


def report_event_tool():
    """The record-writing program given by CTest (Windows only), or None."""
    extra = programs.extra
    if "--report-event" in extra and extra.index("--report-event") + 1 < len(extra):
        return extra[extra.index("--report-event") + 1]
    return None


def write_record(description):
    """Writes an Application error record 777 of the source "trvtest"; False when that fails."""
    tool = report_event_tool()
    if not programs.windows or not tool:
        return False
    env = dict(os.environ, WINEDEBUG="-all")
    try:
        proc = subprocess.run(programs.command(tool, ["trvtest", "777", description]), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=120, env=env)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return proc.returncode == 0


class Agent:
    """An agent with its own fake server, configuration and log."""

    def __init__(self, root, name, executable):
        self.name = name
        self.log = os.path.join(root, name + ".log")
        conf = os.path.join(root, name + ".conf")
        self.server = Server()
        with open(conf, "w") as f:
            f.write("\n".join(["Server=127.0.0.1", "ServerActive=127.0.0.1:%d" % self.server.port,
                               "ListenIP=127.0.0.1", "ListenPort=%d" % free_port(), "Hostname=test-host",
                               "LogType=file", "LogFile=" + programs.native_path(self.log), "Timeout=3",
                               "StartAgents=1", "DebugLevel=3", "RefreshActiveChecks=120", "BufferSend=1"]) + "\n")
        env = dict(os.environ, WINEDEBUG="-all")
        self.proc = subprocess.Popen(programs.command(executable, ["-c", programs.native_path(conf), "-f"]),
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self):
        code = stop_process(self.proc, 30)
        self.server.stop()
        failures.check(code == 0, "%s: Ctrl+C: exit status %r" % (self.name, code))
        failures.check("Tarvos Agent stopped." in file_text(self.log), "%s: no stop line in the log" % self.name)
        for problem in self.server.problems:
            failures.check(False, "%s: %s" % (self.name, problem))


def classic_agent(root):
    """Under Wine, a copy of the agent that the system tells it runs on a version before 6, so
    that the classic functions answer; the version is set for that file name only."""
    executable = os.path.join(root, "trv_eventlog_classic.exe")
    shutil.copy(programs.path("tarvos_agentd"), executable)
    env = dict(os.environ, WINEDEBUG="-all")
    key = "HKCU\\Software\\Wine\\AppDefaults\\trv_eventlog_classic.exe"
    # No pipes: a Wine helper process started by the call could hold them open.
    try:
        subprocess.run(programs.command("reg", ["add", key, "/v", "Version", "/d", "winxp64", "/f"]),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, env=env)
    except subprocess.TimeoutExpired:
        failures.check(False, "setting the Windows version of the classic agent timed out")
    return Agent(root, "classic", executable)


def main():
    root = tempfile.mkdtemp(prefix="trv_eventlog_")
    agents = [Agent(root, "agent", programs.path("tarvos_agentd"))]
    if programs.windows:
        agents.append(classic_agent(root))
    try:
        threads = [threading.Thread(target=check, args=(agent,), daemon=True) for agent in agents]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(START_SECONDS + 200)
        failures.check(not any(t.is_alive() for t in threads), "a check did not end")
    finally:
        before = len(failures.items)
        for agent in agents:
            agent.finish()
        if failures.items or len(failures.items) > before:
            for agent in agents:
                print("---- log of %s:\n%s" % (agent.name, "\n".join(file_text(agent.log).splitlines()[-30:])),
                      file=sys.stderr)
    failures.finish()


def unsupported(server, key):
    return [v for v in server.of(key) if v.get("state") == 1]


def check(agent):
    server, name = agent.server, agent.name
    if not server.wait(lambda: server.lists >= 1, START_SECONDS):
        failures.check(False, "%s: no list request within %d s" % (name, START_SECONDS))
        return
    settled = server.wait(lambda: len(server.of(KEYS["ping"])) >= 3 and unsupported(server, KEYS["missing"]) and
                          unsupported(server, KEYS["bad"]), 60)
    failures.check(settled, "%s: no answer for every item within 60 s: %r" % (name, server.values[:20]))
    if not programs.windows:
        for item in ("existing", "missing", "ext", "bad"):
            answers = server.of(KEYS[item])
            failures.check(answers and all(v.get("state") == 1 and v.get("value") == UNAVAILABLE for v in answers),
                           "%s: answers %r, expected not supported: %s" % (KEYS[item], answers[:3], UNAVAILABLE))
        return

    classic = name == "classic"
    missing = unsupported(server, KEYS["missing"])
    expected = ("Can't open Registry Key 'SYSTEM\\CurrentControlSet\\Services\\EventLog\\NoSuchChannel'" if classic
                else "cannot open eventlog 'NoSuchChannel'")
    failures.check(len(missing) == 1 and missing[0].get("value") == expected,
                   "%s: %s answers %r, expected %r" % (name, KEYS["missing"], server.of(KEYS["missing"])[:3], expected))
    bad = unsupported(server, KEYS["bad"])
    failures.check(len(bad) == 1 and bad[0].get("value") == "Invalid sixth parameter.",
                   "%s: %s answers %r" % (name, KEYS["bad"], bad[:3]))
    for item in ("existing", "ext"):
        answers = server.of(KEYS[item])
        print("%s: %s: %d elements: %r" % (name, KEYS[item], len(answers), answers[:3]))
        if classic:
            # Wine's classic log is empty: nothing to report, at most a position.
            failures.check(not unsupported(server, KEYS[item]), "%s: %s not supported: %r" %
                           (name, KEYS[item], answers[:3]))
        else:
            # A system whose newer functions open the channel reports its records; Wine's do not
            # open any channel, which is the open failure.
            opened = not unsupported(server, KEYS[item])
            failures.check(opened or all(v.get("value") == "cannot open eventlog 'Application'" for v in answers),
                           "%s: %s answers %r" % (name, KEYS[item], answers[:3]))

    description = "tarvos event log test %d %s" % (os.getpid(), name)
    if not write_record(description):
        failures.check(False, "%s: the event-reporting call failed" % name)
        return
    def reported():
        return [v for v in server.of(KEYS["existing"]) if description in (v.get("value") or "")]
    if server.wait(reported, 20):
        record = reported()[0]
        failures.check(record.get("severity") == 4 and record.get("eventid") == 777 and
                       record.get("source") == "trvtest", "%s: the written record was sent as %r" % (name, record))
        print("%s: the written record was reported: %r" % (name, record))
    else:
        print("%s: the event log did not keep the record written by the test (nothing to report)" % name)
    failures.check(agent.proc.poll() is None, "%s: the agent ended during the checks" % name)


main()
