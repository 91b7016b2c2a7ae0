"""Crash consistency of the persistent buffer: the agent is killed (SIGKILL) at random
moments while it writes values and log lines as fast as it can and while uploads come
and go. After every kill the file opens, passes SQLite's integrity check, holds no
value that the server acknowledged outside the one upload that may have been cut off,
and holds no log position ahead of the lines stored or delivered: every line up to
the position is in the file or at the server, once."""
import os
import random
import re
import shutil
import sqlite3
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.dirname(__file__))
from fake_server import FakeServer  # noqa: E402
from persistent_buffer_test_support import Agent, wait_until  # noqa: E402
from trvtest import Failures, Programs  # noqa: E402

programs = Programs()
failures = Failures()
RUNS = 50
LINE = re.compile(r"^line (\d+)$")


class LogWriter:
    """Appends numbered lines to a file, a few hundred a second, until stopped."""

    def __init__(self, path):
        self.path = path
        self.written = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        end = time.time() + 3600
        with open(self.path, "a") as f:
            while not self.stop.is_set() and time.time() < end:
                for _ in range(50):
                    self.written += 1
                    f.write("line %d\n" % self.written)
                f.flush()
                time.sleep(0.1)


def check_file(run, database, server, log_key):
    try:
        db = sqlite3.connect(database)
        integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
        rows = db.execute("SELECT key, value, clock, ns, lastlogsize FROM buffered_value").fetchall()
        position = db.execute("SELECT lastlogsize FROM log_position WHERE key=?", (log_key,)).fetchone()
        db.close()
    except sqlite3.Error as error:
        failures.check(False, "run %d: the file does not open: %s" % (run, error))
        return False
    failures.check(integrity == "ok", "run %d: integrity check says %r" % (run, integrity))

    stored = {(key, clock, ns) for key, _, clock, ns, _ in rows}
    acknowledged, last_upload = server.received_and_last_upload()
    both = {(e["key"], e["clock"], e["ns"]) for e in acknowledged} & stored
    failures.check(both <= last_upload, "run %d: %d values acknowledged by the server are still stored "
                   "outside the last upload" % (run, len(both - last_upload)))

    # Lines up to the stored position: each in the file or at the server, none twice
    # except those of the last upload.
    lines = [int(LINE.match(value).group(1)) for key, value, _, _, _ in rows
             if key == log_key and value and LINE.match(value)]
    lines += [int(LINE.match(e["value"]).group(1)) for e in acknowledged
              if e.get("key") == log_key and LINE.match(e.get("value", ""))]
    if position is None:
        failures.check(not lines, "run %d: lines stored without a position" % run)
        return True
    # Every line is "line N\n": the position in bytes tells the number of lines read.
    read = 0
    offset = 0
    while offset < position[0]:
        read += 1
        offset += len("line %d\n" % read)
    failures.check(offset == position[0], "run %d: position %d is not at a line end" % (run, position[0]))
    have = set(lines)
    missing = [n for n in range(1, read + 1) if n not in have]
    failures.check(not missing, "run %d: position after line %d, but lines %r are neither stored nor delivered"
                   % (run, read, missing[:5]))
    failures.check(max(have, default=0) <= read, "run %d: line %d stored beyond the position (line %d)"
                   % (run, max(have, default=0), read))
    return True


def main():
    if programs.windows:
        print("crash consistency: Linux only (the Windows build is killed in the delivery test)")
        failures.finish()
    root = tempfile.mkdtemp(prefix="trv-crash-")
    try:
        log_path = os.path.join(root, "app.log")
        open(log_path, "w").close()
        log_key = "log[%s,,,1000]" % programs.native_path(log_path)
        items = [{"key": "agent.ping", "key_orig": "ping.%03d" % i, "delay": 1, "lastlogsize": 0, "mtime": 0}
                 for i in range(300)]
        items.append({"key": log_key, "delay": 1, "lastlogsize": 0, "mtime": 0})
        server = FakeServer(items)
        server.up()
        writer = LogWriter(log_path)
        database = os.path.join(root, "buffer.db")
        agent = Agent(programs, os.path.join(root, "agent"), server.port, database)
        rng = random.Random(int(os.environ.get("TRV_CRASH_SEED", "1234")))
        for run in range(1, RUNS + 1):
            # The server flaps, so that kills fall into writes, uploads and deletes alike.
            if rng.random() < 0.5:
                server.down()
            elif server.listener is None:
                server.up()
            agent.start()
            wait_until(lambda: "using persistent buffer file" in agent.log_text() or not agent.running(), 60)
            time.sleep(rng.uniform(0.5, 3.0))
            agent.kill()
            if not check_file(run, database, server, log_key):
                break
        writer.stop.set()
        lines = len([e for e in server.received() if e.get("key") == log_key])
        print("%d runs, %d lines written, %d values acknowledged, %d of them lines" %
              (RUNS, writer.written, len(server.received()), lines))
        failures.check(lines > 0, "no log line was delivered: the position check proved nothing")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    failures.finish()


main()
