"""Active checks of the running agent against a fake server on loopback: the list request,
the values sent back, a second list, an upload outage, two servers, and the stop."""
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
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, Started, free_port  # noqa: E402

programs = Programs()
failures = Failures()
HEADER = struct.Struct("<4sBQ")
# Wine can take a while to start a program the first time.
START_SECONDS = 90
REFRESH_SECONDS = 60
UPLOAD_REPLY = '{"response":"success","info":"processed: %d; failed: 0; total: %d; seconds spent: 0.000100"}'
PLAIN_MEMBERS = ["host", "key", "value", "clock", "ns"]
UNSUPPORTED_MEMBERS = ["host", "key", "value", "state", "clock", "ns"]


def framed(text):
    data = text.encode()
    return HEADER.pack(b"TRVD", 1, len(data)) + data


def read_exact(conn, size):
    data = b""
    for _ in range(100000):
        if len(data) >= size:
            break
        try:
            chunk = conn.recv(min(65536, size - len(data)))
        except (socket.timeout, OSError):
            break
        if not chunk:
            break
        data += chunk
    return data


def read_message(conn):
    """One message from the agent: (framed, payload, what is wrong or None)."""
    head = read_exact(conn, HEADER.size)
    if len(head) == HEADER.size and head[:5] == b"TRVD\x01":
        length = HEADER.unpack(head)[2]
        if length > 1 << 24:
            return True, b"", "frame length %d" % length
        payload = read_exact(conn, length)
        if len(payload) != length:
            return True, payload, "frame says %d bytes, %d arrived" % (length, len(payload))
        return True, payload, None
    conn.settimeout(1)
    rest = read_exact(conn, 1 << 20)
    return False, head + rest, "not framed (header %r)" % head[:HEADER.size]


def wait_until(condition, limit_seconds, step=0.2):
    end = time.time() + limit_seconds
    for _ in range(int(limit_seconds / step) + 2):
        value = condition()
        if value or time.time() >= end:
            return value
        time.sleep(step)
    return condition()


def pause(seconds):
    time.sleep(max(0.0, min(seconds, 120.0)))


def item_list(*items):
    """A successful list reply; each item is (key, delay) or (key, key_orig, delay)."""
    data = []
    for item in items:
        entry = {"key": item[0]}
        if len(item) == 3:
            entry["key_orig"] = item[1]
        entry.update({"delay": item[-1], "lastlogsize": 0, "mtime": 0})
        data.append(entry)
    return json.dumps({"response": "success", "data": data}, separators=(",", ":"))


class FakeServer:
    """Answers list requests with the given replies in turn (the last one once they run
    out) and takes value uploads. A silent server reads the list request and then holds
    the connection open without a word. Everything is kept with its arrival time."""

    def __init__(self, name, replies, silent=False):
        self.name = name
        self.replies = replies
        self.silent = silent
        self.lock = threading.Lock()
        self.requests = []  # (arrival, framed, payload, reply sent at)
        self.uploads = []  # (arrival, document)
        self.values = []  # (arrival, element)
        self.problems = []
        self.stopping = threading.Event()
        self.port = free_port()
        self.listener = None
        self.listen()

    def listen(self, limit_seconds=10):
        """Listens on the port (again, after close_listener)."""
        end = time.time() + limit_seconds
        for _ in range(100):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind(("127.0.0.1", self.port))
                break
            except OSError:
                sock.close()
                if time.time() > end:
                    raise
                time.sleep(0.2)
        sock.listen(32)
        sock.settimeout(0.2)
        stop = threading.Event()
        thread = threading.Thread(target=self._accept, args=(sock, stop), daemon=True)
        self.listener = (stop, thread)
        thread.start()

    def close_listener(self):
        """Stops listening: the port refuses connections until listen is called."""
        stop, thread = self.listener
        stop.set()
        thread.join(10)

    def stop(self):
        self.close_listener()
        self.stopping.set()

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
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
        finally:
            sock.close()

    def _problem(self, text):
        with self.lock:
            self.problems.append(text)

    def _serve(self, conn):
        with conn:
            conn.settimeout(15)
            is_framed, payload, wrong = read_message(conn)
            arrival = time.time()
            if wrong:
                self._problem("%s: %s, payload %r" % (self.name, wrong, payload[:300]))
                return
            try:
                document = json.loads(payload.decode("utf-8"))
            except ValueError as error:
                self._problem("%s: not JSON (%s): %r" % (self.name, error, payload[:300]))
                return
            request = document.get("request") if isinstance(document, dict) else None
            if request == "active checks":
                if self.silent:
                    with self.lock:
                        self.requests.append((arrival, is_framed, payload, None))
                    self._hold(conn)
                    return
                with self.lock:
                    reply = self.replies[min(len(self.requests), len(self.replies) - 1)]
                conn.sendall(framed(reply))
                with self.lock:
                    self.requests.append((arrival, is_framed, payload, time.time()))
            elif request == "agent data":
                data = document.get("data") if isinstance(document.get("data"), list) else []
                with self.lock:
                    self.uploads.append((arrival, document))
                    self.values.extend((arrival, element) for element in data)
                conn.sendall(framed(UPLOAD_REPLY % (len(data), len(data))))
            else:
                self._problem("%s: unexpected request %r" % (self.name, payload[:300]))

    def _hold(self, conn):
        conn.settimeout(0.5)
        for _ in range(240):
            if self.stopping.is_set():
                return
            try:
                if not conn.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def request_list(self):
        with self.lock:
            return list(self.requests)

    def values_of(self, key):
        with self.lock:
            return [(arrival, element) for arrival, element in self.values if element.get("key") == key]

    def all_values(self):
        with self.lock:
            return list(self.values)

    def wait_requests(self, count, limit_seconds):
        return wait_until(lambda: len(self.request_list()) >= count, limit_seconds)

    def wait_values(self, key, count, limit_seconds, after=0.0):
        return wait_until(lambda: len([a for a, _ in self.values_of(key) if a > after]) >= count, limit_seconds)


class Agent:
    def __init__(self, root, name, server_active, extra=()):
        self.name = name
        self.folder = os.path.join(root, name)
        os.makedirs(self.folder)
        self.log = os.path.join(self.folder, "agent.log")
        self.conf = os.path.join(self.folder, "agent.conf")
        self.port = free_port()
        lines = ["Server=127.0.0.1", "ServerActive=" + server_active, "ListenIP=127.0.0.1",
                 "ListenPort=%d" % self.port, "Hostname=test-host", "LogType=file",
                 "LogFile=" + programs.native_path(self.log), "Timeout=3", "StartAgents=1", "DebugLevel=3",
                 "RefreshActiveChecks=%d" % REFRESH_SECONDS, "BufferSend=1"] + list(extra)
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        env = dict(os.environ, WINEDEBUG="-all")
        self.started = Started(programs.command(programs.path("tarvos_agentd"),
                                                ["-c", programs.native_path(self.conf), "-f"]), env=env)
        self.proc = self.started.proc
        self.result = None

    def stop(self, limit_seconds=20):
        """Ctrl+C (Wine turns the interrupt into the console event); returns the exit status."""
        if self.result is not None:
            return self.result[0]
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        self.result = self.started.finish(limit_seconds)
        return self.result[0]

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read().replace("\r\n", "\n")
        except FileNotFoundError:
            return ""

    def log_count(self, text):
        return self.log_text().count(text)

    def wait_for_log(self, text, limit_seconds):
        return wait_until(lambda: text in self.log_text() or self.proc.poll() is not None, limit_seconds) and \
            text in self.log_text()

    def tail(self, lines=25):
        return "\n".join(self.log_text().splitlines()[-lines:])


def expected_request(agent, metadata=None):
    text = '{"request":"active checks","host":"test-host",'
    if metadata is not None:
        text += '"host_metadata":%s,' % json.dumps(metadata)
    return (text + '"ip":"127.0.0.1","port":%d}' % agent.port).encode()


def check_request(agent, server, index, expected):
    requests = server.request_list()
    if len(requests) <= index:
        failures.check(False, "%s: no list request #%d on %s" % (agent.name, index + 1, server.name))
        return
    _, is_framed, payload, _ = requests[index]
    failures.check(is_framed and payload == expected, "%s: list request #%d on %s is %r (framed %r), expected %r" %
                   (agent.name, index + 1, server.name, payload, is_framed, expected))


def check_elements(server):
    """Every value sent: member order, host, clock and ns, and time stamps that rise per key."""
    with server.lock:
        uploads = list(server.uploads)
        values = list(server.values)
    for arrival, document in uploads:
        members = list(document.keys())
        if members != ["request", "data", "clock", "ns"]:
            failures.check(False, "%s: upload members %r" % (server.name, members))
            break
        clock, ns = document["clock"], document["ns"]
        if not (isinstance(clock, int) and isinstance(ns, int) and 0 <= ns <= 999999999
                and abs(clock - arrival) < 60):
            failures.check(False, "%s: upload clock %r ns %r at %.1f" % (server.name, clock, ns, arrival))
            break
    last = {}
    for arrival, element in values:
        if not isinstance(element, dict):
            failures.check(False, "%s: data element %r" % (server.name, element))
            return
        wanted = UNSUPPORTED_MEMBERS if "state" in element else PLAIN_MEMBERS
        if list(element.keys()) != wanted:
            failures.check(False, "%s: data element members %r, expected %r" %
                           (server.name, list(element.keys()), wanted))
            return
        clock, ns = element["clock"], element["ns"]
        if not (isinstance(clock, int) and isinstance(ns, int) and 0 <= ns <= 999999999 and
                abs(clock - arrival) < 60):
            failures.check(False, "%s: element clock %r ns %r arrived at %.1f" % (server.name, clock, ns, arrival))
            return
        if element["host"] != "test-host":
            failures.check(False, "%s: element host %r" % (server.name, element["host"]))
            return
        key = element["key"]
        if key in last and (clock, ns) <= last[key]:
            failures.check(False, "%s: %s time stamps do not rise: %r then %r" %
                           (server.name, key, last[key], (clock, ns)))
            return
        last[key] = (clock, ns)


def finish_agent(agent):
    code = agent.stop()
    failures.check(code == 0, "%s: Ctrl+C: exit status %r (stderr %r)" %
                   (agent.name, code, agent.result[2][-500:]))
    failures.check("Tarvos Agent stopped." in agent.log_text(), "%s: no stop line in the log" % agent.name)


def finish_server(server):
    server.stop()
    for problem in server.problems:
        failures.check(False, problem)
    check_elements(server)


def scenario(function):
    """Runs one scenario with its agents and servers; on a failure shows the agent logs."""
    def run(root):
        before = len(failures.items)
        agents, servers = [], []
        try:
            function(root, agents, servers)
        except Exception:  # noqa: BLE001 - a broken scenario is one failure, the others go on
            failures.check(False, "%s: %s" % (function.__name__, traceback.format_exc()))
        finally:
            for agent in agents:
                finish_agent(agent)
            for server in servers:
                finish_server(server)
        if len(failures.items) > before:
            for agent in agents:
                print("---- log of %s:\n%s" % (agent.name, agent.tail()), file=sys.stderr)
        else:
            print("%s: passed" % function.__name__)
    run.__name__ = function.__name__
    return run


@scenario
def test_request_and_values(root, agents, servers):
    """The list request with and without host metadata; values, an alias key and an unknown key."""
    server = FakeServer("values server", [item_list(("agent.ping", 1), ("agent.hostname", "my.host.alias", 1),
                                                    ("no.such.key", 1))])
    servers.append(server)
    meta_server = FakeServer("metadata server", [item_list(("agent.ping", 1))])
    servers.append(meta_server)
    item_server = FakeServer("metadata item server", [item_list(("agent.ping", 1))])
    servers.append(item_server)
    agent = Agent(root, "values", "127.0.0.1:%d" % server.port)
    agents.append(agent)
    meta_agent = Agent(root, "metadata", "127.0.0.1:%d" % meta_server.port, ["HostMetadata=meta-text"])
    agents.append(meta_agent)
    item_agent = Agent(root, "metadata_item", "127.0.0.1:%d" % item_server.port,
                       ["HostMetadataItem=agent.hostname"])
    agents.append(item_agent)

    for a, s in ((agent, server), (meta_agent, meta_server), (item_agent, item_server)):
        if not s.wait_requests(1, START_SECONDS):
            failures.check(False, "%s: no list request within %d s" % (a.name, START_SECONDS))
    check_request(agent, server, 0, expected_request(agent))
    check_request(meta_agent, meta_server, 0, expected_request(meta_agent, "meta-text"))
    check_request(item_agent, item_server, 0, expected_request(item_agent, "test-host"))
    for a, s in ((meta_agent, meta_server), (item_agent, item_server)):
        failures.check(s.wait_values("agent.ping", 2, 20), "%s: no agent.ping values" % a.name)
    if not server.request_list():
        return

    # Long enough that a repeated not supported report would show.
    first = server.request_list()[0][3]
    wait_until(lambda: len(server.values_of("agent.ping")) >= 6 and len(server.values_of("my.host.alias")) >= 6
               and server.values_of("no.such.key") and time.time() - server.values_of("no.such.key")[0][0] >= 6,
               25)
    pings = server.values_of("agent.ping")
    aliases = server.values_of("my.host.alias")
    unknown = server.values_of("no.such.key")
    failures.check(len(pings) >= 5 and all(e.get("value") == "1" for _, e in pings),
                   "values: agent.ping values %r" % [e for _, e in pings][:10])
    failures.check(len(aliases) >= 5 and all(e.get("value") == "test-host" for _, e in aliases),
                   "values: my.host.alias values %r" % [e for _, e in aliases][:10])
    failures.check(not server.values_of("agent.hostname"), "values: a value came under the key agent.hostname")
    failures.check(len(unknown) == 1, "values: %d no.such.key reports in %.0f s: %r" %
                   (len(unknown), time.time() - first, [e for _, e in unknown][:5]))
    if unknown:
        element = unknown[0][1]
        failures.check(element.get("value") == "Unsupported item key." and element.get("state") == 1,
                       "values: no.such.key report %r" % element)
    failures.check(agent.log_count('active check "no.such.key" is not supported: Unsupported item key.') == 1,
                   "values: the not supported warning is not in the log exactly once")
    failures.check(len(server.request_list()) == 1, "values: %d list requests within %.0f s" %
                   (len(server.request_list()), time.time() - first))
    failures.check("started to fail" not in agent.log_text(), "values: a failure was logged")
    failures.check("agent #3 started [active checks #1]" in agent.log_text(), "values: no active checks thread line")


def run_until_second_list(agent, server):
    """Waits for the second list request; returns when its reply went out, or None."""
    if not server.wait_requests(1, START_SECONDS):
        failures.check(False, "%s: no list request within %d s" % (agent.name, START_SECONDS))
        return None
    if not server.wait_requests(2, REFRESH_SECONDS + 30):
        failures.check(False, "%s: no second list request within %d s of the first" %
                       (agent.name, REFRESH_SECONDS + 30))
        return None
    requests = server.request_list()
    gap = requests[1][0] - requests[0][0]
    failures.check(REFRESH_SECONDS - 2 <= gap <= REFRESH_SECONDS + 15, "%s: the second list request came %.1f s "
                   "after the first (RefreshActiveChecks=%d)" % (agent.name, gap, REFRESH_SECONDS))
    check_request(agent, server, 1, expected_request(agent))
    return requests[1][3]


@scenario
def test_second_list(root, agents, servers):
    """A second list changes a delay and drops an item; a failed reply keeps the old list."""
    server_a = FakeServer("list server A", [
        item_list(("agent.ping", 1), ("agent.hostname", 1), ("agent.version", 3600)),
        item_list(("agent.ping", 1), ("agent.version", 1))])
    servers.append(server_a)
    server_b = FakeServer("list server B", [item_list(("agent.ping", 1)),
                                            '{"response":"failed","info":"host [test-host] not found"}'])
    servers.append(server_b)
    agent_a = Agent(root, "second_list", "127.0.0.1:%d" % server_a.port)
    agents.append(agent_a)
    agent_b = Agent(root, "failed_list", "127.0.0.1:%d" % server_b.port)
    agents.append(agent_b)
    results = {}
    threads = [threading.Thread(target=lambda a=a, s=s: results.__setitem__(a.name, run_until_second_list(a, s)))
               for a, s in ((agent_a, server_a), (agent_b, server_b))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(START_SECONDS + REFRESH_SECONDS + 40)
    served_a, served_b = results.get(agent_a.name), results.get(agent_b.name)
    last = max(served_a or 0, served_b or 0)
    if last:
        pause(last + 7 - time.time())

    if served_a:
        check_request(agent_a, server_a, 0, expected_request(agent_a))
        versions = server_a.values_of("agent.version")
        before = [a for a, _ in versions if a < served_a]
        after = [a for a, _ in versions if a >= served_a]
        failures.check(len(before) == 1, "second list: %d agent.version values under delay 3600" % len(before))
        failures.check(after and after[0] - served_a <= 5, "second list: agent.version after the new delay at "
                       "%r s after the list" % [round(a - served_a, 1) for a in after][:5])
        failures.check(len(after) >= 2, "second list: %d agent.version values in 7 s with delay 1" % len(after))
        names = server_a.values_of("agent.hostname")
        failures.check(len([a for a, _ in names if a < served_a]) >= 5,
                       "second list: only %d agent.hostname values under the first list" % len(names))
        late = [(round(a - served_a, 1), e["clock"] - served_a) for a, e in names
                if a > served_a + 4 or e.get("clock", 0) >= served_a + 2]
        failures.check(not late, "second list: agent.hostname values after it was dropped "
                       "(arrival, clock relative to the list): %r" % late)
        print("second list: agent.version after it at %r s, last agent.hostname value at %r s" %
              ([round(a - served_a, 1) for a in after][:3], [round(a - served_a, 1) for a, _ in names][-1:]))
        failures.check(len([a for a, _ in server_a.values_of("agent.ping") if a > served_a + 2]) >= 2,
                       "second list: agent.ping stopped")
    if served_b:
        check_request(agent_b, server_b, 0, expected_request(agent_b))
        warning = "no active checks on server [127.0.0.1:%d]: host [test-host] not found" % server_b.port
        failures.check(agent_b.wait_for_log(warning, 5), "failed list: no warning %r" % warning)
        failures.check(len([a for a, _ in server_b.values_of("agent.ping") if a > served_b + 1]) >= 3,
                       "failed list: agent.ping values did not go on after the failed reply")
        failures.check(agent_b.log_count("no active checks on server") == 1, "failed list: the warning is not there "
                       "exactly once")


@scenario
def test_upload_outage(root, agents, servers):
    """The server stops listening for a while: one warning each way, and the values come later."""
    server = FakeServer("outage server", [item_list(("agent.ping", 1))])
    servers.append(server)
    agent = Agent(root, "outage", "127.0.0.1:%d" % server.port)
    agents.append(agent)
    if not server.wait_requests(1, START_SECONDS):
        failures.check(False, "outage: no list request within %d s" % START_SECONDS)
        return
    if not server.wait_values("agent.ping", 2, 20):
        failures.check(False, "outage: no agent.ping values before the outage")
        return
    down = time.time()
    server.close_listener()
    pause(4)
    # Taken before the listener opens: the agent's next try may be delivered at once,
    # before this thread runs again.
    up = time.time()
    server.listen()
    failures.check(server.wait_values("agent.ping", 1, 20, after=up), "outage: no values after the server came back")
    prefix = "active check data upload to [127.0.0.1:%d] " % server.port
    failures.check(agent.wait_for_log(prefix + "is working again", 15), "outage: no 'is working again' warning")
    pause(2)
    log = agent.log_text()
    failing = [line for line in log.splitlines() if prefix + "started to fail (" in line]
    failures.check(len(failing) == 1 and prefix + "started to fail ([connect] " in failing[0],
                   "outage: 'started to fail' lines %r" % failing)
    failures.check(log.count(prefix + "is working again") == 1,
                   "outage: %d 'is working again' lines" % log.count(prefix + "is working again"))
    pings = server.values_of("agent.ping")
    kept = [e for a, e in pings if a >= up and down + 0.5 < e["clock"] + e["ns"] / 1e9 < up - 0.5]
    failures.check(len(kept) >= 2, "outage: %d values taken during the outage were sent afterwards" % len(kept))
    print("outage: %d values taken during the outage were sent afterwards" % len(kept))
    clocks = sorted(e["clock"] for _, e in pings)
    gaps = [b - a for a, b in zip(clocks, clocks[1:])]
    failures.check(gaps and max(gaps) <= 4, "outage: agent.ping time stamps have a gap of %r s" % max(gaps or [0]))


@scenario
def test_two_servers(root, agents, servers):
    """A second server that never answers does not hold up the first."""
    server_a = FakeServer("answering server", [item_list(("agent.ping", 1))])
    servers.append(server_a)
    server_b = FakeServer("silent server", [], silent=True)
    servers.append(server_b)
    agent = Agent(root, "two_servers", "127.0.0.1:%d,127.0.0.1:%d" % (server_a.port, server_b.port))
    agents.append(agent)
    if not server_a.wait_requests(1, START_SECONDS):
        failures.check(False, "two servers: no list request on the answering server")
        return
    failures.check(server_b.wait_requests(1, 10), "two servers: no list request on the silent server")
    check_request(agent, server_a, 0, expected_request(agent))
    check_request(agent, server_b, 0, expected_request(agent))
    served = server_a.request_list()[0][3]
    pause(served + 12 - time.time())
    pings = [a for a, _ in server_a.values_of("agent.ping") if a <= served + 12]
    print("two servers: %d agent.ping values within 12 s" % len(pings))
    failures.check(len(pings) >= 5, "two servers: %d agent.ping values within 12 s on the answering server" %
                   len(pings))
    failing = "active check configuration update from [127.0.0.1:%d] started to fail (" % server_b.port
    failures.check(agent.wait_for_log(failing, 10), "two servers: no %r" % failing)
    failures.check(len(server_a.request_list()) == 1, "two servers: %d list requests on the answering server" %
                   len(server_a.request_list()))
    log = agent.log_text()
    failures.check("started [active checks #1]" in log and "started [active checks #2]" in log,
                   "two servers: not two active checks threads")
    failures.check("active check data upload" not in log, "two servers: an upload failure was logged")


@scenario
def test_commands(root, agents, servers):
    """Commands as active checks: system.run with and without EnableRemoteCommands, and a
    user parameter with two parameters and with a refused character."""
    items = [("system.run[echo active]", 1), ("cmd.pair[x,y]", 1), ("cmd.pair[a;b,c]", 1)]
    enabled_server = FakeServer("commands server", [item_list(*items)])
    servers.append(enabled_server)
    disabled_server = FakeServer("no remote commands server", [item_list(*items)])
    servers.append(disabled_server)
    user_parameter = "UserParameter=cmd.pair[*],echo $1-$2"
    enabled = Agent(root, "commands", "127.0.0.1:%d" % enabled_server.port,
                    ["EnableRemoteCommands=1", user_parameter])
    agents.append(enabled)
    disabled = Agent(root, "no_remote_commands", "127.0.0.1:%d" % disabled_server.port, [user_parameter])
    agents.append(disabled)
    special = ("Special characters \"\\, ', \", `, *, ?, [, ], {, }, ~, $, !, &, ;, (, ), <, >, |, #, @, 0x0a\" "
               "are not allowed in the parameters.")
    expected = {
        enabled.name: {"system.run[echo active]": ("active", None), "cmd.pair[x,y]": ("x-y", None),
                       "cmd.pair[a;b,c]": (special, 1)},
        disabled.name: {"system.run[echo active]": ("Remote commands are not enabled.", 1),
                        "cmd.pair[x,y]": ("x-y", None), "cmd.pair[a;b,c]": (special, 1)},
    }
    for agent, server in ((enabled, enabled_server), (disabled, disabled_server)):
        if not server.wait_requests(1, START_SECONDS):
            failures.check(False, "%s: no list request within %d s" % (agent.name, START_SECONDS))
            continue
        wait_until(lambda: all(server.values_of(key) for key, _ in items), 30)
        for key, (value, state) in expected[agent.name].items():
            elements = [element for _, element in server.values_of(key)]
            failures.check(elements and all(e.get("value") == value and e.get("state") == state for e in elements),
                           "%s: %s values %r, expected %r (state %r)" % (agent.name, key, elements[:3], value, state))


root = tempfile.mkdtemp(prefix="trv_active_checks_")
tests = [test_second_list, test_request_and_values, test_upload_outage, test_two_servers, test_commands]
# Daemon threads: a scenario stuck past its bound must not keep the script from ending.
threads = [threading.Thread(target=test, args=(root,), daemon=True) for test in tests]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(START_SECONDS + REFRESH_SECONDS + 120)
failures.check(not any(thread.is_alive() for thread in threads), "a scenario did not end")
failures.finish()
