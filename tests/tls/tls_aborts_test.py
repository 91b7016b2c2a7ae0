"""Peers that give up in the middle of a TLS handshake must never end a program.

A client that closes or resets its connection at each step of the handshake (right
after its hello, after part of the agent's first flight, after all of it) is run a few
hundred times against an agent that takes pre-shared keys and certificates; the agent
must still answer afterwards. tarvos_get and tarvos_sender are run against peers that
refuse their handshake, and the agent's active checks against a server that resets the
connection after the hello: each ends with its error, never by a signal.
"""
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tls_programs_test import IDENTITY, Agent, Pki, failures, framed, programs  # noqa: E402
from trvtest import error_messages, free_port, payload_of, read_all  # noqa: E402

WAIT_SECONDS = 120
ROUNDS = 40  # connections per kind of abort and per kind of key: a few hundred in all

# Suites the agent offers for each kind of key (mbed TLS names them the same way).
PSK_SUITES = [0xC037, 0x00AE, 0x00A8, 0x008C]  # ECDHE-PSK, PSK with AES-CBC/GCM
CERT_SUITES = [0xC02F, 0xC027, 0xC013, 0x009C, 0x002F]  # ECDHE-RSA and RSA key exchange


def client_hello(suites):
    """A TLS 1.2 ClientHello record offering `suites`, with the extensions that elliptic
    curve suites and certificates need (groups, point formats, signature algorithms)."""
    def extension(kind, body):
        return struct.pack(">HH", kind, len(body)) + body
    groups = struct.pack(">HHH", 4, 0x0017, 0x0018)
    formats = b"\x01\x00"
    signatures = struct.pack(">HHHHH", 8, 0x0401, 0x0501, 0x0403, 0x0201)
    extensions = extension(0x000A, groups) + extension(0x000B, formats) + extension(0x000D, signatures)
    suite_bytes = b"".join(struct.pack(">H", s) for s in suites)
    body = (b"\x03\x03" + os.urandom(32) + b"\x00" + struct.pack(">H", len(suite_bytes)) + suite_bytes
            + b"\x01\x00" + struct.pack(">H", len(extensions)) + extensions)
    handshake = b"\x01" + struct.pack(">I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack(">H", len(handshake)) + handshake


def reset(sock):
    """Close with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def aborted_handshake(port, suites, step):
    """One connection that gives up at `step`."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return
    try:
        sock.sendall(client_hello(suites))
        if step == "close after hello":
            sock.close()
        elif step == "reset after hello":
            reset(sock)
        elif step == "reset after a few bytes":
            sock.recv(5)
            reset(sock)
        elif step == "close after the flight":
            time.sleep(0.05)
            sock.recv(65536)
            sock.close()
        elif step == "alert after the flight":
            sock.recv(65536)
            sock.sendall(b"\x15\x03\x03\x00\x02\x02\x28")  # fatal handshake_failure
            reset(sock)
    except OSError:
        sock.close()


STEPS = ("close after hello", "reset after hello", "reset after a few bytes", "close after the flight",
         "alert after the flight")


def ping(port):
    """agent.ping over plain text; the framed reply's payload or what came instead."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            sock.sendall(framed(b"agent.ping"))
            reply = read_all(sock, 30)
    except OSError as error:
        return "failed: %s" % error
    return payload_of(reply)


def test_agent_survives_aborted_handshakes(root, pki):
    # Each listener pauses a second after a failed accept: enough of them keep the
    # connections of the loop from queueing behind those pauses.
    lines = ["StartAgents=16", "TLSAccept=unencrypted,psk,cert", "TLSPSKIdentity=" + IDENTITY,
             "TLSPSKFile=" + pki.native("psk.key"), "TLSCAFile=" + pki.native("ca.crt"),
             "TLSCertFile=" + pki.native("server.crt"), "TLSKeyFile=" + pki.native("server.key")]
    agent = Agent(root, "aborts", lines, debug_level=3)
    try:
        failures.check(agent.wait_for_log("started [listener #16]"), "agent did not start: %s"
                       % agent.log_text()[-2000:])
        for label, suites in (("PSK", PSK_SUITES), ("certificate", CERT_SUITES)):
            for step in STEPS:
                for _ in range(ROUNDS):
                    aborted_handshake(agent.port, suites, step)
                    if agent.proc.poll() is not None:
                        break
                alive = agent.proc.poll() is None
                failures.check(alive, "agent ended (status %s) after %s handshakes: %s"
                               % (agent.proc.returncode, label, step))
                if not alive:
                    return
        # A second client of the same kind aborting while the first is still at work.
        threads = [threading.Thread(target=lambda: [aborted_handshake(agent.port, CERT_SUITES, s) for s in STEPS])
                   for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT_SECONDS)
        reply = ping(agent.port)
        failures.check(reply == b"1", "agent.ping after the aborted handshakes: %r (agent status %s)"
                       % (reply, agent.proc.returncode))
    finally:
        agent.stop()


def test_get_and_sender_refused(root, pki):
    agent = Agent(root, "refusing", ["StartAgents=1", "TLSAccept=psk", "TLSPSKIdentity=id1",
                                     "TLSPSKFile=" + pki.native("psk.key")], debug_level=3)
    try:
        failures.check(agent.wait_for_log("started [listener #1]"), "refusing agent did not start")
        tls = ["--tls-connect", "psk", "--tls-psk-identity", "acc-other-identity", "--tls-psk-file",
               pki.native("psk.key")]
        expected = "Get value error: TCP successful, cannot establish TLS to [[127.0.0.1]:%d]: " % agent.port
        for attempt in range(10):
            code, out, err = programs.run("tarvos_get", ["-s", "127.0.0.1", "-p", str(agent.port), "-k",
                                                         "agent.hostname"] + tls, timeout=WAIT_SECONDS)
            messages = error_messages(err)
            ok = code == 1 and out == "" and messages and messages[0].startswith(expected)
            failures.check(ok, "get refused, attempt %d: status %d, messages %r" % (attempt + 1, code, messages))
            if not ok:
                break
        sender_tls = [a.replace("--tls-agent-", "--tls-server-") for a in tls]
        for attempt in range(10):
            code, out, err = programs.run("tarvos_sender", ["-z", "127.0.0.1", "-p", str(agent.port), "-s", "h",
                                                            "-k", "k", "-o", "v"] + sender_tls, timeout=WAIT_SECONDS)
            ok = code == 1 and out.startswith("Sending failed.")
            failures.check(ok, "sender refused, attempt %d: status %d, printed %r, stderr %r"
                           % (attempt + 1, code, out, err[-500:]))
            if not ok:
                break
    finally:
        agent.stop()


class ResettingServer:
    """Accepts connections, reads the client's hello and resets the connection."""

    def __init__(self):
        self.port = free_port()
        self.listener = socket.create_server(("127.0.0.1", self.port))
        self.listener.settimeout(1)
        self.hellos = 0
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            conn.settimeout(10)
            try:
                if conn.recv(65536)[:1] == b"\x16":
                    self.hellos += 1
            except OSError:
                pass
            reset(conn)

    def close(self):
        self.running = False
        self.thread.join(5)
        self.listener.close()


def test_active_checks_reset(root, pki):
    server = ResettingServer()
    agent = Agent(root, "active_reset", ["StartAgents=1", "ServerActive=127.0.0.1:%d" % server.port,
                                         "TLSConnect=psk", "TLSAccept=unencrypted,psk",
                                         "TLSPSKIdentity=" + IDENTITY, "TLSPSKFile=" + pki.native("psk.key")])
    try:
        deadline = time.monotonic() + WAIT_SECONDS
        while server.hellos < 1 and time.monotonic() < deadline and agent.proc.poll() is None:
            time.sleep(0.2)
        failures.check(server.hellos >= 1, "the active checks sent no hello")
        failures.check(agent.wait_for_log("active check configuration update from [127.0.0.1:%d] started to fail"
                                          % server.port, 30),
                       "no failure of the list request in the log: %s" % agent.log_text()[-1500:])
        time.sleep(1)
        failures.check(agent.proc.poll() is None, "agent ended (status %s) after the server reset its handshake"
                       % agent.proc.returncode)
        failures.check(ping(agent.port) == b"1", "agent.ping after the reset handshake")
    finally:
        agent.stop()
        server.close()


def main():
    if shutil.which("openssl") is None:
        print("openssl is not installed", file=sys.stderr)
        sys.exit(1)
    root = tempfile.mkdtemp(prefix="trv_tls_aborts_")
    try:
        pki = Pki(root)
        test_agent_survives_aborted_handshakes(root, pki)
        test_get_and_sender_refused(root, pki)
        test_active_checks_reset(root, pki)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    failures.finish()


if __name__ == "__main__":
    main()
