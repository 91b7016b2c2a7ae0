"""The end of the process after Ctrl+C may take longer than the main thread's wait for
it: the main thread must then leave the end to the stop path instead of ending the
process a second time (which ran the exit handlers twice, at once, in two threads).
A preloaded library makes the end slow and marks when it is complete."""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, file_text, free_port, stop_process, wait_listening  # noqa: E402

programs = Programs()
failures = Failures()
extra = argparse.ArgumentParser()
extra.add_argument("--preload", required=True)
PRELOAD = extra.parse_args(programs.extra).preload
SLOW_SECONDS = 5  # beyond the main thread's wait of 3 s


def main():
    with tempfile.TemporaryDirectory(prefix="trv-slow-exit-") as root:
        port = free_port()
        log = os.path.join(root, "agent.log")
        mark = os.path.join(root, "end-complete")
        conf = os.path.join(root, "agent.conf")
        with open(conf, "w") as f:
            f.write("\n".join(["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "StartAgents=1",
                               "LogType=file", "LogFile=" + log]) + "\n")
        env = dict(os.environ, LD_PRELOAD=PRELOAD, TRV_SLOW_EXIT_SECONDS=str(SLOW_SECONDS),
                   TRV_SLOW_EXIT_MARK=mark)
        with tempfile.TemporaryFile() as err_file:
            proc = subprocess.Popen([programs.path("tarvos_agentd"), "-c", conf, "-f"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=err_file)
            if not wait_listening(proc, port, 60):
                failures.check(False, "the agent did not start:\n" + file_text(log)[-2000:])
                stop_process(proc, 30)
                failures.finish()
            started = time.time()
            proc.send_signal(signal.SIGINT)
            status = stop_process(proc, SLOW_SECONDS + 30)
            seconds = time.time() - started
            err_file.seek(0)
            err = err_file.read().decode(errors="replace")
        print("Ctrl+C: status %r after %.1f s" % (status, seconds))
        failures.check(status == 0, "Ctrl+C: exit status %r" % status)
        failures.check(os.path.exists(mark), "the end of the process was cut short after %.1f s" % seconds)
        failures.check("Something impossible has just happened" not in err, "error print: %r" % err[-500:])
        failures.check("Tarvos Agent stopped." in file_text(log), "no stop line in the log")
    failures.finish()


main()
