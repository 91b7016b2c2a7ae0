"""The end of the process after Ctrl+C may take longer than the main thread's wait for
it: the main thread must then leave the end to the stop path instead of ending the
process a second time (which ran the exit handlers twice, at once, in two threads).
A preloaded library makes the end slow and marks when it is complete."""
import argparse
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, Started, file_text, free_port, wait_listening  # noqa: E402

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
        agent = Started([programs.path("tarvos_agentd"), "-c", conf, "-f"], env)
        if not wait_listening(agent.proc, port, 60):
            failures.check(False, "the agent did not start:\n" + file_text(log)[-2000:])
            agent.finish(0)
            failures.finish()
        started = time.time()
        agent.proc.send_signal(signal.SIGINT)
        status, _, err = agent.finish(SLOW_SECONDS + 30)
        seconds = time.time() - started
        print("Ctrl+C: status %r after %.1f s" % (status, seconds))
        failures.check(status == 0, "Ctrl+C: exit status %r" % status)
        failures.check(os.path.exists(mark), "the end of the process was cut short after %.1f s" % seconds)
        impossible = "Something impossible has just happened"
        failures.check(impossible not in err and impossible not in file_text(log),
                       "the main thread reported an impossible state: %r" % (err[-500:] or file_text(log)[-500:]))
        failures.check("Tarvos Agent stopped." in file_text(log), "no stop line in the log")
    failures.finish()


main()
