"""The metrics endpoint against bad and hostile input: an oversized request line or
header block, another method, an unknown path, a peer that is not allowed, a request
sent a byte a second, and twenty clients that send half a request and stall. Each
gets its status or a closed connection, while scrapes, passive checks and active
uploads go on. Also HEAD, gzip, keep-alive, HTTPS, and refused configurations."""
import gzip
import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from metrics_support import (REPLY_SECONDS, FakeActiveServer, Replies, http_get, https_get,  # noqa: E402
                             make_certificate, passive_value, read_reply, samples, start_agent, wait_for)
from trvtest import Failures, Programs, file_text, free_port, stop_process  # noqa: E402

programs = Programs()
failures = Failures()
STOP_SECONDS = 60
TIMEOUT = 3  # the agent's Timeout: the bound of one request
STALLED_CLIENTS = 20

# Request bytes: the status expected, and whether the connection closes after it.
REQUEST_CASES = [
    ("oversized request line", b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n", 414, True),
    ("oversized header block", b"GET /metrics HTTP/1.1\r\n" + b"X-Filler: " + b"b" * 900 + b"\r\n" * 1 +
     b"".join(b"X-F%d: %s\r\n" % (n, b"c" * 900) for n in range(20)) + b"\r\n", 431, True),
    ("POST", b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, False),
    ("PUT", b"PUT /metrics HTTP/1.1\r\n\r\n", 405, False),
    ("unknown path", b"GET /other HTTP/1.1\r\n\r\n", 404, False),
    ("root path", b"GET / HTTP/1.1\r\n\r\n", 404, False),
    ("no version", b"GET /metrics\r\n\r\n", 400, True),
    ("HTTP/2.0", b"GET /metrics HTTP/2.0\r\n\r\n", 505, True),
    ("header without colon", b"GET /metrics HTTP/1.1\r\nBroken header\r\n\r\n", 400, True),
    ("body announced", b"GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400, True),
]


def closed_by_peer(sock):
    """True when the agent closes the connection (whatever it sends before that)."""
    sock.settimeout(REPLY_SECONDS)
    for _ in range(10000):
        try:
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            return False
        except OSError:
            return True
    return False


def check_requests(port):
    for name, request, status, closes in REQUEST_CASES:
        with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as sock:
            try:
                sock.sendall(request)
            except OSError:
                pass  # refused before all of it went in: the reply is still read
            got, headers, _ = read_reply(sock)
            failures.check(got == status, "%s: status %r, expected %d" % (name, got, status))
            if status == 405:
                failures.check(headers.get("allow") == "GET, HEAD", "%s: Allow %r" % (name, headers.get("allow")))
            if closes:
                failures.check(closed_by_peer(sock), "%s: the connection stays open" % name)
            else:
                # Still usable: a scrape on the same connection.
                sock.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
                again, _, body = read_reply(sock)
                failures.check(again == 200 and b"tarvos_item_up" in body,
                               "%s: the next request on the connection got %r" % (name, again))


def check_head_gzip_keep_alive(port):
    status, headers, body = http_get(port, method="HEAD")
    failures.check(status == 200 and body == b"" and int(headers.get("content-length", "0")) > 0,
                   "HEAD: %r %r %r" % (status, headers, body[:50]))
    status, headers, body = http_get(port, headers=["Accept-Encoding: gzip"])
    text = gzip.decompress(body).decode() if headers.get("content-encoding") == "gzip" else ""
    failures.check(status == 200 and "# TYPE tarvos_item_up gauge" in text, "gzip: %r %r" % (status, headers))
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as sock:
        # Two requests at once (pipelined), then one more: three replies on one connection.
        replies = Replies(sock)
        sock.sendall(b"GET /metrics HTTP/1.1\r\n\r\nHEAD /metrics HTTP/1.1\r\n\r\n")
        first, _, _ = replies.next()
        second, _, _ = replies.next(head_only=True)
        sock.sendall(b"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n")
        third, headers, _ = replies.next()
        failures.check((first, second, third, replies.data) == (200, 200, 200, b""),
                       "keep-alive: %r %r %r %r" % (first, second, third, replies.data[:40]))
        failures.check(headers.get("connection") == "close" and closed_by_peer(sock),
                       "Connection: close did not close")


def trickle(port):
    """A request sent one byte a second: the agent cuts it off (408 or closed) after
    Timeout, long before its end; the number of bytes sent, and the status."""
    request = b"GET /metrics HTTP/1.1\r\nX-Slow: " + b"s" * 40 + b"\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as sock:
        sock.settimeout(1)
        sent = 0
        for byte in request:
            try:
                if sock.recv(1, socket.MSG_PEEK):
                    break  # the agent answered
            except socket.timeout:
                pass
            except OSError:
                break
            try:
                sock.sendall(bytes([byte]))
            except OSError:
                break
            sent += 1
        sock.settimeout(REPLY_SECONDS)
        try:
            status, _, _ = read_reply(sock)
        except OSError:
            status = None
        return sent, len(request), status


def stall_clients(port):
    """Twenty connections with half a request each, left open."""
    socks = []
    for n in range(STALLED_CLIENTS):
        sock = socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS)
        sock.sendall(b"GET /metrics HTTP/1.1\r\nX-Half-%d: " % n)
        socks.append(sock)
    return socks


def check_https(folder):
    """An agent serving HTTPS: a TLS scrape works; plain HTTP and a handshake that
    stalls get a closed connection, and scrapes go on meanwhile."""
    cert, key = make_certificate(folder)
    port = free_port()
    agent, log = start_agent(programs, folder, port, free_port(),
                             ["MetricsTLSCertFile=" + programs.native_path(cert),
                              "MetricsTLSKeyFile=" + programs.native_path(key), "Timeout=%d" % TIMEOUT])
    try:
        if log is None:
            failures.check(False, "the HTTPS agent did not listen")
            return
        status, _, body = https_get(port, cert)
        failures.check(status == 200 and b"# TYPE tarvos_item_up gauge" in body, "HTTPS scrape: %r" % status)
        with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as plain:
            plain.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
            failures.check(closed_by_peer(plain), "plain HTTP to the HTTPS endpoint was not cut off")
        with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as stalled:
            stalled.sendall(b"\x16\x03\x01\x00\x80")  # the start of a client hello, then nothing
            failures.check(https_get(port, cert)[0] == 200, "HTTPS scrape beside a stalled handshake")
            failures.check(closed_by_peer(stalled), "a stalled handshake was not cut off")
        bad = os.path.join(folder, "bad.conf")
        with open(bad, "w") as f:
            f.write("StartAgents=0\nServerActive=127.0.0.1:9\nHostname=t\nMetricsListen=127.0.0.1:%d\n"
                    "MetricsTLSCertFile=%s\n"
                    "MetricsTLSKeyFile=%s\nLogType=console\n" % (free_port(), programs.native_path(key),
                                                                  programs.native_path(key)))
        code, out, err = programs.run("tarvos_agentd", ["-c", programs.native_path(bad), "-f"], timeout=120)
        failures.check(code == 1 and "cannot load certificate" in out + err,
                       "a key given as the certificate: %r %r" % (code, (out + err)[-300:]))
    finally:
        code = stop_process(agent.proc, STOP_SECONDS)
        agent.finish(0)
        failures.check(code == 0, "the HTTPS agent ended with %r" % code)


def check_refused_peer(programs_, folder, passive_port):
    """An agent that allows only 127.0.0.2: a scrape from 127.0.0.1 gets nothing."""
    port = free_port()
    agent, log = start_agent(programs_, folder, port, passive_port, ["MetricsAllowedPeers=127.0.0.2"])
    try:
        if log is None:
            failures.check(False, "the agent allowing 127.0.0.2 did not listen")
            return
        with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as sock:
            try:
                sock.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
            except OSError:
                pass
            failures.check(closed_by_peer(sock), "a peer not allowed was not cut off")
    finally:
        code = stop_process(agent.proc, STOP_SECONDS)
        agent.finish(0)
        failures.check(code == 0, "the agent allowing 127.0.0.2 ended with %r" % code)


# Configurations the agent must refuse at start: a line, and the message it gives.
CONFIG_CASES = [
    (["MetricsListen=127.0.0.1"], 'address "127.0.0.1" is invalid'),
    (["MetricsListen=localhost:9100"], 'address "localhost:9100" is invalid'),
    (["MetricsListen=127.0.0.1:70000"], 'address "127.0.0.1:70000" is invalid'),
    (["MetricsListen=127.0.0.1:9100,127.0.0.1:9100"], "specified more than once"),
    (["MetricsItem=9bad,agent.ping"], 'invalid metric name "9bad"'),
    (["MetricsItem=bad-name,agent.ping"], 'invalid metric name "bad-name"'),
    (["MetricsItem=only_name"], "not comma-separated"),
    (["MetricsItem=a_name,agent.ping[,x"], "invalid item key"),
    (["MetricsItem=twice,agent.ping", "MetricsItem=twice,agent.version"], 'metric name "twice" is already used'),
    (["MetricsItem=tarvos_uptime_seconds,agent.ping"], 'metric name "tarvos_uptime_seconds" is already used'),
    (["MetricsItem=tarvos_item_up,agent.ping", "MetricsDefaultSet=0"], 'metric name "tarvos_item_up" is already'),
    (["MetricsDefaultSet=2"], "MetricsDefaultSet"),
    (["MetricsTLSCertFile=/nonexistent.pem"], "must be set together"),
]


def check_refused_configs(folder):
    for lines, message in CONFIG_CASES:
        conf = os.path.join(folder, "refused.conf")
        log = os.path.join(folder, "refused.log")
        if os.path.exists(log):
            os.remove(log)
        with open(conf, "w") as f:
            f.write("\n".join(["Server=127.0.0.1", "Hostname=t", "LogType=file",
                               "LogFile=" + programs.native_path(log)] + lines) + "\n")
        code, out, err = programs.run("tarvos_agentd", ["-c", programs.native_path(conf), "-f"], timeout=120)
        text = file_text(log) + out + err
        failures.check(code == 1 and message in text, "%s: status %r, no %r in %r" % (lines, code, message,
                                                                                     text[-400:]))
    # Accepted: an item key with commas inside its brackets, and a help text.
    ok = os.path.join(folder, "ok.conf")
    with open(ok, "w") as f:
        f.write("Server=127.0.0.1\nHostname=t\nMetricsItem=tarvos_x,vfs.fs.size[/,free],Help, with a comma\n")
    code, out, err = programs.run("tarvos_agentd", ["-c", programs.native_path(ok), "-t", "agent.ping"])
    failures.check(code == 0, "a MetricsItem with commas in its key: %r %r" % (code, err[-300:]))


def main():
    folder = tempfile.mkdtemp(prefix="trv_metrics_bad_input_")
    metrics_port, passive_port, active_port = free_port(), free_port(), free_port()
    server = FakeActiveServer(active_port, "agent.ping")
    agent, log = start_agent(programs, folder, metrics_port, passive_port,
                             ["ServerActive=127.0.0.1:%d" % active_port, "BufferSend=1", "Timeout=%d" % TIMEOUT])
    stalled = []
    try:
        if log is None:
            failures.check(False, "the agent did not listen")
            return
        failures.check(http_get(metrics_port)[0] == 200, "the first scrape failed")
        stalled = stall_clients(metrics_port)
        check_requests(metrics_port)
        check_head_gzip_keep_alive(metrics_port)

        values_before = server.count()
        sent, total, status = trickle(metrics_port)
        failures.check(sent < total and status in (408, None),
                       "a request sent a byte a second: %d of %d bytes went in, status %r" % (sent, total, status))
        # Meanwhile the agent went on with its other work.
        failures.check(passive_value(passive_port, "agent.ping") == b"1", "agent.ping during the bad input")
        failures.check(wait_for(lambda: server.count() > values_before, 60),
                       "no active values uploaded during the bad input")
        for sock in stalled:
            failures.check(closed_by_peer(sock), "a stalled half request was not cut off")
        status, _, body = http_get(metrics_port)
        exposition = samples(body.decode())
        refused = exposition.get(("tarvos_agent_metrics_refused_connections_total", ()))
        failures.check(status == 200 and refused == 0, "scrape after the bad input: %r, refused %r" %
                       (status, refused))
        failures.check("metrics endpoint" in file_text(log), "no start line of the endpoint in the log")
    finally:
        for sock in stalled:
            sock.close()
        code = stop_process(agent.proc, STOP_SECONDS)
        agent.finish(0)
        failures.check(code == 0, "the agent's exit status %r" % code)
        server.stop()
    check_refused_peer(programs, folder, free_port())
    check_https(folder)
    check_refused_configs(folder)
    shutil.rmtree(folder, ignore_errors=True)


main()
failures.finish()
