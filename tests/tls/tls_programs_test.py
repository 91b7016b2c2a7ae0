"""TLS between the real programs and OpenSSL: pre-shared keys and certificates both ways,
the refusals, a stalled handshake, and no key bytes in a trace-level log.

The certificates (a CA, server and client certificates, a certificate of another CA, a
revoked one with its CRL) are made by the test in a temporary folder; every peer listens on
a loopback port and every wait is bounded.
"""
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, Started, error_messages, free_port  # noqa: E402

programs = Programs()
failures = Failures()

# Wine can take a while to start a program the first time.
WAIT_SECONDS = 120
IDENTITY = "tarvos-test-psk"
CA_SUBJECT = "CN=Test CA,O=Tarvos Test,C=LV"
# The CA puts the common name first, so it is written last.
SERVER_SUBJECT = "O=Tarvos Test,CN=server\\,one"


def framed(payload):
    return b"TRVD\x01" + struct.pack("<Q", len(payload)) + payload


def openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True, capture_output=True, timeout=60)


CA_CONFIG = """[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = index.txt
new_certs_dir = .
certificate = ca.crt
private_key = ca.key
serial = serial
crlnumber = crlnumber
default_md = sha256
default_days = 30
default_crl_days = 30
policy = any_policy
unique_subject = no
[ any_policy ]
commonName = supplied
organizationName = optional
countryName = optional
"""


class Pki:
    """The test's own certificates and keys."""

    def __init__(self, root):
        self.dir = os.path.join(root, "pki")
        os.makedirs(self.dir)
        d = self.dir
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write(CA_CONFIG)
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(d, "crlnumber"), "w") as f:
            f.write("1000\n")
        openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "30",
                 "-subj", "/C=LV/O=Tarvos Test/CN=Test CA"], d)
        openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other_ca.key", "-out", "other_ca.crt",
                 "-days", "30", "-subj", "/CN=Other CA"], d)
        self.issue("server", "/O=Tarvos Test/CN=server,one")
        self.issue("client", "/O=Tarvos Test/CN=client")
        self.issue("revoked", "/O=Tarvos Test/CN=revoked")
        openssl(["ca", "-batch", "-config", "ca.cnf", "-revoke", "revoked.crt"], d)
        openssl(["ca", "-batch", "-config", "ca.cnf", "-gencrl", "-out", "crl.pem"], d)
        # A certificate of a CA the programs do not trust.
        openssl(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "untrusted.key", "-out", "untrusted.csr",
                 "-subj", "/CN=untrusted"], d)
        openssl(["x509", "-req", "-in", "untrusted.csr", "-CA", "other_ca.crt", "-CAkey", "other_ca.key",
                 "-CAcreateserial", "-out", "untrusted.crt", "-days", "30"], d)
        self.psk = os.urandom(32).hex()
        self.wrong_psk = os.urandom(32).hex()
        with open(os.path.join(d, "psk.key"), "w") as f:
            f.write(self.psk + "\n")
        with open(os.path.join(d, "wrong.key"), "w") as f:
            f.write(self.wrong_psk + "\n")

    def issue(self, name, subject):
        openssl(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                 "-subj", subject], self.dir)
        openssl(["ca", "-batch", "-config", "ca.cnf", "-in", name + ".csr", "-out", name + ".crt", "-notext"],
                self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def native(self, name):
        return programs.native_path(self.path(name))

    def secret_texts(self):
        """Texts that must never reach a log: the keys in every spelling, the key files' bodies."""
        texts = [self.psk, self.psk.upper()]
        for name in ("server.key", "client.key"):
            with open(self.path(name)) as f:
                texts += [line.strip() for line in f if line.strip() and not line.startswith("-----")]
        return texts


class OpenSslServer:
    """openssl s_server for one connection: once `marker` shows in what the client sent,
    `reply` is written back and the connection is closed."""

    def __init__(self, tls_args, reply, marker):
        self.port = free_port()
        self.reply = reply
        self.marker = marker
        self.output = b""
        self.request_seen = threading.Event()
        self.accepting = threading.Event()
        self.proc = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-naccept", "1"]
                                     + tls_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.accepting.wait(30)

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                break
            self.output += chunk
            if b"ACCEPT" in self.output:
                self.accepting.set()
            if not self.request_seen.is_set() and self.marker in self.output:
                self.request_seen.set()
                try:
                    self.proc.stdin.write(self.reply)
                    self.proc.stdin.flush()
                    self.proc.stdin.close()
                except OSError:
                    pass

    def finish(self):
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        return self.output.decode(errors="replace")


def psk_server_args(pki):
    return ["-nocert", "-psk", pki.psk, "-psk_identity", IDENTITY]


def cert_server_args(pki, cert="server"):
    return ["-cert", pki.path(cert + ".crt"), "-key", pki.path(cert + ".key"), "-CAfile", pki.path("ca.crt"),
            "-Verify", "2"]


def get_psk_args(pki, key_file="psk.key"):
    return ["--tls-connect", "psk", "--tls-psk-identity", IDENTITY, "--tls-psk-file", pki.native(key_file)]


def get_cert_args(pki):
    return ["--tls-connect", "cert", "--tls-ca-file", pki.native("ca.crt"), "--tls-cert-file", pki.native("client.crt"),
            "--tls-key-file", pki.native("client.key")]


def run_get(port, args):
    code, out, err = programs.run("tarvos_get", ["-s", "127.0.0.1", "-p", str(port), "-k", "agent.ping"] + args,
                                  timeout=WAIT_SECONDS)
    failures.check("Sanitizer" not in err and "runtime error:" not in err, "get: sanitizer report: %s" % err[:2000])
    return code, out, err


def test_get_and_sender_against_openssl(pki):
    for label, server_args, get_args in (("PSK", psk_server_args(pki), get_psk_args(pki)),
                                         ("certificate", cert_server_args(pki), get_cert_args(pki))):
        server = OpenSslServer(server_args, framed(b"1"), b"agent.ping")
        code, out, err = run_get(server.port, get_args)
        server_output = server.finish()
        failures.check(code == 0 and out == "1\n", "get with %s: status %d, printed %r, stderr %r, server %r"
                       % (label, code, out, err, server_output[-2000:]))

        reply = framed(b'{"response":"success","info":"processed: 1; failed: 0; total: 1; seconds spent: 0.000100"}')
        server = OpenSslServer(server_args, reply, b'"request":"sender data"')
        sender_tls = [a.replace("--tls-agent-", "--tls-server-") for a in get_args]
        code, out, err = programs.run("tarvos_sender", ["-z", "127.0.0.1", "-p", str(server.port), "-s", "host", "-k",
                                                        "key", "-o", "value"] + sender_tls, timeout=WAIT_SECONDS)
        failures.check("Sanitizer" not in err and "runtime error:" not in err, "sender: sanitizer report: %s" % err[:2000])
        server_output = server.finish()
        failures.check(code == 0 and "sent: 1; skipped: 0; total: 1" in out,
                       "sender with %s: status %d, printed %r, stderr %r, server %r"
                       % (label, code, out, err, server_output[-2000:]))


def test_get_refusals(pki):
    cases = [
        ("wrong PSK", psk_server_args(pki), get_psk_args(pki, "wrong.key"), "ssl_handshake(): "),
        ("untrusted CA", cert_server_args(pki, "untrusted"), get_cert_args(pki),
         "invalid peer certificate: self-signed or not signed by trusted CA"),
        ("revoked certificate", cert_server_args(pki, "revoked"),
         get_cert_args(pki) + ["--tls-crl-file", pki.native("crl.pem")], "invalid peer certificate: revoked"),
        ("wrong issuer", cert_server_args(pki), get_cert_args(pki) + ["--tls-agent-cert-issuer", "CN=Wrong"],
         'issuer: peer: "%s", required: "CN=Wrong"' % CA_SUBJECT),
        ("wrong subject", cert_server_args(pki),
         get_cert_args(pki) + ["--tls-agent-cert-issuer", CA_SUBJECT, "--tls-agent-cert-subject", "CN=server,one"],
         'subject: peer: "%s", required: "CN=server,one"' % SERVER_SUBJECT),
    ]
    for label, server_args, get_args, text in cases:
        server = OpenSslServer(server_args, framed(b"1"), b"agent.ping")
        code, out, err = run_get(server.port, get_args)
        server.finish()
        messages = error_messages(err)
        expected_start = "Get value error: TCP successful, cannot establish TLS to [[127.0.0.1]:%d]: " % server.port
        failures.check(code == 1 and out == "" and len(messages) >= 1 and messages[0].startswith(expected_start)
                       and text in messages[0], "get refused for %s: status %d, messages %r" % (label, code, messages))

    # The right issuer and subject, the comma in the subject escaped, are accepted.
    server = OpenSslServer(cert_server_args(pki), framed(b"1"), b"agent.ping")
    code, out, err = run_get(server.port, get_cert_args(pki) + ["--tls-agent-cert-issuer", CA_SUBJECT,
                                                                 "--tls-agent-cert-subject", SERVER_SUBJECT])
    server.finish()
    failures.check(code == 0 and out == "1\n", "get with matching issuer and subject: status %d, stderr %r"
                   % (code, err))


class Agent:
    def __init__(self, root, name, lines, debug_level=5):
        self.folder = os.path.join(root, name)
        os.makedirs(self.folder)
        self.log = os.path.join(self.folder, "agent.log")
        self.conf = os.path.join(self.folder, "agent.conf")
        self.port = free_port()
        base = ["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % self.port, "Hostname=tls-host",
                "LogType=file", "LogFile=" + programs.native_path(self.log), "Timeout=3", "DebugLevel=%d" % debug_level]
        with open(self.conf, "w") as f:
            f.write("\n".join(base + lines) + "\n")
        env = dict(os.environ, WINEDEBUG="-all")
        self.started = Started(programs.command(programs.path("tarvos_agentd"),
                                                ["-c", programs.native_path(self.conf), "-f"]), env=env)
        self.proc = self.started.proc

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, limit_seconds=WAIT_SECONDS):
        deadline = time.monotonic() + limit_seconds
        while time.monotonic() < deadline:
            if text in self.log_text():
                return True
            if self.proc.poll() is not None:
                return text in self.log_text()
            time.sleep(0.2)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        _, _, err = self.started.finish(30)
        failures.check("Sanitizer" not in err and "runtime error:" not in err,
                       "agent: sanitizer report: %s" % err[:2000])


def s_client(port, args):
    """openssl s_client sends the key and returns what the agent wrote back."""
    proc = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-quiet"] + args,
                          input=b"agent.ping\n", capture_output=True, timeout=60)
    return proc.stdout


def split_hello_client(port, pki):
    """A certificate client whose first handshake message reaches the agent in two
    pieces: its first byte alone, then, after a pause, the rest. The agent reads the
    first piece while it tells TLS from plain text; the handshake must still get every
    byte. Returns the agent's reply to agent.ping, or the failure as text."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_verify_locations(pki.path("ca.crt"))
    context.load_cert_chain(pki.path("client.crt"), pki.path("client.key"))
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing)
    first_message = True
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        def pump_out():
            nonlocal first_message
            data = outgoing.read()
            if data and first_message:
                first_message = False
                sock.sendall(data[:1])
                time.sleep(0.3)
                data = data[1:]
            if data:
                sock.sendall(data)

        def pump_in():
            data = sock.recv(65536)
            if data:
                incoming.write(data)
            else:
                incoming.write_eof()
            return bool(data)

        try:
            for _ in range(50):  # a handshake takes a few round trips
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    pump_out()
                    if not pump_in():
                        return "closed during the handshake"
            tls.write(b"agent.ping\n")
            pump_out()
            reply = b""
            for _ in range(50):
                try:
                    reply += tls.read(65536)
                except ssl.SSLWantReadError:
                    if not pump_in():
                        break
                except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                    break
            return reply
        except (OSError, ssl.SSLError) as error:
            return "failed: %s" % error


def test_agent_passive_checks(root, pki, logs):
    psk_lines = ["TLSPSKIdentity=" + IDENTITY, "TLSPSKFile=" + pki.native("psk.key")]
    cert_lines = ["TLSCAFile=" + pki.native("ca.crt"), "TLSCertFile=" + pki.native("server.crt"),
                  "TLSKeyFile=" + pki.native("server.key")]
    agent = Agent(root, "passive", ["StartAgents=1", "TLSAccept=psk,cert"] + psk_lines + cert_lines)
    try:
        failures.check(agent.wait_for_log("started [listener #1]"), "passive agent did not start: %s"
                       % agent.log_text()[-2000:])
        # The agent prefers certificate suites when it allows both kinds: a client that
        # has only a key offers only key suites, as the programs themselves do.
        reply = s_client(agent.port, ["-psk", pki.psk, "-psk_identity", IDENTITY, "-cipher", "PSK"])
        failures.check(reply == framed(b"1"), "s_client with PSK: reply %r" % reply)
        reply = s_client(agent.port, ["-cert", pki.path("client.crt"), "-key", pki.path("client.key"),
                                      "-CAfile", pki.path("ca.crt")])
        failures.check(reply == framed(b"1"), "s_client with a certificate: reply %r" % reply)
        reply = split_hello_client(agent.port, pki)
        failures.check(reply == framed(b"1"), "handshake whose first byte came alone: reply %r" % reply)
        # A plain connection is refused when only TLS is allowed.
        code, out, err = run_get(agent.port, [])
        failures.check(code == 1 and out == "", "plain get to a TLS-only agent: status %d, printed %r" % (code, out))
        failures.check(agent.wait_for_log("from 127.0.0.1: unencrypted connections are not allowed", 30),
                       "no refusal of the plain connection in the log")
        # A peer that sends the first byte of a handshake and nothing more is dropped at Timeout.
        with socket.create_connection(("127.0.0.1", agent.port), timeout=30) as stalled:
            stalled.sendall(b"\x16")
            failures.check(agent.wait_for_log("ssl_handshake() timed out", 60), "stalled handshake not timed out")
            stalled.settimeout(30)
            try:
                failures.check(stalled.recv(16) == b"", "the stalled connection was not closed")
            except OSError:
                pass
        failures.check("PolarSSL debug: level=" in agent.log_text(), "no library trace at DebugLevel=5")
    finally:
        agent.stop()
        logs.append(agent.log_text())

    # Required issuer and subject of the client certificate.
    for setting, text in (("TLSServerCertIssuer=CN=Wrong", "certificate issuer does not match for 127.0.0.1"),
                          ("TLSServerCertSubject=CN=nobody", "certificate subject does not match for 127.0.0.1")):
        agent = Agent(root, "subject" if "Subject" in setting else "issuer",
                      ["StartAgents=1", "TLSAccept=cert", setting] + cert_lines)
        try:
            failures.check(agent.wait_for_log("started [listener #1]"), "agent with %s did not start" % setting)
            reply = s_client(agent.port, ["-cert", pki.path("client.crt"), "-key", pki.path("client.key"),
                                          "-CAfile", pki.path("ca.crt")])
            failures.check(reply == b"", "%s: the agent replied %r" % (setting, reply))
            failures.check(agent.wait_for_log("failed to accept an incoming connection: " + text, 30),
                           "%s: no refusal in the log" % setting)
        finally:
            agent.stop()
            logs.append(agent.log_text())

    # A TLS connection is refused when only plain text is allowed.
    agent = Agent(root, "plain", ["StartAgents=1"])
    try:
        failures.check(agent.wait_for_log("started [listener #1]"), "plain agent did not start")
        code, out, err = run_get(agent.port, get_psk_args(pki))
        failures.check(code == 1, "PSK get to a plain agent: status %d" % code)
        failures.check(agent.wait_for_log("from 127.0.0.1: TLS connections are not allowed", 30),
                       "no refusal of the TLS connection in the log")
    finally:
        agent.stop()


def test_agent_active_checks(root, pki, logs):
    cases = (("PSK", ["TLSConnect=psk", "TLSPSKIdentity=" + IDENTITY, "TLSPSKFile=" + pki.native("psk.key")],
              psk_server_args(pki)),
             ("certificate", ["TLSConnect=cert", "TLSCAFile=" + pki.native("ca.crt"),
                              "TLSCertFile=" + pki.native("client.crt"), "TLSKeyFile=" + pki.native("client.key"),
                              "TLSServerCertSubject=" + SERVER_SUBJECT], cert_server_args(pki)))
    for label, lines, server_args in cases:
        server = OpenSslServer(server_args, framed(b'{"response":"success","data":[]}'), b'"request":"active checks"')
        agent = Agent(root, "active_" + label[:4], ["StartAgents=0", "ServerActive=127.0.0.1:%d" % server.port]
                      + lines)
        try:
            seen = server.request_seen.wait(WAIT_SECONDS)
            failures.check(seen, "active checks with %s: no request reached s_server: %s"
                           % (label, [line for line in agent.log_text().splitlines() if "tls" in line.lower()][-10:]))
            failures.check(agent.wait_for_log("End of trv_tls_connect():SUCCEED (established TLSv1.2", 30),
                           "active checks with %s: no established session in the log" % label)
        finally:
            agent.stop()
            server.finish()
            logs.append(agent.log_text())


def test_validation_messages(root):
    conf = os.path.join(root, "invalid.conf")
    with open(conf, "w") as f:
        f.write("Server=127.0.0.1\nStartAgents=1\nListenPort=%d\nLogType=console\nTLSCertFile=c.crt\n" % free_port())
    code, out, err = programs.run("tarvos_agentd", ["-c", programs.native_path(conf), "-f"],
                                  timeout=WAIT_SECONDS)
    failures.check(code == 1 and 'parameter "TLSCertFile" is defined, but "TLSKeyFile" is not defined' in err,
                   "agent validation: status %d, stderr %r" % (code, err))
    code, out, err = programs.run("tarvos_sender", ["-z", "127.0.0.1", "-s", "h", "-k", "k", "-o", "v",
                                                    "--tls-connect", "psk"], timeout=WAIT_SECONDS)
    failures.check(code == 1 and 'parameter "TLSConnect" or "--tls-connect" value requires "TLSPSKFile" or '
                   '"--tls-psk-file", but neither of them is defined' in err,
                   "sender validation: status %d, stderr %r" % (code, err))


def check_logs_hold_no_secrets(pki, logs):
    secrets = pki.secret_texts()
    for log in logs:
        for secret in secrets:
            failures.check(secret.lower() not in log.lower(), "a log holds key text %r" % secret[:16])
        # Key bytes written as a dump ("a2 e1 4e ...", over several lines): every
        # two-digit hexadecimal word of the log, joined, must not hold a piece of the key.
        stream = "".join(re.findall(r"(?<![0-9A-Za-z])[0-9a-fA-F]{2}(?![0-9A-Za-z])", log)).lower()
        for start in range(0, len(pki.psk), 16):
            failures.check(pki.psk[start:start + 16] not in stream, "a log holds key bytes as a dump")


def main():
    if shutil.which("openssl") is None:
        print("openssl is not installed", file=sys.stderr)
        sys.exit(1)
    root = tempfile.mkdtemp(prefix="trv_tls_")
    try:
        pki = Pki(root)
        logs = []
        test_validation_messages(root)
        test_get_and_sender_against_openssl(pki)
        test_get_refusals(pki)
        test_agent_passive_checks(root, pki, logs)
        test_agent_active_checks(root, pki, logs)
        check_logs_hold_no_secrets(pki, logs)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    failures.finish()


if __name__ == "__main__":
    main()
