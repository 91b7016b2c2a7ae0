"""tarvos_sender against a fake trapper: options, input parsing, batches, replies and statuses."""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, error_messages, normalise  # noqa: E402

programs = Programs()
failures = Failures()

# Wine can take a while to start a program the first time.
WAIT_SECONDS = 120
SUCCESS_REPLY = {"response": "success", "info": "processed: %d; failed: 0; total: %d; seconds spent: 0.000001"}
TEMP = tempfile.mkdtemp(prefix="trv_sender_")


def framed(payload):
    return b"TRVD\x01" + struct.pack("<Q", len(payload)) + payload


def read_exact(conn, size):
    data = b""
    for _ in range(100000):
        if len(data) >= size:
            break
        chunk = conn.recv(min(65536, size - len(data)))
        if not chunk:
            break
        data += chunk
    return data


class FakeTrapper:
    """Accepts framed "sender data" requests on a loopback address and answers each.

    `reply` is a function of the request's value count giving the reply object (or
    raw bytes). Every request is kept, decoded, in `requests` with its arrival time.
    """

    def __init__(self, reply=None, family=socket.AF_INET, address="127.0.0.1", port=0):
        self.reply = reply or (lambda n: {"response": "success",
                                          "info": SUCCESS_REPLY["info"] % (n, n)})
        self.requests = []
        self.arrivals = []
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind((address, port))
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        deadline = time.monotonic() + 4 * WAIT_SECONDS
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(30)
                header = read_exact(conn, 13)
                if len(header) < 13 or header[:5] != b"TRVD\x01":
                    continue
                payload = read_exact(conn, struct.unpack("<Q", header[5:])[0])
                request = json.loads(payload.decode("utf-8"))
                self.requests.append(request)
                self.arrivals.append(time.monotonic())
                reply = self.reply(len(request.get("data", [])))
                body = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
                conn.sendall(framed(body))

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


def write_file(name, text):
    path = os.path.join(TEMP, name)
    with open(path, "w", newline="\n") as f:
        f.write(text)
    return path


def run_sender(args, input_text=None):
    code, out, err = programs.run("tarvos_sender", args, timeout=WAIT_SECONDS, input_text=input_text)
    failures.check("Sanitizer" not in err and "runtime error:" not in err,
                   "%s: sanitizer report: %s" % (" ".join(args), err[:2000]))
    return code, out, err


def data_of(requests):
    return [[(d["host"], d["key"], d["value"]) + ((d["clock"],) if "clock" in d else ()) for d in r["data"]]
            for r in requests]


SENT_ONE = "sent: 1; skipped: 0; total: 1\n"
FAILED = "Sending failed. Use option -vv for more detailed output.\n"

# Input-file cases: (name, extra options, input, exit status, stdout end, stderr messages, batches sent).
INPUT_CASES = [
    ("plain line", [], "h1 k1 v1\n", 0, SENT_ONE, [], [[("h1", "k1", "v1")]]),
    ("unquoted value keeps its spaces", [], "h1 k1 several words  here  \n", 0, SENT_ONE, [],
     [[("h1", "k1", "several words  here  ")]]),
    ("quoted fields and escapes", [], '"my host" "key[a b]" "say \\"hi\\"\\nthere \\\\ \\x"\n', 0, SENT_ONE, [],
     [[("my host", "key[a b]", 'say "hi"\nthere \\ \\x')]]),
    ("tabs separate fields", [], "h1\t\tk1\tv1\r\n", 0, SENT_ONE, [], [[("h1", "k1", "v1")]]),
    ("last line without newline", [], "h1 k1 v1\nh2 k2 v2", 0, "sent: 2; skipped: 0; total: 2\n", [],
     [[("h1", "k1", "v1"), ("h2", "k2", "v2")]]),
    ("default host", ["-s", "dflt"], "- k1 v1\n", 0, SENT_ONE, [], [[("dflt", "k1", "v1")]]),
    ("dash without default host", [], "- k1 v1\n", 1, FAILED,
     ["ERROR: [line 1] '-' encountered as 'Hostname', but no default hostname was specified"], []),
    ("text after quoted value", [], 'h1 k1 "v1" extra\n', 1, FAILED, ["ERROR: [line 1] too many parameters"], []),
    ("quote not followed by a blank", [], 'h1 k1 "v1"x\n', 1, FAILED, ["ERROR: [line 1] 'Key value' required"], []),
    ("unterminated quoted host", [], '"h1 k1 v1\n', 1, FAILED, ["ERROR: [line 1] 'Hostname' required"], []),
    ("empty line stops the run", [], "h1 k1 v1\n\nh2 k2 v2\n", 1, FAILED, ["ERROR: [line 2] 'Hostname' required"],
     []),
    ("blank line", [], "   \t\n", 1, FAILED, ["ERROR: [line 1] 'Hostname' required"], []),
    ("host only", [], "h1\n", 1, FAILED, ["ERROR: [line 1] 'Key' required"], []),
    ("no value", [], "h1 k1   \n", 1, FAILED, ["ERROR: [line 1] 'Key value' required"], []),
    ("time stamps", ["-T"], "h1 k1 0 v1\nh2 k2 2147483647 v 2\n", 0, "sent: 2; skipped: 0; total: 2\n", [],
     [[("h1", "k1", "v1", 0), ("h2", "k2", "v 2", 2147483647)]]),
    ("time stamp out of range", ["-T", "-v"], "h1 k1 2147483648 v1\n", 1, FAILED,
     ["Warning: [line 1] invalid 'Timestamp' value detected"], []),
    ("time stamp not a number", ["-T", "-v"], "h1 k1 12a v1\n", 1, FAILED,
     ["Warning: [line 1] invalid 'Timestamp' value detected"], []),
    ("time stamp missing", ["-T"], "h1 k1\n", 1, FAILED, ["ERROR: [line 1] 'Timestamp' required"], []),
    ("value missing after time stamp", ["-T"], "h1 k1 5\n", 1, FAILED, ["ERROR: [line 1] 'Key value' required"],
     []),
]


def check_input_cases():
    for name, extra, text, status, out_end, messages, batches in INPUT_CASES:
        server = FakeTrapper()
        path = programs.native_path(write_file("input.txt", text))
        code, out, err = run_sender(["-z", "127.0.0.1", "-p", str(server.port), "-i", path] + extra)
        server.stop()
        failures.check(code == status, "%s: status %d, expected %d (%s)" % (name, code, status, err))
        failures.check(out.endswith(out_end), "%s: stdout %r" % (name, out))
        failures.check(error_messages(err) == messages, "%s: messages %r" % (name, error_messages(err)))
        failures.check(data_of(server.requests) == batches, "%s: sent %r" % (name, data_of(server.requests)))
        if "-T" in extra and server.requests:
            top = server.requests[0]
            failures.check(list(top) == ["request", "data", "clock", "ns"] and top["clock"] > 1600000000
                           and 0 <= top["ns"] <= 999999999, "%s: request clock %r" % (name, top))
        elif server.requests:
            failures.check(list(server.requests[0]) == ["request", "data"]
                           and server.requests[0]["request"] == "sender data",
                           "%s: request members %r" % (name, list(server.requests[0])))


def check_batches_of_250():
    server = FakeTrapper()
    text = "".join("h k%d %d\n" % (i, i) for i in range(251))
    code, out, err = run_sender(["-z", "127.0.0.1", "-p", str(server.port), "-i", "-"], input_text=text)
    server.stop()
    failures.check(code == 0 and out.endswith("sent: 251; skipped: 0; total: 251\n"), "251 lines: %d %r" % (code, out))
    failures.check([len(r["data"]) for r in server.requests] == [250, 1],
                   "251 lines: batches %r" % [len(r["data"]) for r in server.requests])
    failures.check(out.count('info from server: "processed: 250; failed: 0') == 1, "251 lines: info %r" % out)

    # A failure in the second batch: the first stays sent, the second is not sent.
    server = FakeTrapper()
    text = "".join("h k %d\n" % i for i in range(260)) + "\n"
    code, out, err = run_sender(["-z", "127.0.0.1", "-p", str(server.port), "-i", "-"], input_text=text)
    server.stop()
    failures.check(code == 1 and [len(r["data"]) for r in server.requests] == [250],
                   "error in second batch: %d %r" % (code, [len(r["data"]) for r in server.requests]))


def single(port, extra=()):
    return ["-z", "127.0.0.1", "-p", str(port), "-s", "h", "-k", "k", "-o", "v"] + list(extra)


def check_replies():
    cases = [
        ("failed count", {"response": "success", "info": "processed: 0; failed: 1; total: 1; seconds spent: 0.1"},
         [], 2, 'info from server: "processed: 0; failed: 1; total: 1; seconds spent: 0.1"\n' + SENT_ONE, []),
        ("no info", {"response": "success"}, [], 0, SENT_ONE, []),
        ("other response", {"response": "failed", "info": "x"}, ["-v"], 1, FAILED,
         ['Warning: incorrect answer from server [{"response": "failed", "info": "x"}]']),
        ("not json", b"garbage", ["-v"], 1, FAILED, ["Warning: incorrect answer from server [garbage]"]),
        ("debug verbosity", {"response": "nope"}, ["-vv"], 1, "Sending failed.\n", None),
    ]
    for name, reply, extra, status, out, messages in cases:
        server = FakeTrapper(lambda n, r=reply: r)
        code, got_out, err = run_sender(single(server.port, extra))
        server.stop()
        failures.check(code == status and got_out == out, "reply %s: %d %r %s" % (name, code, got_out, err))
        if messages is not None:
            failures.check(error_messages(err) == messages, "reply %s: %r" % (name, error_messages(err)))
        failures.check(data_of(server.requests) == [[("h", "k", "v")]], "reply %s: sent %r" % (name, server.requests))

    # Once a batch reported failed values, later clean batches keep status 2.
    replies = iter([{"response": "success", "info": "processed: 249; failed: 1; total: 250"},
                    {"response": "success", "info": "processed: 1; failed: 0; total: 1"}])
    server = FakeTrapper(lambda n: next(replies))
    text = "".join("h k %d\n" % i for i in range(251))
    code, out, err = run_sender(["-z", "127.0.0.1", "-p", str(server.port), "-i", "-"], input_text=text)
    server.stop()
    failures.check(code == 2 and out.endswith("sent: 251; skipped: 0; total: 251\n"), "status 2 kept: %d %r" % (code, out))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_connection_failures():
    code, out, err = run_sender(single(80))
    failures.check(code == 1 and out == FAILED and error_messages(err) == [
        "ERROR: Incorrect port number [80]. Allowed [1024:65535]"], "port 80: %d %r %r" % (code, out, err))
    code, out, err = run_sender(single(free_port(), ["-vv"]))
    failures.check(code == 1 and out == "Sending failed.\n"
                   and any(m.startswith("DEBUG: send value error: ") for m in error_messages(err)),
                   "refused: %d %r %r" % (code, out, err))
    path = programs.native_path(os.path.join(TEMP, "missing.txt"))
    code, out, err = run_sender(["-z", "127.0.0.1", "-i", path])
    failures.check(code == 1 and out == FAILED and len(error_messages(err)) == 1
                   and error_messages(err)[0].startswith("ERROR: cannot open [%s]: " % path),
                   "missing input: %d %r %r" % (code, out, err))


def ipv6_available():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def check_config_file():
    if ipv6_available():
        try:
            server = FakeTrapper(family=socket.AF_INET6, address="::1")
        except OSError:
            server = None
        if server is not None:
            conf = write_file("agentd.conf", "Hostname=confhost\nServerActive=[::1]:%d,127.0.0.1:1\nUnknownParam=1\n"
                              % server.port)
            code, out, err = run_sender(["-c", programs.native_path(conf), "-k", "k", "-o", "v"])
            server.stop()
            failures.check(code == 0 and data_of(server.requests) == [[("confhost", "k", "v")]],
                           "ServerActive IPv6: %d %r %r" % (code, out, err))
    else:
        print("IPv6 loopback not available; bracketed ServerActive case skipped")

    # -z replaces the whole first ServerActive entry, its port too: the listed port gets nothing.
    server = FakeTrapper()
    conf = write_file("agentd1.conf", "Hostname=confhost\nServerActive=127.0.0.1:%d\n" % server.port)
    code, out, err = run_sender(["-c", programs.native_path(conf), "-z", "127.0.0.2", "-k", "k", "-o", "v"])
    server.stop()
    failures.check(not server.requests, "-z keeps the ServerActive port: %r" % server.requests)

    # ...and the default port is used (checked when 10051 is free here).
    try:
        server = FakeTrapper(port=10051)
    except OSError:
        server = None
        print("port 10051 busy; -z override case skipped")
    if server is not None:
        conf = write_file("agentd2.conf", "Hostname=confhost\nServerActive=[::1]:10052,127.0.0.2\n")
        code, out, err = run_sender(["-c", programs.native_path(conf), "-z", "127.0.0.1", "-s", "cli", "-k", "k",
                                     "-o", "v"])
        server.stop()
        failures.check(code == 0 and data_of(server.requests) == [[("cli", "k", "v")]],
                       "-z over ServerActive: %d %r %r" % (code, out, err))

    # ServerActive port used when -p is absent; -p wins otherwise.
    server = FakeTrapper()
    conf = write_file("agentd3.conf", "Hostname=confhost\nServerActive=127.0.0.1:%d\n" % server.port)
    code, out, err = run_sender(["-c", programs.native_path(conf), "-i", "-"], input_text="- k v\n")
    failures.check(code == 0 and data_of(server.requests) == [[("confhost", "k", "v")]],
                   "ServerActive port: %d %r %r" % (code, out, err))
    code, out, err = run_sender(["-c", programs.native_path(conf), "-p", str(free_port()), "-k", "k", "-o", "v"])
    server.stop()
    failures.check(code == 1 and len(server.requests) == 1, "-p over ServerActive port: %d %r" % (code, out))

    cases = [
        ("bad address", "ServerActive=[::1\n", 1,
         ['error parsing "ServerActive" option: address "[::1" is invalid']),
        ("no server", "Hostname=x\n", 1, ["ERROR: 'ServerActive' parameter required"]),
        ("empty server", "ServerActive=\n", 1, ["ERROR: 'ServerActive' parameter required"]),
    ]
    for name, text, status, messages in cases:
        conf = write_file("agentd4.conf", text)
        code, out, err = run_sender(["-c", programs.native_path(conf), "-k", "k", "-o", "v"])
        failures.check(code == status and error_messages(err) == messages, "config %s: %d %r" % (name, code, err))
    code, out, err = run_sender(["-c", programs.native_path(os.path.join(TEMP, "none.conf")), "-k", "k", "-o", "v"])
    failures.check(code == 1 and "sent:" not in out, "missing config file: %d %r %r" % (code, out, err))


def check_single_value_defaults():
    # With -c but no host anywhere, the single value has no host.
    conf = write_file("agentd5.conf", "ServerActive=127.0.0.1:%d\n" % free_port())
    code, out, err = run_sender(["-c", programs.native_path(conf), "-k", "k", "-o", "v", "-v"])
    failures.check(code == 1 and out == FAILED and error_messages(err) == ["Warning: 'Hostname' parameter required"],
                   "no host: %d %r %r" % (code, out, err))


# The program names itself by its file name, ".exe" included on Windows.
PROGRAM = "tarvos_sender" + programs.suffix
USAGE_START = "usage:\n  %s [-v] -z server [-p port] [-I IP-address] -s host -k key\n" % PROGRAM


def check_options():
    mutually = ["too few or mutually exclusive options used"]
    cases = [
        (["-z", "a", "-s", "h", "-k", "k"], mutually, True),
        (["-z", "a"], mutually, True),
        (["-z", "a", "-s", "h", "-k", "k", "-o", "v", "-T"], mutually, True),
        (["-z", "a", "-s", "h", "-k", "k", "-o", "v", "-r"], mutually, True),
        (["-z", "a", "-i", "f", "-k", "k"], mutually, True),
        (["-z", "a", "-i", "f", "-o", "v"], mutually, True),
        (["-c", "f", "-i", "f", "-k", "k"], mutually, True),
        (["-c", "f", "-k", "k"], mutually, True),
        (["-c", "f", "-k", "k", "-o", "v", "-T"], mutually, True),
        (["-c", "f", "-k", "k", "-o", "v", "-r"], mutually, True),
        (["-s", "h", "-k", "k", "-o", "v"], ["either '-c' or '-z' option must be specified"], True),
        (["-z", "a", "-z", "b", "-s", "h", "-k", "k", "-o", "v"],
         ['option "-z" or "--tarvos-server" specified multiple times'], False),
        (["-vvv", "-z", "a", "-s", "h", "-k", "k", "-o", "v"],
         ['option "-v" or "--verbose" specified more than 2 times'], False),
        (["--tls-psk-file", "a", "--tls-psk-file", "b", "-z", "a", "-s", "h", "-k", "k", "-o", "v"],
         ['option "--tls-psk-file" specified multiple times'], False),
        (["-z", "a", "-s", "h", "-k", "k", "-o", "v", "extra", "more"],
         ['invalid parameter "extra"', 'invalid parameter "more"'], False),
        (["--bogus"], None, True),
    ]
    for args, messages, usage in cases:
        code, out, err = run_sender(args)
        failures.check(code == 1, "%s: status %d" % (args, code))
        if messages is not None:
            failures.check(error_messages(err) == messages, "%s: messages %r" % (args, error_messages(err)))
        failures.check(out.startswith(USAGE_START) == usage, "%s: usage %r" % (args, out[:200]))
        if args[0] == "-s":
            failures.check(out.endswith("Try '%s --help' for more information.\n" % PROGRAM), "%s: %r" % (args, out))

    code, out, err = run_sender(["-h"])
    failures.check(code == 0 and out.startswith(USAGE_START)
                   and "\nUtility for sending monitoring data to Tarvos server or proxy.\n" in out,
                   "help: %d" % code)
    widths = [len(line) for line in out.split("\n\n")[0].splitlines()]
    failures.check(max(widths) <= 78, "usage wider than 78: %r" % widths)
    usage_blocks = out.split("\n\n")[0].count("\n  %s " % PROGRAM)
    failures.check(usage_blocks == 14, "usage blocks: %d" % usage_blocks)
    # The examples name files where the platform keeps them; Linux shows no Windows path.
    folder = "C:\\tarvos\\tls\\" if programs.windows else "/etc/tarvos/tls/"
    for line in ("    --tls-connect cert --tls-ca-file %sca.crt \\" % folder,
                 "    --tls-cert-file %ssender.crt \\" % folder, "    --tls-key-file %ssender.key" % folder,
                 "    --tls-psk-file %sagentd.psk" % folder):
        failures.check(("\n" + line + "\n") in out, "help lacks %r" % line)
    if not programs.windows:
        failures.check("C:\\" not in out and "\\tarvos\\" not in out, "Windows paths in the help")
    code, out, err = run_sender(["-V"])
    failures.check(code == 0 and out.startswith("tarvos_sender "), "version: %d %r" % (code, out))


def check_real_time():
    server = FakeTrapper()
    env = dict(os.environ, WINEDEBUG="-all")
    proc = subprocess.Popen(programs.command(programs.path("tarvos_sender"),
                                             ["-z", "127.0.0.1", "-p", str(server.port), "-r", "-i", "-"]),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        delays = []
        for i in range(3):
            written = time.monotonic()
            proc.stdin.write(b"h k%d v%d\n" % (i, i))
            proc.stdin.flush()
            deadline = written + WAIT_SECONDS
            while len(server.requests) <= i and time.monotonic() < deadline:
                time.sleep(0.01)
            if len(server.requests) > i:
                delays.append(server.arrivals[i] - written)
        # The first line also waits for the program to start (slow under Wine).
        failures.check(len(delays) == 3 and all(d < 0.5 for d in delays[1:]),
                       "real time: delays %r" % delays)
        out, err = proc.communicate(timeout=WAIT_SECONDS)  # closes standard input
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        server.stop()
    failures.check(proc.returncode == 0 and normalise(out).endswith("sent: 3; skipped: 0; total: 3\n"),
                   "real time: %r %r" % (proc.returncode, normalise(out)))
    failures.check(data_of(server.requests) == [[("h", "k%d" % i, "v%d" % i)] for i in range(3)],
                   "real time: sent %r" % data_of(server.requests))


check_options()
check_input_cases()
check_batches_of_250()
check_replies()
check_connection_failures()
check_config_file()
check_single_value_defaults()
check_real_time()
failures.finish()
