"""A stand-in for the API server's switch-grant endpoint, for the switch-grant tests.

Run with /usr/bin/python3 (PyNaCl). Arguments: port, record file, device public key
(Base64), switch code, then one reply per request as STATUS:BODY (the last one is
repeated). Every request is appended to the record file as one JSON line with what
this server judged independently of the client: the Ed25519 signature over the
signed message, the verifier of the code, the order of the body's keys.
"""

import base64
import hashlib
import json
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

import nacl.exceptions
import nacl.signing

PORT = int(sys.argv[1])
RECORD = sys.argv[2]
VERIFY_KEY = nacl.signing.VerifyKey(base64.b64decode(sys.argv[3]))
CODE = sys.argv[4]
REPLIES = [r.split(":", 1) for r in sys.argv[5:]]


def b64_sha256(data: bytes) -> str:
    return base64.b64encode(hashlib.sha256(data).digest()).decode()


EXPECTED_VERIFIER = b64_sha256(
    b"switch-grant-verifier\x00" + b64_sha256(CODE.encode()).encode())


class Handler(BaseHTTPRequestHandler):
    served = 0

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        rec = {
            "method": "POST",
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": raw.decode("utf-8", "replace"),
            "code_in_body": CODE in raw.decode("utf-8", "replace"),
        }
        try:
            pairs = json.loads(raw, object_pairs_hook=lambda p: p)
            rec["keys"] = [k for k, _ in pairs]
            body = dict(pairs)
            rec["all_strings"] = all(isinstance(v, str) for v in body.values())
            rec["verifier_ok"] = body.get("switch_code_verifier") == EXPECTED_VERIFIER
            message = b"\x00".join(
                [b"switch-grant", body["id"].encode(), body["switch_code_verifier"].encode(),
                 body["timestamp"].encode()])
            try:
                VERIFY_KEY.verify(message, base64.b64decode(body["signature"]))
                rec["signature_ok"] = True
            except (nacl.exceptions.BadSignatureError, ValueError):
                rec["signature_ok"] = False
        except Exception as e:  # recorded, the test reads it
            rec["parse_error"] = repr(e)
        with open(RECORD, "a", encoding="utf-8") as f:
            f.write(json.dumps(rec) + "\n")
        status, text = REPLIES[min(Handler.served, len(REPLIES) - 1)]
        Handler.served += 1
        out = text.encode()
        self.send_response(int(status))
        self.send_header("Content-Length", str(len(out)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


HTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
