"""Independent sealing oracle built on PyNaCl's SecretBox.

The machine key is made here from the UID text by its own rule: the UID's first 32
bytes, zero-filled when shorter.

usage:
  nacl_oracle.py seal-v1 UID PLAIN_HEX      -> "00" + Base64(0x01 | nonce | box)
  nacl_oracle.py seal-legacy UID PLAIN_HEX  -> "00" + Base64(box under a zero nonce)
  nacl_oracle.py open UID SEALED_TEXT       -> PLAIN_HEX and the form ("v1"/"legacy"),
                                               exit 1 when it does not open
"""
import base64
import sys

import nacl.exceptions
import nacl.secret
import nacl.utils


def key_of(uid):
    # "hex:..." passes UID bytes that are not text (a public key).
    b = bytes.fromhex(uid[4:]) if uid.startswith("hex:") else uid.encode("utf-8")
    b = b[:32]
    return b + b"\0" * (32 - len(b))


def main():
    cmd, uid, arg = sys.argv[1], sys.argv[2], sys.argv[3]
    box = nacl.secret.SecretBox(key_of(uid))
    if cmd == "seal-v1":
        nonce = nacl.utils.random(24)
        sealed = box.encrypt(bytes.fromhex(arg), nonce)  # nonce | mac | cipher
        print("00" + base64.b64encode(b"\x01" + bytes(sealed)).decode())
        return 0
    if cmd == "seal-legacy":
        sealed = box.encrypt(bytes.fromhex(arg), b"\0" * 24)
        print("00" + base64.b64encode(sealed.ciphertext).decode())
        return 0
    if cmd == "open":
        assert arg.startswith("00")
        data = base64.b64decode(arg[2:], validate=True)
        if len(data) >= 41 and data[0] == 1:
            try:
                plain = box.decrypt(data[25:], data[1:25])
                print(plain.hex(), "v1")
                return 0
            except nacl.exceptions.CryptoError:
                pass
        try:
            plain = box.decrypt(data, b"\0" * 24)
            print(plain.hex(), "legacy")
            return 0
        except nacl.exceptions.CryptoError:
            return 1
    return 2


sys.exit(main())
