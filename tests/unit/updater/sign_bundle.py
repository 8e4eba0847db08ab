"""Signs an update bundle the way the release step does: writes
Contents/_CodeSignature/manifest (one line per file and link, sorted by path:
"file|link <sha256 hex> <relative path>") and manifest.sig (the Ed25519 signature
of the manifest's bytes). Usage: sign_bundle.py BUNDLE SEED_HEX"""

import hashlib
import os
import sys

import nacl.signing

SKIP = {"Contents/_CodeSignature/manifest", "Contents/_CodeSignature/manifest.sig"}


def entries(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        names = list(filenames)
        # os.walk lists links to directories among the directories.
        for d in list(dirnames):
            if os.path.islink(os.path.join(dirpath, d)):
                names.append(d)
                dirnames.remove(d)
        for name in names:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if rel in SKIP:
                continue
            if os.path.islink(full):
                digest = hashlib.sha256(os.fsencode(os.readlink(full))).hexdigest()
                out.append((os.fsencode(rel), b"link", digest))
            else:
                with open(full, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                out.append((os.fsencode(rel), b"file", digest))
    out.sort()
    return b"".join(kind + b" " + digest.encode() + b" " + rel + b"\n" for rel, kind, digest in out)


def main():
    root, seed_hex = sys.argv[1:3]
    manifest = entries(root)
    key = nacl.signing.SigningKey(bytes.fromhex(seed_hex))
    sig_dir = os.path.join(root, "Contents", "_CodeSignature")
    os.makedirs(sig_dir, exist_ok=True)
    with open(os.path.join(sig_dir, "manifest"), "wb") as f:
        f.write(manifest)
    with open(os.path.join(sig_dir, "manifest.sig"), "wb") as f:
        f.write(key.sign(manifest).signature)


main()
