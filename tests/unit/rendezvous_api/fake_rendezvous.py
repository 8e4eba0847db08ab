"""A fake rendezvous server for the key exchange and HTTP relay tests.

Usage: fake_rendezvous.py MODE [HTTP_STATUS]

Listens on a free loopback port, prints "READY <port> <server key, Base64>" and
serves one connection as MODE says, then prints one JSON line of what it received
and exits. Modes:
  v0, v1, v5          signed offer of that version, no signed parameters
  high_params         box key with bit 7 of byte 31 set, matching signed parameters
  high_no_params      the same key without signed parameters
  zero_keys, two_keys offers with 0 or 2 elements in keys
  bad_signature       box key signed with another signing key
  short_key           a 31-byte box key, correctly signed
  params_version      signed parameters naming version 2 while the offer says 1
  params_short_key    signed parameters naming a 31-byte key
  params_bad_sig      signed parameters signed with another key
  plain_first         an HttpProxyResponse first, no key exchange; a plain
                      HttpProxyRequest after it is answered in the clear
  huge_reply          v1, then to the sealed request a frame header announcing
                      128 MiB and as much of it as the client takes, in 1 MiB pieces
  close               accept and close at once
  silent              accept, read and never answer
After a successful exchange the fake opens the sealed session key, derives the
keys the way the offered version asks, reads one sealed frame and, for an
HttpProxyRequest, forwards it to its own HTTP server and answers with the real
status, headers and body; any other message gets an empty sealed answer.
"""

import base64
import http.server
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.request
import urllib.error

import nacl.hash
import nacl.encoding
import nacl.signing
import nacl.public
import nacl.secret

HERE = os.path.dirname(os.path.abspath(__file__))


def load_messages():
    out = tempfile.mkdtemp(prefix="zxfake-")
    subprocess.run(["protoc", "--proto_path=" + HERE, "--python_out=" + out,
                    os.path.join(HERE, "fake_rendezvous.proto")], check=True)
    sys.path.insert(0, out)
    import fake_rendezvous_pb2  # noqa: E402
    return fake_rendezvous_pb2


pb = load_messages()


# Frames: a 1-4 byte little-endian header whose low two bits are its length less
# one and whose upper bits are the payload length.
def encode_frame(payload):
    n = len(payload)
    if n <= 0x3F:
        h, size = n << 2, 1
    elif n <= 0x3FFF:
        h, size = (n << 2) | 1, 2
    elif n <= 0x3FFFFF:
        h, size = (n << 2) | 2, 3
    else:
        h, size = (n << 2) | 3, 4
    return h.to_bytes(size, "little") + payload


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_frame(sock):
    first = read_exact(sock, 1)
    if first is None:
        return None
    size = (first[0] & 3) + 1
    rest = read_exact(sock, size - 1) if size > 1 else b""
    if rest is None:
        return None
    n = int.from_bytes(first + rest, "little") >> 2
    return read_exact(sock, n)


class Sealer:
    """Per-direction keys and counters; the nonce is the counter, 8 bytes LE, then zeros."""

    def __init__(self, send_key, recv_key):
        self.send = nacl.secret.SecretBox(send_key)
        self.recv = nacl.secret.SecretBox(recv_key)
        self.sent = 0
        self.received = 0

    @staticmethod
    def nonce(counter):
        return struct.pack("<Q", counter) + bytes(16)

    def seal(self, payload):
        self.sent += 1
        return self.send.encrypt(payload, self.nonce(self.sent)).ciphertext

    def open(self, data):
        if len(data) <= 1:
            return data
        self.received += 1
        return self.recv.decrypt(data, self.nonce(self.received))


def direction_key(session, d, offered, effective, client_pk, server_pk):
    msg = b"zxkx-spl" + bytes([d]) + struct.pack("<II", offered, effective) + client_pk + server_pk
    return nacl.hash.blake2b(msg, key=session, digest_size=32, encoder=nacl.encoding.RawEncoder)


class HttpRecorder(http.server.BaseHTTPRequestHandler):
    seen = []
    status = 200

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        HttpRecorder.seen.append({"method": self.command, "path": self.path,
                                  "headers": [[k, v] for k, v in self.headers.items()],
                                  "body": body.decode("utf-8", "replace")})
        reply = b"answer:" + body + b"\xff"
        self.send_response(HttpRecorder.status)
        self.send_header("Content-Length", str(len(reply)))
        self.send_header("X-Fake", "relayed")
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def forward(http_port, req):
    url = "http://127.0.0.1:%d%s" % (http_port, req.path)
    r = urllib.request.Request(url, data=req.body, method=req.method)
    for h in req.headers:
        r.add_header(h.name, h.value)
    try:
        with urllib.request.urlopen(r, timeout=10) as resp:
            return resp.status, list(resp.headers.items()), resp.read()
    except urllib.error.HTTPError as e:
        return e.code, list(e.headers.items()), e.read()


def main():
    mode = sys.argv[1]
    HttpRecorder.status = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    httpd = http.server.HTTPServer(("127.0.0.1", 0), HttpRecorder)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    signer = nacl.signing.SigningKey.generate()
    other = nacl.signing.SigningKey.generate()
    box_sk = nacl.public.PrivateKey.generate()
    box_pk = bytes(box_sk.public_key)
    if mode in ("high_params", "high_no_params"):
        box_pk = box_pk[:31] + bytes([box_pk[31] | 0x80])  # X25519 ignores the bit

    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    print("READY %d %s" % (lst.getsockname()[1],
                           base64.b64encode(bytes(signer.verify_key)).decode()), flush=True)
    conn, _ = lst.accept()
    record = {"mode": mode}

    def finish():
        record["http"] = HttpRecorder.seen
        print(json.dumps(record), flush=True)

    if mode == "close":
        record["reply"] = None
        conn.close()
        return finish()
    if mode == "silent":
        conn.settimeout(40)
        try:
            while conn.recv(4096):
                pass
            record["closed_by_client"] = True
        except OSError:
            record["closed_by_client"] = False
        return finish()

    msg = pb.RendezvousMessage()
    if mode == "plain_first":
        msg.http_proxy_response.status = 7
    else:
        kx = msg.key_exchange
        version = {"v0": 0, "v5": 5}.get(mode, 1)
        kx.version = version
        signed_box = signer.sign(box_pk)
        if mode == "zero_keys":
            pass
        elif mode == "two_keys":
            kx.keys.extend([bytes(signed_box), bytes(signed_box)])
        elif mode == "bad_signature":
            kx.keys.append(bytes(other.sign(box_pk)))
        elif mode == "short_key":
            kx.keys.append(bytes(signer.sign(box_pk[:31])))
        else:
            kx.keys.append(bytes(signed_box))
        params = None
        if mode == "high_params":
            params = pb.SignedKeyExchangeParams(public_key=box_pk, version=version)
        elif mode == "params_version":
            params = pb.SignedKeyExchangeParams(public_key=box_pk, version=2)
        elif mode == "params_short_key":
            params = pb.SignedKeyExchangeParams(public_key=box_pk[:31], version=version)
        elif mode == "params_bad_sig":
            params = pb.SignedKeyExchangeParams(public_key=box_pk, version=version)
        if params is not None:
            body = b"zxkx-params" + params.SerializeToString()
            key = other if mode == "params_bad_sig" else signer
            kx.signed_params = bytes(key.sign(body))
    conn.sendall(encode_frame(msg.SerializeToString()))

    conn.settimeout(30)
    try:
        frame = read_frame(conn)
    except OSError:
        frame = None
    if frame is None:
        record["reply"] = None
        return finish()
    reply = pb.RendezvousMessage()
    reply.ParseFromString(frame)
    if reply.WhichOneof("union") != "key_exchange":
        record["reply"] = reply.WhichOneof("union")
        if reply.WhichOneof("union") == "http_proxy_request":
            req = reply.http_proxy_request
            record["plain_request_path"] = req.path
            status, headers, body = forward(httpd.server_address[1], req)
            answer = pb.RendezvousMessage()
            answer.http_proxy_response.status = status
            answer.http_proxy_response.body = body
            conn.sendall(encode_frame(answer.SerializeToString()))
            conn.close()
        return finish()
    rk = reply.key_exchange
    record["reply"] = "key_exchange"
    record["reply_version"] = rk.version
    record["reply_key_sizes"] = [len(k) for k in rk.keys]
    record["reply_signed_params"] = len(rk.signed_params)
    client_pk = rk.keys[0]
    session = nacl.public.Box(box_sk, nacl.public.PublicKey(client_pk)).decrypt(rk.keys[1], bytes(24))
    if rk.version == 0:
        sealer = Sealer(session, session)
    else:
        k1 = direction_key(session, 1, kx.version, rk.version, client_pk, box_pk)
        k2 = direction_key(session, 2, kx.version, rk.version, client_pk, box_pk)
        sealer = Sealer(k2, k1)  # the server sends with key 2, receives with key 1
    try:
        sealed = read_frame(conn)
    except OSError:
        sealed = None
    if sealed is None:
        record["sealed"] = None
        return finish()
    try:
        plain = sealer.open(sealed)
    except Exception as e:  # a wrong key or counter
        record["sealed"] = "open failed: %s" % e
        return finish()
    inner = pb.RendezvousMessage()
    inner.ParseFromString(plain)
    record["sealed"] = inner.WhichOneof("union")
    if mode == "huge_reply":
        announced = 128 << 20
        sent = 0
        try:
            conn.sendall(((announced << 2) | 3).to_bytes(4, "little"))
            piece = bytes(1 << 20)
            while sent < announced:
                conn.sendall(piece)
                sent += len(piece)
        except OSError:
            pass
        record["huge_sent"] = sent
        conn.close()
        return finish()
    answer = pb.RendezvousMessage()
    if inner.WhichOneof("union") == "http_proxy_request":
        req = inner.http_proxy_request
        record["request"] = {"method": req.method, "path": req.path,
                             "headers": [[h.name, h.value] for h in req.headers],
                             "body": req.body.decode("utf-8", "replace")}
        status, headers, body = forward(httpd.server_address[1], req)
        answer.http_proxy_response.status = status
        for k, v in headers:
            answer.http_proxy_response.headers.add(name=k, value=v)
        answer.http_proxy_response.body = body
    else:
        answer.http_proxy_response.status = 0
        answer.http_proxy_response.body = b"sealed-pong"
    conn.sendall(encode_frame(sealer.seal(answer.SerializeToString())))
    # A second sealed frame checks that the counters keep step.
    try:
        again = read_frame(conn)
        if again is not None:
            record["second"] = pb.RendezvousMessage.FromString(sealer.open(again)).WhichOneof("union")
    except Exception as e:
        record["second"] = "open failed: %s" % e
    conn.close()
    finish()


if __name__ == "__main__":
    main()
