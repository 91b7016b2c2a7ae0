"""The running agent's collector: processor items from the collector's history (Linux:
utilisation rises while cores are kept busy, the count matches the online processors),
performance counters by path and by configured name, and the messages for what the
system's counter library cannot provide (Windows under Wine)."""
import json
import math
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, free_port, stop_process, wait_listening  # noqa: E402

programs = Programs()
failures = Failures()
HEADER = struct.Struct("<4sBQ")
TOTAL_PATH = "\\Processor(_Total)\\% Processor Time"


def ask(port, key, limit_seconds=90):
    """The agent's answer to one key: (True, value text) or (False, message)."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit_seconds) as sock:
        sock.sendall(key.encode() + b"\n")
        sock.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    payload = data[HEADER.size:]
    if payload.startswith(b"TRV_NOTSUPPORTED"):
        return False, payload[len(b"TRV_NOTSUPPORTED") + 1:].decode(errors="replace")
    return True, payload.decode(errors="replace")


def ask_until(port, key, limit_seconds):
    """Asks once a second until the key has a value; the last answer."""
    end = time.time() + limit_seconds
    answer = ask(port, key)
    while not answer[0] and time.time() < end:
        time.sleep(1)
        answer = ask(port, key)
    return answer


class Agent:
    def __init__(self, folder, port, extra):
        self.log = os.path.join(folder, "agent.log")
        conf = os.path.join(folder, "agent.conf")
        lines = ["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "StartAgents=2",
                 "LogType=file", "LogFile=" + programs.native_path(self.log), "Timeout=10"] + extra
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        env = dict(os.environ, WINEDEBUG="-all")
        self.proc = subprocess.Popen(
            programs.command(programs.path("tarvos_agentd"), ["-c", programs.native_path(conf), "-f"]),
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_listening(self, port, limit_seconds=180):
        return wait_listening(self.proc, port, limit_seconds)

    def stop(self):
        return stop_process(self.proc, 90)

    def wait_for_log(self, text, limit_seconds=60):
        end = time.time() + limit_seconds
        while time.time() < end and text not in self.log_text():
            time.sleep(0.5)
        return text in self.log_text()

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def busy_workers(count, seconds):
    code = "import time\nend = time.time() + %d\nwhile time.time() < end:\n    pass\n" % seconds
    return [subprocess.Popen([sys.executable, "-c", code]) for _ in range(count)]


def test_linux(root):
    port = free_port()
    online = os.sysconf("SC_NPROCESSORS_ONLN")
    # Half the processors busy (one core on a two-core machine) from before the first
    # sample, so that every sample in the minute's average is taken under load; the
    # workers end on their own after two minutes at the latest.
    workers = busy_workers(max(1, math.ceil(online / 2)), 120)
    # Where this process may use fewer processors than the system has online (a CPU
    # set, taskset), only that many workers can be busy at once.
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else online
    floor = min(40.0, 80.0 * min(len(workers), usable) / online)
    agent = Agent(root, port, ["PerfCounter=mytotal,\"%s\",60" % TOTAL_PATH])
    try:
        if not agent.wait_listening(port):
            failures.check(False, "the agent did not start")
            return
        ok, value = ask(port, "system.cpu.num")
        failures.check(ok and value == str(online), "system.cpu.num %r, expected %d" % (value, online))

        ok, value = ask_until(port, "system.cpu.util[,,avg1]", 30)
        failures.check(ok, "system.cpu.util never had a value: %r" % value)
        # Busy for 15 s of samples, however long the start took.
        time.sleep(15)
        ok, value = ask(port, "system.cpu.util[,,avg1]")
        for worker in workers:
            worker.kill()
            worker.wait()
        failures.check(ok and float(value) > floor,
                       "system.cpu.util[,,avg1] %r while busy, expected above %.0f" % (value, floor))
        busy = float(value) if ok else -100.0
        ok, same = ask(port, "system.cpu.util[all,system,avg1]")
        failures.check(ok and abs(float(same) - busy) < 20, "the default parameters differ: %r" % same)

        ok, value = ask(port, "system.cpu.util[0,system,avg5]")
        failures.check(ok and 0 <= float(value) <= 100, "system.cpu.util[0] %r" % value)
        # The kernel's own load averages, read between two readings of /proc/loadavg.
        for mode, field in (("avg1", 0), ("avg5", 1), ("avg15", 2)):
            before = float(open("/proc/loadavg").read().split()[field])
            ok, value = ask(port, "system.cpu.load[all,%s]" % mode)
            after = float(open("/proc/loadavg").read().split()[field])
            failures.check(ok and min(before, after) <= float(value) <= max(before, after),
                           "system.cpu.load[all,%s] %r, /proc/loadavg %.2f and %.2f" % (mode, value, before, after))
        ok, value = ask(port, "system.cpu.load[percpu,avg1]")
        failures.check(ok and float(value) >= 0, "system.cpu.load %r" % value)
        # Each mode the kernel counts, in per cent; idle and busy time make the whole.
        for mode in ("user", "nice", "idle", "iowait", "interrupt", "softirq", "steal"):
            ok, value = ask(port, "system.cpu.util[all,%s,avg1]" % mode)
            failures.check(ok and 0 <= float(value) <= 100, "system.cpu.util[all,%s] %r" % (mode, value))
        ok, idle = ask(port, "system.cpu.util[,idle]")
        ok2, iowait = ask(port, "system.cpu.util[,iowait]")
        ok3, busy = ask(port, "system.cpu.util")
        failures.check(ok and ok2 and ok3 and abs(float(idle) + float(iowait) + float(busy) - 100) < 5,
                       "idle %r, iowait %r and busy %r do not make 100" % (idle, iowait, busy))
        ok, value = ask(port, "system.cpu.util[0,user,avg5]")
        failures.check(ok and 0 <= float(value) <= 100, "system.cpu.util[0,user] %r" % value)
        ok, value = ask(port, "system.cpu.discovery")
        data = json.loads(value)["data"] if ok else []
        failures.check([d["{#CPU.NUMBER}"] for d in data] == list(range(online)) and
                       all(d["{#CPU.STATUS}"] == "online" for d in data), "system.cpu.discovery %r" % value)

        cases = [("system.cpu.util[%d]" % online, "Invalid first parameter."),
                 ("system.cpu.util[all,guest]", "Invalid second parameter."),
                 ("system.cpu.load[all,avg1,x]", "Too many parameters."),
                 ("perf_counter[%s]" % TOTAL_PATH, "Unsupported item key.")]
        for key, message in cases:
            answer = ask(port, key)
            failures.check(answer == (False, message), "%s: %r, expected %r" % (key, answer, message))
    finally:
        for worker in workers:
            worker.kill()
        failures.check(agent.stop() == 0, "the agent did not stop cleanly")


def test_windows(root):
    port = free_port()
    agent = Agent(root, port, ["PerfCounter=mytotal,\"%s\",60" % TOTAL_PATH, "DebugLevel=3"])
    try:
        if not agent.wait_listening(port):
            failures.check(False, "the agent did not start: %s" % agent.log_text())
            return
        ok, value = ask(port, "perf_counter[%s]" % TOTAL_PATH)
        failures.check(ok and float(value) >= 0, "perf_counter of the total: %r" % value)
        time.sleep(3)
        ok, value = ask(port, "perf_counter[%s,30]" % TOTAL_PATH)
        failures.check(ok and float(value) >= 0, "perf_counter of the total from history: %r" % value)
        ok, value = ask(port, "mytotal")
        failures.check(ok and float(value) >= 0, "the PerfCounter name: %r" % value)

        # Wine's counter library has no name table: the processor counters are added by
        # their English paths, and the total, the one processor counter Wine has, gives
        # real values; its per-processor instances and queue length are missing.
        failures.check(agent.wait_for_log("processor counters are added by their English names"),
                       "no line saying the English names were taken")
        ok, value = ask_until(port, "system.cpu.util[,,avg1]", 60)
        failures.check(ok and 0 <= float(value) <= 100, "system.cpu.util under Wine: %r" % (value,))
        ok, value = ask(port, "system.cpu.util[all,system,avg5]")
        failures.check(ok and 0 <= float(value) <= 100, "system.cpu.util[all,system,avg5] under Wine: %r" % (value,))
        ok, value = ask(port, "system.cpu.discovery")
        failures.check(ok and "{#CPU.NUMBER}" in value, "system.cpu.discovery under Wine: %r" % (value,))
        cases = [("system.cpu.util[all,user]", "Invalid second parameter."),
                 ("perf_counter[%s,0]" % TOTAL_PATH, "Interval out of range."),
                 ("perf_counter[%s,1x]" % TOTAL_PATH, "Invalid second parameter."),
                 ("perf_counter[no path]", "Invalid performance counter path."),
                 ("perf_counter[\\No Such Object\\Nothing]", "Invalid performance counter format."),
                 ("__UserPerfCounter[a,b]", "Invalid number of parameters."),
                 ("__UserPerfCounter[other]", "Unknown performance counter name: other.")]
        for key, message in cases:
            answer = ask(port, key)
            failures.check(answer == (False, message), "%s: %r, expected %r" % (key, answer, message))
        ok, value = ask(port, "system.cpu.num")
        failures.check(ok and int(value) >= 1, "system.cpu.num %r" % value)
        failures.check(agent.proc.poll() is None, "the agent ended")
        failures.check("agent #1 started [collector]" in agent.log_text(), "no collector start line")
    finally:
        failures.check(agent.stop() == 0, "the agent did not stop cleanly")


def test_bad_perf_counter_lines(root):
    """Each bad PerfCounter line ends the agent with status 1 and names its reason."""
    cases = [('bad,"nonsense",60', "Invalid counter path."),
             ('x,"%s",901' % TOTAL_PATH, "Interval out of range."),
             ('x,"%s",0' % TOTAL_PATH, "Interval out of range."),
             ('y,"\\No Object\\Nothing",60', "Invalid performance counter format."),
             ("a,b,c,d", "Required parameter missing.")]
    conf = os.path.join(root, "lines.conf")
    for line, reason in cases:
        with open(conf, "w") as f:
            f.write("PerfCounter=%s\n" % line)
        status, out, err = programs.run("tarvos_agentd", ["-c", programs.native_path(conf), "-t", "agent.ping"],
                                        timeout=180)
        expected = 'cannot add performance counter "%s": %s' % (line, reason)
        failures.check(status == 1 and expected in err, "%s: status %s, stderr %r" % (line, status, err))


def main():
    with tempfile.TemporaryDirectory() as root:
        test_bad_perf_counter_lines(root)
        if programs.windows:
            test_windows(root)
        else:
            test_linux(root)
    failures.finish()


if __name__ == "__main__":
    main()
