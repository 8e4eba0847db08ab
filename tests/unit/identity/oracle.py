"""Independent checks for the identity tests, built on PyNaCl and tomllib.

usage:
  oracle.py toml FILE              -> the TOML document as JSON (sorted keys)
  oracle.py open UID SEALED        -> hex of the plain bytes of a "00"/"01" sealed
                                      text under the machine key of UID; exit 1 when
                                      it does not open
  oracle.py seal UID PLAIN_HEX     -> "00" + Base64(0x01 | nonce | secret box)
  oracle.py ed25519-public SK_HEX  -> hex of the public key of a 64-byte secret key's
                                      seed (the first 32 bytes)
  oracle.py sign SEED_HEX          -> standard Base64 of the combined signed message
                                      (signature then message) of standard input
  oracle.py public SEED_HEX        -> standard Base64 of the seed's public key
  oracle.py inner-hash PW_HEX SALT_HEX -> "00" + Base64(SHA-256(password, then salt))

The machine key is the UID's first 32 bytes, zero-filled when shorter ("hex:..."
passes bytes that are not text).
"""
import base64
import hashlib
import json
import sys
import tomllib

import nacl.exceptions
import nacl.secret
import nacl.signing
import nacl.utils


def key_of(uid):
    b = bytes.fromhex(uid[4:]) if uid.startswith("hex:") else uid.encode("utf-8")
    b = b[:32]
    return b + b"\0" * (32 - len(b))


def open_sealed(uid, text):
    assert text[:2] in ("00", "01")
    data = base64.b64decode(text[2:], validate=True)
    box = nacl.secret.SecretBox(key_of(uid))
    if len(data) >= 41 and data[0] == 1:
        try:
            return box.decrypt(data[25:], data[1:25])
        except nacl.exceptions.CryptoError:
            pass
    try:
        return box.decrypt(data, b"\0" * 24)
    except nacl.exceptions.CryptoError:
        return None


def main():
    cmd = sys.argv[1]
    if cmd == "toml":
        with open(sys.argv[2], "rb") as f:
            print(json.dumps(tomllib.load(f), sort_keys=True))
        return 0
    if cmd == "open":
        plain = open_sealed(sys.argv[2], sys.argv[3])
        if plain is None:
            return 1
        print(plain.hex())
        return 0
    if cmd == "seal":
        box = nacl.secret.SecretBox(key_of(sys.argv[2]))
        sealed = box.encrypt(bytes.fromhex(sys.argv[3]), nacl.utils.random(24))
        print("00" + base64.b64encode(b"\x01" + bytes(sealed)).decode())
        return 0
    if cmd == "ed25519-public":
        seed = bytes.fromhex(sys.argv[2])[:32]
        print(bytes(nacl.signing.SigningKey(seed).verify_key).hex())
        return 0
    if cmd == "sign":
        key = nacl.signing.SigningKey(bytes.fromhex(sys.argv[2]))
        signed = key.sign(sys.stdin.buffer.read())
        print(base64.b64encode(bytes(signed)).decode())
        return 0
    if cmd == "public":
        key = nacl.signing.SigningKey(bytes.fromhex(sys.argv[2]))
        print(base64.b64encode(bytes(key.verify_key)).decode())
        return 0
    if cmd == "inner-hash":
        digest = hashlib.sha256(bytes.fromhex(sys.argv[2]) + bytes.fromhex(sys.argv[3])).digest()
        print("00" + base64.b64encode(digest).decode())
        return 0
    return 2


sys.exit(main())
