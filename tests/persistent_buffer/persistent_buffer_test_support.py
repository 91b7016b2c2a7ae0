"""Shared by the persistent buffer tests: the agent with the option on, against one server."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Started, stop_process  # noqa: E402


def wait_until(condition, limit_seconds, step=0.25):
    end = time.time() + limit_seconds
    for _ in range(int(limit_seconds / step) + 2):
        if condition() or time.time() >= end:
            break
        time.sleep(step)
    return condition()


class Agent:
    """The agent with the persistent buffer on, against one server."""

    def __init__(self, programs, folder, server_port, database, extra=()):
        self.programs = programs
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.log = os.path.join(folder, "agent.log")
        self.conf = os.path.join(folder, "agent.conf")
        lines = ["ServerActive=127.0.0.1:%d" % server_port, "StartAgents=0", "Hostname=test-host",
                 "LogType=file", "LogFile=" + self.programs.native_path(self.log), "Timeout=3", "BufferSend=1",
                 "BufferSize=100", "RefreshActiveChecks=60", "DebugLevel=3", "EnablePersistentBuffer=1",
                 "PersistentBufferFile=" + self.programs.native_path(database)] + list(extra)
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.started = None

    def start(self):
        arguments = ["-c", self.programs.native_path(self.conf), "-f"]
        command = self.programs.command(self.programs.path("tarvos_agentd"), arguments)
        self.started = Started(command, dict(os.environ, WINEDEBUG="-all"))
        return self

    def running(self):
        return self.started.proc.poll() is None

    def stop(self):
        code = stop_process(self.started.proc, 60)
        self.started.finish(0)
        return code

    def kill(self):
        # SIGKILL; under Wine the loader process is the Windows process, so this is
        # the TerminateProcess of the emulated system.
        self.started.proc.kill()
        self.started.proc.wait()
        self.started.finish(0)

    def wait_end(self, limit_seconds):
        code, _, err = self.started.finish(limit_seconds)
        return code, err

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read().replace("\r\n", "\n")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, limit_seconds):
        return wait_until(lambda: text in self.log_text() or not self.running(), limit_seconds) and \
            text in self.log_text()
