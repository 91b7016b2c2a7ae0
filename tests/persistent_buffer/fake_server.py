"""A fake active-check server for the persistent buffer tests: it answers list
requests with one fixed item list, takes value uploads, can be taken down and
brought back on the same port, and can hold an upload without replying (so that
the test can kill the agent in the middle of it)."""
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import framed, free_port, read_frame  # noqa: E402


class FakeServer:
    def __init__(self, items):
        self.reply = json.dumps({"response": "success", "data": items}, separators=(",", ":")).encode()
        self.port = free_port()
        self.lock = threading.Lock()
        # The uploads in the order they were read, each None until it is answered: the
        # agent sends the next upload as soon as it has the reply, so the next one's
        # thread may record it before this one's does.
        self.uploads = []
        self.last_upload = set()  # (key, clock, ns) of the last upload answered
        self.held = []  # elements of uploads held without a reply
        self.hold_uploads = threading.Event()
        self.upload_held = threading.Event()
        self.release = threading.Event()
        self.listener = None

    def up(self, limit_seconds=20):
        sock = None
        end = time.time() + limit_seconds
        for _ in range(200):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind(("127.0.0.1", self.port))
                break
            except OSError:
                sock.close()
                sock = None
                if time.time() > end:
                    raise
                time.sleep(0.2)
        sock.listen(32)
        sock.settimeout(0.2)
        stop = threading.Event()
        thread = threading.Thread(target=self._accept, args=(sock, stop), daemon=True)
        self.listener = (stop, thread)
        thread.start()

    def down(self):
        """The port refuses connections until up() is called again."""
        if self.listener:
            stop, thread = self.listener
            stop.set()
            thread.join(10)
            self.listener = None

    def _accept(self, sock, stop):
        end = time.time() + 1200
        try:
            while not stop.is_set() and time.time() < end:
                try:
                    conn, _ = sock.accept()
                except socket.timeout:
                    continue
                except OSError:
                    break
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
        finally:
            sock.close()

    def _serve(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                payload = read_frame(conn)
            except OSError:
                return
            if payload is None:
                return
            try:
                document = json.loads(payload.decode("utf-8"))
            except ValueError:
                return
            if document.get("request") == "active checks":
                conn.sendall(framed(self.reply))
                return
            data = document.get("data") or []
            if self.hold_uploads.is_set():
                with self.lock:
                    self.held.extend(data)
                self.upload_held.set()
                self.release.wait(120)  # the agent is killed meanwhile; no reply goes out
                return
            with self.lock:
                slot = len(self.uploads)
                self.uploads.append(None)
            reply = '{"response":"success","info":"processed: %d; failed: 0"}' % len(data)
            try:
                conn.sendall(framed(reply.encode()))
            except OSError:
                return
            # Counted once the reply is out: from then on the agent may delete them.
            with self.lock:
                self.uploads[slot] = data
                self.last_upload = {(e.get("key"), e.get("clock"), e.get("ns")) for e in data}

    def received(self):
        """Every element of every upload that was answered, in the order of the uploads."""
        return self.received_and_last_upload()[0]

    def received_and_last_upload(self):
        """What received() gives, and the (key, clock, ns) of the last upload answered,
        read together."""
        with self.lock:
            return ([element for upload in self.uploads if upload is not None for element in upload],
                    set(self.last_upload))
