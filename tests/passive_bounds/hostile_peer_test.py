"""Passive checks against peers that try to hold the agent: a key far longer than the
key bound is refused at once with its reason, and agent.ping on a second connection is
answered by the same (single) listener; a peer that sends its frame one byte at a time
is cut off once Timeout has passed for the whole request, long before its last byte."""
import os
import select
import signal
import socket
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from trvtest import Failures, Programs, Started, free_port, payload_of, read_all, wait_listening  # noqa: E402

programs = Programs()
failures = Failures()
HEADER = struct.Struct("<4sBQ")
START_SECONDS = 120
STOP_SECONDS = 60
REPLY_SECONDS = 60  # bounds the waits; what is checked is the reply, not how long it took
TRICKLED_BYTES = 40
BYTE_PAUSE_SECONDS = 0.25  # 40 bytes take 10 s; Timeout is 2


def framed(data):
    return HEADER.pack(b"TRVD", 1, len(data)) + data


def query(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as sock:
        sock.sendall(request)
        sock.shutdown(socket.SHUT_WR)
        return payload_of(read_all(sock, REPLY_SECONDS))


def trickle(port):
    """Sends a frame of TRICKLED_BYTES payload bytes one at a time; the number of bytes
    sent before the agent closed the connection, and whatever it sent back."""
    with socket.create_connection(("127.0.0.1", port), timeout=REPLY_SECONDS) as sock:
        sock.sendall(HEADER.pack(b"TRVD", 1, TRICKLED_BYTES))
        sent = 0
        payload = b"agent.ping" + b" " * (TRICKLED_BYTES - 10)
        while sent < TRICKLED_BYTES:
            readable, _, _ = select.select([sock], [], [], BYTE_PAUSE_SECONDS)
            if readable:
                break  # the agent closed the connection (or answered)
            try:
                sock.sendall(payload[sent:sent + 1])
            except OSError:
                break
            sent += 1
        return sent, read_all(sock, REPLY_SECONDS)


def main():
    folder = tempfile.mkdtemp(prefix="trv_hostile_peer_")
    port = free_port()
    conf = os.path.join(folder, "agent.conf")
    with open(conf, "w") as f:
        f.write("\n".join(["Server=127.0.0.1", "ListenIP=127.0.0.1", "ListenPort=%d" % port, "StartAgents=1",
                           "Timeout=2", "LogType=file",
                           "LogFile=" + programs.native_path(os.path.join(folder, "agent.log"))]) + "\n")
    agent = Started(programs.command(programs.path("tarvos_agentd"), ["-c", programs.native_path(conf), "-f"]),
                    env=dict(os.environ, WINEDEBUG="-all"))
    try:
        if not wait_listening(agent.proc, port, START_SECONDS):
            failures.check(False, "the agent did not listen")
            return
        reply = query(port, framed(b"agent.ping[" + b"," * 120000 + b"]"))
        failures.check(reply == b"TRV_NOTSUPPORTED\0Item key is longer than 65536 bytes.",
                       "a 120 KB key: %r" % (reply[:100] if reply else reply,))
        failures.check(query(port, framed(b"agent.ping")) == b"1", "agent.ping after the long key")

        sent, answer = trickle(port)
        failures.check(sent < TRICKLED_BYTES and answer == b"",
                       "a frame sent a byte at a time: %d of %d bytes went in, reply %r" %
                       (sent, TRICKLED_BYTES, answer[:60]))
        failures.check(query(port, framed(b"agent.ping")) == b"1", "agent.ping after the slow peer")
    finally:
        if agent.proc.poll() is None:
            agent.proc.send_signal(signal.SIGINT)
        code, _, err = agent.finish(STOP_SECONDS)
        failures.check(code == 0, "the agent's exit status %r: %s" % (code, err[-500:]))


main()
failures.finish()
