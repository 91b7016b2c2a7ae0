"""File names and texts outside ASCII on the command lines and in the configuration.
The agent, started with -c on a path holding é, with LogFile on such a path and the
smallest LogFileSize, starts, writes its log under the right name and rotates it,
and reads its pre-shared key file from such a path; tarvos_get sends a key naming
such a file (and reads its own key file from such a path); tarvos_sender reads an
input file of such a name and sends such values. Names and keys travel as UTF-8."""
import json
import os
import socket
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import (Failures, Programs, Started, file_text, framed, free_port, read_frame, stop_process,  # noqa: E402
                     wait_listening)

programs = Programs()
failures = Failures()
START_SECONDS = 120
PSK_IDENTITY = "non-ascii-psk"
PSK = "7c4e1dc1a2f6b5b0e7d19a0c3f5a4b8e2d6c9f1a0b3e5d7c9a1f3b5d7e9c0a2b"
OLD_LOG_SIZE = 1048576 + 1  # over LogFileSize=1: the first line rotates the file


def passive(port, key):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(framed(key.encode("utf-8")))
        return read_frame(sock)


def test_agent_and_get(folder):
    conf = os.path.join(folder, "agent\u00e9.conf")
    log = os.path.join(folder, "agent\u00e9.log")
    psk_file = os.path.join(folder, "cl\u00e9.psk")
    port = free_port()
    with open(log, "wb") as f:
        f.write(b"x" * (OLD_LOG_SIZE - 1) + b"\n")
    with open(psk_file, "w") as f:
        f.write(PSK + "\n")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("\n".join(["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "StartAgents=1",
                           "Hostname=utf8-host", "LogType=file", "LogFile=" + programs.native_path(log),
                           "LogFileSize=1", "TLSAccept=unencrypted,psk", "TLSPSKIdentity=" + PSK_IDENTITY,
                           "TLSPSKFile=" + programs.native_path(psk_file)]) + "\n")

    agent = Started(programs.command(programs.path("tarvos_agentd"), ["-c", programs.native_path(conf), "-f"]),
                    dict(os.environ, WINEDEBUG="-all"))
    try:
        listening = wait_listening(agent.proc, port, START_SECONDS)
        failures.check(listening, "the agent did not start with -c %r:\n%s" % (conf, file_text(log)[-1500:]))
        if not listening:
            return
        # The key names the configuration file: found only when the name arrived whole.
        exists_key = "vfs.file.exists[%s]" % programs.native_path(conf)
        failures.check(passive(port, exists_key) == b"1", "agent: %s is not 1" % exists_key)

        get = ["-s", "127.0.0.1", "-p", str(port), "-k", exists_key]
        code, out, err = programs.run("tarvos_get", get)
        failures.check(code == 0 and out.strip() == "1", "tarvos_get %s: %r %r %r" % (exists_key, code, out, err))
        psk_args = ["--tls-connect", "psk", "--tls-psk-identity", PSK_IDENTITY,
                    "--tls-psk-file", programs.native_path(psk_file)]
        code, out, err = programs.run("tarvos_get", get + psk_args)
        failures.check(code == 0 and out.strip() == "1",
                       "tarvos_get with the key file %r: %r %r %r" % (psk_file, code, out, err))
    finally:
        status = stop_process(agent.proc, 60)
        agent.finish(0)
    failures.check(status == 0, "agent: exit status %r" % status)

    names = sorted(os.listdir(folder))
    expected = sorted(["agent\u00e9.conf", "agent\u00e9.log", "agent\u00e9.log.old", "cl\u00e9.psk"])
    failures.check(names == expected, "files %r, expected %r (a name was garbled)" % (names, expected))
    old = log + ".old"
    failures.check(os.path.exists(old) and os.path.getsize(old) == OLD_LOG_SIZE,
                   "the log was not rotated to %r" % old)
    text = file_text(log)
    for line in ("Starting Tarvos Agent [utf8-host].", "using configuration file: " + programs.native_path(conf),
                 "Tarvos Agent stopped. Tarvos "):
        failures.check(line in text, "log: no line %r in:\n%s" % (line, text[-1500:]))


class FakeTrapper:
    """Answers every framed request with success and keeps the requests."""

    def __init__(self):
        self.requests = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", free_port()))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(30)
                payload = read_frame(conn)
                if payload is None:
                    continue
                request = json.loads(payload.decode("utf-8"))
                self.requests.append(request)
                count = len(request.get("data", []))
                info = "processed: %d; failed: 0; total: %d; seconds spent: 0.000001" % (count, count)
                conn.sendall(framed(json.dumps({"response": "success", "info": info}).encode()))

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


def test_sender(folder):
    # Also a character that a Western ANSI code page lacks.
    input_file = os.path.join(folder, "valeurs-\u00e9t\u00e9-\u0436.txt")
    with open(input_file, "w", encoding="utf-8") as f:
        f.write("- trap.file caf\u00e9\n")
    trapper = FakeTrapper()
    try:
        base = ["-z", "127.0.0.1", "-p", str(trapper.port), "-s", "utf8-host"]
        code, out, err = programs.run("tarvos_sender", base + ["-i", programs.native_path(input_file)])
        failures.check(code == 0, "tarvos_sender -i %r: %r %r %r" % (input_file, code, out, err))
        code, out, err = programs.run("tarvos_sender", base + ["-k", "trap.\u00e9", "-o", "\u00e9t\u00e9"])
        failures.check(code == 0, "tarvos_sender -k -o: %r %r %r" % (code, out, err))
    finally:
        trapper.stop()
    values = [(d.get("key"), d.get("value")) for r in trapper.requests for d in r.get("data", [])]
    expected = [("trap.file", "caf\u00e9"), ("trap.\u00e9", "\u00e9t\u00e9")]
    failures.check(values == expected, "tarvos_sender sent %r, expected %r" % (values, expected))


def main():
    with tempfile.TemporaryDirectory(prefix="trv-\u00e9-") as root:
        agent_folder = os.path.join(root, "agent")
        sender_folder = os.path.join(root, "sender")
        os.makedirs(agent_folder)
        os.makedirs(sender_folder)
        test_agent_and_get(agent_folder)
        test_sender(sender_folder)
    failures.finish()


main()
