"""A Unix-socket peer that writes awkward frames to an IPC connection.

Usage: ipc_peer.py SOCKET_PATH. It connects, writes the frames below in small
pieces, then waits for one reply frame and checks it byte for byte. Exit status 0
when the reply was right.
"""
import json
import socket
import sys
import time


def frame(payload: bytes) -> bytes:
    n = len(payload)
    if n <= 0x3F:
        head = (n << 2).to_bytes(1, 'little')
    elif n <= 0x3FFF:
        head = ((n << 2) | 1).to_bytes(2, 'little')
    elif n <= 0x3FFFFF:
        head = ((n << 2) | 2).to_bytes(3, 'little')
    else:
        head = ((n << 2) | 3).to_bytes(4, 'little')
    return head + payload


def read_frame(sock) -> bytes:
    buf = b''

    def need(k):
        nonlocal buf
        while len(buf) < k:
            chunk = sock.recv(65536)
            if not chunk:
                raise EOFError
            buf += chunk

    need(1)
    head_len = (buf[0] & 3) + 1
    need(head_len)
    n = int.from_bytes(buf[:head_len], 'little') >> 2
    need(head_len + n)
    return buf[head_len:head_len + n]


def main():
    path = sys.argv[1]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    deep = '[' * 100000 + ']' * 100000
    payloads = [
        b'',                                             # zero-length frame
        b'\xff\xfe{"t":"Close"}',                        # not UTF-8
        b'   \n ',                                       # only whitespace
        json.dumps({'c': 'hello', 't': 'Theme'}).encode(),  # content first, with spaces
        ('{"x":' + deep + ',"t":"ClickTime","c":-5}').encode(),
        b'{"t":"Close","c":0}',                          # refused
        '{"t":"Language","c":"\u00e9\\u00e9"}'.encode(),
        b'["Test",null]',
    ]
    data = b''.join(frame(p) for p in payloads)
    # Split writes: single bytes around the headers, then growing pieces.
    pos = 0
    size = 1
    while pos < len(data):
        sock.sendall(data[pos:pos + size])
        pos += size
        size = size * 2 if size < 4096 else 1
        time.sleep(0.0005)
    reply = read_frame(sock)
    expected = json.dumps({'t': 'SystemInfo', 'c': 'done'}, separators=(',', ':')).encode()
    if reply != expected:
        print('unexpected reply', reply, file=sys.stderr)
        return 1
    sock.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
