"""Commands in the running agent over passive checks: system.run (wait, nowait, the
output limit, the time-out), user parameters with parameters, the refused special
characters, EnableRemoteCommands=0, and (Linux) no descriptor, thread or zombie left
behind after many commands."""
import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, file_text, free_port, stop_process, wait_listening  # noqa: E402

programs = Programs()
failures = Failures()
extra = argparse.ArgumentParser()
extra.add_argument("--helper", required=True)
HELPER = programs.native_path(extra.parse_args(programs.extra).helper)
HEADER = struct.Struct("<4sBQ")
NOTSUPPORTED = b"TRV_NOTSUPPORTED\x00"
SPECIAL = (b"Special characters \"\\, ', \", `, *, ?, [, ], {, }, ~, $, !, &, ;, (, ), <, >, |, #, @, 0x0a\" "
           b"are not allowed in the parameters.")
# Under Wine a command starts two programs (cmd and the helper), which can take
# seconds on a busy machine: the agent's Timeout must leave room for that.
TIMEOUT = 10 if programs.windows else 3


def query(port, key, limit_seconds=30):
    """The payload of the agent's framed reply to one key, or what came instead."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit_seconds) as sock:
        sock.sendall(key.encode() + b"\n")
        sock.shutdown(socket.SHUT_WR)
        data = b""
        for _ in range(100000):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    if len(data) >= HEADER.size and data[:5] == b"TRVD\x01" and HEADER.unpack(data[:HEADER.size])[2] == \
            len(data) - HEADER.size:
        return data[HEADER.size:]
    return b"<not framed> " + data[:200]


class Agent:
    def __init__(self, folder, port, lines):
        os.makedirs(folder)
        self.log = os.path.join(folder, "agent.log")
        conf = os.path.join(folder, "agent.conf")
        with open(conf, "w") as f:
            f.write("\n".join(["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port,
                               "Hostname=test-host", "LogType=file", "LogFile=" + programs.native_path(self.log),
                               "Timeout=%d" % TIMEOUT, "StartAgents=3"] + lines) + "\n")
        env = dict(os.environ, WINEDEBUG="-all")
        self.proc = subprocess.Popen(programs.command(programs.path("tarvos_agentd"),
                                                      ["-c", programs.native_path(conf), "-f"]),
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = port

    def wait_listening(self, limit_seconds=60):
        return wait_listening(self.proc, self.port, limit_seconds)

    def stop(self):
        return stop_process(self.proc, 30)

    def log_text(self):
        return file_text(self.log)


def helper(args):
    return HELPER + " " + args


def recorded_pid(path, limit_seconds=30):
    end = time.time() + limit_seconds
    while time.time() < end:
        try:
            with open(path) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            time.sleep(0.1)
    return None


def linux_process_running(pid):
    """True while the (Linux) process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return False
    return text[text.rindex(")") + 2] != "Z"


def wait_gone(pid, limit_seconds=10):
    end = time.time() + limit_seconds
    while time.time() < end and linux_process_running(pid):
        time.sleep(0.1)
    return not linux_process_running(pid)


def agent_figures(pid):
    """(open descriptors, threads, zombie children) of a Linux process."""
    descriptors = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        threads = int([line.split()[1] for line in f if line.startswith("Threads:")][0])
    zombies = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] == "Z":
            zombies += 1
    return descriptors, threads, zombies


def check(port, key, expected):
    payload = query(port, key)
    failures.check(payload == expected, "%s: %r, expected %r" % (key, payload[:300], expected))
    return payload


def test_remote_commands(root):
    folder = os.path.join(root, "enabled")
    agent = Agent(folder, free_port(), ["EnableRemoteCommands=1", "LogRemoteCommands=1",
                                        "UserParameter=cmd.pair[*],echo $1-$2", "UserParameter=cmd.fixed,echo fixed"])
    try:
        if not agent.wait_listening():
            failures.check(False, "the agent with remote commands did not listen:\n" + agent.log_text()[-2000:])
            return
        port = agent.port
        for key, expected in [
                ("system.run[echo test]", b"test"),
                ("system.run[echo test,wait]", b"test"),
                ("system.run[echo a,NOWAIT]", NOTSUPPORTED + b"Invalid second parameter."),
                ("system.run[echo a,wait,x]", NOTSUPPORTED + b"Too many parameters."),
                ("system.run[]", NOTSUPPORTED + b"Invalid first parameter."),
                ("cmd.pair[left,right]", b"left-right"),
                ("cmd.pair[\"quoted, with comma\",x]", b"quoted, with comma-x"),
                ("cmd.pair[a;b,c]", NOTSUPPORTED + SPECIAL),
                ("cmd.pair[a,$(id)]", NOTSUPPORTED + SPECIAL),
                ("cmd.fixed", b"fixed"),
                ("cmd.fixed[x]", NOTSUPPORTED + b"Item does not allow parameters."),
                ("system.run[%s]" % helper("fail"), None)]:
            if expected is None:
                # Output and error both arrive; the exit status 7 is no failure.
                payload = query(port, key)
                failures.check(b"to output" in payload and b"to error" in payload and
                               not payload.startswith(NOTSUPPORTED), "failing command: %r" % payload[:200])
            else:
                check(port, key, expected)
        failures.check("Executing command 'echo test'" in agent.log_text(), "LogRemoteCommands=1: no command line")

        # 600 kB of output: no value, the reason in the log.
        check(port, "system.run[%s]" % helper("write 614400"), NOTSUPPORTED)
        failures.check("command output exceeded limit of 512 KB" in agent.log_text(), "no output limit line")
        big = query(port, "system.run[%s]" % helper("write 500000"))
        failures.check(len(big) == 499999 and not big.startswith(NOTSUPPORTED),
                       "500000 bytes of output gave %d bytes" % len(big))

        # A command past the time-out, with a background child: both end with it.
        child_file, own_file = os.path.join(folder, "child.pid"), os.path.join(folder, "own.pid")
        started = time.time()
        check(port, "system.run[%s]" % helper("background 60 %s %s" % (programs.native_path(child_file),
                                                                       programs.native_path(own_file))),
              NOTSUPPORTED + b"Timeout while executing a shell script.")
        took = time.time() - started
        failures.check(TIMEOUT - 0.2 <= took < TIMEOUT + 20, "the time-out came after %.1f s" % took)
        if not programs.windows:
            for name, path in (("command", own_file), ("background child", child_file)):
                pid = recorded_pid(path, 2)
                failures.check(pid is not None and wait_gone(pid), "the %s outlived the time-out (pid %r)" %
                               (name, pid))

        # nowait: 1 at once, and the command goes on.
        nowait_file = os.path.join(folder, "nowait.pid")
        check(port, "system.run[%s,nowait]" % helper("sleep 20 " + programs.native_path(nowait_file)), b"1")
        pid = recorded_pid(nowait_file)
        failures.check(pid is not None, "the nowait command did not start")
        if pid is not None and not programs.windows:
            time.sleep(TIMEOUT + 1)
            failures.check(linux_process_running(pid), "the nowait command was ended")
            os.kill(pid, signal.SIGKILL)

        if not programs.windows:
            test_no_leaks(agent)
    finally:
        code = agent.stop()
    failures.check(code == 0, "remote commands agent: exit status %r" % code)


def test_no_leaks(agent):
    """The child sees only its standard descriptors; 1,000 commands leave nothing behind."""
    fds = query(agent.port, "system.run[ls /proc/$$/fd]").split()
    failures.check(sorted(fds) == [b"0", b"1", b"2"], "descriptors in the command's shell: %r" % fds)

    # A connection just answered may still be closing: let the agent settle first.
    time.sleep(1)
    before = agent_figures(agent.proc.pid)
    started = time.time()
    wrong = []
    for i in range(1000):
        payload = query(agent.port, "system.run[echo x]")
        if payload != b"x":
            wrong.append((i, payload[:100]))
    took = time.time() - started
    after = agent_figures(agent.proc.pid)
    for _ in range(10):
        if after[:2] == before[:2] and after[2] == 0:
            break
        time.sleep(0.5)
        after = agent_figures(agent.proc.pid)
    print("1000 x system.run[echo x]: %.1f s; descriptors %d -> %d, threads %d -> %d, zombies %d -> %d" %
          (took, before[0], after[0], before[1], after[1], before[2], after[2]))
    failures.check(not wrong, "%d wrong answers, first %r" % (len(wrong), wrong[:3]))
    failures.check(after[0] == before[0], "descriptors %d before, %d after" % (before[0], after[0]))
    failures.check(after[1] == before[1], "threads %d before, %d after" % (before[1], after[1]))
    failures.check(after[2] == 0, "%d zombie children" % after[2])


def test_remote_commands_disabled(root):
    agent = Agent(os.path.join(root, "disabled"), free_port(), ["UserParameter=cmd.pair[*],echo $1-$2"])
    try:
        if not agent.wait_listening():
            failures.check(False, "the agent without remote commands did not listen")
            return
        check(agent.port, "system.run[echo a]", NOTSUPPORTED + b"Remote commands are not enabled.")
        check(agent.port, "system.run[echo a,nowait]", NOTSUPPORTED + b"Remote commands are not enabled.")
        # User parameters come from the agent's own configuration and still run.
        check(agent.port, "cmd.pair[x,y]", b"x-y")
        failures.check("Executing command" not in agent.log_text(), "a command was logged at the default level")
    finally:
        code = agent.stop()
    failures.check(code == 0, "agent without remote commands: exit status %r" % code)


root = tempfile.mkdtemp(prefix="trv_agent_commands_")
test_remote_commands(root)
test_remote_commands_disabled(root)
failures.finish()
