"""Resource bounds of the passive side: many connections (a share of them at once),
silent clients, clients that send half a frame and refused peers. The agent must answer
every complete request, refuse and time out the rest without a reply, keep running, and
come back to its descriptor count and about its memory of after the warm-up.

Natively: 10,000 connections in rounds of 1,000 concurrent attempts, 100 silent clients
and 100 half-frame clients. Under Wine every count is a fifth of that: the emulated
socket layer serves a few hundred connections a second on a loaded 2-core machine."""
import os
import selectors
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
HEADER = struct.Struct("<4sBQ")
START_SECONDS = 120
SCALE = 5 if programs.windows else 1
CONNECTIONS = 10000 // SCALE
CONCURRENT = 1000 // SCALE
SILENT = 100 // SCALE
HALF_FRAME = 100 // SCALE
REFUSED = 50 // SCALE
LISTENERS = 16
ROUND_SECONDS = 120  # one round's limit: only a hang reaches it
# The sanitizer suite's environment names the sanitizer options. Freed memory then waits
# in AddressSanitizer's quarantine before it is reused, so the resident size grows by up
# to the quarantine's size without any leak: the quarantine is kept small and allowed for.
SANITIZED = "ASAN_OPTIONS" in os.environ
QUARANTINE_MB = 16
MEMORY_SLACK_KB = 8192 + (QUARANTINE_MB * 1024 * 3 if SANITIZED else 0)  # allocator caches, per-thread arenas


def framed(text):
    data = text.encode()
    return HEADER.pack(b"TRVD", 1, len(data)) + data


PING = framed("agent.ping")
PING_REPLY = framed("1")
HALF = HEADER.pack(b"TRVD", 1, 100) + b"agent.ping"


def exchange_all(count, request, source="127.0.0.1", port=0, close_write=False):
    """Opens `count` connections at once, sends `request` on each (nothing when None) and
    reads every one until the agent closes it. Returns the replies (None: failed)."""
    selector = selectors.DefaultSelector()
    replies = [b""] * count
    failed = [False] * count
    socks = []
    for i in range(count):
        sock = socket.socket()
        sock.setblocking(False)
        sock.bind((source, 0))
        try:
            sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            failed[i] = True
            sock.close()
            continue
        socks.append(sock)
        selector.register(sock, selectors.EVENT_WRITE, [i, "connecting"])
    end = time.time() + ROUND_SECONDS
    open_count = len(socks)
    while open_count > 0 and time.time() < end:
        for key, _ in selector.select(timeout=1):
            sock, state = key.fileobj, key.data
            i = state[0]
            if state[1] == "connecting":
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    failed[i] = True
                    selector.unregister(sock)
                    sock.close()
                    open_count -= 1
                    continue
                if request:
                    try:
                        sock.sendall(request)
                    except OSError:
                        pass
                if close_write:
                    sock.shutdown(socket.SHUT_WR)
                state[1] = "reading"
                selector.modify(sock, selectors.EVENT_READ, state)
                continue
            try:
                chunk = sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if chunk:
                replies[i] += chunk
                continue
            selector.unregister(sock)
            sock.close()
            open_count -= 1
    for key in list(selector.get_map().values()):
        failed[key.data[0]] = True
        key.fileobj.close()
    selector.close()
    return [None if failed[i] else replies[i] for i in range(count)]


def process_figures(pid):
    """(open descriptors, resident kB) of the process, or None where /proc cannot tell."""
    try:
        descriptors = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/status" % pid) as f:
            rss = int([line.split()[1] for line in f if line.startswith("VmRSS:")][0])
        return descriptors, rss
    except (OSError, IndexError, ValueError):
        return None


def settled_figures(pid, baseline, limit_seconds=60):
    """The figures once the descriptors are back at the baseline (closing may trail the
    last reply a little), or the last figures seen when they never are."""
    figures = process_figures(pid)
    end = time.time() + limit_seconds
    while figures and baseline and figures[0] > baseline[0] and time.time() < end:
        time.sleep(0.5)
        figures = process_figures(pid)
    return figures


def rounds_of_pings(port, total):
    """`total` pings in rounds of CONCURRENT; the number of wrong or missing replies."""
    wrong = 0
    for _ in range(total // CONCURRENT):
        wrong += sum(1 for reply in exchange_all(CONCURRENT, PING, port=port) if reply != PING_REPLY)
    return wrong


def main():
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="trv-bounds-") as root:
        log = os.path.join(root, "agent.log")
        conf = os.path.join(root, "agent.conf")
        with open(conf, "w") as f:
            f.write("\n".join(["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port,
                               "StartAgents=%d" % LISTENERS, "Timeout=1", "Hostname=bounds",
                               "LogType=file", "LogFile=" + programs.native_path(log)]) + "\n")
        env = dict(os.environ, WINEDEBUG="-all")
        if SANITIZED:
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=%d" % QUARANTINE_MB
        proc = subprocess.Popen(programs.command(programs.path("tarvos_agentd"), ["-c", programs.native_path(conf),
                                                                                   "-f"]),
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_listening(proc, port, START_SECONDS):
                failures.check(False, "the agent did not listen:\n" + file_text(log)[-2000:])
                return
            # Warm-up: every listener thread and the allocator have seen a full round.
            rounds_of_pings(port, CONCURRENT)
            exchange_all(SILENT, None, port=port)
            baseline = process_figures(proc.pid)
            print("after warm-up: descriptors, resident kB = %r" % (baseline,))
            started = time.time()

            wrong = rounds_of_pings(port, CONNECTIONS)
            failures.check(wrong == 0, "%d of %d pings had a wrong or no reply" % (wrong, CONNECTIONS))

            silent = exchange_all(SILENT, None, port=port)
            failures.check(all(reply == b"" for reply in silent),
                           "silent clients: %d got bytes, %d were not closed by the agent" %
                           (sum(1 for r in silent if r), sum(1 for r in silent if r is None)))
            half = exchange_all(HALF_FRAME, HALF, port=port)
            failures.check(all(reply == b"" for reply in half),
                           "half-frame clients: %d got bytes, %d were not closed by the agent" %
                           (sum(1 for r in half if r), sum(1 for r in half if r is None)))
            # 127.0.0.2 is loopback as well, but not in Server: refused without a byte.
            refused = exchange_all(REFUSED, PING, source="127.0.0.2", port=port)
            failures.check(all(reply == b"" for reply in refused),
                           "refused peers: %d got bytes, %d were not closed" %
                           (sum(1 for r in refused if r), sum(1 for r in refused if r is None)))
            print("load: %d pings, %d silent, %d half-frame, %d refused in %.1f s" %
                  (CONNECTIONS, SILENT, HALF_FRAME, REFUSED, time.time() - started))

            failures.check(proc.poll() is None, "the agent ended during the load (status %r)" % proc.returncode)
            failures.check(exchange_all(1, PING, port=port) == [PING_REPLY], "no answer after the load")
            after = settled_figures(proc.pid, baseline)
            print("after the load: descriptors, resident kB = %r" % (after,))
            if baseline and after:
                failures.check(after[0] <= baseline[0], "descriptors: %d after the load, %d before" %
                               (after[0], baseline[0]))
                failures.check(after[1] <= baseline[1] + MEMORY_SLACK_KB, "resident memory: %d kB after the load, "
                               "%d kB before" % (after[1], baseline[1]))
            log_text = file_text(log)
            failures.check("connection from \"127.0.0.2\" rejected" in log_text,
                           "no rejection of 127.0.0.2 in the log")
        finally:
            status = stop_process(proc, 60)
            failures.check(status == 0, "stop: status %r" % status)
    failures.finish()


main()
