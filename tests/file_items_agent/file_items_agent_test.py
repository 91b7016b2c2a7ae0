"""The file items through a passive check of the real agent: values, messages,
digests equal to md5sum and cksum, and (on Linux) a FIFO that never delivers,
which must end in the time-out message without holding the listener."""
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, free_port, payload_of, read_all, wait_listening  # noqa: E402

programs = Programs()
failures = Failures()
NOT_SUPPORTED = b"TRV_NOTSUPPORTED\x00"


def ask(port, key, limit_seconds=30):
    """The payload of the agent's framed reply to one key, or None."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit_seconds) as sock:
        sock.sendall(key.encode() + b"\n")
        return payload_of(read_all(sock, limit_seconds))


def utility_first_word(command, path):
    if shutil.which(command) is None:
        return None
    out = subprocess.run([command, path], capture_output=True, timeout=60).stdout
    return out.split(b" ")[0]


def main():
    root = tempfile.mkdtemp(prefix="trv_file_items_agent_")
    lines = os.path.join(root, "lines.txt")
    with open(lines, "wb") as f:
        f.write(b"alpha=1\r\nbeta=22\nfoo bar\ngamma=333\r\n\r\n")
    data = os.path.join(root, "data.bin")
    with open(data, "wb") as f:
        f.write(bytes(((i * 7 + (i >> 10)) & 0xFF) for i in range(100000)))
    native = programs.native_path

    port = free_port()
    conf = os.path.join(root, "agent.conf")
    with open(conf, "w") as f:
        f.write("\n".join(["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "Hostname=h",
                           "LogType=file", "LogFile=" + native(os.path.join(root, "agent.log")),
                           "StartAgents=2", "Timeout=2"]) + "\n")
    env = dict(os.environ, WINEDEBUG="-all")
    proc = subprocess.Popen(programs.command(programs.path("tarvos_agentd"), ["-c", native(conf), "-f"]), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_listening(proc, port, 120):
            failures.check(False, "the agent did not listen")
            return
        q = lambda path: '"%s"' % native(path)  # noqa: E731
        cases = [
            ("vfs.file.size[%s]" % q(lines), str(os.path.getsize(lines)).encode()),
            ("vfs.file.exists[%s]" % q(lines), b"1"),
            ("vfs.file.exists[%s]" % q(root), b"0"),
            ("vfs.file.exists[%s]" % q(os.path.join(root, "missing")), b"0"),
            ("vfs.file.contents[%s]" % q(lines), b"alpha=1\r\nbeta=22\nfoo bar\ngamma=333"),
            ('vfs.file.regexp[%s,"([a-z]+)=([0-9]+)",,2,,\\2]' % q(lines), b"22"),
            ("vfs.file.regexp[%s,delta]" % q(lines), b""),
            ("vfs.file.regmatch[%s,gamma,,2,2]" % q(lines), b"0"),
            ("vfs.file.regmatch[%s,x,,5,3]" % q(lines), NOT_SUPPORTED + b"Start line must not exceed end line."),
            ("vfs.file.time[%s,birth]" % q(lines), NOT_SUPPORTED + b"Invalid second parameter."),
            ("vfs.file.md5sum[%s]" % q(data), hashlib.md5(open(data, "rb").read()).hexdigest().encode()),
            ("vfs.file.size[%s,x]" % q(lines), NOT_SUPPORTED + b"Too many parameters."),
        ]
        cksum = utility_first_word("cksum", data)
        if cksum is not None:
            cases.append(("vfs.file.cksum[%s]" % q(data), cksum))
        for key, expected in cases:
            got = ask(port, key)
            failures.check(got == expected, "%s: %r, expected %r" % (key, got, expected))

        if not programs.windows:
            fifo = os.path.join(root, "fifo")
            os.mkfifo(fifo)
            writer = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # a writer that never writes
            try:
                started = time.time()
                got = ask(port, "vfs.file.md5sum[%s]" % q(fifo))
                waited = time.time() - started
                failures.check(got == NOT_SUPPORTED + b"Timeout while processing item.", "silent FIFO: %r" % got)
                failures.check(waited < 20, "the silent FIFO held the check %.1f s (Timeout is 2)" % waited)
                print("silent FIFO answered in %.2f s" % waited)
                failures.check(ask(port, "agent.ping") == b"1", "the agent stopped answering after the FIFO")
            finally:
                os.close(writer)
    finally:
        if proc.poll() is None:
            proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


main()
failures.finish()
