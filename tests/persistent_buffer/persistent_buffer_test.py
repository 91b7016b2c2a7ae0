"""The persistent value buffer of the running agent against a fake server: values
buffered during an outage survive a stop, a kill at a random moment and a kill in
the middle of an upload, and arrive once, in order, with their own clock; values
older than the period are deleted with a warning; files that cannot be a buffer
are refused at start-up and left as they were; a second agent on the same file is
refused; a full file system turns the agent to its memory buffer and back."""
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.dirname(__file__))
from fake_server import FakeServer  # noqa: E402
from persistent_buffer_test_support import Agent as ProgramAgent, wait_until  # noqa: E402
from trvtest import Failures, Programs, free_port  # noqa: E402

programs = Programs()
failures = Failures()

# About 10,000 values in a 40-second outage: 250 items at delay 1.
ITEMS = 250
OUTAGE_SECONDS = 40
START_SECONDS = 90
DELIVERY_SECONDS = 180


def Agent(folder, server_port, database, extra=()):
    return ProgramAgent(programs, folder, server_port, database, extra)


def plain_items(count):
    return [{"key": "agent.ping", "key_orig": "ping.%03d" % i, "delay": 1, "lastlogsize": 0, "mtime": 0}
            for i in range(count)]


def stored_values(database):
    """(key, clock, ns) of every value waiting in the file, in stored order."""
    db = sqlite3.connect(database)
    try:
        return [tuple(row) for row in db.execute("SELECT key, clock, ns FROM buffered_value ORDER BY id")]
    finally:
        db.close()


def identity(element):
    return (element.get("key"), element.get("clock"), element.get("ns"))


def check_delivery(name, server, stored, allowed_twice=()):
    """Every stored value arrives once (the cut-off upload's may arrive twice), in
    order per item, with the clock it was stored with."""
    wanted = set(stored)
    delivered = wait_until(lambda: wanted <= {identity(e) for e in server.received()}, DELIVERY_SECONDS)
    received = [identity(e) for e in server.received()]
    missing = wanted - set(received)
    failures.check(delivered, "%s: %d of %d stored values never arrived (e.g. %r)" %
                   (name, len(missing), len(wanted), sorted(missing)[:3]))
    seen, twice = set(), set()
    for value in received:
        (twice if value in seen else seen).add(value)
    failures.check(twice <= set(allowed_twice), "%s: %d values arrived twice (e.g. %r)" %
                   (name, len(twice - set(allowed_twice)), sorted(twice - set(allowed_twice))[:3]))
    last = {}
    for key, clock, ns in received:
        if key in last and (clock, ns) < last[key]:
            failures.check(False, "%s: %s out of order: %r after %r" % (name, key, (clock, ns), last[key]))
            break
        last[key] = (clock, ns)
    return len(received)


def start_then_outage(name, root):
    """The agent runs against the server until its first values arrive, then the
    server goes down: (database, server, agent), or None when no value came."""
    folder = os.path.join(root, name)
    database = os.path.join(folder, "buffer.db")
    server = FakeServer(plain_items(ITEMS))
    server.up()
    agent = Agent(folder, server.port, database).start()
    if not wait_until(lambda: len(server.received()) >= ITEMS, START_SECONDS):
        failures.check(False, "%s: no values before the outage; log:\n%s" % (name, agent.log_text()[-2000:]))
        agent.kill()
        return None
    server.down()
    return database, server, agent


def outage(name, root, stop_how):
    """Values measured while the server is down survive the end of the agent
    (Ctrl+C or SIGKILL at a random moment); after the restart, with 100 stored values
    made older than the period, those are deleted with a warning and the rest arrive."""
    started = start_then_outage(name, root)
    if started is None:
        return
    database, server, agent = started
    if stop_how == "stop":
        time.sleep(OUTAGE_SECONDS)
        failures.check(agent.stop() == 0, "%s: the agent did not stop well" % name)
    else:
        time.sleep(random.uniform(5, OUTAGE_SECONDS))
        agent.kill()
    stored = stored_values(database)
    print("%s: %d values stored when the agent ended" % (name, len(stored)))
    # More than one pass of the items: the outage's values, not only the last pass's.
    failures.check(len(stored) > ITEMS, "%s: only %d values stored during the outage" % (name, len(stored)))

    # 100 values become older than the period (1 hour by default).
    db = sqlite3.connect(database)
    db.execute("UPDATE buffered_value SET clock=clock-7200 WHERE id IN "
               "(SELECT id FROM buffered_value ORDER BY id LIMIT 100)")
    db.commit()
    db.close()

    agent.start()
    time.sleep(2)
    server.up()
    check_delivery(name, server, stored[100:])
    failures.check(agent.wait_for_log("deleted 100 values older than 3600 seconds", 30),
                   "%s: no warning about the 100 expired values" % name)
    # The aged values carry a clock two hours back: none of them may arrive.
    expired = [e for e in server.received() if e.get("clock", 0) < time.time() - 3600]
    failures.check(not expired, "%s: %d expired values were delivered" % (name, len(expired)))
    agent.stop()
    server.down()


def cut_upload(root):
    """The agent is killed while an upload waits for the server's reply: after the
    restart nothing is lost, and only that upload's values may arrive twice."""
    name = "cut-upload"
    started = start_then_outage(name, root)
    if started is None:
        return
    database, server, agent = started
    time.sleep(15)
    server.hold_uploads.set()
    server.up()
    held = server.upload_held.wait(60)
    failures.check(held, "%s: no upload came after the server's return" % name)
    agent.kill()
    stored = stored_values(database)
    with server.lock:
        cut = [identity(e) for e in server.held]
    failures.check(set(cut) <= set(stored), "%s: the cut-off upload's values were deleted" % name)
    server.hold_uploads.clear()
    server.release.set()
    agent.start()
    check_delivery(name, server, stored, allowed_twice=cut)
    agent.stop()
    server.down()


def rotated_log(root):
    """20,000 log lines written with rename rotations while the server is down, and
    the agent killed twice meanwhile: every line arrives once."""
    name = "logs"
    folder = os.path.join(root, name)
    logs = os.path.join(folder, "logs")
    os.makedirs(logs)
    database = os.path.join(folder, "buffer.db")
    current = os.path.join(logs, "app.log")
    open(current, "w").close()
    key = "logrt[%s,,,1000]" % programs.native_path(os.path.join(logs, "app\\.log.*"))
    server = FakeServer([{"key": key, "delay": 1, "lastlogsize": 0, "mtime": 0}])
    server.up()
    agent = Agent(folder, server.port, database, extra=["DebugLevel=4"]).start()
    # The first (empty) upload shows that the list has been taken.
    wait_until(lambda: "JSON back" in agent.log_text() or not agent.running(), START_SECONDS)
    server.down()

    total, per_file, rotations = 20000, 2500, 0
    kills = sorted(random.sample(range(2000, total - 2000), 2))
    f = open(current, "a")
    for n in range(1, total + 1):
        f.write("line %d\n" % n)
        if n % 200 == 0:
            f.flush()
            time.sleep(0.2)
        if n % per_file == 0:
            f.close()
            rotations += 1
            os.rename(current, os.path.join(logs, "app.log.%03d" % rotations))
            f = open(current, "a")
        if kills and n == kills[0]:
            kills.pop(0)
            f.flush()
            agent.kill()
            agent.start()
    f.close()
    time.sleep(5)
    server.up()
    wanted = set(range(1, total + 1))

    def numbers():
        return [int(e["value"].split()[1]) for e in server.received()
                if e.get("key") == key and e.get("value", "").startswith("line ")]
    wait_until(lambda: wanted <= set(numbers()), DELIVERY_SECONDS)
    got = numbers()
    missing = sorted(wanted - set(got))
    twice = len(got) - len(set(got))
    failures.check(not missing, "%s: %d lines never arrived (first %r)" % (name, len(missing), missing[:5]))
    failures.check(twice == 0, "%s: %d lines arrived twice" % (name, twice))
    print("%s: %d lines arrived, %d rotations" % (name, len(got), rotations))
    agent.stop()
    server.down()


def can_make_immutable(folder):
    """Whether the file system of `folder` takes the immutable flag (tmpfs does not)."""
    if not shutil.which("chattr"):
        return False
    probe = os.path.join(folder, "immutable-probe")
    open(probe, "w").close()
    made = subprocess.run(["chattr", "+i", probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    subprocess.run(["chattr", "-i", probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(probe)
    return made


def check_refusals(folder, port, cases):
    """Each case's file ends the start with status 1 and the reason, and stays as it was."""
    for name, path, make, reason in cases:
        if make:
            make(path)
        before = open(path, "rb").read() if os.path.exists(path) else None
        agent = Agent(os.path.join(folder, name.replace(" ", "-")), port, path).start()
        code, _ = agent.wait_end(START_SECONDS)
        failures.check(code == 1, "%s: exit status %r, expected 1" % (name, code))
        text = agent.log_text()
        failures.check('cannot use persistent buffer file "%s"' % programs.native_path(path) in text and reason in text,
                       "%s: no clear message (%r) in the log:\n%s" % (name, reason, text[-1500:]))
        after = open(path, "rb").read() if os.path.exists(path) else None
        failures.check(before == after, "%s: the file was changed" % name)


def startup_refusals(root):
    """Files that cannot be a buffer end the start with status 1 and stay as they were."""
    folder = os.path.join(root, "refusals")
    os.makedirs(folder)
    port = free_port()  # no server: the agent must not get as far as needing one

    def foreign(path):
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE notes(text TEXT)")
        db.execute("INSERT INTO notes VALUES('kept')")
        db.commit()
        db.close()

    def future_version(path):
        # A buffer of this agent, written by a later release.
        agent = Agent(os.path.join(folder, "maker"), port, path).start()
        wait_until(lambda: "using persistent buffer file" in agent.log_text(), START_SECONDS)
        agent.stop()
        db = sqlite3.connect(path)
        db.execute("PRAGMA user_version=2")
        db.commit()
        db.close()

    def garbage(path):
        with open(path, "wb") as f:
            f.write(bytes(random.Random(7).randrange(256) for _ in range(8192)))

    cases = [
        ("missing folder", os.path.join(folder, "no-such-folder", "buffer.db"), None, "unable to open"),
        ("corrupt file", os.path.join(folder, "corrupt.db"), garbage, "is not a persistent buffer database"),
        ("other program", os.path.join(folder, "other.db"), foreign, "a database of another program"),
        ("unknown version", os.path.join(folder, "later.db"), future_version, "unknown schema version 2"),
    ]
    # A buffer the agent may not write (immutable even for root, where the file
    # system has the flag; Linux only).
    read_only = os.path.join(folder, "read-only.db")

    def immutable(path):
        agent = Agent(os.path.join(folder, "ro-maker"), port, path).start()
        wait_until(lambda: "using persistent buffer file" in agent.log_text(), START_SECONDS)
        agent.stop()
        subprocess.run(["chattr", "+i", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    if not programs.emulator and can_make_immutable(folder):
        cases.append(("read-only file", read_only, immutable, "the file is read-only"))
    try:
        check_refusals(folder, port, cases)
    finally:
        if os.path.exists(read_only):
            subprocess.run(["chattr", "-i", read_only], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # Enabled without a file.
    agent = Agent(os.path.join(folder, "no-file"), port, "x", extra=["PersistentBufferFile="])
    with open(agent.conf) as f:
        text = "\n".join(line for line in f.read().splitlines() if not line.startswith("PersistentBufferFile"))
    with open(agent.conf, "w") as f:
        f.write(text + "\n")
    agent.start()
    code, err = agent.wait_end(START_SECONDS)
    failures.check(code == 1 and "\"PersistentBufferFile\" configuration parameter must be defined" in
                   err + agent.log_text(), "enabled without a file: status %r, %r" % (code, err[-500:]))

    # A second agent on the same file.
    shared = os.path.join(folder, "shared.db")
    first = Agent(os.path.join(folder, "first"), port, shared).start()
    failures.check(first.wait_for_log("using persistent buffer file", START_SECONDS),
                   "first agent did not start:\n%s" % first.log_text()[-1500:])
    second = Agent(os.path.join(folder, "second"), port, shared).start()
    code, _ = second.wait_end(START_SECONDS)
    failures.check(code == 1 and "in use by another agent" in second.log_text(),
                   "second agent on one file: status %r, log:\n%s" % (code, second.log_text()[-1500:]))
    failures.check(first.running(), "the first agent ended when the second was refused")
    first.stop()


def full_file_system(root):
    """A full file system: one warning for the run of failures, values go on through
    the memory buffer, and the file is used again once there is room."""
    if programs.windows or os.geteuid() != 0 or shutil.which("mount") is None:
        print("full file system: skipped (needs root on Linux to mount a small tmpfs)")
        return
    mount_point = os.path.join(root, "small-fs")
    os.makedirs(mount_point)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount_point]).returncode != 0:
        print("full file system: skipped (mounting a tmpfs failed)")
        return
    try:
        server = FakeServer(plain_items(50))
        server.up()
        database = os.path.join(mount_point, "buffer.db")
        agent = Agent(os.path.join(root, "full"), server.port, database).start()
        failures.check(wait_until(lambda: len(server.received()) >= 50, START_SECONDS), "full: no first values")
        server.down()
        # Leave almost no room.
        filler = os.path.join(mount_point, "filler")
        try:
            with open(filler, "wb") as f:
                for _ in range(4096):
                    f.write(b"\0" * 4096)
                    f.flush()
        except OSError:
            pass  # the file system is full, as wanted
        warning = "cannot write to the persistent buffer"
        failures.check(agent.wait_for_log(warning, 60), "full: no warning:\n%s" % agent.log_text()[-1500:])
        time.sleep(15)
        failures.check(agent.log_text().count(warning) == 1,
                       "full: %d warnings for one run of failures" % agent.log_text().count(warning))
        failures.check(agent.running(), "full: the agent ended")
        before = len(server.received())
        server.up()
        failures.check(wait_until(lambda: len(server.received()) > before + 100, 60),
                       "full: the memory buffer delivered nothing while the disk was full")
        server.down()
        os.remove(filler)
        failures.check(agent.wait_for_log("is working again", 60),
                       "full: the file was not used again:\n%s" % agent.log_text()[-1500:])
        failures.check(agent.stop() == 0, "full: the agent did not stop well")
        failures.check(len(stored_values(database)) > 0, "full: nothing stored after the room came back")
    finally:
        subprocess.run(["umount", "-l", mount_point])


def main():
    root = tempfile.mkdtemp(prefix="trv-persistent-")
    try:
        only = programs.extra[0] if programs.extra else None
        scenarios = {"stop": lambda: outage("stop", root, "stop"), "kill": lambda: outage("kill", root, "kill"),
                     "cut": lambda: cut_upload(root), "logs": lambda: rotated_log(root),
                     "refusals": lambda: startup_refusals(root),
                     "full": lambda: full_file_system(root)}
        # The rotated-log scenario is a test of its own (it takes minutes): named only.
        for name, scenario in scenarios.items():
            if name == only or (only is None and name != "logs"):
                scenario()
    finally:
        if os.environ.get("TRV_KEEP_TEST_FILES"):
            print("files kept in %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    failures.finish()


main()
