"""A stranger on a product IPC socket: speaks the framed JSON protocol, but is not
the installed product. Usage: ipc_peer.py SOCKET ANSWER RECORD

ANSWER: true | false | empty | silent | other | close. Every accepted connection
appends "connected" to RECORD, every request its text. The socket appears at its
path only once it listens."""

import json
import os
import socket
import struct
import sys


def frame(body: bytes) -> bytes:
    n = len(body)
    if n <= 0x3F:
        return struct.pack("<B", n << 2) + body
    if n <= 0x3FFF:
        return struct.pack("<H", (n << 2) | 1) + body
    return struct.pack("<I", (n << 2) | 3) + body


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    first = read_exact(conn, 1)
    if first is None:
        return None
    size = 1 << (first[0] & 3)
    rest = read_exact(conn, size - 1) if size > 1 else b""
    if rest is None:
        return None
    header = int.from_bytes(first + rest, "little")
    return read_exact(conn, header >> 2)


def main():
    path, answer, record = sys.argv[1:4]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".new"
    if os.path.exists(tmp):
        os.unlink(tmp)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(tmp)
    server.listen(8)
    os.rename(tmp, path)
    replies = {
        "true": {"t": "HasNoActiveConns", "c": True},
        "false": {"t": "HasNoActiveConns", "c": False},
        "empty": {"t": "HasNoActiveConns"},
        "other": {"t": "NatType", "c": 1},
    }
    while True:
        conn, _ = server.accept()
        with open(record, "a") as f:
            f.write("connected\n")
        body = read_frame(conn)
        if body is not None:
            with open(record, "a") as f:
                f.write(body.decode("utf-8", "replace") + "\n")
            if answer in replies:
                conn.sendall(frame(json.dumps(replies[answer]).encode()))
            elif answer == "silent":
                conn.recv(1)  # until the asker gives up
        conn.close()


main()
