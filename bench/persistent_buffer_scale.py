#!/usr/bin/env python3
"""The persistent value buffer with a million values waiting: the database's size per
million values, the agent's resident memory while they wait (flat: only one delivery
is ever in memory) and while they are uploaded, and the upload rate to a fake server
that answers every upload at once.

    bench/persistent_buffer_scale.py --agent build/bench-release/src/tarvos_agent/tarvos_agentd \\
        [--values 1000000] [--buffer-size 100,1000] [--seconds 20]

Run by hand (never in CI), on Linux; everything listens on 127.0.0.1.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time

HEADER = struct.Struct("<4sBQ")
PAGE = os.sysconf("SC_PAGE_SIZE")


def framed(data):
    return HEADER.pack(b"TRVD", 1, len(data)) + data


def read_message(conn):
    head = b""
    while len(head) < HEADER.size:
        chunk = conn.recv(HEADER.size - len(head))
        if not chunk:
            return None
        head += chunk
    length = HEADER.unpack(head)[2]
    body = bytearray()
    while len(body) < length:
        chunk = conn.recv(min(1 << 20, length - len(body)))
        if not chunk:
            return None
        body += chunk
    return bytes(body)


class Server:
    """Answers list requests with `items` and counts the values uploaded."""

    def __init__(self, items):
        self.reply = json.dumps({"response": "success", "data": items}).encode()
        self.values = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.up = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)

    def start(self):
        self.sock.listen(64)
        self.up.set()
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                message = read_message(conn)
                if message is None:
                    continue
                document = json.loads(message)
                if document.get("request") == "active checks":
                    conn.sendall(framed(self.reply))
                else:
                    with self.lock:
                        self.values += len(document.get("data", []))
                    conn.sendall(framed(b'{"response":"success"}'))


def rss_mb(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE / 1e6


def run(agent_path, values, buffer_size, seconds, folder):
    database = os.path.join(folder, "buffer-%d.db" % buffer_size)
    server = Server([{"key": "agent.ping", "key_orig": "ping.%d" % i, "delay": 1, "lastlogsize": 0, "mtime": 0}
                     for i in range(50)])
    conf = os.path.join(folder, "agent-%d.conf" % buffer_size)
    with open(conf, "w") as f:
        f.write("\n".join(["ServerActive=127.0.0.1:%d" % server.port, "StartAgents=0", "Hostname=bench-host",
                           "LogType=file", "LogFile=" + os.path.join(folder, "agent.log"), "BufferSend=1",
                           "BufferSize=%d" % buffer_size, "EnablePersistentBuffer=1",
                           "PersistentBufferFile=" + database]) + "\n")

    # The agent makes the file; the million values are then written as it would.
    agent = subprocess.Popen([agent_path, "-c", conf, "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    agent.send_signal(signal.SIGINT)
    agent.wait(30)
    db = sqlite3.connect(database)
    now = int(time.time())
    queue = "127.0.0.1:%d" % server.port
    db.executemany("INSERT INTO buffered_value(queue, host, key, value, state, lastlogsize, mtime, timestamp,"
                   " source, severity, eventid, clock, ns, flags) VALUES(?,?,?,?,0,0,0,0,NULL,0,0,?,?,0)",
                   ((queue, "bench-host", "ping.%d" % (i % 50), "1", now, i % 1000000000) for i in range(values)))
    db.commit()
    db.close()
    size = os.path.getsize(database)

    # Waiting: the server is down (the agent could not even get its list).
    agent = subprocess.Popen([agent_path, "-c", conf, "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    waiting = []
    for _ in range(seconds):
        time.sleep(1)
        waiting.append(rss_mb(agent.pid))
    # Uploading.
    server.start()
    start = time.time()
    uploading = []
    end = start + 600
    while server.values < values and time.time() < end:
        time.sleep(1)
        uploading.append(rss_mb(agent.pid))
    elapsed = time.time() - start
    agent.send_signal(signal.SIGINT)
    agent.wait(30)
    server.sock.close()
    return {"buffer_size": buffer_size, "values": values, "bytes_per_million": size * 1000000 / values,
            "rss_waiting": (min(waiting), max(waiting)), "rss_uploading": (min(uploading), max(uploading)),
            "uploaded_per_second": server.values / elapsed, "delivered": server.values}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--values", type=int, default=1000000)
    parser.add_argument("--buffer-size", default="100,1000")
    parser.add_argument("--seconds", type=int, default=20)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="trv-bench-persistent-")
    try:
        print("| BufferSize | database MB per million values | resident MB while waiting (min-max) |"
              " resident MB while uploading | uploaded values/s |")
        print("|---:|---:|---:|---:|---:|")
        for buffer_size in (int(n) for n in args.buffer_size.split(",")):
            r = run(os.path.abspath(args.agent), args.values, buffer_size, args.seconds, folder)
            print("| %d | %.1f | %.1f-%.1f | %.1f-%.1f | %.0f |" %
                  (buffer_size, r["bytes_per_million"] / 1e6, r["rss_waiting"][0], r["rss_waiting"][1],
                   r["rss_uploading"][0], r["rss_uploading"][1], r["uploaded_per_second"]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


main()
