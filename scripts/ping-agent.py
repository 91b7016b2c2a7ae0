#!/usr/bin/env python3
"""Asks an agent on 127.0.0.1 for agent.ping as a passive check (plain text out, the
framed reply back) and prints the reply without its frame. Exit status 0 when the
reply is "1", 1 otherwise (no answer, a refused connection or another reply).

    scripts/ping-agent.py [PORT]      (default 10050)

Standard library only: the root checks run it with the machine's own python3."""
import socket
import sys

port = int(sys.argv[1]) if len(sys.argv) > 1 else 10050
HEADER_SIZE = 13  # "TRVD", the flags byte and the 8-byte length
data = b""
try:
    with socket.create_connection(("127.0.0.1", port), timeout=2) as conn:
        conn.settimeout(5)
        conn.sendall(b"agent.ping\n")
        for _ in range(16):  # the reply is a few bytes; bounded all the same
            chunk = conn.recv(64)
            if not chunk:
                break
            data += chunk
except OSError:
    sys.exit(1)
reply = data[HEADER_SIZE:] if data.startswith(b"TRVD") else data
print(reply.decode(errors="replace"))
sys.exit(0 if reply == b"1" else 1)
