"""Shared pieces of the black-box tests: finding and running the real programs.

Every test script is started by CTest with --bin-dir (the folder of tarvos_agentd),
--exe-suffix (".exe" for Windows), --emulator (the Wine loader for Windows, else empty)
and --port-base (the first of the loopback ports reserved for the script).
"""
import argparse
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PROGRAM_DIRS = {"tarvos_agentd": "tarvos_agent", "tarvos_sender": "tarvos_sender", "tarvos_get": "tarvos_get"}


class Programs:
    def __init__(self, argv=None):
        parser = argparse.ArgumentParser()
        parser.add_argument("--bin-dir", required=True)
        parser.add_argument("--exe-suffix", default="")
        parser.add_argument("--emulator", default="")
        parser.add_argument("--port-base", type=int)
        args, self.extra = parser.parse_known_args(argv)
        self.agent_dir = args.bin_dir
        self.suffix = args.exe_suffix
        self.emulator = [args.emulator] if args.emulator else []
        self.windows = self.suffix == ".exe"

    def path(self, program):
        src = os.path.dirname(self.agent_dir)
        return os.path.join(src, PROGRAM_DIRS[program], program + self.suffix)

    def command(self, executable, args):
        return self.emulator + [executable] + list(args)

    def run(self, program_or_path, args, timeout=180, input_text=None):
        """Runs a program to its end; returns (exit status, stdout, stderr) with LF line ends.

        The bound is generous: print mode evaluates every key, and under Wine on a busy
        machine the WMI queries and one-shot counter readings alone take tens of seconds."""
        executable = program_or_path if os.path.sep in program_or_path else self.path(program_or_path)
        started = Started(self.command(executable, args), dict(os.environ, WINEDEBUG="-all"), input_text)
        try:
            started.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            # What it printed before it stopped, and where its threads wait, show where it hung.
            stacks = self.wine_stacks(os.path.basename(executable)) if self.emulator else ""
            _, out, err = started.finish(0)
            raise RuntimeError("%s %s did not end within %d s; the end of its output:\n%s\nof its errors:\n%s%s"
                               % (os.path.basename(executable), " ".join(args), timeout,
                                  out.replace("\r\n", "\n")[-3000:], err.replace("\r\n", "\n")[-1000:],
                                  stacks)) from None
        code, out, err = started.finish(0)
        return code, out.replace("\r\n", "\n"), err.replace("\r\n", "\n")

    def wine_stacks(self, program):
        """The call stacks of every thread of a hung program under Wine, from its debugger."""
        try:
            dump = subprocess.run(self.emulator + ["winedbg", "--command", "bt all"], capture_output=True,
                                  timeout=60, env=dict(os.environ, WINEDEBUG="-all")).stdout
        except (OSError, subprocess.TimeoutExpired) as error:
            return "\nno call stacks: %s" % error
        # "Backtracing for thread <id> in process <id> (<path>):" opens each thread's stack.
        blocks = re.split(r"\n(?=Backtracing for thread )", normalise(dump))
        own = ["\n".join(block.split("\n")[:16]) for block in blocks
               if block.startswith("Backtracing") and program in block.split("\n", 1)[0]]
        return "\nits threads (innermost calls first):\n" + ("\n".join(own) if own else "(none found)")

    def native_path(self, path):
        """A path as the program sees it: Wine maps the Linux root to drive Z:."""
        if not self.windows:
            return path
        return "Z:" + os.path.abspath(path).replace("/", "\\")


def normalise(data):
    return data.decode("utf-8", "replace").replace("\r\n", "\n")


ERROR_LINE = re.compile(r"^(?P<program>[^ ]+) \[(?P<thread>\d+)\]: (?P<message>.*)$")


def error_messages(stderr):
    """The messages of the error print lines ("<program> [<thread>]: <message>")."""
    messages = []
    for line in stderr.splitlines():
        match = ERROR_LINE.match(line)
        if match:
            messages.append(match.group("message"))
    return messages


class Failures:
    """Collects failed checks so that one run reports every broken case."""

    def __init__(self):
        self.items = []

    def check(self, condition, what):
        if not condition:
            self.items.append(what)
            print("FAIL: " + what, file=sys.stderr)

    def finish(self):
        if self.items:
            print("%d check(s) failed" % len(self.items), file=sys.stderr)
            sys.exit(1)
        print("all checks passed")
        sys.exit(0)


PORT_BLOCK = 100
_handed_out = set()
_handed_out_lock = threading.Lock()


def _port_base():
    """The first port of this script's block (--port-base, given by CTest), or None."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--port-base", type=int)
    args, _ = parser.parse_known_args()
    return args.port_base


def free_port():
    """A free loopback port within the range ListenPort accepts (1024 to 32767).

    Under CTest each script has a block of ports no other script uses, and no port
    is handed out twice, so a port chosen here is still free when the agent or fake
    server it is meant for binds it a few seconds later. Run by hand, without a
    block, a random port is taken."""
    base = _port_base()
    candidates = range(base, base + PORT_BLOCK) if base else random.sample(range(20000, 32000), 200)
    with _handed_out_lock:  # the scenarios of one script pick ports from several threads
        for port in candidates:
            if port in _handed_out:
                continue
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
            _handed_out.add(port)
            return port
    raise RuntimeError("no free port")


FRAME_HEADER = struct.Struct("<4sBQ")


def read_all(sock, limit_seconds):
    """Everything the peer sends until it closes (or the time limit passes)."""
    sock.settimeout(limit_seconds)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def framed(payload):
    """One framed message holding `payload` (bytes)."""
    return FRAME_HEADER.pack(b"TRVD", 1, len(payload)) + payload


def read_exact(sock, size):
    """`size` bytes from the socket, or fewer when the peer closes first."""
    data = b""
    for _ in range(100000):
        if len(data) >= size:
            break
        chunk = sock.recv(min(65536, size - len(data)))
        if not chunk:
            break
        data += chunk
    return data


def read_frame(sock):
    """The payload of one framed message, or None when the peer closed before a whole
    header came."""
    header = read_exact(sock, FRAME_HEADER.size)
    if len(header) < FRAME_HEADER.size:
        return None
    return read_exact(sock, FRAME_HEADER.unpack(header)[2])


def payload_of(reply):
    """The payload of one framed reply, or None when it is not one."""
    if len(reply) < FRAME_HEADER.size:
        return None
    magic, version, length = FRAME_HEADER.unpack(reply[:FRAME_HEADER.size])
    if magic != b"TRVD" or version != 1 or len(reply) != FRAME_HEADER.size + length:
        return None
    return reply[FRAME_HEADER.size:]


def wait_listening(proc, port, limit_seconds):
    """True once 127.0.0.1:port accepts a connection; False when the process ends first or time runs out."""
    end = time.time() + limit_seconds
    while time.time() < end and proc.poll() is None:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.2)
    return False


class Started:
    """A program started in the background, with `input_text` (if any) as its standard
    input. Its output goes to files, not pipes, and its end is the end of the process:
    under Wine a helper process that the program starts on the way (the desktop
    process) keeps its standard error open, and a pipe would not end with it."""

    def __init__(self, command, env=None, input_text=None):
        self.out_file = tempfile.TemporaryFile()
        self.err_file = tempfile.TemporaryFile()
        stdin = subprocess.DEVNULL
        if input_text is not None:
            stdin = tempfile.TemporaryFile()
            stdin.write(input_text.encode())
            stdin.seek(0)
        self.proc = subprocess.Popen(command, stdin=stdin, stdout=self.out_file, stderr=self.err_file, env=env)
        if input_text is not None:
            stdin.close()  # the program has its own copy

    def finish(self, limit_seconds):
        """Waits at most limit_seconds for the end, then kills the program: (exit status,
        or None when it had to be killed; standard output; standard error)."""
        try:
            code = self.proc.wait(timeout=limit_seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        texts = []
        for file in (self.out_file, self.err_file):
            file.seek(0)
            texts.append(file.read().decode(errors="replace"))
            file.close()
        return code, texts[0], texts[1]


def stop_process(proc, limit_seconds):
    """Ctrl+C (Wine turns the interrupt into the console event), then a kill once
    limit_seconds have passed; the exit status, or None when it had to be killed."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=limit_seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


def file_text(path):
    """A text file's content, "" when it does not exist (yet)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
