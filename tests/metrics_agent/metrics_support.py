"""Pieces of the metrics endpoint tests: an agent with the endpoint on, HTTP requests
as a scraper makes them, the exposition's samples, and a fake active server."""
import json
import os
import re
import socket
import ssl
import subprocess
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Started, framed, read_frame, wait_listening  # noqa: E402

START_SECONDS = 120
REPLY_SECONDS = 60


def start_agent(programs, folder, metrics_port, passive_port, extra=()):
    """The agent with the endpoint on 127.0.0.1:metrics_port and passive checks on
    passive_port; (process, log path) once both listen, or (process, None) when not."""
    log = os.path.join(folder, "agent.log")
    conf = os.path.join(folder, "agent.conf")
    lines = ["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % passive_port, "StartAgents=1",
             "Hostname=metrics-test", "MetricsListen=127.0.0.1:%d" % metrics_port, "LogType=file",
             "LogFile=" + programs.native_path(log), "DebugLevel=3"] + list(extra)
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    agent = Started(programs.command(programs.path("tarvos_agentd"), ["-c", programs.native_path(conf), "-f"]),
                    env=dict(os.environ, WINEDEBUG="-all"))
    ready = wait_listening(agent.proc, passive_port, START_SECONDS) and \
        wait_listening(agent.proc, metrics_port, START_SECONDS)
    return agent, log if ready else None


class Replies:
    """The HTTP replies arriving on one connection, in order (bytes of a later reply
    that came with an earlier one are kept for it)."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def _more(self):
        chunk = self.sock.recv(65536)
        self.data += chunk
        return bool(chunk)

    def next(self, head_only=False):
        """(status, headers with lower-case names, body); status None when the
        connection closed before a whole head came."""
        for _ in range(100000):
            if b"\r\n\r\n" in self.data or not self._more():
                break
        if b"\r\n\r\n" not in self.data:
            return None, {}, self.data
        head, _, self.data = self.data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = 0 if head_only else int(headers.get("content-length", "0"))
        for _ in range(100000):
            if len(self.data) >= length or not self._more():
                break
        body, self.data = self.data[:length], self.data[length:]
        return status, headers, body


def read_reply(sock, head_only=False):
    """The one reply expected on a connection (see Replies)."""
    return Replies(sock).next(head_only)


def http_get(port, path="/metrics", method="GET", headers=()):
    """One request on a fresh connection: (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as sock:
        request = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (method, path,
                                                                  "".join(h + "\r\n" for h in headers))
        sock.sendall(request.encode())
        return read_reply(sock, head_only=method == "HEAD")


LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def samples(text):
    """The samples of an exposition: {(name, ((label, value), ...)): value}, label
    values unescaped."""
    found = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        series, _, value = line.rpartition(" ")
        name, _, labels = series.partition("{")
        pairs = tuple((key, re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), val))
                      for key, val in LABEL.findall(labels))
        found[(name, pairs)] = float(value)
    return found


def passive_value(port, key):
    """The agent's passive-check reply to `key`."""
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as sock:
        sock.sendall(framed(key.encode()))
        reply = read_frame(sock)
    return reply


class FakeActiveServer:
    """A server of active checks that asks for one item and counts the values sent."""

    def __init__(self, port, key, delay=1):
        self.port = port
        self.key = key
        self.delay = delay
        self.values = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.5)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(REPLY_SECONDS)
                try:
                    request = json.loads(read_frame(conn) or b"{}")
                except (OSError, ValueError):
                    continue
                if request.get("request") == "active checks":
                    reply = {"response": "success",
                             "data": [{"key": self.key, "delay": self.delay, "lastlogsize": 0, "mtime": 0}]}
                else:
                    with self.lock:
                        self.values += len(request.get("data", []))
                    reply = {"response": "success", "info": "processed"}
                try:
                    conn.sendall(framed(json.dumps(reply).encode()))
                except OSError:
                    pass

    def count(self):
        with self.lock:
            return self.values

    def stop(self):
        self.running = False
        self.thread.join(10)
        self.sock.close()


def wait_for(condition, limit_seconds, step=0.5):
    """Polls `condition` until it is true or the time is up; its last value."""
    for _ in range(int(limit_seconds / step) + 1):
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and its key: (certificate path, key path)."""
    cert = os.path.join(folder, "endpoint.crt")
    key = os.path.join(folder, "endpoint.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def https_get(port, ca_file, path="/metrics"):
    """One request over TLS, the certificate checked against `ca_file`: (status, headers, body)."""
    context = ssl.create_default_context(cafile=ca_file)
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as sock:
            sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
            return read_reply(sock)
