"""tarvos_get against a small fake agent: options, texts, the exchange and the printing of replies."""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, error_messages  # noqa: E402

programs = Programs()
failures = Failures()

KEY = "system.run[echo a b]"
ACCESS_HINT = "Check access restrictions in Tarvos agent configuration"
# Wine can take a while to start a program the first time.
WAIT_SECONDS = 120


def run_get(args):
    """Runs tarvos_get; a sanitizer report on standard error fails the test whatever the status."""
    code, out, err = programs.run("tarvos_get", args, timeout=WAIT_SECONDS)
    failures.check("Sanitizer" not in err and "runtime error:" not in err,
                   "%s: sanitizer report: %s" % (" ".join(args), err[:2000]))
    return code, out, err


def framed(payload):
    return b"TRVD\x01" + struct.pack("<Q", len(payload)) + payload


class FakeAgent:
    """Answers one connection on 127.0.0.1 (a free port) with fixed bytes.

    It reads the request up to its first "\\n" (or the client's close), sends `reply`
    unless it is None, and closes. What it read is kept in `request`.
    """

    def __init__(self, reply):
        self.reply = reply
        self.request = None
        self.peer = None
        self.connections = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                conn, peer = self.listener.accept()
            except socket.timeout:
                continue
            self.connections += 1
            self.peer = peer[0]
            with conn:
                conn.settimeout(30)
                self.request = self._read_request(conn)
                if self.reply is not None:
                    conn.sendall(self.reply)
            return

    @staticmethod
    def _read_request(conn):
        data = b""
        for _ in range(1024):
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            if b"\n" in data:
                break
        return data

    def stop(self):
        self.stopping.set()
        self.thread.join(WAIT_SECONDS)
        self.listener.close()


def closed_port():
    """A port on which nothing listens (as far as one can know)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def query(reply, extra_args=None, port_text=None):
    """Runs tarvos_get against a fake agent; returns (status, stdout, stderr, agent)."""
    agent = FakeAgent(reply)
    try:
        port = port_text if port_text is not None else str(agent.port)
        args = ["-s", "127.0.0.1", "-p", port, "-k", KEY] + (extra_args or [])
        code, out, err = run_get(args)
    finally:
        agent.stop()
    return code, out, err, agent


# --- replies -----------------------------------------------------------------------------

# (what, bytes the agent sends or None for a close without reply, stdout, exit status, messages)
REPLY_CASES = [
    ("framed value", framed(b"1"), "1\n", 0, []),
    ("plain value up to the close", b"1", "1\n", 0, []),
    ("not supported with reason", framed(b"TRV_NOTSUPPORTED\0Unsupported item key."),
     "TRV_NOTSUPPORTED: Unsupported item key.\n", 0, []),
    ("not supported, reason with CR LF", framed(b"TRV_NOTSUPPORTED\0Unsupported item key.\r\n"),
     "TRV_NOTSUPPORTED: Unsupported item key.\n", 0, []),
    ("not supported, plain reply", b"TRV_NOTSUPPORTED\0Cannot obtain data.",
     "TRV_NOTSUPPORTED: Cannot obtain data.\n", 0, []),
    ("not supported, spaces kept", framed(b"TRV_NOTSUPPORTED\0reason  "), "TRV_NOTSUPPORTED: reason  \n", 0, []),
    ("bare not supported", framed(b"TRV_NOTSUPPORTED"), "TRV_NOTSUPPORTED\n", 0, []),
    ("not supported and its zero byte only", framed(b"TRV_NOTSUPPORTED\0"), "TRV_NOTSUPPORTED\n", 0, []),
    ("not supported with an empty reason", framed(b"TRV_NOTSUPPORTED\0\r\n"), "TRV_NOTSUPPORTED: \n", 0, []),
    ("longer text is a value", framed(b"TRV_NOTSUPPORTEDX\0reason"), "TRV_NOTSUPPORTEDX\n", 0, []),
    ("value with CR LF", framed(b"value\r\n"), "value\n", 0, []),
    ("value with several line ends", framed(b"two\r\n\r\n\n\r"), "two\n", 0, []),
    ("plain value with CR LF", b"3.5\r\n", "3.5\n", 0, []),
    ("inner line ends kept", framed(b"line1\nline2\n"), "line1\nline2\n", 0, []),
    ("value ends at a zero byte", framed(b"abc\0def"), "abc\n", 0, []),
    ("empty framed value", framed(b""), "\n", 0, []),
    ("large framed value", framed(b"x" * 100000), "x" * 100000 + "\n", 0, []),
    ("large plain value", b"y" * 50000, "y" * 50000 + "\n", 0, []),
    ("close without reply", None, "", 1, [ACCESS_HINT]),
    ("frame shorter than announced", b"TRVD\x01" + struct.pack("<Q", 10) + b"abc", "", 1,
     ["Get value error: Message from 127.0.0.1 is shorter than expected 10 bytes. Message ignored.", ACCESS_HINT]),
]


def test_replies():
    for what, reply, stdout, status, messages in REPLY_CASES:
        code, out, err, agent = query(reply)
        failures.check(code == status, "%s: exit status %d, expected %d" % (what, code, status))
        failures.check(out == stdout, "%s: printed %r, expected %r" % (what, out[:200], stdout[:200]))
        # The connection layer may add a warning of its own before our lines.
        got = [m for m in error_messages(err) if not m.startswith("Warning: ")]
        failures.check(got == messages, "%s: messages %r, expected %r" % (what, got, messages))
        failures.check(agent.request == (KEY + "\n").encode(),
                       "%s: agent got %r, expected the key and a newline, unframed" % (what, agent.request))


# --- connecting --------------------------------------------------------------------------

def test_ports_and_source_address():
    # The port is read as a decimal integer of which the low 16 bits count.
    for what, make_text in (("port + 65536", lambda p: str(p + 65536)),
                            ("port + 3 * 65536", lambda p: str(p + 3 * 65536)),
                            ("negative port", lambda p: str(p - 65536)),
                            ("port with trailing text", lambda p: "%dabc" % p),
                            ("port with leading blank and sign", lambda p: " +%d" % p)):
        agent = FakeAgent(framed(b"1"))
        try:
            code, out, err = run_get(["-s", "127.0.0.1", "-p", make_text(agent.port), "-k", KEY])
        finally:
            agent.stop()
        failures.check(code == 0 and out == "1\n", "%s: status %d, printed %r, stderr %r" % (what, code, out, err))

    code, out, err, agent = query(framed(b"1"), ["-I", "127.0.0.1"])
    failures.check(code == 0 and out == "1\n" and agent.peer == "127.0.0.1",
                   "-I 127.0.0.1: status %d, printed %r, peer %r, stderr %r" % (code, out, agent.peer, err))

    code, out, err, agent = query(framed(b"1"), ["--source-address", "999.1.1.1"])
    messages = error_messages(err)
    failures.check(code == 1 and out == "" and messages == ["Get value error: invalid source IP address [999.1.1.1]"],
                   "bad source address: status %d, printed %r, messages %r" % (code, out, messages))
    failures.check(agent.connections == 0, "bad source address: the agent was reached")

    # The first -s, -k and -I given win, and repeating them is refused anyway; long names work as short ones.
    agent = FakeAgent(framed(b"long"))
    try:
        code, out, err = run_get(["--host", "127.0.0.1", "--port", str(agent.port), "--key", KEY])
    finally:
        agent.stop()
    failures.check(code == 0 and out == "long\n" and agent.request == (KEY + "\n").encode(),
                   "long options: status %d, printed %r, request %r" % (code, out, agent.request))

    port = closed_port()
    code, out, err = run_get(["-s", "127.0.0.1", "-p", str(port), "-k", KEY])
    messages = error_messages(err)
    prefix = "Get value error: cannot connect to [[127.0.0.1]:%d]: " % port
    failures.check(code == 1 and out == "" and len(messages) == 1 and messages[0].startswith(prefix),
                   "refused connection: status %d, printed %r, messages %r" % (code, out, messages))

    # Text that is not a number is port 0, where no connection can be made.
    code, out, err = run_get(["-s", "127.0.0.1", "-p", "none", "-k", KEY])
    messages = error_messages(err)
    failures.check(code == 1 and len(messages) == 1 and messages[0].startswith("Get value error: cannot connect to [[127.0.0.1]:0]"),
                   "port text 'none': status %d, messages %r" % (code, messages))


def test_tls_options():
    # A connect mode of "unencrypted" connects as without the option.
    code, out, err, agent = query(framed(b"1"), ["--tls-connect", "unencrypted"])
    failures.check(code == 0 and out == "1\n", "--tls-connect unencrypted: status %d, printed %r, stderr %r" % (code, out, err))

    # Settings that do not go together, or files that cannot be loaded, end the program
    # before it connects.
    cases = [
        (["--tls-connect", "cert", "--tls-ca-file", "ca", "--tls-cert-file", "c", "--tls-key-file", "k"],
         'ERROR: cannot parse CA certificate(s) in file "ca": '),
        (["--tls-connect", "psk", "--tls-psk-identity", "id", "--tls-psk-file", "f"], 'ERROR: cannot open file "f": '),
        (["--tls-connect", "CERT"], 'ERROR: invalid value of "--tls-connect" parameter'),
        (["--tls-ca-file", "ca"], 'ERROR: parameter "--tls-ca-file" is defined, but "--tls-cert-file" is not defined'),
        (["--tls-connect", "unencrypted", "--tls-psk-file", "f"],
         'ERROR: parameter "--tls-psk-file" is defined, but "--tls-psk-identity" is not defined'),
    ]
    for args, message in cases:
        code, out, err, agent = query(framed(b"1"), args)
        label = " ".join(args)
        messages = error_messages(err)
        failures.check(code == 1 and out == "", "%s: status %d, printed %r" % (label, code, out))
        failures.check(len(messages) == 1 and messages[0].startswith(message), "%s: messages %r" % (label, messages))
        failures.check(agent.connections == 0, "%s: the agent was reached" % label)


# --- command line ------------------------------------------------------------------------

USAGE_GROUPS = [
    ["-s host-name-or-IP", "[-p port-number]", "[-I IP-address]", "-k item-key"],
    ["-s host-name-or-IP", "[-p port-number]", "[-I IP-address]", "--tls-connect cert", "--tls-ca-file CA-file",
     "[--tls-crl-file CRL-file]", "[--tls-agent-cert-issuer cert-issuer]", "[--tls-agent-cert-subject cert-subject]",
     "--tls-cert-file cert-file", "--tls-key-file key-file", "-k item-key"],
    ["-s host-name-or-IP", "[-p port-number]", "[-I IP-address]", "--tls-connect psk",
     "--tls-psk-identity PSK-identity", "--tls-psk-file PSK-file", "-k item-key"],
    ["-h"],
    ["-V"],
]

# The usage of "tarvos_get", written out: the issuer word would make its line 79
# characters long, so it goes on a line of its own.
USAGE_TARVOS_GET = """usage:
  tarvos_get -s host-name-or-IP [-p port-number] [-I IP-address] -k item-key
  tarvos_get -s host-name-or-IP [-p port-number] [-I IP-address]
                --tls-connect cert --tls-ca-file CA-file
                [--tls-crl-file CRL-file]
                [--tls-agent-cert-issuer cert-issuer]
                [--tls-agent-cert-subject cert-subject]
                --tls-cert-file cert-file --tls-key-file key-file -k item-key
  tarvos_get -s host-name-or-IP [-p port-number] [-I IP-address]
                --tls-connect psk --tls-psk-identity PSK-identity
                --tls-psk-file PSK-file -k item-key
  tarvos_get -h
  tarvos_get -V
"""


def usage_text(name):
    """Lines hold at most 78 characters; wrapped words start after 16 spaces."""
    text = "usage:\n"
    for words in USAGE_GROUPS:
        line = "  " + name
        for word in words:
            if len(line) + 1 + len(word) > 78:
                text += line + "\n"
                line = " " * 15
            line += " " + word
        text += line + "\n"
    return text


PROGRAM = "tarvos_get" + programs.suffix
USAGE = usage_text(PROGRAM)
TRY_HELP = "Try '%s --help' for more information.\n" % PROGRAM


def repeated(short, name):
    if short:
        return 'option "-%s" or "--%s" specified multiple times' % (short, name)
    return 'option "--%s" specified multiple times' % name


BASE = ["-s", "127.0.0.1", "-k", KEY]
TLS_OPTIONS = ["tls-connect", "tls-ca-file", "tls-crl-file", "tls-agent-cert-issuer", "tls-agent-cert-subject",
               "tls-cert-file", "tls-key-file", "tls-psk-identity", "tls-psk-file"]

# (arguments, exit status, error messages, standard output)
OPTION_CASES = [
    ([], 1, [], USAGE),
    (["-s", "127.0.0.1"], 1, [], USAGE),
    (["-k", KEY], 1, [], USAGE),
    (["-p", "10050", "-I", "127.0.0.1"], 1, [], USAGE),
    (["extra"], 1, [], USAGE),
    # A missing -k is found before repeated options are looked at.
    (["-s", "a", "-s", "b"], 1, [], USAGE),
    (["--bogus"] + BASE, 1, [], USAGE),
    (BASE + ["-x"], 1, [], USAGE),
    (["-s"], 1, [], USAGE),
    (["-k", KEY, "-s"], 1, [], USAGE),
    (["-s", "a", "-s", "b", "-k", KEY], 1, [repeated("s", "host")], ""),
    (["--host", "a", "-s", "b", "-k", KEY], 1, [repeated("s", "host")], ""),
    (BASE + ["-p", "1", "--port", "2"], 1, [repeated("p", "port")], ""),
    (BASE + ["--key", "other"], 1, [repeated("k", "key")], ""),
    (BASE + ["-I", "127.0.0.1", "--source-address", "127.0.0.1"], 1, [repeated("I", "source-address")], ""),
    (BASE + ["--tls-psk-file", "a", "--tls-ca-file", "b", "--tls-psk-file", "c", "--tls-ca-file", "d"], 1,
     [repeated(None, "tls-ca-file"), repeated(None, "tls-psk-file")], ""),
    (["-k", "a", "-s", "h", "--tls-connect", "psk", "-k", "b", "-s", "h", "--tls-connect", "psk", "-p", "1", "-p", "2"],
     1, [repeated("s", "host"), repeated("p", "port"), repeated("k", "key"), repeated(None, "tls-connect")], ""),
    # Repeated options end the program before leftover arguments are looked at.
    (BASE + ["-s", "b", "extra"], 1, [repeated("s", "host")], ""),
    (BASE + ["one"], 1, ['invalid parameter "one"'], TRY_HELP),
    (["one"] + BASE + ["two"], 1, ['invalid parameter "one"', 'invalid parameter "two"'], TRY_HELP),
] + [(BASE + ["--" + name, "x", "--" + name, "y"], 1, [repeated(None, name)], "") for name in TLS_OPTIONS]


def test_option_checks():
    for args, status, messages, stdout in OPTION_CASES:
        code, out, err = run_get(args)
        label = " ".join(args) or "(no arguments)"
        failures.check(code == status, "%s: exit status %d, expected %d" % (label, code, status))
        failures.check(error_messages(err) == messages,
                       "%s: messages %r, expected %r (standard error %r)" % (label, error_messages(err), messages,
                                                                            err[:300]))
        failures.check(out == stdout, "%s: printed %r, expected %r" % (label, out[:300], stdout[:300]))


def test_usage_help_and_version():
    failures.check(usage_text("tarvos_get") == USAGE_TARVOS_GET, "usage model differs from the written-out usage")
    failures.check(all(len(line) <= 78 for line in USAGE.splitlines()), "usage has a line over 78 characters")

    for args in (["-h"], ["--help", "--bogus"], ["-h", "-s", "a", "-s", "b"], BASE + ["--help"]):
        code, out, err = run_get(args)
        label = " ".join(args)
        failures.check(code == 0, "%s: exit status %d" % (label, code))
        failures.check(out.startswith(USAGE + "\nGet data from Tarvos agent.\n\nGeneral options:\n"),
                       "%s: help starts wrongly: %r" % (label, out[:400]))
        for line in ("  -s --host host-name-or-IP  Specify host name or IP address of a host",
                     "                             (default: 10050)",
                     "  -I --source-address IP-address   Specify source IP address",
                     "  --tls-agent-cert-subject cert-subject   Allowed agent certificate subject",
                     "  --tls-psk-file PSK-file    Full pathname of a file containing the pre-shared",
                     "Example(s):"):
            failures.check(("\n" + line + "\n") in out, "%s: help lacks %r" % (label, line))
        # The examples name files where the platform keeps them; Linux shows no Windows path.
        folder = "C:\\tarvos\\tls\\" if programs.windows else "/etc/tarvos/tls/"
        for line in ("    --tls-connect cert --tls-ca-file %sca.crt \\" % folder,
                     "    --tls-cert-file %sget.crt \\" % folder, "    --tls-key-file %sget.key" % folder,
                     "    --tls-psk-file %sagent01.psk" % folder):
            failures.check(("\n" + line + "\n") in out, "%s: help lacks %r" % (label, line))
        if not programs.windows:
            failures.check("C:\\" not in out and "\\tarvos\\" not in out, "%s: Windows paths in the help" % label)
        tail = out.split("\n")[-5:]
        failures.check(tail[0] == "" and all("<http" in t for t in tail[1:4]) and tail[4] == "",
                       "%s: help does not end with the three address lines: %r" % (label, tail))
        failures.check(err == "", "%s: unexpected standard error %r" % (label, err))

    for args in (["-V"], ["--version", "extra"], ["-V", "-h"]):
        code, out, err = run_get(args)
        lines = out.split("\n")
        label = " ".join(args)
        failures.check(code == 0, "%s: exit status %d" % (label, code))
        failures.check(lines[0] == "tarvos_get (SOLENTA TRV) 3.0.15-1", "%s: first line %r" % (label, lines[0]))
        failures.check(len(lines) > 2 and lines[1].startswith("Revision 78010 26 February 2018, compilation time: ")
                       and lines[2] == "", "%s: revision lines %r" % (label, lines[1:3]))

    # An unknown option ends at once, even before a later -h.
    code, out, _ = run_get(["--bogus", "-h"])
    failures.check(code == 1 and out == USAGE, "--bogus -h: status %d, printed %r" % (code, out[:200]))


test_option_checks()
test_usage_help_and_version()
test_replies()
test_ports_and_source_address()
test_tls_options()
failures.finish()
